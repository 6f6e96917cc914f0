// SPDX-License-Identifier: MIT
// Whether the terminal on standard output can show the 80 x 25 screen: its
// type must be named by TERM, known to terminfo, and able to move the
// cursor.  A screen drawn on any other terminal would be blank or garbled
// while the program waits for an answer.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/terminal/renderer.h"

namespace plat::core {

bool terminalCanBeDriven(std::string& error) {
    const char* term = std::getenv("TERM");
    const std::string advice =
        "; set TERM to the terminal's type (for example TERM=xterm-256color) or run with "
        "--screen=none";
    if (!term || !*term) {
        error = "quenda: TERM is not set, so the terminal cannot be driven" + advice;
        return false;
    }
    const std::string name = term;
    int status = 0;
    if (setupterm(name.c_str(), STDOUT_FILENO, &status) != OK) {
        error = status == -1 ? "quenda: TERM=" + name + " cannot be looked up: no terminfo database" + advice
                             : "quenda: TERM=" + name + " is not a terminal type terminfo knows" + advice;
        return false;
    }
    const char* cup = tigetstr("cup");
    const bool moves = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != 0;
    const bool hardcopy = tigetflag("hc") > 0;
    del_curterm(cur_term);
    if (!moves || hardcopy) {
        error = "quenda: TERM=" + name + " is a terminal that cannot move the cursor" + advice;
        return false;
    }
    return true;
}

}  // namespace plat::core
