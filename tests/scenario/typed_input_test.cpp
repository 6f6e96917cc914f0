// SPDX-License-Identifier: MIT
// What the user types decides what reaches the drives: command lines and
// answers at the confirmation, each run headless and checked in its trace.
// A refused command line sends nothing; a word the command line does not
// know is passed over but named; only a real answer at "Continue ? (Y/N)"
// lets anything past the opening scan reach a drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "changer_scenario.h"
#include "support/json_tree.h"

namespace {

using namespace changer;

std::vector<std::string> passedOverLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : textLines(err))
        if (line.rfind("quenda: passed over: ", 0) == 0) out.push_back(line.substr(21));
    return out;
}

// The SCSI commands of the trace, as "ID:opcode" texts.
std::vector<std::string> commandsSent(const std::vector<TraceEvent>& trace) {
    std::vector<std::string> out;
    for (const auto& e : trace)
        if (e.isPost() && e.command == 2)
            out.push_back(std::to_string(e.target) + ":" + hex8(unsigned(e.opcode())).substr(6));
    return out;
}

bool anySentTo(const std::vector<TraceEvent>& trace, int target) {
    return std::any_of(trace.begin(), trace.end(),
                       [&](const TraceEvent& e) { return e.isPost() && e.command == 2 && e.target == target; });
}

bool reprogramSentTo(const std::vector<TraceEvent>& trace, int target) {
    return std::any_of(trace.begin(), trace.end(), [&](const TraceEvent& e) {
        return e.isPost() && e.target == target && (e.isScsi(0xE0) || e.writeBufferMode() == 5);
    });
}

class TypedInput : public ChangerScenario {
protected:
    // A run whose standard error the test reads itself.
    void runHere(const std::vector<std::string>& platformArgs, const std::vector<std::string>& programArgs) {
        before_ = captureDirectory(work_.path());
        run_ = runRecorded(platformArgs, programArgs, work_.path());
        ran_ = true;
        ASSERT_FALSE(run_.result.timedOut) << "the run did not end";
    }

    fs::path recordPath() const { return records_.file("run.jsonl"); }
    TempDir records_;
};

// ---------------------------------------------------------------------------
// Command lines, with drives at IDs 0 and 5.
TEST_F(TypedInput, CommandLinesPickOnlyTheDriveNamed) {
    makeImage("fw.img", 3, "0200");
    struct Case {
        std::vector<std::string> args;  // the program's arguments (the image is -ffw.img)
        std::string refusal;            // the message line under "Invalid parameter !", or "" for a run
        std::vector<std::string> passedOver;
        std::vector<int> reprogrammed;  // IDs the reprogram command reached
    };
    const Case cases[] = {
        {{"-s", "-e3", "-d6", "-id", "5"}, "SCSI ID is not a digit (-id0 to -id7)", {"5"}, {}},
        {{"-s", "-e3", "-d6", "-idx"}, "SCSI ID is not a digit (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id 5"}, "SCSI ID is not a digit (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id$5"}, "SCSI ID is not a digit (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id"}, "SCSI ID is not a digit (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id9"}, "SCSI ID is out of range (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id5x"}, "SCSI ID is not a digit (-id0 to -id7)", {}, {}},
        {{"-s", "-e3", "-d6", "-id5"}, "", {}, {5}},
        {{"-s", "-e3", "-d6", "-id0"}, "", {}, {0}},
        {{"-s", "-e3", "-d6"}, "", {}, {0, 5}},
        // Unknown words are passed over, named once each, and change nothing.
        {{"-x", "-s", "-e3", "-x", "-d6", "-S", "-id5", "5"}, "", {"-x", "-S", "5"}, {5}},
        {{"-e3", "-d6", "-S"}, "Parameter is not defined (-t or -s)", {"-S"}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        fs::remove(recordPath());
        std::vector<std::string> program = c.args;
        program.push_back("-ffw.img");
        runHere({drive(0, "KMT-6000"), drive(5, "KMT-6000"), "--keys=\\r59", "--record=" + recordPath().string()},
                program);
        EXPECT_EQ(withoutSummary(run_.result.err), "");
        EXPECT_EQ(run_.result.exitCode, 0);
        EXPECT_EQ(passedOverLines(run_.result.err), c.passedOver);
        const auto record = readJsonLines(recordPath());
        ASSERT_FALSE(record.empty());
        const auto runLine = json::parse(textLines(readFile(recordPath())).front());
        std::vector<std::string> recorded;
        for (const auto& w : runLine["passed_over"].items) recorded.push_back(w.text);
        EXPECT_EQ(recorded, c.passedOver) << "the run line names the words passed over";
        if (!c.refusal.empty()) {
            EXPECT_EQ(commandsSent(run_.trace), std::vector<std::string>{}) << "a refused line sends nothing";
            const Screen& last = run_.screens.back();
            bool shown = false;
            for (int row = 1; row < 24; ++row)
                shown = shown || (last.row(row) == "Invalid parameter !" && last.row(row + 1) == c.refusal);
            EXPECT_TRUE(shown) << "the screen does not show the refusal";
            continue;
        }
        for (int id : {0, 5}) {
            const bool wanted =
                std::find(c.reprogrammed.begin(), c.reprogrammed.end(), id) != c.reprogrammed.end();
            EXPECT_EQ(reprogramSentTo(run_.trace, id), wanted) << "ID " << id;
            if (!wanted && c.reprogrammed.size() == 1) {
                EXPECT_FALSE(anySentTo(run_.trace, id)) << "ID " << id;
            }
        }
    }
}

// A platform option among the program's arguments is refused before
// anything starts: no record, no trace, no run.
TEST_F(TypedInput, PlatformOptionsAmongTheProgramsArgumentsAreRefused) {
    makeImage("fw.img", 3, "0200");
    const std::vector<std::vector<std::string>> lines = {
        {"--screen=none", "--clock=virtual", drive(4, "KMT-6000"), "--keys=\\r59", "--", "-s", "-e3", "-d6",
         "-ffw.img", "--record=x.jsonl"},
        {"--screen=none", "--clock=virtual", drive(4, "KMT-6000"), "--keys=\\r59", "-s", "-e3", "-d6",
         "--trace=t.jsonl", "-ffw.img"},
        {"--screen=none", "--clock=virtual", "--keys=\\r59", "--", "-s", "-e3", "-d6", "-ffw.img",
         "--aspi=iscsi:iscsi://user%s3cret@127.0.0.1/iqn.2026-12.test:t"},
        {"--screen=none", "--clock=virtual", "--keys=\\r59", "--", "-s", "--", "-e3", "-d6", "-ffw.img"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args.back());
        before_ = captureDirectory(work_.path());
        const RunResult r = runQuenda(args, work_.path());
        EXPECT_EQ(r.exitCode, 2);
        const auto err = textLines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find("platform options go before \"--\""), std::string::npos) << err[0];
        EXPECT_EQ(err[0].find("s3cret"), std::string::npos) << "a password is not echoed";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(directoryChanges(before_, captureDirectory(work_.path())), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Answers at "Continue ? (Y/N)".  A run that goes on reprograms the drive;
// one that stops sends nothing past the opening scan (INQUIRY and TEST UNIT
// READY); an answer that is neither asks again, and the keys that follow
// decide.
TEST_F(TypedInput, OnlyARealAnswerAtTheConfirmationContinues) {
    makeImage("fw.img", 3, "0200");
    struct Case {
        const char* keys;
        bool continues;
        int asked;  // how often "Continue" was asked
        int exitCode;
    };
    const Case cases[] = {
        {"\\r59", true, 1, 0},       {"y\\r59", true, 1, 0},
        {"Y\\r59", true, 1, 0},      {"yes\\r59", true, 1, 0},
        {"n\\r", false, 1, 0},       {"N\\r", false, 1, 0},
        {".\\r", false, 1, 0},       {"\\e", false, 1, 0},
        {"q\\rn\\r", false, 2, 0},   {"x\\r\\r59", true, 2, 0},
        {"0\\r.\\r", false, 2, 0},   {" n\\r\\e", false, 2, 0},
        {" y\\ry\\r59", true, 2, 0}, {"q\\rx\\r0\\r\\r59", true, 4, 0},
        {"q\\r", false, 2, 255},  // the keys run out at the question asked again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        runHere({drive(4, "KMT-6000"), std::string("--keys=") + c.keys}, {"-s", "-e3", "-d6", "-ffw.img"});
        if (c.exitCode == 0) {
            EXPECT_EQ(withoutSummary(run_.result.err), "");
        }
        EXPECT_EQ(run_.result.exitCode, c.exitCode);
        int asked = 0;
        for (const auto& r : run_.transcript) asked += r.kind == TextRecord::Text && r.text == "Continue";
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(reprogramSentTo(run_.trace, 4), c.continues);
        if (!c.continues) {
            EXPECT_EQ(opcodesTo(run_.trace, 4), (std::vector<int>{0x12, 0x00})) << "only the opening scan";
            EXPECT_EQ(findText(run_.transcript, "Loading... ["), run_.transcript.size());
        }
    }
}

}  // namespace
