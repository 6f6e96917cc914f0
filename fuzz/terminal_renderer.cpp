// SPDX-License-Identifier: MIT
// The terminal renderer: random cell contents and attributes, window and
// cursor, drawn through the terminal description of $QUENDA_FUZZ_TERM
// (default xterm-256color) into a file that stands in for the terminal.
//
// Checks: the bytes sent to the terminal hold no control byte of the C0 or
// C1 ranges outside the renderer's own escape sequences (carriage return,
// line feed, backspace and tab are the cursor motions it may use, shift-in
// and shift-out the character set switches of some terminals), they are
// well-formed UTF-8, and every character shown is a glyph of a character
// code.  The plain lines of the last screen (what the binary prints when it
// ends) hold no control character either.
//
// Input: pairs of bytes (code, attribute) for the cells from the top left,
// then the cursor's column and row; cells the input does not reach stay as
// the previous input left them.
#include <sys/stat.h>

#include <string>

#include "fuzz_support.h"
#include "platform/pc/cp437.h"
#include "platform/pc/video.h"
#include "platform/terminal/renderer.h"

namespace {

using fuzzing::fail;

plat::core::Renderer* gRenderer = nullptr;
off_t gRead = 0;

// What the renderer sent since the last call.
std::string takeOutput() {
    struct stat st {};
    fstat(1, &st);
    std::string out;
    if (st.st_size > gRead) {
        out.resize(size_t(st.st_size - gRead));
        const ssize_t n = pread(1, out.data(), out.size(), gRead);
        out.resize(n > 0 ? size_t(n) : 0);
    }
    if (ftruncate(1, 0) != 0) fail("cannot empty the terminal file");
    lseek(1, 0, SEEK_SET);
    gRead = 0;
    return out;
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not a well-formed one.
size_t utf8At(const std::string& s, size_t i, char32_t& cp) {
    const auto b = uint8_t(s[i]);
    const size_t len = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t j = 1; j < len; ++j) {
        const auto c = uint8_t(s[i + j]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// Returns "" or what is wrong with the bytes a terminal received.
std::string checkTerminalBytes(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        if (b == 0x1B) {  // an escape sequence of the renderer's own
            if (++i >= s.size()) return "an escape at the end of the output";
            const auto k = uint8_t(s[i++]);
            if (k == '[') {  // CSI: parameters, intermediates, one final byte
                while (i < s.size() && uint8_t(s[i]) >= 0x30 && uint8_t(s[i]) <= 0x3F) ++i;
                while (i < s.size() && uint8_t(s[i]) >= 0x20 && uint8_t(s[i]) <= 0x2F) ++i;
                if (i >= s.size() || uint8_t(s[i]) < 0x40 || uint8_t(s[i]) > 0x7E)
                    return "a broken control sequence";
                ++i;
            } else if (k == ']' || k == 'P') {  // OSC or DCS, up to BEL or ST
                while (i < s.size() && s[i] != '\a' && !(s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\'))
                    ++i;
                if (i >= s.size()) return "an unterminated string sequence";
                i += s[i] == '\a' ? 1 : 2;
            } else if (k >= 0x20 && k <= 0x2F) {  // intermediates, then a final byte
                while (i < s.size() && uint8_t(s[i]) >= 0x20 && uint8_t(s[i]) <= 0x2F) ++i;
                if (i >= s.size() || uint8_t(s[i]) < 0x30 || uint8_t(s[i]) > 0x7E)
                    return "a broken escape sequence";
                ++i;
            } else if (k < 0x30 || k > 0x7E) {
                return "an escape followed by a control byte";
            }
            continue;
        }
        if (b == '\r' || b == '\n' || b == '\b' || b == '\t' || b == 0x0E || b == 0x0F) {
            ++i;
            continue;
        }
        if (b < 0x20 || b == 0x7F) return "control byte " + std::to_string(b) + " outside an escape sequence";
        if (b < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t len = utf8At(s, i, cp);
        if (len == 0) return "a byte that is not well-formed UTF-8";
        if (cp >= 0x80 && cp <= 0x9F) return "a C1 control character";
        if (plat::core::codeOfGlyph(cp) < 0) return "a character that is the glyph of no code";
        i += len;
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path dir = fuzzing::enterWorkDir("terminal");
    const char* term = std::getenv("QUENDA_FUZZ_TERM");
    setenv("TERM", term && *term ? term : "xterm-256color", 1);
    setenv("LINES", "25", 1);
    setenv("COLUMNS", "80", 1);
    // Standard output becomes the file the renderer draws into, for good.
    const int f = open((dir / "terminal").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(f, 1);
    close(f);
    std::string error;
    gRenderer = plat::core::makeTerminalRenderer(error);
    if (!gRenderer) fail("the terminal renderer did not start: " + error);
    const std::string first = takeOutput();
    const std::string bad = checkTerminalBytes(first);
    if (!bad.empty()) fail("start-up output: " + bad);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Input in(data, size);
    auto& s = plat::core::screen();
    for (int r = 0; r < plat::core::kRows && in.left() >= 2; ++r)
        for (int c = 0; c < plat::core::kColumns && in.left() >= 2; ++c) {
            s.cells[r][c].code = in.byte();
            s.cells[r][c].attr = in.byte();
        }
    if (!in.exhausted()) {
        s.x1 = 1;
        s.y1 = 1;
        s.x2 = plat::core::kColumns;
        s.y2 = plat::core::kRows;
        s.cx = in.byte() % plat::core::kColumns;
        s.cy = in.byte() % plat::core::kRows;
    }
    ++s.generation;
    gRenderer->service(true);
    const std::string bad = checkTerminalBytes(takeOutput());
    if (!bad.empty()) fail(bad);

    for (const std::string& line : plat::core::screenLines()) {
        char32_t cp = 0;
        for (size_t i = 0; i < line.size();) {
            const auto b = uint8_t(line[i]);
            if (b < 0x20 || b == 0x7F) fail("a control byte in the plain lines of the screen");
            if (b < 0x80) {
                ++i;
                continue;
            }
            const size_t len = utf8At(line, i, cp);
            if (len == 0 || (cp >= 0x80 && cp <= 0x9F)) fail("a plain line that is not clean UTF-8");
            i += len;
        }
    }
    return 0;
}
