// SPDX-License-Identifier: MIT
// The simulated drives' buffer: what it reads back after any writes, and
// that drives sent the same bytes hold one copy of them without one drive's
// later write reaching another's buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/aspi/sim/drive_buffer.h"

namespace {

using plat::aspi::sim::DriveBuffer;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = DriveBuffer::kPageBytes;

Bytes pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + i / 251);
    return b;
}

// Writes of every shape (within a page, across pages, whole pages, at the
// end, over earlier ones, of nothing) read back as a flat array would.
TEST(DriveBuffer, ReadsBackWhatAFlatArrayWouldHold) {
    constexpr uint32_t kSize = 10 * kPage + 100;  // the last page is short
    struct Write {
        uint32_t offset, length;
    };
    const std::vector<std::vector<Write>> cases = {
        {{0, 1}},
        {{kPage - 3, 6}},
        {{kPage, kPage}},
        {{100, 3 * kPage}},
        {{kSize - 50, 50}},
        {{13001, 20000}, {0, 13001}},  // chunks that do not meet page bounds
        {{0, kSize}, {5, 10}, {kPage * 2 + 1, kPage * 3}, {kSize - 1, 1}},
        {{7, 0}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        DriveBuffer buffer(kSize);
        Bytes flat(kSize, 0);
        uint8_t seed = uint8_t(c * 31);
        for (const Write& w : cases[c]) {
            const Bytes data = pattern(w.length, seed++);
            buffer.write(w.offset, data.data(), w.length);
            std::copy(data.begin(), data.end(), flat.begin() + w.offset);
        }
        EXPECT_EQ(buffer.bytes(0, kSize), flat) << "case " << c;
        // A read that runs past the end gives zeros there.
        Bytes tail = buffer.bytes(kSize - 10, 20);
        EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 10), Bytes(flat.end() - 10, flat.end())) << "case " << c;
        EXPECT_EQ(Bytes(tail.begin() + 10, tail.end()), Bytes(10, 0)) << "case " << c;
        EXPECT_EQ(buffer.bytes(kSize + 5, 4), Bytes(4, 0)) << "case " << c;
    }
}

// Random writes into seven buffers, some of them the same: each buffer
// always reads back its own flat array.
TEST(DriveBuffer, BuffersThatShareKeepTheirOwnBytes) {
    constexpr uint32_t kSize = 16 * kPage;
    std::mt19937 random(20270103);
    std::vector<DriveBuffer> buffers(7, DriveBuffer(kSize));
    std::vector<Bytes> flats(7, Bytes(kSize, 0));
    for (int step = 0; step < 400; ++step) {
        const uint32_t offset = random() % kSize;
        const uint32_t length = random() % std::min<uint32_t>(kSize - offset + 1, 3 * kPage);
        // Mostly the same bytes at the same place as in the other buffers.
        const Bytes data = pattern(length, uint8_t(offset + (random() % 4 == 0 ? step : 0)));
        const size_t which = random() % 7;
        buffers[which].write(offset, data.data(), length);
        std::copy(data.begin(), data.end(), flats[which].begin() + offset);
    }
    for (size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(buffers[i].bytes(0, kSize), flats[i]) << "buffer " << i;
}

TEST(DriveBuffer, TheSameFirmwareIsHeldOnceAndAWriteAfterwardsTouchesOneBuffer) {
    constexpr uint32_t kSize = 1u << 20, kChunk = 31658, kChunks = 20;
    const Bytes image = pattern(kChunk * kChunks, 0x5A);
    std::vector<DriveBuffer> drives(7, DriveBuffer(kSize));
    for (uint32_t chunk = 0; chunk < kChunks; ++chunk)
        for (auto& d : drives) d.write(chunk * kChunk, image.data() + chunk * kChunk, kChunk);
    const uint32_t pages = (kChunk * kChunks + kPage - 1) / kPage;
    for (size_t i = 1; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].pagesHeld(), pages);
        uint32_t shared = 0;
        for (uint32_t p = 0; p < pages; ++p) shared += drives[i].sharesPage(drives[0], p) ? 1 : 0;
        EXPECT_EQ(shared, pages) << "drive " << i;
    }
    // One drive is sent other bytes at the start: only its first page is its own.
    const Bytes other = pattern(16, 0x11);
    drives[3].write(8, other.data(), 16);
    EXPECT_FALSE(drives[3].sharesPage(drives[0], 0));
    EXPECT_TRUE(drives[3].sharesPage(drives[0], 1));
    EXPECT_EQ(drives[0].bytes(0, kChunk * kChunks), image);
    Bytes expected = image;
    std::copy(other.begin(), other.end(), expected.begin() + 8);
    EXPECT_EQ(drives[3].bytes(0, kChunk * kChunks), expected);
    // Sent the same bytes again, it shares the page once more.
    drives[3].write(8, image.data() + 8, 16);
    EXPECT_TRUE(drives[3].sharesPage(drives[0], 0));
}

}  // namespace
