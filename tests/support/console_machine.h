// SPDX-License-Identifier: MIT
// A headless machine on the virtual clock for the program's console, driver
// and timing tests: keys from a script, the program's arguments, a start time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/state.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace quenda_test {

struct MachineSetup {
    std::string keys;               // --keys script; running out of keys ends the run with 255
    std::vector<std::string> args;  // the program's arguments
    std::string startTime = "12:00:00.00";
    std::string speaker = "off";
    std::string snapshotsFile;
    long long heapBytes = -1;
};

inline void bootProgramMachine(const MachineSetup& setup = {}) {
    support::MachineOptions()
        .startTime(setup.startTime)
        .keys(setup.keys)
        .speaker(setup.speaker)
        .snapshots(setup.snapshotsFile)
        .heap(setup.heapBytes)
        .programArgs(setup.args)
        .boot();
    resetProgramState();
}

// A PC attribute byte: blink << 7 | background << 4 | foreground.
constexpr uint8_t attr(int background, int foreground, bool blink = false) {
    return uint8_t((blink ? 0x80 : 0) | (background << 4) | foreground);
}

// The milliseconds of clock time since the run began.
inline long long clockMs() { return plat::clock::nowMs(); }

}  // namespace quenda_test
