// SPDX-License-Identifier: MIT
// The run record is kept whole or the run says so: a record whose first line
// cannot be written refuses the run before the program sends anything; a
// line the file system takes only in part is cut back, so that every line
// of the record reads as JSON afterwards; a file that ends in the middle of
// a line gets this run's lines on lines of their own; and under
// --exit-status=results a record option not written whole makes the exit
// code 1, with one line naming it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_util.h"
#include "support/record_lines.h"

namespace {

using namespace scenario;

std::vector<std::string> kindsOf(const std::vector<json::Value>& lines) {
    std::vector<std::string> kinds;
    for (const auto& l : lines) kinds.push_back(l["record"].text);
    return kinds;
}

size_t postsIn(const fs::path& trace) {
    if (!fs::exists(trace)) return 0;
    size_t n = 0;
    for (const TraceEvent& e : readTrace(trace)) n += e.isPost();
    return n;
}

class WholeRecord : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(makeImage(work_.file("fw.img"), 3, "0200")); }
    // One scripted SCSI-mode run of a drive that takes the image, in the
    // work directory, with its trace there.
    RunResult run(std::vector<std::string> records) {
        std::vector<std::string> args = {"--screen=none",
                                         "--clock=virtual",
                                         "--aspi=sim",
                                         "--drive=4:KMT-6000",
                                         "--keys=\\r99",
                                         "--speaker=off",
                                         "--trace=" + trace().string()};
        args.insert(args.end(), records.begin(), records.end());
        for (const char* a : {"--", "-s", "-e3", "-d6", "-ffw.img"}) args.push_back(a);
        const RunResult r = runQuenda(args, work_.path());
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    fs::path trace() const { return work_.file("trace.json"); }
    TempDir work_;
};

TEST_F(WholeRecord, ARecordWhoseFirstLineCannotBeWrittenRefusesTheRunBeforeAnyCommand) {
    for (const std::string results : {"", "--exit-status=results"}) {
        SCOPED_TRACE(results);
        std::vector<std::string> records = {"--record=/dev/full"};
        if (!results.empty()) records.push_back(results);
        const RunResult r = run(records);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("quenda: cannot write the record /dev/full: No space left on device; the run is "
                             "refused, and nothing but INQUIRY was sent to any drive\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("the record could not be written"), std::string::npos) << "told twice: " << r.err;
        EXPECT_EQ(postsIn(trace()), 0u) << "a command was sent";
    }
}

// Every record option but the run record on a full device: the run goes on
// (a record is no reason to stop a reprogramming), but under
// --exit-status=results it is no good end, and the summary says which file.
TEST_F(WholeRecord, UnderResultsARecordNotWrittenWholeMakesTheExitCodeOne) {
    const std::string options[] = {"--snapshots=/dev/full", "--transcript=/dev/full", "--trace=/dev/full",
                                   "--speaker=log:/dev/full"};
    for (const std::string& option : options) {
        for (const bool results : {false, true}) {
            SCOPED_TRACE(option + (results ? " --exit-status=results" : ""));
            fs::remove(work_.file("run.jsonl"));
            std::vector<std::string> records = {option, "--record=run.jsonl"};
            if (results) records.push_back("--exit-status=results");
            const RunResult r = run(records);
            EXPECT_EQ(r.exitCode, results ? 1 : 0) << r.err;
            EXPECT_NE(
                r.err.find("quenda: " + option + ": the record could not be written: No space left on device\n"),
                std::string::npos)
                << r.err;
            const std::string said = "quenda: exit code 1: not written whole: " + option + "\n";
            EXPECT_EQ(r.err.find(said) != std::string::npos, results) << r.err;
            const auto lines = strictLines(readFile(work_.file("run.jsonl")));
            ASSERT_EQ(kindsOf(lines), (std::vector<std::string>{"run", "drive", "end"}));
            EXPECT_EQ(lines[1]["result"].text, "Good");
            EXPECT_EQ(lines[2]["exit_code"].integer(), results ? 1 : 0);
        }
    }
}

TEST_F(WholeRecord, ARecordThatEndsInMidLineGetsThisRunOnALineOfItsOwn) {
    const std::string torn = "{\"record\":\"drive\",\"cycle\":1,\"size\":633160,\"";
    writeFile(work_.file("run.jsonl"), torn);
    const RunResult r = run({"--record=run.jsonl", "--exit-status=results"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string text = readFile(work_.file("run.jsonl"));
    EXPECT_EQ(text.rfind(torn + "\n{\"record\":\"run\",", 0), 0u) << text.substr(0, 200);
    EXPECT_EQ(kindsOf(strictLines(text, 1)), (std::vector<std::string>{"run", "drive", "end"}));
}

// A file system of 64 KiB, filled up between runs: the record can grow only
// into the free end of its last page.  The run line alone, the run line and
// part of the drive line, or the whole run fit there.
class FullFileSystem : public WholeRecord {
protected:
    void SetUp() override {
        WholeRecord::SetUp();
        fs::create_directory(mount_);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "no tmpfs of our own can be mounted: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    // The record starts with whole lines of bytes bytes; then the file
    // system is filled to its last byte.
    void prepare(size_t bytes) {
        for (const auto& e : fs::directory_iterator(mount_)) fs::remove(e.path());
        std::string lines;
        while (lines.size() < bytes) {
            const size_t left = bytes - lines.size();
            const std::string head = "{\"record\":\"note\",\"text\":\"", tail = "\"}\n";
            const size_t fill =
                left >= head.size() + tail.size() + 1000 + 40 ? 1000 : left - head.size() - tail.size();
            lines += head + std::string(fill, 'x') + tail;
        }
        ASSERT_EQ(lines.size(), bytes);
        writeFile(record(), lines);
        const int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const std::string byte(1, 'f');
        while (::write(fd, byte.data(), 1) > 0) {
        }
        ::close(fd);
    }
    fs::path record() const { return mount_ / "run.jsonl"; }
    const fs::path mount_ = work_.file("small");
    bool mounted_ = false;
};

TEST_F(FullFileSystem, EveryLineIsWholeAndTheRunSaysWhatWasNotWritten) {
    // The lengths of a run's lines, from a run on a file system with room.
    ASSERT_EQ(run({"--record=" + work_.file("room.jsonl").string()}).exitCode, 0);
    std::vector<size_t> lengths;
    {
        std::istringstream in(readFile(work_.file("room.jsonl")));
        for (std::string line; std::getline(in, line);) lengths.push_back(line.size() + 1);
    }
    ASSERT_EQ(lengths.size(), 3u);
    const size_t page = 4096, runLine = lengths[0], driveLine = lengths[1],
                 all = lengths[0] + lengths[1] + lengths[2];
    ASSERT_LT(all + 200, page);

    struct Case {
        const char* name;
        size_t room;  // free bytes at the end of the record's page
        int exitCode;
        std::vector<std::string> written;
    } cases[] = {
        {"the run line is cut", runLine / 2, 2, {}},
        {"a drive line is cut", runLine + driveLine / 2, 1, {"run"}},
        {"the whole run fits", all + 100, 0, {"run", "drive", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(prepare(page - c.room));
        const std::string before = readFile(record());
        const RunResult r = run({"--record=" + record().string(), "--exit-status=results"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string text = readFile(record());
        ASSERT_EQ(text.rfind(before, 0), 0u) << "the lines before the run changed";
        const auto lines = strictLines(text.substr(before.size()));
        EXPECT_EQ(kindsOf(lines), c.written);
        strictLines(before);
        const std::string option = "--record=" + record().string();
        if (c.exitCode == 2) {
            EXPECT_EQ(postsIn(trace()), 0u) << "a command was sent";
            EXPECT_NE(r.err.find("quenda: cannot write the record " + record().string()), std::string::npos)
                << r.err;
        } else {
            EXPECT_GT(postsIn(trace()), 0u);
        }
        if (c.exitCode == 1) {
            EXPECT_NE(r.err.find("quenda: exit code 1: not written whole: " + option + "\n"), std::string::npos)
                << r.err;
        }
        // The next run on the still full file system finds whole lines only,
        // and leaves whole lines only.
        const size_t left = page - text.size();
        const RunResult again = run({"--record=" + record().string(), "--exit-status=results"});
        EXPECT_EQ(again.exitCode, left >= all ? 0 : left >= runLine ? 1 : 2) << again.err;
        strictLines(readFile(record()));
    }
}

}  // namespace
