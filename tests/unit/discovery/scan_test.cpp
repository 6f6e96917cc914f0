// SPDX-License-Identifier: MIT
// The SCSI ID scan and the identity strings.
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

// Marks a slot without a value in the status, order and model tables. Zero can't serve, since a
// drive at ID 0 has status 0.
constexpr uint8_t kNone = 255;
using Row7 = std::array<uint8_t, 7>;

// One scan with its input and everything it should leave behind. The arrays are indexed by SCSI ID
// 0 to 6, and the lines follow in screen order.
struct ScanCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    std::vector<std::string> drives;
    // With 7 the scan covers all of the IDs 0 to 6; a lower value restricts it to that one ID. In
    // the case that chooses ID 3, the drive at ID 2 is neither listed nor entered in the tables.
    uint8_t targetId;
    uint8_t unitFlags;
    bool longInquiry;
    // Status repeats the drive's own ID, order counts the drives found from 1, and model is the
    // family digit. Drives at 2 and 5 give status 2 and 5, order 1 and 2, and model 6 for both.
    // The model stays 255 when the unit flags name two families, although the drive is found.
    Row7 status, order, model;
    // Built from the first six vendor characters, the product and the revision, with a blank
    // between them. VENDORXY, KMT-6000 and 0102 become "VENDOR KMT-6000 0102". The separators stay
    // when a part is empty: a blank vendor gives a leading blank, a missing revision a trailing
    // one.
    std::array<const char*, 7> identity;
    std::array<const char*, 7> extra;
    // Each drive line after "Searching SCSI ID": "ID:n " and the 36 bytes; the
    // bytes 8 to 35 as shown (vendor, product, revision), and what follows them.
    std::vector<std::pair<std::string, std::string>> lines;
};

class DiscoveryScanTest : public ProgramTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(DiscoveryScanTest, FirstScan) {
    const ScanCase& c = GetParam();
    Rig rig;
    // The drives belong to the rig and must be listed before the machine boots.
    rig.drives = c.drives;
    boot(rig);
    Settings.targetId = c.targetId;
    Settings.unitFlags = c.unitFlags;
    if (c.longInquiry) {
        // Flag and length go together: 40 is the usual 36 bytes plus the four extra ones that the
        // long inquiry case expects.
        Settings.modeFlags |= kModeLongInquiry;
        Settings.inquiryLength = 40;
    }
    plat::testing::runProgram([] {
        startUp();
        scanTargets(1);
    });
    EXPECT_EQ(row(1), "Searching SCSI ID");
    // Row 1 holds the heading, so drive line i stands on row i + 2.
    for (size_t i = 0; i < c.lines.size(); ++i) {
        const std::string line = row(int(i) + 2);
        const std::string& head = c.lines[i].first;
        // Guards the cuts below: substr throws when its start lies beyond the end of the string. A
        // head of 5 characters needs a line of at least 41.
        ASSERT_GE(line.size(), head.size() + 36) << line;
        EXPECT_EQ(line.substr(0, head.size()), head);
        // The first eight inquiry bytes are skipped and not compared. The 28 that follow are
        // vendor (8), product (16) and revision (4).
        EXPECT_EQ(line.substr(head.size() + 8, 28), c.lines[i].second.substr(0, 28)) << line;
        // For a plain inquiry both sides are empty, which proves that nothing follows the 36
        // bytes. A long inquiry adds a blank and the extra bytes, with a dot for the inner blank.
        EXPECT_EQ(line.substr(head.size() + 36), c.lines[i].second.substr(28)) << line;
    }
    // The row after the last expected line must be empty, so a drive listed in excess fails too.
    // With no expected lines this is row 2.
    EXPECT_EQ(row(int(c.lines.size()) + 2), "");
    for (int id = 0; id < 7; ++id) {
        SCOPED_TRACE("ID " + std::to_string(id));
        EXPECT_EQ(TargetTable.status[id], c.status[id]);
        EXPECT_EQ(TargetTable.order[id], c.order[id]);
        EXPECT_EQ(TargetTable.modelCode[id], c.model[id]);
        EXPECT_EQ(TargetTable.identBefore[id].str(), c.identity[id]);
        EXPECT_EQ(TargetTable.extraBefore[id].str(), c.extra[id]);
        // A first scan may write only the strings kept for before the update; the ones for after
        // it belong to the second scan.
        EXPECT_TRUE(TargetTable.identAfter[id].empty());
    }
}

// The starting point for the expected tables: a case changes just the slots of its drives.
const Row7 kAllNone = {kNone, kNone, kNone, kNone, kNone, kNone, kNone};
const std::array<const char*, 7> kNoText = {"", "", "", "", "", "", ""};

// Takes the array by value and returns the changed copy, so calls can be nested to set several IDs
// and the shared constants stay as they are. Only pointers are stored, so the text must outlive
// the test case; the string literals passed here do.
std::array<const char*, 7> at(std::array<const char*, 7> a, int id, const char* s) {
    a[size_t(id)] = s;
    return a;
}
Row7 at(Row7 r, int id, uint8_t v) {
    r[size_t(id)] = v;
    return r;
}

// The bytes 8 to 35 of a drive line: vendor (8), product (16), revision (4).
std::string fields(const std::string& vendor, const std::string& product, const std::string& rev) {
    // Nothing is padded here. The caller passes each part at full width with dots for the blanks,
    // since the comparison in the test relies on exactly 28 characters.
    return vendor + product + rev;
}

// The short inquiry shows how the cut falls: 20 bytes hold the eight of the header, the eight of
// the vendor and four of the product. So "KMT-" is all that is left of the product and the
// revision is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryScanTest,
    ::testing::Values(ScanCase{"DrivesAtTwoAndFive",
                               {"2:KMT-6000,vendor=VENDORXY,rev=0102", "5:KMT-6000,vendor=VENDORXY,rev=0203"},
                               7,
                               kUnitDrive6000,
                               false,
                               at(at(kAllNone, 2, 2), 5, 5),
                               at(at(kAllNone, 2, 1), 5, 2),
                               at(at(kAllNone, 2, 6), 5, 6),
                               at(at(kNoText, 2, "VENDOR KMT-6000 0102"), 5, "VENDOR KMT-6000 0203"),
                               kNoText,
                               {{"ID:2 ", fields("VENDORXY", "KMT-6000........", "0102")},
                                {"ID:5 ", fields("VENDORXY", "KMT-6000........", "0203")}}},
                      ScanCase{"ChosenIdWithoutDrive",
                               {"2:KMT-2000"},
                               3,
                               kUnitDrive2000,
                               false,
                               kAllNone,
                               kAllNone,
                               kAllNone,
                               kNoText,
                               kNoText,
                               {}},
                      ScanCase{"ChosenIdOnly",
                               {"2:KMT-2000,vendor=VENDORXY", "3:KMT-2000,vendor=VENDORXY,rev=0330"},
                               3,
                               kUnitDrive2000,
                               false,
                               at(kAllNone, 3, 3),
                               at(kAllNone, 3, 1),
                               at(kAllNone, 3, 2),
                               at(kNoText, 3, "VENDOR KMT-2000 0330"),
                               kNoText,
                               {{"ID:3 ", fields("VENDORXY", "KMT-2000........", "0330")}}},
                      // Inner blanks are dropped from the identity, shown as dots in the line.
                      ScanCase{"BlanksInsideProduct",
                               {"0:KMT-4000,vendor=VENDORXY,product=AB CD,rev=0100"},
                               7,
                               kUnitDrive4000,
                               false,
                               at(kAllNone, 0, 0),
                               at(kAllNone, 0, 1),
                               at(kAllNone, 0, 4),
                               at(kNoText, 0, "VENDOR ABCD 0100"),
                               kNoText,
                               {{"ID:0 ", fields("VENDORXY", "AB.CD...........", "0100")}}},
                      ScanCase{"BlankVendor",
                               {"1:KMT-2000,vendor=        ,rev=0100"},
                               7,
                               kUnitDrive2000,
                               false,
                               at(kAllNone, 1, 1),
                               at(kAllNone, 1, 1),
                               at(kAllNone, 1, 2),
                               at(kNoText, 1, " KMT-2000 0100"),
                               kNoText,
                               {{"ID:1 ", fields("........", "KMT-2000........", "0100")}}},
                      // Missing bytes read as 0: dots in the line, nothing in the identity.
                      ScanCase{"ShortInquiry",
                               {"6:KMT-2000,vendor=VENDORXY,inquiry-bytes=20"},
                               7,
                               kUnitDrive2000,
                               false,
                               at(kAllNone, 6, 6),
                               at(kAllNone, 6, 1),
                               at(kAllNone, 6, 2),
                               at(kNoText, 6, "VENDOR KMT- "),
                               kNoText,
                               {{"ID:6 ", fields("VENDORXY", "KMT-............", "....")}}},
                      ScanCase{"TwoDriveFamilies",
                               {"4:KMT-2000,vendor=VENDORXY,rev=0100"},
                               7,
                               kUnitDrive2000 | kUnitDrive4000,
                               false,
                               at(kAllNone, 4, 4),
                               at(kAllNone, 4, 1),
                               kAllNone,
                               at(kNoText, 4, "VENDOR KMT-2000 0100"),
                               kNoText,
                               {{"ID:4 ", fields("VENDORXY", "KMT-2000........", "0100")}}},
                      ScanCase{"LongInquiry",
                               {"2:KMT-6000,vendor=VENDORXY,rev=0100,extra=A B1"},
                               7,
                               kUnitDrive6000,
                               true,
                               at(kAllNone, 2, 2),
                               at(kAllNone, 2, 1),
                               at(kAllNone, 2, 6),
                               at(kNoText, 2, "VENDOR KMT-6000 0100"),
                               at(kNoText, 2, "AB1"),
                               {{"ID:2 ", fields("VENDORXY", "KMT-6000........", "0100") + " A.B1"}}}),
    [](const auto& p) { return std::string(p.param.name); });

using DiscoverySecondScanTest = ProgramTest;

// The first scan fills the table, the test then alters it as a transfer would, and the second scan
// runs on the result. Both scans must run in this order within one program, since they share
// TargetTable.
TEST_F(DiscoverySecondScanTest, KeepsFirstScanStateAndFillsAfterStrings) {
    boot(withDrives({"2:KMT-2000,vendor=VENDORXY,rev=0100", "5:KMT-2000,vendor=VENDORXY,rev=0100"}));
    Settings.unitFlags = kUnitDrive2000;
    plat::testing::runProgram([] {
        startUp();
        scanTargets(1);
        // ID 2 failed a transfer; ID 4 answered the first scan but is gone now.
        TargetTable.status[2] = 64;
        // No drive was configured at ID 4, so the entry is made by hand to look like a drive that
        // answered earlier.
        TargetTable.status[4] = 4;
        TargetTable.identBefore[4] = "OLD ONE 0001";
        // Without this the lines of the first scan would still be on screen and the row checks
        // could pass on them.
        clearScreen();
        scanTargets(2);
    });
    EXPECT_EQ(row(1), "Searching SCSI ID");
    EXPECT_EQ(row(2).substr(0, 5), "ID:2 ");
    EXPECT_EQ(row(3).substr(0, 5), "ID:5 ");
    // A drive that answers again gets its own ID back as status, replacing the 64.
    EXPECT_EQ(TargetTable.status[2], 2);
    // Silence in the second scan does not reset the status. The empty string in identAfter is what
    // tells that the drive is gone. An ID that never answered, such as 0, stays at 255.
    EXPECT_EQ(TargetTable.status[4], 4);
    EXPECT_EQ(TargetTable.status[5], 5);
    EXPECT_EQ(TargetTable.status[0], kNone);
    EXPECT_EQ(TargetTable.identAfter[2].str(), "VENDOR KMT-2000 0100");
    EXPECT_TRUE(TargetTable.identAfter[4].empty());
    // The second scan must leave the earlier strings alone, both for the missing drive and for ID
    // 2, so that before and after can be compared.
    EXPECT_EQ(TargetTable.identBefore[4].str(), "OLD ONE 0001");
    EXPECT_EQ(TargetTable.identBefore[2].str(), "VENDOR KMT-2000 0100");
}

TEST_F(DiscoverySecondScanTest, ClearIdentitiesOnlyWithOne) {
    boot();
    // All four lists are refilled on every pass, so the order of the values doesn't matter and an
    // empty string can come only from the call under test.
    for (int16_t which : {int16_t(0), int16_t(2), int16_t(1)}) {
        for (int i = 0; i < 7; ++i) {
            TargetTable.identBefore[i] = "B";
            TargetTable.extraBefore[i] = "EB";
            TargetTable.identAfter[i] = "A";
            TargetTable.extraAfter[i] = "EA";
        }
        clearIdentities(which);
        for (int i = 0; i < 7; ++i) {
            // The value 1 empties all four lists, including the two for after the update. With 0
            // and 2 nothing may change.
            const bool cleared = which == 1;
            EXPECT_EQ(TargetTable.identBefore[i].empty(), cleared);
            EXPECT_EQ(TargetTable.extraBefore[i].empty(), cleared);
            EXPECT_EQ(TargetTable.identAfter[i].empty(), cleared);
            EXPECT_EQ(TargetTable.extraAfter[i].empty(), cleared);
        }
    }
}

}  // namespace
}  // namespace quenda_test
