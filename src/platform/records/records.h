// SPDX-License-Identifier: MIT
// The records a run can write: screen snapshots and the transcript
// (records.cpp), and the check that no record is the image file
// (record_guard.cpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/options.h"

namespace plat {
namespace core {

// false when a record file of o is the program's image file (-f): error holds
// the one line that refuses the run.
bool checkRecordFiles(const Options& o, std::string& error);
bool startRecords(const std::string& snapshots, const std::string& transcript, std::string& error);
void stopRecords();
void snapshot(const char* reason);
// Hands the buffered transcript lines to their file.  Called before every
// sleep and key wait (and by snapshot), so that the transcript is whole
// whenever the program waits, without a write for every line it shows.
void flushRecords();
void transcriptText(std::string_view codes);  // before the write: uses window, cursor, attr
void transcriptEvent(const char* key);        // "eol" or "clear"
}  // namespace core

// Every record is one JSON object per line.  jsonEscape gives a JSON string literal
// (with quotes) of bytes, code page 437 bytes above 127 as their glyphs.
std::string jsonEscape(std::string_view bytes);
void appendJsonEscaped(std::string& out, std::string_view bytes);  // the same, onto out
// The start of every line the transcript and the trace write, onto out:
// {"time":"HH:MM:SS.hh","at":N,  (N: the platform clock's milliseconds)
void appendLineStart(std::string& out, int64_t at, int64_t msOfDay);
void appendDecimal(std::string& out, int64_t n);
}  // namespace plat
