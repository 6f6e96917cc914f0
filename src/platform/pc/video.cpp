// SPDX-License-Identifier: MIT
// The 80 x 25 text screen: cells, window, cursor, attribute; the console
// writers of services.h.
#include <algorithm>

#include "platform/pc/cp437.h"
#include "platform/pc/hooks.h"
#include "platform/pc/video.h"
#include "platform/services.h"

namespace plat {
namespace core {
namespace {

// Models the text screen as a grid of cells with one active window, and all output goes into that
// window. Window edges are 1-based and inclusive, while the cursor is 0-based and relative to the
// window's corner, hence the "- 1" in each cell index. Text flows from writeText through putCell
// to lineFeed, which scrolls at the bottom. Changes to the picture raise generation.
ScreenState gScreen;

int windowWidth() { return gScreen.x2 - gScreen.x1 + 1; }
int windowHeight() { return gScreen.y2 - gScreen.y1 + 1; }

void scrollUp() {
    auto& s = gScreen;
    // Goes from the top down, so each row is read before it is overwritten. Cells outside the
    // window stay put.
    for (int r = s.y1 - 1; r < s.y2 - 1; ++r)
        for (int c = s.x1 - 1; c < s.x2; ++c) s.cells[r][c] = s.cells[r + 1][c];
    for (int c = s.x1 - 1; c < s.x2; ++c) s.cells[s.y2 - 1][c] = ScreenCell{' ', s.attr};
}

}  // namespace

ScreenState& screen() { return gScreen; }

void resetScreen() { gScreen = ScreenState{}; }

std::vector<std::string> screenLines() {
    std::vector<std::string> lines;
    for (int r = 0; r < kRows; ++r) {
        std::string codes;
        for (int c = 0; c < kColumns; ++c) codes += char(gScreen.cells[r][c].code);
        lines.push_back(glyphLine(codes));
    }
    return lines;
}

void lineFeed() {
    gScreen.cx = 0;
    // In the last row the cursor stays and the text moves up instead.
    if (gScreen.cy + 1 >= windowHeight())
        scrollUp();
    else
        ++gScreen.cy;
    ++gScreen.generation;
}

void putCell(uint8_t code) {
    auto& s = gScreen;
    s.cells[s.y1 - 1 + s.cy][s.x1 - 1 + s.cx] = ScreenCell{code, s.attr};
    ++s.generation;
    // Wraps at once, not at the next character: filling the window's bottom right cell already
    // scrolls it.
    if (++s.cx >= windowWidth()) lineFeed();
}

// Steps back across a wrap to the end of the row above; in the window's top left corner it changes
// nothing.
void backspaceEcho() {
    auto& s = gScreen;
    if (s.cx > 0) {
        --s.cx;
    } else if (s.cy > 0) {
        --s.cy;
        s.cx = windowWidth() - 1;
    } else {
        return;
    }
    s.cells[s.y1 - 1 + s.cy][s.x1 - 1 + s.cx] = ScreenCell{' ', s.attr};
    ++s.generation;
}

}  // namespace core

void setDirectVideo(bool on) { core::screen().directVideo = on; }

void setWindow(int x1, int y1, int x2, int y2) {
    core::hooks().service();
    // A window that does not fit is ignored whole, leaving the old one and its cursor.
    if (!(1 <= x1 && x1 <= x2 && x2 <= core::kColumns && 1 <= y1 && y1 <= y2 && y2 <= core::kRows)) return;
    auto& s = core::screen();
    s.x1 = x1;
    s.y1 = y1;
    s.x2 = x2;
    s.y2 = y2;
    s.cx = 0;
    s.cy = 0;
    ++s.generation;
}

void setTextColor(int colour) {
    auto& s = core::screen();
    // Keeps the background bits 4 to 6 and replaces the rest, blink bit included: 0x17 with colour
    // 14 becomes 0x1E.
    s.attr = uint8_t((s.attr & 0x70) | (colour & 0x8F));
}

void setTextBackground(int colour) {
    auto& s = core::screen();
    // Only three bits of colour count: 0x17 with 4 or 12 becomes 0x47.
    s.attr = uint8_t((s.attr & 0x8F) | ((colour & 7) << 4));
}

void clearWindow() {
    core::hooks().service();
    core::hooks().transcriptEvent("clear");
    auto& s = core::screen();
    for (int r = s.y1 - 1; r < s.y2; ++r)
        for (int c = s.x1 - 1; c < s.x2; ++c) s.cells[r][c] = core::ScreenCell{' ', s.attr};
    s.cx = 0;
    s.cy = 0;
    ++s.generation;
}

void writeText(std::string_view codes) {
    core::hooks().service();
    core::hooks().transcriptText(codes);
    for (char c : codes) core::putCell(uint8_t(c));
}

void writeChar(uint8_t code) {
    char c = char(code);
    writeText(std::string_view(&c, 1));
}

void writeInt(int64_t value, int width) {
    std::string digits = std::to_string(value);
    // Pads on the left, so 42 in width 5 gets three spaces; a longer number is not cut. The test
    // for width above 0 keeps a negative one from becoming a huge size_t.
    if (width > 0 && digits.size() < size_t(width)) digits.insert(0, size_t(width) - digits.size(), ' ');
    writeText(digits);
}

void endLine() {
    core::hooks().service();
    // Only this call records an "eol"; a wrap in putCell goes straight to lineFeed.
    core::hooks().transcriptEvent("eol");
    core::lineFeed();
}

int cursorColumn() { return core::screen().cx + 1; }
int cursorRow() { return core::screen().cy + 1; }

}  // namespace plat
