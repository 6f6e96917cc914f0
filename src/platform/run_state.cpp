// SPDX-License-Identifier: MIT
// The run's interruptions and its lines for standard error (run_state.h).
#include "platform/run_state.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/records/record_file.h"

namespace plat::core {
namespace {

volatile sig_atomic_t gSignal = 0;
extern "C" void onSignal(int sig) {
    gSignal = sig;
    wakeWaits();  // the wait under way ends, and its service step sees the signal
}

struct RunState {
    bool serving = false;
    bool breakRequested = false;
    bool broken = false;  // the run ends by Ctrl-C
    // At a signal's end: when standard output and error must have been
    // written (a pipe nobody reads never holds the end up longer).
    std::chrono::steady_clock::time_point endBy = std::chrono::steady_clock::time_point::max();
    bool holdLines = false;
    std::vector<std::string> heldLines;
};
RunState gRun;

int exitCodeOfSignal(int sig) {
    switch (sig) {
    case SIGINT: return 255;
    case SIGTERM: return 143;
    case SIGHUP: return 129;
    default: return 128 + sig;
    }
}

}  // namespace

void resetRunState() {
    gRun = RunState{};
    gSignal = 0;
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked wait returns and sees the flag
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void checkPending() {
    if (gSignal) {
        int sig = gSignal;
        throw ProgramExit{exitCodeOfSignal(sig), EndKind::Signal, sig};
    }
    if (gRun.breakRequested) {
        gRun.breakRequested = false;
        gRun.broken = true;
        throw ProgramExit{255, EndKind::CtrlBreak};
    }
}

void setServing(bool serving) { gRun.serving = serving; }

void requestBreak() { gRun.breakRequested = true; }

void interruptPoint() {
    if (gRun.serving) return hooks().service();
    if (gSignal) {
        const int sig = gSignal;
        throw ProgramExit{exitCodeOfSignal(sig), EndKind::Signal, sig};
    }
}

bool endingInHaste() { return gSignal != 0 || gRun.broken; }

bool signalled() { return endingInHaste(); }

void catchSignals() {
    gSignal = 0;
    installSignals();
}

void setOutputEnd(std::chrono::steady_clock::time_point endBy) { gRun.endBy = endBy; }

std::chrono::steady_clock::time_point outputDeadline() {
    return std::min(gRun.endBy, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

std::string shownText(std::string_view text) {
    std::string line;
    for (char ch : text) {
        const auto c = uint8_t(ch);
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\t')
            line += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
            line += buf;
        } else {
            line += ch;
        }
    }
    return line;
}

void reportLine(const std::string& text) {
    // One line whatever the text holds: control characters (from arguments
    // quoted in a message) are shown as escapes, never sent to the terminal.
    const std::string line = shownText(text);
    if (gRun.holdLines) {
        gRun.heldLines.push_back(line);
        return;
    }
    // Within a second: a standard error that nobody reads never holds the
    // run (or its end) up.
    std::fflush(stderr);
    writeWithin(2, line + "\n", outputDeadline());
}

void holdLines(bool hold) { gRun.holdLines = hold; }

void printHeldLines() {
    std::vector<std::string> lines;
    lines.swap(gRun.heldLines);
    for (auto& l : lines) reportLine(l);
}

}  // namespace plat::core
