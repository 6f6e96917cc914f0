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

// A post's line, in parts: held as it is and written out as text at the
// next flush, so that a post (the posts of a broadcast follow each other as
// closely as they can) spends no time on text.
struct PostLine {
    static constexpr size_t kCdbRoom = 39;  // the bytes behind the CDB's place in a request block
    uint8_t command = 0, adapter = 0, target = 0, lun = 0;
    uint8_t cdbLength = 0;  // of cdb; 0 when the block's CDB length did not fit its room
    uint8_t cdb[kCdbRoom] = {};
    uint32_t dataLength = 0;
    const char* direction = "none";  // "in", "out" or "none"
    bool hasCrc = false;             // data_crc32, the checksum of the data out
    uint32_t crc = 0;
    uint32_t srb = 0;  // the request block's linear address
};
// Reads the clock (without moving it) and holds the line.
void tracePost(const PostLine& line);

// The line of a request's end, in parts: its completion, the answer to a
// request withdrawn meanwhile ("stale"), or its withdrawal (no status).
// Made into text as it is traced, on the thread that ends the request.
struct EndLine {
    const char* event = "complete";  // "complete", "stale" or "withdraw"
    uint8_t command = 0, adapter = 0, target = 0, lun = 0;
    const uint8_t* cdb = nullptr;
    size_t cdbLength = 0;
    bool hasStatus = false;  // status, host_status, target_status and sense follow
    uint8_t status = 0, hostStatus = 0, targetStatus = 0;
    const uint8_t* sense = nullptr;
    size_t senseLength = 0;
    uint32_t srb = 0;  // the request block's linear address
};
// Reads the clock as tracePost does and holds the line as text:
// {"time":..,"at":..,"event":..,"command":..,"adapter":..,"target":..,"lun":..,
//  "cdb":..[,"status":..,"host_status":..,"target_status":..,"sense":..],"srb":..}
void traceEnd(const EndLine& line);

uint32_t crc32(const uint8_t* p, size_t n);  // the IEEE 802.3 polynomial

}  // namespace plat::aspi
