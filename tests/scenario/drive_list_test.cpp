// --list-drives through the binary: the list of the simulated bus, and that
// listing runs nothing and writes no record (what it refuses, and what
// --rehearse refuses, is in transport_choice_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using namespace scenario;

TEST(DriveList, TheSimulatedBusIsListedAndNothingRunsOrIsRecorded) {
    TempDir dir;
    const RunResult r = runQuenda(
        {"--screen=none", "--speaker=off", "--clock=virtual", "--adapters=2", "--trace=trace.json",
         "--transcript=transcript.json", "--snapshots=snapshots.txt", "--drive=4:KMT-6000,rev=0100",
         "--drive=0:other,vendor=ATA,product=SAMSUNG%20SSD,rev=1B6Q", "--drive=2:KMT-2000,adapter=2",
         "--list-drives", "--", "-s", "-e3", "-d6", "-ffw.img"},
        dir.path(), RunOptions{});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "-a1       host adapter \"SIM SCSI BUS 1\", SCSI ID 7\n"
              "-a1 -id0  SIM SCSI BUS 1 ID 0  \"ATA\" \"SAMSUNG SSD\" \"1B6Q\"\n"
              "-a1 -id4  SIM SCSI BUS 1 ID 4  \"KESTREL\" \"KMT-6000\" \"0100\"\n"
              "-a2       host adapter \"SIM SCSI BUS 2\", SCSI ID 7\n"
              "-a2 -id2  SIM SCSI BUS 2 ID 2  \"KESTREL\" \"KMT-2000\" \"0100\"\n");
    EXPECT_EQ(r.err, "");
    // The program never started: no screen, no request, no record file.
    for (const char* record : {"trace.json", "transcript.json", "snapshots.txt"})
        EXPECT_FALSE(fs::exists(dir.path() / record)) << record;
}

// The bus was reached and has no drive: exit code 1, for a script to tell
// from a list with drives (0) and from a transport it could not reach (3).
TEST(DriveList, ABusWithoutDrivesSaysSoOnStandardErrorAndEndsWithOne) {
    TempDir dir;
    const RunResult r = runQuenda({"--screen=none", "--aspi=sim", "--list-drives"}, dir.path(), RunOptions{});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "-a1       host adapter \"SIM SCSI BUS 1\", SCSI ID 7\n");
    EXPECT_NE(r.err.find("the simulated bus has no drive"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
