// SPDX-License-Identifier: MIT
// The machine's life cycle (machine.cpp) and the process's end
// (process.cpp): set-up from the options, the service step every platform
// operation takes, the orderly shut-down, run-time errors.  The top floor's
// own: the pieces below reach the run through run_state.h and the hooks.
#pragma once

#include <string>
#include <string_view>

#include "platform/pc/hooks.h"
#include "platform/run_state.h"

namespace plat {
namespace core {

// Checks for a pending signal or Ctrl-Break (throws ProgramExit) and, at most
// every few milliseconds, lets the renderer draw and read input.
void service();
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
