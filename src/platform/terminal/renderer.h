// SPDX-License-Identifier: MIT
// Renderers: what shows the cell buffer and reads the terminal's keys; the
// terminal one (terminal.cpp) or none (the headless one, machine.cpp).
#pragma once

#include <string>

namespace plat::core {

// Renderers.
class Renderer {
public:
    virtual ~Renderer() = default;
    // Shows the screen if it changed (force: always); reads pending terminal
    // input.
    virtual void service(bool force) = 0;
    // Waits up to timeoutMs for terminal input (keys end up in the keyboard
    // queue).  Returns at once when timeoutMs is 0.
    virtual void waitInput(int timeoutMs) = 0;
    virtual bool isTerminal() const = 0;
    // Restores the terminal.
    virtual void finish() = 0;
};
Renderer* renderer();
// The terminal renderer; nullptr and error when the terminal cannot be set up.
Renderer* makeTerminalRenderer(std::string& error);
// Whether TERM names a terminal that can show the screen (known to terminfo,
// with cursor addressing); false: error holds one line naming TERM and what
// to do.
bool terminalCanBeDriven(std::string& error);
}  // namespace plat::core
