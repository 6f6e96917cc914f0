// SPDX-License-Identifier: MIT
// The program's shared state: plain globals, zero at start, alive for the
// whole run.  Every subsystem reads and writes them directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/door.h"
#include "platform/services.h"

// A text of at most N characters with a length count.  Storing a longer text
// keeps its first N characters.
template <int N>
struct BoundedString {
    uint8_t length = 0;
    char text[N] = {};

    BoundedString() = default;
    BoundedString(std::string_view s) { assign(s); }  // NOLINT: implicit on purpose
    void assign(std::string_view s) {
        length = uint8_t(s.size() > size_t(N) ? size_t(N) : s.size());
        std::memcpy(text, s.data(), length);
    }
    BoundedString& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    void append(std::string_view s) {
        std::string t(view());
        t.append(s);
        assign(t);
    }
    void clear() { length = 0; }
    bool empty() const { return length == 0; }
    std::string_view view() const { return std::string_view(text, length); }
    std::string str() const { return std::string(view()); }
    bool operator==(const BoundedString& o) const { return view() == o.view(); }
    bool operator!=(const BoundedString& o) const { return !(*this == o); }
};

// Run settings, written only by parseCommandLine.
struct SettingsRecord {
    uint8_t adapterNo = 0;
    uint8_t modeFlags = 0;
    uint8_t unitFlags = 0;
    uint8_t targetId = 0;
    uint8_t senseLength = 0;
    uint8_t inquiryLength = 0;
    BoundedString<80> fileName;
};

// modeFlags bits
constexpr uint8_t kModeTape = 0x01;
constexpr uint8_t kModeScsi = 0x02;
constexpr uint8_t kModeFamily1 = 0x04;
constexpr uint8_t kModeFamily2 = 0x08;
constexpr uint8_t kModeFamily3 = 0x10;
constexpr uint8_t kModeLongInquiry = 0x40;
constexpr uint8_t kModeNoBusReset = 0x80;
// unitFlags bits
constexpr uint8_t kUnitDrive2000 = 0x01;
constexpr uint8_t kUnitDrive4000 = 0x02;
constexpr uint8_t kUnitDrive6000 = 0x04;
constexpr uint8_t kUnitLoader = 0x08;

constexpr int kTargets = 7;  // SCSI IDs 0 to 6

// TargetTable.status of a drive: its own SCSI ID while it takes part (any
// value below kStatusTakingPartBelow), kStatusFailed once a command to it has
// failed for good, kStatusAbsent when the scan did not find it.
constexpr uint8_t kStatusTakingPartBelow = 15;
constexpr uint8_t kStatusFailed = 64;
constexpr uint8_t kStatusAbsent = 255;
constexpr bool takesPart(uint8_t status) { return status < kStatusTakingPartBelow; }

struct TargetTableRecord {
    uint8_t status[kTargets] = {};
    uint8_t modelCode[kTargets] = {};
    uint8_t order[kTargets] = {};
    BoundedString<40> identBefore[kTargets];
    BoundedString<40> identAfter[kTargets];
    BoundedString<40> extraBefore[kTargets];
    BoundedString<40> extraAfter[kTargets];
    BoundedString<12> senseText[kTargets];
};

constexpr uint32_t kImageBufferSize = 32768;
constexpr uint32_t kAspiLinkSize = 9;
constexpr uint32_t kTemplatesSize = 1078;
constexpr uint32_t kInquiryDataSize = 41;
constexpr uint32_t kChunkSize = 31658;
constexpr int32_t kRequiredMemory = 263366;

extern SettingsRecord Settings;
extern TargetTableRecord TargetTable;
extern plat::FarPtr chosenBuffer;
extern plat::FarPtr currentSrb;
extern plat::FarPtr AspiLink;
extern plat::FarPtr srbs[kTargets];
extern plat::FarPtr commandTemplates;
extern plat::FarPtr InquiryData;
extern plat::FarPtr ImageBuffers[kTargets];
extern BoundedString<18> modeLabel;
extern BoundedString<18> unitLabel;
extern plat::DosFile imageFile;
extern int32_t calibrationCount;

// Sets every global back to its start-of-run value (zero); used by tests
// that run the program's parts more than once in one process.
void resetProgramState();
