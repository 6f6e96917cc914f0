// SPDX-License-Identifier: MIT
// The command line into Settings, its usage text and validation, and the two
// status-line labels built from the settings.
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "driver/driver.h"
#include "state/state.h"
#include "platform/services.h"

namespace {

constexpr size_t kMaxArgument = 80;

constexpr const char* kUsage[] = {
    "USAGE: QUENDA -a1 -t -e1 -d2 -f...",
    "----------------------------------",
    "-a#  : Adapter number (default:a1)",
    "-t   : Make Drive firmware reprograming tape",
    "-ta  : Make AutoLoader firmware reprograming tape",
    "-s   : Change drive firmware by SCSI",
    "-e1  : Pelor code (KMT-2000) file (default)",
    "-e2  : Vimsy code (KMT-4000) file",
    "-e3  : Zarik code (KMT-6000) file",
    "-d2  : KMT-2000 drive (default) {-d4:KMT-4000, -d6:KMT-6000}",
    "-f   : file name (-ffile_name)",
    "-id# : # is SCSI ID (default:auto search)",
    "-dr  : Disable SCSI bus reset (default=Enable)",
    "-li  : Long inquiry",
    "Example,",
    "QUENDA -a1 -t -e1 -d2 -id4 -f0330.STD  :Pelor firmware tape",
    "QUENDA -a1 -t -e2 -d2 -id5 -f0195.ORV  :Vimsy firmware tape",
    "QUENDA -a1 -t -e3 -d2 -id6 -f0123.ORV  :Zarik firmware tape",
    "QUENDA -a1 -s -e3 -d6 -fa:\\0123.ORV    :SCSI reprogram 6000",
    "QUENDA -a1 -ta -e2 -d2 -id5 -fA015.ORV :AutoLoader firmware tape",
};

struct ExactOption {
    const char* text;
    uint8_t adapter;  // 0: none
    uint8_t mode;
    uint8_t unit;
};
constexpr ExactOption kExact[] = {
    {"-a1", 1, 0, 0},
    {"-a2", 2, 0, 0},
    {"-a3", 3, 0, 0},
    {"-a4", 4, 0, 0},
    {"-a5", 5, 0, 0},
    {"-t", 0, kModeTape, 0},
    {"-ta", 0, kModeTape, kUnitLoader},
    {"-s", 0, kModeScsi, 0},
    {"-e1", 0, kModeFamily1, 0},
    {"-e2", 0, kModeFamily2, 0},
    {"-e3", 0, kModeFamily3, 0},
    {"-li", 0, kModeLongInquiry, 0},
    {"-dr", 0, kModeNoBusReset, 0},
    {"-d2", 0, 0, kUnitDrive2000},
    {"-d4", 0, 0, kUnitDrive4000},
    {"-d6", 0, 0, kUnitDrive6000},
};

constexpr const char* kInvalid[] = {
    "",
    "Parameter is not defined (-t or -s)",
    "Firmware is not defined (-e? )",
    "Drive is not defined (-d? )",
    // The rest of the program knows IDs 0 to 6 and 7 for all of them.
    "SCSI ID is out of range (-id0 to -id7)",
    // A name cut to what the settings keep could name another file.
    "File name is too long (78 characters at most)",
    // "-id 5" and "-idx" would otherwise pick ID 0.
    "SCSI ID is not a digit (-id0 to -id7)",
};

constexpr int kCodeIdRange = 4;
constexpr int kCodeNameTooLong = 5;
constexpr int kCodeIdNotDigit = 6;

constexpr uint8_t kModeAnyMode = kModeTape | kModeScsi;
constexpr uint8_t kModeAnyFamily = kModeFamily1 | kModeFamily2 | kModeFamily3;
constexpr uint8_t kUnitAnyDrive = kUnitDrive2000 | kUnitDrive4000 | kUnitDrive6000;

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What follows "-id": decimal digits of 0 to 7 give the ID; anything else is
// refused, with the code that says why (a number out of range, or no digit).
int checkIdText(std::string_view rest, uint8_t& id) {
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && isDigit(c);
    int32_t value = 0;
    int errorPos = 0;
    plat::textToInt(rest, value, errorPos);
    if (digits) {
        if (errorPos != 0 || value > 7) return kCodeIdRange;  // too many digits, or 8 and above
        id = uint8_t(value);
        return 0;
    }
    // A signed or hexadecimal number that lies outside 0 to 7 reads as out
    // of range; every other text (nothing, a blank, a letter, "$6") has no
    // digit to stand on.
    if (errorPos == 0 && (value < 0 || value > 7)) return kCodeIdRange;
    return kCodeIdNotDigit;
}

}  // namespace

void parseCommandLine() {
    Settings.adapterNo = 1;
    Settings.senseLength = 19;
    Settings.inquiryLength = 36;
    Settings.fileName.clear();
    Settings.modeFlags = 0;
    Settings.unitFlags = 0;
    Settings.targetId = 7;

    const int count = plat::paramCount();
    if (count < 1) {
        for (const char* line : kUsage) printClipped(line);
        plat::exitProgram(0);
    }

    int idCode = 0;            // the last -id's refusal, 0 when it gave an ID
    bool nameTooLong = false;  // the last -f name does not fit the settings
    for (int i = 1; i <= count; ++i) {
        const std::string typed = plat::paramStr(i);
        std::string arg = typed;
        if (startsWith(arg, "-f")) nameTooLong = arg.size() > kMaxArgument;
        if (arg.size() > kMaxArgument) arg.resize(kMaxArgument);
        bool known = false;
        for (const ExactOption& option : kExact) {
            if (arg != option.text) continue;
            known = true;
            if (option.adapter != 0) Settings.adapterNo = option.adapter;
            Settings.modeFlags |= option.mode;
            Settings.unitFlags |= option.unit;
        }
        if (startsWith(arg, "-f")) {
            known = true;
            Settings.fileName = std::string_view(arg).substr(2);
        }
        if (startsWith(arg, "-id")) {
            known = true;
            uint8_t id = 0;
            idCode = checkIdText(std::string_view(arg).substr(3), id);
            if (idCode == 0) Settings.targetId = id;
        }
        // Passed over, as ever, but named at the end of the run.
        if (!known) plat::notePassedOver(typed);
    }
    if (Settings.modeFlags & kModeLongInquiry) Settings.inquiryLength = 40;

    int code = 0;
    if ((Settings.modeFlags & kModeAnyMode) == 0) code = 1;
    if ((Settings.modeFlags & kModeAnyFamily) == 0) code = 2;
    if ((Settings.unitFlags & kUnitAnyDrive) == 0) code = 3;
    if (idCode != 0) code = idCode;
    if (nameTooLong) code = kCodeNameTooLong;
    if (code > 0) {
        printClipped("Invalid parameter !");
        printClipped(kInvalid[code]);
        plat::exitProgram(0);
    }
}

void buildLabels() {
    const uint8_t mode = Settings.modeFlags & kModeAnyMode;
    if (mode == kModeTape) {
        modeLabel = " TAVIRO ver 3a20";
    } else if (mode == kModeScsi) {
        modeLabel = " QUENDA ver 3a20";
    } else {
        modeLabel = " Warning!!";
    }

    unitLabel.clear();
    const uint8_t family = Settings.modeFlags & kModeAnyFamily;
    if (family == kModeFamily1) unitLabel = " 2000";
    if (family == kModeFamily2) unitLabel = " 4000";
    if (family == kModeFamily3) unitLabel = " 6000";
    unitLabel.append((Settings.unitFlags & kUnitLoader) ? "Loader" : "Drive");
    if (Settings.modeFlags & kModeTape) unitLabel.append("Tape");
    if (Settings.modeFlags & kModeScsi) unitLabel.append("SCSI");
}
