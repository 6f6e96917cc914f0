// SPDX-License-Identifier: MIT
// The wall time of a whole run under the virtual clock: seven simulated
// KMT-6000 drives, tape and SCSI mode together (-t -s -e3 -d6), one cycle,
// headless.  It should take well under a second.  The run is repeated; the
// figures are printed without records, with the trace alone and with every
// record (snapshots, transcript, trace, tone log), each as a ratio to the run
// without records (the three kinds take turns, so that a busy machine slows
// them alike), together with the clock time the run covers and, from the
// trace, the spread of the posts of each broadcast.
//
//   bench_run_virtual_clock [RUNS]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/scenario/scenario_util.h"
#include "bench_util.h"

namespace {

using namespace scenario;

std::vector<std::string> baseArgs() {
    std::vector<std::string> args{"--screen=none", "--clock=virtual", "--aspi=sim", "--keys=\\r99"};
    for (int id = 0; id < 7; ++id) args.push_back("--drive=" + std::to_string(id) + ":KMT-6000");
    return args;
}
const std::vector<std::string> kProgram{"--", "-t", "-s", "-e3", "-d6", "-ffw.img"};

// Wall and CPU time of the runs of one kind.
struct Timing {
    std::vector<double> wall, cpu;
    void print(const char* what, const Timing* base) const {
        std::printf("   %-20s wall median %.4f s", what, bench::median(wall));
        if (base) std::printf(" (%.2f x)", bench::median(wall) / bench::median(base->wall));
        std::printf("   CPU median %.4f s", bench::median(cpu));
        if (base) std::printf(" (%.2f x)", bench::median(cpu) / bench::median(base->cpu));
        std::printf("\n");
    }
};

enum class Records { None, Trace, Every };

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    if (runs < 1 || runs > 100) {
        std::fprintf(stderr, "usage: %s [RUNS 1-100]\n", argv[0]);
        return 2;
    }
    TempDir dir, records;
    if (!makeImage(dir.file("fw.img"), 3, "0200")) {
        std::fprintf(stderr, "quenda-mkimage failed\n");
        return 1;
    }
    const auto snapshots = records.file("snapshots.txt"), transcript = records.file("transcript.jsonl"),
               trace = records.file("trace.jsonl"), tones = records.file("tones.jsonl");

    Timing plain, traced, recorded;
    for (int i = 0; i < runs; ++i) {
        for (Records kind : {Records::None, Records::Trace, Records::Every}) {
            std::vector<std::string> args = baseArgs();
            if (kind == Records::Every) {
                args.insert(args.end(),
                            {"--snapshots=" + snapshots.string(), "--transcript=" + transcript.string(),
                             "--trace=" + trace.string(), "--speaker=log:" + tones.string()});
            } else {
                if (kind == Records::Trace) args.push_back("--trace=" + trace.string());
                args.push_back("--speaker=off");
            }
            args.insert(args.end(), kProgram.begin(), kProgram.end());
            const bench::Child r = bench::runMeasured(args, dir.path());
            if (r.exitCode != 0) {
                std::fprintf(stderr, "run %d ended with code %d\n", i + 1, r.exitCode);
                return 1;
            }
            Timing& t = kind == Records::None ? plain : kind == Records::Trace ? traced : recorded;
            t.wall.push_back(r.wallSeconds);
            t.cpu.push_back(r.cpuSeconds);
        }
    }

    const auto text = readTranscript(transcript);
    const auto events = readTrace(trace);
    const long long covered = text.empty() ? 0 : text.back().at;
    std::printf("7 simulated KMT-6000 drives, -t -s -e3 -d6, one cycle, virtual clock, %d runs each\n", runs);
    std::printf("   clock time covered     %.1f s\n", covered / 1000.0);
    std::printf("   (x: against the runs without records)\n");
    plain.print("no records", nullptr);
    traced.print("--trace", &plain);
    recorded.print("every record", &plain);

    // The broadcasts: the posts of each command that goes to all seven drives
    // at once (reprogram, REWIND, unload).  Under the virtual clock every
    // status read moves the clock by 10 ms, so the spread counts the reads
    // made between the first post and the last.
    struct Broadcast {
        const char* name;
        long long first = -1, last = -1;
        int posts = 0;
    } broadcasts[] = {{"reprogram"}, {"REWIND"}, {"unload"}};
    for (const auto& e : events) {
        if (!e.isPost() || e.command != 2) continue;
        Broadcast* b = e.writeBufferMode() == 5 ? &broadcasts[0]
                       : e.opcode() == 0x01     ? &broadcasts[1]
                       : e.opcode() == 0x1B     ? &broadcasts[2]
                                                : nullptr;
        if (!b) continue;
        if (b->first < 0) b->first = e.at;
        b->last = e.at;
        ++b->posts;
    }
    for (const auto& b : broadcasts)
        if (b.posts > 0)
            std::printf("   %-9s broadcast: %d posts, first to last %lld ms of clock time\n", b.name, b.posts,
                        b.last - b.first);
    return 0;
}
