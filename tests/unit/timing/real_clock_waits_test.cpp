// SPDX-License-Identifier: MIT
// Clock waits under the real clock, on a host clock the test controls: each
// wait must end on the hundredth its loop asks for (midnight and a change of
// the local time's offset included), and must get there in one nap where
// nothing on the way can change the reading, not by looking at the clock
// every hundredth.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "timing/timing.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kDay = 86400 * kSecond;
// An arbitrary day, far from the epoch, on a whole day of UTC.
constexpr int64_t kDayStart = 20000 * kDay;

// Local time = UTC + offset; the offset may change once, at a whole second
// of UTC (as time zone changes do).  Every reading takes a microsecond;
// naps end exactly at their deadline.
class FakeHost : public plat::testing::HostClock {
public:
    int64_t utc = kDayStart;
    int32_t offset = 0;
    int64_t changeAt = INT64_MAX;  // UTC second from which newOffset holds
    int32_t newOffset = 0;
    int reads = 0, lookups = 0, naps = 0;

    int64_t utcNs() override {
        ++reads;
        if (reads > 100000) throw std::runtime_error("the wait keeps reading the clock without napping");
        return utc += 1000;
    }
    int32_t localOffsetSeconds(int64_t utcSeconds) override {
        ++lookups;
        return utcSeconds >= changeAt ? newOffset : offset;
    }
    void napUntil(int64_t deadlineNs) override {
        ++naps;
        if (deadlineNs > utc) utc = deadlineNs;
    }

    // Puts the local time at hh:mm:ss.hh plus ns (under the current offset).
    void setLocal(const std::string& time, int64_t ns = 0) {
        const int h = std::stoi(time.substr(0, 2)), m = std::stoi(time.substr(3, 2)),
                  s = std::stoi(time.substr(6, 2)), c = std::stoi(time.substr(9, 2));
        utc = kDayStart + ((h * 60 + m) * 60 + s) * kSecond + c * 10 * kMs + ns - int64_t(offset) * kSecond;
    }
    int64_t localNs() const {
        const int64_t local = utc + int64_t(utc / kSecond >= changeAt ? newOffset : offset) * kSecond;
        return ((local - kDayStart) % kDay + kDay) % kDay;
    }
    void resetCounts() { reads = lookups = naps = 0; }
};

class RealClockWaits : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::setHostClock(&host_);
        support::MachineOptions().realClock().boot();
    }
    void TearDown() override {
        plat::testing::shutdownMachine();
        plat::testing::setHostClock(nullptr);
    }
    FakeHost host_;
};

int64_t hundredths(const std::string& time) {
    return ((std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) * 60 +
            std::stoi(time.substr(6, 2))) *
               100 +
           std::stoi(time.substr(9, 2));
}

TEST_F(RealClockWaits, EndOnTheHundredthTheLoopAsksForAndNapRarely) {
    const struct {
        const char* name;
        const char* start;
        int64_t phaseNs;  // into the start hundredth
        int16_t n;
        const char* end;  // the time of day the wait ends at, to the hundredth's first microseconds
        int maxNaps;
    } cases[] = {
        {"one hundredth", "12:00:00.00", 3 * kMs, 1, "12:00:00.01", 1},
        {"late in the start hundredth", "12:00:00.00", 9990000, 50, "12:00:00.50", 1},
        {"across a second", "12:00:00.90", 0, 20, "12:00:01.10", 1},
        {"ten seconds", "12:00:00.50", 5 * kMs, 1000, "12:00:10.50", 1},
        {"the longest", "12:00:00.00", 0, 32767, "12:05:27.67", 1},
        // midnight starts the wait again: 0.1 s before it, then 0.5 s after
        {"across midnight", "23:59:59.90", 0, 50, "00:00:00.50", 2},
        {"reaching midnight", "23:59:59.50", 0, 50, "00:00:00.50", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.setLocal(c.start, c.phaseNs);
        host_.resetCounts();
        ASSERT_EQ(plat::testing::runProgram([&] { waitHundredths(c.n); }), 0);
        const int64_t endNs = hundredths(c.end) * 10 * kMs;
        EXPECT_GE(host_.localNs(), endNs);
        EXPECT_LT(host_.localNs(), endNs + 20000)
            << "ended " << host_.localNs() - endNs << " ns into the hundredth";
        EXPECT_LE(host_.naps, c.maxNaps);
    }
}

TEST_F(RealClockWaits, ZeroReadsNothingAndNegativeReadsOnce) {
    host_.setLocal("12:00:00.00");
    host_.resetCounts();
    ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(0); }), 0);
    EXPECT_EQ(host_.reads, 0);
    ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(-5); }), 0);
    EXPECT_EQ(host_.reads, 1);
    EXPECT_EQ(host_.naps, 0);
}

TEST_F(RealClockWaits, ALocalTimeChangeIsSeenWhenItHappens) {
    const struct {
        const char* name;
        int32_t newOffset;  // from 02:00:00 local
        const char* end;
    } cases[] = {
        // the clock jumps past the end: the wait ends at the change
        {"an hour forward", 3600, "03:00:00.00"},
        // the clock goes back: the wait starts again from the new time
        {"an hour back", -3600, "01:00:05.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.offset = 0;
        host_.setLocal("01:59:58.00");
        host_.changeAt = (kDayStart + 2 * 3600 * kSecond) / kSecond;
        host_.newOffset = c.newOffset;
        ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(500); }), 0);
        const int64_t endNs = hundredths(c.end) * 10 * kMs;
        EXPECT_GE(host_.localNs(), endNs);
        EXPECT_LT(host_.localNs(), endNs + 20000);
        // the nap that meets the change stops at each whole second on the way
        EXPECT_LE(host_.naps, 3 + (c.newOffset < 0 ? 5 : 0));
    }
}

TEST_F(RealClockWaits, TimeSlicesEndWhereTheClockShowsTheNextReading) {
    const struct {
        const char* name;
        const char* at;
        int64_t phaseNs;
        int32_t until;      // -1: releaseTimeSlice
        const char* wakes;  // nullptr: no nap at all
    } cases[] = {
        {"next hundredth", "12:00:00.00", 3 * kMs, -1, "12:00:00.01"},
        {"next hundredth is midnight", "23:59:59.99", 5 * kMs, -1, "00:00:00.00"},
        {"a target within the second", "12:00:00.00", 0, int32_t(hundredths("12:00:00.40")), "12:00:00.40"},
        {"a target seconds ahead in one nap", "12:00:00.70", 0, int32_t(hundredths("12:00:05.00")), "12:00:05.00"},
        {"a target beyond midnight stops there", "23:59:59.95", 0, 8640000 + 20, "00:00:00.00"},
        {"a target already shown", "12:00:00.40", 0, int32_t(hundredths("12:00:00.40")), nullptr},
        // read before midnight, asked after it: the loop must look again at once
        {"a target from before midnight", "00:00:00.05", 0, int32_t(hundredths("23:59:59.99")), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.setLocal(c.at, c.phaseNs);
        host_.resetCounts();
        ASSERT_EQ(plat::testing::runProgram([&] {
                      if (c.until < 0)
                          plat::releaseTimeSlice();
                      else
                          plat::releaseTimeSliceUntil(c.until);
                  }),
                  0);
        if (!c.wakes) {
            EXPECT_EQ(host_.naps, 0);
            continue;
        }
        EXPECT_EQ(host_.naps, 1);
        const int64_t wakeNs = hundredths(c.wakes) * 10 * kMs;
        EXPECT_GE(host_.localNs(), wakeNs);
        EXPECT_LT(host_.localNs(), wakeNs + 20000);
    }
}

TEST_F(RealClockWaits, ReadingsWithinASecondLookTheOffsetUpOnce) {
    host_.setLocal("12:00:00.00");
    host_.resetCounts();
    int32_t first = -1, last = -1;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  first = hundredthsSinceMidnight();
                  for (int i = 0; i < 999; ++i) last = hundredthsSinceMidnight();
              }),
              0);
    EXPECT_EQ(first, 4320000);
    EXPECT_EQ(last, 4320000);  // a millisecond of readings
    EXPECT_EQ(host_.lookups, 1);
}

}  // namespace
