// SPDX-License-Identifier: MIT
// The built quenda-vdrive as a process: what it does with bad input, and how
// it serves, stops and notices a device that goes away, against a ring in an
// ordinary file under a sysfs laid out like the kernel's
// (QUENDA_VDRIVE_ROOT).  The kernel's own ring is the guest's test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "scenario_util.h"
#include "ring.h"
#include "support/fake_ring.h"

namespace {

using namespace scenario;
using support::FakeRing;

constexpr uint32_t kRingBytes = 64 * 1024;
// The area is the part before the commands, a ring of 64 KiB and 256 KiB for data, so 0x50000
// bytes lie behind kCmdrOff. The file size, the sysfs size and both mapping calls use this one
// value and must stay in step.
constexpr size_t kAreaBytes = FakeRing::kCmdrOff + kRingBytes + 256 * 1024;
// An upper limit for waitFor, not a pause: a condition that comes true ends the wait at the next
// poll, so a long limit costs time only when a test fails.
constexpr auto kPatience = std::chrono::seconds(30);  // for what the program does at once

// A machine with one backstore user_1/drive4 whose ring is the file
// dev/uio0, and the program serving it in the background.
class VdriveProcess : public ::testing::Test {
protected:
    // Lays out the sysfs entry first and then the ring file, since the program looks for both
    // under root when a test starts it. The name file ties uio0 to the backstore the tests call
    // user_1/drive4.
    void SetUp() override {
        const fs::path uio = root.path() / "sys/class/uio/uio0";
        fs::create_directories(uio / "maps/map0");
        fs::create_directories(root.path() / "dev");
        writeFile(uio / "name", "tcm-user/1/drive4/quenda/drive4\n");
        writeFile(uio / "maps/map0/size", "0x" + hex(kAreaBytes) + "\n");
        const int fd = ::open(node().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The file needs its full length before it is used through the mapping, because touching a
        // page beyond the end of a file raises SIGBUS. The bytes added here read as zero.
        ASSERT_EQ(::ftruncate(fd, off_t(kAreaBytes)), 0);
        // MAP_SHARED lets the test and the program see each other's writes through the same file.
        // The mapping outlives the descriptor, which can be closed at once.
        void* p = ::mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED);
        area = static_cast<uint8_t*>(p);
        ring = std::make_unique<FakeRing>(area, kAreaBytes, kRingBytes);
    }
    // Cleans up after a test that stopped early as well: pid is positive only while a started
    // program has not been reaped, and area is set only once the mapping succeeded.
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (area) ::munmap(area, kAreaBytes);
    }

    static std::string hex(size_t v) {
        char b[32];
        std::snprintf(b, sizeof b, "%zx", v);
        return b;
    }
    fs::path node() const { return root.path() / "dev/uio0"; }

    // Runs the program to its end (bad input: it must end by itself).
    RunResult run(const std::vector<std::string>& args) {
        ::setenv("QUENDA_VDRIVE_ROOT", root.path().c_str(), 1);
        RunOptions o;
        // A program that keeps serving despite bad input shows up as timedOut instead of blocking
        // the test.
        o.timeoutSeconds = 30;
        RunResult r = runBinary(QUENDA_VDRIVE, args, o);
        ::unsetenv("QUENDA_VDRIVE_ROOT");
        return r;
    }

    // Starts the program in the background and waits for it to serve.
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> store{QUENDA_VDRIVE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of store, so store must not grow or change from here until
        // execv has used the pointers.
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errPath = capture.file("stderr").string();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("QUENDA_VDRIVE_ROOT", root.path().c_str(), 1);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Opened for reading and writing because the one descriptor becomes both standard
            // input and standard output. The tests of a background program read its standard error
            // alone.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_TRUE(waitFor([&] { return stderrText().find("serving 1 device") != std::string::npos; }))
            << stderrText();
    }
    std::string stderrText() const { return readFile(capture.file("stderr")); }

    template <class F>
    static bool waitFor(F done) {
        // The steady clock keeps the limit right when the system time is changed. The condition is
        // tried before the deadline is looked at, so one that already holds succeeds without a
        // sleep.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The program's exit status once it has ended by itself; -1 if it has not.
    int waitExit() {
        int status = 0;
        // With WNOHANG waitpid gives 0 while the program runs and its pid once it has ended. That
        // success also reaps it and ends the loop, so status is filled exactly once.
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        // The number may be given to another process after the reaping, so TearDown must not
        // signal it. After a timeout pid is kept, and TearDown kills the program.
        pid = -1;
        // An ordinary exit gives its own code; an end by signal gives 128 plus its number, so an
        // unhandled SIGTERM (15) would be 143 and not pass for 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool answered() {
        // Posting moves the head and the program moves the tail, so equal values mean that nothing
        // posted is left open. Call it after posting.
        return waitFor([&] { return ring->tail() == ring->head(); });
    }

    TempDir root, capture;
    uint8_t* area = nullptr;
    std::unique_ptr<FakeRing> ring;
    pid_t pid = -1;
};

TEST_F(VdriveProcess, BadInputEndsWithOneLineAndItsExitStatus) {
    TempDir dir;
    fs::create_directory(dir.file("folder"));
    writeFile(dir.file("bad.conf"), "user_1/drive4=4:KMT-6000,colour=red\n");
    // Exit code 2 belongs to command lines and configurations that cannot be used, 1 to a
    // well-formed description whose backstore is not on this machine.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{}, 2, "quenda-vdrive: no device to serve"},
        {{"--config=" + dir.file("none.conf").string()},
         2,
         "quenda-vdrive: " + dir.file("none.conf").string() + ": No such file or directory"},
        {{"--config=" + dir.file("folder").string()}, 2, "is a directory"},
        {{"--config", dir.file("bad.conf").string()},
         2,
         "bad.conf:1: \"user_1/drive4=4:KMT-6000,colour=red\": unknown key"},
        {{"user_1/drive4=4:KMT-9000"}, 2, "unknown model \"KMT-9000\""},
        {{"4:KMT-6000"}, 2, "expected BACKSTORE=DESCRIPTION"},
        {{"--verbose", "user_1/drive4=4:KMT-6000"}, 2, "unknown option --verbose"},
        {{"user_1/drive4=4:KMT-6000", "user_1/drive4=5:KMT-2000"}, 2, "backstore user_1/drive4 is given twice"},
        {{"user_1/drive9=4:KMT-6000"}, 1, "quenda-vdrive: backstore user_1/drive9 is not there"},
        {{"user_2/drive4=4:KMT-6000"}, 1, "backstore user_2/drive4 is not there"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = run(c.args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const auto errLines = textLines(r.err);
        // Must be fatal, since the next line reads the first element.
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_NE(errLines[0].find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(VdriveProcess, ARingItCannotServeIsRefusedWithoutTouchingIt) {
    ring->put16(VD_MB_VERSION, 7);
    const RunResult r = run({"user_1/drive4=4:KMT-6000"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_EQ(textLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("user_1/drive4 (" + node().string() + "): not a ring to serve: mailbox version 7"),
              std::string::npos)
        << r.err;
}

TEST_F(VdriveProcess, ServesTheDriveModelAndStopsOnSigterm) {
    // A drive that answers only after its reset: the first INQUIRY waits,
    // the logical unit reset ends it and wakes the drive.
    start({"--no-latency", "user_1/drive4=4:KMT-4000,rev=0120,second-scan-only"});
    // An offset from the start of the area, not a pointer: it goes into the ring as a buffer
    // address and is added to area to read the data.
    const uint64_t d = ring->data();
    const uint32_t first = ring->command(1, {0x12, 0, 0, 0, 40, 0}, {{d, 40}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ring->tail(), ring->head()) << "no answer before the reset";
    ring->tmr(vdrive::kTmrLunReset, {1});
    ASSERT_TRUE(answered()) << stderrText();
    EXPECT_EQ(ring->response(first).status, vdrive::kStatusTaskAborted);

    // The 40 bytes are split over two separate buffers, 16 and 24 long, to check that the answer
    // is scattered. Byte 16 of the INQUIRY data, where the product name begins, is thus the first
    // byte at d + 4096.
    const uint32_t inquiry = ring->command(2, {0x12, 0, 0, 0, 40, 0}, {{d, 16}, {d + 4096, 24}});
    ASSERT_TRUE(answered()) << stderrText();
    EXPECT_EQ(ring->response(inquiry).status, vdrive::kStatusGood);
    EXPECT_EQ(std::string(area + d + 8, area + d + 16), "KESTREL ");
    // 16 characters of product name padded with spaces, then the 4 of the revision given as
    // rev=0120.
    EXPECT_EQ(std::string(area + d + 4096, area + d + 4096 + 20), "KMT-4000        0120");

    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(textLines(stderrText()).back(), "quenda-vdrive: Terminated: stopped");
}

TEST_F(VdriveProcess, AnAnswerStillToComeIsGivenWhenItStops) {
    // late=00:600000: TEST UNIT READY is answered ten minutes after it came,
    // or when the program stops.
    start({"user_1/drive4=4:KMT-6000,late=00:600000"});
    const uint32_t tur = ring->command(1, {0, 0, 0, 0, 0, 0}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ring->tail(), ring->head());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(), 0);
    // The test's own mapping keeps the ring readable after the program has gone.
    EXPECT_EQ(ring->tail(), ring->head());
    EXPECT_EQ(ring->response(tur).id, 1);
    EXPECT_EQ(ring->response(tur).status, vdrive::kStatusGood);
}

TEST_F(VdriveProcess, ACommandWithNoAnswerIsEndedWhenItStops) {
    // The hung TEST UNIT READY is overtaken by an INQUIRY (whose answer
    // takes the first slot); on SIGINT it is ended with ABORTED COMMAND, so
    // that a server started again finds a whole ring.
    start({"--no-latency", "user_1/drive4=4:KMT-6000,hang=00"});
    const uint32_t tur = ring->command(1, {0, 0, 0, 0, 0, 0}, {});
    const uint32_t inquiry = ring->command(2, {0x12, 0, 0, 0, 40, 0}, {{ring->data(), 40}});
    // The command's position counts from the start of the area, the tail from the start of the
    // ring, hence the subtraction. The tail standing at the second entry means that one of the two
    // has been completed.
    ASSERT_TRUE(waitFor([&] { return ring->tail() == inquiry - FakeRing::kCmdrOff; })) << stderrText();
    // Answers fill the entries in the order they are given, so the first position holds id 2 and
    // the later one id 1. Tell them apart by id, not by the variable's name.
    EXPECT_EQ(ring->response(tur).id, 2);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(textLines(stderrText()).back(), "quenda-vdrive: Interrupt: stopped");
    EXPECT_EQ(ring->tail(), ring->head());
    EXPECT_EQ(ring->response(inquiry).id, 1);
    EXPECT_EQ(ring->response(inquiry).status, vdrive::kStatusCheckCondition);
    // Byte 2 of fixed-format sense data carries the sense key; 0x0B is ABORTED COMMAND.
    EXPECT_EQ(ring->response(inquiry).sense[2], 0x0B);

    start({"--no-latency", "user_1/drive4=4:KMT-2000"});
    const uint32_t again = ring->command(3, {0x12, 0, 0, 0, 40, 0}, {{ring->data(), 40}});
    ASSERT_TRUE(answered());
    EXPECT_EQ(ring->response(again).id, 3);
    EXPECT_EQ(std::string(area + ring->data() + 16, area + ring->data() + 24), "KMT-2000");
}

TEST_F(VdriveProcess, ASecondServerOfTheSameRingIsRefused) {
    start({"user_1/drive4=4:KMT-6000"});
    // Asks for another model than the first server's, so that the product name read below tells
    // which of the two answered.
    const RunResult r = run({"user_1/drive4=4:KMT-2000"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_EQ(textLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err, "quenda-vdrive: user_1/drive4 (" + node().string() + "): another process serves it\n");
    const uint32_t inquiry = ring->command(1, {0x12, 0, 0, 0, 40, 0}, {{ring->data(), 40}});
    ASSERT_TRUE(answered());
    EXPECT_EQ(std::string(area + ring->data() + 16, area + ring->data() + 24), "KMT-6000")
        << "the first one still serves";
    EXPECT_EQ(ring->response(inquiry).status, 0);
}

TEST_F(VdriveProcess, ADeviceRemovedWhileItIsServedEndsItWithOneLine) {
    start({"user_1/drive4=4:KMT-6000"});
    const size_t before = textLines(stderrText()).size();
    // Only the sysfs entry goes; dev/uio0 and the mapping stay, and no signal is sent. The program
    // has to notice the missing entry by itself.
    fs::remove_all(root.path() / "sys/class/uio/uio0");
    EXPECT_EQ(waitExit(), 1);
    const auto after = textLines(stderrText());
    // Compared with the count taken while it was serving, so the start-up lines do not matter and
    // exactly one line may be added.
    ASSERT_EQ(after.size(), before + 1) << stderrText();
    EXPECT_EQ(after.back(), "quenda-vdrive: user_1/drive4 (" + node().string() +
                                "): the device was removed while it was served");
}

}  // namespace
