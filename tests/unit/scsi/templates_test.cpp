// SPDX-License-Identifier: MIT
// Command templates and request block preparation.
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A far pointer is stored low byte first, offset before segment: offset 0xABCD in segment 0x1234
// gives CD AB 34 12.
Bytes ptrBytes(plat::FarPtr p) {
    return {uint8_t(p.offset & 0xFF), uint8_t(p.offset >> 8), uint8_t(p.segment & 0xFF), uint8_t(p.segment >> 8)};
}

// A 22-byte template: CDB length, flags 0, buffer pointer, data length, CDB.
Bytes tplBytes(uint8_t cdbLength, Bytes ptr, uint32_t dataLength, Bytes cdb) {
    // Starting from zeros fixes the flags byte and the tail behind a short CDB: six command bytes
    // fill 10 to 15 and leave 16 to 21 zero. The CDB may hold at most 12 bytes, since nothing
    // checks the index.
    Bytes t(22, 0);
    t[0] = cdbLength;
    for (size_t i = 0; i < ptr.size(); ++i) t[2 + i] = ptr[i];
    // The data length is little-endian, so 31658 (0x7BAA) becomes AA 7B 00 00, while the CDBs
    // below carry the same number high byte first as 7B AA.
    for (int i = 0; i < 4; ++i) t[6 + i] = uint8_t(dataLength >> (8 * i));
    for (size_t i = 0; i < cdb.size(); ++i) t[10 + i] = cdb[i];
    return t;
}

class ScsiTemplatesTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        boot();
    }
};

TEST_F(ScsiTemplatesTest, BuiltTemplatesOfEveryTarget) {
    plat::testing::runProgram([&] {
        takeBlocks();
        // Two lengths show that the setting reaches both the template's data length and byte 4 of
        // the INQUIRY command.
        for (uint8_t inquiryLength : {uint8_t(36), uint8_t(40)}) {
            SCOPED_TRACE(int(inquiryLength));
            Settings.inquiryLength = inquiryLength;
            // Filling the table with 0xEE first exposes any byte the build fails to write,
            // including the zeros, so even the blank slot has to be cleared.
            std::memset(plat::memBytes(commandTemplates, kTemplatesSize), 0xEE, kTemplatesSize);
            buildAllTemplates();
            const Bytes none(4, 0);
            // The position in this list is the slot number, and each target must hold the same
            // seven entries.
            const std::vector<Bytes> expected = {
                tplBytes(6, none, 0, {0x00, 0, 0, 0, 0, 0}),
                tplBytes(6, none, 0, {0x01, 0, 0, 0, 0, 0}),
                tplBytes(6, ptrBytes(InquiryData), inquiryLength, {0x12, 0, 0, 0, inquiryLength, 0}),
                tplBytes(10, ptrBytes(ImageBuffers[6]), 31658, {0x3B, 0x02, 0, 0, 0x7B, 0xAA, 0, 0x7B, 0xAA, 0}),
                tplBytes(6, none, 0, {0xE0, 0x1B, 0, 0, 0, 0}),
                Bytes(22, 0),
                tplBytes(6, none, 0, {0x1B, 0, 0, 0, 0, 0}),
            };
            for (uint8_t t = 0; t < 7; ++t) {
                for (uint8_t s = 0; s < 7; ++s) {
                    // A target's row is 7 slots of 22 bytes, 154 in all, so target 2, slot 3 lies
                    // 2 * 154 + 3 * 22 = 374 bytes into the table.
                    const plat::FarPtr at{uint16_t(commandTemplates.offset + t * 154 + s * 22),
                                          commandTemplates.segment};
                    EXPECT_EQ(templateAt(t, s), at);
                    EXPECT_EQ(bytesAt(at, 22), expected[s]) << "target " << int(t) << " slot " << int(s);
                }
            }
        }
    });
}

TEST_F(ScsiTemplatesTest, WriteBufferWindowAndItsRequestBlock) {
    plat::testing::runProgram([] {
        takeBlocks();
        buildAllTemplates();
        resetAllSrbs();
        // The buffer offset 126632 is 4 * 31658, or 0x01EEA8, which appears as 01 EE A8 in CDB
        // bytes 3 to 5.
        setWriteBufferWindow(2, 3, 31658, 126632);
        const Bytes cdb = {0x3B, 0x02, 0x00, 0x01, 0xEE, 0xA8, 0x00, 0x7B, 0xAA, 0x00};
        EXPECT_EQ(bytesAt(templateAt(2, 3), 22), tplBytes(10, ptrBytes(ImageBuffers[3]), 31658, cdb));
        EXPECT_EQ(chosenBuffer, ImageBuffers[3]);
        // Offset bits above 23 are dropped; the length is written both ways.
        setWriteBufferWindow(2, 0, 0x1234, 0x01ABCDEF);
        EXPECT_EQ(bytesAt(templateAt(2, 3), 22), tplBytes(10, ptrBytes(ImageBuffers[0]), 0x1234,
                                                          {0x3B, 0x02, 0, 0xAB, 0xCD, 0xEF, 0, 0x12, 0x34, 0}));
        // Other targets keep their default window.
        EXPECT_EQ(bytesAt(templateAt(1, 3), 22), tplBytes(10, ptrBytes(ImageBuffers[6]), 31658,
                                                          {0x3B, 0x02, 0, 0, 0x7B, 0xAA, 0, 0x7B, 0xAA, 0}));
    });
}

TEST_F(ScsiTemplatesTest, ResetBlockHoldsOnlyTheExecuteFields) {
    Settings.adapterNo = 3;
    plat::testing::runProgram([] {
        takeBlocks();
        // With every byte at 0xFF beforehand, the zeros expected below prove that the reset clears
        // the whole block.
        std::memset(plat::memBytes(srbs[5], plat::srb::kSize), 0xFF, plat::srb::kSize);
        resetSrb(5);
        EXPECT_EQ(currentSrb, srbs[5]);
        Bytes expected(103, 0);
        expected[0] = 2;
        expected[2] = 2;  // adapterNo - 1
        expected[8] = 5;
        expected[14] = 19;
        EXPECT_EQ(bytesAt(srbs[5], plat::srb::kSize), expected);
    });
}

TEST_F(ScsiTemplatesTest, LoadCommandCopiesTemplateAndLeavesTheRest) {
    plat::testing::runProgram([] {
        takeBlocks();
        buildAllTemplates();
        resetAllSrbs();
        uint8_t* block = plat::memBytes(srbs[1], plat::srb::kSize);
        // This must follow resetAllSrbs, which would otherwise wipe the marker bytes.
        for (int i = 64; i < 103; ++i) block[i] = 0xEE;  // an earlier CDB and sense data
        // A leftover status: the expected block has 0 here, so loading a command must clear it.
        block[1] = 0x04;
        setWriteBufferWindow(1, 2, 31658, 31658);
        // Only the target and the opcode are passed; the result must reflect the window just set
        // for buffer 2.
        loadCommand(1, 0x3B);
        EXPECT_EQ(currentSrb, srbs[1]);
        Bytes expected(103, 0);
        expected[0] = 2;
        expected[8] = 1;
        expected[14] = 19;
        const Bytes len = {0xAA, 0x7B, 0, 0};
        std::copy(len.begin(), len.end(), expected.begin() + 10);
        const Bytes ptr = ptrBytes(ImageBuffers[2]);
        std::copy(ptr.begin(), ptr.end(), expected.begin() + 15);
        expected[23] = 10;
        const Bytes cdb = {0x3B, 0x02, 0x00, 0x00, 0x7B, 0xAA, 0x00, 0x7B, 0xAA, 0x00};
        std::copy(cdb.begin(), cdb.end(), expected.begin() + 64);
        // Just the ten CDB bytes are copied, so the marker survives from byte 74 onwards.
        for (int i = 74; i < 103; ++i) expected[i] = 0xEE;
        EXPECT_EQ(bytesAt(srbs[1], plat::srb::kSize), expected);

        // A shorter command takes the new length; the old bytes behind it stay.
        loadCommand(1, 0x00);
        block = plat::memBytes(srbs[1], plat::srb::kSize);
        EXPECT_EQ(block[23], 6);
        // The new command moves no data, so the write's length and buffer pointer must be
        // overwritten with zeros, not left standing.
        EXPECT_EQ(Bytes(block + 10, block + 14), Bytes(4, 0));
        EXPECT_EQ(Bytes(block + 15, block + 19), Bytes(4, 0));
        EXPECT_EQ(block[14], 19);
        // The first six bytes are the new command; the last four are bytes 6 to 9 of the previous
        // write CDB.
        EXPECT_EQ(Bytes(block + 64, block + 74), (Bytes{0, 0, 0, 0, 0, 0, 0x00, 0x7B, 0xAA, 0x00}));
    });
}

TEST_F(ScsiTemplatesTest, LongInquiryGoesOutWithItsLength) {
    Rig rig;
    rig.drives = {"2:KMT-2000"};
    boot(rig);
    // The length enters the template when it is built, so it is set before the program starts.
    Settings.inquiryLength = 40;
    plat::testing::runProgram([] {
        startUp();
        EXPECT_EQ(runCommand(2, 0x12, 10), 1);
    });
    // Without this flag the test would pass when no INQUIRY was posted, as the checks in the loop
    // would never run.
    bool seen = false;
    for (const auto& e : finishTrace()) {
        // The CDB is traced as hex text, and rfind from position 0 tests for the prefix 12; a
        // length of 40 shows up there as 28.
        if (e.event == "post" && e.target == 2 && e.cdb.rfind("12", 0) == 0) {
            EXPECT_EQ(e.cdb, "120000002800");
            EXPECT_EQ(e.length, 40);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quenda_test
