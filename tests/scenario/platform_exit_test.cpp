// SPDX-License-Identifier: MIT
// The binary's ways out: refused options, --help, running out of keys,
// signals; each leaves the end snapshot and prints the last screen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace {

// Runs the built binary as a child process in a temp directory and checks its exit code, its
// output and the last screen in its snapshot file. Each test forks a child with its standard input
// on a pipe, then waits for it and reads back the files that took its stdout and stderr. The
// fixture holds the write end of that pipe between the two steps, so one child must be finished
// before the next is started. Tests that need the child at a key wait poll its snapshot file
// before they signal it.
struct Outcome {
    int code = -1;  // exit code; -1 when killed by a signal
    std::string out, err;
};

using support::readFile;
using support::textLines;

class Binary : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path().string(); }

    // Starts the binary in the temp directory with stdin from a pipe that
    // stays open (so it never ends by itself); returns the pid.
    pid_t start(const std::vector<std::string>& args) {
        int in[2];
        if (pipe(in) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // Relative names such as snap.txt then resolve inside the temp directory.
            if (chdir(dir_.c_str()) != 0) _exit(126);
            dup2(in[0], 0);
            // Output goes to files, not pipes, so the child cannot block on a full pipe while
            // nobody reads until it has ended.
            int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            close(in[0]);
            // If the child kept this write end, its own stdin would never reach end of file, even
            // after the parent closes its copy.
            close(in[1]);
            std::vector<char*> argv;
            std::string bin = QUENDA_BINARY;
            argv.push_back(bin.data());
            // execv wants writable char pointers. The copy is complete before any pointer is
            // taken, so none is left dangling by a reallocation.
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // _exit skips the exit handlers and stdio buffers inherited from the test process.
            _exit(127);
        }
        close(in[0]);
        stdinWriter_ = in[1];
        return pid;
    }

    // Polls every 10 ms, 3000 times, so about 30 seconds at most. The pipe is closed only after
    // the child is gone, so end of input is not what ends it here.
    Outcome finish(pid_t pid) {
        Outcome r;
        int status = 0;
        // A guard against a hang, not a measure of speed.
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i == 2999) {
                kill(pid, SIGKILL);
                // Blocks until the killed child is reaped; the status then shows a signal, and the
                // code becomes -1.
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the binary did not end";
            }
        }
        if (stdinWriter_ >= 0) close(stdinWriter_);
        stdinWriter_ = -1;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(dir_ + "/stdout");
        r.err = readFile(dir_ + "/stderr");
        return r;
    }

    Outcome run(const std::vector<std::string>& args) { return finish(start(args)); }

    // Waits until the snapshot file shows a key or line wait.
    bool waitForKeyWait(const std::string& file) {
        // Gives up with false after about 30 seconds.
        for (int i = 0; i < 3000; ++i) {
            std::string s = readFile(file);
            if (s.find(" key ===") != std::string::npos || s.find(" line ===") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The last snapshot's 25 rows, trailing empty ones dropped: what the
    // binary must have printed on stdout at its end.
    std::vector<std::string> lastScreen(const std::string& file, std::string& header) {
        auto lines = textLines(readFile(file));
        std::vector<std::string> rows;
        // A snapshot is one header line and 25 rows. With fewer than 26 lines the result is empty
        // and header stays untouched; with 52 lines the header is index 26 and the rows are 27 to
        // 51.
        if (lines.size() < 26) return rows;
        header = lines[lines.size() - 26];
        rows.assign(lines.end() - 25, lines.end());
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

    support::TempDir tmp_;
    std::string dir_;
    // -1 means no open write end, so finish has nothing to close.
    int stdinWriter_ = -1;
};

// Counts newlines, so a last line without one is not counted.
int lineCount(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

TEST_F(Binary, RefusedOptionsExitWith2AndOneLine) {
    const std::vector<std::string> cases[] = {
        {"--no-such-option", "-s"},
        {"--screen=none", "--keys={Nope}"},
        {"--clock=virtual", "--start-time=25:00:00.00"},
        {"--adapters=9"},
    };
    for (auto& args : cases) {
        Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << args.back();
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "") << args.back();
    }
}

TEST_F(Binary, HelpListsTheOptionsAndExitsWith0) {
    Outcome r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--snapshots=FILE"), std::string::npos);
    EXPECT_NE(r.out.find("--speaker="), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(Binary, RunningOutOfKeysEndsWith255AndTheLastScreen) {
    Outcome r = run({"--screen=none", "--clock=virtual", "--speaker=off", "--keys=", "--snapshots=snap.txt", "-s",
                     "-e3", "-d6", "-fimage.bin"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("--keys"), std::string::npos) << r.err;
    std::string header;
    auto screen = lastScreen(dir_ + "/snap.txt", header);
    EXPECT_NE(header.find(" end ==="), std::string::npos) << header;
    EXPECT_FALSE(screen.empty());
    // stdout must hold exactly the rows of the final snapshot.
    EXPECT_EQ(textLines(r.out), screen);
    for (auto& l : textLines(r.out)) EXPECT_TRUE(l.empty() || l.back() != ' ') << l;
}

TEST_F(Binary, PipedInputEndingEndsWith255) {
    pid_t pid = start({"--screen=none", "--clock=virtual", "--speaker=off", "-s", "-e3", "-d6", "-fimage.bin"});
    close(stdinWriter_);  // end of input at once
    // Keeps finish from closing the same descriptor number a second time.
    stdinWriter_ = -1;
    Outcome r = finish(pid);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("standard input ended"), std::string::npos) << r.err;
}

TEST_F(Binary, SignalsEndTheRunInOrderWithTheirCodes) {
    // SIGTERM gives 128 + 15 = 143 and SIGHUP 128 + 1 = 129, while SIGINT gives 255, not 130.
    // These are real exit codes: a child killed outright by the signal would show -1.
    const std::pair<int, int> cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 255}};
    for (auto [sig, code] : cases) {
        // One file per signal, as the temp directory is shared by the loop and an earlier run's
        // key wait would satisfy the poll at once.
        std::string snap = dir_ + "/snap" + std::to_string(sig) + ".txt";
        pid_t pid = start({"--screen=none", "--clock=virtual", "--speaker=off", "--snapshots=" + snap, "-s", "-e3",
                           "-d6", "-fimage.bin"});
        // Waiting for a key from the pipe that never delivers one.
        EXPECT_TRUE(waitForKeyWait(snap));
        kill(pid, sig);
        Outcome r = finish(pid);
        EXPECT_EQ(r.code, code) << "signal " << sig;
        std::string header;
        auto screen = lastScreen(snap, header);
        EXPECT_NE(header.find(" end ==="), std::string::npos) << header;
        EXPECT_EQ(textLines(r.out), screen) << "signal " << sig;
    }
}

}  // namespace
