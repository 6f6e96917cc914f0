// SPDX-License-Identifier: MIT
// The machine's life cycle (machine.cpp) and the process's end
// (process.cpp): set-up from the options, the service step every platform
// operation takes, the orderly shut-down, run-time errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/pc/hooks.h"

namespace plat {
namespace core {

// Checks for a pending signal or Ctrl-Break (throws ProgramExit) and, at most
// every few milliseconds, lets the renderer draw and read input.
void service();
// Called by the terminal when Ctrl-C is typed.
void requestBreak();
// For waits outside the program's own (a transport's login): a pending
// signal, or Ctrl-C at the terminal while the machine runs, throws
// ProgramExit as service() does; without a running machine only signals
// count, once catchSignals has been called.
void interruptPoint();
// SIGINT, SIGTERM and SIGHUP end what the process does at its next
// interruptPoint, for the work done without a machine (--list-drives).
void catchSignals();
// The run ends by a signal or Ctrl-C: what is left to do at its end gets
// little time.
bool endingInHaste();
// A one-line message for standard error; held back while the terminal is in
// use and printed once it is restored.  It is shown as shownText shows it.
void reportLine(const std::string& text);
// A text as every message shows it, whatever it echoes (a file name, an
// argument, what a device answered): control bytes as \n, \r, \t or \xNN,
// so that nothing of it acts on the terminal and it stays one line.
std::string shownText(std::string_view text);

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
}  // namespace core
}  // namespace plat
