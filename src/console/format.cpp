// SPDX-License-Identifier: MIT
// Hexadecimal digits and printable characters for raw values.
#include <cstdint>
#include <string>

#include "console/console.h"

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

std::string hexByte(uint8_t value) { return std::string{kDigits[value / 16], kDigits[value % 16]}; }

std::string hexWord(uint16_t value) { return hexByte(uint8_t(value >> 8)) + hexByte(uint8_t(value & 255)); }

char printableChar(uint8_t c) { return (c <= 32 || c >= 128) ? '.' : char(c); }
