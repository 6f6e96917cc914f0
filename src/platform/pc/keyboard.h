// SPDX-License-Identifier: MIT
// The keyboard: BIOS keys (a character and a scan code) from a --keys script,
// from standard input or from the terminal (keyboard.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::core {

// Keys.
struct KeyEvent {
    uint8_t ch = 0;  // 0: extended key, see scan
    uint8_t scan = 0;
    bool ctrlBreak = false;
};
// Parses a --keys script.  false: error holds a one-line reason.
bool parseKeyScript(std::string_view text, std::vector<KeyEvent>& keys, std::string& error);
enum class KeySource { Script, Stream, Terminal, Answers };
// Script keys (source Script), standard input (Stream), the terminal, or
// the answers of an unattended run (Answers, --yes): every line asked for is
// answered "Y" and Enter, every key asked for with 9.
void resetKeyboard(KeySource source, std::vector<KeyEvent> script);
// The terminal renderer hands over keys read from the terminal.
void queueTerminalKey(KeyEvent k);
// The scan code of Alt with a letter (either case) or a digit; 0 for any
// other character.
uint8_t altScanCode(char c);
KeySource keySource();
// The key loop: keyPressed found no key, and the program gives the processor
// back (releaseTimeSlice) with nothing in between that reads the clock,
// waits or changes the screen.  Then the platform sleeps until a key, a
// signal or a wake (a completion) comes, for at most kKeyLoopSleepMs,
// instead of looking again every hundredth: the loop sees nothing else
// change.  sleepInKeyLoop: false, without waiting, when the program is not
// in such a loop; keyLoopBroken: a clock reading, a wait or a read came.
constexpr int kKeyLoopSleepMs = 1000;
bool sleepInKeyLoop();
void keyLoopBroken();
}  // namespace plat::core
