// SPDX-License-Identifier: MIT
// The virtual clock: time-of-day reads, delays, midnight, and the callbacks
// scheduled on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

// Boots a machine whose clock shows the given time of day. Run time counts from 0 whatever the
// start, which is why the tests can schedule at fixed milliseconds.
void bootClock(const std::string& start = "12:00:00.00") { support::MachineOptions().startTime(start).boot(); }

// Fixed-width text, so times can be compared as strings.
std::string text(TimeOfDay t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", t.hour, t.minute, t.second, t.hundredths);
    return buf;
}

// Shutting down in TearDown also covers a test that a failed ASSERT leaves early.
class VirtualClock : public ::testing::Test {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

// A read returns the time first and then moves the clock 10 ms, so the first read shows the start
// time itself and three reads leave run time at 30.
TEST_F(VirtualClock, EveryReadAdvancesOneHundredth) {
    bootClock("08:15:30.25");
    EXPECT_TRUE(clock::isVirtual());
    EXPECT_EQ(clock::nowMs(), 0);
    std::vector<std::string> reads;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  for (int i = 0; i < 3; ++i) reads.push_back(text(timeOfDay()));
              }),
              0);
    EXPECT_EQ(reads, (std::vector<std::string>{"08:15:30.25", "08:15:30.26", "08:15:30.27"}));
    EXPECT_EQ(clock::nowMs(), 30);
    // Looking at the clock from inside the platform does not move it.
    EXPECT_EQ(clock::timeOfDayMs(), ((8 * 60 + 15) * 60 + 30) * 1000 + 250 + 30);
    EXPECT_EQ(clock::nowMs(), 30);
}

TEST_F(VirtualClock, DelaysAdvanceByTheirLengthAndTimeSlicesNot) {
    bootClock();
    std::string after;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  delayMs(47);
                  delayMs(31);
                  releaseTimeSlice();
                  delayMs(0);
                  after = text(timeOfDay());
              }),
              0);
    EXPECT_EQ(after, "12:00:00.07");  // 78 ms shows as 7 hundredths
    // The 8 ms cut off in the text are not lost: 47 + 31 + 10 for the read makes 88.
    EXPECT_EQ(clock::nowMs(), 88);
}

TEST_F(VirtualClock, TimeOfDayWrapsAtMidnightWhileRunTimeGoesOn) {
    bootClock("23:59:59.98");
    std::vector<std::string> reads;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  for (int i = 0; i < 3; ++i) reads.push_back(text(timeOfDay()));
                  delayMs(3600 * 1000);
                  reads.push_back(text(timeOfDay()));
              }),
              0);
    EXPECT_EQ(reads, (std::vector<std::string>{"23:59:59.98", "23:59:59.99", "00:00:00.00", "01:00:00.01"}));
    // Four reads at 10 ms each plus the hour. Only the time of day wraps; run time never goes
    // back.
    EXPECT_EQ(clock::nowMs(), 3600 * 1000 + 40);
}

TEST_F(VirtualClock, ScheduledCallbacksRunInDueOrderAtTheirTime) {
    bootClock();
    std::vector<std::pair<std::string, int64_t>> ran;
    // name is captured by value because the parameter is gone once note returns; ran is captured
    // by reference and has to outlive the callbacks.
    auto note = [&](const char* name) { return [&ran, name] { ran.emplace_back(name, clock::nowMs()); }; };
    clock::scheduleAt(30, note("A"));
    clock::scheduleAt(10, note("B"));
    clock::scheduleAt(30, note("C"));
    clock::scheduleAt(20, [&] {
        ran.emplace_back("D", clock::nowMs());
        clock::scheduleAt(20, note("E"));  // due now: after what was due before it
        clock::scheduleAt(26, note("F"));  // beyond this advance
    });
    // The clock stops at each due time on the way, so callbacks see 10 and 20, not 25.
    clock::advance(25);
    EXPECT_EQ(clock::nowMs(), 25);
    using Run = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(ran, (Run{{"B", 10}, {"D", 20}, {"E", 20}}));
    // Reaches 30 exactly, which is enough for callbacks due at 30. A and C share that time and run
    // in the order they were scheduled.
    clock::advance(5);
    EXPECT_EQ(ran, (Run{{"B", 10}, {"D", 20}, {"E", 20}, {"F", 26}, {"A", 30}, {"C", 30}}));

    // In the past: runs before scheduleAt returns.
    bool now = false;
    clock::scheduleAt(5, [&] { now = true; });
    EXPECT_TRUE(now);
}

TEST_F(VirtualClock, ReadsAndDelaysRunDueCallbacks) {
    bootClock();
    int64_t firedAt = -1;
    clock::scheduleAt(15, [&] { firedAt = clock::nowMs(); });
    ASSERT_EQ(plat::testing::runProgram([] {
                  timeOfDay();  // 0 -> 10
                  timeOfDay();  // 10 -> 20: the callback at 15 runs
              }),
              0);
    // 15, not 20: the callback sees its own due time although the read moves the clock by 10 in
    // one step.
    EXPECT_EQ(firedAt, 15);
    // Due times are absolute run time. The clock stands at 20, so this falls 80 ms into the delay.
    clock::scheduleAt(100, [&] { firedAt = clock::nowMs(); });
    ASSERT_EQ(plat::testing::runProgram([] { delayMs(200); }), 0);
    EXPECT_EQ(firedAt, 100);
    EXPECT_EQ(clock::nowMs(), 220);
}

TEST_F(VirtualClock, ANewBootStartsTheClockAgain) {
    bootClock();
    clock::advance(1000);
    bool stale = false;
    clock::scheduleAt(5000, [&] { stale = true; });
    bootClock("00:00:00.00");
    EXPECT_EQ(clock::nowMs(), 0);
    EXPECT_EQ(clock::timeOfDayMs(), 0);
    // Goes well past 5000, where the old callback would have run had it outlived the second boot.
    clock::advance(10000);
    EXPECT_FALSE(stale);  // callbacks of the previous machine are gone
}

}  // namespace
