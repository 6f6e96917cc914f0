// SPDX-License-Identifier: MIT
// Record files are written by a thread of their own: the run never waits on
// a reader, the end waits within its limits, and a record that is not whole
// is reported in one line naming it.  A regular file never keeps a torn
// line, and a file appended to starts this run's lines on a line of their
// own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/records/record_file.h"
#include "support/files.h"

namespace {

using plat::core::RecordFile;

class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path().string();
        plat::core::setRecordEndLimits(false);
    }
    void TearDown() override { plat::core::setRecordEndLimits(false); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What close() reports, one line per record that is not whole.
    static std::string closeReport(RecordFile& f) {
        ::testing::internal::CaptureStderr();
        f.close();
        return ::testing::internal::GetCapturedStderr();
    }
    support::TempDir tmp_;
    std::string dir_;
};

TEST_F(RecordFileTest, AFileGetsEveryPieceInOrderAndItsRewrites) {
    std::string error;
    auto f = RecordFile::open(path("r.wav"), "--speaker=wav:r.wav", error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_TRUE(f->seekable());
    f->write("HEAD");
    for (int i = 0; i < 1000; ++i) f->write(std::to_string(i % 10));
    f->writeAt(0, "head");
    f->write("!");
    EXPECT_EQ(closeReport(*f), "");
    std::string want = "head";
    for (int i = 0; i < 1000; ++i) want += std::to_string(i % 10);
    EXPECT_EQ(contents(path("r.wav")), want + "!");
}

TEST_F(RecordFileTest, AFileThatCannotBeOpenedIsOneLine) {
    std::string error;
    EXPECT_EQ(RecordFile::open(path("no/such/dir/t.json"), "--transcript=t.json", error), nullptr);
    EXPECT_EQ(error, "quenda: cannot write " + path("no/such/dir/t.json") + ": No such file or directory");
}

TEST_F(RecordFileTest, AFullDiskIsReportedAtTheEnd) {
    std::string error;
    auto f = RecordFile::open("/dev/full", "--transcript=/dev/full", error);
    ASSERT_NE(f, nullptr) << error;
    f->write("{\"text\":\"a line\"}\n");
    EXPECT_EQ(closeReport(*f),
              "quenda: --transcript=/dev/full: the record could not be written: No space left on device\n");
}

// A FIFO with no reader yet: opening does not wait, and a reader that comes
// later gets what was written before it came.
TEST_F(RecordFileTest, AFifoIsOpenedWhenItsReaderComes) {
    const std::string fifo = path("late.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto f = RecordFile::open(fifo, "--transcript=late.fifo", error);
    ASSERT_NE(f, nullptr) << error;
    f->write("written before the reader came\n");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string got;
    for (int i = 0; i < 500 && got.find('\n') == std::string::npos; ++i) {  // a guard: 10 s
        pollfd p{reader, POLLIN, 0};
        ::poll(&p, 1, 20);
        char buf[256];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "written before the reader came\n");
    EXPECT_EQ(closeReport(*f), "");
    ::close(reader);
}

TEST_F(RecordFileTest, AFifoNobodyOpensIsGivenUpAndReported) {
    const std::string fifo = path("nobody.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto f = RecordFile::open(fifo, "--trace=nobody.fifo", error);
    ASSERT_NE(f, nullptr) << error;
    f->write("12345");
    EXPECT_EQ(closeReport(*f),
              "quenda: --trace=nobody.fifo: nobody opened the FIFO for reading; 5 bytes of the record "
              "were not written\n");
}

// A pipe nobody reads: writing never blocks, and a signal's end gives up on
// what the pipe did not take.
TEST_F(RecordFileTest, APipeNobodyReadsNeverHoldsTheRunOrItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string error;
    auto f = RecordFile::open("/proc/self/fd/" + std::to_string(fds[1]), "--speaker=wav:-", error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_FALSE(f->seekable());
    const std::string block(256 * 1024, 'x');
    for (int i = 0; i < 8; ++i) f->write(block);  // 2 MiB against a pipe of 64 KiB
    f->writeAt(0, "dropped: a pipe cannot be rewritten");
    plat::core::setRecordEndLimits(true);
    const std::string report = closeReport(*f);
    EXPECT_EQ(report.rfind("quenda: --speaker=wav:-: its reader did not keep up; ", 0), 0u) << report;
    const long long lost = std::atoll(report.c_str() + report.find("up; ") + 4);
    // The pipe took what it holds; nothing else was written, nothing counted twice.
    int held = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &held), 0);
    EXPECT_EQ(lost + held, 8LL * 256 * 1024);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A file that takes a line only in part (here a file size limit, as a full
// file system would) goes back to the end of its last whole line, and takes
// nothing more: the next run's lines never glue onto a torn one.
TEST_F(RecordFileTest, ALineTakenInPartIsCutBackToTheLastWholeLine) {
    const RecordFile::Mode modes[] = {RecordFile::Mode::Replace, RecordFile::Mode::AppendDurable};
    for (RecordFile::Mode mode : modes) {
        const bool append = mode == RecordFile::Mode::AppendDurable;
        SCOPED_TRACE(append ? "appended" : "replaced");
        const std::string p = path(append ? "run.jsonl" : "trace.json");
        std::string error;
        auto f = RecordFile::open(p, "--record=run.jsonl", error, mode);
        ASSERT_NE(f, nullptr) << error;
        const std::string first = "{\"record\":\"run\",\"size\":633160}\n";
        f->write(first);
        const std::string torn = "{\"record\":\"drive\",\"phases\":[" + std::string(200, ' ') + "]}\n";
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = first.size() + torn.size() / 2;
        void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        f->write(torn);
        f->write("{\"record\":\"end\"}\n");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(f->whole());
        EXPECT_FALSE(f->settle());
        EXPECT_EQ(closeReport(*f),
                  "quenda: --record=run.jsonl: the record could not be written: File too large\n");
        EXPECT_EQ(contents(p), first);
    }
}

TEST_F(RecordFileTest, AnAppendedFileThatEndsInMidLineGetsALineEndFirst) {
    struct Case {
        const char* before;
        RecordFile::Mode mode;
        const char* after;
    } cases[] = {
        {"", RecordFile::Mode::AppendDurable, "{\"record\":\"run\"}\n"},
        {"{\"record\":\"end\"}\n", RecordFile::Mode::AppendDurable,
         "{\"record\":\"end\"}\n{\"record\":\"run\"}\n"},
        {"{\"record\":\"drive\",\"si", RecordFile::Mode::AppendDurable,
         "{\"record\":\"drive\",\"si\n{\"record\":\"run\"}\n"},
        {"{\"record\":\"drive\",\"si", RecordFile::Mode::Replace, "{\"record\":\"run\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const std::string p = path("r.jsonl");
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << c.before;
        }
        std::string error;
        auto f = RecordFile::open(p, "--record=r.jsonl", error, c.mode);
        ASSERT_NE(f, nullptr) << error;
        f->write("{\"record\":\"run\"}\n");
        EXPECT_EQ(closeReport(*f), "");
        EXPECT_EQ(contents(p), c.after);
    }
}

// settle: whether what was written is in the record.  A record written by
// its own thread is waited for until its writer has taken the bytes or
// failed, but never for a reader that is not there.
TEST_F(RecordFileTest, SettleTellsWhetherTheRecordTookWhatWasWritten) {
    const std::string fifo = path("nobody.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool taken;
    } cases[] = {{path("r.jsonl"), true}, {"/dev/full", false}, {"/dev/null", true}, {fifo, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        auto f = RecordFile::open(c.path, "--record=" + c.path, error, RecordFile::Mode::AppendDurable);
        ASSERT_NE(f, nullptr) << error;
        f->write("{\"record\":\"run\"}\n");
        auto settled = std::async(std::launch::async, [&] { return f->settle(); });
        ASSERT_EQ(settled.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "settle hangs";
        EXPECT_EQ(settled.get(), c.taken);
        EXPECT_EQ(f->error(), c.taken ? 0 : ENOSPC);
        f->reported();  // the caller says it: close says nothing more
        plat::core::setRecordEndLimits(true);
        EXPECT_EQ(closeReport(*f), "");
        plat::core::setRecordEndLimits(false);
    }
}

TEST_F(RecordFileTest, TheRecordsNotWrittenWholeAreListedInTheOrderTheyClosed) {
    plat::core::forgetRecordsNotWhole();
    std::string error;
    auto good = RecordFile::open(path("t.json"), "--transcript=t.json", error);
    auto full = RecordFile::open("/dev/full", "--trace=/dev/full", error);
    auto fullToo = RecordFile::open("/dev/full", "--speaker=log:/dev/full", error);
    ASSERT_TRUE(good && full && fullToo) << error;
    for (RecordFile* f : {good.get(), full.get(), fullToo.get()}) f->write("{}\n");
    closeReport(*fullToo);
    closeReport(*good);
    closeReport(*full);
    EXPECT_EQ(plat::core::recordsNotWhole(),
              (std::vector<std::string>{"--speaker=log:/dev/full", "--trace=/dev/full"}));
    plat::core::forgetRecordsNotWhole();
    EXPECT_TRUE(plat::core::recordsNotWhole().empty());
}

}  // namespace
