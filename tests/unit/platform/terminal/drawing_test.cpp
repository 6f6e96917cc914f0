// SPDX-License-Identifier: MIT
// The request for a larger terminal: it fits the terminal it is shown on,
// and the size needed and the size there stay whole and visible.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal/drawing.h"

namespace {

using plat::core::terminal::tooSmallMessage;

// The size there as the message writes it, spaced or tight.
bool showsWhole(const std::vector<std::string>& lines, const std::string& spaced, const std::string& tight) {
    for (const auto& l : lines)
        if (l.find(spaced) != std::string::npos || l.find(tight) != std::string::npos) return true;
    return false;
}

TEST(TooSmallMessage, FitsEveryTerminalFromTwentyColumnsWithBothSizesWhole) {
    for (int cols = 20; cols < 80; ++cols)
        for (int rows : {1, 2, 3, 4, 5, 8, 24, 25, 60, 100, 1000}) {
            SCOPED_TRACE(std::to_string(cols) + " x " + std::to_string(rows));
            const auto lines = tooSmallMessage(cols, rows);
            ASSERT_FALSE(lines.empty());
            EXPECT_LE(int(lines.size()), rows);
            for (const auto& l : lines) EXPECT_LE(int(l.size()), cols) << l;
            EXPECT_TRUE(showsWhole(lines, "80 x 25", "80x25"));
            EXPECT_TRUE(showsWhole(lines, std::to_string(cols) + " x " + std::to_string(rows),
                                   std::to_string(cols) + "x" + std::to_string(rows)));
        }
}

TEST(TooSmallMessage, TheFullestWordingThatFits) {
    const struct {
        int cols, rows;
        std::vector<std::string> lines;
    } cases[] = {
        {60, 20, {"QUENDA needs a terminal of at least 80 x 25; this one is", "60 x 20. Please enlarge it."}},
        {20,
         8,
         {"QUENDA needs a", "terminal of at least", "80 x 25; this one is", "20 x 8. Please", "enlarge it."}},
        // too few rows for the whole sentence: the shorter wordings
        {40, 2, {"QUENDA needs 80 x 25; this terminal is", "40 x 2."}},
        {20, 2, {"Needs 80x25, is 20x2"}},
        {79, 24, {"QUENDA needs a terminal of at least 80 x 25; this one is 79 x 24. Please", "enlarge it."}},
        // wider than 80 but not tall enough
        {120, 10, {"QUENDA needs a terminal of at least 80 x 25; this one is 120 x 10. Please enlarge it."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        EXPECT_EQ(tooSmallMessage(c.cols, c.rows), c.lines);
    }
}

TEST(TooSmallMessage, NarrowerThanAnyWordingShowsWhatFits) {
    EXPECT_EQ(tooSmallMessage(12, 3), (std::vector<std::string>{"Needs 80x25,", "is 12x3"}));
    EXPECT_EQ(tooSmallMessage(5, 1), (std::vector<std::string>{"Needs"}));
    EXPECT_TRUE(tooSmallMessage(0, 0).empty());
}

}  // namespace
