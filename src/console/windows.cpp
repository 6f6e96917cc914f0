// SPDX-License-Identifier: MIT
// Text windows, framed boxes, the clipped line writer and the halt line.
#include <string>
#include <string_view>

#include "console/console.h"
#include "platform/services.h"

namespace {

constexpr size_t kMaxText = 80;
constexpr int kHaltLineLength = 80;  // what is typed on the halt line is read and dropped

std::string_view cut(std::string_view text, size_t max = kMaxText) {
    return text.substr(0, text.size() > max ? max : text.size());
}

// One edge of a box: a one-row window one column wider than its dashes, so
// that the cursor stays inside it after the last dash and the row does not
// scroll.
void drawEdge(int16_t left, int16_t row, int16_t right, int16_t frameColour) {
    paintWindow(left, row, int16_t(right + 1), row, frameColour, 0, 0, 1, "");
    for (int column = left; column <= right; ++column) plat::writeText("-");
}

}  // namespace

void paintWindow(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t background, int16_t foreground,
                 int16_t blink, int16_t clear, std::string_view text) {
    const std::string_view shown = cut(text);
    plat::setTextBackground(background);
    plat::setTextColor(blink > 0 ? foreground + 128 : foreground);
    plat::setWindow(x1, y1, x2, y2);  // an invalid rectangle leaves the previous window
    if (clear == 1) plat::clearWindow();
    if (!shown.empty()) plat::writeText(shown);
}

void drawBox(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t frameColour, int16_t textColour,
             int16_t clearBand) {
    if (right > 79) right = 79;
    if (bottom > 23) bottom = 23;
    const int16_t l = left, t = top, r = right, b = bottom;
    if (clearBand == 1) paintWindow(1, t, 80, b, 0, 7, 0, 1, "");
    drawEdge(l, t, r, frameColour);
    for (int16_t row = int16_t(t + 1); row <= b - 1; ++row) {
        paintWindow(l, row, int16_t(l + 1), row, frameColour, 0, 0, 1, "|");
        paintWindow(r, row, int16_t(r + 1), row, frameColour, 0, 0, 1, "|");
    }
    drawEdge(l, b, r, frameColour);
    paintWindow(int16_t(r + 1), t, int16_t(r + 1), b, 0, textColour, 0, 1, "");
    paintWindow(int16_t(l + 1), int16_t(t + 1), int16_t(r - 1), int16_t(b - 1), 0, textColour, 0, 1, "");
    paintWindow(int16_t(l + 2), int16_t(t + 1), int16_t(r - 1), int16_t(b - 1), 0, textColour, 0, 1, "");
}

void printClipped(std::string_view text) {
    plat::writeText(cut(text));
    plat::endLine();
}

void haltWithMessage(std::string_view message) {
    const std::string_view shown = cut(message);
    paintWindow(1, 22, 80, 22, 4, 7, 0, 1, " Halt! ");
    plat::writeText(shown);
    plat::writeText(". Push Enter");
    (void)plat::readLine(kHaltLineLength);
    plat::exitProgram(0);
}

void writeText(std::string_view text) { plat::writeText(text); }

void writeNumber(int64_t value) { plat::writeInt(value, 0); }

void endLine() { plat::endLine(); }

void endAtRow23() {
    plat::setWindow(1, 23, 80, 23);
    plat::exitProgram(0);
}
