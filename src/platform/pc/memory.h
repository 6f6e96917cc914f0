// SPDX-License-Identifier: MIT
// Conventional memory: the megabyte the program's pointers point into, its
// heap, and the bytes the program and the ASPI manager share (memory.cpp).
#pragma once

#include <cstdint>
#include <functional>

namespace plat {
namespace core {

constexpr uint32_t kMemorySize = 0x100000;
constexpr uint32_t kHeapOrigin = 0x20000;  // segment 0x2000
constexpr uint32_t kHeapDefaultEnd = 0xA0000;
constexpr int64_t kHeapMaxBytes = int64_t(kMemorySize - kHeapOrigin);
// Clears memory and sets up an empty heap of heapBytes (-1: the default)
// that leaves gap bytes free after every block.
void resetMemory(int64_t heapBytes, int64_t gap);
}  // namespace core

// peekShared calls the read hook with the linear address before it reads (the
// ASPI manager uses it to let the virtual clock run while the program polls a
// status byte).  pokeShared, when a write hook is set, calls it instead of
// storing: the hook stores with storeShared, under whatever lock it needs (the
// ASPI manager withdraws a request whose status byte the program clears while
// the request is still outstanding).
void setSharedAccessHooks(std::function<void(uint32_t linear)> readHook,
                          std::function<void(uint32_t linear, uint8_t value)> writeHook);
void storeShared(uint32_t linear, uint8_t value);  // release store, no hook
uint8_t loadShared(uint32_t linear);               // acquire load, no hook
// Plain access by linear address for the platform's own pieces (bounds
// checked like memBytes).
uint8_t* memLinear(uint32_t linear, uint32_t len);
}  // namespace plat
