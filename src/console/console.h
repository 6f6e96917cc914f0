// SPDX-License-Identifier: MIT
// Windows, boxes, messages, prompts and formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// windows.cpp
void paintWindow(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t background, int16_t foreground,
                 int16_t blink, int16_t clear, std::string_view text);
void drawBox(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t frameColour, int16_t textColour,
             int16_t clearBand);
void printClipped(std::string_view text);
[[noreturn]] void haltWithMessage(std::string_view message);
// Writes text (cut to 80 characters is the caller's business) at the cursor.
void writeText(std::string_view text);
void writeNumber(int64_t value);  // decimal, no field width
void endLine();
// Makes row 23 (columns 1 to 80) the current window and ends with code 0.
[[noreturn]] void endAtRow23();

// prompts.cpp — a key code is exactly two characters.
std::string readKeyCode();
std::string waitAnyKey(int16_t style, std::string_view prompt);
int16_t selectNumber(int16_t style, int16_t low, int16_t high, std::string_view prompt);
std::string askYesNo(std::string_view defaultAnswer);

// format.cpp
std::string hexByte(uint8_t value);
std::string hexWord(uint16_t value);
char printableChar(uint8_t c);
