// SPDX-License-Identifier: MIT
// Clock waits under the real clock: the CPU time a long wait uses, as a
// fraction of the wall time it takes, and on which hundredth short waits end
// against the one their loop asks for.  A wait sleeps until the clock can
// show the hundredth that ends it, so the fraction should be far below one
// in a thousand and every wait should end on its own hundredth.
//
// Then the two waits that wait for something else than the clock, each as
// long: the program's one-key prompt on piped keys that come only at its
// end, and the program's broadcast to seven simulated drives whose command
// completes only then (a TEST UNIT READY made late).  For each: its CPU
// share, how often the program's thread woke a second (its voluntary
// context switches), which should be at most two, and for the broadcast the
// hundredth it ended on against the one after the last completion.
//
//   bench_wait_cpu [SECONDS] [SHORT WAITS]   (default 10 and 100)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "console/console.h"
#include "discovery/discovery.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "scsi/scsi.h"
#include "state/state.h"
#include "support/machine_options.h"
#include "support/program_state.h"
#include "timing/timing.h"

namespace {

double cpuSeconds() { return bench::cpuSeconds(bench::usage(RUSAGE_SELF)); }

// The program thread's own wake-ups (it gave the processor up).
long wakeUps() { return bench::usage(RUSAGE_THREAD).ru_nvcsw; }

struct Measured {
    double wall = 0, cpu = 0;
    long wakes = 0;
    int code = 0;
    void print(const char* what) const {
        std::printf("%s\n", what);
        std::printf("   wall time    %.3f s\n", wall);
        std::printf("   CPU time     %.4f s (%.4f %% of the wall time)\n", cpu, 100.0 * cpu / wall);
        std::printf("   wake-ups     %ld (%.2f a second)\n", wakes, double(wakes) / wall);
    }
};

Measured measure(const std::function<void()>& body) {
    Measured m;
    const double cpu0 = cpuSeconds();
    const long wakes0 = wakeUps();
    const auto wall0 = std::chrono::steady_clock::now();
    m.code = plat::testing::runProgram(body);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    m.cpu = cpuSeconds() - cpu0;
    m.wakes = wakeUps() - wakes0;
    return m;
}

// The one-key prompt, its key typed into standard input (a pipe) after
// seconds.
Measured keyWait(int seconds) {
    support::MachineOptions().realClock().boot();
    int fds[2];
    if (::pipe(fds) != 0) return Measured{0, 0, 0, 1};
    const int savedIn = ::dup(0);
    ::dup2(fds[0], 0);
    plat::core::resetKeyboard(plat::core::KeySource::Stream, {});
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        [[maybe_unused]] const ssize_t n = ::write(fds[1], "7", 1);
    });
    const Measured m = measure([] { waitAnyKey(1, ""); });
    typist.join();
    ::dup2(savedIn, 0);
    ::close(savedIn);
    ::close(fds[0]);
    ::close(fds[1]);
    plat::testing::shutdownMachine();
    return m;
}

// The broadcast of a TEST UNIT READY to seven drives of the simulated bus
// that complete it seconds after its post (in ID order, 10 ms apart).
Measured broadcastWait(int seconds, int& endedAfterLast) {
    std::vector<std::string> drives;
    for (int id = 0; id < 7; ++id)
        drives.push_back(std::to_string(id) + ":KMT-4000,late=00:" + std::to_string(seconds * 1000 + id * 10));
    support::MachineOptions().realClock().bus("sim", drives).boot();
    support::defaultSettings();
    Settings.unitFlags = kUnitDrive4000;
    support::takeBlocks();
    Measured m;
    m.code = plat::testing::runProgram([] {
        linkAspi();
        buildAllTemplates();
        resetAllSrbs();
        scanTargets(1);
    });
    if (m.code != 0) return m;
    int32_t posted = 0, ended = 0;
    uint16_t failed = 0;
    m = measure([&] {
        posted = hundredthsSinceMidnight();
        failed = broadcastCommand(0x00);
        ended = hundredthsSinceMidnight();
    });
    plat::testing::shutdownMachine();
    if (failed != 0) m.code = 1;
    // The last drive completes seconds + 60 ms after its post, within a
    // hundredth of the reading before the broadcast; the loop sees it on the
    // hundredth after.
    endedAfterLast = ended - (posted + seconds * 100 + 6 + 1);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int shortWaits = argc > 2 ? std::atoi(argv[2]) : 100;
    if (seconds < 1 || seconds > 300 || shortWaits < 0 || shortWaits > 10000) {
        std::fprintf(stderr, "usage: %s [SECONDS 1-300] [SHORT WAITS 0-10000]\n", argv[0]);
        return 2;
    }
    support::MachineOptions().realClock().boot();

    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    int code = plat::testing::runProgram([&] { waitHundredths(int16_t(seconds * 100)); });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;

    // Short waits of 1 to 37 hundredths: the hundredth each ends on, read
    // right after it, against the one read right before it plus n.
    std::map<int, int> late;  // hundredths after the asked one -> waits
    if (code == 0)
        code = plat::testing::runProgram([&] {
            for (int i = 0; i < shortWaits; ++i) {
                const int16_t n = int16_t(1 + i * 7 % 37);
                const int32_t before = hundredthsSinceMidnight();
                waitHundredths(n);
                const int32_t after = hundredthsSinceMidnight();
                ++late[after - before - n];
            }
        });
    plat::testing::shutdownMachine();
    if (code != 0) {
        std::fprintf(stderr, "the waits ended with code %d\n", code);
        return 1;
    }
    const Measured key = keyWait(seconds);
    int broadcastLate = 0;
    const Measured broadcast = broadcastWait(seconds, broadcastLate);
    if (key.code != 0 || broadcast.code != 0) {
        std::fprintf(stderr, "the key wait ended with code %d, the broadcast with %d\n", key.code, broadcast.code);
        return 1;
    }
    std::printf("waitHundredths(%d) under the real clock\n", seconds * 100);
    std::printf("   wall time    %.3f s\n", wall);
    std::printf("   CPU time     %.4f s\n", cpu);
    std::printf("   CPU / wall   %.5f (%.4f %%)\n", cpu / wall, 100.0 * cpu / wall);
    if (shortWaits > 0) {
        std::printf("%d short waits (1 to 37 hundredths): the hundredth each ended on\n", shortWaits);
        for (const auto& [by, count] : late) std::printf("   %+d against the asked one: %d\n", by, count);
    }
    key.print("one-key prompt, its key after the wait (piped standard input)");
    broadcast.print("broadcast to 7 drives, completed after the wait");
    std::printf(
        "   ended on     %+d hundredths against the one after the last completion (0 to +1: the reading's "
        "phase)\n",
        broadcastLate);
    return 0;
}
