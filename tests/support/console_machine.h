// A headless machine on the virtual clock for the program's console, driver
// and timing tests: keys from a script, the program's arguments, a start time.
#pragma once

#include <string>
#include <vector>

#include "state/state.h"
#include "platform/testing.h"

namespace quenda_test {

struct MachineSetup {
    std::string keys;                  // --keys script; running out of keys ends the run with 255
    std::vector<std::string> args;     // the program's arguments
    std::string startTime = "12:00:00.00";
    std::string speaker = "off";
    std::string snapshotsFile;
    long long heapBytes = -1;
};

inline void bootProgramMachine(const MachineSetup& setup = {}) {
    plat::Options o;
    o.screen = "none";
    o.clock = "virtual";
    o.startTime = setup.startTime;
    o.keys = setup.keys;
    o.haveKeys = true;
    o.speaker = setup.speaker;
    o.snapshotsFile = setup.snapshotsFile;
    o.heapBytes = setup.heapBytes;
    o.programArgs = setup.args;
    plat::testing::bootMachine(o);
    resetProgramState();
}

// The milliseconds of clock time since the run began.
inline long long clockMs() { return plat::clock::nowMs(); }

}  // namespace quenda_test
