// SPDX-License-Identifier: MIT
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

// The report's verdict for each kind of drive, without and with long
// inquiry (-li), all drives in one run.
struct VerdictDrive {
    int id;
    const char* keys;
    const char* line;      // report line without -li
    const char* longLine;  // with -li
};
const VerdictDrive kVerdictDrives[] = {
    {0, "", " ID:0 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200 Good",
     " ID:0 KESTRE KMT-6000 0100 0001 -> KESTRE KMT-6000 0200 0001 Good"},
    {1, "keep-rev", " ID:1 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0100 Changeless",
     " ID:1 KESTRE KMT-6000 0100 0001 -> KESTRE KMT-6000 0100 0001 Changeless"},
    {2, "vanish", " ID:2 KESTRE KMT-6000 0100 ->  Fail", " ID:2 KESTRE KMT-6000 0100 0001 ->   Fail"},
    // Not found by the first scan: it received no firmware.
    {3, "second-scan-only", " ID:3  -> KESTRE KMT-6000 0100 Fail", " ID:3   -> KESTRE KMT-6000 0100 0001 Fail"},
    // Only the extra bytes change: a change with -li alone.
    {5, "keep-rev,new-extra=0002", " ID:5 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0100 Changeless",
     " ID:5 KESTRE KMT-6000 0100 0001 -> KESTRE KMT-6000 0100 0002 Good"},
};

class ScsiVerdicts : public ChangerScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(ScsiVerdicts, ReportLinePerDrive) {
    const bool longInquiry = GetParam();
    makeImage("fw.img", 3, "0200");
    std::vector<std::string> platform{"--keys=\\r99"};
    for (const auto& d : kVerdictDrives) platform.push_back(drive(d.id, "KMT-6000", d.keys));
    std::vector<std::string> program{"-s", "-e3", "-d6", "-ffw.img"};
    if (longInquiry) program.push_back("-li");
    runChanger(platform, program);
    EXPECT_EQ(run_.result.exitCode, 0);

    // The first scan lists the drives that answer; with -li the INQUIRY line
    // shows bytes 36-39 after a blank.
    const Screen& confirm = run_.screens.at(0);
    const std::string tail = longInquiry ? " 0001" : "";
    EXPECT_EQ(boxText(confirm, 15), "ID:0 ....#...KESTREL.KMT-6000........0100" + tail);
    EXPECT_EQ(boxText(confirm, 16), "ID:1 ....#...KESTREL.KMT-6000........0100" + tail);
    EXPECT_EQ(boxText(confirm, 17), "ID:2 ....#...KESTREL.KMT-6000........0100" + tail);
    EXPECT_EQ(boxText(confirm, 18), "ID:5 ....#...KESTREL.KMT-6000........0100" + tail);
    EXPECT_EQ(boxText(confirm, 19), "");

    // The drive that answers only after the reset gets nothing but INQUIRY;
    // the others get the image and the reprogram command.
    for (const auto& d : kVerdictDrives) {
        SCOPED_TRACE(d.id);
        const auto writes = postsOf(run_.trace, d.id, 0x3B);
        EXPECT_EQ(writes.size(), d.id == 3 ? 0u : 21u);
    }

    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    int row = 14;
    for (const auto& d : kVerdictDrives) EXPECT_EQ(boxText(*done, row++), longInquiry ? d.longLine : d.line);
    EXPECT_EQ(boxText(*done, row), "");
}

INSTANTIATE_TEST_SUITE_P(LongInquiry, ScsiVerdicts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WithLi" : "WithoutLi"; });

// Three drives; the one at ID 3 fails its chunk 9 (the tenth WRITE BUFFER).
TEST_F(ScsiRun, DriveFailingAtChunk9IsLeftOutAndReported) {
    makeImage("fw.img", 3, "0200");
    runChanger({drive(1, "KMT-6000"), drive(3, "KMT-6000", "fail-write=10"), drive(5, "KMT-6000"), "--keys=\\r99"},
               {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    // ID 3 gets chunks 0-9 and nothing more; IDs 1 and 5 every chunk and the
    // reprogram command.
    const auto failed = postsOf(run_.trace, 3, 0x3B);
    ASSERT_EQ(failed.size(), 10u);
    for (int c = 0; c < 10; ++c) EXPECT_EQ(failed[c].writeBufferOffset(), c * kChunk) << c;
    for (int id : {1, 5}) {
        SCOPED_TRACE(id);
        const auto writes = postsOf(run_.trace, id, 0x3B);
        ASSERT_EQ(writes.size(), 21u);
        for (int c = 0; c < 20; ++c) {
            EXPECT_EQ(writes[c].writeBufferOffset(), c * kChunk) << c;
            EXPECT_EQ(writes[c].dataCrc, crcOf(chunkOf(image_, c))) << c;
        }
        EXPECT_EQ(writes[20].writeBufferMode(), 5);
    }

    // Its line (order 2, row 15) keeps ten dots, " fail " and the sense
    // summary; it gets no "Reprogram start" line.
    const auto line = rowHistory(run_.transcript, 15, 4, 77);
    EXPECT_TRUE(rowShowed(line, "ID:3 writing buffer .......... fail 04-44:00-00"));
    for (const auto& text : line) EXPECT_EQ(text.find("Reprogram start"), std::string::npos) << text;
    EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 14, 4, 77), "ID:1 Reprogram start good"));
    EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 16, 4, 77), "ID:5 Reprogram start good"));

    // One 255 Hz beep; the failure holds the screen for more than 3 s before
    // the next drive is served.
    int low = 0;
    for (const auto& t : run_.tones) low += t.hz == 255 ? 1 : 0;
    EXPECT_EQ(low, 1);
    EXPECT_EQ(frequencies(run_.tones), (std::vector<int>{255, 1100, 2200, 127, 1023}));
    long long failedAt = -1;
    for (const auto& e : run_.trace)
        if (e.isComplete() && e.target == 3 && e.opcode() == 0x3B && e.status != 1) failedAt = e.at;
    const auto next = postsOf(run_.trace, 5, 0x3B).at(9);
    EXPECT_GE(next.at - failedAt, 3000 + 127 + 500);

    // It still answers the second scan, unchanged.
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), " ID:1 " + kKmt6000Before + " -> " + kKmt6000After + " Good");
    EXPECT_EQ(boxText(*done, 15), " ID:3 " + kKmt6000Before + " -> " + kKmt6000Before + " Changeless");
    EXPECT_EQ(boxText(*done, 16), " ID:5 " + kKmt6000Before + " -> " + kKmt6000After + " Good");
}

// A drive that never completes the reprogram command: the broadcast gives
// up on it after 15 minutes, withdraws the request and reports it failed;
// the other drive is not held back from its result.
TEST_F(ScsiRun, DriveHangingOnTheReprogramCommandEndsAtTheBound) {
    makeImage("fw.img", 1, "0200");
    runChanger({drive(1, "KMT-2000", "hang=E0"), drive(3, "KMT-2000"), "--keys=\\r99"},
               {"-s", "-e1", "-d2", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    const auto reprograms = postsOf(run_.trace, 1, 0xE0);
    ASSERT_EQ(reprograms.size(), 1u);
    long long withdrawn = -1;
    for (const auto& e : run_.trace)
        if (e.event == "withdraw" && e.target == 1 && e.opcode() == 0xE0) withdrawn = e.at;
    EXPECT_GE(withdrawn - reprograms[0].at, 15 * 60 * 1000);
    EXPECT_LT(withdrawn - reprograms[0].at, 15 * 60 * 1000 + 1000);
    EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 14, 4, 77), "ID:1 Reprogram start fail Time over"));
    EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 15, 4, 77), "ID:3 Reprogram start good"));
    std::vector<int> tones = sweepDown(2000, 50, 1000);
    for (int hz : {1100, 2200, 127, 1023}) tones.push_back(hz);
    EXPECT_EQ(frequencies(run_.tones), tones);
    // The hanging drive still answers the second scan, not reprogrammed.
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), " ID:1 KESTRE KMT-2000 0100 -> KESTRE KMT-2000 0100 Changeless");
    EXPECT_EQ(boxText(*done, 15), " ID:3 KESTRE KMT-2000 0100 -> KESTRE KMT-2000 0200 Good");
}

// Seven drives: the reprogram command reaches all of them before any has
// answered, so that they reprogram in parallel.
TEST_F(ScsiRun, SevenDrivesReprogramTogether) {
    makeImage("fw.img", 2, "0200");
    std::vector<std::string> platform{"--keys=\\r99"};
    for (int id = 0; id < 7; ++id) platform.push_back(drive(id, "KMT-4000"));
    runChanger(platform, {"-s", "-e2", "-d4", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    std::vector<long long> posts, completions;
    for (const auto& e : run_.trace) {
        if (e.writeBufferMode() != 5) continue;
        if (e.isPost()) posts.push_back(e.at);
        if (e.isComplete()) completions.push_back(e.at);
    }
    ASSERT_EQ(posts.size(), 7u);
    ASSERT_EQ(completions.size(), 7u);
    EXPECT_LT(*std::max_element(posts.begin(), posts.end()),
              *std::min_element(completions.begin(), completions.end()));
    for (int id = 0; id < 7; ++id) {
        SCOPED_TRACE(id);
        const auto writes = postsOf(run_.trace, id, 0x3B);
        ASSERT_EQ(writes.size(), 13u);  // 12 chunks of family 2, then mode 5
        for (int c = 0; c < 12; ++c) EXPECT_EQ(writes[c].dataCrc, crcOf(chunkOf(image_, c))) << c;
        EXPECT_TRUE(rowShowed(rowHistory(run_.transcript, 14 + id, 4, 77),
                              "ID:" + std::to_string(id) + " Reprogram start good"));
    }
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    for (int id = 0; id < 7; ++id)
        EXPECT_EQ(boxText(*done, 14 + id),
                  " ID:" + std::to_string(id) + " KESTRE KMT-4000 0100 -> KESTRE KMT-4000 0200 Good");
}

// Menu 0 writes the firmware again: a bus device reset with its 10-second
// wait (none with -dr), then a whole second cycle.
class ScsiAgain : public ChangerScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(ScsiAgain, MenuZeroRunsASecondCycle) {
    const bool noReset = GetParam();
    makeImage("fw.img", 1, "0200");
    std::vector<std::string> program{"-s", "-e1", "-d2", "-ffw.img"};
    if (noReset) program.push_back("-dr");
    runChanger({drive(2, "KMT-2000"),
                "--keys=\\r909"
                "9"},
               program);
    EXPECT_EQ(run_.result.exitCode, 0);

    // Two cycles, each with its 12 chunks and the vendor reprogram command
    // in its SCSI-mode form (E0 1B).
    const auto posts = scsiPostsTo(run_.trace, 2);
    std::vector<TraceEvent> writes, reprograms;
    for (const auto& e : posts) {
        if (e.opcode() == 0x3B) writes.push_back(e);
        if (e.opcode() == 0xE0) reprograms.push_back(e);
    }
    ASSERT_EQ(writes.size(), 24u);
    for (int c = 0; c < 24; ++c) {
        EXPECT_EQ(writes[c].writeBufferOffset(), (c % 12) * kChunk) << c;
        EXPECT_EQ(writes[c].dataCrc, crcOf(chunkOf(image_, c % 12))) << c;
    }
    ASSERT_EQ(reprograms.size(), 2u);
    for (const auto& e : reprograms) EXPECT_EQ(e.cdb, (std::vector<uint8_t>{0xE0, 0x1B, 0, 0, 0, 0}));

    // Resets: after each countdown and after the menu's 0, IDs 0-6 each time.
    std::vector<TraceEvent> resets;
    for (const auto& e : run_.trace)
        if (e.isPost() && e.command == 4) resets.push_back(e);
    const size_t announcements = countText(run_.transcript, "Send Bus_device_reset to ");
    if (noReset) {
        EXPECT_EQ(resets.size(), 0u);
        EXPECT_EQ(announcements, 0u);
        EXPECT_EQ(countText(run_.transcript, "Wait "), 0u);
    } else {
        EXPECT_EQ(resets.size(), 21u);
        EXPECT_EQ(announcements, 3u);
        // The menu's reset comes between the first cycle's last command and
        // the second cycle's first, 10 s before the latter.
        ASSERT_EQ(resets.size(), 21u);
        const TraceEvent& menuReset = resets[13];
        EXPECT_EQ(menuReset.target, 6);
        EXPECT_LT(menuReset.at, writes[12].at);
        EXPECT_GT(menuReset.at, reprograms[0].at);
        const auto inquiries = postsOf(run_.trace, 2, 0x12);
        ASSERT_EQ(inquiries.size(), 5u);  // opening, two cycles of first and second scan
        EXPECT_GE(inquiries[3].at - menuReset.at, 10000);
    }

    // The second cycle shows the menu box at the top, and the drive already
    // has the new revision: unchanged this time.
    std::vector<const Screen*> reports;
    for (const auto& s : run_.screens)
        if (s.row(24).find("Push 0..9 key") != std::string::npos) reports.push_back(&s);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(boxText(*reports[0], 14), " ID:2 KESTRE KMT-2000 0100 -> KESTRE KMT-2000 0200 Good");
    EXPECT_EQ(boxText(*reports[1], 14), " ID:2 KESTRE KMT-2000 0200 -> KESTRE KMT-2000 0200 Changeless");
    EXPECT_EQ(reports[0]->row(2), std::string(19, ' ') + "|      Welcome to QUENDA ver 3a20       |");
    EXPECT_EQ(reports[1]->row(2), std::string(19, ' ') + "|  === Wellcome to Firmware Changer === |");
}

INSTANTIATE_TEST_SUITE_P(BusReset, ScsiAgain, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "NoBusReset" : "WithBusReset";
});

}  // namespace
