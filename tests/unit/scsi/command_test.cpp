// SPDX-License-Identifier: MIT
// One command on one drive: polling, results, sense summaries, and the
// device resets.
#include <cmath>

#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

using ScsiCommandTest = ProgramTest;

// Runs one command and returns its result and the clock time it took.
std::pair<uint16_t, int64_t> timed(uint8_t target, uint8_t opcode, uint16_t retries) {
    // The result is stored before the clock is read again, so the difference covers the whole of
    // runCommand.
    const int64_t start = plat::clock::nowMs();
    const uint16_t result = runCommand(target, opcode, retries);
    return {result, plat::clock::nowMs() - start};
}

// The clock time of one poll of a request that does not complete.
int64_t onePoll() {
    // The caller must have booted a machine whose drive 3 hangs on INQUIRY. With 0 retries
    // runCommand polls once, so its whole duration is one poll period. If the program stops before
    // the measurement, 0 is returned, which the caller has to check.
    int64_t period = 0;
    plat::testing::runProgram([&] {
        ProgramTest::startUp();
        period = timed(3, 0x12, 0).second;
    });
    return period;
}

TEST_F(ScsiCommandTest, PollCountsAndResults) {
    Rig rig;
    rig.drives = {"2:KMT-2000", "3:KMT-2000,hang=12"};
    boot(rig);
    plat::testing::runProgram([] {
        startUp();
        // Old text is planted so that the check below proves a good command clears the summary.
        TargetTable.senseText[2] = "old";
        const auto [good, quick] = timed(2, 0x00, 10);
        // 1 means the command completed well and 255 that polling gave up; a command that ended in
        // error gives another value, such as 4.
        EXPECT_EQ(good, 1);
        EXPECT_TRUE(TargetTable.senseText[2].empty());
        EXPECT_GE(quick, 100);  // the first poll comes 0.1 s after the post
        EXPECT_LT(quick, 200);

        // Retries 0: exactly one poll; every further retry one poll more.
        const auto [none, one] = timed(3, 0x12, 0);
        EXPECT_EQ(none, 255);
        for (uint16_t retries : {uint16_t(10), uint16_t(20)}) {
            const auto [result, took] = timed(3, 0x12, retries);
            EXPECT_EQ(result, 255);
            // 10 retries make 11 polls and 20 make 21, each as long as the single poll measured
            // above, with no extra time at the end.
            EXPECT_EQ(took, (retries + 1) * one) << "retries " << retries;
            EXPECT_EQ(srbGet(srbs[3], 1), 0);
        }
        // No drive at all: an error status, not 1.
        EXPECT_NE(runCommand(5, 0x12, 10), 1);
        EXPECT_EQ(srbGet(srbs[5], 1), 0);
    });
}

TEST_F(ScsiCommandTest, CompletionSeenOnTheLastPollCounts) {
    boot(withDrives({"3:KMT-2000,hang=12"}));
    // The period is measured on a first machine, and each case then boots its own, so the delays
    // below follow the real poll length and need no fixed number.
    const int64_t period = onePoll();
    // A period of 0 would make both delays 0, and the two cases could no longer be told apart.
    ASSERT_GT(period, 0);
    struct Case {
        double polls;  // when the drive completes, in poll periods after the post
        uint16_t result;
    };
    // With 10 retries the polls fall 1 to 11 periods after the post. Completion at 10.5 is picked
    // up by the eleventh and last poll; at 11.5 nobody is looking any more.
    for (const Case c : {Case{10.5, 1}, Case{11.5, 255}}) {
        SCOPED_TRACE(c.polls);
        const auto late = int64_t(c.polls * double(period));
        boot(withDrives({"2:KMT-2000,late=12:" + std::to_string(late)}));
        plat::testing::runProgram([&] {
            startUp();
            EXPECT_EQ(runCommand(2, 0x12, 10), c.result);
        });
    }
}

TEST_F(ScsiCommandTest, LateCompletionDoesNotReachTheNextCommand) {
    // The INQUIRY completes after runCommand gave up on it, while the next
    // command (which never completes) is being polled on the same block.
    boot(withDrives({"2:KMT-2000,late=12:1500,hang=00"}));
    plat::testing::runProgram([] {
        startUp();
        EXPECT_EQ(runCommand(2, 0x12, 10), 255);
        // The fill makes two things visible: that the next command clears the buffer, and that the
        // late INQUIRY writes nothing into it afterwards.
        std::memset(plat::memBytes(InquiryData, kInquiryDataSize), 0xEE, kInquiryDataSize);
        EXPECT_EQ(runCommand(2, 0x00, 10), 255);
        // Three seconds take the clock well past the 1500 ms at which the INQUIRY would have
        // completed.
        waitHundredths(300);
        EXPECT_EQ(bytesAt(InquiryData, kInquiryDataSize), std::vector<uint8_t>(kInquiryDataSize, 0));
        EXPECT_EQ(srbGet(srbs[2], 1), 0);
        EXPECT_EQ(srbGet(srbs[2], 64), 0x00);  // still the TEST UNIT READY
        // Byte 23 is the CDB length, 6 for TEST UNIT READY; together with the opcode in byte 64 it
        // shows the block still describes the newer command.
        EXPECT_EQ(srbGet(srbs[2], 23), 6);
    });
}

TEST_F(ScsiCommandTest, EveryCommandClearsTheInquiryBuffer) {
    boot(withDrives({"2:KMT-2000"}));
    plat::testing::runProgram([] {
        startUp();
        for (uint8_t target : {uint8_t(2), uint8_t(4)}) {  // a drive, and no drive
            // Filled again for each target, so the clearing is proved both where a drive answers
            // and where none does.
            std::memset(plat::memBytes(InquiryData, kInquiryDataSize), 0xFF, kInquiryDataSize);
            runCommand(target, 0x00, 10);
            EXPECT_EQ(bytesAt(InquiryData, kInquiryDataSize), std::vector<uint8_t>(kInquiryDataSize, 0))
                << "target " << int(target);
        }
    });
}

TEST_F(ScsiCommandTest, SenseSummaryComesFromBehindTheCdb) {
    boot();
    struct Case {
        uint8_t cdbLength;
        uint8_t key, asc, ascq, specific;  // sense bytes 2, 12, 13, 16
        const char* text;
    };
    // Sense data starts right behind the CDB, at 64 plus its length. For length 10 that is 74, so
    // the key is read from 76, the code pair from 86 and 87, and the last field from 90. The E3
    // row shows that sense byte 2 is printed whole, not cut down to its low four bits, and the row
    // with length 0 puts the sense data at 64 itself.
    const Case cases[] = {
        {10, 0x05, 0x24, 0x00, 0x00, "05-24:00-00"},
        {6, 0xE3, 0x3A, 0x01, 0x7F, "E3-3A:01-7F"},
        {0, 0x06, 0x29, 0x00, 0x9C, "06-29:00-9C"},
    };
    plat::testing::runProgram([&] {
        startUp();
        for (const Case& c : cases) {
            uint8_t* block = plat::memBytes(srbs[4], plat::srb::kSize);
            // The fill stops short of byte 23, which holds the length that captureSense needs to
            // find the sense data.
            for (int i = 24; i < 103; ++i) block[i] = uint8_t(i);  // no position reads as the answer by chance
            block[23] = c.cdbLength;
            const int sense = 64 + c.cdbLength;
            block[sense + 2] = c.key;
            block[sense + 12] = c.asc;
            block[sense + 13] = c.ascq;
            block[sense + 16] = c.specific;
            captureSense(4);
            EXPECT_EQ(TargetTable.senseText[4].str(), c.text);
        }
    });
}

TEST_F(ScsiCommandTest, FailedCommandsLeaveStatusAndSense) {
    boot(withDrives({"1:KMT-4000,reject=3B", "2:KMT-4000,no-cartridge"}));
    plat::testing::runProgram([] {
        startUp();
        struct Case {
            uint8_t target, opcode;
            uint32_t offset;
            const char* sensePrefix;
        };
        const Case cases[] = {
            {1, 0x3B, 0, "05-20:00-"},         // rejected opcode
            {2, 0x3B, 0xFF0000, "05-24:00-"},  // window beyond the drive's buffer
            {2, 0x00, 0, "02-3A:00-"},         // no cartridge
        };
        for (const Case& c : cases) {
            // The window is set for all three cases, though it matters just for the two WRITE
            // BUFFER commands.
            setWriteBufferWindow(c.target, 6, 31658, c.offset);
            EXPECT_EQ(runCommand(c.target, c.opcode, 10), 4);
            // The first nine characters hold key, code and qualifier; the field after them is not
            // compared.
            EXPECT_EQ(TargetTable.senseText[c.target].str().substr(0, 9), c.sensePrefix);
            EXPECT_EQ(srbGet(srbs[c.target], 1), 0);
        }
    });
}

// One setting of the reset and all it should cause: screen rows, reset requests in order, and the
// time spent.
struct ResetCase {
    const char* name;
    // 0 to 6 name one drive; 7 stands for all of them and gives seven separate requests.
    uint8_t targetId;
    uint8_t longWait;
    // With the mode flag set the call must do nothing at all: no line, no tone, no request and no
    // wait.
    bool noReset;
    std::vector<std::string> lines;
    std::vector<int> resetTargets;
    int seconds;
};

class ScsiResetTest : public ProgramTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ScsiResetTest, AnnouncedResetAndWait) {
    const ResetCase& c = GetParam();
    boot();
    Settings.targetId = c.targetId;
    if (c.noReset) Settings.modeFlags |= kModeNoBusReset;
    int64_t elapsed = 0;
    size_t tonesBefore = 0;
    plat::testing::runProgram([&] {
        startUp();
        // Tones are counted from here, so any sounded during the start-up do not enter the result.
        tonesBefore = plat::testing::tones().size();
        const int64_t start = plat::clock::nowMs();
        sendBusDeviceReset(c.longWait);
        elapsed = plat::clock::nowMs() - start;
        // Byte 0 is the request's command code. A reset is posted with 4, so each block has to be
        // set back to 2, or the next command on it would go out as another reset.
        for (uint8_t t = 0; t < 7; ++t)
            EXPECT_EQ(srbGet(srbs[t], 0), 2) << "block " << int(t) << " ready for commands";
    });
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(row(int(i) + 1), c.lines[i]);
    EXPECT_EQ(row(int(c.lines.size()) + 1), "");
    const auto tones = plat::testing::tones();
    // An ASSERT, because the lines below read the last tone and need one to be there.
    ASSERT_EQ(tones.size() - tonesBefore, c.noReset ? 0u : 1u);
    if (!c.noReset) {
        EXPECT_EQ(tones.back().hz, 127u);
        EXPECT_EQ(tones.back().ms, 63u);
    }
    // The upper limit leaves under a second for the requests and the tone. For the case without a
    // reset it means the call returns within a second.
    EXPECT_GE(elapsed, c.seconds * 1000);
    EXPECT_LT(elapsed, c.seconds * 1000 + 1000);
    std::vector<int> resets;
    for (const auto& e : finishTrace()) {
        if (e.event == "post" && e.command == 4) resets.push_back(e.target);
    }
    EXPECT_EQ(resets, c.resetTargets);
}

// The wait line grows one dot per second, so ten dots belong to the long wait and three to the
// short one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScsiResetTest,
    ::testing::Values(
        ResetCase{"OneId", 3, 1, false, {"Send Bus_device_reset to ID3 !", "Wait 10 seconds .........."}, {3}, 10},
        ResetCase{"AllIds",
                  7,
                  1,
                  false,
                  {"Send Bus_device_reset to All device !", "Wait 10 seconds .........."},
                  {0, 1, 2, 3, 4, 5, 6},
                  10},
        ResetCase{"ShortWait",
                  7,
                  0,
                  false,
                  {"Send Bus_device_reset to All device !", "Wait 3 seconds ..."},
                  {0, 1, 2, 3, 4, 5, 6},
                  3},
        ResetCase{"NoBusReset", 7, 1, true, {}, {}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quenda_test
