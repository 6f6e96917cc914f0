// SPDX-License-Identifier: MIT
// Conventional memory (1 MiB, segment:offset), the shared status bytes with
// their hooks, and the heap.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/pc/hooks.h"
#include "platform/pc/memory.h"
#include "platform/services.h"

namespace plat {
namespace {

// Plain bytes, zeroed by resetMemory. Bytes that several threads touch go through storeShared and
// loadShared, which view the same array atomically.
alignas(64) uint8_t gMemory[core::kMemorySize];

// Either function may be empty, and then that access is a plain load or store.
struct Hooks {
    std::function<void(uint32_t)> read;
    std::function<void(uint32_t, uint8_t)> write;
};
std::mutex gHookMutex;
// Null while no hook is set. Guarded by gHookMutex.
std::shared_ptr<const Hooks> gHooks;
// Counts the changes of gHooks: a thread keeps its own copy of the hooks and
// takes the lock only when they changed since it took them.
std::atomic<uint64_t> gHooksChanges{0};

// The thread's own shared_ptr keeps the hooks alive while one runs, even if another thread
// replaces them meanwhile. seen starts at a count never reached in practice, so a thread's first
// call fetches them.
const Hooks* currentHooks() {
    thread_local std::shared_ptr<const Hooks> mine;
    thread_local uint64_t seen = UINT64_MAX;
    const uint64_t changes = gHooksChanges.load(std::memory_order_acquire);
    if (changes != seen) {
        std::lock_guard<std::mutex> lock(gHookMutex);
        mine = gHooks;
        seen = changes;
    }
    return mine.get();
}

// The heap: free regions by start address (merged when they touch) and the
// live blocks with the gap reserved behind each.
struct LiveBlock {
    uint32_t size;
    uint32_t gap;
};
struct Heap {
    uint32_t origin = core::kHeapOrigin;
    uint32_t end = core::kHeapDefaultEnd;
    uint32_t gap = 0;
    // No region is empty and no two touch; addFree relies on this to look at one neighbour on each
    // side only.
    std::map<uint32_t, uint32_t> freeRegions;
    std::map<uint32_t, LiveBlock> live;
};
Heap gHeap;

// Up to the next multiple of 8: 13 gives 16, 16 stays 16, 0 stays 0.
uint32_t roundedSize(uint32_t size) { return uint32_t((uint64_t(size) + 7) & ~uint64_t(7)); }

// The offset keeps only the low four bits: 0x12345 becomes segment 0x1234, offset 5.
FarPtr normalised(uint32_t linear) { return FarPtr{uint16_t(linear & 15u), uint16_t(linear >> 4)}; }

// With 96 (16 bytes) and 128 (8 bytes) free, adding 112 (16 bytes) joins both into one region at
// 96 of 40 bytes.
void addFree(uint32_t start, uint32_t size) {
    if (size == 0) return;
    auto& fr = gHeap.freeRegions;
    auto next = fr.lower_bound(start);
    if (next != fr.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            size += prev->second;
            fr.erase(prev);
        }
    }
    if (next != fr.end() && start + size == next->first) {
        size += next->second;
        fr.erase(next);
    }
    fr[start] = size;
}

}  // namespace

uint8_t* memLinear(uint32_t linear, uint32_t len) {
    // Summed in 64 bits, so a large linear plus len cannot wrap round and pass.
    if (uint64_t(linear) + len > core::kMemorySize) runtimeError(204);
    return gMemory + linear;
}

uint8_t* memBytes(FarPtr p, uint32_t len) { return memLinear(linearOf(p), len); }
uint8_t peekByte(FarPtr p) { return *memBytes(p, 1); }
void pokeByte(FarPtr p, uint8_t v) { *memBytes(p, 1) = v; }

// The release store pairs with loadShared's acquire: a thread that sees the new value also sees
// what was written before it.
void storeShared(uint32_t linear, uint8_t value) {
    std::atomic_ref<uint8_t>(*memLinear(linear, 1)).store(value, std::memory_order_release);
}

uint8_t loadShared(uint32_t linear) {
    return std::atomic_ref<uint8_t>(*memLinear(linear, 1)).load(std::memory_order_acquire);
}

uint8_t peekShared(FarPtr p) {
    core::hooks().service();
    uint32_t linear = linearOf(p);
    // Checks the range before the hook runs, so a hook gets only addresses inside memory.
    memLinear(linear, 1);
    const Hooks* hooks = currentHooks();
    // Runs before the load, so a value the hook stores here is the one returned.
    if (hooks && hooks->read) hooks->read(linear);
    return loadShared(linear);
}

void pokeShared(FarPtr p, uint8_t v) {
    core::hooks().service();
    uint32_t linear = linearOf(p);
    memLinear(linear, 1);
    // A write hook replaces the store: the byte changes only if the hook stores it, for which
    // storeShared serves without calling the hook again.
    const Hooks* hooks = currentHooks();
    if (hooks && hooks->write)
        hooks->write(linear, v);
    else
        storeShared(linear, v);
}

void setSharedAccessHooks(std::function<void(uint32_t linear)> readHook,
                          std::function<void(uint32_t linear, uint8_t value)> writeHook) {
    std::shared_ptr<const Hooks> next;
    if (readHook || writeHook)
        next = std::make_shared<const Hooks>(Hooks{std::move(readHook), std::move(writeHook)});
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHooks = std::move(next);
    // Counted after gHooks is set and under the lock, so a thread that sees the new count fetches
    // the new hooks. A call already under way may still run the old ones.
    gHooksChanges.fetch_add(1, std::memory_order_release);
}

// First fit from the lowest address. With a gap of 32, a request for 16 bytes in a region of 40
// gets a gap of 24 and uses the region up.
FarPtr heapAlloc(uint32_t size) {
    uint32_t need = roundedSize(size);
    if (need == 0) {
        // Nothing to take: the address the next block would get.
        auto first = gHeap.freeRegions.begin();
        return normalised(first == gHeap.freeRegions.end() ? gHeap.end : first->first);
    }
    for (auto it = gHeap.freeRegions.begin(); it != gHeap.freeRegions.end(); ++it) {
        if (it->second < need) continue;
        uint32_t start = it->first;
        uint32_t regionSize = it->second;
        // The gap behind the block is what the region has left, up to the
        // full gap (a block that ends the heap needs no gap to fit).
        uint32_t gap = std::min(gHeap.gap, regionSize - need);
        gHeap.freeRegions.erase(it);
        uint32_t used = need + gap;
        if (regionSize > used) gHeap.freeRegions[start + used] = regionSize - used;
        gHeap.live[start] = LiveBlock{need, gap};
        return normalised(start);
    }
    // No single region is large enough, even if the free total would be.
    runtimeError(203);
}

void heapRelease(FarPtr p, uint32_t size) {
    uint32_t need = roundedSize(size);
    if (need == 0) return;
    uint32_t linear = linearOf(p);
    auto it = gHeap.live.find(linear);
    // The block must be live, start exactly here and have the same rounded size: 13 and 16 match,
    // 17 does not.
    if (it == gHeap.live.end() || it->second.size != need) runtimeError(204);
    uint32_t total = it->second.size + it->second.gap;
    gHeap.live.erase(it);
    addFree(linear, total);
}

// Gaps count as free, so a 16-byte block lowers the total by 16 whatever its gap.
uint32_t heapFreeTotal() {
    uint64_t total = 0;
    for (auto& [start, size] : gHeap.freeRegions) total += size;
    for (auto& [start, block] : gHeap.live) total += block.gap;
    return uint32_t(total);
}

namespace core {

// Forgets every live block. A negative heapBytes means the default size; 0 leaves no region, so
// any request that needs space ends in error 203.
void resetMemory(int64_t heapBytes, int64_t gap) {
    std::fill(std::begin(gMemory), std::end(gMemory), uint8_t(0));
    gHeap = Heap{};
    uint32_t bytes =
        heapBytes < 0 ? kHeapDefaultEnd - kHeapOrigin : uint32_t(std::min<int64_t>(heapBytes, kHeapMaxBytes));
    gHeap.origin = kHeapOrigin;
    gHeap.end = kHeapOrigin + bytes;
    gHeap.gap = uint32_t(std::clamp<int64_t>(gap, 0, kHeapMaxBytes));
    if (bytes > 0) gHeap.freeRegions[gHeap.origin] = bytes;
}

}  // namespace core
}  // namespace plat
