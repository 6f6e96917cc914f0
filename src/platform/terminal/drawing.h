// Drawing the cell buffer on the terminal with curses: each cell's code page
// 437 glyph in its PC colours, or a request for a larger terminal.
#pragma once

#include "platform/core.h"

namespace plat::core::terminal {

// How the 16 PC colours are shown: one curses colour pair per attribute
// (Sixteen), 8 hues with bold for the light ones (Eight), or no colour at all
// (Mono: reverse for a coloured background, bold for a light foreground).
enum class Palette { Mono, Eight, Sixteen };

// Sets up the colour pairs this terminal can show; the palette they make.
Palette setupColours();

// Draws s on the whole terminal and puts the cursor where s has it; a
// terminal smaller than 80 x 25 shows one line asking for a larger one.
void drawScreen(const ScreenState& s, Palette palette);

}  // namespace plat::core::terminal
