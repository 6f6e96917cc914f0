// SPDX-License-Identifier: MIT
// Key decoding: what a terminal sends, read as curses gives it, becomes PC
// keys (character code and BIOS scan code), a break for Ctrl-C, or nothing.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/terminal/key_decoding.h"

namespace {

using plat::core::terminal::decodeKeys;

// One read's worth of input.  A late one arrives only after a moment: a read
// that does not wait for the escape time finds nothing yet.
struct Input {
    // Tells how to read wc: the same number can be a character or a curses key code.
    int r;  // OK (a character) or KEY_CODE_YES (a curses key code)
    wint_t wc;
    bool late = false;
};
Input ch(wint_t c) { return {OK, c}; }
Input lateCh(wint_t c) { return {OK, c, true}; }
Input code(int k) { return {KEY_CODE_YES, wint_t(k)}; }

// Both ends of the decoder in one object: it hands out the scripted input and collects what was
// decoded, so a test passes it twice.
class ScriptedTerminal : public plat::core::terminal::TerminalInput, public plat::core::terminal::KeyReceiver {
public:
    explicit ScriptedTerminal(std::vector<Input> in) : in_(in.begin(), in.end()) {}

    // Gives the next input, or ERR when there is none yet. A late input stays in the queue after
    // an ERR, so a later read that waits can still get it; wc is left alone on ERR.
    int read(wint_t& wc, bool withinEscapeTime) override {
        // Counted before the look at the queue, so a wait that finds nothing counts too.
        if (withinEscapeTime) ++waits;
        if (in_.empty() || (in_.front().late && !withinEscapeTime)) return ERR;
        Input i = in_.front();
        in_.pop_front();
        wc = i.wc;
        return i.r;
    }
    // Both numbers are written in decimal: Enter is "13/28".
    void key(uint8_t c, uint8_t scan) override { got.push_back(std::to_string(c) + "/" + std::to_string(scan)); }
    void controlC() override { got.push_back("break"); }
    void resized() override { got.push_back("resized"); }

    size_t unread() const { return in_.size(); }
    std::vector<std::string> got;
    int waits = 0;  // reads that waited for the escape time

private:
    std::deque<Input> in_;
};

struct DecodeCase {
    const char* what;
    std::vector<Input> input;
    // The order counts as well as the content, since the whole list is compared.
    std::vector<std::string> keys;  // "character/scan", "break" or "resized"
};

class KeyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoding, GivesThePcKeys) {
    const DecodeCase& c = GetParam();
    ScriptedTerminal t(c.input);
    // One call has to take everything: the test does not call again for what is left.
    decodeKeys(t, t);
    EXPECT_EQ(t.got, c.keys) << c.what;
    // Also catches a late input that no read waited for, since it would still be in the queue.
    EXPECT_EQ(t.unread(), 0u) << c.what << ": decoding stopped before the input ran out";
    // Only what follows an Esc is waited for: a wait anywhere else would
    // hold up every look at the keyboard by the escape time.
    bool esc = false;
    // Esc is the character 27. A key code that happened to be 27 would not count, hence the check
    // of r.
    for (const Input& i : c.input) esc = esc || (i.r == OK && i.wc == 27);
    if (!esc) {
        EXPECT_EQ(t.waits, 0) << c.what;
    }
}

// Characters outside ASCII go through code page 437: U+00E9 becomes 130 and U+2592 becomes 177.
// One the page lacks gives no key, and the 'b' after it shows that decoding goes on.
INSTANTIATE_TEST_SUITE_P(
    Characters, KeyDecoding,
    ::testing::Values(DecodeCase{"letters in order", {ch('a'), ch('Z')}, {"97/0", "90/0"}},
                      DecodeCase{"CR and LF are Enter", {ch(13), ch(10)}, {"13/28", "13/28"}},
                      DecodeCase{"DEL and BS are Backspace", {ch(127), ch(8)}, {"8/14", "8/14"}},
                      DecodeCase{"Tab", {ch(9)}, {"9/15"}},
                      DecodeCase{"Ctrl-@ gives 0 with scan code 3", {ch(0)}, {"0/3"}},
                      DecodeCase{"other control characters keep their code", {ch(1), ch(26)}, {"1/0", "26/0"}},
                      DecodeCase{"Ctrl-C is a break, not a key", {ch(3), ch('x')}, {"break", "120/0"}},
                      DecodeCase{
                          "a glyph becomes its code page 437 code", {ch(0xE9), ch(0x2592)}, {"130/0", "177/0"}},
                      DecodeCase{"a glyph code page 437 lacks is dropped", {ch(0x4E00), ch('b')}, {"98/0"}}));

// Curses numbers the shifted function keys on from the plain ones, 12 at a time: Shift-F1 is
// KEY_F(13) and Ctrl-F1 is KEY_F(25). Scan codes run on from F1 to F10, 59 to 68, but F11 and F12
// lie apart at 133 and 134, so one sum does not serve all twelve.
INSTANTIATE_TEST_SUITE_P(
    KeyCodes, KeyDecoding,
    ::testing::Values(
        DecodeCase{"cursor and editing keys",
                   {code(KEY_UP), code(KEY_DOWN), code(KEY_LEFT), code(KEY_RIGHT), code(KEY_HOME), code(KEY_END),
                    code(KEY_PPAGE), code(KEY_NPAGE), code(KEY_IC), code(KEY_DC)},
                   {"0/72", "0/80", "0/75", "0/77", "0/71", "0/79", "0/73", "0/81", "0/82", "0/83"}},
        DecodeCase{"F1, F10, F11, F12",
                   {code(KEY_F(1)), code(KEY_F(10)), code(KEY_F(11)), code(KEY_F(12))},
                   {"0/59", "0/68", "0/133", "0/134"}},
        DecodeCase{"Shift with F1, F10, F11, F12",
                   {code(KEY_F(13)), code(KEY_F(22)), code(KEY_F(23)), code(KEY_F(24))},
                   {"0/84", "0/93", "0/135", "0/136"}},
        DecodeCase{"Ctrl with F1 and F10", {code(KEY_F(25)), code(KEY_F(34))}, {"0/94", "0/103"}},
        DecodeCase{"Backspace and keypad Enter", {code(KEY_BACKSPACE), code(KEY_ENTER)}, {"8/14", "13/28"}},
        DecodeCase{"a window change is no key", {code(KEY_RESIZE)}, {"resized"}},
        DecodeCase{
            "a key code with no PC key is dropped", {code(KEY_F(35)), code(KEY_MOUSE), ch('c')}, {"99/0"}}));

// An Esc is decided by what follows within the escape time. Nothing gives Esc itself, a letter or
// digit gives an Alt key with character 0, and '[' or 'O' starts a sequence to be swallowed.
// Anything else gives Esc and then that key, so neither is lost. In "Esc [ 1 5 ; 2 ~ a" all up to
// the '~' is dropped and only 'a' comes out; if a sequence breaks off, not even the Esc is given.
INSTANTIATE_TEST_SUITE_P(
    Escape, KeyDecoding,
    ::testing::Values(
        DecodeCase{"Esc alone", {ch(27)}, {"27/1"}},
        DecodeCase{"Alt with a letter, either case", {ch(27), ch('x'), ch(27), ch('B')}, {"0/45", "0/48"}},
        DecodeCase{"Alt with a digit", {ch(27), ch('1'), ch(27), ch('0')}, {"0/120", "0/129"}},
        DecodeCase{"the key after Esc is waited for", {ch(27), lateCh('q')}, {"0/16"}},
        DecodeCase{"Esc then a key that is no Alt key", {ch(27), ch(0xE9)}, {"27/1", "130/0"}},
        DecodeCase{"Esc then a key code", {ch(27), code(KEY_UP)}, {"27/1", "0/72"}},
        DecodeCase{"Esc then Enter", {ch(27), ch(13)}, {"27/1", "13/28"}},
        DecodeCase{"an unknown CSI sequence is dropped whole",
                   {ch(27), ch('['), ch('1'), ch('5'), ch(';'), ch('2'), ch('~'), ch('a')},
                   {"97/0"}},
        DecodeCase{"an unknown SS3 sequence is dropped whole", {ch(27), ch('O'), ch('P'), ch('b')}, {"98/0"}},
        DecodeCase{"a sequence that arrives slowly is still dropped",
                   {ch(27), lateCh('['), lateCh('2'), lateCh('0'), lateCh('0'), lateCh('~'), ch('d')},
                   {"100/0"}},
        DecodeCase{"a sequence cut short leaves nothing", {ch(27), ch('[')}, {}}));

}  // namespace
