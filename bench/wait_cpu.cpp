// SPDX-License-Identifier: MIT
// Clock waits under the real clock: the CPU time a long wait uses, as a
// fraction of the wall time it takes, and on which hundredth short waits end
// against the one their loop asks for.  A wait sleeps until the clock can
// show the hundredth that ends it, so the fraction should be far below one
// in a thousand and every wait should end on its own hundredth.
//
//   bench_wait_cpu [SECONDS] [SHORT WAITS]   (default 10 and 100)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "timing/timing.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
    std::printf("waitHundredths(%d) under the real clock\n", seconds * 100);
    std::printf("   wall time    %.3f s\n", wall);
    std::printf("   CPU time     %.4f s\n", cpu);
    std::printf("   CPU / wall   %.5f (%.4f %%)\n", cpu / wall, 100.0 * cpu / wall);
    if (shortWaits > 0) {
        std::printf("%d short waits (1 to 37 hundredths): the hundredth each ended on\n", shortWaits);
        for (const auto& [by, count] : late) std::printf("   %+d against the asked one: %d\n", by, count);
    }
    return 0;
}
