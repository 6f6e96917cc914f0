// SPDX-License-Identifier: MIT
// The keyboard: the --keys grammar read back through readKey, malformed
// scripts, Ctrl-Break, running out of keys, keyPressed and readLine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/speaker.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

void bootKeys(const std::string& script) { support::MachineOptions().keys(script).boot(); }

struct ScriptCase {
    const char* script;
    std::vector<int> codes;  // what readKey returns, in order
};

class KeyScript : public ::testing::TestWithParam<ScriptCase> {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_P(KeyScript, ReadsBackAsBiosKeys) {
    const ScriptCase& c = GetParam();
    bootKeys(c.script);
    std::vector<int> got;
    ::testing::internal::CaptureStderr();
    int code = plat::testing::runProgram([&] {
        for (;;) got.push_back(readKey());  // ends when the script runs out
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.codes) << c.script;
    EXPECT_EQ(code, 255);
    EXPECT_NE(err.find("ran out"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, KeyScript,
    ::testing::Values(ScriptCase{"aZ5 ", {'a', 'Z', '5', ' '}},
                      ScriptCase{"\\r\\e\\b\\t\\\\", {13, 27, 8, 9, '\\'}}, ScriptCase{"\\{x\\}", {'{', 'x', '}'}},
                      ScriptCase{"{F1}{F2}{F7}{F10}{F11}{F12}", {0, 59, 0, 60, 0, 65, 0, 68, 0, 133, 0, 134}},
                      ScriptCase{"{Up}{Down}{Left}{Right}", {0, 72, 0, 80, 0, 75, 0, 77}},
                      ScriptCase{"{Home}{End}{PgUp}{PgDn}{Ins}{Del}", {0, 71, 0, 79, 0, 73, 0, 81, 0, 82, 0, 83}},
                      ScriptCase{"{Alt-B}{Alt-N}{Alt-M}{Alt-q}{Alt-Z}", {0, 48, 0, 49, 0, 50, 0, 16, 0, 44}},
                      ScriptCase{"{Alt-1}{Alt-9}{Alt-0}", {0, 120, 0, 128, 0, 129}},
                      ScriptCase{"\xC3\x87\xE2\x94\x82", {128, 179}},  // Ç and │ as their code page 437 codes
                      ScriptCase{"", {}}),
    [](const ::testing::TestParamInfo<ScriptCase>& p) { return "Case" + std::to_string(p.index); });

TEST(KeyScriptErrors, MalformedScriptsAreRefusedWithOneLine) {
    const char* bad[] = {
        "abc\\",         // backslash at the end
        "\\x",           // unknown escape
        "\\n",           // not an escape of the script (Enter is \r)
        "{F13}",         // no such key
        "{Up",           // no closing brace
        "{}",            // empty name
        "{Alt-}",        // Alt without its key
        "{Alt-%}",       // Alt with neither letter nor digit
        "{Alt-AB}",      // two keys
        "\xE2\x82\xAC",  // the euro sign has no code page 437 code
    };
    for (const char* script : bad) {
        std::string arg = std::string("--keys=") + script;
        char* argv[] = {arg.data()};
        bool help = true;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(parseOptions(1, argv, help)) << script;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << script << ": " << err;
        EXPECT_NE(err.find("--keys"), std::string::npos) << err;
    }
}

// The message names the bad piece as it was typed, in the same words
// whatever the piece: scripts and the fuzz targets rely on them.
TEST(KeyScriptErrors, MessagesNameTheBadPiece) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"abc\\", "--keys: a \\ at the end of the script"},
        {"a\\x", "--keys: unknown escape \\x (known: \\r \\e \\b \\t \\\\ \\{ \\})"},
        {"\\r{Up", "--keys: a { without its }"},
        {"{F1}{F13}", "--keys: unknown key {F13}"},
        {"{Alt-%}x", "--keys: unknown key {Alt-%}"},
        {"x\xE2\x82\xAC", "--keys: the character \xE2\x82\xAC has no code page 437 code"},
    };
    for (const auto& c : cases) {
        std::vector<core::KeyEvent> keys;
        std::string error;
        EXPECT_FALSE(core::parseKeyScript(c.script, keys, error)) << c.script;
        EXPECT_EQ(error, c.message) << c.script;
    }
}

class Keys : public ::testing::Test {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_F(Keys, CtrlBreakEndsTheRunWith255FromReadKeyAndKeyPressed) {
    bootKeys("a{Ctrl-Break}b");
    std::vector<int> got;
    EXPECT_EQ(plat::testing::runProgram([&] {
                  for (;;) got.push_back(readKey());
              }),
              255);
    EXPECT_EQ(got, std::vector<int>{'a'});

    bootKeys("{Ctrl-Break}");
    EXPECT_EQ(plat::testing::runProgram([] { keyPressed(); }), 255);
}

TEST_F(Keys, KeyPressedSeesBothHalvesOfAnExtendedKeyAndEndsWhenKeysRunOut) {
    bootKeys("{F1}");
    std::vector<int> got;
    ::testing::internal::CaptureStderr();
    int code = plat::testing::runProgram([&] {
        EXPECT_TRUE(keyPressed());
        got.push_back(readKey());
        EXPECT_TRUE(keyPressed());  // the scan code is still waiting
        got.push_back(readKey());
        keyPressed();  // nothing can come any more
        got.push_back(-1);
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 255);
    EXPECT_EQ(got, (std::vector<int>{0, 59}));
    EXPECT_NE(err.find("ran out"), std::string::npos);
}

// The terminal keyboard (keys handed over as the renderer hands them): a
// key that came before the program asked is dropped when the question
// begins; the keys that come while it asks are its own, both halves of an
// extended key included; the next question drops what came in between.
TEST_F(Keys, TerminalKeysTypedBeforeAQuestionAreDropped) {
    bootKeys("");
    core::resetKeyboard(core::KeySource::Terminal, {});
    std::vector<int> got;
    const int code = plat::testing::runProgram([&] {
        core::queueTerminalKey({13, 28, false});  // Enter during the start-up report
        got.push_back(keyPressed());              // the question begins: dropped
        core::queueTerminalKey({0, 59, false});   // F1 at the question
        core::queueTerminalKey({'0', 0, false});  // and 0 typed with it
        got.push_back(keyPressed());
        got.push_back(keyPressed());  // the same question: nothing dropped
        got.push_back(readKey());
        got.push_back(readKey());     // the question is answered
        got.push_back(keyPressed());  // the next one drops the 0
        core::queueTerminalKey({'9', 0, false});
        got.push_back(readKey());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, (std::vector<int>{false, true, true, 0, 59, false, '9'}));
}

struct LineCase {
    const char* script;
    int maxLength;
    std::string line;  // what readLine returns
    std::string echo;  // what row 1 shows afterwards
};

class ReadLine : public ::testing::TestWithParam<LineCase> {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_P(ReadLine, EchoesEditsAndKeeps) {
    const LineCase& c = GetParam();
    bootKeys(c.script);
    std::string line;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  setTextColor(10);
                  line = readLine(c.maxLength);
              }),
              0);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(plat::testing::rowText(1), c.echo);
    if (!c.echo.empty()) {
        EXPECT_EQ(plat::testing::cellAt(1, 1).attr, 0x0A);  // the current attribute
    }
    // Enter ends the line where it stands: the cursor stays behind the echo.
    EXPECT_EQ(plat::testing::cursorScreenColumn(), int(c.echo.size()) + 1);
    EXPECT_EQ(plat::testing::cursorScreenRow(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadLine,
                         ::testing::Values(LineCase{"yes\\r", 80, "yes", "yes"}, LineCase{"\\r", 80, "", ""},
                                           LineCase{"ab\\bc\\r", 80, "ac", "ac"},
                                           LineCase{"\\b\\bx\\r", 80, "x", "x"},       // nothing to erase
                                           LineCase{"abcdef\\r", 3, "abc", "abcdef"},  // echoed in full, kept cut
                                           LineCase{"{F1}x{Up}\\e\\r", 80, "x", "x"},  // other keys do not edit
                                           LineCase{" n\\r", 1, " ", " n"}),
                         [](const ::testing::TestParamInfo<LineCase>& p) {
                             return "Case" + std::to_string(p.index);
                         });

// Asked for, Esc ends the line: whatever was typed is taken back from the
// screen and the line comes back empty; Enter still ends it as before.
TEST_F(Keys, ReadLineEndsAtEscWhenAskedFor) {
    const struct {
        const char* script;
        std::string line;
        bool escaped;
        std::string echo;
    } cases[] = {
        {"\\e", "", true, ""},
        {"abc\\e", "", true, ""},
        {"a\\bb\\ex\\r", "", true, ""},  // the keys after Esc stay for later
        {"{Up}ok\\r", "ok", false, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        bootKeys(c.script);
        std::string line = "unset";
        bool escaped = !c.escaped;
        ASSERT_EQ(plat::testing::runProgram([&] { line = readLine(80, &escaped); }), 0);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_EQ(plat::testing::rowText(1), c.echo);
        EXPECT_EQ(plat::testing::cursorScreenColumn(), int(c.echo.size()) + 1);
        plat::testing::shutdownMachine();
    }
}

TEST_F(Keys, ReadLineWithoutEnterRunsOutWith255) {
    bootKeys("abc");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plat::testing::runProgram([] { readLine(80); }), 255);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ran out"), std::string::npos);
}

TEST_F(Keys, KeysWithoutTheHaveFlagStillFormAScript) {
    Options o;
    o.screen = ScreenMode::None;
    o.clock = ClockMode::Virtual;
    o.speaker = plat::SpeakerKind::Off;
    o.keys = "q";
    plat::testing::bootMachine(o);
    int key = 0;
    ASSERT_EQ(plat::testing::runProgram([&] { key = readKey(); }), 0);
    EXPECT_EQ(key, 'q');
}

}  // namespace
