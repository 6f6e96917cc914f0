// SPDX-License-Identifier: MIT
// Drawing the cell buffer on the terminal (see drawing.h).
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include <string>
#include <vector>

#include "platform/pc/cp437.h"
#include "platform/terminal/drawing.h"

namespace plat::core::terminal {
namespace {

// Words laid out greedily in lines of at most width; false when a word is
// wider than that or more than maxLines lines are needed.
bool wrapWords(const std::vector<std::string>& words, int width, int maxLines, std::vector<std::string>& lines) {
    lines.clear();
    for (const std::string& w : words) {
        if (int(w.size()) > width) return false;
        if (!lines.empty() && int(lines.back().size() + 1 + w.size()) <= width)
            lines.back() += " " + w;
        else
            lines.push_back(w);
    }
    return int(lines.size()) <= maxLines;
}

// PC colour number (0-7) to the curses colour of the same hue.
constexpr short kCursesHue[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void cellLook(uint8_t attr, Palette palette, attr_t& a, short& pair) {
    int fg = attr & 15, bg = (attr >> 4) & 7;
    a = (attr & 0x80) ? A_BLINK : A_NORMAL;
    pair = 0;
    switch (palette) {
    case Palette::Sixteen: pair = short(1 + bg * 16 + fg); break;
    case Palette::Eight:
        pair = short((bg * 8 + (fg & 7)) ^ 7);
        if (fg & 8) a |= A_BOLD;
        break;
    case Palette::Mono:
        if (bg != 0) a |= A_REVERSE;
        if (fg & 8) a |= A_BOLD;
        break;
    }
}

}  // namespace

Palette setupColours() {
    if (!has_colors()) return Palette::Mono;
    start_color();
    if (COLORS >= 16 && COLOR_PAIRS >= 129) {
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 16; ++fg)
                init_pair(short(1 + bg * 16 + fg), short(kCursesHue[fg & 7] + (fg & 8)), kCursesHue[bg]);
        return Palette::Sixteen;
    }
    if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        assume_default_colors(COLOR_WHITE, COLOR_BLACK);
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 8; ++fg) {
                int pair = (bg * 8 + fg) ^ 7;  // light grey on black is pair 0
                if (pair != 0) init_pair(short(pair), kCursesHue[fg], kCursesHue[bg]);
            }
        return Palette::Eight;
    }
    return Palette::Mono;
}

std::vector<std::string> tooSmallMessage(int cols, int rows) {
    const std::string size = std::to_string(cols) + " x " + std::to_string(rows);
    const std::string tight = std::to_string(cols) + "x" + std::to_string(rows);
    // From the fullest wording to the shortest; each size is one word.
    const std::vector<std::vector<std::string>> wordings = {
        {"QUENDA", "needs", "a", "terminal", "of", "at", "least", "80 x 25;", "this", "one", "is", size + ".",
         "Please", "enlarge", "it."},
        {"QUENDA", "needs", "80 x 25;", "this", "terminal", "is", size + "."},
        {"Needs", "80x25,", "is", tight},
    };
    std::vector<std::string> lines;
    for (const auto& words : wordings)
        if (wrapWords(words, cols, rows, lines)) return lines;
    // Narrower than any wording: its start, as far as it goes.
    std::string line = "Needs 80x25, is " + tight;
    if (cols <= 0 || rows <= 0) return {};
    if (int(line.size()) > cols) line.resize(size_t(cols));
    return {line};
}

void drawScreen(const ScreenState& s, Palette palette) {
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    erase();
    if (rows < kRows || cols < kColumns) {
        const std::vector<std::string> lines = tooSmallMessage(cols, rows);
        for (size_t i = 0; i < lines.size(); ++i) mvaddnstr(int(i), 0, lines[i].c_str(), cols);
        refresh();
        return;
    }
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            const ScreenCell& cell = s.cells[r][c];
            wchar_t wch[2] = {wchar_t(glyphOf(cell.code)), 0};
            attr_t a;
            short pair;
            cellLook(cell.attr, palette, a, pair);
            cchar_t cc;
            setcchar(&cc, wch, a, pair, nullptr);
            mvadd_wch(r, c, &cc);
        }
    move(s.y1 - 1 + s.cy, s.x1 - 1 + s.cx);
    refresh();
}

}  // namespace plat::core::terminal
