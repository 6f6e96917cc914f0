// CPU time used by a clock wait under the real clock, as a fraction of the
// wall time it takes.  The wait polls the time of day and gives the processor
// back between readings, so the fraction should be far below one percent.
//
//   bench_wait_cpu [SECONDS]   (default 10)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds < 1 || seconds > 300) {
        std::fprintf(stderr, "usage: %s [SECONDS 1-300]\n", argv[0]);
        return 2;
    }
    support::MachineOptions().realClock().boot();

    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const int code = plat::testing::runProgram([&] { waitHundredths(int16_t(seconds * 100)); });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    plat::testing::shutdownMachine();
    if (code != 0) {
        std::fprintf(stderr, "the wait ended with code %d\n", code);
        return 1;
    }
    std::printf("waitHundredths(%d) under the real clock\n", seconds * 100);
    std::printf("wall time:  %.3f s\n", wall);
    std::printf("CPU time:   %.4f s\n", cpu);
    std::printf("CPU / wall: %.5f (%.3f%%)\n", cpu / wall, 100.0 * cpu / wall);
    return 0;
}
