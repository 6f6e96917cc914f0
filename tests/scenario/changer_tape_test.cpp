// SPDX-License-Identifier: MIT
// Whole runs in tape mode (-t, -ta) on the simulated bus under the virtual
// clock: the cartridge wait, the reprogramming-tape image in the drives'
// buffers, the tape the drives write, REWIND and unload; and tape mode
// together with SCSI mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "changer_scenario.h"

namespace {

using namespace changer;

constexpr int kInsertTapeAttr = 0x80 | 0x70;  // blinking black on light grey

// The header group's first quarter: zeros with the family signature at 484
// and the target kind at 488, both most significant byte first.
std::string headerQuarter(uint32_t signature, uint32_t kind) {
    std::string q(size_t(kChunk), '\0');
    for (int i = 0; i < 4; ++i) {
        q[size_t(484 + i)] = char(signature >> (24 - 8 * i));
        q[size_t(488 + i)] = char(kind >> (24 - 8 * i));
    }
    return q;
}

// The offset of chunk c in a reprogramming tape's buffer layout.
long long tapeOffset(int c) { return kGroupOffsets[c / 4 + 1] + (c % 4) * kChunk; }

std::string cdbOf(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string cdbOf(const TraceEvent& e) { return std::string(e.cdb.begin(), e.cdb.end()); }

struct FamilyCase {
    const char* name;
    int family;
    bool loader;  // -ta
    const char* model;
    const char* driveOption;
    const char* unitLabel;
    uint32_t signature;  // docs/image-format.md
    uint32_t kind;
};

const FamilyCase kFamilies[] = {
    {"Family1Drive", 1, false, "KMT-2000", "-d2", " 2000DriveTape", 0x50454C31, 0},
    {"Family1Loader", 1, true, "KMT-2000", "-d2", " 2000LoaderTape", 0x50454C31, 0},
    {"Family2Drive", 2, false, "KMT-4000", "-d4", " 4000DriveTape", 0x56494D32, 0x01000000},
    {"Family2Loader", 2, true, "KMT-4000", "-d4", " 4000LoaderTape", 0x56494D32, 0x02000000},
    {"Family3Drive", 3, false, "KMT-6000", "-d6", " 6000DriveTape", 0x5A415233, 0x01000000},
    {"Family3Loader", 3, true, "KMT-6000", "-d6", " 6000LoaderTape", 0x5A415233, 0x02000000},
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class TapeFamily : public ChangerScenario, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(TapeFamily, HeaderGroupsAndTape) {
    const FamilyCase& f = GetParam();
    const int chunks = f.family == 3 ? 20 : 12;
    makeImage("fw.img", f.family, "0200");
    TempDir tapes;
    const auto tape = tapes.file("tape.bin");
    runChanger({drive(2, f.model, "tape=" + tape.string()), "--keys=\\r99"},
               {f.loader ? "-ta" : "-t", "-e" + std::to_string(f.family), f.driveOption, "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    // Two scans, one cartridge poll, the header group, the groups, the
    // reprogram command (families 2 and 3: WRITE BUFFER mode 5), REWIND and
    // unload; no second scan and no reset in tape mode.
    const auto posts = scsiPostsTo(run_.trace, 2);
    std::vector<int> expected{0x12, 0x00, 0x12, 0x00, 0x00};
    expected.insert(expected.end(), size_t(4 + chunks), 0x3B);
    expected.insert(expected.end(), {f.family == 1 ? 0xE0 : 0x3B, 0x01, 0x1B});
    EXPECT_EQ(opcodesTo(run_.trace, 2), expected);
    ASSERT_EQ(posts.size(), expected.size());
    const std::string zeros(size_t(kChunk), '\0');
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("header quarter " + std::to_string(k));
        const auto& w = posts[size_t(5 + k)];
        EXPECT_EQ(w.writeBufferMode(), 2);
        EXPECT_EQ(w.writeBufferOffset(), k * kChunk);
        EXPECT_EQ(w.writeBufferLength(), kChunk);
        EXPECT_EQ(w.dataCrc, crcOf(k == 0 ? headerQuarter(f.signature, f.kind) : zeros));
    }
    for (int c = 0; c < chunks; ++c) {
        SCOPED_TRACE("chunk " + std::to_string(c));
        const auto& w = posts[size_t(9 + c)];
        EXPECT_EQ(w.writeBufferMode(), 2);
        EXPECT_EQ(w.writeBufferOffset(), tapeOffset(c));
        EXPECT_EQ(w.dataCrc, crcOf(chunkOf(image_, c)));
    }
    const size_t last = posts.size() - 3;
    EXPECT_EQ(cdbOf(posts[last]),
              f.family == 1 ? cdbOf({0xE0, 0x1A, 0, 0, 0, 0}) : cdbOf({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cdbOf(posts[last + 1]), cdbOf({0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cdbOf(posts[last + 2]), cdbOf({0x1B, 0, 0, 0, 0, 0}));
    for (const auto& e : run_.trace) EXPECT_NE(e.command, 4) << "a device reset in tape mode";

    // The tape: the header group, then the groups as they lie in the buffer.
    const std::string written = readFile(tape);
    const int groups = chunks / 4;
    ASSERT_EQ(written.size(), size_t((1 + groups) * 4 * kChunk));
    std::string expectedTape = headerQuarter(f.signature, f.kind) + zeros + zeros + zeros;
    for (int c = 0; c < chunks; ++c) expectedTape += chunkOf(image_, c);
    EXPECT_TRUE(written == expectedTape) << "the tape differs from the header group and the image";

    // The screen: the prompt to insert tapes, the drive's lines.
    bool insertShown = false;
    for (const auto& r : run_.transcript)
        if (r.kind == TextRecord::Text && r.inWindow(1, 24, 18, 24) && r.text == " Insert Tape") {
            insertShown = true;
            EXPECT_EQ(r.attr, kInsertTapeAttr);
        }
    EXPECT_TRUE(insertShown);
    const auto line = rowHistory(run_.transcript, 14, 4, 77);
    for (const std::string text : {"ID:2 Drive is ready", "ID:2 writing vendor buffer ....",
                                   "ID:2 Reprogram start good", "ID:2 Rewind good", "ID:2 Unloading good"})
        EXPECT_TRUE(rowShowed(line, text)) << text;
    EXPECT_TRUE(rowShowed(line, "ID:2 writing buffer " + std::string(size_t(chunks), '.')));
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), "ID:2 Unloading good");
    EXPECT_EQ(done->row(24).substr(20, 18).substr(0, std::string(f.unitLabel).size()), f.unitLabel);
    EXPECT_EQ(done->row(24).substr(60), " TAVIRO ver 3a20");

    // Three beeps to insert the tape, one after the poll, one at the end.
    EXPECT_EQ(frequencies(run_.tones), std::vector<int>(5, 1023));
}

INSTANTIATE_TEST_SUITE_P(Families, TapeFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase>& p) { return std::string(p.param.name); });

class TapeRun : public ChangerScenario {};

// Two family 2 drives; the one at ID 2 fails its second header command.
TEST_F(TapeRun, DriveFailingItsSecondHeaderCommand) {
    makeImage("fw.img", 2, "0200");
    TempDir tapes;
    runChanger({drive(2, "KMT-4000", "fail-write=2,tape=" + tapes.file("tape2.bin").string()),
                drive(4, "KMT-4000", "tape=" + tapes.file("tape4.bin").string()), "--keys=\\r99"},
               {"-t", "-e2", "-d4", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    // ID 2 still gets the rest of the header group, then nothing more.
    const auto failed = scsiPostsTo(run_.trace, 2);
    EXPECT_EQ(opcodesTo(run_.trace, 2), (std::vector<int>{0x12, 0x00, 0x12, 0x00, 0x00, 0x3B, 0x3B, 0x3B, 0x3B}));
    for (int k = 0; k < 4 && size_t(5 + k) < failed.size(); ++k)
        EXPECT_EQ(failed[size_t(5 + k)].writeBufferOffset(), k * kChunk) << k;
    std::vector<int> whole{0x12, 0x00, 0x12, 0x00, 0x00};
    whole.insert(whole.end(), 4 + 12 + 1, 0x3B);
    whole.insert(whole.end(), {0x01, 0x1B});
    EXPECT_EQ(opcodesTo(run_.trace, 4), whole);
    EXPECT_FALSE(fs::exists(tapes.file("tape2.bin")));
    EXPECT_EQ(fs::file_size(tapes.file("tape4.bin")), size_t(4 * 4 * kChunk));

    // Its line: two dots, the failure, two more dots; then it is left alone.
    const auto line = rowHistory(run_.transcript, 14, 4, 77);
    EXPECT_TRUE(rowShowed(line, "ID:2 writing vendor buffer .. fail 04-44:00-00.."));
    const auto other = rowHistory(run_.transcript, 15, 4, 77);
    EXPECT_TRUE(rowShowed(other, "ID:4 writing vendor buffer ...."));
    EXPECT_TRUE(rowShowed(other, "ID:4 writing buffer " + std::string(12, '.')));
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), "ID:2 writing vendor buffer .. fail 04-44:00-00..");
    EXPECT_EQ(boxText(*done, 15), "ID:4 Unloading good");

    // The falling tone once, between the start beeps and the finish beep.
    std::vector<int> tones(4, 1023);
    for (int hz : sweepDown(2000, 50, 1000)) tones.push_back(hz);
    tones.push_back(1023);
    EXPECT_EQ(frequencies(run_.tones), tones);
}

// A failed drive's line is never painted again, so it must keep its ID,
// " fail " and the code to the end of the transfer: neither the reading
// of the next batch nor further failures may wrap the one-row line and
// scroll the failure away.  In tape mode the line stays so to the end.
struct KeptFailureCase {
    const char* name;
    std::vector<std::string> program;
    std::vector<std::string> drives;  // --drive texts
    int row;                          // the failed drive's line
    const char* line;                 // what it shows from the end of the transfer on
};
const KeptFailureCase kKeptFailures[] = {
    // The only drive fails its first header command: both batches are read
    // with its line as the last one painted.
    {"TapeOnlyDriveFailsItsHeader",
     {"-t", "-e1", "-d2"},
     {"2:KMT-2000,fail-write=1"},
     14,
     "ID:2 writing vendor buffer . fail 04-44:00-00..."},
    // Every header command fails: the failures after the second would run
    // past the line's end and are left out; the dots still count.
    {"TapeEveryHeaderCommandFails",
     {"-t", "-e1", "-d2"},
     {"2:KMT-2000,reject=3B"},
     14,
     "ID:2 writing vendor buffer . fail 05-20:00-00. fail 05-20:00-00.."},
    // The drive painted last fails the last chunk of the first batch, so
    // its line is the current window when the second batch is read; the
    // other drive goes on.
    {"TapeLastDriveFailsAtTheBatchEnd",
     {"-t", "-e3", "-d6"},
     {"2:KMT-6000", "4:KMT-6000,fail-write=11"},
     15,
     "ID:4 writing buffer ....... fail 04-44:00-00"},
    {"ScsiLastDriveFailsAtTheBatchEnd",
     {"-s", "-e3", "-d6"},
     {"2:KMT-6000", "4:KMT-6000,fail-write=7"},
     15,
     "ID:4 writing buffer ....... fail 04-44:00-00"},
};
void PrintTo(const KeptFailureCase& c, std::ostream* os) { *os << c.name; }

class KeptFailure : public ChangerScenario, public ::testing::WithParamInterface<KeptFailureCase> {};

TEST_P(KeptFailure, StaysOnTheLine) {
    const KeptFailureCase& c = GetParam();
    makeImage("fw.img", c.program[1] == "-e3" ? 3 : 1, "0200");
    std::vector<std::string> platform{"--keys=\\r99"};
    for (const auto& d : c.drives) platform.push_back("--drive=" + d);
    std::vector<std::string> program = c.program;
    program.push_back("-ffw.img");
    runChanger(platform, program);
    EXPECT_EQ(run_.result.exitCode, 0);

    // From the moment it shows the whole failure the line stays as it is
    // until the work box is drawn again (SCSI mode) or the run ends.
    const auto timeline = rowTimeline(run_.transcript, c.row, 4, 77);
    const size_t at = findState(timeline, c.line);
    ASSERT_LT(at, timeline.size()) << "the line never showed " << c.line;
    for (size_t i = at + 1; i < timeline.size() && !timeline[i].text.empty(); ++i)
        EXPECT_EQ(timeline[i].text, c.line) << "state " << i;
    // Nothing written to it ever went past its end.
    for (const auto& state : timeline) EXPECT_LE(state.text.size(), 74u) << state.text;
    const bool tape = c.program[0] == "-t";
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    if (tape) {
        EXPECT_EQ(boxText(*done, c.row), c.line);
    }
    // The batches are still read, and the file closed: the other drive
    // gets every chunk and the reprogram command.
    if (c.drives.size() > 1) {
        const auto writes = postsOf(run_.trace, 2, 0x3B);
        EXPECT_EQ(writes.size(), size_t((tape ? 4 : 0) + 20 + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, KeptFailure, ::testing::ValuesIn(kKeptFailures),
                         [](const ::testing::TestParamInfo<KeptFailureCase>& p) {
                             return std::string(p.param.name);
                         });

// The cartridge wait polls at most 61 times, about a second apart.
struct CartridgeCase {
    const char* name;
    const char* keys;
    size_t notReady;  // " Not ready" lines
    bool loads;       // the transfer goes on
};
// The scans' TEST UNIT READY commands (opening scan and cycle scan) count
// for ready-after too: 62 leaves the drive not ready for 60 polls.
const CartridgeCase kCartridges[] = {
    {"NeverReady", "no-cartridge", 61, false},
    {"ReadyAtThe61stPoll", "ready-after=62", 60, true},
};

void PrintTo(const CartridgeCase& c, std::ostream* os) { *os << c.name; }

class TapeCartridge : public ChangerScenario, public ::testing::WithParamInterface<CartridgeCase> {};

TEST_P(TapeCartridge, PollsUpTo61Times) {
    const CartridgeCase& c = GetParam();
    makeImage("fw.img", 1, "0200");
    runChanger({drive(2, "KMT-2000", c.keys), "--keys=\\r99"}, {"-t", "-e1", "-d2", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    const auto posts = scsiPostsTo(run_.trace, 2);
    std::vector<TraceEvent> polls;
    for (size_t i = 4; i < posts.size() && posts[i].opcode() == 0x00; ++i) polls.push_back(posts[i]);
    ASSERT_EQ(polls.size(), 61u);
    for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].at - polls[i - 1].at, 1000 + 127 + 500) << i;
    EXPECT_EQ(countText(run_.transcript, " Not ready"), c.notReady);
    EXPECT_EQ(countText(run_.transcript, " Drive is ready"), 61 - c.notReady);
    EXPECT_EQ(postsOf(run_.trace, 2, 0x3B).size(), c.loads ? 4u + 12u : 0u);
    EXPECT_EQ(countText(run_.transcript, "Time over loading"), c.loads ? 0u : 1u);
    // Three beeps, one per poll, and with the transfer the finish beep.
    EXPECT_EQ(frequencies(run_.tones), std::vector<int>(3 + 61 + (c.loads ? 1 : 0), 1023));
    if (!c.loads) {
        const Screen& last = run_.screens.back();
        EXPECT_EQ(last.reason, "end");
        // The line end of the last line scrolls the work box's text area.
        EXPECT_EQ(boxText(last, 20), "Time over loading");
        EXPECT_EQ(boxText(last, 19), "ID:2 Not ready");
        EXPECT_EQ(boxText(last, 21), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cartridge, TapeCartridge, ::testing::ValuesIn(kCartridges),
                         [](const ::testing::TestParamInfo<CartridgeCase>& p) {
                             return std::string(p.param.name);
                         });

// -t and -s in one cycle: the tape image, then the download over it, one
// reprogram start, REWIND and unload, then the SCSI-mode countdown, reset,
// second scan and report.
TEST_F(TapeRun, TapeAndScsiModeInOneCycle) {
    makeImage("fw.img", 3, "0200");
    // busy-ms=0: the drive answers the REWIND at once, with the unit
    // attention of its reprogramming.
    runChanger({drive(4, "KMT-6000", "busy-ms=0"), "--keys=\\r99"}, {"-t", "-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    const auto posts = scsiPostsTo(run_.trace, 4);
    std::vector<int> expected{0x12, 0x00, 0x12, 0x00, 0x00};
    expected.insert(expected.end(), 4 + 20 + 20 + 1, 0x3B);
    expected.insert(expected.end(), {0x01, 0x12, 0x00});
    EXPECT_EQ(opcodesTo(run_.trace, 4), expected);
    ASSERT_EQ(posts.size(), expected.size());
    for (int c = 0; c < 20; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(posts[size_t(9 + c)].writeBufferOffset(), tapeOffset(c));
        EXPECT_EQ(posts[size_t(29 + c)].writeBufferOffset(), c * kChunk);
        EXPECT_EQ(posts[size_t(29 + c)].dataCrc, crcOf(chunkOf(image_, c)));
    }
    EXPECT_EQ(posts[49].writeBufferMode(), 5);
    // The reset comes after the REWIND, the second scan after the reset.
    long long firstReset = -1;
    for (const auto& e : run_.trace)
        if (e.isPost() && e.command == 4 && firstReset < 0) firstReset = e.at;
    EXPECT_GT(firstReset, posts[50].at);
    EXPECT_GT(posts[51].at, firstReset);

    // The drive failed the REWIND (unit attention), so it got no unload; the
    // second scan finds it reprogrammed.
    const auto line = rowHistory(run_.transcript, 14, 4, 77);
    EXPECT_TRUE(rowShowed(line, "ID:4 Reprogram start good"));
    EXPECT_TRUE(rowShowed(line, "ID:4 Rewind fail 06-29:00-00"));
    for (const auto& text : line) EXPECT_EQ(text.find("Unloading"), std::string::npos) << text;
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), " ID:4 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200 Good");
    // Both modes: the mode label warns; the unit label of 18 characters
    // fills its field, which scrolls and stays blank.
    EXPECT_EQ(done->row(24).substr(60), " Warning!!");
    EXPECT_EQ(done->row(24).substr(20, 18), std::string(18, ' '));
    bool labelWritten = false;
    for (const auto& r : run_.transcript)
        labelWritten = labelWritten || (r.kind == TextRecord::Text && r.inWindow(21, 24, 38, 24) &&
                                        r.text == " 6000DriveTapeSCSI");
    EXPECT_TRUE(labelWritten);

    std::vector<int> tones(4, 1023);
    for (int hz : sweepDown(2000, 50, 1000)) tones.push_back(hz);
    for (int hz : {1100, 2200, 127, 1023}) tones.push_back(hz);
    EXPECT_EQ(frequencies(run_.tones), tones);
}

// A sense summary: four pairs of upper-case hex digits, KK-AA:QQ-VV.
bool isSenseSummary(const std::string& s) {
    if (s.size() != 11 || s[2] != '-' || s[5] != ':' || s[8] != '-') return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10})
        if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'A' && s[i] <= 'F')) return false;
    return true;
}

// With -t -s the REWIND reaches drives that are still busy reprogramming:
// they fail it.  One answers the second scan again and is compared; the
// other stays silent and is reported with its error code.
TEST_F(TapeRun, FailedDriveSilentInTheSecondScanShowsItsErrorCode) {
    makeImage("fw.img", 3, "0200");
    runChanger({drive(2, "KMT-6000"), drive(4, "KMT-6000", "busy-ms=60000"), "--keys=\\r99"},
               {"-t", "-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    for (int id : {2, 4}) {
        SCOPED_TRACE(id);
        const auto posts = opcodesTo(run_.trace, id);
        ASSERT_GE(posts.size(), 2u);
        // The second scan's INQUIRY follows the failed REWIND; no unload.
        EXPECT_EQ(std::count(posts.begin(), posts.end(), 0x1B), 0);
        EXPECT_EQ(std::count(posts.begin(), posts.end(), 0x01), 1);
        const auto line = rowHistory(run_.transcript, id == 2 ? 14 : 15, 4, 77);
        bool failed = false;
        const std::string head = "ID:" + std::to_string(id) + " Rewind fail ";
        for (const auto& text : line)
            failed = failed || (text.rfind(head, 0) == 0 && isSenseSummary(text.substr(head.size())));
        EXPECT_TRUE(failed);
    }
    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(boxText(*done, 14), " ID:2 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200 Good");
    const std::string head = " ID:4 Fail, error code: ";
    const std::string report = boxText(*done, 15);
    EXPECT_EQ(report.substr(0, head.size()), head);
    EXPECT_TRUE(isSenseSummary(report.substr(std::min(head.size(), report.size())))) << report;
    EXPECT_EQ(boxText(*done, 16), "");
}

}  // namespace
