// SPDX-License-Identifier: MIT
// Conventional memory and the heap: back-to-back blocks, normalised
// pointers, the free total, the gap option, overflow and bad pointers; the
// shared status bytes and their hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/options.h"
#include "platform/pc/hooks.h"
#include "platform/pc/memory.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

// Checks the memory of a booted machine against addresses and free totals worked out by hand, and
// watches the shared bytes through hooks and from a second thread. bootHeap starts the machine,
// where a size of -1 gives the heap its full range, and the fixtures shut it down after the test
// body. Allocations, releases and accesses that may fail run inside runProgram, which hands back a
// runtime error as an exit code. The heap outlasts a single run, so blocks taken in one runProgram
// can be released in a later one.
void bootHeap(int64_t heapBytes = -1, int64_t gap = 0) { support::MachineOptions().heap(heapBytes, gap).boot(); }

class Heap : public ::testing::Test {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_F(Heap, BlocksLieBackToBackAtAscendingNormalisedAddresses) {
    bootHeap();
    const uint32_t full = heapFreeTotal();
    EXPECT_EQ(full, 0xA0000u - 0x20000u);  // up to 640 KiB
    std::vector<FarPtr> blocks;
    const uint32_t sizes[] = {32768, 32768, 103, 9, 1078, 41};
    const uint32_t rounded[] = {32768, 32768, 104, 16, 1080, 48};
    ASSERT_EQ(plat::testing::runProgram([&] {
                  for (uint32_t s : sizes) blocks.push_back(heapAlloc(s));
              }),
              0);
    // Sizes round up to a multiple of 8, so the blocks start at 0x20000, 0x28000, 0x30000,
    // 0x30068, 0x30078 and 0x304B0. The fourth, for example, must come back as segment 0x3006 with
    // offset 8.
    uint32_t expected = 0x20000;
    uint32_t taken = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(linearOf(blocks[i]), expected) << "block " << i;
        EXPECT_LT(blocks[i].offset, 16) << "block " << i;
        EXPECT_EQ(blocks[i].segment, expected >> 4) << "block " << i;
        expected += rounded[i];
        taken += rounded[i];
    }
    EXPECT_EQ(heapFreeTotal(), full - taken);

    // Released in reverse order the heap is whole again and starts over.
    ASSERT_EQ(plat::testing::runProgram([&] {
                  // The test i-- > 0 compares before it decrements, so the unsigned index runs
                  // from 5 down to 0 and stops without wrapping. Each release passes the size
                  // first asked for, not the rounded one.
                  for (size_t i = blocks.size(); i-- > 0;) heapRelease(blocks[i], sizes[i]);
              }),
              0);
    EXPECT_EQ(heapFreeTotal(), full);
    FarPtr again{};
    ASSERT_EQ(plat::testing::runProgram([&] { again = heapAlloc(64); }), 0);
    EXPECT_EQ(linearOf(again), 0x20000u);
}

TEST_F(Heap, ReleasedBlocksMergeSoALargerRequestFitsTheirSpace) {
    bootHeap(4096);
    FarPtr a{}, b{}, c{}, big{};
    ASSERT_EQ(plat::testing::runProgram([&] {
                  // The three blocks fill all 4096 bytes, so the later request can't be met from
                  // untouched space at the end of the heap.
                  a = heapAlloc(1024);
                  b = heapAlloc(1024);
                  c = heapAlloc(2048);
                  heapRelease(a, 1024);
                  heapRelease(b, 1024);
                  big = heapAlloc(2048);  // only fits a and b merged
              }),
              0);
    EXPECT_EQ(linearOf(big), linearOf(a));
    EXPECT_EQ(heapFreeTotal(), 0u);
    (void)c;
}

TEST_F(Heap, GapLeavesFreeBytesBehindEveryBlock) {
    bootHeap(-1, 16);
    const uint32_t full = heapFreeTotal();
    FarPtr a{}, b{}, c{};
    ASSERT_EQ(plat::testing::runProgram([&] {
                  a = heapAlloc(32768);
                  b = heapAlloc(32768);
                  c = heapAlloc(103);
              }),
              0);
    // The gap adds to the distance between blocks: b starts 32784 bytes after a, and c another
    // 32784 after b, at 0x30020.
    EXPECT_EQ(linearOf(b), linearOf(a) + 32768 + 16);
    EXPECT_EQ(linearOf(c), linearOf(b) + 32768 + 16);
    // The gaps are not charged to the free total; only the rounded sizes 32768, 32768 and 104 come
    // off it.
    EXPECT_EQ(heapFreeTotal(), full - 32768 - 32768 - 104);
    ASSERT_EQ(plat::testing::runProgram([&] {
                  heapRelease(c, 103);
                  heapRelease(b, 32768);
                  heapRelease(a, 32768);
              }),
              0);
    EXPECT_EQ(heapFreeTotal(), full);
}

TEST_F(Heap, SizeOptionSetsTheFreeTotal) {
    // 263366 is not a multiple of 8, so this also shows that the configured total is reported
    // without rounding.
    bootHeap(263366);
    EXPECT_EQ(heapFreeTotal(), 263366u);
}

TEST_F(Heap, OverflowIsRuntimeError203) {
    bootHeap(1000);
    ::testing::internal::CaptureStderr();
    int code = plat::testing::runProgram([] {
        heapAlloc(1000);  // rounds to 1000: fits exactly
        // Even one byte rounds up to 8, and the block before it has left nothing free.
        heapAlloc(1);
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 203);
    EXPECT_EQ(err, "Runtime error 203: Heap overflow\n");
}

TEST_F(Heap, ReleasingWhatWasNotTakenIsRuntimeError204) {
    bootHeap();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plat::testing::runProgram([] {
                  FarPtr p = heapAlloc(64);
                  // The first block of a fresh heap starts at 0x20000 with offset 0, so offset 8
                  // in its segment is 0x20008, an address that no allocation returned.
                  heapRelease(FarPtr{8, p.segment}, 64);  // inside the block
              }),
              204);
    EXPECT_EQ(plat::testing::runProgram([] {
                  FarPtr p = heapAlloc(64);
                  heapRelease(p, 128);  // wrong size
              }),
              204);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Heap, MemoryOutsideOneMegabyteIsRuntimeError204) {
    bootHeap();
    ::testing::internal::CaptureStderr();
    struct Case {
        FarPtr p;
        uint32_t len;
        int code;
    } cases[] = {
        {{0x0000, 0xFFFF}, 16, 0},    // ends exactly at 1 MiB
        {{0x0000, 0xFFFF}, 17, 204},  // one byte beyond
        {{0xFFFF, 0xFFFF}, 1, 204},   // the address wraps past 1 MiB
        {{0x0000, 0x0000}, 0x100000, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(plat::testing::runProgram([&] { memBytes(c.p, c.len); }), c.code)
            << c.p.segment << ":" << c.p.offset << " len " << c.len;
    // 0xFFFF0 plus 0x10 is 0x100000, the first byte past the end, so single-byte access has the
    // same limit as memBytes.
    EXPECT_EQ(plat::testing::runProgram([] { peekByte(FarPtr{0x10, 0xFFFF}); }), 204);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Heap, SegmentAndOffsetAddressTheSameByte) {
    bootHeap();
    ASSERT_EQ(plat::testing::runProgram([] { pokeByte(FarPtr{0x0013, 0x2000}, 0x5A); }), 0);
    // Both pairs come to 0x20013: 0x20000 + 0x13 for the write and 0x20010 + 3 for this read.
    EXPECT_EQ(peekByte(FarPtr{0x0003, 0x2001}), 0x5A);
    EXPECT_EQ(*memLinear(0x20013, 1), 0x5A);
}

class Shared : public ::testing::Test {
protected:
    void SetUp() override { bootHeap(); }
    void TearDown() override {
        // The hooks may hold references to locals of the test body, which are gone by now.
        // Clearing them here also covers a test that stopped early at a failed ASSERT.
        setSharedAccessHooks(nullptr, nullptr);
        plat::testing::shutdownMachine();
    }
};

TEST_F(Shared, HooksSeeEveryAccessAndTheWriteHookDecidesTheStore) {
    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, uint8_t>> writes;
    setSharedAccessHooks([&](uint32_t linear) { reads.push_back(linear); },
                         [&](uint32_t linear, uint8_t v) {
                             writes.emplace_back(linear, v);
                             // storeShared writes the byte without calling the hook again,
                             // otherwise this would recurse. When the hook skips it, the old value
                             // stays, which is why 0x11 is read back after 0xEE was poked.
                             if (v != 0xEE) storeShared(linear, v);  // refuse 0xEE
                         });
    const FarPtr p{0x0001, 0x3000};
    ASSERT_EQ(plat::testing::runProgram([&] {
                  pokeShared(p, 0x11);
                  EXPECT_EQ(peekShared(p), 0x11);
                  pokeShared(p, 0xEE);
                  EXPECT_EQ(peekShared(p), 0x11);
              }),
              0);
    EXPECT_EQ(reads, (std::vector<uint32_t>{0x30001, 0x30001}));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], std::make_pair(0x30001u, uint8_t(0xEE)));

    setSharedAccessHooks(nullptr, nullptr);
    ASSERT_EQ(plat::testing::runProgram([&] { pokeShared(p, 0xEE); }), 0);
    EXPECT_EQ(loadShared(0x30001), 0xEE);
    // The count stays at 2 because the hooks are gone and loadShared reads the byte directly.
    EXPECT_EQ(reads.size(), 2u);
}

TEST_F(Shared, StatusStoredLastPublishesTheDataBeforeIt) {
    // A background completer fills a buffer, then releases the status byte;
    // the poller that sees the status must see the whole buffer.
    constexpr uint32_t status = 0x40000, data = 0x40010, len = 4096;
    // Cleared before the thread starts, so the poller can't take an earlier value for the
    // completion signal.
    storeShared(status, 0);
    std::thread completer([&] {
        uint8_t* d = memLinear(data, len);
        for (uint32_t i = 0; i < len; ++i) d[i] = uint8_t(i * 7 + 1);
        // This store has to follow the loop; if it came earlier, the poller could leave its wait
        // while part of the buffer was still unwritten.
        storeShared(status, 1);
    });
    bool whole = true;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  while (peekShared(FarPtr{0, 0x4000}) == 0) std::this_thread::yield();
                  // Still before the join: only the release/acquire pair
                  // orders these reads after the completer's writes.
                  const uint8_t* d = memLinear(data, len);
                  for (uint32_t i = 0; i < len; ++i) whole = whole && d[i] == uint8_t(i * 7 + 1);
              }),
              0);
    completer.join();
    EXPECT_TRUE(whole);
}

}  // namespace
