// Drawing the cell buffer on the terminal (see drawing.h).
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include <cstdio>

#include "platform/terminal/drawing.h"

namespace plat::core::terminal {
namespace {

// PC colour number (0-7) to the curses colour of the same hue.
constexpr short kCursesHue[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void cellLook(uint8_t attr, Palette palette, attr_t& a, short& pair) {
    int fg = attr & 15, bg = (attr >> 4) & 7;
    a = (attr & 0x80) ? A_BLINK : A_NORMAL;
    pair = 0;
    switch (palette) {
    case Palette::Sixteen:
        pair = short(1 + bg * 16 + fg);
        break;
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
                init_pair(short(1 + bg * 16 + fg), short(kCursesHue[fg & 7] + (fg & 8)),
                          kCursesHue[bg]);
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

void drawScreen(const ScreenState& s, Palette palette) {
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    erase();
    if (rows < kRows || cols < kColumns) {
        char msg[120];
        std::snprintf(msg, sizeof msg,
                      "QUENDA needs a terminal of at least 80 x 25; this one is %d x %d. "
                      "Please enlarge it.",
                      cols, rows);
        mvaddnstr(0, 0, msg, cols > 0 ? cols : 0);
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
