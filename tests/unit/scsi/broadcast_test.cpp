// SPDX-License-Identifier: MIT
// The broadcast of one command to every taking-part drive, and the status
// lines before and after it.
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

using ScsiBroadcastTest = ProgramTest;

TEST_F(ScsiBroadcastTest, NoTakingPartDriveMeansNoPostAndNoLine) {
    boot(withDrives({"2:KMT-2000"}));
    runPrepared([] {
        markPresent({});
        // A drive that takes part has its own ID as its status. 64 marks a failure, so drive 2 is
        // on the bus but must be passed over.
        TargetTable.status[2] = 64;  // failed earlier
        const int64_t start = plat::clock::nowMs();
        showCommandStatus(0, 0, 0xE0);
        EXPECT_EQ(broadcastCommand(0xE0), 0);
        showCommandStatus(1, 0, 0xE0);
        // With no line to show, the half-second pause per line must not happen either.
        EXPECT_LT(plat::clock::nowMs() - start, 100);
    });
    // 25 rows, all blank: neither phase of the status display wrote anything.
    EXPECT_EQ(screen(), std::string(25, '\n'));
    EXPECT_TRUE(posts(finishTrace(), 2).empty());
}

TEST_F(ScsiBroadcastTest, FamiliesTwoAndThreeGetWriteBufferSaveMode) {
    boot(withDrives({"1:KMT-4000", "3:KMT-2000", "6:KMT-6000"}));
    runPrepared([] {
        markPresent({1, 3, 6});
        // The model code decides which command a drive gets for 0xE0: codes 4 and 6 get WRITE
        // BUFFER with mode 5, code 2 gets the E0 command itself.
        TargetTable.modelCode[1] = 4;
        TargetTable.modelCode[3] = 2;
        TargetTable.modelCode[6] = 6;
        TargetTable.modelCode[5] = 4;  // not taking part: its template is rewritten all the same
        broadcastCommand(0xE0);
        // The expected 22-byte template. The CDB starts at index 10 with opcode 3B and mode 05,
        // followed by zeros, which agrees with the ten bytes found in the trace below.
        const std::vector<uint8_t> save = {10,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3B,
                                           0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (uint8_t t : {uint8_t(1), uint8_t(5), uint8_t(6)}) {
            auto bytes = bytesAt(templateAt(t, 3), 22);
            // Bytes 2 to 5 hold an address that is not under test, so they are blanked in the copy
            // before comparing; the template in memory is not touched.
            std::fill(bytes.begin() + 2, bytes.begin() + 6, 0);  // the buffer address stays
            EXPECT_EQ(bytes, save) << "target " << int(t);
        }
        // Drive 3 is not switched to save mode, so its WRITE BUFFER template still has mode 2.
        EXPECT_EQ(plat::memBytes(templateAt(3, 3), 22)[kTplCdb + 1], 0x02);
        // The next window brings mode 2 back.
        setWriteBufferWindow(1, 6, 31658, 0);
        // The save mode must not stick: if it did, the next data write to this drive would go out
        // with mode 5.
        EXPECT_EQ(plat::memBytes(templateAt(1, 3), 22)[kTplCdb + 1], 0x02);
        // All seven blocks are checked, those of absent drives too, since a status byte left over
        // could be taken for a later command's result.
        for (uint8_t t = 0; t < 7; ++t) EXPECT_EQ(srbGet(srbs[t], 1), 0) << "block " << int(t);
    });
    const auto trace = finishTrace();
    const auto one = posts(trace, 1);
    const auto three = posts(trace, 3);
    const auto six = posts(trace, 6);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(three.size(), 1u);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(one[0].cdb, "3B050000000000000000");
    // The save request carries no data, so its transfer length must be 0 as well as the length in
    // the CDB.
    EXPECT_EQ(one[0].length, 0);
    EXPECT_EQ(three[0].cdb, "E01B00000000");
    EXPECT_EQ(six[0].cdb, "3B050000000000000000");
    // Every drive gets its command before any completion is looked at.
    size_t lastPost = 0, firstComplete = trace.size();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].command != 2) continue;  // the start-up's adapter inquiries
        if (trace[i].event == "post") lastPost = i;
        // firstComplete starts at the trace size, meaning none found yet, so the first completion
        // is kept and later ones do not replace it.
        if (trace[i].event == "complete" && firstComplete == trace.size()) firstComplete = i;
    }
    EXPECT_LT(lastPost, firstComplete);
}

TEST_F(ScsiBroadcastTest, FailedDriveIsMarkedAndLeftOut) {
    boot(withDrives({"1:KMT-2000", "4:KMT-2000,reject=01"}));
    std::string sense;
    runPrepared([&] {
        markPresent({1, 4}, 2);
        showCommandStatus(0, 0, 0x01);
        EXPECT_EQ(boxLine(14), "ID:1 Rewind");
        EXPECT_EQ(boxLine(15), "ID:4 Rewind");
        const uint16_t mask = broadcastCommand(0x01);
        // The result has one bit per failed target: 1 << 4 is 0x10.
        EXPECT_EQ(mask, 0x10);
        sense = TargetTable.senseText[4].str();
        // Two lines of 500 ms and the 3000 ms for the failure already make 4000 ms; the sweep
        // comes on top.
        const int64_t start = plat::clock::nowMs();
        showCommandStatus(1, mask, 0x01);
        // Half a second per line, the sweep and three seconds for the failure.
        EXPECT_GE(plat::clock::nowMs() - start, 4000);
        // showCommandStatus, not broadcastCommand, is given the mask here, and after it the failed
        // drive reads 64 while ID 1 keeps its own ID. That mark keeps ID 4 out of the unload
        // below.
        EXPECT_EQ(TargetTable.status[4], 64);
        EXPECT_EQ(TargetTable.status[1], 1);
        EXPECT_EQ(boxLine(14), "ID:1 Rewind good");
        EXPECT_EQ(boxLine(15), "ID:4 Rewind fail " + sense);
        // The failure sweep is 21 tones, the last at 950 Hz.
        EXPECT_EQ(plat::testing::tones().size(), 21u);
        EXPECT_EQ(plat::testing::tones().back().hz, 950u);
        // The unload goes to ID 1 only; ID 4's line keeps its failure.
        const uint16_t next = broadcastCommand(0x1B);
        showCommandStatus(1, next, 0x1B);
        EXPECT_EQ(boxLine(14), "ID:1 Unloading good");
        EXPECT_EQ(boxLine(15), "ID:4 Rewind fail " + sense);
    });
    // Sense key 5 with code 20:00 is the SCSI answer to an unknown opcode. The last field is left
    // out of the comparison.
    EXPECT_EQ(sense.substr(0, 9), "05-20:00-");
    const auto trace = finishTrace();
    // The trace confirms what the screen shows: ID 4 was sent the rewind but never the unload.
    EXPECT_EQ(postedCdbs(trace, 1), (std::vector<std::string>{"010000000000", "1B0000000000"}));
    EXPECT_EQ(postedCdbs(trace, 4), (std::vector<std::string>{"010000000000"}));
}

TEST_F(ScsiBroadcastTest, FailedTestUnitReadyIsShownButNotMarked) {
    boot(withDrives({"2:KMT-2000,no-cartridge"}));
    runPrepared([] {
        markPresent({2});
        const uint16_t mask = broadcastCommand(0x00);
        EXPECT_EQ(mask, 0x04);
        const int64_t start = plat::clock::nowMs();
        showCommandStatus(1, mask, 0x00);
        // One line's pause fits in this limit, the three seconds spent on a marked failure do not.
        EXPECT_LT(plat::clock::nowMs() - start, 1000);
        EXPECT_EQ(boxLine(14), "ID:2 Test_Unit_Ready fail " + TargetTable.senseText[2].str());
        EXPECT_EQ(TargetTable.senseText[2].str().substr(0, 9), "02-3A:00-");
        // The status is still the drive's own ID, so a drive that is merely without a cartridge
        // stays in for the next broadcast.
        EXPECT_EQ(TargetTable.status[2], 2);
        EXPECT_TRUE(plat::testing::tones().empty());
    });
}

TEST_F(ScsiBroadcastTest, DriveThatNeverCompletesReachesTheBound) {
    boot(withDrives({"2:KMT-2000,hang=01", "3:KMT-2000"}));
    runPrepared([] {
        markPresent({2, 3});
        const int64_t start = plat::clock::nowMs();
        const uint16_t mask = broadcastCommand(0x01);
        const int64_t took = plat::clock::nowMs() - start;
        EXPECT_EQ(mask, 0x04);
        // 900 seconds, a quarter of an hour, is how long a broadcast waits for its slowest drive
        // before giving up on it.
        EXPECT_GE(took, 900 * 1000);
        EXPECT_LT(took, 905 * 1000);
        EXPECT_EQ(TargetTable.senseText[2].str(), "Time over");
        EXPECT_TRUE(TargetTable.senseText[3].empty() || TargetTable.senseText[3].str() != "Time over");
        // Giving up must also clear the status byte, or the unfinished request would still show in
        // the block when it is used again.
        EXPECT_EQ(srbGet(srbs[2], 1), 0);
        showCommandStatus(1, mask, 0x01);
        EXPECT_EQ(boxLine(14), "ID:2 Rewind fail Time over");
        // Drive 3 answered normally, and the long wait for drive 2 must not turn its result into a
        // failure.
        EXPECT_EQ(boxLine(15), "ID:3 Rewind good");
        EXPECT_EQ(TargetTable.status[2], 64);
    });
    bool withdrawn = false;
    // Once set, the flag stays set for the rest of the trace; the target is compared so that only
    // a withdrawal for the hung drive counts.
    for (const auto& e : finishTrace()) withdrawn = withdrawn || (e.event == "withdraw" && e.target == 2);
    EXPECT_TRUE(withdrawn);
}

TEST_F(ScsiBroadcastTest, CommandNames) {
    boot();
    const std::pair<uint16_t, const char*> names[] = {
        {0x00, "Test_Unit_Ready"}, {0x01, "Rewind"},          {0x12, "Inquiry"},      {0x3B, "Write_Buffer"},
        {0x1B, "Unloading"},       {0xE0, "Reprogram start"}, {0xEC, "SCSI_command"},
    };
    runPrepared([&] {
        markPresent({5});
        for (const auto& [opcode, name] : names) {
            // All names go to the same box line, so the exact comparison also shows that a short
            // name such as Rewind leaves no tail of the longer one before it.
            showCommandStatus(0, 0, opcode);
            EXPECT_EQ(boxLine(14), std::string("ID:5 ") + name);
        }
    });
}

}  // namespace
}  // namespace quenda_test
