// SPDX-License-Identifier: MIT
// The SCSI ID scan: INQUIRY to every selected ID, the drive lines, and the
// identity strings before and after reprogramming.
#include "console/console.h"
#include "discovery/discovery.h"
#include "state/state.h"
#include "scsi/scsi.h"

namespace {

// The bytes first..last of the INQUIRY data whose codes lie above the blank.
std::string visibleBytes(const uint8_t* data, int first, int last) {
    std::string s;
    // Bytes are dropped wherever they stand, not just at the end: "AB  12" becomes "AB12".
    for (int i = first; i <= last; ++i) {
        if (data[i] > 32) s.push_back(char(data[i]));
    }
    return s;
}

// Unlike visibleBytes this keeps one character per byte, so the columns of the drive lines stay
// aligned.
void writePrintable(const uint8_t* data, int first, int last) {
    std::string s;
    for (int i = first; i <= last; ++i) s.push_back(printableChar(data[i]));
    writeText(s);
}

// With no drive option, or with two such as -d2 and -d4 together, no case matches and the current
// code stays.
uint8_t modelFromUnitFlags(uint8_t current) {
    switch (Settings.unitFlags & (kUnitDrive2000 | kUnitDrive4000 | kUnitDrive6000)) {
    case kUnitDrive2000: return 2;
    case kUnitDrive4000: return 4;
    case kUnitDrive6000: return 6;
    default: return current;
    }
}

}  // namespace

void clearIdentities(int16_t which) {
    if (which != 1) return;
    for (int i = 0; i < kTargets; ++i) {
        TargetTable.identBefore[i].clear();
        TargetTable.extraBefore[i].clear();
        TargetTable.identAfter[i].clear();
        TargetTable.extraAfter[i].clear();
    }
}

void scanTargets(uint8_t scan) {
    writeText("Searching SCSI ID");
    endLine();
    // Another value keeps status, order and model code of the first pass for IDs that do not
    // answer now.
    if (scan == 1) {
        for (int i = 0; i < kTargets; ++i) {
            TargetTable.status[i] = kStatusAbsent;
            TargetTable.modelCode[i] = 255;
            TargetTable.order[i] = 255;
        }
    }
    const bool longInquiry = (Settings.modeFlags & kModeLongInquiry) != 0;
    // The receive buffer holds 41 bytes; no more of it is ever shown or read.
    const int inquiryEnd =
        Settings.inquiryLength < kInquiryDataSize ? Settings.inquiryLength : int(kInquiryDataSize);
    uint8_t found = 0;
    // ID 7 means automatic search and gives the range 0 to 6; a chosen ID 4 gives the range 4 to
    // 4.
    const uint8_t first = Settings.targetId < 7 ? Settings.targetId : 0;
    const uint8_t last = Settings.targetId < 7 ? Settings.targetId : 6;
    for (uint8_t id = first; id <= last; ++id) {
        std::string identity;
        std::string extra;
        if (runCommand(id, kOpInquiry, 10) == plat::srb::kDone) {
            ++found;
            // Numbers the drives in the order they answer, from 1: if IDs 2 and 5 answer, order[2]
            // is 1 and order[5] is 2.
            TargetTable.order[id] = found;
            TargetTable.status[id] = id;
            const uint8_t* data = plat::memBytes(InquiryData, kInquiryDataSize);
            writeText("ID:");
            writeNumber(id);
            writeText(" ");
            writePrintable(data, 0, 35);
            if (longInquiry) {
                writeText(" ");
                if (inquiryEnd > 36) writePrintable(data, 36, inquiryEnd - 1);
            }
            endLine();
            data = plat::memBytes(InquiryData, kInquiryDataSize);
            identity =
                visibleBytes(data, 8, 13) + " " + visibleBytes(data, 16, 25) + " " + visibleBytes(data, 32, 35);
            // With -li the length is 40, so bytes 36 to 39 become the extra text.
            if (longInquiry && inquiryEnd > 36) extra = visibleBytes(data, 36, inquiryEnd - 1);
            // The result is not looked at. The identity strings are already copied out of the
            // shared INQUIRY buffer here.
            runCommand(id, kOpTestUnitReady, 10);
            TargetTable.modelCode[id] = modelFromUnitFlags(TargetTable.modelCode[id]);
        }
        // An ID that did not answer stores empty strings, which replace what an earlier pass of
        // the same kind left there.
        if (scan == 1) {
            TargetTable.identBefore[id] = identity;
            TargetTable.extraBefore[id] = extra;
        } else {
            TargetTable.identAfter[id] = identity;
            TargetTable.extraAfter[id] = extra;
        }
    }
}
