// SPDX-License-Identifier: MIT
// The start of every run through the built binary, headless on the virtual
// clock: the disk and memory report, the banner, the usage text and the
// memory check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using scenario::readSnapshots;
using scenario::runQuenda;
using scenario::TempDir;

const std::vector<std::string> kUsage = {
    "USAGE: QUENDA -a1 -t -e1 -d2 -f...",
    "----------------------------------",
    "-a#  : Adapter number (default:a1)",
    "-t   : Make Drive firmware reprograming tape",
    "-ta  : Make AutoLoader firmware reprograming tape",
    "-s   : Change drive firmware by SCSI",
    "-e1  : Pelor code (KMT-2000) file (default)",
    "-e2  : Vimsy code (KMT-4000) file",
    "-e3  : Zarik code (KMT-6000) file",
    "-d2  : KMT-2000 drive (default) {-d4:KMT-4000, -d6:KMT-6000}",
    "-f   : file name (-ffile_name)",
    "-id# : # is SCSI ID (default:auto search)",
    "-dr  : Disable SCSI bus reset (default=Enable)",
    "-li  : Long inquiry",
    "Example,",
    "QUENDA -a1 -t -e1 -d2 -id4 -f0330.STD  :Pelor firmware tape",
    "QUENDA -a1 -t -e2 -d2 -id5 -f0195.ORV  :Vimsy firmware tape",
    "QUENDA -a1 -t -e3 -d2 -id6 -f0123.ORV  :Zarik firmware tape",
    "QUENDA -a1 -s -e3 -d6 -fa:\\0123.ORV    :SCSI reprogram 6000",
    "QUENDA -a1 -ta -e2 -d2 -id5 -fA015.ORV :AutoLoader firmware tape",
};

const std::string kBanner1 = "Welcome to ORVA DDS QUENDA version 3a20";

// "Disk size:" / "Free area:", a number right-aligned in 9 columns or more, " bytes".
void expectDiskLine(const std::string& row, const std::string& head) {
    ASSERT_GE(row.size(), head.size() + 9 + 6) << row;
    EXPECT_EQ(row.substr(0, head.size()), head);
    EXPECT_EQ(row.substr(row.size() - 6), " bytes");
    const std::string field = row.substr(head.size(), row.size() - head.size() - 6);
    const size_t digits = field.find_first_not_of(' ');
    ASSERT_NE(digits, std::string::npos) << row;
    EXPECT_TRUE(field.size() == 9 || digits == 0) << "field of 9 or the number in full: " << row;
    EXPECT_EQ(field.substr(digits).find_first_not_of("-0123456789"), std::string::npos) << row;
}

TEST(StartupScenario, NoArgumentsShowReportBannerAndUsage) {
    TempDir dir;
    const auto snapshots = dir.file("screens.txt");
    const auto run =
        runQuenda({"--screen=none", "--clock=virtual", "--snapshots=" + snapshots.string()}, dir.path());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto screens = readSnapshots(snapshots);
    ASSERT_EQ(screens.size(), 1u);  // no key wait, only the end
    const auto& s = screens[0];
    EXPECT_EQ(s.reason, "end");
    // 4 report lines, 2 banner lines and 20 usage lines, each ended, in the
    // 24-row window: the first three report lines have scrolled away.
    EXPECT_EQ(s.row(1).substr(0, 18), "Remaining Memory :");
    EXPECT_EQ(s.row(2), kBanner1);
    EXPECT_EQ(s.row(3), std::string(36, ' ') + "(C) ORVA firmware changer for DDS drives.");
    for (size_t i = 0; i < kUsage.size(); ++i) EXPECT_EQ(s.row(4 + int(i)), kUsage[i]) << "usage line " << i + 1;
    EXPECT_EQ(s.row(24), "");
    EXPECT_EQ(s.row(25), "");
    // The last screen stays readable after the end: printed on standard output.
    std::string expectedTail;
    for (const auto& line : kUsage) expectedTail += line + "\n";
    ASSERT_GE(run.out.size(), expectedTail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - expectedTail.size()), expectedTail);
}

TEST(StartupScenario, MemoryCheckAgainst263366Bytes) {
    const struct {
        const char* heap;
        const char* remaining;
        bool enough;
    } cases[] = {{"263366", "Remaining Memory :0", true}, {"263000", "Remaining Memory :-366", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heap);
        TempDir dir;
        const auto snapshots = dir.file("screens.txt");
        // "-t -e1" stops at the command line, after the banner.
        const auto run = runQuenda({"--screen=none", "--clock=virtual", std::string("--heap=") + c.heap,
                                    "--snapshots=" + snapshots.string(), "-t", "-e1"},
                                   dir.path());
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto screens = readSnapshots(snapshots);
        ASSERT_EQ(screens.size(), 1u);
        const auto& s = screens[0];
        expectDiskLine(s.row(1), "Disk size:");
        expectDiskLine(s.row(2), "Free area:");
        EXPECT_EQ(s.row(3), "Acquired  Memory :263366");
        EXPECT_EQ(s.row(4), c.remaining);
        if (c.enough) {
            EXPECT_EQ(s.row(5), kBanner1);
            EXPECT_EQ(s.row(7), "Invalid parameter !");
            EXPECT_EQ(s.row(8), "Drive is not defined (-d? )");
        } else {
            EXPECT_EQ(s.row(5), "Not enough memory");
            for (int row = 6; row <= 25; ++row) EXPECT_EQ(s.row(row), "") << row;
        }
    }
}

}  // namespace
