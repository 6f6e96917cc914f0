// SPDX-License-Identifier: MIT
// The firmware changer loop: the result report, the warning countdown and
// whole cycles on the simulated bus.
#include "image/image.h"
#include "platform/aspi/sim/image_format.h"
#include "support/scsi_fixture.h"
#include "transfer/transfer.h"

namespace quenda_test {
namespace {

namespace fs = std::filesystem;

// A firmware image that a simulated drive of the family accepts.
void writeImage(const fs::path& p, int family, const std::string& revision) {
    namespace img = plat::aspi::image;
    // The size depends on the family, and header bytes that are not set below stay zero.
    std::string bytes(img::imageBytesOfFamily(family), '\0');
    bytes.replace(0, img::kMark.size(), img::kMark);
    bytes[img::kFamilyAt] = char('0' + family);
    // The revision must be exactly kRevisionLength characters long. A shorter or longer one would
    // change the string's size and shift what follows.
    bytes.replace(img::kRevisionAt, img::kRevisionLength, revision);
    // The seed comes from both family and revision, so a body made for one pair does not suit a
    // header that names another.
    const uint32_t seed = img::seedOf(family, revision);
    for (uint32_t i = img::kHeaderLength; i < bytes.size(); ++i) bytes[i] = char(img::bodyByte(seed, i));
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the program opens it.
    std::ofstream(p, std::ios::binary) << bytes;
}

// What the target table holds for one drive when the report is written. The texts stand for the
// scans before and after the download, so no bus traffic is needed to reach each verdict.
struct ReportEntry {
    int id;
    // In these cases 255 gives no line at all and 64 gives a failure. The others carry the drive's
    // own ID and are judged by their texts.
    uint8_t status;
    const char* before;
    const char* after;
    const char* extraBefore;
    const char* extraAfter;
    const char* sense;
};

// Expected lines start at row 14 of the box and follow the IDs, without a gap for a drive that is
// left out.
struct ReportCase {
    const char* name;
    bool longInquiry;
    std::vector<ReportEntry> entries;
    std::vector<std::string> lines;
};

class TransferReportTest : public ProgramTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(TransferReportTest, LinesAndVerdicts) {
    const ReportCase& c = GetParam();
    boot();
    if (c.longInquiry) Settings.modeFlags |= kModeLongInquiry;
    plat::testing::runProgram([&] {
        takeBlocks();
        markPresent({});
        for (const auto& e : c.entries) {
            TargetTable.status[e.id] = e.status;
            TargetTable.identBefore[e.id] = e.before;
            TargetTable.identAfter[e.id] = e.after;
            TargetTable.extraBefore[e.id] = e.extraBefore;
            TargetTable.extraAfter[e.id] = e.extraAfter;
            TargetTable.senseText[e.id] = e.sense;
        }
        drawBox(2, 13, 78, 22, 1, 7, 1);
        writeResultReport();
    });
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(boxLine(int(i) + 14), c.lines[i]);
    // The row after the last expected line must be empty, which catches a line written for a drive
    // with status 255.
    EXPECT_EQ(boxLine(int(c.lines.size()) + 14), "");
}

// The verdict compares the texts before and after: different is Good, equal is Changeless, and an
// empty one on either side is Fail. With the long inquiry the extras join the comparison, so ID 2
// is Good on AB12 against AB13 alone. A missing text still leaves its separating blanks, hence the
// three spaces before Fail on ID 4 in the second case.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferReportTest,
    ::testing::Values(
        ReportCase{
            "Verdicts",
            false,
            {{0, 255, "", "", "", "", ""},
             {1, 64, "V P 0100", "", "", "", "05-24:00-00"},
             {2, 2, "V P 0100", "V P 0200", "", "", ""},
             {3, 3, "V P 0100", "V P 0100", "AB12", "AB13", ""},  // extras count with -li only
             {4, 4, "V P 0100", "", "", "", ""},
             {5, 5, "", "V P 0100", "", "", ""}},  // found by the second scan only: no firmware
            {" ID:1 Fail, error code: 05-24:00-00", " ID:2 V P 0100 -> V P 0200 Good",
             " ID:3 V P 0100 -> V P 0100 Changeless", " ID:4 V P 0100 ->  Fail", " ID:5  -> V P 0100 Fail"}},
        ReportCase{"LongInquiry",
                   true,
                   {{2, 2, "V P 0100", "V P 0100", "AB12", "AB13", ""},
                    {3, 3, "V P 0100", "V P 0100", "AB12", "AB12", ""},
                    {4, 4, "V P 0100", "", "AB12", "", ""},
                    {5, 5, "", "V P 0100", "", "AB13", ""}},
                   {" ID:2 V P 0100 AB12 -> V P 0100 AB13 Good", " ID:3 V P 0100 AB12 -> V P 0100 AB12 Changeless",
                    " ID:4 V P 0100 AB12 ->   Fail", " ID:5   -> V P 0100 AB13 Fail"}}),
    [](const auto& p) { return std::string(p.param.name); });

using TransferChangerTest = ProgramTest;

TEST_F(TransferChangerTest, WarningCountsDownThirtySeconds) {
    boot();
    int64_t took = 0;
    int64_t start = 0;
    plat::testing::runProgram([&] {
        takeBlocks();
        drawBox(2, 13, 78, 22, 1, 7, 1);
        // Taken after the box is drawn, so that the limits below measure the warning alone.
        start = plat::clock::nowMs();
        showReprogramWarning();
        took = plat::clock::nowMs() - start;
    });
    EXPECT_EQ(boxLine(14), "Warning!");
    EXPECT_EQ(boxLine(15), "       Wait for reprograming");
    EXPECT_EQ(boxLine(16), "       Do not touch the drive until 3 LEDs blink");
    // The count stops at 1. No 0 is shown.
    EXPECT_EQ(row(24), " Wait ... 1");
    EXPECT_EQ(plat::testing::cellAt(1, 24).attr, 0x30);  // black on cyan
    EXPECT_GE(took, 30000);
    // Leaves room for the tones and for clock readings, which themselves move the virtual clock
    // forward.
    EXPECT_LT(took, 31500);
    const auto tones = plat::testing::tones();
    ASSERT_EQ(tones.size(), 2u);
    // The same two pitches that sweepUp(1000, 100, 2000) plays in the tone tests.
    EXPECT_EQ(tones[0].hz, 1100u);
    EXPECT_EQ(tones[1].hz, 2200u);
    // The rising tones come with seven seconds left.
    EXPECT_GE(tones[0].atMs - start, 23000);
    EXPECT_LT(tones[0].atMs - start, 24000);
}

// The opcodes (with the mode of a WRITE BUFFER and the variant of the vendor
// command) that reached one drive, in order.
std::vector<std::string> commandsOf(const std::vector<TraceEvent>& trace, int target) {
    std::vector<std::string> out;
    for (const auto& e : ProgramTest::posts(trace, target)) {
        // The trace holds the command as hex text, two characters a byte. A text starting 3B0200
        // therefore becomes "3B02", while one starting 12 is cut to "12".
        const std::string op = e.cdb.substr(0, 2);
        out.push_back(op == "3B" || op == "E0" ? e.cdb.substr(0, 4) : op);
    }
    return out;
}

std::vector<std::string> repeated(const std::string& s, int n) { return std::vector<std::string>(size_t(n), s); }

// Flattens the parts in order, so an expected command sequence can be written phase by phase.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs a whole cycle with a drive at 0100 and an image at 0200, then checks it from three sides:
// the identities in the table, the report on screen and the commands on the bus.
TEST_F(TransferChangerTest, ScsiModeCycleReportsTheNewIdentity) {
    writeImage(dir_ / "FW.BIN", 3, "0200");
    Rig rig = withDrives({"4:KMT-6000,rev=0100"});
    // Keys are queued before the start, one for each wait. A cycle that asked for more or fewer
    // would take the wrong key at the menu.
    rig.keys = "\r59";  // confirm, any digit after " Finished", quit
    boot(rig);
    Settings.modeFlags = kModeScsi | kModeFamily3;
    Settings.unitFlags = kUnitDrive6000;
    Settings.fileName = "FW.BIN";
    const int code = runPrepared([] { runFirmwareChanger(); });
    EXPECT_EQ(code, 0);
    const std::string before = TargetTable.identBefore[4].str();
    const std::string after = TargetTable.identAfter[4].str();
    // The revision is the end of the identity text, so comparing the last four characters is
    // enough.
    EXPECT_EQ(before.substr(before.size() - 4), "0100");
    EXPECT_EQ(after.substr(after.size() - 4), "0200");
    // The screen at the key waits after the cycle shows the report.
    const auto screens = keyWaitScreens();
    // Built from the table's own texts, so the test does not depend on how vendor and model are
    // spaced.
    const std::string expected = " ID:4 " + before + " -> " + after + " Good";
    bool found = false;
    // The report has to be looked for in the screens saved at each key wait, because the final
    // screen is already cleared.
    for (const auto& shown : screens) {
        for (const auto& line : shown) found = found || line.find(expected) != std::string::npos;
    }
    EXPECT_TRUE(found) << expected;
    EXPECT_EQ(screen(), std::string(25, '\n'));  // the loop clears the screen when it returns
    const auto trace = finishTrace();
    // Twenty WRITE BUFFER commands of mode 02 carry the image and a single one of mode 05 follows.
    // The inquiry and readiness check after it are what find the new identity.
    EXPECT_EQ(commandsOf(trace, 4),
              join({{"12", "00"}, {"12", "00"}, repeated("3B02", 20), {"3B05"}, {"12", "00"}}));
    int resets = 0;
    // Counts posts of command 4 over the whole trace, whichever target they name.
    for (const auto& e : trace) resets += e.event == "post" && e.command == 4 ? 1 : 0;
    EXPECT_EQ(resets, 7);
}

// In tape mode the image goes to the drive's buffer and from there to the tape, so the drive's own
// firmware is not replaced and no second identity scan follows.
TEST_F(TransferChangerTest, TapeModeCycleWritesRewindsAndUnloads) {
    writeImage(dir_ / "FW.BIN", 1, "0200");
    const fs::path tape = dir_ / "tape.bin";
    Rig rig = withDrives({"2:KMT-2000,tape=" + tape.string()});
    rig.keys = "\r59";
    boot(rig);
    Settings.modeFlags = kModeTape | kModeFamily1;
    Settings.unitFlags = kUnitDrive2000;
    Settings.fileName = "FW.BIN";
    EXPECT_EQ(runPrepared([] { runFirmwareChanger(); }), 0);
    EXPECT_TRUE(fs::exists(tape));
    const auto trace = finishTrace();
    // The lone 00 is the single cartridge poll, as the drive is ready at once. The 16 writes are 4
    // for the tape header and 12 for the image; then E01A writes the tape, 01 rewinds and 1B
    // unloads.
    EXPECT_EQ(commandsOf(trace, 2),
              join({{"12", "00"}, {"12", "00"}, {"00"}, repeated("3B02", 16), {"E01A", "01", "1B"}}));
    for (const auto& e : trace) EXPECT_NE(e.command, 4) << "no reset in tape mode";
}

TEST_F(TransferChangerTest, DeclinedConfirmationEndsBeforeTheImageCheck) {
    Rig rig = withDrives({"4:KMT-6000"});
    rig.keys = "n\r";
    boot(rig);
    Settings.modeFlags = kModeScsi | kModeFamily3;
    Settings.unitFlags = kUnitDrive6000;
    // The test never creates this file. Ending with code 0 and no "Loading" on screen therefore
    // shows that the question comes before any look at the image.
    Settings.fileName = "NOPE.BIN";
    bool returned = false;
    const int code = runPrepared([&] {
        runFirmwareChanger();
        returned = true;
    });
    EXPECT_EQ(code, 0);
    // Declining ends the program from inside the call, so the line after it is not reached.
    EXPECT_FALSE(returned);
    const auto w = plat::testing::currentWindow();
    EXPECT_EQ(std::vector<int>({w.x1, w.y1, w.x2, w.y2}), std::vector<int>({1, 23, 80, 23}));
    EXPECT_EQ(screen().find("Loading"), std::string::npos);
    EXPECT_TRUE(plat::testing::tones().empty());
}

// The same two cycles with and without bus resets, to show that the flag changes the resets and
// leaves the writes alone.
struct MenuCase {
    const char* name;
    bool noReset;
    int resets;
};

class TransferMenuTest : public ProgramTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TransferMenuTest, WriteAgainRunsASecondCycle) {
    const MenuCase& c = GetParam();
    writeImage(dir_ / "FW.BIN", 2, "0300");
    Rig rig = withDrives({"3:KMT-4000,rev=0100"});
    rig.keys = "\r5059";  // confirm; cycle 1: digit, menu 0; cycle 2: digit, menu 9
    boot(rig);
    // The flag is added to the mode and family bits, since all of them share one byte.
    Settings.modeFlags = kModeScsi | kModeFamily2 | (c.noReset ? kModeNoBusReset : 0);
    Settings.unitFlags = kUnitDrive4000;
    Settings.fileName = "FW.BIN";
    EXPECT_EQ(runPrepared([] { runFirmwareChanger(); }), 0);
    const auto trace = finishTrace();
    int resets = 0;
    int writes = 0;
    for (const auto& e : trace) {
        resets += e.event == "post" && e.command == 4 ? 1 : 0;
        // rfind at position 0 is a test for the beginning of the text, so writes of mode 05 are
        // not counted.
        writes += e.event == "post" && e.command == 2 && e.cdb.rfind("3B02", 0) == 0 ? 1 : 0;
    }
    // Family 2 takes 12 chunks, and two cycles send them twice.
    EXPECT_EQ(writes, 24);
    EXPECT_EQ(resets, c.resets);
}

// 21 is three times the seven resets of the single SCSI cycle tested above, not twice, so the
// number does not simply follow the cycles.
INSTANTIATE_TEST_SUITE_P(Resets, TransferMenuTest,
                         ::testing::Values(MenuCase{"BusReset", false, 21}, MenuCase{"NoBusReset", true, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quenda_test
