// SPDX-License-Identifier: MIT
// The terminal renderer: takes the terminal over with curses, draws the cell
// buffer whenever it changed (drawing.cpp), follows the window's size, and
// hands the keys it reads (key_decoding.cpp) to the keyboard queue.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/pc/clock.h"
#include "platform/run_state.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/video.h"
#include "platform/services.h"
#include "platform/terminal/renderer.h"
#include "platform/terminal/drawing.h"
#include "platform/terminal/key_decoding.h"

namespace plat::core {
namespace {

volatile sig_atomic_t gResized = 0;
extern "C" void onWinch(int) {
    gResized = 1;
    wakeWaits();  // a key loop's sleep ends, and the screen is drawn anew
}

class TerminalRenderer : public Renderer, private terminal::TerminalInput, private terminal::KeyReceiver {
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
            error = std::string("quenda: cannot use the terminal (TERM=") + (term ? term : "") + ")";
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
        palette_ = terminal::setupColours();
        active_ = true;
        draw();
        return true;
    }

    void service(bool force) override {
        if (!active_) return;
        if (readKeys_) terminal::decodeKeys(*this, *this);
        if (gResized) resize();
        if (drawn_ != screen().generation || force) draw();
    }

    void waitInput(int timeoutMs) override {
        if (!active_) return;
        service(false);
        if (timeoutMs > 0) {
            // Without a terminal to read it still waits (a signal ends it),
            // and so it does on one that hung up, which polls readable for
            // good: the clock's naps would turn into a busy loop.
            // A wake (a completion, a signal) ends it as well; the waiter
            // takes it.
            pollfd p[2] = {{wakeFd(), POLLIN, 0}, {inFd_, POLLIN, 0}};
            if (::poll(p, readKeys_ ? 2 : 1, timeoutMs) > 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                ::poll(p, 1, timeoutMs);
        }
        service(false);
    }

    bool isTerminal() const override { return true; }

    void finish() override {
        if (!active_) return;
        active_ = false;
        // A blank screen to leave: a terminal that changed its size since it
        // took the screen over may carry what the screen showed into its
        // scrollback when it gives the screen back (the last screen follows
        // as plain lines anyway).
        erase();
        refresh();
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        if (in_ != stdin) std::fclose(in_);
        sigaction(SIGWINCH, &oldWinch_, nullptr);
    }

    ~TerminalRenderer() override { finish(); }

private:
    void draw() {
        const ScreenState& s = screen();
        drawn_ = s.generation;
        terminal::drawScreen(s, palette_);
    }

    void resize() {
        gResized = 0;
        winsize ws{};
        if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
            resize_term(ws.ws_row, ws.ws_col);
            // Curses set the scrolling region for the size it started with
            // and leaves it so: a terminal that grew would go on scrolling
            // only its first rows, and the plain lines written after the run
            // would push a copy of the screen into the scrollback.
            const char* region = tigetstr("csr");
            if (region && region != reinterpret_cast<char*>(-1)) {
                putp(tiparm(region, 0, int(ws.ws_row) - 1));
                std::fflush(stdout);  // before curses writes the new screen
            }
        }
        clearok(stdscr, TRUE);
        draw();
    }

    // The key decoder's input: curses at once, or within the escape time.
    int read(wint_t& wc, bool withinEscapeTime) override {
        if (!withinEscapeTime) return wget_wch(stdscr, &wc);
        wtimeout(stdscr, 30);
        int r = wget_wch(stdscr, &wc);
        nodelay(stdscr, TRUE);
        return r;
    }

    void key(uint8_t ch, uint8_t scan) override { queueTerminalKey(KeyEvent{ch, scan, false}); }
    void controlC() override { requestBreak(); }
    void resized() override { gResized = 1; }

    SCREEN* screen_ = nullptr;
    FILE* in_ = nullptr;
    int inFd_ = 0;
    bool active_ = false;
    bool readKeys_ = false;
    terminal::Palette palette_ = terminal::Palette::Mono;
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
