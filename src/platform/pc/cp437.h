// SPDX-License-Identifier: MIT
// Code page 437: the glyph of every character code, and back (cp437.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::core {

// The Unicode code point a character code shows as on the screen (0 shows
// as a blank).
char32_t glyphOf(uint8_t code);
// The code whose glyph is cp, or -1 when code page 437 has none.
int codeOfGlyph(char32_t cp);
void appendUtf8(std::string& out, char32_t cp);
// Character codes as UTF-8 glyphs; trailing blanks (codes 32 and 0) cut.
std::string glyphLine(std::string_view codes);
}  // namespace plat::core
