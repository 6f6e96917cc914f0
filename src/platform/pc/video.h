// SPDX-License-Identifier: MIT
// The 80 x 25 cell buffer: windows, cursor, attribute, and the low-level
// console steps the writers share (video.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::core {

// The 80 x 25 cell buffer.
constexpr int kColumns = 80;
constexpr int kRows = 25;
struct ScreenCell {
    uint8_t code = ' ';
    uint8_t attr = 0x07;
};
struct ScreenState {
    ScreenCell cells[kRows][kColumns];
    int x1 = 1, y1 = 1, x2 = kColumns, y2 = kRows;  // window, inclusive
    int cx = 0, cy = 0;                             // cursor, 0-based in the window
    uint8_t attr = 0x07;
    bool directVideo = true;
    uint64_t generation = 0;  // bumped on every change
};
ScreenState& screen();
void resetScreen();
// The screen as 25 lines of UTF-8 glyphs, trailing blanks cut.
std::vector<std::string> screenLines();
// Low-level console steps shared by the writers and readLine's echo; they
// record nothing.
void putCell(uint8_t code);  // at the cursor, then advance (wrap, scroll)
void lineFeed();             // column 1 of the next row, scroll at the bottom
void backspaceEcho();        // one cell back, blanked
}  // namespace plat::core
