// SPDX-License-Identifier: MIT
// Windows, wrapping and scrolling, framed boxes, the clipped line writer and
// the halt line, checked on the cell buffer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/console_machine.h"

namespace {

using plat::testing::cellAt;
using plat::testing::rowText;
using plat::testing::runProgram;

using quenda_test::attr;

// Fills the screen with 'x' (column 80 blank) in white on magenta, so that
// every cell a step touches shows.
void fillScreen() {
    // The colours come before the clear because the clear paints with the current attribute. The
    // window is widened to 80 by 25 first, as a clear acts on the current window and an earlier
    // step may have left a smaller one.
    plat::setTextBackground(5);
    plat::setTextColor(15);
    plat::setWindow(1, 1, 80, 25);
    plat::clearWindow();
    // 79 per row: a write into a one-row window's last column scrolls it.
    for (int row = 1; row <= 25; ++row) {
        // A window of one row per pass makes the text start at column 1 of that row. The 79
        // characters leave column 80 as the blank the clear put there, so tests expect a space in
        // that column, not an x. The window left behind is row 25 alone.
        plat::setWindow(1, row, 80, row);
        plat::writeText(std::string(79, 'x'));
    }
}

// Must stay in step with the two colours set in fillScreen. The background comes first and the
// foreground second, so a cell that still has this attribute was not repainted after the fill.
constexpr uint8_t kFill = attr(5, 15);

// Each test starts on a freshly booted machine. Tests that loop over cases boot again inside the
// loop, because window, cursor and cells would otherwise carry over from one case to the next.
class Windows : public ::testing::Test {
protected:
    void SetUp() override { quenda_test::bootProgramMachine(); }
};

// The call shows the argument order of paintWindow: left, top, right, bottom, background,
// foreground, blink flag, clear flag, text. Here 1 and 14 become attr(1, 14).
TEST_F(Windows, PaintSetsColoursWindowClearAndText) {
    ASSERT_EQ(runProgram([] {
                  fillScreen();
                  paintWindow(5, 3, 20, 6, 1, 14, 0, 1, "Hi");
              }),
              0);
    // The loops reach one cell beyond the window on each side (columns 4 to 21, rows 2 to 7), so a
    // clear that is one column or row too large fails as surely as one that is too small.
    for (int row = 2; row <= 7; ++row) {
        for (int column = 4; column <= 21; ++column) {
            const bool inside = row >= 3 && row <= 6 && column >= 5 && column <= 20;
            SCOPED_TRACE(testing::Message() << "cell " << column << "," << row);
            EXPECT_EQ(cellAt(column, row).attr, inside ? attr(1, 14) : kFill);
        }
    }
    EXPECT_EQ(cellAt(5, 3).code, 'H');
    EXPECT_EQ(cellAt(6, 3).code, 'i');
    EXPECT_EQ(cellAt(7, 3).code, ' ');
    EXPECT_EQ(cellAt(5, 4).code, ' ');
    const auto w = plat::testing::currentWindow();
    EXPECT_EQ(w.x1, 5);
    EXPECT_EQ(w.y1, 3);
    EXPECT_EQ(w.x2, 20);
    EXPECT_EQ(w.y2, 6);
    // Two characters written from column 5 leave the cursor at column 7. Neither the window nor
    // the cursor is put back after the call, and later output continues from here.
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 7);
    EXPECT_EQ(plat::testing::cursorScreenRow(), 3);
}

TEST_F(Windows, BlinkAddsTheBlinkFlagAndNoClearKeepsTheCells) {
    ASSERT_EQ(runProgram([] {
                  fillScreen();
                  // With an empty text, the blinking attribute on columns 1 to 18 can come only
                  // from the clear.
                  paintWindow(1, 24, 18, 24, 2, 0, 1, 1, "");
                  // The clear flag is 0 here. The text covers columns 30 and 31, and column 32
                  // lies inside the window but must keep both its x and its fill colours.
                  paintWindow(30, 10, 40, 10, 3, 4, 0, 0, "ab");
              }),
              0);
    for (int column = 1; column <= 18; ++column) EXPECT_EQ(cellAt(column, 24).attr, attr(2, 0, true));
    EXPECT_EQ(cellAt(19, 24).attr, kFill);
    // Without a clear only the text takes the new attribute.
    EXPECT_EQ(cellAt(30, 10).attr, attr(3, 4));
    EXPECT_EQ(cellAt(31, 10).attr, attr(3, 4));
    EXPECT_EQ(cellAt(32, 10).attr, kFill);
    EXPECT_EQ(cellAt(32, 10).code, 'x');
    // An empty text leaves the cursor at the top-left cell.
    ASSERT_EQ(runProgram([] { paintWindow(10, 5, 20, 8, 0, 7, 0, 1, ""); }), 0);
    // The position is in screen coordinates: column 10, row 5, where a window-relative count would
    // give 1, 1.
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 10);
    EXPECT_EQ(plat::testing::cursorScreenRow(), 5);
}

TEST_F(Windows, InvalidRectangleKeepsThePreviousWindowButTakesTheColours) {
    // Each case breaks one limit: columns run from 1 to 80, rows from 1 to 25, and the left and
    // top edges may not lie beyond the right and bottom ones.
    const struct {
        const char* name;
        int16_t x1, y1, x2, y2;
    } cases[] = {
        {"x2 of 81", 1, 1, 81, 5},   {"x1 above x2", 30, 2, 20, 4}, {"x1 of 0", 0, 2, 20, 4},
        {"y2 of 26", 1, 20, 80, 26}, {"y1 above y2", 1, 9, 80, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram([&] {
                      fillScreen();
                      // A valid window must exist first, so that there is something to fall back
                      // to. Since this text moves the cursor to column 12, an X found at column 10
                      // proves that the next call's clear moved it back.
                      paintWindow(10, 5, 30, 8, 0, 7, 0, 0, "ab");  // cursor at (12, 5)
                      // The colours 4 and 15 differ from those of the window before and from the
                      // fill, which tells apart the cells painted by the rejected call.
                      paintWindow(c.x1, c.y1, c.x2, c.y2, 4, 15, 0, 1, "X");
                  }),
                  0);
        // All four edges are compared because a rejected rectangle must not be taken over in part,
        // for example with only its valid edges.
        const auto w = plat::testing::currentWindow();
        EXPECT_EQ(w.x1, 10);
        EXPECT_EQ(w.y1, 5);
        EXPECT_EQ(w.x2, 30);
        EXPECT_EQ(w.y2, 8);
        // The clear acted on the previous window, in the new colours.
        EXPECT_EQ(cellAt(10, 5).attr, attr(4, 15));
        // The opposite corner shows that the clear covered the whole previous window; the cells at
        // (31, 8) and (9, 5) show that it stopped at its edges.
        EXPECT_EQ(cellAt(30, 8).attr, attr(4, 15));
        EXPECT_EQ(cellAt(31, 8).attr, kFill);
        EXPECT_EQ(cellAt(9, 5).attr, kFill);
        // The clear put the cursor at the window's start, where the text went.
        EXPECT_EQ(rowText(5).substr(9, 3), "X  ");
    }
}

TEST_F(Windows, LongTextsWrapScrollAndAreCutAt80) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // A character in the last column wraps at once, not when the next one arrives. In the
    // 18-column row the 18th letter therefore scrolls the text away, and letters 19 and 20 (S and
    // T) are what remains of 20. In the window of 10 by 2, the T completes the second row, the
    // scroll drops A to J, and U to Y land on the bottom row.
    const struct {
        const char* name;
        int16_t x1, y1, x2, y2;
        std::string text;
        std::vector<std::string> rows;  // the window's rows, trailing blanks cut
    } cases[] = {
        {"fits", 1, 24, 18, 24, "Push 0..9 key", {"Push 0..9 key"}},
        {"one-row window exactly full scrolls blank", 1, 24, 18, 24, alphabet.substr(0, 18), {""}},
        {"one-row window keeps the remainder", 1, 24, 18, 24, alphabet.substr(0, 20), {"ST"}},
        {"wraps onto the next rows", 1, 1, 10, 3, alphabet.substr(0, 25), {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXY"}},
        {"scrolls when it passes the last row", 1, 1, 10, 2, alphabet.substr(0, 25), {"KLMNOPQRST", "UVWXY"}},
        // Uncut, the 20 b's would stand on the second row.
        {"cut to 80 characters",
         1,
         1,
         80,
         3,
         std::string(80, 'a') + std::string(20, 'b'),
         {std::string(80, 'a'), "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram([&] { paintWindow(c.x1, c.y1, c.x2, c.y2, 0, 7, 0, 1, c.text); }), 0);
        // The expected rows are counted from the top of the window, so entry i belongs to screen
        // row y1 + i.
        for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(rowText(c.y1 + int(i)), c.rows[i]) << "row " << i;
    }
}

// The expected cell of drawBox(2, 13, 78, 22, 1, 7, 1) over a filled screen.
plat::testing::Cell expectedBoxCell(int column, int row) {
    // Rows above 13 and below 22 must be untouched. Column 80 is a blank there because fillScreen
    // writes 79 characters per row.
    if (row < 13 || row > 22) return {uint8_t(column == 80 ? ' ' : 'x'), kFill};
    // The fifth argument of drawBox, here 1, is the frame's background; the frame's foreground is
    // 0.
    const uint8_t frame = attr(1, 0);
    // Drawing the box also blanks its rows out to the screen edges: columns 1, 79 and 80 lose
    // their fill although they lie outside columns 2 to 78.
    const uint8_t black = attr(0, 7);
    if (row == 13 || row == 22) {
        // The dashes run through the corners, so the bars at columns 2 and 78 appear only on rows
        // 14 to 21.
        if (column >= 2 && column <= 78) return {'-', frame};
        return {' ', black};
    }
    if (column == 2 || column == 78) return {'|', frame};
    return {' ', black};
}

TEST_F(Windows, DrawBoxCellByCell) {
    ASSERT_EQ(runProgram([] {
                  fillScreen();
                  drawBox(2, 13, 78, 22, 1, 7, 1);
              }),
              0);
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            const auto want = expectedBoxCell(column, row);
            const auto got = cellAt(column, row);
            // ASSERT stops at the first wrong cell; a box that is off by one row would otherwise
            // report hundreds of the 2000 cells.
            ASSERT_EQ(got.code, want.code) << "cell " << column << "," << row;
            ASSERT_EQ(got.attr, want.attr) << "cell " << column << "," << row;
        }
    }
    const auto w = plat::testing::currentWindow();
    // The text window left behind is narrower than the frame's inside on the left: it starts two
    // columns in (2 + 2 = 4) but ends one column in (78 - 1 = 77). Rows 14 to 21 are one in from
    // each edge. Callers can write straight after drawBox, as the cursor stands at its first cell.
    EXPECT_EQ(w.x1, 4);
    EXPECT_EQ(w.y1, 14);
    EXPECT_EQ(w.x2, 77);
    EXPECT_EQ(w.y2, 21);
    EXPECT_EQ(plat::testing::currentAttr(), attr(0, 7));
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 4);
    EXPECT_EQ(plat::testing::cursorScreenRow(), 14);
}

// Puts two bytes per cell, character then attribute, row by row into one string of 4000 bytes.
// Comparing two dumps thus covers colours as well as text.
std::string screenDump() {
    std::string all;
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            const auto c = cellAt(column, row);
            all += char(c.code);
            all += char(c.attr);
        }
    }
    return all;
}

TEST_F(Windows, DrawBoxLimitsRightTo79AndBottomTo23) {
    // Each case draws two boxes that must come out the same: one with edges beyond the limit and
    // one with the edges it should be limited to, such as 200 by 99 against 79 by 23.
    const struct {
        const char* name;
        int16_t right, bottom, sameRight, sameBottom;
    } cases[] = {{"right 80", 80, 20, 79, 20}, {"bottom 24", 60, 24, 60, 23}, {"both far out", 200, 99, 79, 23}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram([&] {
                      fillScreen();
                      drawBox(3, 10, c.right, c.bottom, 3, 14, 1);
                  }),
                  0);
        // Dump and window are saved before the second boot, which starts over with a new screen.
        const std::string wide = screenDump();
        const auto wideWindow = plat::testing::currentWindow();
        quenda_test::bootProgramMachine();
        ASSERT_EQ(runProgram([&] {
                      fillScreen();
                      drawBox(3, 10, c.sameRight, c.sameBottom, 3, 14, 1);
                  }),
                  0);
        EXPECT_EQ(wide, screenDump());
        // The dump holds cells only, so a window with a wrong limit would not show in it.
        EXPECT_EQ(wideWindow.x2, plat::testing::currentWindow().x2);
        EXPECT_EQ(wideWindow.y2, plat::testing::currentWindow().y2);
    }
    // Row 24 is never part of a box.
    EXPECT_EQ(cellAt(5, 24).code, 'x');
}

TEST_F(Windows, FlatBoxHasNoSidesAndItsEmptyInsideClearsTheLastValidWindow) {
    ASSERT_EQ(runProgram([] {
                  fillScreen();
                  // Bottom is top plus one, which leaves no row between the two edges for sides or
                  // text.
                  drawBox(5, 10, 20, 11, 2, 7, 1);
              }),
              0);
    EXPECT_EQ(rowText(10).substr(4, 16), std::string(16, '-'));
    EXPECT_EQ(rowText(11).substr(4, 16), std::string(16, '-'));
    EXPECT_EQ(cellAt(5, 10).attr, attr(2, 0));
    // The clears meant for the empty inside land on this one-column window instead, which is why
    // both dash rows survive.
    EXPECT_EQ(cellAt(21, 10).attr, attr(0, 7));  // the column right of the box
    // The inside (6..19, 11..10) and the text area are empty rectangles: the
    // window stays the one-column window right of the box.
    const auto w = plat::testing::currentWindow();
    EXPECT_EQ(w.x1, 21);
    EXPECT_EQ(w.y1, 10);
    EXPECT_EQ(w.x2, 21);
    EXPECT_EQ(w.y2, 11);
}

TEST_F(Windows, PrintClippedCutsAt80AndEndsTheLine) {
    ASSERT_EQ(runProgram([] {
                  // The window is exactly 80 wide, so a text cut to 80 characters completes its
                  // row and the cursor wraps before the line end is written.
                  paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                  printClipped("");
                  printClipped("first");
                  printClipped(std::string(90, 'z'));
                  printClipped("last");
              }),
              0);
    EXPECT_EQ(rowText(1), "");
    EXPECT_EQ(rowText(2), "first");
    EXPECT_EQ(rowText(3), std::string(80, 'z'));
    // 80 characters fill the row and wrap; the line end then leaves row 4 empty.
    EXPECT_EQ(rowText(4), "");
    EXPECT_EQ(rowText(5), "last");
    // The five rows used are one for the empty text, one for the first word, two for the long text
    // and one for the last word.
    EXPECT_EQ(plat::testing::cursorScreenRow(), 6);
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 1);
}

// A file that can't be opened gives an empty string and no error; the check on the snapshot header
// then fails.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HaltLine, ShowsTheMessageOnRedWaitsForEnterAndEndsWithZero) {
    const std::string longMessage(100, 'm');
    const struct {
        const char* name;
        // The message is inserted as it is. The leading blank of the ASPI text follows the blank
        // after the exclamation mark, hence the two blanks in the expected row.
        std::string message;
        const char* shown;  // row 22 while the program waits for Enter
    } cases[] = {
        {"ASPI open", " Can not open ASPI", " Halt!  Can not open ASPI. Push Enter"},
        {"empty", "", " Halt! . Push Enter"},
        // 7 + 80 + 12 characters: the one-row window scrolls after 80 and keeps
        // the last 19 ("mmmmmmm" + ". Push Enter").
        {"cut to 80 and scrolled", longMessage, "mmmmmmm. Push Enter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string snapshots = (support::testDirectory() / "halt_snapshots.txt").string();
        // Every case uses the same path, so an earlier file is removed to keep its screen from
        // being read as this case's. The result is ignored because the file may not exist yet.
        std::remove(snapshots.c_str());
        quenda_test::MachineSetup setup;
        // The doubled backslash puts a backslash and an r into the string, not a carriage return.
        // Two letters come ahead of it.
        setup.keys = "ok\\r";
        setup.snapshotsFile = snapshots;
        quenda_test::bootProgramMachine(setup);
        EXPECT_EQ(runProgram([&] {
                      paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
                      haltWithMessage(c.message);
                  }),
                  0);
        // The whole row is red, not just the part under the text, and rows 21 and 23 keep the
        // colours painted before the halt.
        for (int column = 1; column <= 80; ++column) ASSERT_EQ(cellAt(column, 22).attr, attr(4, 7));
        EXPECT_EQ(cellAt(1, 21).attr, attr(0, 7));
        EXPECT_EQ(cellAt(1, 23).attr, attr(0, 7));
        // The cells are checked before this call, and the snapshot file is read after it.
        plat::testing::shutdownMachine();
        // The screen at the line wait: row 22 of the first snapshot.
        std::istringstream lines(readAll(snapshots));
        std::string line;
        std::getline(lines, line);
        ASSERT_NE(line.find(" line "), std::string::npos) << line;
        // The first line of the snapshot is its header, and the screen rows follow. Reading 22
        // more lines leaves screen row 22 in the variable.
        for (int row = 1; row <= 22; ++row) std::getline(lines, line);
        EXPECT_EQ(line, c.shown);
    }
}

}  // namespace
