// Inside the platform: how its pieces meet.  Program code never includes
// this header; it sees only services.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace plat {

// ---------------------------------------------------------------------------
// Platform options: every argument before the program's own that begins with
// "--".  Filled once by parseOptions (options.cpp); the pieces read it.
struct Options {
    std::string screen = "auto";     // auto | tty | none
    std::string keys;                // --keys script
    bool haveKeys = false;
    std::string clock = "real";      // real | virtual
    std::string startTime = "12:00:00.00";
    int64_t heapBytes = -1;          // -1: default
    int64_t heapGap = 0;             // --heap-gap: bytes left free between heap blocks
    std::string snapshotsFile, transcriptFile, traceFile;
    std::string recordFile;          // --record: the run record
    std::string speaker = "auto";    // auto | pcspkr | wav:FILE | log:FILE | off
    std::string aspi;                // "" (default) | none | sim | sg | iscsi:URL[,URL...]
    bool aspiGiven = false;
    int adapters = 1;                // simulated host adapters
    bool adaptersGiven = false;
    std::vector<std::string> drives; // raw --drive texts, checked by the simulated bus
    std::string aspiFault;           // --aspi-fault=open|ioctl|close|hang-inquiry (tests)
    std::string iscsiInitiator = "iqn.2026-12.local.quenda:initiator";
    bool listDrives = false;         // --list-drives: list the transport's devices, run nothing
    bool rehearse = false;           // --rehearse: the real bus's drives, simulated
    std::vector<std::string> programArgs;
};
Options& options();

// Parses argv (without argv[0]).  On a bad option writes one line to stderr
// and returns false (the caller exits with code 2).  --help prints the list
// and sets helpShown.
bool parseOptions(int argc, char** argv, bool& helpShown);

// ---------------------------------------------------------------------------
// Clock.  Virtual: a deterministic PC clock that starts at --start-time and
// advances only through the program (every time-of-day read: one hundredth;
// a delay: its length).  Real: the host's local time.
namespace clock {
bool isVirtual();
// Milliseconds since the run began, never wrapping (virtual or real).
int64_t nowMs();
// Milliseconds since midnight as the time of day shows it (wraps daily).
int64_t timeOfDayMs();
// Virtual clock only: moves time forward, running every scheduled callback
// that falls due, in due order (equal times in scheduling order).
void advance(int64_t ms);
// Virtual clock only: run fn when nowMs() reaches dueMs (at once if past).
void scheduleAt(int64_t dueMs, std::function<void()> fn);
}  // namespace clock

// ---------------------------------------------------------------------------
// Hooks between the pieces.
// peekShared calls the read hook with the linear address before it reads (the
// ASPI manager uses it to let the virtual clock run while the program polls a
// status byte).  pokeShared, when a write hook is set, calls it instead of
// storing: the hook stores with storeShared, under whatever lock it needs (the
// ASPI manager withdraws a request whose status byte the program clears while
// the request is still outstanding).
void setSharedAccessHooks(std::function<void(uint32_t linear)> readHook,
                          std::function<void(uint32_t linear, uint8_t value)> writeHook);
void storeShared(uint32_t linear, uint8_t value);  // release store, no hook
uint8_t loadShared(uint32_t linear);               // acquire load, no hook
// Plain access by linear address for the platform's own pieces (bounds
// checked like memBytes).
uint8_t* memLinear(uint32_t linear, uint32_t len);
// A device that msDos open (3Dh) can open by name, and that answers an IOCTL
// read (4402h).  Returns false from ioctlRead to fail it.
struct CharDevice {
    std::string name;  // e.g. "SCSIMGR$"
    std::function<bool()> open;                                   // false: open fails
    std::function<bool(uint8_t* dest, uint16_t count)> ioctlRead;
    std::function<bool()> close;
};
void registerCharDevice(CharDevice dev);
// Resident code reachable by callFar: returns the far address it was given.
FarPtr registerFarEntry(std::function<void(FarPtr argument)> fn, FarPtr at);

// A run-time error: one line on stderr naming it, exit code = number.
[[noreturn]] void runtimeError(int number);

// Thrown by exitProgram and caught by the platform's main after it has
// restored the terminal and flushed the records.
struct ProgramExit {
    int code;
};

// Records: one JSON object per line.  jsonEscape gives a JSON string literal
// (with quotes) of bytes, code page 437 bytes above 127 as their glyphs.
std::string jsonEscape(std::string_view bytes);

}  // namespace plat
