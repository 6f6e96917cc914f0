// SPDX-License-Identifier: MIT
// The ASPI manager link and request block access.
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

using ScsiLinkTest = ProgramTest;

TEST_F(ScsiLinkTest, EntryAddressLineShowsSegmentOffsetAndStoredBytes) {
    boot();
    const int code = plat::testing::runProgram([] {
        takeBlocks();
        clearScreen();
        linkAspi();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(row(1), "aspi entry address: 0C5A 0012 (12005A0C)");
    // The entry point overwrote bytes 0-3; the rest of the name and its end stay.
    EXPECT_EQ(bytesAt(AspiLink, kAspiLinkSize),
              (std::vector<uint8_t>{0x12, 0x00, 0x5A, 0x0C, 'M', 'G', 'R', '$', 0}));
}

struct HaltCase {
    const char* name;
    const char* aspi;
    const char* fault;
    int stepRow;  // the row that shows the failing step
    const char* step;
    const char* haltLine;
};

class ScsiLinkHaltTest : public ProgramTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(ScsiLinkHaltTest, FailingStepIsShownThenHalts) {
    const HaltCase& c = GetParam();
    Rig rig;
    rig.aspi = c.aspi;
    rig.aspiFault = c.fault;
    rig.keys = "\r\r";  // Enter after the step's line, Enter at the halt line
    boot(rig);
    bool returned = false;
    const int code = plat::testing::runProgram([&] {
        takeBlocks();
        clearScreen();
        linkAspi();
        returned = true;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(returned);
    EXPECT_EQ(row(c.stepRow), c.step);
    // The halt line as it stood while the program waited for Enter.
    const auto screens = keyWaitScreens();
    ASSERT_EQ(screens.size(), 2u);
    ASSERT_GE(screens[1].size(), 22u);
    EXPECT_EQ(screens[1][21], c.haltLine);
    for (const auto& e : finishTrace()) EXPECT_NE(e.event, "post") << "a request was posted";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ScsiLinkHaltTest,
    ::testing::Values(
        HaltCase{"NoManager", "none", "", 1, "Open error", " Halt!  Can not open ASPI. Push Enter"},
        HaltCase{"OpenFails", "sim", "open", 1, "Open error", " Halt!  Can not open ASPI. Push Enter"},
        HaltCase{"IoctlFails", "sim", "ioctl", 1, "I/O error", " Halt!  I/O error. Push Enter"},
        // The entry line is written before the close.
        HaltCase{"CloseFails", "sim", "close", 2, "Close error", " Halt!  Can not close ASPI. Push Enter"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ScsiLinkTest, BlockBytesReadFromMemoryUnsigned) {
    boot();
    plat::testing::runProgram([] {
        takeBlocks();
        selectSrb(3);
        EXPECT_EQ(currentSrb, srbs[3]);
        srbPut(currentSrb, 102, 0x82);
        EXPECT_EQ(srbGet(currentSrb, 102), 130);
        // Every read goes to memory: a byte changed behind the program's back shows.
        plat::pokeByte(plat::FarPtr{uint16_t(srbs[3].offset + 1), srbs[3].segment}, 0x04);
        EXPECT_EQ(srbGet(currentSrb, 1), 4);
        EXPECT_EQ(plat::memBytes(srbs[3], plat::srb::kSize)[102], 0x82);
    });
}

}  // namespace
}  // namespace quenda_test
