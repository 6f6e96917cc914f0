// SPDX-License-Identifier: MIT
// What the ground floor (pc/ and dos/) needs from the pieces above it, and
// how a run ends from down here (hooks.cpp).  The machine hands its hooks in
// at set-up (setHooks): the service step, the screen records, the renderer,
// the line on standard error and the record files.  Until then, and in a
// test that boots no machine, each hook does nothing but write its line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

// How a run ended (the run record tells it; --exit-status=results changes
// the code of the program's own ends only).
enum class EndKind {
    Quit,           // the program returned: the menu's quit
    Program,        // exitProgram: an early end of the program's own
    CtrlBreak,      // Ctrl-Break typed or scripted
    Signal,         // SIGINT, SIGTERM, SIGHUP
    RuntimeError,   // a run-time error; the code is its number
    KeysRanOut,     // a key script or piped input ran out at a key wait
    InternalError,  // an exception the program did not expect (code 70)
    NotStarted,     // the ASPI manager could not start (code 2)
};

// Thrown by exitProgram and caught by the platform's main after it has
// restored the terminal and flushed the records.
struct ProgramExit {
    int code;
    EndKind how = EndKind::Program;
    int signal = 0;  // EndKind::Signal: which
};

// A run-time error: one line on stderr naming it, exit code = number.
[[noreturn]] void runtimeError(int number);

namespace core {

// A file the ground floor writes a record to (the speaker's WAV file and
// tone log), opened by the records above it.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // Bytes placed at offset; only where seekable(), elsewhere dropped.
    virtual void writeAt(uint64_t offset, std::string_view bytes) = 0;
    virtual bool seekable() const = 0;
    virtual void close() = 0;
};

class Hooks {
public:
    virtual ~Hooks() = default;
    // The machine's service step: a pending signal or Ctrl-Break ends the
    // run (throws ProgramExit); the renderer draws and reads input.
    virtual void service() {}
    // The screen records (snapshots, transcript).
    virtual void flushRecords() {}
    virtual void snapshot(const char* reason) {}
    virtual void transcriptText(std::string_view codes) {}
    virtual void transcriptEvent(const char* key) {}
    // The renderer: whether a terminal shows the screen (and its input can
    // end a wait), drawing the screen (force: even when unchanged), and
    // waiting up to timeoutMs for terminal input.
    virtual bool onTerminal() { return false; }
    virtual void drawScreen(bool force) {}
    virtual void waitInput(int timeoutMs) {}
    // A one-line message for standard error.
    virtual void reportLine(const std::string& line);
    // Opens a record file (option names it in messages); nullptr and a
    // one-line error when it cannot be written.
    virtual std::unique_ptr<RecordSink> openRecord(const std::string& path, const std::string& option,
                                                   std::string& error);
};
// The hooks in use (nullptr: those that do nothing).
void setHooks(Hooks* hooks);
Hooks& hooks();

// Ends the run with code after a line on stderr (exhausted keys).
[[noreturn]] void endRun(int code, const std::string& why);

}  // namespace core
}  // namespace plat
