// SPDX-License-Identifier: MIT
// The run sequence up to the firmware changer, through the built binary on
// the simulated bus: what is printed in which order, and the pauses, read
// from the transcript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using scenario::asInt;
using scenario::has;
using scenario::JsonRecord;
using scenario::runQuenda;
using scenario::TempDir;

struct Line {
    std::string text;
    long long startMs = 0;  // clock time of its first write
    long long endMs = 0;    // clock time of its line end
};

// The lines written between the first clear (the start-up window) and the
// next one (the firmware changer taking the screen over).
std::vector<Line> startupLines(const std::vector<JsonRecord>& transcript, long long& changerMs) {
    std::vector<Line> lines;
    Line current;
    bool open = false;
    int clears = 0;
    for (const auto& r : transcript) {
        if (has(r, "clear")) {
            if (++clears == 2) {
                changerMs = asInt(r, "at");
                break;
            }
            continue;
        }
        if (has(r, "text")) {
            if (!open) current = Line{"", asInt(r, "at"), 0};
            open = true;
            current.text += r.at("text");
        } else if (has(r, "eol")) {
            if (!open) current = Line{"", asInt(r, "at"), 0};
            current.endMs = asInt(r, "at");
            lines.push_back(current);
            open = false;
        }
    }
    return lines;
}

int indexOf(const std::vector<Line>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.rfind(prefix, 0) == 0) return int(i);
    return -1;
}

TEST(StartupSequence, ReportBannerAspiAdaptersCalibrationBuffersThenThePause) {
    TempDir dir;
    const auto transcript = dir.file("transcript.jsonl");
    // The confirmation of the firmware changer is declined: the run ends there.
    const auto run = runQuenda({"--screen=none", "--clock=virtual", "--aspi=sim", "--keys=n\\r",
                                "--transcript=" + transcript.string(), "-s", "-e3", "-d6", "-ffw.bin"},
                               dir.path());
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    long long changerMs = -1;
    const auto lines = startupLines(scenario::readJsonLines(transcript), changerMs);
    ASSERT_GE(lines.size(), 12u);
    ASSERT_GE(changerMs, 0) << "the firmware changer never cleared the screen";

    EXPECT_EQ(lines[0].text.rfind("Disk size:", 0), 0u);
    EXPECT_EQ(lines[1].text.rfind("Free area:", 0), 0u);
    EXPECT_EQ(lines[2].text, "Acquired  Memory :263366");
    EXPECT_EQ(lines[3].text.rfind("Remaining Memory :", 0), 0u);
    EXPECT_EQ(lines[4].text, "Welcome to ORVA DDS QUENDA version 3a20");
    EXPECT_EQ(lines[5].text, std::string(36, ' ') + "(C) ORVA firmware changer for DDS drives.");
    EXPECT_EQ(lines[6].text.rfind("aspi entry address: ", 0), 0u);

    const int adapters = indexOf(lines, "Adapter information");
    const int measure = indexOf(lines, "Measure value:");
    const int top = indexOf(lines, "Buffer memory top address : ");
    const int end = indexOf(lines, "Buffer memory end address : ");
    EXPECT_EQ(adapters, 7);
    ASSERT_GT(measure, adapters);
    EXPECT_EQ(top, measure + 1);
    EXPECT_EQ(end, measure + 2);
    EXPECT_EQ(int(lines.size()), end + 1);

    // Under the virtual clock each calibration pass reads the clock once:
    // 101 passes over 101 hundredths.
    EXPECT_EQ(lines[size_t(measure)].text, "Measure value:65535 total:6619035 loop:101 time:101");
    EXPECT_GE(lines[size_t(measure)].startMs - lines[size_t(adapters)].endMs, 1010);
    // 1.5 s after the report line, 1 s after the buffer check.
    EXPECT_GE(lines[size_t(top)].startMs - lines[size_t(measure)].endMs, 1500);
    EXPECT_GE(changerMs - lines[size_t(end)].endMs, 1000);
    EXPECT_LT(changerMs - lines[size_t(end)].endMs, 1100);
}

}  // namespace
