// SPDX-License-Identifier: MIT
// Choosing a real transport on the command line: what the binary refuses
// before the program starts (one line on standard error, exit code 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using namespace scenario;

// Counts newline characters, not pieces of text: "a\n" gives 1, an unfinished "a" gives 0 and
// "a\nb" also gives 1. A count of exactly 1 therefore means one ended line.
size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(TransportChoice, RealTransportsThatCannotStartEndWithOneLineAndCode2) {
    // A case holds just the platform options that differ and a piece of the expected message. The
    // message is searched for as a substring, so an entry may leave out the start or the end of
    // the full line.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--clock=virtual", "--aspi=sg"}, "--clock=virtual works only with the simulated bus"},
        {{"--clock=virtual", "--aspi=iscsi:iscsi://127.0.0.1/iqn.2026-12.local.quenda:tapes"},
         "--clock=virtual works only with the simulated bus"},
        {{"--aspi=iscsi:iscsi://127.0.0.1"}, "\"iscsi://127.0.0.1\": names no target"},
        {{"--aspi=iscsi:iscsi://127.0.0.1/iqn.x,tape"}, "has a \",\" in its target name"},
        {{"--aspi=iscsi:iscsi://127.0.0.1:99999/iqn.x"}, "the port must be a number from 1 to 65535"},
        {{"--aspi=scsi"}, "--aspi must be none, sim, sg or iscsi:URL[,URL...], not \"scsi\""},
        // A rehearsal's drive description never goes out to real drives.
        {{"--aspi=sg", "--drive=4:KMT-6000"}, "--drive describes a simulated drive; it needs --aspi=sim"},
        {{"--aspi=iscsi:iscsi://127.0.0.1/iqn.x", "--drive=4:KMT-6000"},
         "--drive describes a simulated drive; it needs --aspi=sim"},
        // A rehearsal of the real bus takes its drives and adapters from it.
        {{"--rehearse", "--aspi=sim"}, "--rehearse rehearses the drives of a real transport"},
        {{"--rehearse", "--aspi=none"}, "--rehearse rehearses the drives of a real transport"},
        {{"--rehearse", "--aspi=sg", "--drive=4:KMT-6000"}, "--drive cannot be given with it"},
        {{"--rehearse", "--drive=4:KMT-6000"}, "--drive cannot be given with it"},
        {{"--rehearse", "--aspi=sg", "--adapters=2"}, "--adapters cannot be given with it"},
        {{"--rehearse", "--aspi=scsi"}, "--aspi must be none, sim, sg or iscsi:URL[,URL...]"},
        // The drive list refuses what a run refuses.
        {{"--list-drives", "--rehearse", "--aspi=sg"}, "--list-drives and --rehearse cannot be given together"},
        {{"--list-drives", "--aspi=none"}, "--aspi=none has no devices to list"},
        {{"--list-drives", "--aspi=sg", "--drive=4:KMT-6000"}, "--drive describes a simulated drive"},
        {{"--list-drives", "--aspi=sg", "--clock=virtual"}, "--clock=virtual works only with the simulated bus"},
    };
    // One directory serves the whole table because a refused run must leave no trace.json behind.
    // If one case did write it, the existence check would fail for the cases after it too.
    TempDir dir;
    for (const auto& c : cases) {
        // The case's options go between these fixed ones and the "--", so that they are read as
        // platform options. For {"--aspi=scsi"} the line becomes --screen=none --speaker=off
        // --trace=trace.json --aspi=scsi -- -s -e3 -d6 -ffw.img.
        std::vector<std::string> args{"--screen=none", "--speaker=off", "--trace=trace.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--", "-s", "-e3", "-d6", "-ffw.img"});
        std::string given;
        for (const auto& a : c.args) given += a + " ";
        SCOPED_TRACE(given);
        const RunResult r = runQuenda(args, dir.path(), RunOptions{});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The substring check above would also pass with further messages around it; this count
        // holds the refusal to one line.
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(fs::exists(dir.path() / "trace.json"));  // nothing was posted
    }
}

TEST(TransportChoice, WithoutAspiTheVirtualClockOrADriveDescriptionRunsOnTheSimulatedBus) {
    // Neither run names a transport, so the bus has to follow from the other options. The virtual
    // clock comes with a drive description here; the real clock leaves the description as the one
    // hint.
    for (const char* clock : {"--clock=virtual", "--clock=real"}) {
        SCOPED_TRACE(clock);
        TempDir dir;
        const RunResult r = runQuenda({"--screen=none", "--speaker=off", clock, "--keys=n\\r",
                                       "--drive=4:KMT-6000", "--", "-s", "-e3", "-d6", "-ffw.img"},
                                      dir.path(), RunOptions{});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The 4 and the model come from --drive=4:KMT-6000, so this line in the scan shows that
        // the described drive was found.
        EXPECT_NE(r.out.find("ID:4 ....#...KESTREL.KMT-6000"), std::string::npos) << r.out;
    }
}

}  // namespace
