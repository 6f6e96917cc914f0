// SPDX-License-Identifier: MIT
// --yes: an unattended run on the simulated bus answers every question
// itself, makes one cycle, keeps its record and exits with the drives'
// results; and what --yes is refused with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_util.h"
#include "support/record_lines.h"

namespace {

using namespace scenario;

TEST(Unattended, RefusedWithoutARecordOrWithAKeyScript) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--yes"}, "--yes needs --record=FILE"},
        {{"--yes", "--exit-status=results"}, "--yes needs --record=FILE"},
        {{"--yes", "--record=run.jsonl", "--keys=\\r99"}, "--yes and --keys cannot be given together"},
        // Whatever the order.
        {{"--keys=", "--record=run.jsonl", "--yes"}, "--yes and --keys cannot be given together"},
        {{"--yes", "--list-drives"}, "--yes needs --record=FILE"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"--screen=none", "--speaker=off", "--clock=virtual", "--trace=trace.jsonl",
                                      "--drive=4:KMT-6000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--", "-s", "-e3", "-d6", "-ffw.img"});
        std::string given;
        for (const auto& a : c.args) given += a + " ";
        SCOPED_TRACE(given);
        const RunResult r = runQuenda(args, dir.path());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Refused before anything starts: no request, no record.
        EXPECT_FALSE(fs::exists(dir.file("trace.jsonl")));
        EXPECT_FALSE(fs::exists(dir.file("run.jsonl")));
    }
}

// The same command line answered by --yes and by a technician's keys ("Y"
// and Enter at the confirmation, a key at "Push 0..9 key", 9 at the menu)
// shows the same screens and sends the same commands; the --yes run needs
// no input and exits with the drives' results (1 for a Changeless drive).
TEST(Unattended, AnswersLikeATechnicianAndEndsAfterOneCycleWithTheResults) {
    TempDir dir;
    ASSERT_TRUE(makeImage(dir.file("fw.img"), 3, "0200"));
    const std::vector<std::string> program{"-s", "-e3", "-d6", "-ffw.img"};
    for (const auto& [model, exitCode] : {std::pair{"KMT-6000,rev=0100", 0}, std::pair{"KMT-6000,keep-rev", 1}}) {
        SCOPED_TRACE(model);
        const std::string drive = std::string("--drive=4:") + model;
        const fs::path record = dir.file("yes.jsonl");
        fs::remove(record);
        const RecordedRun yes = runRecorded({drive, "--yes", "--record=" + record.string()}, program, dir.path());
        const RecordedRun keys = runRecorded({drive, "--keys=Y\\r99"}, program, dir.path());
        ASSERT_FALSE(yes.result.timedOut);
        EXPECT_EQ(yes.result.exitCode, exitCode) << yes.result.err;
        EXPECT_EQ(keys.result.exitCode, 0) << keys.result.err;

        ASSERT_EQ(yes.screens.size(), keys.screens.size());
        for (size_t i = 0; i < yes.screens.size(); ++i) {
            EXPECT_EQ(yes.screens[i].reason, keys.screens[i].reason) << "screen " << i;
            EXPECT_EQ(yes.screens[i].rows, keys.screens[i].rows) << "screen " << i;
        }
        ASSERT_EQ(yes.trace.size(), keys.trace.size());
        for (size_t i = 0; i < yes.trace.size(); ++i) EXPECT_EQ(yes.trace[i].cdb, keys.trace[i].cdb) << i;

        const auto lines = readRecord(record);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front()["record"].text, "run");
        EXPECT_TRUE(lines.front()["unattended"].boolean);
        EXPECT_EQ(lines.back()["record"].text, "end");
        EXPECT_EQ(lines.back()["cycles"].integer(), 1);
        EXPECT_EQ(lines.back()["how"].text, "quit");
        EXPECT_EQ(lines.back()["exit_code"].integer(), exitCode);
    }
}

}  // namespace
