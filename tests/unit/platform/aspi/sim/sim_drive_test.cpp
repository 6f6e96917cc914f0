// SPDX-License-Identifier: MIT
// The simulated drives, seen through the manager as the program sees them:
// INQUIRY data, readiness, the buffer, reprogramming, reprogramming tapes,
// unit attentions and the keys that make drives misbehave.
#include <fstream>
#include <iterator>

#include "support/files.h"
#include "support/aspi_fixture.h"

namespace aspi_test {
namespace {

using SimDriveTest = AspiTest;
namespace img = plat::aspi::image;

// --- INQUIRY -------------------------------------------------------------------

struct InquiryCase {
    const char* drive;
    uint8_t allocation;
    // This can be less than the allocation: with inquiry-bytes=20 and an allocation of 40, the
    // drive sends 20.
    size_t returned;     // bytes the drive sends
    // The count of bytes after byte 4, so the drive's own length minus 5: 40 gives 35, 20 gives
    // 15, 60 gives 55. The allocation does not reduce it: the row that asks for 36 bytes still
    // expects 35.
    uint8_t additional;  // byte 4
    const char* vendor;
    const char* product;
    // Empty where the drive's data ends before the field, as in the row with 20 bytes; the same
    // goes for extra.
    const char* revision;
    const char* extra;
};

TEST_F(SimDriveTest, InquiryDataOfEachModel) {
    const InquiryCase cases[] = {
        {"0:KMT-2000", 40, 40, 35, "KESTREL ", "KMT-2000        ", "0100", "0001"},
        {"1:KMT-4000,rev=0321,extra=AB12", 40, 40, 35, "KESTREL ", "KMT-4000        ", "0321", "AB12"},
        {"2:KMT-6000,vendor=,product=AB%20CD", 36, 36, 35, "        ", "AB CD           ", "0100", ""},
        {"3:other", 40, 40, 35, "KESTREL ", "TX-100          ", "0100", "0001"},
        {"4:KMT-2000,inquiry-bytes=20", 40, 20, 15, "KESTREL ", "KMT-", "", ""},
        {"5:KMT-2000,inquiry-bytes=60", 60, 60, 55, "KESTREL ", "KMT-2000        ", "0100", "0001"},
    };
    std::vector<std::string> drives;
    for (const auto& c : cases) drives.push_back(c.drive);
    boot(drives);
    // The index doubles as the target ID, so the drive texts in the table must keep the IDs 0, 1,
    // 2 and so on in row order.
    for (uint8_t t = 0; t < std::size(cases); ++t) {
        const InquiryCase& c = cases[t];
        SCOPED_TRACE(c.drive);
        Result r = inquiry(t, c.allocation);
        ASSERT_EQ(r.status, 1);
        // The result has the size of the allocation, not of what arrived, which is why the tail
        // can be checked below.
        ASSERT_EQ(r.data.size(), c.allocation);
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 5), (Bytes{0x01, 0x80, 0x02, 0x02, c.additional}));
        // Stops at the last byte the drive sent, so a cut field comes out short instead of padded
        // with zeros. With 20 bytes returned, the product field starting at 16 yields bytes 16-19,
        // "KMT-".
        auto field = [&](size_t from, size_t n) {
            std::string s;
            for (size_t i = from; i < from + n && i < c.returned; ++i) s.push_back(char(r.data[i]));
            return s;
        };
        EXPECT_EQ(field(8, 8), c.vendor);
        EXPECT_EQ(field(16, 16), c.product);
        EXPECT_EQ(field(32, 4), c.revision);
        EXPECT_EQ(field(36, 4), c.extra);
        // Nothing beyond what the drive returned.
        const size_t sent = std::min<size_t>(c.returned, c.allocation);
        // With 20 of 40 bytes sent, the remaining 20 must still be zero.
        EXPECT_EQ(Bytes(r.data.begin() + long(sent), r.data.end()), Bytes(c.allocation - sent, 0));
    }
    // A LUN other than 0 is not there.
    Request lun;
    lun.target = 0;
    lun.lun = 1;
    lun.cdb = cdb6(0x12, 0, 36);
    lun.dataIn = 36;
    // 0x7F in byte 0 is how INQUIRY reports a logical unit that is not present; the command itself
    // is answered, not timed out.
    EXPECT_EQ(run(lun).data[0], 0x7F);
}

// INQUIRY with EVPD: the page list and the unit serial number, the length
// the allocation (CDB bytes 3-4) leaves; any other page is refused.  The
// standard data is not touched by it.
TEST_F(SimDriveTest, VitalProductDataGivesThePageListAndTheSerialNumber) {
    boot({"0:KMT-6000,serial=HU%2012AB", "1:KMT-2000"});
    // Splits the allocation over CDB bytes 3 and 4, high byte first. 0x100 + 4 becomes 01 04; a
    // drive that read byte 4 alone would cut the page list to its 4-byte header, and the last row
    // of the table would fail.
    auto evpd = [&](uint8_t target, uint8_t page, uint16_t allocation) {
        Request r;
        r.target = target;
        r.cdb = {0x12, 0x01, page, uint8_t(allocation >> 8), uint8_t(allocation), 0};
        r.dataIn = allocation;
        return run(r);
    };
    struct Case {
        uint8_t target, page;
        uint16_t allocation;
        Bytes data;
    } cases[] = {
        {0, 0x80, 252, {0x01, 0x80, 0x00, 0x07, 'H', 'U', ' ', '1', '2', 'A', 'B'}},
        {1, 0x80, 252, {0x01, 0x80, 0x00, 0x08, 'S', 'I', 'M', 'A', '1', 'I', 'D', '1'}},
        {0, 0x80, 6, {0x01, 0x80, 0x00, 0x07, 'H', 'U'}},
        {0, 0x00, 252, {0x01, 0x00, 0x00, 0x02, 0x00, 0x80}},
        {0, 0x00, 0x100 + 4, {0x01, 0x00, 0x00, 0x02, 0x00, 0x80}},  // a length above 255 takes byte 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ID " + std::to_string(c.target) + " page " + std::to_string(c.page) + " allocation " +
                     std::to_string(c.allocation));
        const Result r = evpd(c.target, c.page, c.allocation);
        ASSERT_EQ(r.status, 1);
        // Only the leading bytes are compared, since the buffer is as long as the allocation. An
        // allocation of 6 cuts the serial number to "HU", but the length byte still says 7, the
        // full size.
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + long(std::min(r.data.size(), c.data.size()))), c.data);
    }
    const Result other = evpd(0, 0x83, 252);
    EXPECT_EQ(other.status, 4);
    EXPECT_EQ(other.code(), "05-24:00");
    EXPECT_EQ(inquiry(0, 40).data[0], 0x01);
}

// --- Readiness -------------------------------------------------------------------

TEST_F(SimDriveTest, TestUnitReadyFollowsTheCartridge) {
    boot({"1:KMT-2000", "2:KMT-2000,no-cartridge", "3:KMT-4000,ready-after=2"});
    EXPECT_EQ(testUnitReady(1).status, 1);
    // The answer is asked for three times because a missing cartridge is a lasting state, unlike a
    // unit attention, which is reported once.
    for (int i = 0; i < 3; ++i) {
        Result r = testUnitReady(2);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.target, 2);
        EXPECT_EQ(r.code(), "02-3A:00");
    }
    // ready-after=2 means two refusals with "becoming ready", after which the third TEST UNIT
    // READY succeeds.
    EXPECT_EQ(testUnitReady(3).code(), "02-04:01");
    EXPECT_EQ(testUnitReady(3).code(), "02-04:01");
    EXPECT_EQ(testUnitReady(3).status, 1);

    // Unload ejects: not ready from then on, and a second unload has nothing to eject.
    const int64_t t0 = plat::clock::nowMs();
    Request unload;
    unload.target = 1;
    unload.cdb = cdb6(0x1B);
    // The unload is posted and waited for by hand because it takes at least 10 s of simulated
    // time; the wait allows 15 s.
    plat::FarPtr block = post(unload);
    EXPECT_EQ(waitFor(block, 15000), 1);
    EXPECT_GE(plat::clock::nowMs() - t0, 10000);
    // Byte 1 of the block is its status, which is zero while a request is pending. It is set back
    // by hand after a request that was posted and waited for here.
    plat::pokeShared(at(block, 1), 0);
    EXPECT_EQ(testUnitReady(1).code(), "02-3A:00");
    EXPECT_EQ(scsi(1, cdb6(0x1B)).code(), "02-3A:00");
}

// --- Sense data -------------------------------------------------------------------

TEST_F(SimDriveTest, SenseIsFixedFormatCutToTheAllocation) {
    boot({"2:KMT-2000"});
    // A window past the end of the 1 MiB buffer: ILLEGAL REQUEST, invalid field
    // in the CDB, field pointer on the offset (byte 3).
    Result r = scsi(2, writeBufferCdb(2, 0x100000 - 100, 200), 0, Bytes(200, 1));
    EXPECT_EQ(r.status, 4);
    // Byte 2 is the sense key, byte 7 the 10 bytes that follow it, and byte 12 the additional
    // code. 0xC0 in byte 15 says the field pointer is valid and points into the CDB, and bytes
    // 16-17 hold the pointer, 3.
    EXPECT_EQ(r.sense, (Bytes{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0xC0, 0x00, 0x03}));
    // The last window that fits is taken.
    EXPECT_EQ(scsi(2, writeBufferCdb(2, 0x100000 - 100, 100), 0, Bytes(100, 1)).status, 1);
    // Allocation 14: bytes 0-13 only; the area behind stays as it was.
    Request cut;
    cut.target = 2;
    cut.cdb = cdb6(0xEC);  // not a command the drive knows
    cut.senseLength = 14;
    plat::FarPtr block = post(cut);
    // The filler goes in between post and waitFor, so the sense data written on completion lands
    // on top of it. The sense area starts at offset 70, and 33 bytes of filler reach to offset
    // 103, well past the 14 allowed.
    std::memset(plat::memBytes(at(block, 70), 33), 0xEE, 33);
    ASSERT_EQ(waitFor(block), 4);
    const uint8_t* b = plat::memBytes(block, 103);
    EXPECT_EQ(Bytes(b + 70, b + 84), (Bytes{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0}));
    // Offset 84 is 70 + 14, the first byte behind the allocation; a drive that ignored the
    // allocation would overwrite the filler here.
    EXPECT_EQ(b[84], 0xEE);
}

// --- Reprogramming by SCSI ------------------------------------------------------------

TEST_F(SimDriveTest, ImageOfTheDrivesFamilyReprogramsIt) {
    // Target 3 shortens its busy time to 5000 ms while the other two keep the default of 20000, so
    // the key and the default are both timed.
    boot({"2:KMT-4000", "3:KMT-6000,busy-ms=5000", "4:KMT-2000"});
    struct Case {
        uint8_t target;
        int family;
        Bytes command;
        int64_t busyMs;
    };
    // The start command depends on the family: 2 and 3 take WRITE BUFFER mode 5, family 1 takes
    // the vendor command E0 with 1B.
    for (const Case& c : {Case{2, 2, writeBufferCdb(5, 0, 0), 20000}, Case{3, 3, writeBufferCdb(5, 0, 0), 5000},
                          Case{4, 1, cdb6(0xE0, 0x1B), 20000}}) {
        SCOPED_TRACE(int(c.target));
        ASSERT_TRUE(download(c.target, makeImage(c.family, "0555")));
        // Filling the buffer changes nothing by itself; the revision moves only after the start
        // command and the busy time.
        EXPECT_EQ(revisionOf(c.target), "0100");
        const int64_t t0 = plat::clock::nowMs();
        EXPECT_EQ(scsi(c.target, c.command).status, 1);
        // Busy: no selection, no sense.
        Result busy = inquiry(c.target);
        EXPECT_EQ(busy.status, 4);
        // Host status 0x11 is a selection timeout: the drive does not answer at all, so there is
        // no sense data and the 18 bytes stay zero.
        EXPECT_EQ(busy.host, 0x11);
        EXPECT_EQ(busy.sense, Bytes(18, 0));
        // The time already used by the commands is subtracted, so this stops 300 ms before the end
        // of the busy time whatever they took. For 20000 ms the drive is still silent at t0 +
        // 19700, and the 400 ms below carry the clock past the end.
        pass(t0 + c.busyMs - plat::clock::nowMs() - 300);
        EXPECT_EQ(inquiry(c.target).host, 0x11);
        pass(400);
        EXPECT_EQ(revisionOf(c.target), "0555");
        // The new firmware: one unit attention on the next command other than INQUIRY.
        EXPECT_EQ(testUnitReady(c.target).code(), "06-29:00");
        EXPECT_EQ(testUnitReady(c.target).status, 1);
    }
}

TEST_F(SimDriveTest, ImageThatDoesNotFitLeavesTheDriveAsItWas) {
    boot({"2:KMT-4000", "4:KMT-2000", "5:other"});
    Bytes unprintable = makeImage(2, "0555");
    // One byte inside the revision is replaced by a control character, while the rest stays a good
    // family 2 image, so the revision check alone can refuse it.
    unprintable[img::kRevisionAt + 1] = 0x07;
    struct Case {
        const char* name;
        uint8_t target;
        Bytes image;
        Bytes command;
        std::string code;
        uint8_t field;  // sense byte 17
    };
    // The rows separate two kinds of refusal. 26:00 faults the image in the buffer, 24:00 faults
    // the command, as when a family is given the start command of another, even though the image
    // itself fits.
    for (const Case& c :
         {Case{"other family", 2, makeImage(3, "0555"), writeBufferCdb(5, 0, 0), "05-26:00", 8},
          Case{"no image", 2, Bytes(1000, 0x41), writeBufferCdb(5, 0, 0), "05-26:00", 0},
          Case{"unprintable revision", 2, unprintable, writeBufferCdb(5, 0, 0), "05-26:00", 10},
          Case{"family 1 by WRITE BUFFER", 4, makeImage(1, "0555"), writeBufferCdb(5, 0, 0), "05-24:00", 1},
          Case{"family 2 by vendor command", 2, makeImage(2, "0555"), cdb6(0xE0, 0x1B), "05-24:00", 1},
          Case{"other model", 5, {}, cdb6(0xE0, 0x1B), "05-20:00", 0}}) {
        SCOPED_TRACE(c.name);
        // The row for "other" has no image to load, because that model refuses WRITE BUFFER
        // outright, as the last line of this test shows.
        if (!c.image.empty()) {
            ASSERT_TRUE(download(c.target, c.image));
        }
        Result r = scsi(c.target, c.command);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.sense[17], c.field);
        EXPECT_EQ(revisionOf(c.target), "0100");
        EXPECT_EQ(testUnitReady(c.target).status, 1);  // no unit attention
    }
    EXPECT_EQ(scsi(5, writeBufferCdb(2, 0, 10), 0, Bytes(10, 0)).code(), "05-20:00");
}

// The three drives get the same image and command, so the differences afterwards come from their
// keys alone.
TEST_F(SimDriveTest, ReprogrammingKeys) {
    boot({"1:KMT-4000,keep-rev,new-extra=X9", "2:KMT-4000,vanish", "3:KMT-4000,new-extra=EX02"});
    for (uint8_t t : {1, 2, 3}) {
        ASSERT_TRUE(download(t, makeImage(2, "0777")));
        ASSERT_EQ(scsi(t, writeBufferCdb(5, 0, 0)).status, 1);
    }
    // Longer than the default busy time of 20 s, so drives 1 and 3 are back and the silence of
    // drive 2 is no longer plain busyness.
    pass(25000);
    Result kept = inquiry(1);
    // keep-rev holds back only the revision: "0100" stays, while new-extra still takes effect,
    // padded to "X9  ".
    EXPECT_EQ(std::string(kept.data.begin() + 32, kept.data.begin() + 40), "0100X9  ");
    EXPECT_EQ(inquiry(2).host, 0x11);
    pass(600000);
    EXPECT_EQ(inquiry(2).host, 0x11);
    // Even a bus reset does not bring a vanished drive back, unlike a second-scan-only drive,
    // which a reset wakes.
    EXPECT_EQ(reset(2).host, 0x11);
    Result changed = inquiry(3);
    EXPECT_EQ(std::string(changed.data.begin() + 32, changed.data.begin() + 40), "0777EX02");
}

// --- Reprogramming tapes --------------------------------------------------------------

// The buffer as the program lays out a tape: header group, then the groups.
Bytes headerGroup(uint32_t signature, uint32_t kind) {
    // Both numbers are stored high byte first: the shifts run 24, 16, 8, 0, so 0x01020304 would be
    // written as 01 02 03 04. The rest of the group stays zero.
    Bytes h(img::kGroup, 0);
    for (int i = 0; i < 4; ++i) {
        h[img::kSignatureAt + size_t(i)] = uint8_t(signature >> (24 - 8 * i));
        h[img::kTargetKindAt + size_t(i)] = uint8_t(kind >> (24 - 8 * i));
    }
    return h;
}

// Opened in binary so that no byte is translated. A file that cannot be opened gives an empty
// result, which fails the comparison with the expected tape.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SimDriveTest, TapeHoldsTheHeaderGroupThenTheImageGroups) {
    struct Case {
        const char* model;
        int family;
        uint32_t kind;
        Bytes command;
    };
    for (const Case& c :
         {Case{"KMT-2000", 1, 0, cdb6(0xE0, 0x1A)}, Case{"KMT-4000", 2, img::kKindAutoloader, cdb6(0xE0, 0x1A)},
          // Families 2 and 3 get WRITE BUFFER mode 5 in place of the vendor command.
          Case{"KMT-6000", 3, img::kKindDrive, writeBufferCdb(5, 0, 0)}}) {
        SCOPED_TRACE(c.model);
        const std::string tape = file(std::string("tape-") + c.model);
        boot({"2:" + std::string(c.model) + ",tape=" + tape});
        ASSERT_TRUE(download(2, headerGroup(img::signatureOfFamily(c.family), c.kind)));
        const int groups = img::groupsOfFamily(c.family);
        std::vector<Bytes> group;
        // Counting starts at 1 because the header group has already been loaded separately. The
        // groups go to their offsets in the buffer, which need not adjoin, while the tape holds
        // them one after another.
        for (int g = 1; g <= groups; ++g) {
            // A different filler for each group, with its number in the first byte, makes a
            // swapped, missing or shifted group show up in the comparison.
            group.emplace_back(img::kGroup, uint8_t(0x10 * g));
            group.back()[0] = uint8_t(g);
            ASSERT_TRUE(download(2, group.back(), img::kGroupOffsets[g]));
        }
        // The gap behind group 1 is not part of the tape.
        ASSERT_TRUE(download(2, Bytes(100, 0xAB), img::kGroupOffsets[1] + img::kGroup));
        const int64_t t0 = plat::clock::nowMs();
        Request r;
        r.target = 2;
        r.cdb = c.command;
        plat::FarPtr block = post(r);
        // Still pending after 50 s, then done within another 20 s. Together with the 60000 ms
        // check, this places the end of the write between 60 and 70 s.
        EXPECT_EQ(waitFor(block, 50000), 0);
        EXPECT_EQ(waitFor(block, 20000), 1);
        EXPECT_GE(plat::clock::nowMs() - t0, 60000);
        plat::pokeShared(at(block, 1), 0);

        Bytes expected = headerGroup(img::signatureOfFamily(c.family), c.kind);
        // The expected tape is the header followed by the groups without gaps, so the 0xAB bytes
        // loaded behind group 1 must not appear in it.
        for (const Bytes& g : group) expected.insert(expected.end(), g.begin(), g.end());
        EXPECT_EQ(fileBytes(tape), expected);
        // The identity does not change, and REWIND now has a tape to rewind.
        EXPECT_EQ(revisionOf(2), "0100");
        Request rewind;
        rewind.target = 2;
        rewind.cdb = cdb6(0x01);
        block = post(rewind);
        // A rewind that takes more than 15 s shows that the drive has a written tape to wind back;
        // it must end within 10 s more.
        EXPECT_EQ(waitFor(block, 15000), 0);
        EXPECT_EQ(waitFor(block, 10000), 1);
        plat::pokeShared(at(block, 1), 0);
    }
}

TEST_F(SimDriveTest, WrongTapeHeaderOrNoCartridgeIsRefused) {
    // The four drives share one path, so a single check at the end shows that none of them wrote
    // anything.
    const std::string tape = file("never");
    boot({"1:KMT-2000,tape=" + tape, "2:KMT-4000,tape=" + tape, "3:KMT-4000,no-cartridge,tape=" + tape,
          "4:KMT-4000,write-protect,tape=" + tape});
    struct Case {
        const char* name;
        uint8_t target;
        uint32_t signature, kind;
        std::string code;
        // The field pointer as high and low byte: 01 E4 is offset 0x1E4 in the header group, where
        // the signature is refused, and 01 E8 is 0x1E8, where the kind is.
        uint8_t field[2];  // sense bytes 16, 17
    };
    // The last two rows carry a valid header for family 2, so the cartridge is the only reason
    // left to refuse. Kind 0 is wrong for family 2 but is what family 1 needs, where any other
    // kind shown here is refused.
    for (const Case& c :
         {Case{"two families: no signature", 2, 0, 0, "05-26:00", {0x01, 0xE4}},
          Case{"another family's signature", 2, img::kSignatureFamily1, 0, "05-26:00", {0x01, 0xE4}},
          Case{"kind 0 for family 2", 2, img::kSignatureFamily2, 0, "05-26:00", {0x01, 0xE8}},
          Case{"a kind for family 1", 1, img::kSignatureFamily1, img::kKindDrive, "05-26:00", {0x01, 0xE8}},
          Case{"no cartridge", 3, img::kSignatureFamily2, img::kKindDrive, "02-3A:00", {0, 0}},
          Case{"write protected", 4, img::kSignatureFamily2, img::kKindDrive, "07-27:00", {0, 0}}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(download(c.target, headerGroup(c.signature, c.kind)));
        Result r = scsi(c.target, cdb6(0xE0, 0x1A));
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.sense[16], c.field[0]);
        EXPECT_EQ(r.sense[17], c.field[1]);
    }
    EXPECT_FALSE(std::filesystem::exists(tape));
}

// --- Resets and unit attention ------------------------------------------------------------

TEST_F(SimDriveTest, ResetGivesOneUnitAttentionAndWakesASecondScanOnlyDrive) {
    boot({"1:KMT-2000", "2:KMT-2000,second-scan-only"});
    // Until the first reset, a second-scan-only drive behaves like an empty ID: it times out on
    // selection for INQUIRY as well as for TEST UNIT READY.
    EXPECT_EQ(inquiry(2).host, 0x11);
    EXPECT_EQ(testUnitReady(2).host, 0x11);
    EXPECT_EQ(reset(1).status, 1);
    EXPECT_EQ(reset(2).status, 1);
    EXPECT_EQ(reset(5).host, 0x11);  // no drive
    // Both drives must look the same after the reset, whether they were awake before it or not.
    for (uint8_t t : {1, 2}) {
        SCOPED_TRACE(int(t));
        EXPECT_EQ(inquiry(t).status, 1);  // INQUIRY does not take the unit attention
        EXPECT_EQ(testUnitReady(t).code(), "06-29:00");
        EXPECT_EQ(testUnitReady(t).status, 1);
    }
}

TEST_F(SimDriveTest, ResetEndsWhatTheDriveWasDoing) {
    boot({"1:KMT-2000,hang=00"});
    Request tur;
    tur.target = 1;
    tur.cdb = cdb6(0x00);
    plat::FarPtr block = post(tur, 50);  // a block of its own
    // hang=00 keeps TEST UNIT READY pending, so the reset below finds a command in progress.
    EXPECT_EQ(waitFor(block, 1000), 0);
    EXPECT_EQ(reset(1).status, 1);
    // The status is read directly, without running the clock: the hung command must already be
    // finished when the reset returns.
    EXPECT_EQ(status(block), 2);  // aborted
}

// --- Keys that make drives misbehave ----------------------------------------------------------

TEST_F(SimDriveTest, FailWriteRejectHangAndLate) {
    // Each drive has its own kind of misbehaviour, so one cannot hide another. Drive 1 uses the
    // default sense with a count of 2, drive 2 a sense of its own on the first write.
    boot({"1:KMT-2000,fail-write=2", "2:KMT-2000,fail-write=1:03-0C:00", "3:KMT-2000,reject=3B,reject=12",
          "4:KMT-2000,hang=12", "5:KMT-2000,late=00:700"});
    const Bytes data(64, 0x5A);
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) results.push_back(scsi(1, writeBufferCdb(2, 0, 64), 0, data).status);
    EXPECT_EQ(results, (std::vector<int>{1, 4, 1}));  // only the K-th
    Result failed = scsi(2, writeBufferCdb(2, 0, 64), 0, data);
    EXPECT_EQ(failed.code(), "03-0C:00");
    EXPECT_EQ(failed.target, 2);

    EXPECT_EQ(scsi(3, writeBufferCdb(2, 0, 64), 0, data).code(), "05-20:00");
    EXPECT_EQ(inquiry(3).code(), "05-20:00");
    // Only the opcodes listed are refused; a command that is not in the set still works on the
    // same drive.
    EXPECT_EQ(testUnitReady(3).status, 1);

    Request hung;
    hung.target = 4;
    hung.cdb = cdb6(0x12, 0, 36);
    hung.dataIn = 36;
    // INQUIRY normally ends within a few milliseconds, so 60 s without an answer means the command
    // will not complete by itself.
    EXPECT_EQ(waitFor(post(hung), 60000), 0);
    EXPECT_EQ(testUnitReady(4).status, 1);  // the next command, after the withdrawal

    Request late;
    late.target = 5;
    late.cdb = cdb6(0x00);
    const int64_t t0 = plat::clock::nowMs();
    plat::FarPtr block = post(late);
    EXPECT_EQ(waitFor(block), 1);
    EXPECT_GE(plat::clock::nowMs() - t0, 700);
    // The upper bound shows that the delay is applied once and with little on top: 700 ms plus
    // less than 20 ms.
    EXPECT_LT(plat::clock::nowMs() - t0, 720);
}

// truncate=K:BYTES:FILE cuts the file when the K-th WRITE BUFFER in mode 2
// arrives, before that command completes; a failing K-th write counts.
TEST_F(SimDriveTest, TruncateCutsTheFileAtTheKthWrite) {
    const std::filesystem::path& dir = support::testDirectory();
    const auto file = dir / "fw.img", other = dir / "other.img";
    // The temporary stream is destroyed at the end of each pass, which closes the file, so its
    // 1000 bytes are on disk before the drives start.
    for (const auto& f : {file, other}) std::ofstream(f, std::ios::binary) << std::string(1000, 'x');
    boot({"1:KMT-2000,truncate=2:300:" + file.string(), "2:KMT-2000,fail-write=1,truncate=1:0:" + other.string()});
    const Bytes data(64, 0x5A);
    EXPECT_EQ(scsi(1, writeBufferCdb(2, 0, 64), 0, data).status, 1);
    EXPECT_EQ(std::filesystem::file_size(file), 1000u);
    EXPECT_EQ(scsi(1, writeBufferCdb(5, 0, 0)).code(), "05-24:00");  // mode 5 does not count
    EXPECT_EQ(std::filesystem::file_size(file), 1000u);
    // The second write in mode 2, although it is the third WRITE BUFFER the drive receives,
    // because the refused mode 5 command in between is not counted.
    EXPECT_EQ(scsi(1, writeBufferCdb(2, 64, 64), 0, data).status, 1);
    EXPECT_EQ(std::filesystem::file_size(file), 300u);
    // fail-write and truncate both strike on the first write here. The command fails with the
    // default sense, and the file is still cut to 0 bytes.
    EXPECT_EQ(scsi(2, writeBufferCdb(2, 0, 64), 0, data).code(), "04-44:00");
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
}

TEST_F(SimDriveTest, WriteBufferLengthMustMatchTheBlock) {
    boot({"2:KMT-2000"});
    // The CDB asks for 100 bytes, the block carries 60.
    Result r = scsi(2, writeBufferCdb(2, 0, 100), 0, Bytes(60, 1));
    EXPECT_EQ(r.status, 4);
    // Host status 0x12 reports a data overrun or underrun: the fault lies in the transfer, not in
    // the CDB, so it is not reported as an invalid field.
    EXPECT_EQ(r.host, 0x12);
    Request id;
    id.target = 2;
    id.cdb = writeBufferCdb(2, 0, 10);
    // Only the buffer ID is wrong here; the lengths agree at 10 bytes, so the refusal cannot come
    // from the mismatch tested above.
    id.cdb[2] = 1;  // buffer ID 1
    id.dataOut = Bytes(10, 1);
    EXPECT_EQ(run(id).code(), "05-24:00");
}

TEST_F(SimDriveTest, TypicalLatenciesStayWellUnderThePollingLimit) {
    boot({"2:KMT-6000"});
    struct Case {
        const char* name;
        Bytes cdb;
        Bytes data;
        int64_t lo, hi;  // ms from post to completion
    };
    for (const Case& c :
         {Case{"INQUIRY", cdb6(0x12, 0, 36), {}, 2, 5}, Case{"TEST UNIT READY", cdb6(0x00), {}, 2, 5},
          Case{"WRITE BUFFER of a chunk", writeBufferCdb(2, 0, img::kChunk), Bytes(img::kChunk, 3), 25, 40}}) {
        SCOPED_TRACE(c.name);
        Request r;
        r.target = 2;
        r.cdb = c.cdb;
        r.dataOut = c.data;
        // TEST UNIT READY has no data in either direction, so an empty data field is not enough to
        // ask for input; the opcode decides.
        r.dataIn = c.data.empty() && c.cdb[0] == 0x12 ? 36 : 0;
        const int64_t t0 = plat::clock::nowMs();
        plat::FarPtr block = post(r);
        // Let the clock run in 1 ms steps to see when the status turns.
        while (plat::memBytes(block, 2)[1] == 0 && plat::clock::nowMs() - t0 < 1100) plat::clock::advance(1);
        // The clock moved in steps of 1 ms, so this is exact to the millisecond. The loop gives up
        // after 1100 ms, and a request that never completes then fails the upper bound instead of
        // hanging the test.
        const int64_t took = plat::clock::nowMs() - t0;
        EXPECT_GE(took, c.lo);
        EXPECT_LE(took, c.hi);
        plat::pokeShared(at(block, 1), 0);
    }
}

}  // namespace
}  // namespace aspi_test
