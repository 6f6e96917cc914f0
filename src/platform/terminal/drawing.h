// SPDX-License-Identifier: MIT
// Drawing the cell buffer on the terminal with curses: each cell's code page
// 437 glyph in its PC colours, or a request for a larger terminal.
#pragma once

#include <string>
#include <vector>

#include "platform/pc/video.h"

namespace plat::core::terminal {

// How the 16 PC colours are shown: one curses colour pair per attribute
// (Sixteen), 8 hues with bold for the light ones (Eight), or no colour at all
// (Mono: reverse for a coloured background, bold for a light foreground).
enum class Palette { Mono, Eight, Sixteen };

// Sets up the colour pairs this terminal can show; the palette they make.
Palette setupColours();

// Draws s on the whole terminal and puts the cursor where s has it; a
// terminal smaller than 80 x 25 shows tooSmallMessage instead.
void drawScreen(const ScreenState& s, Palette palette);

// The request for a larger terminal on one of cols x rows: the lines to show
// from the top left, none longer than cols.  The longest wording that fits
// the terminal, wrapped at blanks; the size needed and the size there is
// never broken across lines (from 20 columns on they always show whole).
std::vector<std::string> tooSmallMessage(int cols, int rows);

}  // namespace plat::core::terminal
