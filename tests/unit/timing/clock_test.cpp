// SPDX-License-Identifier: MIT
// Waits on the clock, the CPU speed calibration and the calibrated spin, on
// the virtual clock: every time-of-day read advances it by one hundredth.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "console/console.h"
#include "state/state.h"
#include "platform/services.h"
#include "support/console_machine.h"
#include "timing/calibration.h"
#include "timing/timing.h"

namespace {

using plat::testing::rowText;
using plat::testing::runProgram;

void bootAt(const std::string& startTime) {
    quenda_test::MachineSetup setup;
    setup.startTime = startTime;
    quenda_test::bootProgramMachine(setup);
}

TEST(HundredthsSinceMidnight, FormedFromTheTimeOfDay) {
    const struct {
        const char* start;
        int32_t value;
    } cases[] = {{"00:00:00.00", 0}, {"12:00:00.00", 4320000}, {"01:02:03.04", 372304}, {"23:59:59.99", 8639999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        bootAt(c.start);
        int32_t value = -1;
        ASSERT_EQ(runProgram([&] { value = hundredthsSinceMidnight(); }), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST(WaitHundredths, ClockReadsAndEndTime) {
    const struct {
        const char* name;
        const char* start;
        int16_t n;
        int64_t readsMs;     // clock time the readings took: 10 ms per read
        int64_t endOfDayMs;  // time of day afterwards
    } cases[] = {
        {"zero reads nothing", "12:00:00.00", 0, 0, 43200000},
        {"negative reads once", "12:00:00.00", -5, 10, 43200010},
        {"most negative reads once", "12:00:00.00", -32768, 10, 43200010},
        {"one", "12:00:00.00", 1, 20, 43200020},
        // start, then readings up to start + 50
        {"fifty", "12:00:00.00", 50, 510, 43200510},
        // 9 readings to 23:59:59.99, midnight restarts the start, then 50 more:
        // the wait ends at about 00:00:00.50
        {"fifty across midnight", "23:59:59.90", 50, 610, 510},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bootAt(c.start);
        const int64_t before = plat::clock::nowMs();
        ASSERT_EQ(runProgram([&] { waitHundredths(c.n); }), 0);
        EXPECT_EQ(plat::clock::nowMs() - before, c.readsMs);
        EXPECT_EQ(plat::clock::timeOfDayMs(), c.endOfDayMs);
    }
}

TEST(Calibration, FiguresFromPassesAndTime) {
    const struct {
        int64_t passes;
        int32_t time;
        int64_t total;
        int32_t value;
    } cases[] = {
        {200, 104, 13107000, 126028},
        {101, 101, 6619035, 65535},
        {32767, 101, 2147385345, 21261241},
        {32768, 101, 2147450880, 21261889},  // the last total that fits 32 bits
        {32769, 101, 2147516415, 21262538},  // 64-bit total, quotient still fits
        {10000000, 101, 655350000000, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passes);
        const CalibrationFigures f = calibrationFigures(c.passes, c.time);
        EXPECT_EQ(f.total, c.total);
        EXPECT_EQ(f.value, c.value);
    }
}

TEST(Calibration, ReportLineWarningAndPause) {
    const struct {
        int64_t passes;
        int32_t time;
        int32_t value;
        const char* row1;
        const char* row2;
    } cases[] = {
        {200, 104, 126028, "Measure value:126028 total:13107000 loop:200 time:104", ""},
        {32767, 101, 21261241, "Measure value:21261241 total:2147385345 loop:32767 time:101", ""},
        {32768, 101, 21261889, "Can not measure CPU Speed",
         "Measure value:21261889 total:2147450880 loop:32768 time:101"},
        {40000, 101, 25954455, "Can not measure CPU Speed",
         "Measure value:25954455 total:2621400000 loop:40000 time:101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passes);
        bootAt("12:00:00.00");
        int32_t value = -1;
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                      value = finishCalibration(c.passes, c.time);
                  }),
                  0);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(rowText(1), c.row1);
        EXPECT_EQ(rowText(2), c.row2);
        // waitHundredths(150): the start reading and 150 more.
        EXPECT_EQ(plat::clock::nowMs(), 1510);
    }
}

TEST(Calibration, MeasuresPassesOverMoreThanOneSecond) {
    const struct {
        const char* start;
        const char* line;
        int32_t value;
    } cases[] = {
        // one reading per pass: 101 passes until 101 hundredths have gone by
        {"12:00:00.00", "Measure value:65535 total:6619035 loop:101 time:101", 65535},
        // 49 passes before midnight, one that restarts at 00:00:00.00, 101 after
        {"23:59:59.50", "Measure value:97978 total:9895785 loop:151 time:101", 97978},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        bootAt(c.start);
        const uint32_t scratchBefore = scratchCounterValue();
        int32_t value = -1;
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                      value = measureCpuSpeed();
                  }),
                  0);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(rowText(1), c.line);
        EXPECT_EQ(rowText(2), "");
        // Every pass ran its 65,536 iterations.
        const uint32_t passes = c.value == 65535 ? 101u : 151u;
        EXPECT_EQ(scratchCounterValue() - scratchBefore, passes * 65536u);
    }
}

TEST(Calibration, SpinRunsTwentyPassesOfCountPlusOneIterations) {
    const struct {
        int32_t count;
        uint32_t adds;  // two per iteration
    } cases[] = {{std::numeric_limits<int32_t>::min(), 0}, {-1, 0}, {0, 40}, {1, 80}, {999, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        bootAt("12:00:00.00");
        calibrationCount = c.count;
        const uint32_t before = scratchCounterValue();
        ASSERT_EQ(runProgram([] { spinCalibrated(); }), 0);
        EXPECT_EQ(scratchCounterValue() - before, c.adds);
        EXPECT_EQ(plat::clock::nowMs(), 0);  // the spin does not look at the clock
    }
}

}  // namespace
