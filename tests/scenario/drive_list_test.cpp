// --list-drives and --rehearse through the binary: the list of the simulated
// bus, that listing runs nothing and writes no record, and what a rehearsal
// or a listing refuses before anything starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using namespace scenario;

size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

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

TEST(DriveList, ABusWithoutDrivesSaysSoOnStandardErrorAndStillEndsWell) {
    TempDir dir;
    const RunResult r = runQuenda({"--screen=none", "--aspi=sim", "--list-drives"}, dir.path(), RunOptions{});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "-a1       host adapter \"SIM SCSI BUS 1\", SCSI ID 7\n");
    EXPECT_NE(r.err.find("the simulated bus has no drive"), std::string::npos) << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
}

TEST(DriveList, WhatCannotBeListedOrRehearsedEndsWithOneLineAndCode2) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--rehearse", "--aspi=sim"}, "--rehearse rehearses the drives of a real transport"},
        {{"--rehearse", "--aspi=none"}, "--rehearse rehearses the drives of a real transport"},
        {{"--rehearse", "--aspi=sg", "--drive=4:KMT-6000"}, "--drive cannot be given with it"},
        {{"--rehearse", "--drive=4:KMT-6000"}, "--drive cannot be given with it"},
        {{"--rehearse", "--aspi=sg", "--adapters=2"}, "--adapters cannot be given with it"},
        {{"--rehearse", "--aspi=scsi"}, "--aspi must be none, sim, sg or iscsi:URL[,URL...]"},
        {{"--list-drives", "--rehearse", "--aspi=sg"}, "--list-drives and --rehearse cannot be given together"},
        {{"--list-drives", "--aspi=none"}, "--aspi=none has no devices to list"},
        {{"--list-drives", "--aspi=sg", "--drive=4:KMT-6000"}, "--drive describes a simulated drive"},
        {{"--list-drives", "--aspi=sg", "--clock=virtual"}, "--clock=virtual works only with the simulated bus"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> args{"--screen=none", "--speaker=off", "--trace=trace.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--", "-s", "-e3", "-d6", "-ffw.img"});
        std::string all;
        for (const auto& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        const RunResult r = runQuenda(args, dir.path(), RunOptions{});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(fs::exists(dir.path() / "trace.json"));
    }
}

}  // namespace
