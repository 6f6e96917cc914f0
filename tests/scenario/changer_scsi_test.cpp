// Whole runs in SCSI mode (-s) on the simulated bus under the virtual clock:
// the download, the reprogram broadcast, the countdown, the bus device
// reset, the second scan and the before/after report, as the user sees them
// and as the drives receive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "changer_scenario.h"

namespace {

using namespace changer;

const std::string kKmt6000Before = "KESTRE KMT-6000 0100";
const std::string kKmt6000After = "KESTRE KMT-6000 0200";

// Attributes: blink << 7 | background << 4 | text colour.
constexpr int kPromptGreenBlinking = 0x80 | 0x20;
constexpr int kCyanBlack = 0x30;
constexpr int kFinishedBlueGreyBlinking = 0x80 | 0x10 | 0x07;

class ScsiRun : public ChangerScenario {};

// The run of a single KMT-6000 at ID 4 with a family 3 image: -s -e3 -d6.
TEST_F(ScsiRun, TypicalRunOfOneDrive) {
    makeImage("fw.img", 3, "0200");
    runChanger({drive(4, "KMT-6000", "rev=0100"), "--keys=\\r99"}, {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    // --- what the drive at ID 4 received -------------------------------
    // Opening scan, cycle scan, 20 chunks, the reprogram command, second scan.
    std::vector<int> expected{0x12, 0x00, 0x12, 0x00};
    expected.insert(expected.end(), 21, 0x3B);
    expected.insert(expected.end(), {0x12, 0x00});
    EXPECT_EQ(opcodesTo(run_.trace, 4), expected);
    const auto writes = postsOf(run_.trace, 4, 0x3B);
    ASSERT_EQ(writes.size(), 21u);
    for (int c = 0; c < 20; ++c) {
        SCOPED_TRACE("chunk " + std::to_string(c));
        EXPECT_EQ(writes[c].writeBufferMode(), 2);
        EXPECT_EQ(writes[c].writeBufferOffset(), c * kChunk);
        EXPECT_EQ(writes[c].writeBufferLength(), kChunk);
        EXPECT_EQ(writes[c].length, kChunk);
        EXPECT_EQ(writes[c].direction, "out");
        EXPECT_EQ(writes[c].dataCrc, crcOf(chunkOf(image_, c)));
    }
    EXPECT_EQ(writes[20].cdb, (std::vector<uint8_t>{0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(writes[20].length, 0);
    // The other IDs only get the scans' INQUIRY.
    for (int id : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(opcodesTo(run_.trace, id), std::vector<int>(3, 0x12)) << id;

    // The reset of IDs 0-6 comes after the 30-second countdown, and the second
    // scan 10 seconds after it.
    long long reprogramDone = -1;
    for (const auto& e : run_.trace)
        if (e.isComplete() && e.target == 4 && e.writeBufferMode() == 5) reprogramDone = e.at;
    std::vector<TraceEvent> resets;
    for (const auto& e : run_.trace)
        if (e.isPost() && e.command == 4) resets.push_back(e);
    ASSERT_EQ(resets.size(), 7u);
    for (int id = 0; id < 7; ++id) EXPECT_EQ(resets[id].target, id);
    EXPECT_GE(resets[0].at - reprogramDone, 30000);
    const auto inquiries = postsOf(run_.trace, 4, 0x12);
    ASSERT_EQ(inquiries.size(), 3u);
    EXPECT_GE(inquiries[2].at - resets[6].at, 10000);

    // --- the screen ------------------------------------------------------
    ASSERT_GE(run_.screens.size(), 4u);
    const Screen& confirm = run_.screens[0];
    EXPECT_EQ(confirm.reason, "line");
    EXPECT_EQ(confirm.row(2), std::string(19, ' ') + "|      Welcome to QUENDA ver 3a20       |");
    EXPECT_EQ(boxText(confirm, 14), "Searching SCSI ID");
    EXPECT_EQ(boxText(confirm, 15), "ID:4 ....#...KESTREL.KMT-6000........0100");
    EXPECT_NE(confirm.row(8).find("The following is target drive Inquiry"), std::string::npos);
    EXPECT_NE(confirm.row(9).find("Continue ? (Y/N):"), std::string::npos);

    // The image is read in batches of 7, 7 and 6 chunks: " reading disk "
    // and a dot before each further chunk, before chunks 0, 7 and 14 are sent.
    std::vector<size_t> dotRuns;
    for (size_t i = findText(run_.transcript, " reading disk "); i < run_.transcript.size();
         i = findText(run_.transcript, " reading disk ", i + 1)) {
        size_t dots = 0;
        for (size_t j = i + 1; j < run_.transcript.size(); ++j) {
            const auto& r = run_.transcript[j];
            if (r.kind != TextRecord::Text) continue;
            if (r.text != ".") break;
            ++dots;
        }
        dotRuns.push_back(dots);
    }
    EXPECT_EQ(dotRuns, (std::vector<size_t>{6, 6, 5}));

    // The drive's line (row 14) while the chunks go out, with the batch reads
    // at the end of the line painted last.
    const auto line = rowHistory(run_.transcript, 14, 4, 77);
    EXPECT_TRUE(rowShowed(line, "ID:4 writing buffer ....... reading disk ......"));
    EXPECT_TRUE(rowShowed(line, "ID:4 writing buffer .............. reading disk ....."));
    EXPECT_TRUE(rowShowed(line, "ID:4 writing buffer " + std::string(20, '.')));
    EXPECT_FALSE(rowShowed(line, "ID:4 writing buffer " + std::string(21, '.')));
    EXPECT_TRUE(rowShowed(line, "ID:4 Reprogram start"));
    EXPECT_TRUE(rowShowed(line, "ID:4 Reprogram start good"));

    // The warning, the countdown in the prompt cell, one second a step, the
    // rising tone at 7.
    const auto row14 = rowTimeline(run_.transcript, 14, 4, 77);
    EXPECT_LT(findState(row14, "Warning!"), row14.size());
    EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 15, 4, 77), "       Wait for reprograming"));
    EXPECT_TRUE(
        rowShowed(rowHistory(run_.transcript, 16, 4, 77), "       Do not touch the drive until 3 LEDs blink"));
    const auto prompt = rowTimeline(run_.transcript, 24, 1, 18);
    std::vector<long long> countdownAt;
    size_t from = 0;
    for (int n = 30; n >= 1; --n) {
        from = findState(prompt, " Wait ... " + std::to_string(n), from);
        ASSERT_LT(from, prompt.size()) << "no \" Wait ... " << n << "\"";
        countdownAt.push_back(prompt[from].at);
    }
    for (size_t i = 1; i < countdownAt.size(); ++i) {
        EXPECT_GE(countdownAt[i] - countdownAt[i - 1], 1000) << i;
        EXPECT_LE(countdownAt[i] - countdownAt[i - 1], 1200) << i;
    }
    for (const auto& r : run_.transcript) {
        if (r.kind == TextRecord::Text && r.inWindow(1, 24, 18, 24) && r.text.rfind(" Wait", 0) == 0) {
            EXPECT_EQ(r.attr, kCyanBlack);
        }
    }

    // The reset announcement and ten dots, one a second.
    EXPECT_LT(findState(row14, "Send Bus_device_reset to All device !"), row14.size());
    const auto row15 = rowTimeline(run_.transcript, 15, 4, 77);
    size_t dot = findState(row15, "Wait 10 seconds");
    ASSERT_LT(dot, row15.size());
    for (int k = 1; k <= 10; ++k) {
        const size_t next = findState(row15, "Wait 10 seconds " + std::string(size_t(k), '.'), dot);
        ASSERT_LT(next, row15.size()) << k << " dots";
        EXPECT_GE(row15[next].at - row15[dot].at, 1000) << k;
        dot = next;
    }
    EXPECT_EQ(findState(row15, "Wait 10 seconds " + std::string(11, '.')), row15.size());

    // The report, the finish mark and the prompt; the bottom bar's colours.
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->row(8), std::string(9, ' ') + "| Loading... [fw.img] OK" + std::string(36, ' ') + "|");
    EXPECT_EQ(boxText(*done, 14), " ID:4 " + kKmt6000Before + " -> " + kKmt6000After + " Good");
    for (int row = 15; row <= 21; ++row) EXPECT_EQ(boxText(*done, row), "") << row;
    EXPECT_EQ(done->row(24), " Push 0..9 key       6000DriveSCSI       Finished            QUENDA ver 3a20");
    ScreenReplay atPrompt;
    for (const auto& r : run_.transcript) {
        atPrompt.apply(r);
        if (r.kind == TextRecord::Text && r.text.find("Push 0..9 key") != std::string::npos) break;
    }
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(atPrompt.text(row), done->row(row)) << "replayed row " << row;
    EXPECT_EQ(atPrompt.attr(2, 24), kPromptGreenBlinking);
    EXPECT_EQ(atPrompt.attr(22, 24), kCyanBlack);
    EXPECT_EQ(atPrompt.attr(42, 24), kFinishedBlueGreyBlinking);
    EXPECT_EQ(atPrompt.attr(62, 24), kCyanBlack);

    // The menu after the key, and the cleared screen after 9.
    const Screen* menu = screenShowing(24, " Select:");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->row(2), std::string(19, ' ') + "|  === Wellcome to Firmware Changer === |");
    EXPECT_EQ(menu->row(3), std::string(19, ' ') + "|      [0] Write Firmware again         |");
    EXPECT_EQ(menu->row(4), std::string(19, ' ') + "|      [9] Quit                         |");
    const Screen& last = run_.screens.back();
    EXPECT_EQ(last.reason, "end");
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(last.row(row), "") << row;

    // The tones: the rising pair at 7 seconds left, the reset's beep, the
    // finish beep; nothing else.
    EXPECT_EQ(frequencies(run_.tones), (std::vector<int>{1100, 2200, 127, 1023}));
    ASSERT_EQ(run_.tones.size(), 4u);
    EXPECT_EQ(run_.tones[0].ms, 47);
    EXPECT_EQ(run_.tones[2].ms, 63);
    EXPECT_EQ(run_.tones[3].ms, 127);
    EXPECT_GE(run_.tones[0].at, countdownAt[30 - 7]);
    EXPECT_LT(run_.tones[1].at, countdownAt[30 - 6]);
}

}  // namespace
