// SPDX-License-Identifier: MIT
// The program's SCSI layer on the real clock, where the simulated bus answers
// from its service thread while the program polls: the scan with a reply
// that comes after runCommand gave up, a request that never completes, and
// broadcasts whose seven requests complete in another order than they were
// posted.  Run by scripts/tsan.sh under the thread sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "state/state.h"
#include "platform/options.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "support/program_state.h"
#include "scsi/scsi.h"

namespace {

class RealClockBus : public ::testing::Test {
protected:
    void boot(std::vector<std::string> drives) {
        support::MachineOptions().realClock().bus("sim", std::move(drives)).boot();
        support::defaultSettings();
        Settings.unitFlags = kUnitDrive4000;
        support::takeBlocks();
        ASSERT_EQ(plat::testing::runProgram([] {
                      linkAspi();
                      buildAllTemplates();
                      resetAllSrbs();
                  }),
                  0);
    }
    void TearDown() override { plat::testing::shutdownMachine(); }

    static std::vector<int> statuses() {
        std::vector<int> s;
        for (int i = 0; i < kTargets; ++i) s.push_back(TargetTable.status[i]);
        return s;
    }
    static bool everyStatusByteIsZero() {
        for (int i = 0; i < kTargets; ++i)
            if (srbGet(srbs[i], 1) != 0) return false;
        return true;
    }
};

TEST_F(RealClockBus, LateHungAndOutOfOrderCompletionsLeaveEveryBlockAsTheProgramExpects) {
    boot({"0:KMT-4000,late=00:300", "1:KMT-4000,late=00:200", "2:KMT-4000,late=00:100", "3:KMT-4000,late=12:1500",
          "4:KMT-4000", "5:KMT-4000,hang=3B", "6:KMT-4000,late=01:50"});
    uint16_t hung = 0, tur = 0xFFFF, rewind = 0xFFFF;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  // ID 3 answers the INQUIRY after the polling limit: it is
                  // not found, and its late answer must touch nothing.
                  scanTargets(1);
                  setWriteBufferWindow(5, 6, uint16_t(kChunkSize), 0);
                  hung = runCommand(5, 0x3B, 10);
                  // Posted in ID order, completed in reverse for IDs 0-2.
                  tur = broadcastCommand(0x00);
                  rewind = broadcastCommand(0x01);
              }),
              0);
    EXPECT_EQ(statuses(), (std::vector<int>{0, 1, 2, 255, 4, 5, 6}));
    EXPECT_EQ(TargetTable.order[4], 4);
    EXPECT_EQ(TargetTable.identBefore[6].str(), "KESTRE KMT-4000 0100");
    EXPECT_EQ(TargetTable.identBefore[3].str(), "");
    EXPECT_EQ(hung, 255);
    EXPECT_EQ(tur, 0);
    EXPECT_EQ(rewind, 0);
    for (int i : {0, 1, 2, 4, 6}) EXPECT_EQ(TargetTable.senseText[i].str(), "") << i;
    EXPECT_TRUE(everyStatusByteIsZero());
}

}  // namespace
