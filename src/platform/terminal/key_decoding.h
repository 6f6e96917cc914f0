// SPDX-License-Identifier: MIT
// Key decoding: what the terminal sends (characters, the key codes curses
// recognises, escape sequences) becomes PC keys, a character code and a BIOS
// scan code each, as the keyboard queue takes them.
#pragma once

#include <cstdint>
#include <cwchar>

namespace plat::core::terminal {

// The terminal's input, one read at a time, as curses' wget_wch gives it.
class TerminalInput {
public:
    virtual ~TerminalInput() = default;
    // OK with a character in wc, KEY_CODE_YES with a curses key code in wc,
    // ERR when there is no input.  withinEscapeTime: waits up to the time
    // that tells a lone Esc from the start of a sequence; otherwise returns
    // at once.
    virtual int read(wint_t& wc, bool withinEscapeTime) = 0;
};

// Where decoded keys go.
class KeyReceiver {
public:
    virtual ~KeyReceiver() = default;
    virtual void key(uint8_t ch, uint8_t scan) = 0;  // ch 0: an extended key
    virtual void controlC() = 0;                     // Ctrl-C: a break, not a key
    virtual void resized() = 0;                      // curses saw the window change
};

// Reads and decodes all the input there is, until a read gives ERR.  Input
// with no PC key (an unknown key code, a glyph code page 437 lacks, a control
// sequence the terminal description does not know) is dropped whole.
void decodeKeys(TerminalInput& in, KeyReceiver& out);

}  // namespace plat::core::terminal
