// SPDX-License-Identifier: MIT
// The tone calls of the program and the sweeps, read back from the tone log
// of the virtual clock's speaker.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/services.h"
#include "support/console_machine.h"
#include "timing/timing.h"

namespace {

using plat::testing::runProgram;
using plat::testing::Tone;

// Keeps only the pitches, in the order played, so one vector comparison checks the number, order
// and frequency of the tones together.
std::vector<unsigned> frequencies(const std::vector<Tone>& tones) {
    std::vector<unsigned> hz;
    for (const Tone& t : tones) hz.push_back(t.hz);
    return hz;
}

// Builds an evenly spaced list. The sum is done in int because the step may be negative:
// steps(1950, -50, 21) ends at 1950 - 20 * 50 = 950.
std::vector<unsigned> steps(unsigned from, int step, unsigned count) {
    std::vector<unsigned> hz;
    for (unsigned i = 0; i < count; ++i) hz.push_back(unsigned(int(from) + int(i) * step));
    return hz;
}

TEST(Tones, BeepIsOneToneThenItsPause) {
    const struct {
        uint16_t hz, ms;
        int16_t pause;
        // A pause of 10 adds 11 readings of 10 ms, so 110. A pause of 0 adds nothing, while -1
        // still costs one reading.
        int64_t totalMs;  // tone, then the pause's clock readings (one more than n)
        // A silent tone is still logged. 19 Hz is the lowest audible pitch in the table and 18 Hz
        // is already silent.
        bool silent;
    } cases[] = {
        {127, 63, 10, 63 + 110, false}, {1023, 127, 50, 127 + 510, false}, {255, 127, 50, 127 + 510, false},
        {19, 30, 0, 30, false},         {18, 100, 5, 100 + 60, true},  // no sound, but the same time
        {0, 40, -1, 40 + 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        // Boots anew for each case, since the checks below expect a single tone at 0 ms and a
        // clock that holds only this case's time.
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram([&] { beep(c.hz, c.ms, c.pause); }), 0);
        const auto tones = plat::testing::tones();
        // Must stop the test on a wrong count, because tones[0] is read next.
        ASSERT_EQ(tones.size(), 1u);
        EXPECT_EQ(tones[0].hz, c.hz);
        EXPECT_EQ(tones[0].ms, c.ms);
        EXPECT_EQ(tones[0].atMs, 0);
        EXPECT_EQ(tones[0].silent, c.silent);
        EXPECT_EQ(plat::clock::nowMs(), c.totalMs);
    }
}

// The start pitch is not played. Rising tones are multiples of start plus step: 30 and 20 give 50,
// 100, 150, where 100 equals the bound and 150 ends it. Falling tones go down by the step, so 2000
// by 50 plays 1950 to 950.
TEST(Tones, SweepsPlayEveryStepUpToTheFirstBeyondTheBound) {
    const struct {
        const char* name;
        std::function<void()> play;
        std::vector<unsigned> hz;
    } cases[] = {
        {"sweepUp(1000, 100, 2000)", [] { sweepUp(1000, 100, 2000); }, {1100, 2200}},
        {"sweepUp(30, 20, 100): the bound itself is no end", [] { sweepUp(30, 20, 100); }, {50, 100, 150}},
        {"sweepUp(0, 1, 0)", [] { sweepUp(0, 1, 0); }, {1}},
        // 21 tones: 1000 Hz is followed by 950 Hz
        {"sweepDown(2000, 50, 1000)", [] { sweepDown(2000, 50, 1000); }, steps(1950, -50, 21)},
        {"sweepDown(2000, 100, 500)", [] { sweepDown(2000, 100, 500); }, steps(1900, -100, 16)},
        {"sweepDown(100, 10, 80): the bound itself is no end", [] { sweepDown(100, 10, 80); }, {90, 80, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram(c.play), 0);
        const auto tones = plat::testing::tones();
        EXPECT_EQ(frequencies(tones), c.hz);
        for (size_t i = 0; i < tones.size(); ++i) {
            EXPECT_EQ(tones[i].ms, 47u) << i;
            EXPECT_EQ(tones[i].atMs, int64_t(i) * 78) << i;  // 47 ms of tone, 31 of silence
        }
        // The silence after the last tone counts too: two tones take 156 ms.
        EXPECT_EQ(plat::clock::nowMs(), int64_t(tones.size()) * 78);
    }
}

}  // namespace
