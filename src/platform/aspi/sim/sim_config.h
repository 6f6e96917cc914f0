// SPDX-License-Identifier: MIT
// The configuration of the simulated bus: one DriveDescription per --drive text.
// docs/simulated-bus.md lists the grammar and every key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plat::aspi::sim {

struct SenseCode {
    uint8_t key = 0, asc = 0, ascq = 0;
};

struct DriveDescription {
    int id = 0;
    int family = 0;                       // 1, 2, 3; 0 for "other"
    int adapter = 0;                      // 0-based
    std::string vendor;                   // 8 bytes, blank padded
    std::string product;                  // 16 bytes
    std::string revision;                 // 4 bytes
    std::string extra;                    // INQUIRY bytes 36-39
    std::string serial;                   // unit serial number, VPD page 80h
    std::optional<std::string> newExtra;  // bytes 36-39 after reprogramming
    int inquiryBytes = -1;                // -1: the drive's whole INQUIRY data
    int readyAfter = 0;                   // TEST UNIT READY not ready this many times
    bool noCartridge = false;
    bool writeProtect = false;
    int failWrite = 0;  // the K-th WRITE BUFFER mode 2 fails (0: none)
    SenseCode failSense{0x04, 0x44, 0x00};
    std::set<uint8_t> reject;         // CHECK CONDITION, ILLEGAL REQUEST 20-00
    std::set<uint8_t> hang;           // never completes
    std::map<uint8_t, int64_t> late;  // completes this many ms after the post
    bool vanish = false;
    bool keepRev = false;
    bool secondScanOnly = false;
    std::string tapeFile;
    int truncateAfter = 0;      // at the K-th WRITE BUFFER mode 2 (0: never) ...
    int64_t truncateBytes = 0;  // ... truncateFile is cut to this many bytes
    std::string truncateFile;
    int64_t busyMs = 20000;  // not answering while it reprograms itself
};

// Parses one --drive text.  false: error holds the message, which names the
// bad part ("--drive=9:KMT-2000: ID must be 0-6").
bool parseDrive(std::string_view text, DriveDescription& desc, std::string& error);

// Checks the whole bus: every drive's adapter exists and no two drives share
// an adapter and ID.  false: error holds the message.
bool checkBus(int adapters, const std::vector<std::string>& texts, std::vector<DriveDescription>& descriptions,
              std::string& error);

// The product field of a family's drives ("TX-100" for family 0, the model
// "other").
std::string productOfFamily(int family);
constexpr std::string_view kDefaultVendor = "KESTREL";
constexpr std::string_view kDefaultRevision = "0100";
constexpr std::string_view kDefaultExtra = "0001";
// The serial number of a drive that names none: "SIMA1ID4" for ID 4 of
// adapter 1 (0-based adapter 0).
std::string defaultSerial(int adapter, int id);

}  // namespace plat::aspi::sim
