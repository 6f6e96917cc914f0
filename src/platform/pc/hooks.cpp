// SPDX-License-Identifier: MIT
// The ground floor's hooks into the rest of the machine, and the run-time
// errors: their names and the end they make.
#include "platform/pc/hooks.h"

#include <cstdio>

namespace plat {
namespace {

// Gives back string literals, so the pointer stays valid for good and is never null. A number
// without a case still gets a text, and the caller prints the number beside it.
const char* runtimeErrorName(int n) {
    switch (n) {
    case 1: return "Invalid function number";
    case 2: return "File not found";
    case 3: return "Path not found";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 6: return "Invalid file handle";
    case 12: return "Invalid file access code";
    case 15: return "Invalid drive number";
    case 16: return "Cannot remove current directory";
    case 17: return "Cannot rename across drives";
    case 18: return "No more files";
    case 100: return "Disk read error";
    case 101: return "Disk write error";
    case 102: return "File not assigned";
    case 103: return "File not open";
    case 104: return "File not open for input";
    case 105: return "File not open for output";
    case 106: return "Invalid numeric format";
    case 150: return "Disk is write-protected";
    case 151: return "Unknown unit";
    case 152: return "Drive not ready";
    case 153: return "Unknown command";
    case 154: return "CRC error in data";
    case 155: return "Bad drive request structure length";
    case 156: return "Disk seek error";
    case 157: return "Unknown media type";
    case 158: return "Sector not found";
    case 159: return "Printer out of paper";
    case 160: return "Device write fault";
    case 161: return "Device read fault";
    case 162: return "Hardware failure";
    case 200: return "Division by zero";
    case 201: return "Range check error";
    case 202: return "Stack overflow error";
    case 203: return "Heap overflow";
    case 204: return "Invalid pointer operation";
    default: return "Unknown error";
    }
}

// A plain Hooks object, so each call on it runs the base class's default body.
core::Hooks gNoHooks;
// Never null: it starts at the defaults and setHooks keeps it so, which lets hooks() dereference
// it unchecked.
core::Hooks* gHooks = &gNoHooks;

}  // namespace

// runtimeError(200) reports "Runtime error 200: Division by zero", then throws with code 200. The
// line goes out first, since nothing after the throw runs.
void runtimeError(int number) {
    core::hooks().reportLine("Runtime error " + std::to_string(number) + ": " + runtimeErrorName(number));
    throw ProgramExit{number, EndKind::RuntimeError};
}

namespace core {

// Adds the newline itself, so callers pass the line without one.
void Hooks::reportLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The default refuses every path: the caller gets nullptr and finds the reason, naming its option,
// in error.
std::unique_ptr<RecordSink> Hooks::openRecord(const std::string& path, const std::string& option,
                                              std::string& error) {
    error = "quenda: " + option + ": no record is written before the machine is set up";
    return nullptr;
}

// Keeps the bare pointer and takes no ownership: the object must outlive its use here, or be
// replaced with setHooks(nullptr) before it is destroyed.
void setHooks(Hooks* hooks) { gHooks = hooks ? hooks : &gNoHooks; }
Hooks& hooks() { return *gHooks; }

// An empty why ends the run without a line. The end is marked KeysRanOut whatever the code; the
// keyboard passes 255.
void endRun(int code, const std::string& why) {
    if (!why.empty()) hooks().reportLine(why);
    throw ProgramExit{code, EndKind::KeysRanOut};
}

}  // namespace core
}  // namespace plat
