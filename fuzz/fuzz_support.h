// SPDX-License-Identifier: MIT
// Pieces the fuzz targets share: a reader of the fuzzer's bytes, a private
// working directory, the redirection of a standard stream into a file, and
// the screen a transcript rebuilds (tests/support) held against the cells
// the program left.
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

#include "platform/pc/cp437.h"
#include "platform/testing.h"
#include "support/files.h"
#include "support/transcript.h"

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

using support::readFile;
using support::writeFile;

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

// Rebuilds the 80 x 25 cells from a transcript (every text, line end and
// clear, each with the window, cursor and attribute it was made with) and
// compares them with the machine's cells.  Returns "" or the first
// difference.
inline std::string replayTranscript(const std::filesystem::path& file) {
    support::ScreenReplay screen;
    try {
        for (const support::JsonRecord& rec : support::readJsonLines(file)) {
            const bool kind = rec.count("text") + rec.count("clear") + rec.count("eol") == 1;
            if (!kind || !rec.count("window") || !rec.count("cursor") || !rec.count("attr"))
                return "a transcript line of no known form";
            const std::string why = screen.apply(support::textRecord(rec));
            if (!why.empty()) return why;
        }
    } catch (const std::exception& e) {
        return std::string("a transcript line that is not JSON: ") + e.what();
    }
    for (int r = 1; r <= 25; ++r)
        for (int col = 1; col <= 80; ++col) {
            const auto got = plat::testing::cellAt(col, r);
            // The transcript gives codes below 128 as they are, the others as
            // their code page 437 glyphs.
            std::string glyph;
            if (got.code < 0x80)
                glyph = std::string(1, char(got.code));
            else
                plat::core::appendUtf8(glyph, plat::core::glyphOf(got.code));
            if (glyph != screen.glyph(col, r) || got.attr != screen.attr(col, r)) {
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "cell (%d,%d) holds code %d attr %d; the program wrote \"%s\" attr %d", col, r,
                              got.code, got.attr, screen.glyph(col, r).c_str(), screen.attr(col, r));
                return buf;
            }
        }
    return "";
}

}  // namespace fuzzing
