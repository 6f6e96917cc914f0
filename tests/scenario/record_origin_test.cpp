// SPDX-License-Identifier: MIT
// What the run record tells of where a run came from: an identifier on every
// line that sets apart the runs sharing a file, the host, the user, the
// image's absolute path and SHA-256 (as sha256sum prints it), each drive's
// serial number, and the time each phase took.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "scenario_util.h"
#include "support/record_lines.h"

namespace {

using namespace scenario;

// What sha256sum prints of a file: its first field.
std::string sha256sumOf(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    const std::string out(buf, n);
    return out.substr(0, out.find(' '));
}

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool isUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (!dash && s[i] >= 'A' && s[i] <= 'F') return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

std::string thisHost() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string thisUser() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::to_string(::getuid());
}

TEST(RecordOrigin, TwoRunsInOneFileEachNameTheirRunHostUserImageAndDrives) {
    TempDir dir;
    // The image is reached through a link: the record names the file itself.
    fs::create_directories(dir.file("store"));
    ASSERT_TRUE(makeImage(dir.file("store/0200.img"), 3, "0200"));
    fs::create_symlink(dir.file("store/0200.img"), dir.file("fw.img"));
    const fs::path record = dir.file("site.jsonl");
    const std::vector<std::string> program{"-s", "-e3", "-d6", "-ffw.img"};
    std::vector<RecordedRun> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(runRecorded(
            {"--drive=2:KMT-6000,serial=HU%20002", "--drive=4:KMT-6000", "--yes", "--record=" + record.string()},
            program, dir.path()));
    for (const auto& r : runs) ASSERT_EQ(r.result.exitCode, 0) << r.result.err;

    const auto lines = readRecord(record);
    // run, two drives, end: twice.
    ASSERT_EQ(lines.size(), 8u);
    std::set<std::string> ids;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        const std::string id = lines[i]["run_id"].text;
        EXPECT_TRUE(isUuid(id)) << id;
        EXPECT_EQ(id, lines[i / 4 * 4]["run_id"].text) << "every line of a run carries the run's identifier";
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2u) << "two runs, two identifiers";

    char real[PATH_MAX];
    ASSERT_TRUE(::realpath(dir.file("store/0200.img").c_str(), real));
    const std::string sum = sha256sumOf(dir.file("store/0200.img"));
    ASSERT_EQ(sum.size(), 64u) << "sha256sum gave no sum";
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE("run " + std::to_string(r + 1));
        const json::Value& run = lines[size_t(r) * 4];
        ASSERT_EQ(run["record"].text, "run");
        EXPECT_EQ(run["host"].text, thisHost());
        EXPECT_EQ(run["user"].text, thisUser());
        const json::Value& image = run["image"];
        EXPECT_EQ(image["name"].text, "fw.img");
        EXPECT_EQ(image["path"].text, real);
        EXPECT_EQ(image["sha256"].text, sum);
        EXPECT_EQ(image["crc32"].text, hex8(crc32(readFile(dir.file("store/0200.img")))));

        const auto& devices = run["devices"].items;
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0]["serial"].text, "HU 002");
        EXPECT_EQ(devices[1]["serial"].text, "SIMA1ID4");
        for (int d = 0; d < 2; ++d) {
            const json::Value& drive = lines[size_t(r) * 4 + 1 + size_t(d)];
            ASSERT_EQ(drive["record"].text, "drive");
            EXPECT_EQ(drive["serial"].text, devices[size_t(d)]["serial"].text);
        }
    }
    // The summary names each drive by its serial number too.
    EXPECT_NE(runs[1].result.err.find("quenda: -a1 ID 2 serial HU 002 KESTRE KMT-6000 0100 -> "),
              std::string::npos)
        << runs[1].result.err;
    EXPECT_NE(runs[1].result.err.find("quenda: -a1 ID 4 serial SIMA1ID4 KESTRE"), std::string::npos)
        << runs[1].result.err;
}

// On the virtual clock a phase takes what the simulated drive makes it
// take: twenty WRITE BUFFERs of 31,658 bytes at least 32 ms each, one
// after the other; the reprogram command at least the 100 ms the drive
// looks the image over.  The phases of a drive follow one another, so
// together they fit in the run.
TEST(RecordOrigin, EachPhaseTellsTheTimeItTook) {
    TempDir dir;
    ASSERT_TRUE(makeImage(dir.file("fw.img"), 3, "0200"));
    const fs::path record = dir.file("run.jsonl");
    const RecordedRun run = runRecorded({"--drive=4:KMT-6000", "--yes", "--record=" + record.string()},
                                        {"-s", "-e3", "-d6", "-ffw.img"}, dir.path());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    const auto lines = readRecord(record);
    ASSERT_EQ(lines.size(), 3u);
    const json::Value& drive = lines[1];
    long long total = 0;
    std::set<std::string> timed;
    for (const auto& p : drive["phases"].items) {
        SCOPED_TRACE(p["phase"].text);
        ASSERT_EQ(p["ms"].kind, json::Value::Number);
        EXPECT_GE(p["ms"].integer(), 0);
        total += p["ms"].integer();
        if (p["phase"].text == "Write_Buffer") {
            EXPECT_EQ(p["count"].integer(), 20);
            EXPECT_GE(p["ms"].integer(), 20 * 32);
            timed.insert("Write_Buffer");
        }
        if (p["phase"].text == "Reprogram start") {
            EXPECT_GE(p["ms"].integer(), 100);
            timed.insert("Reprogram start");
        }
    }
    EXPECT_EQ(timed.size(), 2u) << "the download and the reprogram command are phases of the drive";
    ASSERT_FALSE(run.trace.empty());
    EXPECT_LE(total, run.trace.back().at);
}

}  // namespace
