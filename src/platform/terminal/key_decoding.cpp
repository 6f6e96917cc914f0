// SPDX-License-Identifier: MIT
// Key decoding (see key_decoding.h).
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include "platform/terminal/key_decoding.h"

#include "platform/door.h"
#include "platform/pc/cp437.h"
#include "platform/pc/keyboard.h"

namespace plat::core::terminal {
namespace {

// Holds only the two references, which must outlive run(). No state is kept between reads; an
// escape sequence is followed inside a single escape() call.
class Decoder {
public:
    Decoder(TerminalInput& in, KeyReceiver& out) : in_(in), out_(out) {}

    void run() {
        for (;;) {
            wint_t wc;
            // This read does not wait, so run() drains what is pending and returns. Only escape()
            // uses the waiting form.
            int r = in_.read(wc, false);
            if (r == ERR) return;
            if (r == KEY_CODE_YES)
                special(int(wc));
            else if (wc == 27)
                escape();
            else
                character(wc);
        }
    }

private:
    void key(uint8_t ch, uint8_t scan) { out_.key(ch, scan); }

    // Returns whether k had a PC key; special() ignores the answer, which is how an unknown key
    // code gets dropped. Keys whose scan codes are not reached by counting up from an F1 code are
    // in the table.
    bool functionKey(int k) {
        struct Map {
            int key;
            uint8_t scan;
        };
        static const Map map[] = {
            {KEY_UP, plat::scan::kUp},          {KEY_DOWN, plat::scan::kDown},      {KEY_LEFT, plat::scan::kLeft},
            {KEY_RIGHT, plat::scan::kRight},    {KEY_HOME, plat::scan::kHome},      {KEY_END, plat::scan::kEnd},
            {KEY_PPAGE, plat::scan::kPgUp},     {KEY_NPAGE, plat::scan::kPgDn},     {KEY_IC, plat::scan::kIns},
            {KEY_DC, plat::scan::kDel},         {KEY_F(11), plat::scan::kF11},      {KEY_F(12), plat::scan::kF12},
            {KEY_F(23), plat::scan::kShiftF11}, {KEY_F(24), plat::scan::kShiftF12},
        };
        for (auto& m : map)
            if (m.key == k) {
                key(0, m.scan);
                return true;
            }
        // The offset from F1 carries over to the scan code: KEY_F(3) gives kF1 + 2.
        if (k >= KEY_F(1) && k <= KEY_F(10)) {  // F1-F10
            key(0, uint8_t(plat::scan::kF1 + (k - KEY_F(1))));
            return true;
        }
        if (k >= KEY_F(13) && k <= KEY_F(22)) {  // Shift with F1-F10
            key(0, uint8_t(plat::scan::kShiftF1 + (k - KEY_F(13))));
            return true;
        }
        if (k >= KEY_F(25) && k <= KEY_F(34)) {  // Ctrl with F1-F10
            key(0, uint8_t(plat::scan::kCtrlF1 + (k - KEY_F(25))));
            return true;
        }
        return false;
    }

    // The named control characters must be tested before the general wc < 32 case, which would
    // otherwise send them with scan code 0.
    void character(wint_t wc) {
        if (wc == 3) {
            out_.controlC();
        } else if (wc == 13 || wc == 10) {
            key(13, plat::scan::kEnter);
        } else if (wc == 127 || wc == 8) {
            key(8, plat::scan::kBackspace);
        } else if (wc == 9) {
            key(9, plat::scan::kTab);
        } else if (wc == 0) {
            key(0, plat::scan::kCtrlAt);  // Ctrl-@ (Ctrl-2): the BIOS gives 0 and its scan code
        } else if (wc < 32) {
            key(uint8_t(wc), 0);
        } else {
            // A result of 0 or below sends nothing, so the character is dropped.
            int code = codeOfGlyph(char32_t(wc));
            if (code > 0) key(uint8_t(code), 0);
        }
    }

    void escape() {
        // Esc alone, Alt with the key that follows at once, or a control
        // sequence the terminal description does not know: that one is
        // dropped whole, so that its bytes never arrive as typed keys.
        wint_t wc;
        int r = in_.read(wc, true);
        // Either prefix is taken as a sequence start, so Alt with [ or with capital O yields no
        // key.
        if (r == OK && (wc == '[' || wc == 'O')) {
            bool csi = wc == '[';
            while (in_.read(wc, true) == OK) {
                // After O one character ends the sequence. After [ it runs to a byte in 0x40-0x7E:
                // in "[1;5Z" the 1, ; and 5 are skipped and Z (0x5A) ends it.
                if (!csi || (wc >= 0x40 && wc <= 0x7E)) break;  // the final byte
                if (wc < 0x20 || wc > 0x3F) break;              // not part of one
            }
            return;
        }
        // The bound keeps the cast to char lossless; wider characters go on as Esc and a
        // character.
        if (r == OK && wc < 128) {
            uint8_t scan = altScanCode(char(wc));
            if (scan != 0) {
                key(0, scan);
                return;
            }
        }
        // Esc goes out first to keep the typing order, then whatever was read with it, since that
        // input cannot be read again. On ERR nothing followed and Esc stands alone.
        key(27, plat::scan::kEsc);
        if (r == OK)
            character(wc);
        else if (r == KEY_CODE_YES)
            special(int(wc));
    }

    void special(int k) {
        if (k == KEY_RESIZE) {
            out_.resized();
        } else if (k == KEY_BACKSPACE) {
            key(8, plat::scan::kBackspace);
        } else if (k == KEY_ENTER) {
            key(13, plat::scan::kEnter);
        } else {
            functionKey(k);
        }
    }

    TerminalInput& in_;
    KeyReceiver& out_;
};

}  // namespace

void decodeKeys(TerminalInput& in, KeyReceiver& out) { Decoder(in, out).run(); }

}  // namespace plat::core::terminal
