// SPDX-License-Identifier: MIT
// DOS devices and resident code: the character devices a DOS open can name,
// and the far entries callFar reaches (dos_calls.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/services.h"

namespace plat {

// A device that msDos open (3Dh) can open by name, and that answers an IOCTL
// read (4402h).  Returns false from ioctlRead to fail it.
struct CharDevice {
    std::string name;            // e.g. "SCSIMGR$"
    std::function<bool()> open;  // false: open fails
    std::function<bool(uint8_t* dest, uint16_t count)> ioctlRead;
    std::function<bool()> close;
};
void registerCharDevice(CharDevice dev);
// Resident code reachable by callFar: returns the far address it was given.
FarPtr registerFarEntry(std::function<void(FarPtr argument)> fn, FarPtr at);
// Benchmarks watch the far calls: watcher, when set, sees each one before it
// is made (an empty function: none).  Set it only while no call is made.
void watchFarCalls(std::function<void(FarPtr entry, FarPtr argument)> watcher);
}  // namespace plat
