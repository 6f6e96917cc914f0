// SPDX-License-Identifier: MIT
// The run record (--record), the summary on standard error and
// --exit-status=results, on whole runs of the binary: every line must parse,
// the drive results must be what the screens showed (read back from the
// transcript), the image's size and CRC-32 what the file holds, and a run
// killed in the middle must leave every line written before it whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "changer_scenario.h"
#include "support/record_lines.h"

namespace {

using namespace changer;

// One drive's line of the SCSI-mode report as the screen showed it.
struct ReportLine {
    std::string before, after, verdict;  // verdict without its leading blank
    bool errorCode = false;              // " Fail, error code: ..."
};

// The report of the cycle-th " Finished" (1-based): the work box rows at the
// moment "Push 0..9 key" was shown, replayed from the transcript.
std::map<int, ReportLine> reportOfCycle(const std::vector<TextRecord>& transcript, int cycle) {
    ScreenReplay screen;
    int seen = 0;
    for (const auto& r : transcript) {
        screen.apply(r);
        if (r.kind == TextRecord::Text && r.text.find("Push 0..9 key") != std::string::npos && ++seen == cycle)
            break;
    }
    EXPECT_EQ(seen, cycle) << "the screen never showed the end of cycle " << cycle;
    std::map<int, ReportLine> report;
    for (int row = 14; row <= 21; ++row) {
        std::string text = screen.text(row, 4, 77);
        if (text.rfind(" ID:", 0) != 0) continue;
        const size_t space = text.find(' ', 4);
        const int id = std::stoi(text.substr(4, space - 4));
        std::string rest = text.substr(space + 1);
        ReportLine line;
        if (rest.rfind("Fail, error code: ", 0) == 0) {
            line.verdict = "Fail";
            line.errorCode = true;
        } else {
            const size_t arrow = rest.find(" -> ");
            line.before = rest.substr(0, arrow);
            rest = rest.substr(arrow + 4);
            const size_t last = rest.rfind(' ');
            line.after = last == std::string::npos ? "" : rest.substr(0, last);
            line.verdict = rest.substr(last == std::string::npos ? 0 : last + 1);
        }
        report[id] = line;
    }
    return report;
}

// The phases of a drive line: name, count and status, in order.
struct PhaseSeen {
    std::string name;
    long long count = 0, status = -1;
    std::string sense;
};
std::vector<PhaseSeen> phasesOf(const json::Value& driveLine) {
    std::vector<PhaseSeen> out;
    for (const auto& p : driveLine["phases"].items)
        out.push_back(PhaseSeen{p["phase"].text, p["count"].integer(), p["status"].integer(), p["sense"].text});
    return out;
}

class RunRecord : public ChangerScenario {
protected:
    fs::path recordPath() const { return records_.file("run.jsonl"); }
    std::string recordOption() const { return "--record=" + recordPath().string(); }
    TempDir records_;
};

// Two cycles of SCSI mode with a drive that takes the new firmware (ID 2),
// one that keeps its identity (ID 3), one that takes a failed chunk and
// keeps its old firmware (ID 4) and one that never answers after
// reprogramming (ID 5); in the second cycle ID 5 is gone from the scan.
TEST_F(RunRecord, ScsiModeTwoCyclesMatchTheScreens) {
    makeImage("fw.img", 3, "0200");
    runChanger({recordOption(), drive(2, "KMT-6000"), drive(3, "KMT-6000", "keep-rev"),
                drive(4, "KMT-6000", "fail-write=5"), drive(5, "KMT-6000", "vanish"), "--keys=\\r5059"},
               {"-s", "-e3", "-d6", "-ffw.img"});
    ASSERT_EQ(run_.result.exitCode, 0);
    const auto record = readRecord(recordPath());

    // --- the run line -------------------------------------------------------
    const auto runs = linesOf(record, "run");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.front()["record"].text, "run") << "the run line comes first";
    const json::Value& run = runs[0];
    std::vector<std::string> args;
    for (const auto& a : run["arguments"].items) args.push_back(a.text);
    EXPECT_EQ(args, (std::vector<std::string>{"-s", "-e3", "-d6", "-ffw.img"}));
    EXPECT_EQ(run["transport"].text, "sim");
    EXPECT_EQ(run["adapter"].integer(), 1);
    // The devices presented, as the opening scan listed them on the screen.
    std::vector<std::string> devices;
    for (const auto& d : run["devices"].items)
        devices.push_back(std::to_string(d["adapter"].integer()) + " " + std::to_string(d["id"].integer()) + " " +
                          d["vendor"].text + " " + d["product"].text + " " + d["revision"].text);
    EXPECT_EQ(devices, (std::vector<std::string>{"1 2 KESTREL KMT-6000 0100", "1 3 KESTREL KMT-6000 0100",
                                                 "1 4 KESTREL KMT-6000 0100", "1 5 KESTREL KMT-6000 0100"}));
    {
        ScreenReplay opening;
        for (size_t i = 0; i < findText(run_.transcript, "Continue"); ++i) opening.apply(run_.transcript[i]);
        std::vector<long long> listed, recorded;
        for (int row = 14; row <= 21; ++row) {
            const std::string text = opening.text(row, 4, 77);
            if (text.rfind("ID:", 0) == 0) listed.push_back(std::stoll(text.substr(3)));
        }
        for (const auto& d : run["devices"].items) recorded.push_back(d["id"].integer());
        EXPECT_EQ(recorded, listed) << "the devices recorded are the drives the opening scan listed";
    }
    const json::Value& image = run["image"];
    EXPECT_EQ(image["name"].text, "fw.img");
    EXPECT_TRUE(image["found"].boolean);
    EXPECT_EQ(image["size"].integer(), (long long)image_.size());
    EXPECT_EQ(image["crc32"].text, crcOf(image_));
    EXPECT_EQ(image["family"].integer(), 3);
    EXPECT_EQ(image["revision"].text, "0200");

    // --- the drive lines against the two reports on the screen ---------------
    const auto drives = linesOf(record, "drive");
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const auto report = reportOfCycle(run_.transcript, cycle);
        std::map<int, json::Value> lines;
        for (const auto& d : drives)
            if (d["cycle"].integer() == cycle) lines[int(d["id"].integer())] = d;
        for (const auto& [id, shown] : report) {
            SCOPED_TRACE("ID " + std::to_string(id));
            ASSERT_TRUE(lines.count(id)) << "the screen reported the drive, the record did not";
            const json::Value& line = lines[id];
            EXPECT_EQ(line["adapter"].integer(), 1);
            EXPECT_EQ(line["result"].text, shown.verdict);
            if (!shown.errorCode) {
                EXPECT_EQ(line["before"].text, shown.before);
                EXPECT_EQ(line["after"].text, shown.after);
            }
        }
        // Every drive line that is not on the report is a drive left out.
        for (const auto& [id, line] : lines) {
            if (report.count(id)) continue;
            EXPECT_EQ(line["result"].text, "left out") << "ID " << id;
        }
    }
    // What each drive went through, as the verdicts show it: the good drive
    // got every chunk and the reprogram command; the drive with the failed
    // chunk 5 got four good ones, the failure with the sense the screen
    // showed, and no reprogram command; ID 5 vanished and is left out of
    // the second cycle.
    std::map<std::pair<int, int>, json::Value> byCycleAndId;
    for (const auto& d : drives)
        byCycleAndId[std::make_pair(int(d["cycle"].integer()), int(d["id"].integer()))] = d;
    auto line = [&](int cycle, int id) { return byCycleAndId[std::make_pair(cycle, id)]; };
    ASSERT_EQ(byCycleAndId.size(), 8u) << "four drives in each of two cycles";
    EXPECT_EQ(line(1, 2)["result"].text, "Good");
    EXPECT_EQ(line(1, 3)["result"].text, "Changeless");
    EXPECT_EQ(line(1, 5)["result"].text, "Fail");
    EXPECT_EQ(line(2, 2)["result"].text, "Changeless") << "the firmware was already there";
    EXPECT_EQ(line(2, 5)["result"].text, "left out");
    EXPECT_EQ(line(2, 5)["before"].text, "KESTRE KMT-6000 0100") << "as the user confirmed it";

    auto names = [](const std::vector<PhaseSeen>& phases) {
        std::vector<std::string> out;
        for (const auto& p : phases) out.push_back(p.name);
        return out;
    };
    const auto good = phasesOf(line(1, 2));
    ASSERT_GE(good.size(), 4u);
    EXPECT_EQ(good[2].name, "Write_Buffer");
    EXPECT_EQ(good[2].count, long(postsOf(run_.trace, 2, 0x3B).size() - 2) / 2)
        << "the chunks of one cycle (the trace holds both cycles' chunks and reprogram commands)";
    EXPECT_EQ(good[2].status, 1);
    EXPECT_EQ(good[3].name, "Reprogram start");
    EXPECT_EQ(good[3].status, 1);

    const auto failed = phasesOf(line(1, 4));
    const std::vector<std::string> failedNames = names(failed);
    ASSERT_GE(failed.size(), 4u);
    EXPECT_EQ(failed[2].name, "Write_Buffer");
    EXPECT_EQ(failed[2].count, 4);
    EXPECT_EQ(failed[3].name, "Write_Buffer");
    EXPECT_EQ(failed[3].status, 4);
    EXPECT_EQ(failed[3].sense, "04-44:00-00");
    EXPECT_LT(findText(run_.transcript, " fail "), run_.transcript.size());
    EXPECT_LT(findText(run_.transcript, "04-44:00-00"), run_.transcript.size()) << "the screen showed that sense";
    EXPECT_EQ(std::count(failedNames.begin(), failedNames.end(), "Reprogram start"), 0)
        << "a drive marked failed takes no part in the reprogram command";

    // --- the end line ----------------------------------------------------------
    ASSERT_EQ(record.back()["record"].text, "end");
    EXPECT_EQ(record.back()["exit_code"].integer(), 0);
    EXPECT_EQ(record.back()["how"].text, "quit");
    EXPECT_EQ(record.back()["cycles"].integer(), 2);

    // --- the summary: the drives of the last cycle, then the record -------------
    const auto report2 = reportOfCycle(run_.transcript, 2);
    std::vector<std::string> expected;
    for (const auto& [id, shown] : report2)
        expected.push_back("quenda: -a1 ID " + std::to_string(id) + " serial SIMA1ID" + std::to_string(id) + " " +
                           shown.before + " -> " + shown.after + ": " + shown.verdict);
    expected.insert(expected.begin() + 3,
                    "quenda: -a1 ID 5 serial SIMA1ID5 KESTRE KMT-6000 0100: left out (did not "
                    "answer the scan of this cycle)");
    expected.push_back("quenda: run record: " + recordPath().string());
    EXPECT_EQ(textLines(run_.result.err), expected);
}

// Tape mode has no report: a drive that got through every status line good
// made its tape; a write-protected one failed the reprogram command, with the
// sense its status line showed.
TEST_F(RunRecord, TapeModeResultsFollowTheStatusLines) {
    makeImage("fw.img", 1, "0300");
    runChanger({recordOption(), drive(1, "KMT-2000"), drive(3, "KMT-2000", "write-protect"), "--keys=\\r59"},
               {"-t", "-e1", "-d2", "-ffw.img"});
    ASSERT_EQ(run_.result.exitCode, 0);
    const auto record = readRecord(recordPath());
    const auto drives = linesOf(record, "drive");
    ASSERT_EQ(drives.size(), 2u);
    const auto screen = replayAll(std::vector<TextRecord>(
        run_.transcript.begin(),
        run_.transcript.begin() + long(std::min(findText(run_.transcript, " Finished"), run_.transcript.size()))));
    std::map<int, std::string> statusLine;
    for (int row = 14; row <= 20; ++row) {
        const std::string text = screen.text(row, 4, 77);
        if (text.rfind("ID:", 0) == 0) statusLine[std::stoi(text.substr(3))] = text;
    }
    ASSERT_EQ(statusLine.size(), 2u);
    EXPECT_EQ(statusLine[1], "ID:1 Unloading good");
    ASSERT_EQ(statusLine[3].rfind("ID:3 Reprogram start fail ", 0), 0u) << statusLine[3];
    const std::string sense = statusLine[3].substr(std::string("ID:3 Reprogram start fail ").size());

    EXPECT_EQ(drives[0]["id"].integer(), 1);
    EXPECT_EQ(drives[0]["result"].text, "Good");
    EXPECT_FALSE(drives[0].has("after")) << "tape mode asks for no identity afterwards";
    std::vector<std::string> names;
    for (const auto& p : phasesOf(drives[0])) names.push_back(p.name);
    for (const char* step : {"Write_Buffer", "Reprogram start", "Rewind", "Unloading"})
        EXPECT_NE(std::find(names.begin(), names.end(), step), names.end()) << step;
    EXPECT_EQ(drives[1]["id"].integer(), 3);
    EXPECT_EQ(drives[1]["result"].text, "Fail");
    EXPECT_NE(drives[1]["why"].text.find(sense), std::string::npos) << drives[1]["why"].text;
    const auto failed = phasesOf(drives[1]);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().name, "Reprogram start");
    EXPECT_EQ(failed.back().sense, sense);
    EXPECT_EQ(textLines(run_.result.err),
              (std::vector<std::string>{
                  "quenda: -a1 ID 1 serial SIMA1ID1 KESTRE KMT-2000 0100: Good",
                  "quenda: -a1 ID 3 serial SIMA1ID3 KESTRE KMT-2000 0100: Fail (" + drives[1]["why"].text + ")",
                  "quenda: run record: " + recordPath().string()}));
}

// Ctrl-Break at the menu after a cycle: the cycle's lines stay, the end says
// how, and the code stays 255 even with --exit-status=results.
TEST_F(RunRecord, CtrlBreakKeepsItsCodeAndTheCycleLines) {
    makeImage("fw.img", 3, "0200");
    runChanger({recordOption(), "--exit-status=results", drive(4, "KMT-6000"), "--keys=\\r5{Ctrl-Break}"},
               {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 255);
    const auto record = readRecord(recordPath());
    const auto drives = linesOf(record, "drive");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0]["result"].text, reportOfCycle(run_.transcript, 1).at(4).verdict);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back()["how"].text, "Ctrl-Break");
    EXPECT_EQ(record.back()["exit_code"].integer(), 255);
    EXPECT_EQ(textLines(run_.result.err).front(),
              "quenda: -a1 ID 4 serial SIMA1ID4 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200: Good");
}

// --exit-status=results: 0 only when every drive of the last cycle reports
// Good; every other end of the program's own is 1; without the option every
// one of them is 0.  Each case appends to the same record.
TEST_F(RunRecord, ExitStatusFollowsTheLastCycle) {
    struct Case {
        const char* what;
        std::vector<std::string> drives;
        std::string keys;
        std::string file;
        int withResults;
        const char* how;  // the end line's
    };
    const Case cases[] = {
        {"every drive good", {drive(2, "KMT-6000"), drive(4, "KMT-6000")}, "\\r59", "fw.img", 0, "quit"},
        {"one changeless", {drive(2, "KMT-6000"), drive(4, "KMT-6000", "keep-rev")}, "\\r59", "fw.img", 1, "quit"},
        {"one fails", {drive(2, "KMT-6000"), drive(4, "KMT-6000", "vanish")}, "\\r59", "fw.img", 1, "quit"},
        {"good, then changeless in the second cycle", {drive(2, "KMT-6000")}, "\\r5059", "fw.img", 1, "quit"},
        {"no drive found", {}, "\\r59", "fw.img", 1, "quit"},
        {"image file not found (Bye!)", {drive(2, "KMT-6000")}, "\\r", "missing.img", 1, "early end"},
        {"confirmation declined", {drive(2, "KMT-6000")}, "n\\r", "fw.img", 1, "declined"},
    };
    makeImage("fw.img", 3, "0200");
    int runs = 0;
    for (const Case& c : cases) {
        for (bool results : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (results ? " with" : " without") + " --exit-status=results");
            std::vector<std::string> args = c.drives;
            args.push_back(recordOption());
            args.push_back("--keys=" + c.keys);
            if (results) args.push_back("--exit-status=results");
            TempDir dir;
            fs::copy_file(work_.file("fw.img"), dir.file("fw.img"));
            const RecordedRun r = runRecorded(args, {"-s", "-e3", "-d6", "-f" + c.file}, dir.path());
            ++runs;
            EXPECT_EQ(r.result.exitCode, results ? c.withResults : 0) << r.result.err;
            const auto record = readRecord(recordPath());
            ASSERT_FALSE(record.empty());
            EXPECT_EQ(record.back()["record"].text, "end");
            EXPECT_EQ(record.back()["exit_code"].integer(), r.result.exitCode);
            EXPECT_EQ(record.back()["how"].text, c.how);
            // A declined run says on standard error that no drive was told anything.
            const bool declined = std::string(c.how) == "declined";
            EXPECT_EQ(r.result.err.find("quenda: declined at the confirmation: nothing was sent to any drive\n") !=
                          std::string::npos,
                      declined)
                << r.result.err;
        }
    }
    const auto record = readRecord(recordPath());
    EXPECT_EQ(linesOf(record, "run").size(), size_t(runs)) << "every run appends";
    EXPECT_EQ(linesOf(record, "end").size(), size_t(runs));
}

// A run that waits for its keys on a pipe, so that the test can stop it where
// it wants: the pid and the writing end of the pipe.
struct PipedRun {
    pid_t pid = -1;
    int keys = -1;
};

// errFile: where standard error goes (default: nowhere).
PipedRun startPiped(const std::vector<std::string>& args, const fs::path& dir, const fs::path& errFile = {}) {
    int in[2];
    if (pipe(in) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(in[0], 0);
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(errFile.empty() ? out : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        close(in[0]);
        close(in[1]);
        std::vector<std::string> all{QUENDA_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QUENDA_BINARY, argv.data());
        _exit(127);
    }
    close(in[0]);
    return PipedRun{pid, in[1]};
}

// Waits (a guard against a hang, not a measure of speed) until the file holds
// text; false when it never does.
bool waitForText(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end";
    return -1;
}

// SIGTERM while the drives reprogram themselves or write their reprogramming
// tapes (the program waits on the real clock): the drives that took part are
// unfinished, with every phase up to the command that set them working, the
// end line names the signal, and the record and standard error say what each
// drive may still be doing.
TEST_F(RunRecord, SigtermWhileTheDrivesWorkLeavesThemUnfinished) {
    struct Case {
        const char* mode;
        bool inTrace;                 // where to look: the trace or the transcript
        const char* seenOnceWorking;  // shown there once the last drive's command is out
        const char* lastPhase;        // the last phase that ended (a tape's command is still out)
        const char* sent;             // the reason: what was sent to ID n,
        const char* told;             // and what the drive may still be doing
    };
    const Case cases[] = {
        {"-s", false, " Wait ... 29", "Reprogram start", "the reprogram command was sent to ID ",
         "; the drive may still be reprogramming: leave it powered, then run again to see its identity"},
        {"-t", true, R"("target":4,"lun":0,"cdb":"E01A)", "Write_Buffer",
         "the command to write the reprogramming tape was sent to ID ",
         "; the tape may still be being written: leave the drive powered until it has ended, then check the tape"},
    };
    makeImage("fw.img", 1, "0200");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path transcript = records_.file(std::string("transcript") + c.mode + ".jsonl"),
                       err = records_.file(std::string("stderr") + c.mode),
                       trace = records_.file(std::string("trace") + c.mode + ".jsonl");
        fs::remove(recordPath());
        PipedRun run = startPiped(
            {"--screen=none", "--clock=real", "--aspi=sim", "--speaker=off", recordOption(),
             "--transcript=" + transcript.string(), "--trace=" + trace.string(), "--exit-status=results",
             drive(2, "KMT-2000"), drive(4, "KMT-2000"), "--", c.mode, "-e1", "-d2", "-ffw.img"},
            work_.path(), err);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(waitForText(transcript, "Continue"));
        ASSERT_EQ(write(run.keys, "\r", 1), 1);
        ASSERT_TRUE(waitForText(c.inTrace ? trace : transcript, c.seenOnceWorking))
            << "the drives were never set working";
        kill(run.pid, SIGTERM);
        EXPECT_EQ(reap(run.pid), 143);
        close(run.keys);

        const auto record = readRecord(recordPath());
        const auto drives = linesOf(record, "drive");
        ASSERT_EQ(drives.size(), 2u);
        for (const auto& d : drives) {
            const std::string id = std::to_string(d["id"].integer());
            SCOPED_TRACE("ID " + id);
            EXPECT_EQ(d["result"].text, "unfinished");
            EXPECT_EQ(d["before"].text, "KESTRE KMT-2000 0100");
            const auto phases = phasesOf(d);
            ASSERT_FALSE(phases.empty());
            EXPECT_EQ(phases.back().name, c.lastPhase);
            EXPECT_EQ(phases.back().status, 1);
            const std::string told = c.sent + id + c.told;
            EXPECT_EQ(d["why"].text, told);
            const auto lines = textLines(readFile(err));
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "quenda: -a1 ID " + id + " serial " + d["serial"].text +
                                    " KESTRE KMT-2000 0100: unfinished (" + told + ")"),
                      lines.end())
                << readFile(err);
        }
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.back()["how"].text, "signal");
        EXPECT_EQ(record.back()["signal"].text, "SIGTERM");
        EXPECT_EQ(record.back()["exit_code"].integer(), 143);
    }
}

// SIGTERM while the cycle's scan waits for a drive's late INQUIRY: the run
// ended before the scan did, which is no scan that found no drive.
TEST_F(RunRecord, SigtermDuringTheScanIsNotTakenForNoDriveFound) {
    makeImage("fw.img", 3, "0200");
    const fs::path transcript = records_.file("transcript.jsonl"), err = records_.file("stderr");
    PipedRun run = startPiped({"--screen=none", "--clock=real", "--aspi=sim", "--speaker=off", recordOption(),
                               "--transcript=" + transcript.string(), drive(4, "KMT-6000", "late=12:3000"), "--",
                               "-s", "-e3", "-d6", "-ffw.img"},
                              work_.path(), err);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitForText(transcript, "Continue"));
    ASSERT_EQ(write(run.keys, "\r", 1), 1);
    ASSERT_TRUE(waitForText(transcript, " Change Firmware")) << "the cycle never began";
    kill(run.pid, SIGTERM);
    EXPECT_EQ(reap(run.pid), 143);
    close(run.keys);
    const std::string said = readFile(err);
    EXPECT_NE(said.find("quenda: cycle 1: the run ended during the scan, before any drive took part\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("no drive found"), std::string::npos) << said;
}

// SIGKILL gives the program no chance to finish: every line written before
// is whole and parses, the drive lines of the cycles that ended are there,
// and there is no end line.
TEST_F(RunRecord, SigkillLeavesEveryEarlierLineWhole) {
    makeImage("fw.img", 3, "0200");
    const fs::path transcript = records_.file("transcript.jsonl");
    PipedRun run = startPiped({"--screen=none", "--clock=virtual", "--aspi=sim", "--speaker=off", recordOption(),
                               "--transcript=" + transcript.string(), drive(2, "KMT-6000"),
                               drive(4, "KMT-6000", "keep-rev"), "--", "-s", "-e3", "-d6", "-ffw.img"},
                              work_.path());
    ASSERT_GT(run.pid, 0);
    // Confirm, end cycle 1, write again, and stop at the end of cycle 2.
    ASSERT_EQ(write(run.keys, "\r50", 3), 3);
    ASSERT_TRUE(waitForText(recordPath(), "\"cycle\":2,\"adapter\":1,\"id\":4"));
    kill(run.pid, SIGKILL);
    EXPECT_EQ(reap(run.pid), 128 + SIGKILL);
    close(run.keys);

    const auto record = readRecord(recordPath());
    EXPECT_EQ(linesOf(record, "run").size(), 1u);
    EXPECT_EQ(linesOf(record, "drive").size(), 4u);
    EXPECT_EQ(linesOf(record, "end").size(), 0u);
}

// The record never holds a password: of an iSCSI URL it keeps the host only.
TEST_F(RunRecord, IscsiCredentialsStayOutOfTheRecord) {
    const RunResult r =
        runQuenda({recordOption(), "--screen=none", "--speaker=off",
                   "--keys=", "--aspi=iscsi:iscsi://chapuser%s3cr3tword@127.0.0.1:9/iqn.2026-12.test:t/0", "--",
                   "-s", "-e3", "-d6", "-ffw.img"},
                  work_.path());
    EXPECT_NE(r.exitCode, 0);
    const std::string text = readFile(recordPath());
    EXPECT_EQ(text.find("s3cr3tword"), std::string::npos) << text;
    EXPECT_EQ(text.find("chapuser"), std::string::npos) << text;
    const auto record = readRecord(recordPath());
    const auto runs = linesOf(record, "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["transport"].text, "iscsi");
    ASSERT_EQ(runs[0]["hosts"].items.size(), 1u);
    EXPECT_EQ(runs[0]["hosts"].items[0].text, "127.0.0.1:9");
    // The login that failed is a line of its own after the run line (a
    // build without iSCSI refuses the URL before any login).
    const auto failures = linesOf(record, "transport");
    if (r.err.find("this build has no iSCSI") != std::string::npos) {
        EXPECT_TRUE(failures.empty());
        return;
    }
    ASSERT_EQ(failures.size(), 1u) << text;
    EXPECT_EQ(record[1]["record"].text, "transport");
    EXPECT_EQ(failures[0]["kind"].text, "login failed");
    EXPECT_EQ(failures[0]["adapter"].integer(), 1);
    EXPECT_EQ(failures[0]["host"].text, "127.0.0.1:9");
    EXPECT_EQ(failures[0]["reason"].text, "no connection");
}

}  // namespace
