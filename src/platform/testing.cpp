// SPDX-License-Identifier: MIT
// The in-process test machine (see testing.h): built into a library of its
// own that only the tests, the benchmarks and the fuzz targets link.
#include <stdexcept>

#include "platform/dos/devices.h"
#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "platform/testing.h"

namespace plat {

namespace testing {

// Throws std::runtime_error with the platform's message when the machine or the manager does not
// start.
void bootMachine(const Options& opts) {
    if (core::machineRunning()) shutdownMachine();
    // startMachine is not handed opts, so they have to be in the global options before it runs.
    options() = opts;
    core::BootConfig config;
    config.headless = true;
    config.allowHardware = false;
    config.signals = false;
    config.stdinKeys = false;
    std::string error;
    if (!core::startMachine(config, error)) throw std::runtime_error(error);
    if (!opts.aspi.empty() && !core::startManager(error)) {
        // The machine is already running here, so it is finished before the throw; otherwise a
        // failed boot would leave it up.
        core::finishMachine(false);
        throw std::runtime_error(error);
    }
}

// Does nothing when no machine runs, so repeated calls are harmless.
void shutdownMachine() {
    if (core::machineRunning()) core::finishMachine(false);
}

// Only ProgramExit is turned into a code; other exceptions from body reach the caller.
int runProgram(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const ProgramExit& e) {
        return e.code;
    }
}

Cell cellAt(int column, int row) {
    // Positions off the screen read as a default cell, a blank with attribute 0x07, so rowText of
    // such a row is empty.
    if (column < 1 || column > core::kColumns || row < 1 || row > core::kRows) return Cell{};
    const auto& c = core::screen().cells[row - 1][column - 1];
    return Cell{c.code, c.attr};
}

std::string rowCodes(int row) {
    std::string codes;
    for (int c = 1; c <= core::kColumns; ++c) codes += char(cellAt(c, row).code);
    return codes;
}

std::string rowText(int row) {
    // Only code 32 is trimmed; other codes that look blank, such as 0, stay.
    std::string codes = rowCodes(row);
    while (!codes.empty() && codes.back() == ' ') codes.pop_back();
    return codes;
}

WindowRect currentWindow() {
    const auto& s = core::screen();
    return WindowRect{s.x1, s.y1, s.x2, s.y2};
}

// The window's left edge counts from 1 and cx from 0, so x1 = 10 with cx = 0 is column 10.
int cursorScreenColumn() { return core::screen().x1 + core::screen().cx; }
int cursorScreenRow() { return core::screen().y1 + core::screen().cy; }
uint8_t currentAttr() { return core::screen().attr; }

std::vector<Tone> tones() { return core::toneList(); }

void setHostClock(HostClock* host) { core::useHostClock(host); }

void watchFarCalls(std::function<void(FarPtr entry, FarPtr argument)> watcher) {
    // The qualifier picks the platform's function; without it the lookup would also find this
    // wrapper.
    plat::watchFarCalls(std::move(watcher));
}

void useSpeakerDevices(const SpeakerDevices* devices) { core::useSpeakerDevices(devices); }

}  // namespace testing
}  // namespace plat
