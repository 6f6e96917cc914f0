// SPDX-License-Identifier: MIT
// The host adapter report at start-up.
#include <algorithm>

#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

// One rig and the report expected from it. With three adapters the lines are a summary numbered 3,
// the message line, then one line for each adapter.
struct AdapterCase {
    const char* name;
    int adapters;
    std::vector<std::string> numbers;  // what follows "Number:" on each line, "" = the message line
    std::vector<int> asked;            // the adapters the inquiries went to, in order
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ProgramTest already has.
class ScsiAdaptersTest : public ProgramTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(ScsiAdaptersTest, ReportLines) {
    const AdapterCase& c = GetParam();
    Rig rig;
    rig.adapters = c.adapters;
    boot(rig);
    const int code = plat::testing::runProgram([] {
        takeBlocks();
        linkAspi();
        // linkAspi writes its entry address line to the screen, so the screen is cleared after it;
        // the report then starts at row 1.
        clearScreen();
        reportAdapters();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(row(1), "Adapter information");
    // Row 1 holds the heading, so entry i stands on row i + 2. Three adapters give five entries on
    // rows 2 to 6, and row 7 must be blank.
    for (size_t i = 0; i < c.numbers.size(); ++i) {
        const std::string line = row(int(i) + 2);
        if (c.numbers[i].empty()) {
            EXPECT_EQ(line, "Multi Adapter were deteted");
            continue;
        }
        const std::string head = "Number:" + c.numbers[i] + " ID:" + (c.adapters == 0 ? "0" : "7") + " ";
        EXPECT_EQ(line.substr(0, head.size()), head);
        // Two fields of 16 printable characters (blanks and zeros as dots), a blank between.
        const std::string rest = line.substr(std::min(line.size(), head.size()));
        // 16 + 1 + 16 characters. This is an ASSERT because the checks below index into the text.
        ASSERT_EQ(rest.size(), 33u) << line;
        EXPECT_EQ(rest[16], ' ');
        for (size_t k = 0; k < rest.size(); ++k) {
            if (k == 16) continue;
            // Where char is signed, bytes from 128 up fail the first comparison; where it is
            // unsigned, the cast comparison rejects them.
            EXPECT_TRUE(rest[k] > 32 && uint8_t(rest[k]) < 128) << line;
        }
    }
    EXPECT_EQ(row(int(c.numbers.size()) + 2), "");
    std::vector<int> asked;
    for (const auto& e : finishTrace()) {
        // Command 0 is the adapter inquiry. The posts are gathered in trace order, so both a
        // repeated and a misplaced inquiry show.
        if (e.event == "post" && e.command == 0) asked.push_back(e.adapter);
    }
    EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Counts, ScsiAdaptersTest,
                         ::testing::Values(AdapterCase{"One", 1, {"1"}, {0}},
                                           // adapter 0 is asked twice
                                           AdapterCase{"Three", 3, {"3", "", "1", "2", "3"}, {0, 0, 1, 2}},
                                           AdapterCase{"None", 0, {"0"}, {0}}),
                         [](const auto& p) { return std::string(p.param.name); });

using ScsiAdapterWaitTest = ProgramTest;

TEST_F(ScsiAdapterWaitTest, InquiryThatNeverCompletesIsBoundedAndWithdrawn) {
    Rig rig;
    rig.aspiFault = "hang-inquiry";
    boot(rig);
    int64_t elapsed = 0;
    const int code = plat::testing::runProgram([&] {
        takeBlocks();
        linkAspi();
        clearScreen();
        const int64_t start = plat::clock::nowMs();
        reportAdapters();
        elapsed = plat::clock::nowMs() - start;
        // Checked inside the program, right after the report gives up: the status byte must be
        // back to 0 although the request never completed.
        EXPECT_EQ(srbGet(srbs[0], 1), 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(row(2), "Number:0 ID:0 " + std::string(16, '.') + " " + std::string(16, '.') + " (no answer)");
    EXPECT_EQ(row(3), "");
    // The wait is bounded at five seconds, with up to one second allowed for the rest of the
    // report.
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 6000);
    const auto trace = finishTrace();
    int posts = 0;
    bool withdrawn = false;
    for (const auto& e : trace) {
        if (e.event == "post" && e.command == 0) ++posts;
        if (e.event == "withdraw") withdrawn = true;
    }
    // A silent adapter is asked once and not again, and the outstanding request is withdrawn.
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(withdrawn);
}

}  // namespace
}  // namespace quenda_test
