// SPDX-License-Identifier: MIT
// A whole SCSI-mode run of seven simulated drives under the real clock, run
// in process as the binary runs it, measured three ways from the one run:
//   1. its elapsed time against the sum of the waits the program itself has
//      to make, read from its transcript, trace and tone log (ratio ~1);
//   2. its CPU time outside the CPU speed calibration and the calibrated
//      spins after each device reset, as a share of the wall time outside
//      them (the two are timed as they run: the program tells a watch of its
//      busy loops, which reads the thread's CPU clock);
//   3. the spread between the first and the last post of the reprogram
//      broadcast to the seven drives, to the trace's millisecond
//      (bench_broadcast_spread times it to the microsecond).
// Against 2 it sets what a nap alone costs on this machine: a bare thread
// that sleeps on a timer and wakes, forty times, timed the same way.  On a
// virtual machine a wake-up can cost a hundred microseconds of CPU, so the
// run's wake-ups alone (its own naps, and the simulated bus's service
// thread waking for each answer) set a floor under the share in 2.  So do
// its page faults (some 500, among them the machine's conventional memory
// at boot and the one copy of the firmware that the seven simulated drives'
// buffers share): a virtual machine whose host takes freed memory back pays
// for every page touched afresh, and the benchmark times a thousand bare
// faults of its own too.
//
//   bench_run_real_clock [FAMILY] [scsi|tape] [--no-records]
//                                       (family 1-3, default 3 scsi)
//
// --no-records runs as a user would, with no transcript, trace or tone log,
// and measures 2 alone: the records' share of the run's CPU is the
// difference.
//
// The SCSI-mode run takes about a minute of real time (the 30-second
// countdown and the 10-second wait after the reset are part of it); the
// tape-mode run (-t) about two, most of it the drives writing their tapes
// while the program waits in its broadcast.  In tape mode the elapsed time
// is not set against a sum of waits (its broadcasts are not summed here).
// Not a test: it prints figures.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/scenario/scenario_util.h"
#include "bench_util.h"
#include "driver/driver.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/speaker.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "timing/timing.h"

namespace {

// Wall and CPU time spent in one of the program's busy loops.
struct Busy {
    double wall = 0, cpu = 0;
    int calls = 0;
};
Busy gCalibration, gSpins;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() { return bench::cpuSeconds(bench::usage(RUSAGE_SELF)); }

// The calibration (its report line and 1.5-second pause included) and the
// calibrated spins, timed as the program runs them.
class BusyTimer : public BusyLoopWatch {
public:
    void begin(BusyLoop) override {
        wall_ = std::chrono::steady_clock::now();
        cpu_ = threadCpuSeconds();
    }
    void end(BusyLoop loop) override {
        Busy& busy = loop == BusyLoop::Calibration ? gCalibration : gSpins;
        busy.cpu += threadCpuSeconds() - cpu_;
        busy.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        ++busy.calls;
    }

private:
    std::chrono::steady_clock::time_point wall_;
    double cpu_ = 0;
};
BusyTimer gBusyTimer;

// The CPU time one bare nap of 50 ms costs this process: a timer set, a
// poll until it fires, its count read (as the program's own naps do), over
// forty naps.
double bareNapCpuSeconds() {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer < 0) return 0;
    constexpr int kNaps = 40;
    const double start = processCpuSeconds();
    for (int i = 0; i < kNaps; ++i) {
        itimerspec when{};
        when.it_value.tv_nsec = 50 * 1000 * 1000;
        timerfd_settime(timer, 0, &when, nullptr);
        pollfd p{timer, POLLIN, 0};
        poll(&p, 1, -1);
        uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = read(timer, &expirations, sizeof expirations);
    }
    const double cpu = processCpuSeconds() - start;
    close(timer);
    return cpu / kNaps;
}

// The CPU time one bare page fault costs this process: the first write into
// each page of a fresh mapping, over a thousand pages.
double bareFaultCpuSeconds() {
    constexpr size_t kPages = 1000, kPage = 4096;
    void* area = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 0;
    auto* bytes = static_cast<volatile unsigned char*>(area);
    const rusage before = bench::usage(RUSAGE_SELF);
    for (size_t i = 0; i < kPages; ++i) bytes[i * kPage] = 1;
    const rusage after = bench::usage(RUSAGE_SELF);
    munmap(area, kPages * kPage);
    const long taken = after.ru_minflt - before.ru_minflt;
    return taken > 0 ? (bench::cpuSeconds(after) - bench::cpuSeconds(before)) / double(taken) : 0;
}

}  // namespace

namespace {

using namespace scenario;

// The whole-poll time runCommand must spend on a request that completed
// latency ms after its post: polls of 0.1 s until the status shows.
long long pollTime(long long latency, int polls) {
    const long long needed = std::max<long long>(1, (latency + 99) / 100);
    return std::min<long long>(needed, polls) * 100;
}

// The pause that follows a tone of this frequency in the program's patterns.
int pauseAfterTone(int hz) {
    switch (hz) {
    case 127: return 100;  // beep(127, 63, 10)
    case 1023:
    case 255: return 500;  // beep(…, 127, 50)
    default: return 31;    // a sweep step
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto noRecordsAt = std::find(args.begin(), args.end(), "--no-records");
    const bool withRecords = noRecordsAt == args.end();
    if (!withRecords) args.erase(noRecordsAt);
    const int family = !args.empty() ? std::atoi(args[0].c_str()) : 3;
    const std::string mode = args.size() > 1 ? args[1] : "scsi";
    if (family < 1 || family > 3 || (mode != "scsi" && mode != "tape") || args.size() > 2) {
        std::fprintf(stderr, "usage: %s [FAMILY 1-3] [scsi|tape] [--no-records]\n", argv[0]);
        return 2;
    }
    const bool tape = mode == "tape";
    const char* models[] = {"", "KMT-2000", "KMT-4000", "KMT-6000"};
    const char* driveOptions[] = {"", "-d2", "-d4", "-d6"};

    TempDir dir, records;
    if (!makeImage(dir.file("fw.img"), family, "0200")) {
        std::fprintf(stderr, "quenda-mkimage failed\n");
        return 1;
    }
    const auto transcriptPath = records.file("transcript.jsonl"), tracePath = records.file("trace.jsonl"),
               tonesPath = records.file("tones.jsonl");
    std::vector<std::string> drives;
    for (int id = 0; id < 7; ++id) drives.push_back(std::to_string(id) + ":" + models[family]);
    support::MachineOptions machine;
    machine.realClock().bus("sim", drives).keys("\\r99");
    if (withRecords)
        machine.transcript(transcriptPath.string()).trace(tracePath.string()).speaker("log:" + tonesPath.string());
    machine.programArgs({tape ? "-t" : "-s", "-e" + std::to_string(family), driveOptions[family], "-ffw.img"});

    std::printf("%s-mode run of 7 simulated %s drives, family %d image, real clock, %s\n", tape ? "Tape" : "SCSI",
                models[family], family, withRecords ? "every record" : "no records");
    std::fflush(stdout);
    const fs::path home = fs::current_path();
    fs::current_path(dir.path());
    const auto wallStart = std::chrono::steady_clock::now();
    const rusage processStart = bench::usage(RUSAGE_SELF), threadStart = bench::usage(RUSAGE_THREAD);
    machine.boot();
    watchBusyLoops(&gBusyTimer);
    const int code = plat::testing::runProgram([] { quendaMain(); });
    watchBusyLoops(nullptr);
    plat::testing::shutdownMachine();
    const rusage processEnd = bench::usage(RUSAGE_SELF), threadEnd = bench::usage(RUSAGE_THREAD);
    const double cpuSeconds = bench::cpuSeconds(processEnd) - bench::cpuSeconds(processStart);
    // Times a thread of the process gave the processor up (a nap, a wait),
    // and the program's thread alone; page faults that took no read from a
    // disk.
    const long sleeps = processEnd.ru_nvcsw - processStart.ru_nvcsw;
    const long ownSleeps = threadEnd.ru_nvcsw - threadStart.ru_nvcsw;
    const long faults = processEnd.ru_minflt - processStart.ru_minflt;
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    fs::current_path(home);
    if (code != 0) {
        std::fprintf(stderr, "the run ended with code %d\n", code);
        return 1;
    }
    const auto printCpu = [&] {
        const double busyCpu = gCalibration.cpu + gSpins.cpu, busyWall = gCalibration.wall + gSpins.wall;
        const double cpuOutside = cpuSeconds - busyCpu;
        const double wallOutside = wallSeconds - busyWall;
        std::printf("\n2. CPU time (user + system, every thread)\n");
        std::printf("   whole run                                %8.4f s\n", cpuSeconds);
        std::printf("   calibration and spins (busy by design)   %8.4f s of %.4f s wall\n", busyCpu, busyWall);
        std::printf("   outside them                             %8.4f s of %.4f s wall\n", cpuOutside,
                    wallOutside);
        std::printf("   outside them, share of the wall time     %8.4f %%\n", 100.0 * cpuOutside / wallOutside);
        std::printf("   naps and waits of all threads            %8ld\n", sleeps);
        std::printf("   the program thread's, a second outside   %8.2f\n", double(ownSleeps) / wallOutside);
        const double nap = bareNapCpuSeconds();
        std::printf("   a bare nap on this machine               %8.1f us of CPU\n", nap * 1e6);
        std::printf("   the run's naps alone at that cost        %8.4f %% of the wall time outside\n",
                    100.0 * nap * double(sleeps) / wallOutside);
        std::printf("   outside them, per nap and wait           %8.1f us\n", cpuOutside * 1e6 / double(sleeps));
        const double fault = bareFaultCpuSeconds();
        std::printf("   page faults of the run (all threads)     %8ld\n", faults);
        std::printf("   a bare page fault on this machine        %8.1f us of CPU\n", fault * 1e6);
        std::printf("   the run's faults alone at that cost      %8.4f %% of the wall time outside\n",
                    100.0 * fault * double(faults) / wallOutside);
        std::printf("   naps and faults alone together           %8.4f %%\n",
                    100.0 * (nap * double(sleeps) + fault * double(faults)) / wallOutside);
    };
    // 2 alone without records: the waits, the broadcast and the drives'
    // results are read from them.
    if (!withRecords) {
        std::printf("\nthe run ended with code 0 (the drives' results are read only with records)\n");
        printCpu();
        return 0;
    }
    const auto transcript = readTranscript(transcriptPath);
    const auto trace = readTrace(tracePath);
    const auto tones = readTones(tonesPath);

    // --- the waits the program has to make ----------------------------------
    const long long calibration = std::llround(gCalibration.wall * 1000), spins = std::llround(gSpins.wall * 1000);
    long long statusLines = 0, countdown = 0, resetWait = 0, toneTime = 0, singleCommands = 0, broadcast = 0;
    int goodLines = 0;
    for (size_t i = 0; i < transcript.size(); ++i) {
        const auto& r = transcript[i];
        if (r.kind != TextRecord::Text) continue;
        if (r.text == " Reprogram start" || r.text == "Reprogram start") {
            statusLines += 500;  // each status line holds the screen for 0.5 s
        } else if (r.text.rfind(" Wait ... ", 0) == 0) {
            countdown += 1000;
        } else if (r.text == "Wait " && i + 1 < transcript.size()) {
            resetWait += std::atoll(transcript[i + 1].text.c_str()) * 1000;
        } else if (r.text == " Good") {
            ++goodLines;
        }
    }
    for (const auto& t : tones) toneTime += t.ms + pauseAfterTone(t.hz);

    // Commands: single commands poll every 0.1 s (11 polls at most); the
    // broadcast waits for its slowest drive.
    long long broadcastFirstPost = -1, broadcastLastPost = -1, broadcastLastDone = -1;
    for (size_t i = 0; i < trace.size(); ++i) {
        const auto& e = trace[i];
        if (!e.isPost() || e.command != 2) continue;
        const TraceEvent* done = nullptr;
        for (size_t j = i + 1; j < trace.size() && !done; ++j)
            if (trace[j].target == e.target && trace[j].command == 2 && trace[j].event != "post") done = &trace[j];
        const bool reprogram = e.writeBufferMode() == 5 || e.opcode() == 0xE0;
        if (reprogram) {
            if (broadcastFirstPost < 0) broadcastFirstPost = e.at;
            broadcastLastPost = e.at;
            if (done) broadcastLastDone = std::max(broadcastLastDone, done->at);
        } else {
            singleCommands += done && done->isComplete() ? pollTime(done->at - e.at, 11) : 1100;
        }
    }
    if (broadcastFirstPost >= 0) broadcast = broadcastLastDone - broadcastFirstPost;
    const long long start = 1000;  // the one-second pause before the changer
    const long long required =
        calibration + start + singleCommands + broadcast + statusLines + countdown + resetWait + toneTime + spins;

    std::printf("\nreport lines \" Good\": %d of 7\n", goodLines);
    if (tape) {
        std::printf("\n1. elapsed time                             %8.2f s (not summed in tape mode)\n",
                    wallSeconds);
    } else {
        std::printf("\n1. elapsed time against the waits the program has to make\n");
        std::printf("   calibration (measurement + 1.5 s pause)  %8.2f s\n", calibration / 1000.0);
        std::printf("   pause before the changer                 %8.2f s\n", start / 1000.0);
        std::printf("   single commands (0.1 s polls)            %8.2f s\n", singleCommands / 1000.0);
        std::printf("   reprogram broadcast                      %8.2f s\n", broadcast / 1000.0);
        std::printf("   status lines (0.5 s each)                %8.2f s\n", statusLines / 1000.0);
        std::printf("   countdown                                %8.2f s\n", countdown / 1000.0);
        std::printf("   wait after the bus device reset          %8.2f s\n", resetWait / 1000.0);
        std::printf("   tones and their pauses                   %8.2f s\n", toneTime / 1000.0);
        std::printf("   calibrated spins after the resets (%d)   %8.2f s\n", gSpins.calls, spins / 1000.0);
        std::printf("   sum                                      %8.2f s\n", required / 1000.0);
        std::printf("   elapsed (boot to shut-down)              %8.2f s\n", wallSeconds);
        std::printf("   ratio elapsed / sum                      %8.4f\n",
                    wallSeconds * 1000.0 / double(required));
    }

    printCpu();
    std::printf("\n3. reprogram broadcast to 7 drives\n");
    std::printf("   first to last post                       %8lld ms (trace resolution 1 ms)\n",
                broadcastLastPost - broadcastFirstPost);
    std::printf("   first post to last completion            %8lld ms\n", broadcast);
    return tape || goodLines == 7 ? 0 : 1;
}
