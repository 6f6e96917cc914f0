// SPDX-License-Identifier: MIT
// The request trace (--trace=FILE): one JSON object per line for every
// request posted, completed, withdrawn or dropped as stale.  Writers on any
// thread; each line is written whole.  Lines are held in memory and written
// at the program's waits (flushTrace, with the other records), so that a
// post or a completion never waits for the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::aspi {

bool openTrace(const std::string& path, std::string& error);  // "" : no trace
void closeTrace();                                            // flushes
void flushTrace();                                            // writes the lines held
bool traceOn();
// Writes {"time":..,"at":..,<fields>} as one line; fields is the rest of
// the object without braces, starting with "event".
void traceLine(const std::string& fields);

std::string hexBytes(const uint8_t* p, size_t n);  // upper-case, no separators
uint32_t crc32(const uint8_t* p, size_t n);        // the IEEE 802.3 polynomial

}  // namespace plat::aspi
