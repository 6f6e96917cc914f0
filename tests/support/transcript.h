// SPDX-License-Identifier: MIT
// The --transcript record read back, and the 80 x 25 screen rebuilt from it
// as the console writes it.  Standard library only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_lines.h"

namespace support {

// --transcript: every text written to the screen, every line end and every
// window clear, with the window, cursor and attribute at that moment.
struct TextRecord {
    enum Kind { Text, LineEnd, Clear };
    long long at = 0;
    Kind kind = Text;
    int window[4] = {1, 1, 80, 25};  // left, top, right, bottom
    int column = 1, row = 1;         // the cursor before the write
    int attr = 7;                    // blink << 7 | background << 4 | text colour
    std::string text;                // Kind Text only

    bool inWindow(int left, int top, int right, int bottom) const {
        return window[0] == left && window[1] == top && window[2] == right && window[3] == bottom;
    }
};

// One transcript line as a record.
inline TextRecord textRecord(const JsonRecord& rec) {
    TextRecord r;
    r.at = asInt(rec, "at");
    const auto w = asIntList(rec, "window");
    for (size_t i = 0; i < 4 && i < w.size(); ++i) r.window[i] = int(w[i]);
    const auto c = asIntList(rec, "cursor");
    if (c.size() == 2) {
        r.column = int(c[0]);
        r.row = int(c[1]);
    }
    r.attr = int(asInt(rec, "attr", 7));
    if (rec.count("clear"))
        r.kind = TextRecord::Clear;
    else if (rec.count("eol"))
        r.kind = TextRecord::LineEnd;
    else
        r.text = rec.count("text") ? rec.at("text") : "";
    return r;
}

inline std::vector<TextRecord> readTranscript(const fs::path& path) {
    std::vector<TextRecord> records;
    for (const auto& rec : readJsonLines(path)) records.push_back(textRecord(rec));
    return records;
}

// The 80x25 screen rebuilt from transcript records, as the console writes
// it: text at the cursor, wrapping at the window's right edge, a line end or
// wrap on the window's last row scrolling the window up, the echo of
// Backspace ("\b") blanking the cell before the cursor.  Glyphs are kept as
// the UTF-8 text the transcript gives, one per cell.
class ScreenReplay {
public:
    ScreenReplay() {
        for (auto& row : cells_)
            for (auto& cell : row) cell = Cell{" ", 7};
    }

    // Applies one record; "" or why the record cannot be applied (a window
    // off the screen, a cursor outside its window), which leaves the screen
    // as it was.
    std::string apply(const TextRecord& r) {
        const int* w = r.window;
        if (!(1 <= w[0] && w[0] <= w[2] && w[2] <= 80 && 1 <= w[1] && w[1] <= w[3] && w[3] <= 25))
            return "a window off the screen";
        if (r.column < w[0] || r.column > w[2] || r.row < w[1] || r.row > w[3])
            return "a cursor outside its window";
        left_ = w[0];
        top_ = w[1];
        right_ = w[2];
        bottom_ = w[3];
        col_ = r.column;
        row_ = r.row;
        switch (r.kind) {
        case TextRecord::Clear:
            for (int y = top_; y <= bottom_; ++y)
                for (int x = left_; x <= right_; ++x) at(x, y) = Cell{" ", r.attr};
            break;
        case TextRecord::LineEnd: lineFeed(r.attr); break;
        case TextRecord::Text:
            if (r.text == "\b") {  // the echo of Backspace in a line being read
                backspace(r.attr);
                break;
            }
            for (size_t i = 0; i < r.text.size();) {
                size_t n = 1;
                const auto lead = static_cast<unsigned char>(r.text[i]);
                if (lead >= 0xF0)
                    n = 4;
                else if (lead >= 0xE0)
                    n = 3;
                else if (lead >= 0xC0)
                    n = 2;
                at(col_, row_) = Cell{r.text.substr(i, n), r.attr};
                i += n;
                if (++col_ > right_) lineFeed(r.attr);
            }
            break;
        }
        return "";
    }

    // The glyph of one cell (1-based screen coordinates).
    const std::string& glyph(int column, int row) const {
        return cells_[size_t(row - 1)][size_t(column - 1)].glyph;
    }
    // Screen row (1-25), columns first to last (inclusive), trailing blanks cut.
    std::string text(int row, int first = 1, int last = 80) const {
        std::string out;
        for (int x = first; x <= last; ++x) out += cells_[size_t(row - 1)][size_t(x - 1)].glyph;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    int attr(int column, int row) const { return cells_[size_t(row - 1)][size_t(column - 1)].attr; }

private:
    struct Cell {
        std::string glyph;
        int attr = 7;
    };
    Cell& at(int x, int y) { return cells_[size_t(y - 1)][size_t(x - 1)]; }
    void backspace(int attr) {
        if (col_ > left_) {
            --col_;
        } else if (row_ > top_) {
            --row_;
            col_ = right_;
        } else {
            return;
        }
        at(col_, row_) = Cell{" ", attr};
    }
    void lineFeed(int attr) {
        col_ = left_;
        if (row_ < bottom_) {
            ++row_;
            return;
        }
        for (int y = top_; y < bottom_; ++y)
            for (int x = left_; x <= right_; ++x) at(x, y) = at(x, y + 1);
        for (int x = left_; x <= right_; ++x) at(x, bottom_) = Cell{" ", attr};
    }

    Cell cells_[25][80];
    int left_ = 1, top_ = 1, right_ = 80, bottom_ = 25, col_ = 1, row_ = 1;
};

// The screen after all records.
inline ScreenReplay replayAll(const std::vector<TextRecord>& records) {
    ScreenReplay screen;
    for (const auto& r : records) screen.apply(r);
    return screen;
}

// What one screen row (columns first to last) showed over the run: each
// distinct content in turn with the time it appeared, trailing blanks cut,
// without repeats.  A person watching the row saw these texts, in this
// order; a clear shows as a blank (or partly blank) state of its own.
struct RowState {
    long long at = 0;
    std::string text;
};

inline std::vector<RowState> rowTimeline(const std::vector<TextRecord>& records, int row, int first = 1,
                                         int last = 80) {
    std::vector<RowState> timeline;
    ScreenReplay screen;
    std::string shown = screen.text(row, first, last);
    for (const auto& r : records) {
        screen.apply(r);
        std::string now = screen.text(row, first, last);
        if (now != shown) {
            timeline.push_back(RowState{r.at, now});
            shown = std::move(now);
        }
    }
    return timeline;
}

inline std::vector<std::string> rowHistory(const std::vector<TextRecord>& records, int row, int first = 1,
                                           int last = 80) {
    std::vector<std::string> history;
    for (auto& state : rowTimeline(records, row, first, last)) history.push_back(std::move(state.text));
    return history;
}

// The first moment at or after index from at which the timeline shows text;
// timeline.size() when it never does.
inline size_t findState(const std::vector<RowState>& timeline, std::string_view text, size_t from = 0) {
    for (size_t i = from; i < timeline.size(); ++i)
        if (timeline[i].text == text) return i;
    return timeline.size();
}

// Whether the history of a row holds this exact text at some moment.
inline bool rowShowed(const std::vector<std::string>& history, std::string_view text) {
    for (const auto& h : history)
        if (h == text) return true;
    return false;
}

// The texts written, in order, without the line ends and clears.
inline std::vector<std::string> texts(const std::vector<TextRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.kind == TextRecord::Text) out.push_back(r.text);
    return out;
}

// The index of the first text record at or after from whose text equals
// text; records.size() when there is none.
inline size_t findText(const std::vector<TextRecord>& records, std::string_view text, size_t from = 0) {
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].kind == TextRecord::Text && records[i].text == text) return i;
    return records.size();
}

inline size_t countText(const std::vector<TextRecord>& records, std::string_view text) {
    size_t n = 0;
    for (const auto& r : records)
        if (r.kind == TextRecord::Text && r.text == text) ++n;
    return n;
}

}  // namespace support
