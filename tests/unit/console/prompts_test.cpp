// SPDX-License-Identifier: MIT
// Key codes, the one-key prompts and the yes/no question, driven by the
// platform's key script.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/console_machine.h"

namespace {

using plat::testing::cellAt;
using plat::testing::rowText;
using plat::testing::runProgram;

using quenda_test::attr;

void bootWithKeys(const std::string& keys, const std::string& snapshots = {}) {
    quenda_test::MachineSetup setup;
    setup.keys = keys;
    setup.snapshotsFile = snapshots;
    quenda_test::bootProgramMachine(setup);
}

// Row `row` of every snapshot taken at a key wait, in order.
std::vector<std::string> rowAtKeyWaits(const std::string& path, int row) {
    std::ifstream in(path);
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) != 0) continue;
        const bool key = line.find(" key ===") != std::string::npos;
        std::string wanted;
        for (int r = 1; r <= 25 && std::getline(in, line); ++r)
            if (r == row) wanted = line;
        if (key) rows.push_back(wanted);
    }
    return rows;
}

std::string snapshotPath(const char* name) {
    const std::string path = (support::testDirectory() / name).string();
    std::remove(path.c_str());
    return path;
}

TEST(KeyCode, OrdinaryControlAndExtendedKeys) {
    const struct {
        const char* keys;
        std::string code;
    } cases[] = {
        {"a", "nA"},
        {"A", "nA"},
        {"5", "n5"},
        {"z", "nZ"},
        {"\\r", "f<"},
        {"\\e", "f<"},
        {"\\b", "f<"},
        {"\\t", "f<"},
        {"{F2}", "f<"},
        {"{F1}", "f;"},
        {"{Up}", "fH"},
        {"{Down}", "fP"},
        {"{Alt-B}", "f0"},
        // Codes of 128 and above come back unchanged after "n" (no upper-casing).
        {"\u00c7", std::string("n") + char(128)},
        {"\u00e9", std::string("n") + char(130)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        bootWithKeys(c.keys);
        std::string code;
        ASSERT_EQ(runProgram([&] { code = readKeyCode(); }), 0);
        EXPECT_EQ(code, c.code);
    }
}

TEST(WaitAnyKey, StylesShowThePromptAndOnlyStyleZeroEchoes) {
    const struct {
        int16_t style;
        const char* prompt;
        const char* row1;  // after the key
        const char* row2;
        const char* row24;  // while waiting
        uint8_t row24Attr;
    } cases[] = {
        {0, "Push", "PushA", "", "", attr(0, 7)},
        {1, "ignored", "", "", " Push any key", attr(2, 0, true)},
        {2, "Push 0..9 key", "", "", " Push 0..9 key", attr(2, 0, true)},
        {3, "Push", "", "", "", attr(0, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        const std::string snapshots = snapshotPath("wait_any_key.txt");
        bootWithKeys("a", snapshots);
        std::string code;
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                      code = waitAnyKey(c.style, c.prompt);
                  }),
                  0);
        EXPECT_EQ(code, "nA");
        EXPECT_EQ(rowText(1), c.row1);
        EXPECT_EQ(rowText(2), c.row2);
        EXPECT_EQ(cellAt(1, 24).attr, c.row24Attr);
        // The prompt cell keeps its text after the key.
        EXPECT_EQ(rowText(24), c.row24);
        if (c.style == 0) {
            EXPECT_EQ(plat::testing::cursorScreenRow(), 2);
            EXPECT_EQ(plat::testing::cursorScreenColumn(), 1);
        }
        plat::testing::shutdownMachine();
        EXPECT_EQ(rowAtKeyWaits(snapshots, 24), std::vector<std::string>{c.row24});
    }
}

TEST(SelectNumber, TakesOnlyKeysInRangeAndAsksAgainOtherwise) {
    const struct {
        const char* keys;
        int16_t low, high;
        int16_t value;
        int prompts;  // how often " Select:" was shown
    } cases[] = {
        {"7", 0, 9, 7, 1},         {"a\\r\\e7", 0, 9, 7, 4},  // a (10), Enter and Escape are refused
        {"{Alt-B}", 0, 9, 0, 1},                              // scan code 48, the character 0
        {"{Alt-N}", 0, 9, 1, 1},   {"{Alt-M}", 0, 9, 2, 1},
        {"{F7}3", 0, 9, 3, 2},                           // scan code 65, the character A: 10
        {"c", 0, 15, 12, 1},       {"x-9", 0, 9, 9, 3},  // not a digit, "-" is no digit either
        {"0{Alt-B}5", 1, 9, 5, 3},                       // 0 lies below the range, however it is typed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string snapshots = snapshotPath("select_number.txt");
        bootWithKeys(c.keys, snapshots);
        int16_t value = -1;
        ASSERT_EQ(runProgram([&] { value = selectNumber(1, c.low, c.high, ""); }), 0);
        EXPECT_EQ(value, c.value);
        // The echo and line end scroll the one-row cell: it stays blank, in green.
        EXPECT_EQ(rowText(24), "");
        EXPECT_EQ(cellAt(1, 24).attr, attr(2, 0, true));
        plat::testing::shutdownMachine();
        EXPECT_EQ(rowAtKeyWaits(snapshots, 24), std::vector<std::string>(size_t(c.prompts), " Select:"));
    }
}

TEST(SelectNumber, EqualBoundsTakeAnyKey) {
    const struct {
        const char* keys;
        int16_t value;
    } cases[] = {{"3", 3}, {"x", 255}, {"\\r", 255}, {"{F7}", 10}, {"f", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        bootWithKeys(c.keys);
        int16_t value = -1;
        ASSERT_EQ(runProgram([&] { value = selectNumber(1, 5, 5, ""); }), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST(SelectNumber, PromptStylesInTheCell) {
    const struct {
        int16_t style;
        std::string prompt;
        const char* row24;  // while waiting
        const char* row1;   // the main window after the key
    } cases[] = {
        {0, "ignored", "", "Select:4"},
        {2, "Push 0..9 key", " Push 0..9 key", ""},
        {2, "ABCDEFGHIJKLMNOPQ", "", ""},        // blank + 17 fill the cell: it scrolls at once
        {2, "ABCDEFGHIJKLMNOPQR", "R", ""},      // only the last one stays
        {2, "ABCDEFGHIJKLMNOPQRSTUV", "R", ""},  // cut to 18 first
        {4, "ignored", "", "4"},                 // nothing shown; the echo goes to the current window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        const std::string snapshots = snapshotPath("select_styles.txt");
        bootWithKeys("4", snapshots);
        int16_t value = -1;
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 23, 0, 7, 0, 1, "");
                      value = selectNumber(c.style, 0, 9, c.prompt);
                  }),
                  0);
        EXPECT_EQ(value, 4);
        EXPECT_EQ(rowText(1), c.row1);
        plat::testing::shutdownMachine();
        EXPECT_EQ(rowAtKeyWaits(snapshots, 24), std::vector<std::string>{c.row24});
    }
}

TEST(AskYesNo, ShowsTheChoicesWithTheDefaultInGreen) {
    const struct {
        const char* given;
        const char* shown;
    } cases[] = {{"y", " ? (Y/N):"}, {"Y", " ? (Y/N):"}, {"n", " ? (N/Y):"}, {"q", " ? (N/Y):"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        bootWithKeys("\\r");
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 1, 14, 1, 1, "");
                      (void)askYesNo(c.given);
                  }),
                  0);
        EXPECT_EQ(rowText(1), c.shown);
        const uint8_t prompt = attr(1, 14, true), grey = attr(1, 7), green = attr(1, 2);
        const uint8_t want[] = {prompt, prompt, grey, grey, green, grey, grey, grey, grey};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(cellAt(i + 1, 1).attr, want[i]) << "column " << i + 1;
        EXPECT_EQ(plat::testing::currentAttr(), grey);
    }
}

TEST(AskYesNo, AnswerFromTheFirstCharacterOfTheLine) {
    const struct {
        const char* given;
        const char* keys;
        const char* answer;
        const char* shown;  // row 1 afterwards, after the choices
    } cases[] = {
        {"y", "\\r", "Y", ""},
        {"y", "n\\r", "N", "n"},
        {"y", "no\\r", "N", "no"},
        {"y", ".\\r", "N", "."},
        {"y", "x\\r", "X", "x"},
        {"y", " y\\r", " ", " y"},
        {"y", "yes\\r", "Y", "yes"},
        {"y", "q\\bn\\r", "N", "n"},
        {"n", "\\r", "N", ""},
        {"n", ".\\r", "Y", "."},
        {"n", "y\\r", "Y", "y"},
        // Esc answers no at once, whatever the default and whatever was
        // typed before it; the typed echo gives way to "N", and the keys
        // after it are left for later.
        {"y", "\\e", "N", "N"},
        {"y", "yes\\e\\r", "N", "N"},
        {"n", "\\e", "N", "N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " " + c.keys);
        bootWithKeys(c.keys);
        std::string answer;
        ASSERT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                      answer = askYesNo(c.given);
                  }),
                  0);
        EXPECT_EQ(answer, c.answer);
        const std::string choices = std::string(c.given) == "y" ? " ? (Y/N):" : " ? (N/Y):";
        EXPECT_EQ(rowText(1), choices + c.shown);
    }
}

TEST(Prompts, RunningOutOfKeysEndsTheRunAsCtrlBreak) {
    bootWithKeys("x");
    EXPECT_EQ(runProgram([] { (void)selectNumber(1, 0, 9, ""); }), 255);
}

}  // namespace
