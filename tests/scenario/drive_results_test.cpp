// SPDX-License-Identifier: MIT
// The drives' results and the reasons given for them, against what
// happened: the fault keys of the simulated drives alone and in pairs, on
// one drive and on seven, in SCSI mode and tape mode.  For every run an
// independent reading of the final screen, the failures the status lines
// showed, standard error, the run record and the trace must agree: a drive
// is " Good" on the screen exactly when its record says Good, the exit code
// under --exit-status=results follows the results, a failure the screen
// showed is the one the reason names (its chunk or part and its sense), and
// only a drive that the trace shows was sent its reprogram command has a
// reason that tells of reprogramming.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "changer_scenario.h"
#include "support/record_lines.h"

namespace {

using namespace changer;

struct Mode {
    const char* name;  // the test's name
    std::vector<std::string> program;
    std::string model;
    int family;
    bool tape;
    // The fault keys; every two of them with different names make a pair.
    std::vector<std::string> keys;
};

// Every key alone, then every pair of keys with different names (two
// fail-write values are not one drive).
std::vector<std::string> keySets(const std::vector<std::string>& keys) {
    auto name = [](const std::string& k) { return k.substr(0, k.find('=')); };
    std::vector<std::string> sets = keys;
    for (size_t a = 0; a < keys.size(); ++a)
        for (size_t b = a + 1; b < keys.size(); ++b)
            if (name(keys[a]) != name(keys[b])) sets.push_back(keys[a] + "," + keys[b]);
    return sets;
}

// The runs of a mode: each set on one drive at ID 4; then the sets seven at
// a time on IDs 0 to 6 (the last run's spare IDs get a drive without
// faults).
std::vector<std::map<int, std::string>> layouts(const std::vector<std::string>& sets) {
    std::vector<std::map<int, std::string>> out;
    for (const auto& set : sets) out.push_back({{4, set}});
    for (size_t first = 0; first < sets.size(); first += 7) {
        std::map<int, std::string> seven;
        for (size_t id = 0; id < 7; ++id) seven[int(id)] = first + id < sets.size() ? sets[first + id] : "";
        out.push_back(seven);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The screen.

// The screen the run ended its cycle on: the snapshot taken when the bottom
// bar asked for "Push 0..9 key", or the last one when the run ended before.
const Screen* finalScreen(const std::vector<Screen>& screens) {
    for (auto it = screens.rbegin(); it != screens.rend(); ++it)
        if (it->row(24).find("Push 0..9 key") != std::string::npos) return &*it;
    return screens.empty() ? nullptr : &screens.back();
}

// The work box's lines that start with a drive's ID (" ID:4 ..." in the
// SCSI-mode report, "ID:4 ..." in a status line), by ID.
std::map<int, std::string> driveRows(const Screen& s) {
    std::map<int, std::string> rows;
    for (int row = 14; row <= 21; ++row) {
        std::string text = boxText(s, row);
        const size_t at = text.find("ID:");
        if (at > 1 || text.size() < at + 4) continue;
        rows[text[at + 3] - '0'] = text.substr(at);
    }
    return rows;
}

// The result word a SCSI-mode report line ends with ("ID:4 A -> B Good",
// "ID:4 Fail, error code: ...").
std::string verdictOf(const std::string& row) {
    if (row.find(" Fail, error code: ") != std::string::npos) return "Fail";
    return row.substr(row.rfind(' ') + 1);
}

// The first failure each drive's status line showed while the cycle ran:
// "ID:4 writing buffer ... fail 04-44:00-00" is the third WRITE BUFFER of
// the step, with that sense.
struct Shown {
    std::string step;   // "writing buffer", "writing vendor buffer", "Reprogram start", "Rewind", ...
    int dots = 0;       // the step's WRITE BUFFERs so far
    std::string sense;  // or "Time over"
};

// What a status line shows of a command that got no answer before the
// program's limit for it.
const std::string kTimeOver = "Time over";

// "KK-AA:QQ-VV" in hexadecimal digits.
bool isSenseText(const std::string& t) {
    if (t.size() != 11) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool mark = i == 2 || i == 5 || i == 8;
        if (mark ? t[i] != (i == 5 ? ':' : '-') : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

std::map<int, Shown> failuresShown(const std::vector<TextRecord>& transcript) {
    std::map<int, Shown> shown;
    ScreenReplay screen;
    for (const auto& r : transcript) {
        screen.apply(r);
        // A sense summary or "Time over" written on a row of the work box,
        // after the step, its dots and " fail ".
        if (r.kind != TextRecord::Text || r.row < 14 || r.row > 21 ||
            !(isSenseText(r.text) || r.text == kTimeOver))
            continue;
        const std::string text = screen.text(r.row, 4, 77);
        const size_t fail = text.find(" fail ");
        if (text.rfind("ID:", 0) != 0 || fail == std::string::npos) continue;
        const int id = text[3] - '0';
        if (shown.count(id)) continue;
        std::string step = text.substr(5, fail - 5);
        int dots = 0;
        for (; !step.empty() && step.back() == '.'; step.pop_back()) ++dots;
        while (!step.empty() && step.back() == ' ') step.pop_back();
        shown[id] = Shown{step, dots, text.substr(fail + 6, isSenseText(text.substr(fail + 6, 11)) ? 11 : 9)};
    }
    return shown;
}

// ---------------------------------------------------------------------------
// The trace.

bool isReprogram(const TraceEvent& e) { return e.isScsi(0xE0) || e.writeBufferMode() == 5; }
bool isDataWrite(const TraceEvent& e) { return e.writeBufferMode() == 2; }
bool isWork(const TraceEvent& e) { return isDataWrite(e) || isReprogram(e) || e.isScsi(0x01) || e.isScsi(0x1B); }

// "KK-AA:QQ-VV" of sense bytes in hex, as the status lines show it.
std::string senseOfHex(const std::string& hex) {
    const std::vector<uint8_t> b = bytesOfHex(hex);
    auto at = [&](size_t i) { return i < b.size() ? b[i] : uint8_t(0); };
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X-%02X:%02X-%02X", at(2), at(12), at(13), at(16));
    return buf;
}

// What the trace holds of one drive: whether it was sent the reprogram
// command (and it ended well), and the first command of the work that did
// not end well.
struct Sent {
    bool reprogram = false, reprogramGood = false;
    bool failed = false;
    int opcode = -1;        // of the failed command
    int dataWrites = 0;     // the data WRITE BUFFERs sent up to and with it
    bool timedOut = false;  // given up on (withdrawn) rather than answered
    std::string sense;      // its sense as the status line shows it ("00-00:00-00" for none)
    bool hadSense = false;  // the drive answered with sense data
};

Sent sentTo(const std::vector<TraceEvent>& trace, int target) {
    Sent s;
    int dataWrites = 0;
    for (const auto& e : trace) {
        if (e.target != target || e.command != 2 || !isWork(e)) continue;
        if (e.isPost()) {
            s.reprogram = s.reprogram || isReprogram(e);
            dataWrites += isDataWrite(e);
            continue;
        }
        const bool good = e.isComplete() && e.status == 1;
        if (good && isReprogram(e)) s.reprogramGood = true;
        if (good || s.failed || !(e.isComplete() || e.event == "withdraw")) continue;
        s.failed = true;
        s.opcode = e.opcode();
        s.dataWrites = dataWrites;
        s.timedOut = e.event == "withdraw";
        s.sense = senseOfHex(e.sense);
        s.hadSense = !s.timedOut && !e.sense.empty();
    }
    return s;
}

// A reason that tells of reprogramming, apart from saying it did not happen.
bool tellsOfReprogramming(std::string why) {
    for (const std::string denial : {"it was not told to reprogram", "no reprogram command reached it"})
        for (size_t at; (at = why.find(denial)) != std::string::npos;) why.erase(at, denial.size());
    return why.find("reprogram") != std::string::npos;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---------------------------------------------------------------------------

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class DriveResults : public ::testing::TestWithParam<Mode> {};

TEST_P(DriveResults, AgreeWithTheScreenAndTheTrace) {
    const Mode& mode = GetParam();
    TempDir dir, records;
    ASSERT_TRUE(scenario::makeImage(dir.file("fw.img"), mode.family, "0200"));
    const fs::path recordPath = records.file("run.jsonl");

    for (const auto& layout : layouts(keySets(mode.keys))) {
        std::string what;
        std::vector<std::string> args{"--record=" + recordPath.string(), "--exit-status=results", "--keys=\\r59"};
        for (const auto& [id, keys] : layout) {
            what += " " + std::to_string(id) + ":" + (keys.empty() ? "-" : keys);
            args.push_back(drive(id, mode.model, keys));
        }
        SCOPED_TRACE("drives" + what);
        fs::remove(recordPath);
        const RecordedRun run = runRecorded(args, mode.program, dir.path());
        ASSERT_FALSE(run.result.timedOut);
        const auto record = readRecord(recordPath);
        ASSERT_FALSE(record.empty());
        ASSERT_EQ(record.back()["record"].text, "end");
        const auto drives = linesOf(record, "drive");

        // --exit-status=results: 0 exactly when there are results and every one is Good.
        bool allGood = !drives.empty();
        for (const auto& d : drives) allGood = allGood && d["result"].text == "Good";
        EXPECT_EQ(run.result.exitCode, allGood ? 0 : 1) << run.result.err;
        EXPECT_EQ(record.back()["exit_code"].integer(), run.result.exitCode);

        const Screen* screen = finalScreen(run.screens);
        ASSERT_NE(screen, nullptr) << "no snapshot";
        const auto rows = driveRows(*screen);
        const auto shown = failuresShown(run.transcript);
        const auto err = textLines(run.result.err);

        // Every drive the final screen reports has its line in the record.
        std::map<int, std::string> resultOf;
        for (const auto& d : drives) resultOf[int(d["id"].integer())] = d["result"].text;
        for (const auto& [id, row] : rows)
            EXPECT_TRUE(resultOf.count(id)) << "the screen shows \"" << row << "\", the record has no line for it";

        for (const auto& d : drives) {
            const int id = int(d["id"].integer());
            SCOPED_TRACE("ID " + std::to_string(id));
            const std::string result = d["result"].text, why = d["why"].text;
            EXPECT_FALSE(why.empty());

            // The record's result against the final screen.
            const auto row = rows.find(id);
            if (result == "left out" || result == "unfinished") {
                if (row != rows.end() && !mode.tape) ADD_FAILURE() << "the report shows " << row->second;
            } else if (row == rows.end()) {
                ADD_FAILURE() << "the final screen shows nothing of a drive the record calls " << result;
            } else if (mode.tape) {
                EXPECT_EQ(result == "Good", row->second == "ID:" + std::to_string(id) + " Unloading good")
                    << result << " / " << row->second;
            } else {
                EXPECT_EQ(result, verdictOf(row->second)) << row->second;
                if (row->second.find(" Fail, error code: ") == std::string::npos) {
                    const std::string pair = d["before"].text + " -> " + d["after"].text + " ";
                    EXPECT_NE(row->second.find(pair), std::string::npos) << row->second;
                }
            }

            // The summary on standard error: the drive with its reason, where
            // the result word does not say it all.
            std::string base = "quenda: -a1 ID " + std::to_string(id) + " serial " + d["serial"].text + " " +
                               (d["before"].text.empty() ? "(not found before)" : d["before"].text);
            if (d.has("after")) base += " -> " + (d["after"].text.empty() ? "(no answer)" : d["after"].text);
            base += ": " + result;
            const bool told = holds(err, base + " (" + why + ")"), bare = holds(err, base);
            EXPECT_TRUE(told || bare) << "no summary line for the drive:\n" << run.result.err;

            // The reason against the trace and the status lines.
            const Sent sent = sentTo(run.trace, id);
            if (!sent.reprogram) {
                EXPECT_FALSE(tellsOfReprogramming(why)) << why;
            }
            const bool plainWord =
                (result == "Good" || result == "Changeless") && !sent.failed && (mode.tape || sent.reprogramGood);
            EXPECT_EQ(bare, plainWord)
                << "the summary tells the reason exactly when the word does not say it all:\n"
                << run.result.err;
            // Where nothing failed, the result word's reason follows the trace.
            if (result == "Changeless" && !sent.failed && sent.reprogramGood) {
                EXPECT_EQ(why, "the identity is the same after reprogramming");
            }
            if (result == "Fail" && !sent.failed && d.has("after") && !d["before"].text.empty()) {
                EXPECT_EQ(why, sent.reprogramGood ? "no answer after reprogramming"
                                                  : "no answer to the scan after the reset");
            }
            const auto failure = shown.find(id);
            if (!sent.failed) {
                EXPECT_TRUE(failure == shown.end())
                    << "the screen showed a failure the trace does not hold: " << failure->second.step << " fail "
                    << failure->second.sense;
                continue;
            }
            if (failure == shown.end()) {
                // Only a run that ended with the command still out shows no failure.
                EXPECT_EQ(result, "unfinished") << "the trace holds a failed command the screen never showed";
                continue;
            }
            // The screen shows sense where the drive answered, and
            // 00-00:00-00 or "Time over" for a command that got no answer in time.
            const Shown& f = failure->second;
            if (sent.timedOut && f.sense == kTimeOver) {
                EXPECT_EQ(f.step.find("writing"), std::string::npos) << "a data write shows its sense";
            } else {
                EXPECT_EQ(f.sense, sent.sense);
            }
            // The reason gives the sense the drive answered with, and says
            // so where it got no answer; other ends it words its own way.
            const std::string how = sent.hadSense   ? "(" + f.sense + ")"
                                    : sent.timedOut ? "(no completion in time)"
                                                    : "(";
            std::string named;
            if (f.step == "writing buffer" && !mode.tape) {
                EXPECT_EQ(f.dots, sent.dataWrites) << "the chunk shown is the chunk the trace holds";
                named = "the download failed at chunk " + std::to_string(f.dots) + " " + how;
            } else if (f.step == "writing vendor buffer") {
                EXPECT_EQ(f.dots, sent.dataWrites);
                named = "the tape header failed at part " + std::to_string(f.dots) + " of 4 " + how;
            } else if (f.step == "writing buffer") {
                EXPECT_EQ(f.dots + 4, sent.dataWrites) << "the image's chunks follow the header's four";
                named = "the tape image failed at chunk " + std::to_string(f.dots) + " " + how;
            } else if (f.step == "Reprogram start") {
                EXPECT_TRUE(sent.opcode == 0xE0 || sent.opcode == 0x3B) << sent.opcode;
                named = ") failed " + how;
            } else {
                EXPECT_TRUE(f.step == "Rewind" || f.step == "Unloading") << f.step;
                named = f.step + " failed " + how;
            }
            EXPECT_NE(why.find(named), std::string::npos)
                << "the reason does not name \"" << named << "\": " << why;
            // A drive whose data did not get through was not told to go on.
            if (f.step.find("writing") == 0) {
                const std::string notTold =
                    mode.tape ? "it was not told to write the tape" : "it was not told to reprogram";
                EXPECT_EQ(why.find(notTold) != std::string::npos, !sent.reprogram) << why;
            }
        }
    }
}

// The keys that change what a run of the mode does.  truncate= cuts the
// image file, which the program has read before it sends anything, and
// tape= only keeps the tape: neither changes a result.
const Mode kModes[] = {
    {"ScsiModeDownloadAndSave",
     {"-s", "-e3", "-d6", "-ffw.img"},
     "KMT-6000",
     3,
     false,
     {"fail-write=3", "fail-write=20", "reject=3B", "hang=3B", "late=3B:3000", "keep-rev", "new-extra=0002",
      "vanish", "second-scan-only", "busy-ms=45000", "inquiry-bytes=20", "no-cartridge", "hang=12"}},
    {"ScsiModeVendorCommand",
     {"-s", "-e1", "-d2", "-ffw.img"},
     "KMT-2000",
     1,
     false,
     {"reject=E0", "hang=E0", "fail-write=12", "keep-rev", "vanish", "ready-after=3"}},
    {"TapeModeVendorCommand",
     {"-t", "-e1", "-d2", "-ffw.img"},
     "KMT-2000",
     1,
     true,
     {"write-protect", "fail-write=2", "fail-write=6", "reject=01", "reject=1B", "reject=E0", "hang=01", "hang=3B",
      "ready-after=3", "no-cartridge", "vanish"}},
    {"TapeModeDownloadAndSave",
     {"-t", "-e3", "-d6", "-ffw.img"},
     "KMT-6000",
     3,
     true,
     {"write-protect", "fail-write=4", "reject=3B", "hang=1B"}},
};

INSTANTIATE_TEST_SUITE_P(Modes, DriveResults, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

}  // namespace
