// SPDX-License-Identifier: MIT
// The run sequence up to the command line: the start-up report, the heap
// blocks in their order and places, the banner.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "state/state.h"
#include "platform/services.h"
#include "support/console_machine.h"

namespace {

using plat::linearOf;
using plat::testing::rowText;
using plat::testing::runProgram;

TEST(Startup, ReportBannerAndBlocksBeforeTheCommandLineEnds) {
    quenda_test::MachineSetup setup;
    setup.args = {"-t", "-e1"};  // rejected after the banner: no drive family
    quenda_test::bootProgramMachine(setup);
    const int64_t freeAtStart = plat::heapFreeTotal();
    ASSERT_EQ(runProgram([] { quendaMain(); }), 0);

    EXPECT_EQ(rowText(1).substr(0, 10), "Disk size:");
    EXPECT_EQ(rowText(1).substr(rowText(1).size() - 6), " bytes");
    EXPECT_GE(rowText(1).size(), 10u + 9u + 6u);
    EXPECT_EQ(rowText(2).substr(0, 10), "Free area:");
    EXPECT_EQ(rowText(3), "Acquired  Memory :263366");
    EXPECT_EQ(rowText(4), "Remaining Memory :" + std::to_string(freeAtStart - 263366));
    EXPECT_EQ(rowText(5), "Welcome to ORVA DDS QUENDA version 3a20");
    const std::string banner = rowText(6);
    ASSERT_EQ(banner.size(), 10u + 67u);  // the notice ends in a non-blank
    EXPECT_EQ(banner.find_first_not_of(' '), 36u);
    EXPECT_EQ(rowText(7), "Invalid parameter !");
    EXPECT_EQ(rowText(8), "Drive is not defined (-d? )");

    // The image buffers first, entry 6 lowest, back to back; then the request
    // blocks from target 6 down to 0, the link, the templates, the inquiry data.
    const uint32_t base = linearOf(ImageBuffers[6]);
    for (int entry = 6; entry >= 0; --entry)
        EXPECT_EQ(linearOf(ImageBuffers[entry]), base + uint32_t(6 - entry) * kImageBufferSize) << entry;
    uint32_t last = linearOf(ImageBuffers[0]) + kImageBufferSize - 1;
    const plat::FarPtr after[] = {srbs[6], srbs[5], srbs[4],  srbs[3],          srbs[2],
                                  srbs[1], srbs[0], AspiLink, commandTemplates, InquiryData};
    for (const plat::FarPtr p : after) {
        EXPECT_GT(linearOf(p), last);
        last = linearOf(p);
    }
    EXPECT_LE(plat::heapFreeTotal(), freeAtStart - (7 * 32768 + 7 * 103 + 9 + 1078 + 41));
}

TEST(Startup, ShortHeapEndsBeforeAnyBlockAndBeforeTheBanner) {
    const struct {
        long long heap;
        const char* remaining;
        bool enough;
    } cases[] = {{263366, "Remaining Memory :0", true},
                 {263000, "Remaining Memory :-366", false},
                 {0, "Remaining Memory :-263366", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heap);
        quenda_test::MachineSetup setup;
        setup.heapBytes = c.heap;
        setup.args = {"x"};  // rejected after the banner
        quenda_test::bootProgramMachine(setup);
        ASSERT_EQ(plat::heapFreeTotal(), uint32_t(c.heap));
        ASSERT_EQ(runProgram([] { quendaMain(); }), 0);
        EXPECT_EQ(rowText(3), "Acquired  Memory :263366");
        EXPECT_EQ(rowText(4), c.remaining);
        if (c.enough) {
            EXPECT_EQ(rowText(5), "Welcome to ORVA DDS QUENDA version 3a20");
            EXPECT_NE(linearOf(InquiryData), 0u);
        } else {
            EXPECT_EQ(rowText(5), "Not enough memory");
            EXPECT_EQ(rowText(6), "");
            EXPECT_EQ(linearOf(ImageBuffers[6]), 0u);
        }
    }
}

}  // namespace
