// SPDX-License-Identifier: MIT
// The text conversions of the run time: text to integer, upper case, and
// the JSON string form of byte texts and the time of day used by every record.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

#include "platform/machine.h"
#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/records/records.h"
#include "platform/services.h"
#include "platform/testing.h"

namespace {

using namespace plat;

struct IntCase {
    std::string text;
    int32_t value;
    // Zero when the whole text was converted. Where the text ends before a digit was found, it is
    // one past the end: "-" gives 2, and the empty text gives 1.
    int errorPos;
};

class TextToInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(TextToInt, ValueAndErrorPosition) {
    const IntCase& c = GetParam();
    // Neither starting value is the expected result of a case, so a conversion that leaves an
    // output unset fails here instead of passing by chance.
    int32_t value = 12345;
    int pos = -7;
    textToInt(c.text, value, pos);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(pos, c.errorPos) << '"' << c.text << '"';
}

// Leading blanks are skipped, but a trailing one is an error. Hexadecimal digits fill all 32 bits,
// so $FFFFFFFF is -1, while a decimal must fit the signed range. On overflow the position is that
// of the digit that no longer fits: nine nines fit, so the twenty nines stop at 10, and $100000000
// stops at its ninth digit, position 10 counting the dollar sign.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextToInt,
    ::testing::Values(IntCase{"5", 5, 0}, IntCase{" 5", 5, 0}, IntCase{"   42", 42, 0}, IntCase{"+5", 5, 0},
                      IntCase{"-5", -5, 0}, IntCase{"007", 7, 0}, IntCase{"$6", 6, 0}, IntCase{"$FF", 255, 0},
                      IntCase{"$ff", 255, 0}, IntCase{"$A", 10, 0}, IntCase{"-$10", -16, 0},
                      IntCase{"2147483647", INT32_MAX, 0}, IntCase{"-2147483648", INT32_MIN, 0},
                      IntCase{"$FFFFFFFF", -1, 0}, IntCase{"$7FFFFFFF", INT32_MAX, 0},
                      // errors: value 0, the 1-based position of the offending character
                      IntCase{"", 0, 1}, IntCase{" ", 0, 2}, IntCase{"x", 0, 1}, IntCase{"5x", 0, 2},
                      IntCase{"5 ", 0, 2}, IntCase{"-", 0, 2}, IntCase{"$", 0, 2}, IntCase{"$G", 0, 2},
                      IntCase{"$<", 0, 2}, IntCase{"A", 0, 1}, IntCase{"1.5", 0, 2}, IntCase{"--5", 0, 2},
                      IntCase{"2147483648", 0, 10}, IntCase{"-2147483649", 0, 11},
                      IntCase{"99999999999999999999", 0, 10}, IntCase{"$100000000", 0, 10}));

TEST(UpCase, OnlyLettersAtoZChange) {
    // The backquote and the brace are the direct neighbours of a and z, so a range that is off by
    // one at either end shows here.
    const std::pair<char, char> cases[] = {{'a', 'A'}, {'z', 'Z'}, {'m', 'M'},
                                           {'A', 'A'}, {'5', '5'}, {'.', '.'},
                                           {'{', '{'}, {'`', '`'}, {char(0x87), char(0x87)},
                                           {' ', ' '}};
    // Through uint8_t the byte 0x87 is named as 135 in a failure, also where char is signed.
    for (auto [in, out] : cases) EXPECT_EQ(upCase(in), out) << int(uint8_t(in));
}

TEST(JsonEscape, QuotesEscapesAndCodePageGlyphs) {
    // The text with a NUL needs its explicit length, since it would otherwise end at its first
    // byte. The literals split after \x80 keep the letters e and f from being read as more hex
    // digits.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"Hello !", "\"Hello !\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\0\n\r\x1f\x7f", 5), "\"\\u0000\\u000a\\u000d\\u001f\\u007f\""},
        {"\x80\x82", "\"\xC3\x87\xC3\xA9\""},                          // Ç é
        {"\xB3\xC4\xDB", "\"\xE2\x94\x82\xE2\x94\x80\xE2\x96\x88\""},  // │ ─ █
        {"\xE1\xFF", "\"\xC3\x9F\xC2\xA0\""},                          // ß, no-break space
        {"ab\"cd\x80"
         "ef\ngh",
         "\"ab\\\"cd\xC3\x87"
         "ef\\u000agh\""},  // plain runs between the others
    };
    for (auto& [in, out] : cases) {
        EXPECT_EQ(jsonEscape(in), out);
        std::string line = "{\"text\":";  // appended where a line already stands
        // The append must add to the line and leave what it already holds.
        appendJsonEscaped(line, in);
        EXPECT_EQ(line, "{\"text\":" + out);
    }
}

TEST(TimeOfDayText, TwoDigitsAFieldAndHundredthsCutNotRounded) {
    // 45296789 is 12 h, 34 min, 56 s and 789 ms, and the last 9 ms are dropped. A negative time
    // counts back from midnight: -10 becomes 86399990, the last hundredth of the day.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00.00"},        {45296789, "12:34:56.78"},
        {86399999, "23:59:59.99"}, {86400000 + 1239, "00:00:01.23"},  // past midnight: the next day's
        {9, "00:00:00.00"},        {-10, "23:59:59.99"},              // before midnight: the day before's
    };
    for (auto [ms, text] : cases) {
        EXPECT_EQ(core::formatTimeOfDay(ms), text) << ms;
        std::string out = "at ";
        core::appendTimeOfDay(out, ms);
        EXPECT_EQ(out, std::string("at ") + text) << ms;
    }
}

// What every message shows of a text it echoes: one line, no byte that acts
// on a terminal; printable and code page bytes as they are.
TEST(ShownText, EscapesControlBytesOnly) {
    // Line end, carriage return and tab get their short escapes, the other control bytes \x and
    // two upper-case digits. Bytes from 0x80 up pass unchanged, even 0x9B.
    const std::pair<std::string, std::string> cases[] = {
        {"fw.img", "fw.img"},
        {"a\x1b[2Jb\a", "a\\x1B[2Jb\\x07"},
        {"two\nlines\r\tx", "two\\nlines\\r\\tx"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7F"},
        {"caf\xc3\xa9 \x9b", "caf\xc3\xa9 \x9b"},
        {"\x01\x1f", "\\x01\\x1F"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(plat::core::shownText(in), out);
}

TEST(RuntimeError, OneLineNamingTheErrorAndItsNumberAsExitCode) {
    // 77 stands for the numbers that have no text of their own: the number is still shown and is
    // still the exit code.
    const std::pair<int, const char*> cases[] = {
        {2, "File not found"},    {5, "File access denied"},       {100, "Disk read error"},
        {103, "File not open"},   {106, "Invalid numeric format"}, {150, "Disk is write-protected"},
        {152, "Drive not ready"}, {203, "Heap overflow"},          {204, "Invalid pointer operation"},
        {77, "Unknown error"},
    };
    for (auto [n, name] : cases) {
        ::testing::internal::CaptureStderr();
        // The lambda takes its own copy of n because a structured binding cannot be captured by
        // name before C++20.
        int code = plat::testing::runProgram([n = n] { runtimeError(n); });
        // This also ends the capture, which must happen before the next case starts one, as only
        // one can be active at a time.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, n);
        EXPECT_EQ(err, "Runtime error " + std::to_string(n) + ": " + name + "\n");
    }
}

}  // namespace
