// SPDX-License-Identifier: MIT
#include "platform/aspi/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using plat::aspi::Crc32Cpu;
using plat::aspi::crc32Update;
using plat::aspi::Crc32Way;

const char* nameOf(Crc32Way way) {
    switch (way) {
    case Crc32Way::Zlib: return "zlib";
    case Crc32Way::CarrylessMultiply: return "carry-less multiply";
    case Crc32Way::CarrylessMultiplyAvx512: return "carry-less multiply, AVX-512";
    }
    return "?";
}

// Every way this processor can run: zlib's, and those the processor has
// what they need for.
std::vector<Crc32Way> waysHere() {
    std::vector<Crc32Way> ways{Crc32Way::Zlib};
    const Crc32Cpu host = plat::aspi::hostCrc32Cpu();
    if (host.carrylessMultiply) ways.push_back(Crc32Way::CarrylessMultiply);
    if (host.carrylessMultiply && host.avx512) ways.push_back(Crc32Way::CarrylessMultiplyAvx512);
    return ways;
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 random(19);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

uint32_t zlibOf(uint32_t crc, const uint8_t* p, size_t n) { return uint32_t(::crc32_z(crc, p, n)); }

// Each length from 0 to 300 (no lane, one to eighteen lanes of 16 bytes,
// the four-lane and sixteen-lane starts, each with every tail of 0-15
// bytes), and longer data through the 256- and 64-byte loops.
std::vector<size_t> lengths() {
    std::vector<size_t> all;
    for (size_t n = 0; n <= 300; ++n) all.push_back(n);
    for (size_t n : {511, 512, 527, 1000, 4097, 31658, 65536 + 7, 200003}) all.push_back(n);
    return all;
}

TEST(Crc32Test, EveryWayGivesZlibsValueAtEveryLengthAndStart) {
    const std::vector<uint8_t> data = randomBytes(200003 + 64);
    for (Crc32Way way : waysHere()) {
        int wrong = 0;
        for (size_t start : {0, 1, 3, 8, 15, 63}) {
            for (size_t n : lengths()) {
                // The data ends where its allocation does, so that the
                // address sanitizer sees a read past its end.
                std::vector<uint8_t> held(data.begin(), data.begin() + long(start + n));
                const uint8_t* p = held.data() + start;
                const uint32_t expected = zlibOf(0, p, n), got = crc32Update(way, 0, p, n);
                if (got != expected && wrong++ < 5)
                    ADD_FAILURE() << nameOf(way) << ", " << n << " bytes from +" << start << ": " << std::hex
                                  << got << ", zlib " << expected;
            }
        }
        EXPECT_EQ(wrong, 0) << nameOf(way) << ": lengths and starts with a wrong value";
    }
}

TEST(Crc32Test, EveryWayContinuesFromAnEarlierValue) {
    const std::vector<uint8_t> data = randomBytes(70000);
    for (Crc32Way way : waysHere()) {
        SCOPED_TRACE(nameOf(way));
        for (size_t n : {40, 300, 1000, 70000}) {
            for (size_t cut : {size_t(0), size_t(1), size_t(17), n / 2, n - 5, n}) {
                SCOPED_TRACE(std::to_string(n) + " bytes cut at " + std::to_string(cut));
                const uint32_t first = crc32Update(way, 0, data.data(), cut);
                EXPECT_EQ(crc32Update(way, first, data.data() + cut, n - cut), zlibOf(0, data.data(), n));
            }
            EXPECT_EQ(crc32Update(way, 0x9E3779B9u, data.data(), n), zlibOf(0x9E3779B9u, data.data(), n));
        }
    }
}

// The check value of "123456789", known apart from zlib; no data; and long
// runs of zeros and of ones.
TEST(Crc32Test, EveryWayGivesTheKnownValues) {
    const std::vector<uint8_t> zeros(65536 + 7, 0), ones(65536 + 7, 0xFF);
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    for (Crc32Way way : waysHere()) {
        SCOPED_TRACE(nameOf(way));
        EXPECT_EQ(crc32Update(way, 0, check, 9), 0xCBF43926u);
        EXPECT_EQ(crc32Update(way, 0, nullptr, 0), 0u);
        EXPECT_EQ(crc32Update(way, 0, zeros.data(), zeros.size()), zlibOf(0, zeros.data(), zeros.size()));
        EXPECT_EQ(crc32Update(way, 0, ones.data(), ones.size()), zlibOf(0, ones.data(), ones.size()));
    }
}

// A processor without carry-less multiplication is given zlib's way; the
// default is the one this processor has.
TEST(Crc32Test, TheWayFollowsTheProcessor) {
    EXPECT_EQ(plat::aspi::crc32WayFor({false, false}), Crc32Way::Zlib);
    EXPECT_EQ(plat::aspi::crc32WayFor({false, true}), Crc32Way::Zlib);
#if defined(__x86_64__)
    EXPECT_EQ(plat::aspi::crc32WayFor({true, false}), Crc32Way::CarrylessMultiply);
    EXPECT_EQ(plat::aspi::crc32WayFor({true, true}), Crc32Way::CarrylessMultiplyAvx512);
#else
    EXPECT_EQ(plat::aspi::crc32WayFor({true, true}), Crc32Way::Zlib);
#endif
    const std::vector<uint8_t> data = randomBytes(31658);
    EXPECT_EQ(crc32Update(0, data.data(), data.size()), zlibOf(0, data.data(), data.size()));
}

}  // namespace
