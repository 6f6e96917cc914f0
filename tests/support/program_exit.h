// SPDX-License-Identifier: MIT
// The exit code a piece of program code ends the run with, for tests that
// must tell an exit (even with code 0) from a normal return.
#pragma once

#include <functional>

#include "platform/machine.h"

namespace support {

// The code of the exit body makes; -1 when body returns normally.
inline int exitCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const plat::ProgramExit& e) {
        return e.code;
    }
    return -1;
}

}  // namespace support
