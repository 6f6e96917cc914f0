// SPDX-License-Identifier: MIT
// --list-drives through the binary: the list of the simulated bus, and that
// listing runs nothing and writes no record (what it refuses, and what
// --rehearse refuses, is in transport_choice_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "scenario_util.h"
#include "support/json_tree.h"

namespace {

using namespace scenario;

TEST(DriveList, TheSimulatedBusIsListedAndNothingRunsOrIsRecorded) {
    TempDir dir;
    const RunResult r =
        runQuenda({"--screen=none", "--speaker=off", "--clock=virtual", "--adapters=2", "--trace=trace.json",
                   "--transcript=transcript.json", "--snapshots=snapshots.txt", "--drive=4:KMT-6000,rev=0100",
                   "--drive=0:other,vendor=ATA,product=SAMSUNG%20SSD,rev=1B6Q", "--drive=2:KMT-2000,adapter=2",
                   "--list-drives", "--", "-s", "-e3", "-d6", "-ffw.img"},
                  dir.path(), RunOptions{});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "-a1       host adapter \"SIM SCSI BUS 1\", SCSI ID 7\n"
              "-a1 -id0  SIM SCSI BUS 1 ID 0  \"ATA\" \"SAMSUNG SSD\" \"1B6Q\" serial \"SIMA1ID0\"\n"
              "-a1 -id4  SIM SCSI BUS 1 ID 4  \"KESTREL\" \"KMT-6000\" \"0100\" serial \"SIMA1ID4\"\n"
              "-a2       host adapter \"SIM SCSI BUS 2\", SCSI ID 7\n"
              "-a2 -id2  SIM SCSI BUS 2 ID 2  \"KESTREL\" \"KMT-2000\" \"0100\" serial \"SIMA2ID2\"\n");
    EXPECT_EQ(r.err, "");
    // The program never started: no screen, no request, no record file.
    for (const char* record : {"trace.json", "transcript.json", "snapshots.txt"})
        EXPECT_FALSE(fs::exists(dir.path() / record)) << record;
}

// --list-drives=json: one document that a strict reader takes whole, with
// what the text list of the same bus shows, and nothing else on standard
// output.
TEST(DriveList, TheJsonListOfTheSimulatedBusMatchesTheTextList) {
    TempDir dir;
    const std::vector<std::string> bus{"--screen=none",
                                       "--clock=virtual",
                                       "--adapters=2",
                                       "--drive=4:KMT-6000,rev=0100,serial=HU%20004",
                                       "--drive=0:other,vendor=A%22B%5C,product=SSD",
                                       "--drive=2:KMT-2000,adapter=2"};
    std::vector<std::string> args = bus;
    args.push_back("--list-drives=json");
    const RunResult r = runQuenda(args, dir.path(), RunOptions{});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json::Value doc;
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out;
    EXPECT_EQ(doc["transport"].text, "sim");
    ASSERT_EQ(doc["adapters"].items.size(), 2u);
    EXPECT_EQ(doc["adapters"].items[0]["name"].text, "SIM SCSI BUS 1");
    EXPECT_EQ(doc["adapters"].items[0]["scsi_id"].integer(), 7);
    EXPECT_EQ(doc["left_out"].items.size(), 0u);
    EXPECT_EQ(doc["transport_failures"].items.size(), 0u);
    EXPECT_EQ(doc["hint"].kind, json::Value::Null);

    // Each drive of the document, written the way the text list writes it,
    // is a line of the text list, in the same order.
    args = bus;
    args.push_back("--list-drives");
    const RunResult listed = runQuenda(args, dir.path(), RunOptions{});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto label = [](std::string text) {
        text.resize(std::max<size_t>(text.size() + 1, 10), ' ');
        return text;
    };
    std::string fromJson;
    for (const auto& a : doc["adapters"].items) {
        const std::string number = std::to_string(a["adapter"].integer());
        fromJson += label("-a" + number) + "host adapter \"" + a["name"].text + "\", SCSI ID " +
                    std::to_string(a["scsi_id"].integer()) + "\n";
        for (const auto& d : doc["drives"].items) {
            if (d["adapter"].integer() != a["adapter"].integer()) continue;
            const std::string place = label("-a" + number + " -id" + std::to_string(d["id"].integer()));
            std::string vendor;
            for (char c : d["vendor"].text) vendor += c == '"' ? "\\x22" : c == '\\' ? "\\x5C" : std::string(1, c);
            fromJson += place + d["where"].text + "  \"" + vendor + "\" \"" + d["product"].text + "\" \"" +
                        d["revision"].text + "\" serial \"" + d["serial"].text + "\"\n";
            EXPECT_TRUE(d["nodes"].items.empty());
        }
    }
    EXPECT_EQ(fromJson, listed.out);
    ASSERT_EQ(doc["drives"].items.size(), 3u);
    EXPECT_EQ(doc["drives"].items[0]["vendor"].text, "A\"B\\");
    EXPECT_EQ(doc["drives"].items[1]["serial"].text, "HU 004");
    EXPECT_EQ(doc["drives"].items[2]["serial"].text, "SIMA2ID2");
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

    // The JSON list gives the same line as its hint, and still says it on
    // standard error.
    const RunResult j = runQuenda({"--screen=none", "--aspi=sim", "--list-drives=json"}, dir.path(), RunOptions{});
    EXPECT_EQ(j.exitCode, r.exitCode) << j.err;
    EXPECT_EQ(j.err, r.err);
    json::Value doc;
    ASSERT_NO_THROW(doc = json::parse(j.out)) << j.out;
    EXPECT_EQ(doc["drives"].items.size(), 0u);
    EXPECT_EQ(doc["hint"].text + "\n", r.err);
}

TEST(DriveList, OnlyJsonIsAFormOfTheList) {
    TempDir dir;
    for (const char* option : {"--list-drives=text", "--list-drives=", "--list-drives=JSON"}) {
        SCOPED_TRACE(option);
        const RunResult r = runQuenda({"--screen=none", "--aspi=sim", option}, dir.path(), RunOptions{});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--list-drives"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
