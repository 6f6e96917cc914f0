// SPDX-License-Identifier: MIT
// What the pieces of the middle floor share with the machine above them
// about the run under way (run_state.cpp): the signals and Ctrl-C that end
// it, the waits outside the program's own that look for them, and the
// lines for standard error, held back while the terminal is in use.  The
// machine tells it when its service step may run (setServing).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace plat::core {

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

// The machine's side.
// A fresh run: no signal, no Ctrl-C, no held line, no haste.
void resetRunState();
// Installs the handlers of SIGINT, SIGTERM and SIGHUP (and ignores SIGPIPE).
void installSignals();
// Throws ProgramExit for a pending signal or Ctrl-C.
void checkPending();
// Whether interruptPoint runs the machine's service step (its hook).
void setServing(bool serving);
// Lines for standard error are held from now on (the terminal is in use),
// or printed again; printHeldLines prints what was held, in order.
void holdLines(bool hold);
void printHeldLines();
// A signal or Ctrl-C ended the run: a deadline for the end's output.
bool signalled();
void setOutputEnd(std::chrono::steady_clock::time_point endBy);
// The latest moment a write to standard output or error may take.
std::chrono::steady_clock::time_point outputDeadline();

}  // namespace plat::core
