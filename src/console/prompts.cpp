// SPDX-License-Identifier: MIT
// Key codes, the one-key prompts and the yes/no question.
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "platform/services.h"

namespace {

constexpr size_t kMaxPrompt = 80;
constexpr size_t kMaxSelectPrompt = 18;
constexpr int kAnswerLineLength = 80;

// The prompt cell: row 24, columns 1 to 18, black on green, blinking.
void paintPromptCell(std::string_view text) { paintWindow(1, 24, 18, 24, 2, 0, 1, 1, text); }

// Cuts by bytes and returns a copy; a shorter text comes back whole.
std::string cut(std::string_view text, size_t max) {
    return std::string(text.substr(0, text.size() > max ? max : text.size()));
}

}  // namespace

// The first character tells the kind of key, the second which one: "a" gives "nA", and a zero
// followed by scan code 59 gives "f;". Control codes 1 to 31 all become "f<", the same pair as
// scan code 60.
std::string readKeyCode() {
    const uint8_t code = plat::readKey();
    if (code != 0) {
        if (code < 32) return "f<";
        return std::string{'n', plat::upCase(char(code))};
    }
    // A zero announces a second byte. It must be read here, or the next prompt would take it for a
    // key of its own.
    const uint8_t scan = plat::readKey();
    return std::string{'f', char(scan)};
}

// Style 1 shows its own fixed text and ignores the prompt; a style outside 0 to 2 shows nothing
// but still waits.
std::string waitAnyKey(int16_t style, std::string_view prompt) {
    const std::string shown = cut(prompt, kMaxPrompt);
    switch (style) {
    case 0: plat::writeText(shown); break;
    case 1: paintPromptCell(" Push any key"); break;
    case 2: paintPromptCell(" " + shown); break;
    default: break;
    }
    while (!plat::keyPressed()) plat::releaseTimeSlice();
    std::string code = readKeyCode();
    // Only style 0 echoes the key and ends the line, since the painted cell is no typed line.
    if (style == 0) {
        plat::writeChar(uint8_t(code[1]));
        plat::endLine();
    }
    return code;
}

// Asks again until the key is a number from low to high: with 1 and 6, "4" returns 4 and "9"
// repeats the prompt.
int16_t selectNumber(int16_t style, int16_t low, int16_t high, std::string_view prompt) {
    const std::string shown = cut(prompt, kMaxSelectPrompt);
    for (;;) {
        switch (style) {
        case 0: plat::writeText("Select:"); break;
        case 1: paintPromptCell(" Select:"); break;
        case 2: paintPromptCell(" " + shown); break;
        default: break;
        }
        // The empty prompt prints nothing more; style 0 is used for its echo and line end.
        const std::string code = waitAnyKey(0, "");
        int32_t value = 0;
        int errorPos = 0;
        plat::textToInt(std::string("$") + code[1], value, errorPos);
        // With equal bounds one key is enough: its value is returned even when it differs from
        // low, and 255 stands for a key that is no number.
        if (low == high) return errorPos != 0 ? int16_t(255) : int16_t(value);
        if (errorPos == 0 && low <= value && value <= high) return int16_t(value);
    }
}

std::string askYesNo(std::string_view defaultAnswer) {
    const std::string given = cut(defaultAnswer, 1);
    plat::writeText(" ?");
    std::string upper = given.empty() ? given : std::string(1, plat::upCase(given[0]));
    // Any default other than "y" or "Y", an empty one included, is shown as no.
    const bool yes = upper == "Y";
    plat::setTextColor(7);
    plat::writeText(" (");
    plat::setTextColor(2);
    plat::writeText(yes ? "Y" : "N");
    plat::setTextColor(7);
    plat::writeText("/");
    plat::writeText(yes ? "N" : "Y");
    plat::writeText("):");
    // Esc answers no, whatever the default: the answer is shown where the
    // typed line stood.
    bool escaped = false;
    const std::string line = plat::readLine(kAnswerLineLength, &escaped);
    if (escaped) {
        plat::writeText("N");
        return "N";
    }
    // Enter returns the default itself in upper case, so an empty default gives an empty answer
    // although N was shown first.
    if (line.empty()) return upper;
    // A full stop picks the opposite of the default shown.
    if (line[0] == '.') return yes ? "N" : "Y";
    // The first letter is not limited to Y or N: "maybe" returns "M", and the caller has to deal
    // with it.
    return std::string(1, plat::upCase(line[0]));
}
