// SPDX-License-Identifier: MIT
// The speaker through the built binary: a run that ends at an image file that
// does not exist plays the falling sweep of 16 tones.  The tone log lists
// them; the WAV file of the same run holds each as a square wave at its
// frequency for its length, with silence between, as sox measures it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

namespace fs = std::filesystem;
using scenario::runQuenda;
using scenario::TempDir;

std::vector<std::string> runArgs(const std::string& speaker) {
    return {"--screen=none", "--clock=virtual", "--aspi=sim", "--keys=\\r", "--speaker=" + speaker, "-s", "-e3",
            "-d6",           "-fnofile"};
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

std::string seconds(double ms) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << ms / 1000.0;
    return s.str();
}

// What sox's stat effect reports on a stretch of the file.
struct Stretch {
    double maxAmplitude = 0, minAmplitude = 0, rms = 0;
    double peakHz = 0;  // the strongest frequency of the spectrum
};

Stretch measure(const std::string& sox, const fs::path& wav, double fromMs, double lengthMs) {
    const auto run = scenario::runBinary(
        sox, {wav.string(), "-n", "trim", seconds(fromMs), seconds(lengthMs), "stat", "-freq"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Stretch s;
    double bestPower = -1;
    std::istringstream lines(run.err);
    std::string line;
    while (std::getline(lines, line)) {
        double hz = 0, power = 0;
        if (line.rfind("Maximum amplitude:", 0) == 0)
            s.maxAmplitude = std::stod(line.substr(18));
        else if (line.rfind("Minimum amplitude:", 0) == 0)
            s.minAmplitude = std::stod(line.substr(18));
        else if (line.rfind("RMS     amplitude:", 0) == 0)
            s.rms = std::stod(line.substr(18));
        else if (std::istringstream(line) >> hz >> power && power > bestPower) {
            bestPower = power;
            s.peakHz = hz;
        }
    }
    return s;
}

TEST(SpeakerScenario, ToneLogAndWavFileOfTheFallingSweep) {
    TempDir logDir, wavDir;
    const auto log = logDir.file("tones.jsonl");
    const auto logRun = runQuenda(runArgs("log:" + log.string()), logDir.path());
    ASSERT_FALSE(logRun.timedOut);
    ASSERT_EQ(logRun.exitCode, 0) << logRun.err;
    const auto tones = scenario::readJsonLines(log);
    ASSERT_EQ(tones.size(), 16u);
    for (size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scenario::asInt(tones[i], "hz"), 1900 - 100 * long(i));
        EXPECT_EQ(scenario::asInt(tones[i], "ms"), 47);
        EXPECT_FALSE(scenario::has(tones[i], "silent"));
        if (i > 0) {
            EXPECT_EQ(scenario::asInt(tones[i], "at") - scenario::asInt(tones[i - 1], "at"), 78);
        }
    }

    const std::string sox = findOnPath("sox");
    if (sox.empty()) GTEST_SKIP() << "sox is not installed";
    const auto wav = wavDir.file("tones.wav");
    const auto wavRun = runQuenda(runArgs("wav:" + wav.string()), wavDir.path());
    ASSERT_FALSE(wavRun.timedOut);
    ASSERT_EQ(wavRun.exitCode, 0) << wavRun.err;

    const double first = double(scenario::asInt(tones[0], "at"));
    const Stretch before = measure(sox, wav, 0, first - 2);
    EXPECT_EQ(before.maxAmplitude, 0.0);
    EXPECT_EQ(before.minAmplitude, 0.0);
    for (const auto& tone : tones) {
        const double at = double(scenario::asInt(tone, "at")), ms = double(scenario::asInt(tone, "ms"));
        const double hz = double(scenario::asInt(tone, "hz"));
        SCOPED_TRACE(hz);
        // The whole tone, a millisecond in from each end: a square wave at hz.
        const Stretch sound = measure(sox, wav, at + 1, ms - 2);
        EXPECT_NEAR(sound.peakHz, hz, std::max(6.0, hz * 0.01));
        EXPECT_GT(sound.rms, 0.1);
        EXPECT_NEAR(sound.maxAmplitude, -sound.minAmplitude, 0.001);
        // It sounds up to its end...
        EXPECT_GT(measure(sox, wav, at + ms - 3, 2).rms, 0.1);
        // ...and the 31 ms after it, a millisecond in from each end, are silent.
        const Stretch gap = measure(sox, wav, at + ms + 1, 29);
        EXPECT_EQ(gap.maxAmplitude, 0.0);
        EXPECT_EQ(gap.minAmplitude, 0.0);
    }
}

}  // namespace
