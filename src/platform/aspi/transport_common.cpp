// SPDX-License-Identifier: MIT
// What the transports to real devices share (see transport_common.h).
#include "platform/aspi/transport_common.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <map>

namespace plat::aspi {

std::string adapterIdentification(const std::string& name) {
    // A name shorter than 16 characters is taken whole here, and an empty one ends up as 16
    // blanks.
    std::string id = name.substr(0, 16);
    id.resize(16, ' ');
    return id;
}

std::string deviceTypeName(int type) {
    static const std::map<int, const char*> kNames = {
        {0x00, "disk"},
        {0x01, "tape"},
        {0x02, "printer"},
        {0x03, "processor"},
        {0x04, "write-once"},
        {0x05, "CD/DVD"},
        {0x06, "scanner"},
        {0x07, "optical memory"},
        {0x08, "medium changer"},
        {0x09, "communications"},
        {0x0C, "storage array controller"},
        {0x0D, "enclosure"},
        {0x0E, "simplified disk"},
        {0x0F, "optical card reader"},
        {0x11, "object storage"},
        {0x12, "automation interface"},
        {0x1E, "well-known unit"},
        {0x1F, "unknown"},
    };
    // Codes missing from the table, such as 0x0A, or negative ones fall through to "reserved".
    auto it = kNames.find(type);
    return it == kNames.end() ? "reserved" : it->second;
}

std::string whyNotATapeDrive(int type, int qualifier) {
    // The type is tested first, so a disk with a nonzero qualifier is reported by its type.
    if (type != 1) return "type " + std::to_string(type) + ", " + deviceTypeName(type) + ": not a tape drive";
    if (qualifier != 0)
        return "peripheral qualifier " + std::to_string(qualifier) + ": the tape drive is not connected";
    return {};
}

uint32_t commandTimeoutMs(const std::vector<uint8_t>& cdb) {
    if (cdb.empty()) return kShortTimeoutMs;
    switch (cdb[0]) {
    case 0x01:  // REWIND
    case 0x1B:  // LOAD/UNLOAD
    case 0xE0:  // vendor reprogram command
        return kLongTimeoutMs;
    case 0x3B:  // WRITE BUFFER: mode 5 makes the drive take the new firmware
        // The mode is the low five bits of byte 1, so 0x25 also counts as mode 5; the size test
        // keeps a one-byte CDB from being read past its end.
        return cdb.size() > 1 && (cdb[1] & 0x1F) == 0x05 ? kLongTimeoutMs : kShortTimeoutMs;
    default: return kShortTimeoutMs;
    }
}

std::string serialOfVpdPage(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 4 || data[1] != 0x80) return {};
    // The big-endian page length is capped by the bytes received: length 12 gives end 16, but only
    // 10 if size is 10.
    const size_t end = std::min(size, size_t(4) + (size_t(data[2]) << 8 | data[3]));
    size_t from = 4, to = end;
    const auto blank = [](uint8_t c) { return c == ' ' || c == 0; };
    while (from < to && blank(data[from])) ++from;
    while (to > from && blank(data[to - 1])) --to;
    // If every byte is blank, from meets to and the result is empty.
    return std::string(reinterpret_cast<const char*>(data) + from, to - from);
}

std::vector<uint8_t> serialInquiryCdb() { return {0x12, 0x01, 0x80, 0x00, kSerialPageBytes, 0x00}; }

ScsiCompletion statusOnly(uint8_t status) {
    // The host and target status keep their good defaults, so callers must look at aspiStatus to
    // see a failure.
    ScsiCompletion c;
    c.aspiStatus = status;
    return c;
}

void blockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    // This changes only the calling thread's mask, so each service thread has to make the call
    // itself or inherit the mask from its creator.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace plat::aspi
