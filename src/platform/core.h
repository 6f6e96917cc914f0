// Inside the platform core: how memory, screen, keyboard, clock, speaker,
// records and the process life cycle meet.  Only src/platform includes this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace plat::core {

// ---------------------------------------------------------------------------
// Code page 437.
// The Unicode code point a character code shows as on the screen (0 shows
// as a blank).
char32_t glyphOf(uint8_t code);
// The code whose glyph is cp, or -1 when code page 437 has none.
int codeOfGlyph(char32_t cp);
void appendUtf8(std::string& out, char32_t cp);
// Character codes as UTF-8 glyphs; trailing blanks (codes 32 and 0) cut.
std::string glyphLine(std::string_view codes);

// ---------------------------------------------------------------------------
// Conventional memory and heap.
constexpr uint32_t kMemorySize = 0x100000;
constexpr uint32_t kHeapOrigin = 0x20000;   // segment 0x2000
constexpr uint32_t kHeapDefaultEnd = 0xA0000;
constexpr int64_t kHeapMaxBytes = int64_t(kMemorySize - kHeapOrigin);
// Clears memory and sets up an empty heap of heapBytes (-1: the default)
// that leaves gap bytes free after every block.
void resetMemory(int64_t heapBytes, int64_t gap);

// ---------------------------------------------------------------------------
// The 80 x 25 cell buffer.
constexpr int kColumns = 80;
constexpr int kRows = 25;
struct ScreenCell {
    uint8_t code = ' ';
    uint8_t attr = 0x07;
};
struct ScreenState {
    ScreenCell cells[kRows][kColumns];
    int x1 = 1, y1 = 1, x2 = kColumns, y2 = kRows;  // window, inclusive
    int cx = 0, cy = 0;                             // cursor, 0-based in the window
    uint8_t attr = 0x07;
    bool directVideo = true;
    uint64_t generation = 0;                        // bumped on every change
};
ScreenState& screen();
void resetScreen();
// The screen as 25 lines of UTF-8 glyphs, trailing blanks cut.
std::vector<std::string> screenLines();
// Low-level console steps shared by the writers and readLine's echo; they
// record nothing.
void putCell(uint8_t code);   // at the cursor, then advance (wrap, scroll)
void lineFeed();              // column 1 of the next row, scroll at the bottom
void backspaceEcho();         // one cell back, blanked

// ---------------------------------------------------------------------------
// Keys.
struct KeyEvent {
    uint8_t ch = 0;        // 0: extended key, see scan
    uint8_t scan = 0;
    bool ctrlBreak = false;
};
// Parses a --keys script.  false: error holds a one-line reason.
bool parseKeyScript(std::string_view text, std::vector<KeyEvent>& keys, std::string& error);
enum class KeySource { Script, Stream, Terminal };
// Script keys (source Script), standard input (Stream), or the terminal.
void resetKeyboard(KeySource source, std::vector<KeyEvent> script);
// The terminal renderer hands over keys read from the terminal.
void queueTerminalKey(KeyEvent k);
// The scan code of Alt with a letter (either case) or a digit; 0 for any
// other character.
uint8_t altScanCode(char c);
KeySource keySource();

// ---------------------------------------------------------------------------
// Clock.
bool parseStartTime(std::string_view text, int64_t& msOfDay);
void resetClock(bool isVirtual, int64_t startMsOfDay);
std::string formatTimeOfDay(int64_t msOfDay);  // HH:MM:SS.hh
// Sleeps for ms of host time, servicing the machine in between.
void hostSleepMs(int64_t ms);

// ---------------------------------------------------------------------------
// Speaker.
bool validSpeaker(std::string_view desc);
// Opens the backend; false: error holds a one-line reason (fatal).
bool startSpeaker(const std::string& desc, bool allowHardware, std::string& error);
void stopSpeaker();   // ends a sounding tone, closes files
struct Tone {
    int64_t atMs;    // clock ms since the run began, when the tone started
    unsigned hz;
    unsigned ms;     // length
    bool silent;     // 18 Hz and below
};
const std::vector<Tone>& toneList();

// ---------------------------------------------------------------------------
// Records.
// false when a record file of o is the program's image file (-f): error holds
// the one line that refuses the run.
bool checkRecordFiles(const Options& o, std::string& error);
bool startRecords(const std::string& snapshots, const std::string& transcript, std::string& error);
void stopRecords();
void snapshot(const char* reason);
void transcriptText(std::string_view codes);   // before the write: uses window, cursor, attr
void transcriptEvent(const char* key);         // "eol" or "clear"

// ---------------------------------------------------------------------------
// Renderers.
class Renderer {
public:
    virtual ~Renderer() = default;
    // Shows the screen if it changed (force: always); reads pending terminal
    // input.
    virtual void service(bool force) = 0;
    // Waits up to timeoutMs for terminal input (keys end up in the keyboard
    // queue).  Returns at once when timeoutMs is 0.
    virtual void waitInput(int timeoutMs) = 0;
    virtual bool isTerminal() const = 0;
    // Restores the terminal.
    virtual void finish() = 0;
};
Renderer* renderer();
// The terminal renderer; nullptr and error when the terminal cannot be set up.
Renderer* makeTerminalRenderer(std::string& error);
// Whether TERM names a terminal that can show the screen (known to terminfo,
// with cursor addressing); false: error holds one line naming TERM and what
// to do.
bool terminalCanBeDriven(std::string& error);

// ---------------------------------------------------------------------------
// Life cycle.
// Checks for a pending signal or Ctrl-Break (throws ProgramExit) and, at most
// every few milliseconds, lets the renderer draw and read input.
void service();
// Called by the terminal when Ctrl-C is typed.
void requestBreak();
// A one-line message for standard error; held back while the terminal is in
// use and printed once it is restored.
void reportLine(const std::string& line);
// Ends the run with code after a line on stderr (exhausted keys).
[[noreturn]] void endRun(int code, const std::string& why);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later (a record, the speaker's console) takes its place.
// The binary calls it before it opens anything.
void openClosedStandardDescriptors();

struct BootConfig {
    bool headless = false;      // force the headless renderer
    bool allowHardware = true;  // pcspkr may be opened
    bool signals = true;        // SIGINT, SIGTERM, SIGHUP end the run
    bool stdinKeys = true;      // without --keys, keys come from stdin or the terminal
};
// Sets up the machine from options(); false: error holds a one-line reason.
bool startMachine(const BootConfig& config, std::string& error);
// Starts the ASPI manager (when it is part of the build).
bool startManager(std::string& error);
// Final snapshot, records closed, manager stopped, terminal restored; with
// printScreen the last screen goes to stdout; held stderr lines follow.
void finishMachine(bool printScreen);
bool machineRunning();

}  // namespace plat::core
