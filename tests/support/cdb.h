// SPDX-License-Identifier: MIT
// The command blocks the tests send to a drive and the sense summary they
// read back, for every test that plays the host to a drive model (the ASPI
// manager's tests, the virtual drive's ring).  Standard library only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// A 6-byte CDB: opcode, byte 1 and byte 4 (the allocation or transfer length).
inline Bytes cdb6(uint8_t op, uint8_t b1 = 0, uint8_t b4 = 0) { return Bytes{op, b1, 0, 0, b4, 0}; }

// WRITE BUFFER (10): mode, 24-bit buffer offset and parameter list length.
inline Bytes writeBufferCdb(uint8_t mode, uint32_t offset, uint32_t length) {
    return Bytes{0x3B,
                 mode,
                 0,
                 uint8_t(offset >> 16),
                 uint8_t(offset >> 8),
                 uint8_t(offset),
                 uint8_t(length >> 16),
                 uint8_t(length >> 8),
                 uint8_t(length),
                 0};
}

// Byte 2, ASC and ASCQ of fixed-format sense data as "KK-AA:QQ", as the
// program shows a failure; "" when the sense is too short to hold them.
inline std::string senseCode(const Bytes& sense) {
    if (sense.size() < 14) return "";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X-%02X:%02X", sense[2], sense[12], sense[13]);
    return buf;
}

}  // namespace support
