// Pieces the fuzz targets share: a reader of the fuzzer's bytes, a private
// working directory, the redirection of a standard stream into a file, and
// the replay of a screen transcript against the cells the program left.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/testing.h"

namespace fuzzing {

// Takes values from the fuzzer's bytes; past the end every value is 0 and
// exhausted() tells so.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool exhausted() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t word() { return uint16_t(byte() | byte() << 8); }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- > 0 && !exhausted()) out.push_back(byte());
        return out;
    }
    std::string_view rest() {
        std::string_view r(reinterpret_cast<const char*>(data_) + pos_, left());
        pos_ = size_;
        return r;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

// A directory of the target's own under /dev/shm (or /tmp), made current.
inline std::filesystem::path enterWorkDir(const char* name) {
    namespace fs = std::filesystem;
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path dir = base / (std::string("quenda-fuzz-") + name + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    // Removed at a normal end; after a failed check it stays for a look.
    static fs::path made;
    made = dir;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(made, ec);
    });
    return dir;
}

// While alive, writes to fd (1 or 2) go to a file; text() reads them back.
class Capture {
public:
    Capture(int fd, const std::filesystem::path& file) : fd_(fd), file_(file) {
        std::fflush(fd == 1 ? stdout : stderr);
        saved_ = dup(fd);
        int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(f, fd);
        close(f);
    }
    ~Capture() { restore(); }
    std::string text() {
        restore();
        return readFile(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// One line of the transcript: {"time":..,"at":..,"window":[x1,y1,x2,y2],
// "cursor":[x,y],"attr":A, then "text":"..." or "clear":true or "eol":true}.
struct TranscriptLine {
    int window[4] = {0, 0, 0, 0};
    int cursor[2] = {0, 0};
    int attr = -1;
    enum Kind { None, Text, Clear, Eol } kind = None;
    std::string text;  // UTF-8, unescaped
};

inline bool numbersAfter(const std::string& line, const char* key, int* out, int n) {
    size_t at = line.find(key);
    if (at == std::string::npos) return false;
    at += std::strlen(key);
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        out[i] = int(std::strtol(line.c_str() + at, &end, 10));
        if (end == line.c_str() + at) return false;
        at = size_t(end - line.c_str()) + 1;  // past the comma
    }
    return true;
}

// false when the line is not one the transcript writes.
inline bool parseTranscriptLine(const std::string& line, TranscriptLine& t) {
    t = TranscriptLine{};
    if (!numbersAfter(line, "\"window\":[", t.window, 4) || !numbersAfter(line, "\"cursor\":[", t.cursor, 2) ||
        !numbersAfter(line, "\"attr\":", &t.attr, 1))
        return false;
    if (line.find(",\"clear\":true}") != std::string::npos) {
        t.kind = TranscriptLine::Clear;
        return true;
    }
    if (line.find(",\"eol\":true}") != std::string::npos) {
        t.kind = TranscriptLine::Eol;
        return true;
    }
    const size_t at = line.find(",\"text\":\"");
    if (at == std::string::npos) return false;
    t.kind = TranscriptLine::Text;
    for (size_t i = at + 9; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return line.compare(i, 2, "\"}") == 0;
        if (c != '\\') {
            t.text += c;
            continue;
        }
        if (++i >= line.size()) return false;
        if (line[i] == 'u') {
            if (i + 4 >= line.size()) return false;
            plat::core::appendUtf8(t.text, char32_t(std::stoul(line.substr(i + 1, 4), nullptr, 16)));
            i += 4;
        } else {
            t.text += line[i];  // a quote or a backslash
        }
    }
    return false;
}

// The character codes of a transcript text: ASCII as it stands, the code
// page 437 glyphs above 127 back to their codes.
inline std::vector<uint8_t> codesOfText(const std::string& utf8) {
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < utf8.size();) {
        auto b = uint8_t(utf8[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        char32_t cp = len == 1 ? b : b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t j = 1; j < len && i + j < utf8.size(); ++j) cp = (cp << 6) | (uint8_t(utf8[i + j]) & 0x3F);
        i += len;
        int code = cp < 0x80 ? int(cp) : plat::core::codeOfGlyph(cp);
        if (code < 0) fail("transcript text holds a character of no code page 437 code");
        codes.push_back(uint8_t(code));
    }
    return codes;
}

// Rebuilds the 80 x 25 cells from a transcript (every text, line end and
// clear, each with the window, cursor and attribute it was made with) and
// compares them with the machine's cells.  Returns "" or the first
// difference.
inline std::string replayTranscript(const std::filesystem::path& file) {
    struct Cell {
        uint8_t code = ' ', attr = 0x07;
    };
    Cell cells[25][80];
    std::istringstream lines(readFile(file));
    TranscriptLine rec;
    for (std::string line; std::getline(lines, line);) {
        if (!parseTranscriptLine(line, rec)) return "a transcript line of no known form: " + line;
        const int x1 = rec.window[0], y1 = rec.window[1], x2 = rec.window[2], y2 = rec.window[3];
        if (!(1 <= x1 && x1 <= x2 && x2 <= 80 && 1 <= y1 && y1 <= y2 && y2 <= 25)) return "a window off the screen";
        const auto attr = uint8_t(rec.attr);
        int cx = rec.cursor[0] - x1, cy = rec.cursor[1] - y1;
        if (cx < 0 || cy < 0 || cx > x2 - x1 || cy > y2 - y1) return "a cursor outside its window";
        auto lineFeed = [&] {
            cx = 0;
            if (y1 + cy < y2) {
                ++cy;
                return;
            }
            for (int r = y1; r < y2; ++r)
                for (int col = x1; col <= x2; ++col) cells[r - 1][col - 1] = cells[r][col - 1];
            for (int col = x1; col <= x2; ++col) cells[y2 - 1][col - 1] = Cell{' ', attr};
        };
        if (rec.kind == TranscriptLine::Clear) {
            for (int r = y1; r <= y2; ++r)
                for (int col = x1; col <= x2; ++col) cells[r - 1][col - 1] = Cell{' ', attr};
        } else if (rec.kind == TranscriptLine::Eol) {
            lineFeed();
        } else {
            const std::string& text = rec.text;
            if (text == "\b") {  // the echo of Backspace in a line being read
                if (cx > 0) {
                    --cx;
                } else if (cy > 0) {
                    --cy;
                    cx = x2 - x1;
                } else {
                    continue;
                }
                cells[y1 - 1 + cy][x1 - 1 + cx] = Cell{' ', attr};
                continue;
            }
            for (uint8_t code : codesOfText(text)) {
                cells[y1 - 1 + cy][x1 - 1 + cx] = Cell{code, attr};
                if (++cx > x2 - x1) lineFeed();
            }
        }
    }
    for (int r = 1; r <= 25; ++r)
        for (int col = 1; col <= 80; ++col) {
            const auto got = plat::testing::cellAt(col, r);
            const Cell& want = cells[r - 1][col - 1];
            if (got.code != want.code || got.attr != want.attr) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "cell (%d,%d) holds code %d attr %d; the program wrote code %d attr %d",
                              col, r, got.code, got.attr, want.code, want.attr);
                return buf;
            }
        }
    return "";
}

}  // namespace fuzzing
