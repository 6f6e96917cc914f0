// SPDX-License-Identifier: MIT
// The 80 x 25 cell buffer: windows, wrapping, scrolling, clearing, the
// attribute byte and the integer writer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using namespace plat;
using plat::testing::cellAt;
using plat::testing::rowText;

// Runs short programs of screen calls on a freshly booted machine and compares the cells,
// attributes and cursor they leave behind. ScreenCases is driven by a table: the steps of a
// ScreenCase run as one program, then its listed rows and its cursor are checked, so a further
// case needs a table entry and no new test body. The Screen tests check what the table has no
// fields for, such as attribute bytes and window-relative positions. Coordinates count from 1, and
// the state a run leaves can be read until TearDown shuts the machine down.
void bootScreen() { support::MachineOptions().boot(); }

// The text is compared with a whole screen row, not with the window's part of it. Blanks left of
// the window are written out, as in "    abcd" for a window starting at column 5, while blanks at
// the end of the row are left off.
struct RowExpect {
    int row;
    std::string text;
};
struct ScreenCase {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // made of letters and digits.
    const char* name;
    std::function<void()> steps;
    std::vector<RowExpect> rows;
    int cursorColumn, cursorRow;  // absolute, after the steps
};

class ScreenCases : public ::testing::TestWithParam<ScreenCase> {
protected:
    // A new machine for each case means that no window, cursor or text carries over from the one
    // before.
    void SetUp() override { bootScreen(); }
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_P(ScreenCases, CellsAndCursor) {
    const ScreenCase& c = GetParam();
    // ASSERT stops the case here if the steps end in an error, so the cells of a half-finished run
    // are not compared.
    ASSERT_EQ(plat::testing::runProgram(c.steps), 0);
    // Rows a case does not list go unchecked, so a case names an empty row where it matters that
    // nothing was written there.
    for (auto& r : c.rows) EXPECT_EQ(rowText(r.row), r.text) << "row " << r.row;
    EXPECT_EQ(plat::testing::cursorScreenColumn(), c.cursorColumn);
    EXPECT_EQ(plat::testing::cursorScreenRow(), c.cursorRow);
}

INSTANTIATE_TEST_SUITE_P(Window, ScreenCases,
                         ::testing::Values(ScreenCase{"TextWrapsAtTheRightEdge",
                                                      [] {
                                                          // The window is 10 columns wide: ten of the twelve
                                                          // characters fill row 1, K and L go to row 2, and
                                                          // the cursor stands after them in column 3.
                                                          setWindow(1, 1, 10, 3);
                                                          writeText("abcdefghijKL");
                                                      },
                                                      {{1, "abcdefghij"}, {2, "KL"}, {3, ""}},
                                                      3,
                                                      2},
                                           ScreenCase{"LastColumnMovesTheCursorAtOnce",
                                                      [] {
                                                          // Columns 5 to 8 hold exactly four characters. The
                                                          // wrap happens with the d itself and does not wait
                                                          // for a fifth character, so the cursor is already at
                                                          // column 5 of row 5.
                                                          setWindow(5, 4, 8, 6);
                                                          writeText("abcd");
                                                      },
                                                      {{4, "    abcd"}, {5, ""}},
                                                      5,
                                                      5},
                                           ScreenCase{"WrapBelowTheLastRowScrolls",
                                                      [] {
                                                          // "abc" and "def" fill both rows, and the wrap after
                                                          // f scrolls "abc" out. That leaves "def" in row 1
                                                          // and an empty row 2 for the g.
                                                          setWindow(1, 1, 3, 2);
                                                          writeText("abcdefg");
                                                      },
                                                      {{1, "def"}, {2, "g"}, {3, ""}},
                                                      2,
                                                      2},
                                           ScreenCase{"OneRowWindowFullTextLeavesItBlank",
                                                      [] {
                                                          // The 18th character fills the only row, and the
                                                          // wrap that follows scrolls the text away at once.
                                                          // Rows 23 and 25 show that it does not land outside
                                                          // the window.
                                                          setWindow(1, 24, 18, 24);
                                                          writeText("123456789012345678");
                                                      },
                                                      {{23, ""}, {24, ""}, {25, ""}},
                                                      1,
                                                      24},
                                           ScreenCase{"OneRowWindowKeepsOnlyTheRemainder",
                                                      [] {
                                                          // The first 18 characters scroll out as soon as the
                                                          // row is full, so only the last two of the twenty
                                                          // remain and the cursor stops in column 3.
                                                          setWindow(1, 24, 18, 24);
                                                          writeText("12345678901234567890");
                                                      },
                                                      {{23, ""}, {24, "90"}},
                                                      3,
                                                      24},
                                           ScreenCase{"EndLineAtTheBottomScrolls",
                                                      [] {
                                                          setWindow(1, 1, 80, 2);
                                                          writeText("one");
                                                          endLine();
                                                          writeText("two");
                                                          // The cursor is on the window's last row, so this
                                                          // call scrolls: "one" is lost, "two" moves up to row
                                                          // 1 and row 2 becomes blank.
                                                          endLine();
                                                      },
                                                      {{1, "two"}, {2, ""}},
                                                      1,
                                                      2},
                                           ScreenCase{
                                               "ScrollStaysInsideTheWindow",
                                               [] {
                                                   setWindow(1, 1, 80, 25);
                                                   writeText("AAAAAA");
                                                   endLine();
                                                   writeText("BBBBBB");
                                                   setWindow(2, 1, 4, 2);
                                                   // Three characters fill columns 2 to 4 of row 1, so
                                                   // the cursor is already on row 2 when endLine is
                                                   // called. The scroll then lifts the three Bs over
                                                   // xyz and leaves the As and Bs on either side where
                                                   // they were.
                                                   writeText("xyz");
                                                   endLine();
                                               },
                                               {{1, "ABBBAA"}, {2, "B   BB"}},  // xyz wrapped, then scrolled out
                                               2,
                                               2},
                                           ScreenCase{"InvalidRectanglesAreIgnored",
                                                      [] {
                                                          setWindow(3, 3, 10, 5);
                                                          writeText("ab");
                                                          setWindow(1, 1, 81, 25);  // right edge beyond 80
                                                          setWindow(5, 1, 4, 25);   // x1 above x2
                                                          setWindow(1, 0, 80, 25);  // y1 below 1
                                                          setWindow(1, 3, 80, 26);  // below row 25
                                                          setWindow(1, 5, 80, 4);   // y1 above y2
                                                          // A rejected call must leave both window and cursor
                                                          // alone. The c therefore follows "ab" in column 5;
                                                          // had the cursor been sent home, it would have
                                                          // overwritten the a in column 3.
                                                          writeText("c");
                                                      },
                                                      {{3, "  abc"}},
                                                      6,
                                                      3},
                                           ScreenCase{"ValidWindowPutsTheCursorTopLeft",
                                                      [] {
                                                          setWindow(1, 1, 80, 25);
                                                          writeText("abc");
                                                          // A valid call moves the cursor to the new window's
                                                          // corner but erases nothing, so "abc" stays on row
                                                          // 1.
                                                          setWindow(10, 12, 20, 14);
                                                      },
                                                      {{1, "abc"}},
                                                      10,
                                                      12},
                                           ScreenCase{"ClearWindowBlanksOnlyTheWindowAndHomesTheCursor",
                                                      [] {
                                                          setWindow(1, 1, 80, 25);
                                                          writeText("0123456789");
                                                          setWindow(3, 1, 5, 1);
                                                          // Moves the cursor off the corner, so that its
                                                          // return to column 3 is the work of clearWindow and
                                                          // not left over from setWindow.
                                                          writeText("x");
                                                          clearWindow();
                                                      },
                                                      {{1, "01   56789"}},
                                                      3,
                                                      1},
                                           ScreenCase{"WriteTextInterpretsNoControls",
                                                      [] {
                                                          setWindow(1, 1, 80, 25);
                                                          // Each of the six characters takes a cell, carriage
                                                          // return, line feed, bell and backspace included, so
                                                          // the cursor ends in column 7 of the same row.
                                                          writeText(std::string("a\r\n\a\bz", 6));
                                                      },
                                                      {{1, std::string("a\r\n\a\bz", 6)}},
                                                      7,
                                                      1},
                                           ScreenCase{"WriteIntRightAlignsInItsWidth",
                                                      [] {
                                                          setWindow(1, 1, 80, 25);
                                                          writeInt(42, 5);
                                                          writeChar('|');
                                                          writeInt(-366);
                                                          writeChar('|');
                                                          // The number has 12 digits, more than the width of
                                                          // 9, and is written in full: the width pads but
                                                          // never cuts. The row comes to 5 + 1 + 4 + 1 + 12 =
                                                          // 23 cells, with the cursor in column 24.
                                                          writeInt(270553174016LL, 9);
                                                      },
                                                      {{1, "   42|-366|270553174016"}},
                                                      24,
                                                      1}),
                         [](const ::testing::TestParamInfo<ScreenCase>& p) { return std::string(p.param.name); });

class Screen : public ::testing::Test {
protected:
    void SetUp() override { bootScreen(); }
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_F(Screen, AttributeBitsFollowColourAndBackground) {
    ASSERT_EQ(plat::testing::runProgram([] {
                  setTextBackground(1);
                  // Adding 128 to the colour sets the blink bit: 0x80, background 1 as 0x10 and
                  // colour 14 as 0x0E give 0x9E.
                  setTextColor(14 + 128);
                  writeChar('a');
                  setTextBackground(9);  // only 0-7: 9 is 1
                  setTextColor(7);       // blinking stops
                  writeChar('b');
                  // Colour comes before background this time. Each call must keep the other's bits
                  // for the result to be 0x24.
                  setTextColor(4);
                  setTextBackground(2);
                  writeChar('c');
              }),
              0);
    EXPECT_EQ(cellAt(1, 1).attr, 0x9E);
    EXPECT_EQ(cellAt(2, 1).attr, 0x17);
    EXPECT_EQ(cellAt(3, 1).attr, 0x24);
    EXPECT_EQ(plat::testing::currentAttr(), 0x24);
}

TEST_F(Screen, ClearAndScrollUseTheCurrentAttribute) {
    ASSERT_EQ(plat::testing::runProgram([] {
                  setWindow(2, 2, 4, 3);
                  setTextBackground(4);
                  setTextColor(15);
                  clearWindow();
                  writeText("abc");
                  setTextBackground(1);
                  // "abc" has filled row 2 and moved the cursor to row 3, the window's last.
                  // Filling that row too forces the scroll, with 0x1F now current in place of the
                  // 0x4F used for "abc".
                  writeText("def");  // the wrap after f scrolls
              }),
              0);
    // Row 2 holds the scrolled "def" row, row 3 is the new blank row.
    EXPECT_EQ(cellAt(2, 2).code, 'd');
    EXPECT_EQ(cellAt(2, 2).attr, 0x1F);
    for (int col = 2; col <= 4; ++col) {
        EXPECT_EQ(cellAt(col, 3).code, ' ');
        // The row that scrolling opens takes the attribute current at that moment: background 1
        // and colour 15 make 0x1F.
        EXPECT_EQ(cellAt(col, 3).attr, 0x1F) << col;
    }
    // Outside the window nothing changed.
    EXPECT_EQ(cellAt(1, 2).attr, 0x07);
    EXPECT_EQ(cellAt(5, 3).attr, 0x07);
}

TEST_F(Screen, CursorIsReportedRelativeToTheWindow) {
    ASSERT_EQ(plat::testing::runProgram([] {
                  setWindow(10, 5, 30, 8);
                  writeText("abcd");
                  endLine();
                  writeText("x");
              }),
              0);
    // The window starts at column 10 and row 5, so position 2, 2 inside it is 10 + 2 - 1 = 11 and
    // 5 + 2 - 1 = 6 on the screen.
    EXPECT_EQ(cursorColumn(), 2);
    EXPECT_EQ(cursorRow(), 2);
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 11);
    EXPECT_EQ(plat::testing::cursorScreenRow(), 6);
    auto w = plat::testing::currentWindow();
    EXPECT_EQ(w.x1, 10);
    EXPECT_EQ(w.y1, 5);
    EXPECT_EQ(w.x2, 30);
    EXPECT_EQ(w.y2, 8);
}

TEST_F(Screen, BottomRightCellTakesAWriteAndScrollsTheFullScreen) {
    ASSERT_EQ(plat::testing::runProgram([] {
                  writeText("top");
                  setWindow(1, 25, 80, 25);
                  // The 79 dots bring the cursor to column 80, so the Z goes into the last cell of
                  // the screen. The wrap it causes scrolls only the one-row window, and "top"
                  // stays on row 1.
                  writeText(std::string(79, '.') + "Z");
              }),
              0);
    EXPECT_EQ(rowText(1), "top");
    EXPECT_EQ(rowText(25), "");  // the one-row window scrolled at the last column
    EXPECT_EQ(plat::testing::cursorScreenColumn(), 1);
}

}  // namespace
