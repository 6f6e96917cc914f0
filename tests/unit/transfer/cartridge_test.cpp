// SPDX-License-Identifier: MIT
// Waiting for a cartridge in every drive.
#include "support/scsi_fixture.h"
#include "transfer/transfer.h"

namespace quenda_test {
namespace {

// One set of simulated drives with the outcome of waiting for them. The IDs in present index the
// target table directly, so each must also be described in drives if it is to answer.
struct CartridgeCase {
    const char* name;
    std::vector<std::string> drives;
    std::vector<int> present;
    // Rounds of polling, not commands: with two drives each round sends one command to both.
    int polls;
    // False when the wait ends the program instead of coming back to its caller.
    bool returns;
    std::vector<std::string> firstLines;  // rows 14... of the work box
};

class TransferCartridgeTest : public ProgramTest, public ::testing::WithParamInterface<CartridgeCase> {};

TEST_P(TransferCartridgeTest, PollsUntilReadyOrEnds) {
    const CartridgeCase& c = GetParam();
    Rig rig;
    rig.drives = c.drives;
    boot(rig);
    // The exit code is 0 in both outcomes, so only this flag tells a return from an ended program.
    bool returned = false;
    const int code = runPrepared([&] {
        markPresent({});
        // Fills the table by hand. The order is counted from 1: present {1, 3} gives ID 1 order 1
        // and ID 3 order 2.
        for (size_t i = 0; i < c.present.size(); ++i) {
            TargetTable.status[c.present[i]] = uint8_t(c.present[i]);
            TargetTable.order[c.present[i]] = uint8_t(i + 1);
        }
        waitForCartridge();
        returned = true;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(returned, c.returns);
    // Three beeps first, then one per poll.
    EXPECT_EQ(countHz(plat::testing::tones(), 1023), size_t(3 + c.polls));
    EXPECT_EQ(plat::testing::cellAt(1, 24).attr, 0xF0);  // black on light grey, blinking
    EXPECT_EQ(row(24).substr(0, 12), " Insert Tape");
    // All seven templates must hold 26 in the second command byte after the wait, whether or not a
    // cartridge came. That is the 1A seen in the tape cycle's E01A command.
    for (uint8_t t = 0; t < 7; ++t) EXPECT_EQ(plat::memBytes(templateAt(t, 4), 22)[kTplCdb + 1], 26);
    if (c.returns) {
        for (size_t i = 0; i < c.firstLines.size(); ++i) EXPECT_EQ(boxLine(int(i) + 14), c.firstLines[i]);
    } else {
        EXPECT_EQ(boxLine(20), "Time over loading");
        EXPECT_EQ(boxLine(19), "ID:2 Not ready");
        const auto w = plat::testing::currentWindow();
        EXPECT_EQ(std::vector<int>({w.x1, w.y1, w.x2, w.y2}), std::vector<int>({1, 23, 80, 23}));
    }
    const auto trace = finishTrace();
    // A drive that is already ready is still polled until the others are: ID 1 gets three commands
    // although it answers the first.
    for (int id : c.present) EXPECT_EQ(postedCdbs(trace, id).size(), size_t(c.polls)) << "ID " << id;
}

// ready-after=2 means two refusals and then success at the third poll. Likewise ready-after=60
// succeeds at poll 61, the last one allowed, and no-cartridge runs out after the same 61.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferCartridgeTest,
    ::testing::Values(CartridgeCase{"NoDrive", {}, {}, 1, true, {}},
                      CartridgeCase{"OneReadyAfterThreePolls",
                                    {"1:KMT-2000", "3:KMT-2000,ready-after=2"},
                                    {1, 3},
                                    3,
                                    true,
                                    {"ID:1 Drive is ready", "ID:3 Not ready", "ID:1 Drive is ready",
                                     "ID:3 Not ready", "ID:1 Drive is ready", "ID:3 Drive is ready"}},
                      CartridgeCase{"ReadyAtTheLastPoll", {"2:KMT-2000,ready-after=60"}, {2}, 61, true, {}},
                      CartridgeCase{"NeverReady", {"2:KMT-2000,no-cartridge"}, {2}, 61, false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quenda_test
