// SPDX-License-Identifier: MIT
// Hexadecimal digits and printable characters.
#include <gtest/gtest.h>

#include "console/console.h"

namespace {

TEST(HexFormat, BytesAreTwoUpperCaseDigits) {
    const struct {
        // Held as unsigned and narrowed only at the call, so a failure message prints the number;
        // a uint8_t would stream as a character.
        unsigned value;
        const char* text;
    } cases[] = {{0, "00"}, {10, "0A"}, {0x3C, "3C"}, {0xA5, "A5"}, {255, "FF"}};
    for (const auto& c : cases) EXPECT_EQ(hexByte(uint8_t(c.value)), c.text) << c.value;
}

// 255 and 256 pin the byte order and the zero padding: 00FF against 0100, which swapped bytes
// would exchange.
TEST(HexFormat, WordsAreFourDigitsMostSignificantFirst) {
    const struct {
        unsigned value;
        const char* text;
    } cases[] = {{0, "0000"}, {255, "00FF"}, {256, "0100"}, {0x0C5A, "0C5A"}, {0x12AB, "12AB"}, {65535, "FFFF"}};
    for (const auto& c : cases) EXPECT_EQ(hexWord(uint16_t(c.value)), c.text) << c.value;
}

// Both edges are tested: the blank (32) becomes a dot, while 127, a control code in ASCII, passes.
TEST(PrintableChar, OnlyCodes33To127PassUnchanged) {
    const struct {
        unsigned code;
        char shown;
    } cases[] = {{0, '.'},   {10, '.'},        {32, '.'},  {33, '!'},  {'A', 'A'},
                 {126, '~'}, {127, char(127)}, {128, '.'}, {200, '.'}, {255, '.'}};
    for (const auto& c : cases) EXPECT_EQ(printableChar(uint8_t(c.code)), c.shown) << c.code;
}

}  // namespace
