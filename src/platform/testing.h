// SPDX-License-Identifier: MIT
// For tests only: boots the platform in process, headless, and lets a test
// look at the screen, the tones and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/speaker.h"
#include "platform/services.h"

namespace plat::testing {

// Sets up memory, heap, screen, keyboard, clock and speaker from opts as the
// binary would (screen forced headless, records written only where opts name
// files), and the ASPI manager when opts.aspi is not empty.  A second boot
// shuts the previous machine down first.
void bootMachine(const Options& opts);
void shutdownMachine();

// Runs body as the program would run, catching the program's exit; returns
// the exit code (0 when body returns).
int runProgram(const std::function<void()>& body);

struct Cell {
    uint8_t code = ' ';
    uint8_t attr = 0x07;  // PC attribute: blink << 7 | background << 4 | foreground
};
Cell cellAt(int column, int row);  // 1-based screen coordinates
std::string rowCodes(int row);     // the 80 character codes of a row
std::string rowText(int row);      // rowCodes with trailing blanks cut
struct WindowRect {
    int x1, y1, x2, y2;
};
WindowRect currentWindow();
int cursorScreenColumn();  // absolute, 1-based
int cursorScreenRow();
uint8_t currentAttr();

using Tone = core::Tone;  // when, how high, how long, and whether it is silent
std::vector<Tone> tones();

// The PC speaker's devices, a test's own (nullptr: the host's, which a
// test boot never opens).
using SpeakerDevices = core::SpeakerDevices;
void useSpeakerDevices(const SpeakerDevices* devices);

// Real-clock waits on a time the test controls (nullptr: the host's own
// clock again).
using HostClock = core::HostClock;
void setHostClock(HostClock* host);

// Benchmarks watch the program's far calls (into the ASPI manager): watcher
// sees each one before it is made (an empty function: none).
void watchFarCalls(std::function<void(FarPtr entry, FarPtr argument)> watcher);

}  // namespace plat::testing
