// Record files are written by a thread of their own: the run never waits on
// a reader, the end waits within its limits, and a record that is not whole
// is reported in one line naming it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/records/record_file.h"

namespace {

using plat::core::RecordFile;

class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenda-record-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        plat::core::setRecordEndLimits(false);
    }
    void TearDown() override {
        plat::core::setRecordEndLimits(false);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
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

}  // namespace
