// SPDX-License-Identifier: MIT
// The keyboard: BIOS-style keys from a --keys script, from standard input,
// or from the terminal; keyPressed, readKey and readLine.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <deque>
#include <iterator>

#include "platform/door.h"
#include "platform/pc/clock.h"
#include "platform/pc/cp437.h"
#include "platform/pc/hooks.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/video.h"
#include "platform/services.h"

namespace plat {
namespace core {
namespace {

constexpr size_t kLineLimit = 127;  // the longest line the console takes in

// The keys a script names in braces ({F1}, {Ctrl-Break}); {Alt-X} is a rule
// of its own (altScanCode).
struct NamedKey {
    const char* name;
    KeyEvent key;
};
constexpr NamedKey kNamedKeys[] = {
    {"F1", {0, scan::kF1}},       {"F2", {0, scan::kF1 + 1}},   {"F3", {0, scan::kF1 + 2}},
    {"F4", {0, scan::kF1 + 3}},   {"F5", {0, scan::kF1 + 4}},   {"F6", {0, scan::kF1 + 5}},
    {"F7", {0, scan::kF1 + 6}},   {"F8", {0, scan::kF1 + 7}},   {"F9", {0, scan::kF1 + 8}},
    {"F10", {0, scan::kF1 + 9}},  {"F11", {0, scan::kF11}},     {"F12", {0, scan::kF12}},
    {"Up", {0, scan::kUp}},       {"Down", {0, scan::kDown}},   {"Left", {0, scan::kLeft}},
    {"Right", {0, scan::kRight}}, {"Home", {0, scan::kHome}},   {"End", {0, scan::kEnd}},
    {"PgUp", {0, scan::kPgUp}},   {"PgDn", {0, scan::kPgDn}},   {"Ins", {0, scan::kIns}},
    {"Del", {0, scan::kDel}},     {"Ctrl-Break", {0, 0, true}},
};

// The escapes of a script: a backslash and a letter for a key that cannot
// stand as itself.
struct Escape {
    char letter;
    KeyEvent key;
};
constexpr Escape kEscapes[] = {
    {'r', {13, scan::kEnter}},       {'e', {27, scan::kEsc}},          {'b', {8, scan::kBackspace}},
    {'t', {9, scan::kTab}},          {'\\', {'\\', scan::kBackslash}}, {'{', {'{', scan::kOpenBrace}},
    {'}', {'}', scan::kCloseBrace}},
};

}  // namespace

uint8_t altScanCode(char c) {
    auto u = uint8_t(c);
    if (u < 128 && std::isalpha(u)) return scan::kAltLetter[std::toupper(u) - 'A'];
    if (u >= '0' && u <= '9') return scan::kAltDigit[u - '0'];
    return 0;
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
    return true;
}

bool namedKey(std::string_view name, KeyEvent& k) {
    for (const NamedKey& n : kNamedKeys)
        if (sameName(name, n.name)) {
            k = n.key;
            return true;
        }
    if (name.size() == 5 && sameName(name.substr(0, 4), "Alt-")) {
        uint8_t scan = altScanCode(name[4]);
        if (scan != 0) {
            k = KeyEvent{0, scan, false};
            return true;
        }
    }
    return false;
}

// One UTF-8 sequence at text[i]; returns its length, 0 if it is not one.
size_t utf8Sequence(std::string_view text, size_t i, char32_t& cp) {
    auto b = uint8_t(text[i]);
    size_t len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return 0;
    cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t j = 1; j < len; ++j) {
        auto c = uint8_t(text[i + j]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

struct Keyboard {
    KeySource source = KeySource::Script;
    std::vector<KeyEvent> script;
    size_t next = 0;
    std::deque<KeyEvent> queue;  // stream bytes or terminal keys
    bool streamEnded = false;
    bool lastWasCr = false;
    int pendingScan = -1;  // second half of an extended key
    bool asking = false;   // terminal: a question waits for its key or line
    // The key loop (sleepInKeyLoop): the last platform call was keyPressed,
    // without a key, on this screen; and its sleep has just looked.
    bool emptyLook = false;
    uint64_t lookedOnScreen = 0;
    bool slept = false;
};
Keyboard gKeys;

// The terminal keyboard takes only keys typed at a question.  A question
// begins when the program asks for a key or a line after it has taken the
// previous one (or for the first time); everything typed before that moment
// was typed before the question was on the screen: while the program was busy
// (the start-up report, a countdown, a download) or while it showed the
// previous question's answer.  So at that moment the screen is drawn, the
// terminal's pending input is read, and every key not yet taken is dropped.
// Keys typed from then on belong to the question, in order: the polls of a
// one-key prompt and its read are one question, a whole line is one
// question.  Ctrl-C is a break, not a key: it ends the run whenever it comes.
// Scripted keys and standard input keep DOS type-ahead.
void beginQuestion() {
    if (gKeys.source != KeySource::Terminal || gKeys.asking) return;
    hooks().drawScreen(true);   // the question on the screen, pending input read
    hooks().drawScreen(false);  // and what came while it was drawn
    gKeys.queue.clear();
    gKeys.asking = true;
}

void questionAnswered() { gKeys.asking = false; }

// An unattended run answers each wait as it comes: a line with "Y" and
// Enter (the confirmation, or Enter after a message), a key with 9 (any
// key a prompt takes, and the menu's quit).  The answer is typed only when
// nothing of the previous one is left.
constexpr KeyEvent kLineAnswer[] = {{'Y', 21, false}, {13, 28, false}};
constexpr KeyEvent kKeyAnswer = {'9', 10, false};
void answerWait(bool line) {
    if (gKeys.source != KeySource::Answers || !gKeys.queue.empty()) return;
    if (line)
        gKeys.queue.insert(gKeys.queue.end(), std::begin(kLineAnswer), std::end(kLineAnswer));
    else
        gKeys.queue.push_back(kKeyAnswer);
}

void readStream(int timeoutMs) {
    if (gKeys.streamEnded) return;
    // A wake (a completion, a signal) ends the wait too; the caller takes it.
    pollfd p[2] = {{0, POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (r > 0 && p[0].revents == 0) r = 0;
    if (r < 0) {
        if (errno != EINTR) gKeys.streamEnded = true;
        return;
    }
    if (r == 0) return;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        gKeys.streamEnded = true;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        auto c = uint8_t(buf[i]);
        if (c == '\n') {
            if (!gKeys.lastWasCr) gKeys.queue.push_back(KeyEvent{13, scan::kEnter, false});
            gKeys.lastWasCr = false;
            continue;
        }
        gKeys.lastWasCr = c == '\r';
        gKeys.queue.push_back(KeyEvent{c, 0, false});
    }
}

bool look(int timeoutMs);

// Whether a key is waiting, after looking for up to timeoutMs (less when a
// wake comes, which it takes).
bool available(int timeoutMs) {
    if (timeoutMs <= 0) return look(0);
    hooks().flushRecords();
    const bool key = look(timeoutMs);
    takeWake();
    return key;
}

bool look(int timeoutMs) {
    switch (gKeys.source) {
    case KeySource::Script: return gKeys.next < gKeys.script.size();
    case KeySource::Stream:
        if (gKeys.queue.empty()) readStream(timeoutMs);
        return !gKeys.queue.empty();
    case KeySource::Terminal:
        if (gKeys.queue.empty()) hooks().waitInput(timeoutMs);
        return !gKeys.queue.empty();
    case KeySource::Answers:
        // The screen is drawn (and Ctrl-C read) before each answer.
        hooks().waitInput(0);
        return !gKeys.queue.empty();
    }
    return false;
}

bool exhausted() {
    switch (gKeys.source) {
    case KeySource::Script: return gKeys.next >= gKeys.script.size();
    case KeySource::Stream: return gKeys.streamEnded && gKeys.queue.empty();
    case KeySource::Terminal: return false;
    case KeySource::Answers: return gKeys.queue.empty();
    }
    return false;
}

[[noreturn]] void endOfKeys() {
    endRun(255, gKeys.source == KeySource::Script
                    ? "quenda: the --keys script ran out while the program waits for a key"
                    : "quenda: standard input ended while the program waits for a key");
}

const KeyEvent& head() {
    return gKeys.source == KeySource::Script ? gKeys.script[gKeys.next] : gKeys.queue.front();
}

void dropHead() {
    if (gKeys.source == KeySource::Script)
        ++gKeys.next;
    else
        gKeys.queue.pop_front();
}

// Waits for the next key (exhausted input and Ctrl-Break end the run).
KeyEvent takeKey() {
    hooks().drawScreen(true);
    for (;;) {
        hooks().service();
        if (available(50)) break;
        if (exhausted()) endOfKeys();
    }
    KeyEvent k = head();
    dropHead();
    if (k.ctrlBreak) throw ProgramExit{255, EndKind::CtrlBreak};
    return k;
}

}  // namespace

namespace {

// Each reader takes one piece of a script at text[at]: it appends the key
// and moves at past the piece, or sets error and returns false.
using PieceReader = bool (*)(std::string_view text, size_t& at, std::vector<KeyEvent>& keys, std::string& error);

// \r, \e and the other escapes.
bool readEscape(std::string_view text, size_t& at, std::vector<KeyEvent>& keys, std::string& error) {
    if (at + 1 >= text.size()) {
        error = "--keys: a \\ at the end of the script";
        return false;
    }
    const char letter = text[at + 1];
    for (const Escape& e : kEscapes)
        if (e.letter == letter) {
            keys.push_back(e.key);
            at += 2;
            return true;
        }
    std::string known;
    for (const Escape& e : kEscapes) known += std::string(known.empty() ? "" : " ") + '\\' + e.letter;
    error = std::string("--keys: unknown escape \\") + letter + " (known: " + known + ")";
    return false;
}

// {F1}, {Alt-X} and the other named keys.
bool readNamedKey(std::string_view text, size_t& at, std::vector<KeyEvent>& keys, std::string& error) {
    const size_t close = text.find('}', at);
    if (close == std::string_view::npos) {
        error = "--keys: a { without its }";
        return false;
    }
    const std::string_view name = text.substr(at + 1, close - at - 1);
    KeyEvent k;
    if (!namedKey(name, k)) {
        error = "--keys: unknown key {" + std::string(name) + "}";
        return false;
    }
    keys.push_back(k);
    at = close + 1;
    return true;
}

// A character typed as it stands: an ASCII byte, a UTF-8 sequence of a
// glyph of code page 437, or a byte that begins no UTF-8 sequence (then the
// byte is the character code itself).
bool readCharacter(std::string_view text, size_t& at, std::vector<KeyEvent>& keys, std::string& error) {
    const auto c = uint8_t(text[at]);
    char32_t cp = 0;
    const size_t len = c < 0x80 ? 0 : utf8Sequence(text, at, cp);
    if (len == 0) {
        keys.push_back(KeyEvent{c, 0, false});
        ++at;
        return true;
    }
    const int code = codeOfGlyph(cp);
    if (code < 0) {
        error = "--keys: the character " + std::string(text.substr(at, len)) + " has no code page 437 code";
        return false;
    }
    keys.push_back(KeyEvent{uint8_t(code), 0, false});
    at += len;
    return true;
}

PieceReader readerFor(char first) {
    switch (first) {
    case '\\': return readEscape;
    case '{': return readNamedKey;
    default: return readCharacter;
    }
}

}  // namespace

bool parseKeyScript(std::string_view text, std::vector<KeyEvent>& keys, std::string& error) {
    keys.clear();
    for (size_t at = 0; at < text.size();)
        if (!readerFor(text[at])(text, at, keys, error)) return false;
    return true;
}

void resetKeyboard(KeySource source, std::vector<KeyEvent> script) {
    gKeys = Keyboard{};
    gKeys.source = source;
    gKeys.script = std::move(script);
}

bool sleepInKeyLoop() {
    const bool inLoop = gKeys.emptyLook && gKeys.lookedOnScreen == screen().generation;
    gKeys.emptyLook = false;
    if (!inLoop) return false;
    // A loop may watch its requests too: a completion ends the sleep.
    if (!armCompletionWake()) available(kKeyLoopSleepMs);
    disarmCompletionWake();
    gKeys.slept = true;
    return true;
}

void keyLoopBroken() {
    gKeys.emptyLook = false;
    gKeys.slept = false;
}

void queueTerminalKey(KeyEvent k) {
    if (gKeys.source == KeySource::Terminal) gKeys.queue.push_back(k);
}

KeySource keySource() { return gKeys.source; }

}  // namespace core

bool keyPressed() {
    core::hooks().service();
    // Right after the key loop's sleep has looked: a look without waiting.
    const bool slept = core::gKeys.slept;
    core::keyLoopBroken();
    if (core::gKeys.pendingScan >= 0) return true;
    core::beginQuestion();
    core::answerWait(false);
    const int wait = core::gKeys.source == core::KeySource::Script || slept ? 0 : 10;
    if (core::available(wait)) {
        if (core::head().ctrlBreak) {
            core::dropHead();
            throw ProgramExit{255, EndKind::CtrlBreak};
        }
        return true;
    }
    if (core::exhausted()) {
        // The wait that can never end shows in the snapshots like one in
        // readKey: a key snapshot, then the end.
        core::hooks().snapshot("key");
        core::endOfKeys();
    }
    core::gKeys.emptyLook = true;
    core::gKeys.lookedOnScreen = core::screen().generation;
    return false;
}

uint8_t readKey() {
    core::hooks().service();
    core::keyLoopBroken();
    if (core::gKeys.pendingScan >= 0) {
        auto scan = uint8_t(core::gKeys.pendingScan);
        core::gKeys.pendingScan = -1;
        return scan;
    }
    core::beginQuestion();
    core::answerWait(false);
    core::hooks().snapshot("key");
    core::KeyEvent k = core::takeKey();
    core::questionAnswered();
    if (k.ch == 0) {
        core::gKeys.pendingScan = k.scan;
        return 0;
    }
    return k.ch;
}

std::string readLine(int maxLength, bool* escaped) {
    core::hooks().service();
    core::keyLoopBroken();
    core::gKeys.pendingScan = -1;
    core::beginQuestion();
    core::answerWait(true);
    core::hooks().snapshot("line");
    if (escaped) *escaped = false;
    std::string line;
    const auto eraseLast = [&line] {
        line.pop_back();
        core::hooks().transcriptText("\b");
        core::backspaceEcho();
    };
    for (;;) {
        core::KeyEvent k = core::takeKey();
        if (k.ch == 0) continue;  // extended keys do not edit a line
        // Enter ends the line where it stands: the cursor does not move on,
        // so a one-row window (the halt line) keeps the message it holds.
        if (k.ch == 13) break;
        if (k.ch == 27 && escaped) {
            while (!line.empty()) eraseLast();
            *escaped = true;
            break;
        }
        if (k.ch == 8) {
            if (!line.empty()) eraseLast();
            continue;
        }
        if (k.ch < 32 || line.size() >= core::kLineLimit) continue;
        char c = char(k.ch);
        core::hooks().transcriptText(std::string_view(&c, 1));
        core::putCell(k.ch);
        line += c;
    }
    core::questionAnswered();
    if (maxLength < 0) maxLength = 0;
    if (line.size() > size_t(maxLength)) line.resize(size_t(maxLength));
    return line;
}

}  // namespace plat
