// SPDX-License-Identifier: MIT
// The spread of the reprogram broadcast under the real clock: the time from
// the first to the last of the seven posts that start seven simulated
// KMT-6000 drives, which should all begin at nearly the same moment.  The
// program's own broadcast runs in process, many times over, without and with
// a trace file (as the binary writes it with --trace); each post is timed as
// the program makes it (the far call into the ASPI manager).
//
//   bench_broadcast_spread [BROADCASTS]   (default 51 of each kind)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "discovery/discovery.h"
#include "platform/door.h"
#include "platform/options.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "support/program_state.h"
#include "scsi/scsi.h"
#include "state/state.h"

namespace {

using Clock = std::chrono::steady_clock;
std::vector<Clock::time_point> gPosts;  // the SCSI requests posted in this broadcast

// The far calls into the manager, watched: the time each request block of
// command 2 (a SCSI request) is posted.
void notePost(plat::FarPtr, plat::FarPtr argument) {
    if (plat::peekByte(argument) == plat::srb::kExecuteScsi) gPosts.push_back(Clock::now());
}

// Medians of first-to-last post in microseconds over count broadcasts.
std::vector<double> spreads(int count, const std::string& traceFile) {
    std::vector<std::string> drives;
    for (int id = 0; id < 7; ++id) drives.push_back(std::to_string(id) + ":KMT-6000");
    support::MachineOptions().realClock().bus("sim", drives).trace(traceFile).boot();
    plat::testing::watchFarCalls(notePost);
    support::defaultSettings();

    std::vector<double> out;
    // The run's summary lines at its end would bury the figures.
    std::fflush(stderr);
    const int savedStderr = dup(2), quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, 2);
    const int code = plat::testing::runProgram([&] {
        // The heap blocks, ASPI link, templates and request blocks as the
        // run sequence prepares them; all seven drives take part.
        support::takeBlocks();
        linkAspi();
        reportAdapters();
        buildAllTemplates();
        resetAllSrbs();
        clearIdentities(1);
        for (uint8_t id = 0; id < kTargets; ++id) {
            TargetTable.status[id] = id;
            TargetTable.order[id] = uint8_t(id + 1);
            TargetTable.modelCode[id] = 6;
        }
        for (int i = 0; i < count; ++i) {
            gPosts.clear();
            broadcastCommand(0xE0);
            if (gPosts.size() != 7) {
                if (savedStderr >= 0) dup2(savedStderr, 2);
                std::fprintf(stderr, "broadcast %d made %zu posts\n", i + 1, gPosts.size());
                std::exit(1);
            }
            out.push_back(std::chrono::duration<double, std::micro>(gPosts.back() - gPosts.front()).count());
        }
    });
    plat::testing::watchFarCalls(nullptr);
    plat::testing::shutdownMachine();
    std::fflush(stderr);
    if (savedStderr >= 0) dup2(savedStderr, 2);
    if (quiet >= 0) close(quiet);
    if (savedStderr >= 0) close(savedStderr);
    if (code != 0) {
        std::fprintf(stderr, "the broadcasts ended with code %d\n", code);
        std::exit(1);
    }
    return out;
}

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("   %-14s min %7.1f us   median %7.1f us   max %7.1f us\n", what, v.front(), v[v.size() / 2],
                v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 51;
    if (count < 1 || count > 10000) {
        std::fprintf(stderr, "usage: %s [BROADCASTS 1-10000]\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/quenda-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern, trace = dir + "/trace.jsonl";

    const std::vector<double> plain = spreads(count, ""), traced = spreads(count, trace);
    std::printf("reprogram broadcast to 7 simulated KMT-6000 drives, real clock, %d broadcasts each\n", count);
    std::printf("first to last post:\n");
    print("no trace", plain);
    print("--trace", traced);
    unlink(trace.c_str());
    rmdir(dir.c_str());
    return 0;
}
