// The keyboard: BIOS-style keys from a --keys script, from standard input,
// or from the terminal; keyPressed, readKey and readLine.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <deque>

#include "platform/core.h"

namespace plat {
namespace core {
namespace {

constexpr size_t kLineLimit = 127;  // the longest line the console takes in

struct NamedKey {
    const char* name;
    uint8_t scan;
};
constexpr NamedKey kNamedKeys[] = {
    {"F1", 59},   {"F2", 60},   {"F3", 61},   {"F4", 62},    {"F5", 63},    {"F6", 64},
    {"F7", 65},   {"F8", 66},   {"F9", 67},   {"F10", 68},   {"F11", 133},  {"F12", 134},
    {"Up", 72},   {"Down", 80}, {"Left", 75}, {"Right", 77}, {"Home", 71},  {"End", 79},
    {"PgUp", 73}, {"PgDn", 81}, {"Ins", 82},  {"Del", 83},
};

// Scan codes of Alt with a letter (A to Z) and with a digit (0 to 9).
constexpr uint8_t kAltLetter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr uint8_t kAltDigit[10] = {129, 120, 121, 122, 123, 124, 125, 126, 127, 128};

}  // namespace

uint8_t altScanCode(char c) {
    auto u = uint8_t(c);
    if (u < 128 && std::isalpha(u)) return kAltLetter[std::toupper(u) - 'A'];
    if (u >= '0' && u <= '9') return kAltDigit[u - '0'];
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
    for (auto& n : kNamedKeys)
        if (sameName(name, n.name)) {
            k = KeyEvent{0, n.scan, false};
            return true;
        }
    if (sameName(name, "Ctrl-Break")) {
        k = KeyEvent{0, 0, true};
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
    std::deque<KeyEvent> queue;   // stream bytes or terminal keys
    bool streamEnded = false;
    bool lastWasCr = false;
    int pendingScan = -1;         // second half of an extended key
};
Keyboard gKeys;

void readStream(int timeoutMs) {
    if (gKeys.streamEnded) return;
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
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
            if (!gKeys.lastWasCr) gKeys.queue.push_back(KeyEvent{13, 28, false});
            gKeys.lastWasCr = false;
            continue;
        }
        gKeys.lastWasCr = c == '\r';
        gKeys.queue.push_back(KeyEvent{c, 0, false});
    }
}

// Whether a key is waiting, after looking for up to timeoutMs.
bool available(int timeoutMs) {
    switch (gKeys.source) {
    case KeySource::Script:
        return gKeys.next < gKeys.script.size();
    case KeySource::Stream:
        if (gKeys.queue.empty()) readStream(timeoutMs);
        return !gKeys.queue.empty();
    case KeySource::Terminal:
        if (gKeys.queue.empty() && renderer()) renderer()->waitInput(timeoutMs);
        return !gKeys.queue.empty();
    }
    return false;
}

bool exhausted() {
    switch (gKeys.source) {
    case KeySource::Script:
        return gKeys.next >= gKeys.script.size();
    case KeySource::Stream:
        return gKeys.streamEnded && gKeys.queue.empty();
    case KeySource::Terminal:
        return false;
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
    if (renderer()) renderer()->service(true);
    for (;;) {
        service();
        if (available(50)) break;
        if (exhausted()) endOfKeys();
    }
    KeyEvent k = head();
    dropHead();
    if (k.ctrlBreak) throw ProgramExit{255};
    return k;
}

}  // namespace

bool parseKeyScript(std::string_view text, std::vector<KeyEvent>& keys, std::string& error) {
    keys.clear();
    for (size_t i = 0; i < text.size();) {
        auto c = uint8_t(text[i]);
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                error = "--keys: a \\ at the end of the script";
                return false;
            }
            char e = text[i + 1];
            KeyEvent k;
            switch (e) {
            case 'r': k = {13, 28, false}; break;
            case 'e': k = {27, 1, false}; break;
            case 'b': k = {8, 14, false}; break;
            case 't': k = {9, 15, false}; break;
            case '\\': k = {'\\', 43, false}; break;
            case '{': k = {'{', 26, false}; break;
            case '}': k = {'}', 27, false}; break;
            default:
                error = std::string("--keys: unknown escape \\") + e +
                        " (known: \\r \\e \\b \\t \\\\ \\{ \\})";
                return false;
            }
            keys.push_back(k);
            i += 2;
        } else if (c == '{') {
            size_t close = text.find('}', i);
            if (close == std::string_view::npos) {
                error = "--keys: a { without its }";
                return false;
            }
            std::string_view name = text.substr(i + 1, close - i - 1);
            KeyEvent k;
            if (!namedKey(name, k)) {
                error = "--keys: unknown key {" + std::string(name) + "}";
                return false;
            }
            keys.push_back(k);
            i = close + 1;
        } else if (c < 0x80) {
            keys.push_back(KeyEvent{c, 0, false});
            ++i;
        } else {
            char32_t cp = 0;
            size_t len = utf8Sequence(text, i, cp);
            if (len == 0) {
                // Not UTF-8: the byte is the character code itself.
                keys.push_back(KeyEvent{c, 0, false});
                ++i;
                continue;
            }
            int code = codeOfGlyph(cp);
            if (code < 0) {
                error = "--keys: the character " + std::string(text.substr(i, len)) +
                        " has no code page 437 code";
                return false;
            }
            keys.push_back(KeyEvent{uint8_t(code), 0, false});
            i += len;
        }
    }
    return true;
}

void resetKeyboard(KeySource source, std::vector<KeyEvent> script) {
    gKeys = Keyboard{};
    gKeys.source = source;
    gKeys.script = std::move(script);
}

void queueTerminalKey(KeyEvent k) {
    if (gKeys.source == KeySource::Terminal) gKeys.queue.push_back(k);
}

KeySource keySource() { return gKeys.source; }

}  // namespace core

bool keyPressed() {
    core::service();
    if (core::gKeys.pendingScan >= 0) return true;
    int wait = core::gKeys.source == core::KeySource::Script ? 0 : 10;
    if (core::available(wait)) {
        if (core::head().ctrlBreak) {
            core::dropHead();
            throw ProgramExit{255};
        }
        return true;
    }
    if (core::exhausted()) {
        // The wait that can never end shows in the snapshots like one in
        // readKey: a key snapshot, then the end.
        core::snapshot("key");
        core::endOfKeys();
    }
    return false;
}

uint8_t readKey() {
    core::service();
    if (core::gKeys.pendingScan >= 0) {
        auto scan = uint8_t(core::gKeys.pendingScan);
        core::gKeys.pendingScan = -1;
        return scan;
    }
    core::snapshot("key");
    core::KeyEvent k = core::takeKey();
    if (k.ch == 0) {
        core::gKeys.pendingScan = k.scan;
        return 0;
    }
    return k.ch;
}

std::string readLine(int maxLength) {
    core::service();
    core::gKeys.pendingScan = -1;
    core::snapshot("line");
    std::string line;
    for (;;) {
        core::KeyEvent k = core::takeKey();
        if (k.ch == 0) continue;  // extended keys do not edit a line
        // Enter ends the line where it stands: the cursor does not move on,
        // so a one-row window (the halt line) keeps the message it holds.
        if (k.ch == 13) break;
        if (k.ch == 8) {
            if (!line.empty()) {
                line.pop_back();
                core::transcriptText("\b");
                core::backspaceEcho();
            }
            continue;
        }
        if (k.ch < 32 || line.size() >= core::kLineLimit) continue;
        char c = char(k.ch);
        core::transcriptText(std::string_view(&c, 1));
        core::putCell(k.ch);
        line += c;
    }
    if (maxLength < 0) maxLength = 0;
    if (line.size() > size_t(maxLength)) line.resize(size_t(maxLength));
    return line;
}

}  // namespace plat
