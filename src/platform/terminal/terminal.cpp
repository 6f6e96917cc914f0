// The terminal renderer: the cell buffer drawn with ncursesw through the
// code page 437 glyph table, in the 16 PC colours; and the terminal's keys.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "platform/core.h"

namespace plat::core {
namespace {

volatile sig_atomic_t gResized = 0;
extern "C" void onWinch(int) { gResized = 1; }

// PC colour number (0-7) to the curses colour of the same hue.
constexpr short kCursesHue[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

enum class Palette { Mono, Eight, Sixteen };

// Scan codes of Alt with a letter (A to Z) and with a digit (0 to 9).
constexpr uint8_t kAltLetter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr uint8_t kAltDigit[10] = {129, 120, 121, 122, 123, 124, 125, 126, 127, 128};

class TerminalRenderer : public Renderer {
public:
    bool start(std::string& error) {
        if (!std::setlocale(LC_ALL, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
            std::setlocale(LC_CTYPE, "C.UTF-8");
        std::setlocale(LC_NUMERIC, "C");  // numbers print the same everywhere
        struct sigaction sa {};
        sa.sa_handler = onWinch;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, &oldWinch_);
        in_ = stdin;
        if (!isatty(0)) {
            FILE* tty = std::fopen("/dev/tty", "r");
            if (tty) in_ = tty;
        }
        screen_ = newterm(nullptr, stdout, in_);
        if (!screen_) {
            const char* term = std::getenv("TERM");
            error = std::string("quenda: cannot use the terminal (TERM=") + (term ? term : "") +
                    ")";
            if (in_ != stdin) std::fclose(in_);
            sigaction(SIGWINCH, &oldWinch_, nullptr);
            return false;
        }
        inFd_ = fileno(in_);
        // Without a terminal to read, stdin stays the keyboard's alone.
        readKeys_ = isatty(inFd_) != 0;
        raw();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(1);
        setupColours();
        active_ = true;
        draw();
        return true;
    }

    void service(bool force) override {
        if (!active_) return;
        readInput();
        if (gResized) resize();
        if (drawn_ != screen().generation || force) draw();
    }

    void waitInput(int timeoutMs) override {
        if (!active_) return;
        service(false);
        if (timeoutMs > 0 && readKeys_) {
            pollfd p{inFd_, POLLIN, 0};
            ::poll(&p, 1, timeoutMs);
        }
        service(false);
    }

    bool isTerminal() const override { return true; }

    void finish() override {
        if (!active_) return;
        active_ = false;
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        if (in_ != stdin) std::fclose(in_);
        sigaction(SIGWINCH, &oldWinch_, nullptr);
    }

    ~TerminalRenderer() override { finish(); }

private:
    void setupColours() {
        if (!has_colors()) return;
        start_color();
        if (COLORS >= 16 && COLOR_PAIRS >= 129) {
            palette_ = Palette::Sixteen;
            for (int bg = 0; bg < 8; ++bg)
                for (int fg = 0; fg < 16; ++fg)
                    init_pair(short(1 + bg * 16 + fg), short(kCursesHue[fg & 7] + (fg & 8)),
                              kCursesHue[bg]);
        } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
            palette_ = Palette::Eight;
            assume_default_colors(COLOR_WHITE, COLOR_BLACK);
            for (int bg = 0; bg < 8; ++bg)
                for (int fg = 0; fg < 8; ++fg) {
                    int pair = (bg * 8 + fg) ^ 7;  // light grey on black is pair 0
                    if (pair != 0) init_pair(short(pair), kCursesHue[fg], kCursesHue[bg]);
                }
        }
    }

    void cellLook(uint8_t attr, attr_t& a, short& pair) const {
        int fg = attr & 15, bg = (attr >> 4) & 7;
        a = (attr & 0x80) ? A_BLINK : A_NORMAL;
        pair = 0;
        switch (palette_) {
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

    void draw() {
        const ScreenState& s = screen();
        drawn_ = s.generation;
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
                cellLook(cell.attr, a, pair);
                cchar_t cc;
                setcchar(&cc, wch, a, pair, nullptr);
                mvadd_wch(r, c, &cc);
            }
        move(s.y1 - 1 + s.cy, s.x1 - 1 + s.cx);
        refresh();
    }

    void resize() {
        gResized = 0;
        winsize ws{};
        if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
            resize_term(ws.ws_row, ws.ws_col);
        clearok(stdscr, TRUE);
        draw();
    }

    static void key(uint8_t ch, uint8_t scan) { queueTerminalKey(KeyEvent{ch, scan, false}); }

    static bool functionKey(int k) {
        struct Map {
            int key;
            uint8_t scan;
        };
        static const Map map[] = {
            {KEY_UP, 72},    {KEY_DOWN, 80}, {KEY_LEFT, 75},  {KEY_RIGHT, 77},
            {KEY_HOME, 71},  {KEY_END, 79},  {KEY_PPAGE, 73}, {KEY_NPAGE, 81},
            {KEY_IC, 82},    {KEY_DC, 83},   {KEY_F(11), 133}, {KEY_F(12), 134},
            {KEY_F(23), 135}, {KEY_F(24), 136},
        };
        for (auto& m : map)
            if (m.key == k) {
                key(0, m.scan);
                return true;
            }
        if (k >= KEY_F(1) && k <= KEY_F(10)) {  // F1-F10
            key(0, uint8_t(59 + (k - KEY_F(1))));
            return true;
        }
        if (k >= KEY_F(13) && k <= KEY_F(22)) {  // Shift with F1-F10
            key(0, uint8_t(84 + (k - KEY_F(13))));
            return true;
        }
        if (k >= KEY_F(25) && k <= KEY_F(34)) {  // Ctrl with F1-F10
            key(0, uint8_t(94 + (k - KEY_F(25))));
            return true;
        }
        return false;
    }

    void character(wint_t wc) {
        if (wc == 3) {
            requestBreak();
        } else if (wc == 13 || wc == 10) {
            key(13, 28);
        } else if (wc == 127 || wc == 8) {
            key(8, 14);
        } else if (wc == 9) {
            key(9, 15);
        } else if (wc == 0) {
            key(0, 3);  // Ctrl-@ (Ctrl-2): the BIOS gives 0 and scan code 3
        } else if (wc < 32) {
            key(uint8_t(wc), 0);
        } else {
            int code = codeOfGlyph(char32_t(wc));
            if (code > 0) key(uint8_t(code), 0);
        }
    }

    // The next input within the escape time; ERR when none comes.
    int nextWithin(wint_t& wc) {
        wtimeout(stdscr, 30);
        int r = wget_wch(stdscr, &wc);
        nodelay(stdscr, TRUE);
        return r;
    }

    void escape() {
        // Esc alone, Alt with the key that follows at once, or a control
        // sequence the terminal description does not know: that one is
        // dropped whole, so that its bytes never arrive as typed keys.
        wint_t wc;
        int r = nextWithin(wc);
        if (r == OK && (wc == '[' || wc == 'O')) {
            bool csi = wc == '[';
            while (nextWithin(wc) == OK) {
                if (!csi || (wc >= 0x40 && wc <= 0x7E)) break;  // the final byte
                if (wc < 0x20 || wc > 0x3F) break;              // not part of one
            }
            return;
        }
        if (r == OK && wc < 128 && std::isalpha(int(wc))) {
            key(0, kAltLetter[std::toupper(int(wc)) - 'A']);
            return;
        }
        if (r == OK && wc >= '0' && wc <= '9') {
            key(0, kAltDigit[wc - '0']);
            return;
        }
        key(27, 1);
        if (r == OK)
            character(wc);
        else if (r == KEY_CODE_YES)
            special(int(wc));
    }

    void special(int k) {
        if (k == KEY_RESIZE) {
            gResized = 1;
        } else if (k == KEY_BACKSPACE) {
            key(8, 14);
        } else if (k == KEY_ENTER) {
            key(13, 28);
        } else {
            functionKey(k);
        }
    }

    void readInput() {
        if (!readKeys_) return;
        for (;;) {
            wint_t wc;
            int r = wget_wch(stdscr, &wc);
            if (r == ERR) return;
            if (r == KEY_CODE_YES)
                special(int(wc));
            else if (wc == 27)
                escape();
            else
                character(wc);
        }
    }

    SCREEN* screen_ = nullptr;
    FILE* in_ = nullptr;
    int inFd_ = 0;
    bool active_ = false;
    bool readKeys_ = false;
    Palette palette_ = Palette::Mono;
    uint64_t drawn_ = ~uint64_t(0);
    struct sigaction oldWinch_ {};
};

}  // namespace

Renderer* makeTerminalRenderer(std::string& error) {
    auto* r = new TerminalRenderer();
    if (!r->start(error)) {
        delete r;
        return nullptr;
    }
    return r;
}

}  // namespace plat::core
