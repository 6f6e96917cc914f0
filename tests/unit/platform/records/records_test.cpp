// SPDX-License-Identifier: MIT
// The records other tests read: the screen snapshots and the transcript.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/files.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

// The tests boot a machine with scripted keys, run a small program on it, shut it down and compare
// the snapshot and transcript files line by line. The fixture gives each test its own pair of
// files and removes them first, so the line counts hold from one run to the next. Shutdown has to
// come before the files are read, since it adds the "end" snapshot. The times expected in the
// files are those of the machine, moved on by the program's own delays, so they can be compared
// exactly. A file that is not there reads as no lines.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        // One pair of files per test: snapshots are appended.
        dir_ = support::testDirectory().string() + "/";
        // The test's name is part of both file names, so two tests sharing the directory never
        // append to each other's snapshots.
        const std::string stem = dir_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        snapshots_ = stem + "_snapshots.txt";
        transcript_ = stem + "_transcript.json";
        std::remove(snapshots_.c_str());
        std::remove(transcript_.c_str());
    }
    // Runs even when an ASSERT has left the test body early, so no booted machine is carried into
    // the next test.
    void TearDown() override { plat::testing::shutdownMachine(); }
    // The keys are given as text: "\\r" in a test reaches the options as a backslash and an r, and
    // {F1} names a whole key.
    void boot(const std::string& keys) {
        support::MachineOptions().keys(keys).snapshots(snapshots_).transcript(transcript_).boot();
    }
    std::string dir_, snapshots_, transcript_;
};

TEST_F(Records, SnapshotAtEveryKeyWaitAndAtTheEnd) {
    boot("{F1}ok\\r");
    ASSERT_EQ(plat::testing::runProgram([] {
                  writeText("Hello   ");
                  // A window one row high on screen row 3, so the three glyphs land in l[3] while
                  // "Hello" stays in l[1].
                  setWindow(1, 3, 80, 3);
                  writeText("\xB3\xC4\x80");
                  // F1 is one key but two reads, 0 and then its scan code. Only the first read is
                  // a wait for a key.
                  readKey();  // snapshot 1 (key)
                  readKey();  // the scan code of F1: no snapshot
                  // Moves the machine's clock on by one second, which is why snapshots 2 and 3
                  // carry 12:00:01.00.
                  delayMs(1000);
                  setWindow(1, 25, 80, 25);
                  readLine(10);  // snapshot 2 (line); the echo "ok" lands on row 25
              }),
              0);
    plat::testing::shutdownMachine();  // snapshot 3 (end)
    auto l = lines(snapshots_);
    // A snapshot is a header and 25 rows, 26 lines, so row r of snapshot s is l[26 * (s - 1) + r].
    // Row 25 of the third is l[77], written below as 52 + 25.
    ASSERT_EQ(l.size(), 3u * 26u);
    EXPECT_EQ(l[0], "=== 1 12:00:00.00 key ===");
    EXPECT_EQ(l[1], "Hello");                             // trailing blanks cut
    EXPECT_EQ(l[2], "");                                  // an empty row is an empty line
    EXPECT_EQ(l[3], "\xE2\x94\x82\xE2\x94\x80\xC3\x87");  // │─Ç
    EXPECT_EQ(l[26], "=== 2 12:00:01.00 line ===");
    // The snapshot is taken when the line input starts to wait, before "ok" is echoed, so row 25
    // is still empty.
    EXPECT_EQ(l[26 + 25], "");
    EXPECT_EQ(l[52], "=== 3 12:00:01.00 end ===");
    // Enter does not move on: the one-row window keeps the echo.
    EXPECT_EQ(l[52 + 25], "ok");
    EXPECT_EQ(l[52 + 1], "Hello");
}

TEST_F(Records, AWaitThatRunsOutOfKeysShowsAKeySnapshotBeforeTheEnd) {
    boot("");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plat::testing::runProgram([] {
                  writeText("Push");
                  // With no keys scripted this loop cannot end by itself: the run is ended from
                  // inside keyPressed(), and runProgram gives 255.
                  while (!keyPressed()) {
                  }
              }),
              255);
    ::testing::internal::GetCapturedStderr();
    plat::testing::shutdownMachine();
    auto l = lines(snapshots_);
    ASSERT_EQ(l.size(), 2u * 26u);
    EXPECT_EQ(l[0], "=== 1 12:00:00.00 key ===");
    EXPECT_EQ(l[1], "Push");
    EXPECT_EQ(l[26], "=== 2 12:00:00.00 end ===");
}

// Each record carries the state before its write. "HiÇ\"" is four characters from column 3, so the
// next write starts at column 7. The attribute is text colour plus 16 times background: 14 + 16 =
// 30, later 7 + 128 + 16 = 151.
TEST_F(Records, TranscriptHoldsEveryWriteWithWindowCursorAndAttribute) {
    boot("a\\b\\r");
    ASSERT_EQ(plat::testing::runProgram([] {
                  setWindow(3, 2, 20, 5);
                  setTextBackground(1);
                  setTextColor(14);
                  writeText("Hi\x80\"");
                  writeInt(42, 4);
                  writeChar('!');
                  endLine();
                  delayMs(250);
                  // The line end left the cursor at the start of the window's second row, so the
                  // clear is recorded at [3,3] and the echo after it at [3,2].
                  clearWindow();
                  setTextColor(7 + 128);
                  readLine(5);
              }),
              0);
    plat::testing::shutdownMachine();
    const std::string t0 = R"({"time":"12:00:00.00","at":0,"window":[3,2,20,5],)";
    const std::string t1 = R"({"time":"12:00:00.25","at":250,"window":[3,2,20,5],)";
    std::vector<std::string> expected = {
        t0 + R"("cursor":[3,2],"attr":30,"text":"HiÇ\""})",   t0 + R"("cursor":[7,2],"attr":30,"text":"  42"})",
        t0 + R"("cursor":[11,2],"attr":30,"text":"!"})",      t0 + R"("cursor":[12,2],"attr":30,"eol":true})",
        t1 + R"("cursor":[3,3],"attr":30,"clear":true})",     t1 + R"("cursor":[3,2],"attr":151,"text":"a"})",
        t1 + R"("cursor":[4,2],"attr":151,"text":"\u0008"})",
    };
    // Comparing the whole list also proves that nothing more is recorded: the Enter that ends the
    // input adds no line.
    EXPECT_EQ(lines(transcript_), expected);
}

TEST_F(Records, NoFilesNamedNoFilesWritten) {
    std::remove(snapshots_.c_str());
    support::MachineOptions().boot();
    ASSERT_EQ(plat::testing::runProgram([] { writeText("x"); }), 0);
    plat::testing::shutdownMachine();
    EXPECT_FALSE(std::ifstream(snapshots_).good());
}

TEST_F(Records, AnUnwritableFileStopsTheBoot) {
    // The directory does not exist, so the transcript cannot be created, and the error has to come
    // out of boot() itself, before any program runs.
    EXPECT_THROW(support::MachineOptions().transcript(dir_ + "no-such-dir/t.json").boot(), std::runtime_error);
}

}  // namespace
