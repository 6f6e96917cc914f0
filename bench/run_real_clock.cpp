// A whole SCSI-mode run of seven simulated drives under the real clock,
// measured three ways from one run:
//   1. its elapsed time against the sum of the waits the program itself has
//      to make, read from its transcript, trace and tone log (ratio ~1);
//   2. its CPU time outside the CPU speed calibration and the calibrated
//      spins after each device reset;
//   3. the spread between the first and the last post of the reprogram
//      broadcast to the seven drives.
//
//   bench_run_real_clock [FAMILY]   (firmware family 1-3, default 3)
//
// The run takes about a minute of real time (the 30-second countdown and the
// 10-second wait after the reset are part of it).  Not a test: it prints
// figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/scenario/scenario_util.h"

namespace {

using namespace scenario;

struct Child {
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user + system of the child
};

Child runMeasured(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> store{QUENDA_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        execv(QUENDA_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    c.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

// The whole-poll time runCommand must spend on a request that completed
// latency ms after its post: polls of 0.1 s until the status shows.
long long pollTime(long long latency, int polls) {
    const long long needed = std::max<long long>(1, (latency + 99) / 100);
    return std::min<long long>(needed, polls) * 100;
}

// The pause that follows a tone of this frequency in the program's patterns.
int pauseAfterTone(int hz) {
    switch (hz) {
        case 127: return 100;            // beep(127, 63, 10)
        case 1023: case 255: return 500;  // beep(…, 127, 50)
        default: return 31;              // a sweep step
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int family = argc > 1 ? std::atoi(argv[1]) : 3;
    if (family < 1 || family > 3) {
        std::fprintf(stderr, "usage: %s [FAMILY 1-3]\n", argv[0]);
        return 2;
    }
    const char* models[] = {"", "KMT-2000", "KMT-4000", "KMT-6000"};
    const char* driveOptions[] = {"", "-d2", "-d4", "-d6"};

    TempDir dir, records;
    if (!makeImage(dir.file("fw.img"), family, "0200")) {
        std::fprintf(stderr, "quenda-mkimage failed\n");
        return 1;
    }
    const auto transcriptPath = records.file("transcript.jsonl"), tracePath = records.file("trace.jsonl"),
               tonesPath = records.file("tones.jsonl");
    std::vector<std::string> args{"--screen=none", "--clock=real", "--aspi=sim", "--keys=\\r99",
                                  "--transcript=" + transcriptPath.string(), "--trace=" + tracePath.string(),
                                  "--speaker=log:" + tonesPath.string()};
    for (int id = 0; id < 7; ++id) args.push_back("--drive=" + std::to_string(id) + ":" + models[family]);
    args.insert(args.end(), {"--", "-s", "-e" + std::to_string(family), driveOptions[family], "-ffw.img"});

    std::printf("SCSI-mode run of 7 simulated %s drives, family %d image, real clock\n", models[family], family);
    std::fflush(stdout);
    const Child child = runMeasured(args, dir.path());
    if (child.exitCode != 0) {
        std::fprintf(stderr, "the run ended with code %d\n", child.exitCode);
        return 1;
    }
    const auto transcript = readTranscript(transcriptPath);
    const auto trace = readTrace(tracePath);
    const auto tones = readTones(tonesPath);

    // --- the waits the program has to make ----------------------------------
    long long calibration = 0, calibrationBusy = 0;  // ms
    long long statusLines = 0, countdown = 0, resetWait = 0, toneTime = 0, singleCommands = 0, broadcast = 0,
              spins = 0;
    int goodLines = 0;
    for (size_t i = 0; i < transcript.size(); ++i) {
        const auto& r = transcript[i];
        if (r.kind != TextRecord::Text) continue;
        if (r.text.rfind("Measure value:", 0) == 0) {
            // "Measure value:V total:T loop:L time:H": the measurement lasted
            // H hundredths, then a pause of 1.5 s.
            const size_t at = r.text.find(" time:");
            calibrationBusy = at == std::string::npos ? 0 : std::atoll(r.text.c_str() + at + 6) * 10;
            calibration = calibrationBusy + 1500;
        } else if (r.text.rfind(" time:", 0) == 0 && i + 1 < transcript.size()) {
            calibrationBusy = std::atoll(transcript[i + 1].text.c_str()) * 10;
            calibration = calibrationBusy + 1500;
        } else if (r.text == " Reprogram start" || r.text == "Reprogram start") {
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
    // broadcast waits for its slowest drive; each reset is followed by the
    // calibrated spin, measured from post to post (the last one to the wait
    // text that follows the resets).
    std::vector<const TraceEvent*> resets;
    long long broadcastFirstPost = -1, broadcastLastPost = -1, broadcastLastDone = -1;
    for (size_t i = 0; i < trace.size(); ++i) {
        const auto& e = trace[i];
        if (!e.isPost()) continue;
        if (e.command == 4) {
            resets.push_back(&e);
            continue;
        }
        if (e.command != 2) continue;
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
    long long waitTextAt = -1;
    for (const auto& r : transcript)
        if (r.kind == TextRecord::Text && r.text == "Wait " && !resets.empty() && r.at >= resets.back()->at) {
            waitTextAt = r.at;
            break;
        }
    for (size_t i = 0; i < resets.size(); ++i) {
        const long long next = i + 1 < resets.size() ? resets[i + 1]->at : waitTextAt;
        if (next >= resets[i]->at && next - resets[i]->at < 5000) spins += next - resets[i]->at;
    }
    const long long start = 1000;  // the one-second pause before the changer
    const long long required = calibration + start + singleCommands + broadcast + statusLines + countdown +
                               resetWait + toneTime + spins;

    std::printf("\nreport lines \" Good\": %d of 7\n", goodLines);
    std::printf("\n1. elapsed time against the waits the program has to make\n");
    std::printf("   calibration (measurement + 1.5 s pause)  %8.2f s\n", calibration / 1000.0);
    std::printf("   pause before the changer                 %8.2f s\n", start / 1000.0);
    std::printf("   single commands (0.1 s polls)            %8.2f s\n", singleCommands / 1000.0);
    std::printf("   reprogram broadcast                      %8.2f s\n", broadcast / 1000.0);
    std::printf("   status lines (0.5 s each)                %8.2f s\n", statusLines / 1000.0);
    std::printf("   countdown                                %8.2f s\n", countdown / 1000.0);
    std::printf("   wait after the bus device reset          %8.2f s\n", resetWait / 1000.0);
    std::printf("   tones and their pauses                   %8.2f s\n", toneTime / 1000.0);
    std::printf("   calibrated spins after the resets        %8.2f s\n", spins / 1000.0);
    std::printf("   sum                                      %8.2f s\n", required / 1000.0);
    std::printf("   elapsed (process start to exit)          %8.2f s\n", child.wallSeconds);
    std::printf("   ratio elapsed / sum                      %8.4f\n", child.wallSeconds * 1000.0 / double(required));

    const double busy = (calibrationBusy + spins) / 1000.0;
    const double cpuOutside = child.cpuSeconds - busy;
    const double wallOutside = child.wallSeconds - busy;
    std::printf("\n2. CPU time\n");
    std::printf("   whole run (user + system)                %8.3f s\n", child.cpuSeconds);
    std::printf("   calibration and spins (busy by design)   %8.3f s\n", busy);
    std::printf("   outside them                             %8.3f s\n", cpuOutside);
    std::printf("   outside them, share of the wall time     %8.3f %%\n", 100.0 * cpuOutside / wallOutside);

    std::printf("\n3. reprogram broadcast to 7 drives\n");
    std::printf("   first to last post                       %8lld ms (trace resolution 1 ms)\n",
                broadcastLastPost - broadcastFirstPost);
    std::printf("   first post to last completion            %8lld ms\n", broadcast);
    return goodLines == 7 ? 0 : 1;
}
