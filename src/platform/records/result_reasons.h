// SPDX-License-Identifier: MIT
// Why a drive got its result: the one place where the run record's "why"
// and the summary's reason are put into words.  The program decides the
// result word (the screen's " Good", " Changeless", " Fail", or left out),
// and on what it based it; the words of the reason come from what the drive
// went through in the cycle, request by request, as the ASPI manager saw
// them end.  A reason never tells of a step the requests do not show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/services.h"

namespace plat::record {

// One request to a drive, as it ended (or was given up, or is still out).
struct RequestSeen {
    enum class Kind { Inquiry, TestUnitReady, DataWrite, Reprogram, Rewind, Unload, Reset, Other };
    Kind kind = Kind::Other;
    uint8_t opcode = 0;      // CDB byte 0 (0 for a reset)
    uint8_t variant = 0;     // CDB byte 1: the WRITE BUFFER mode, the vendor command's variant
    long long offset = 0;    // a WRITE BUFFER's buffer offset
    bool withdrawn = false;  // the program gave up on it
    bool pending = false;    // posted, not yet ended when the run ended
    uint8_t status = 0, hostStatus = 0, targetStatus = 0;
    std::string sense;  // "KK-AA:QQ-VV", empty without sense data

    bool good() const { return !withdrawn && !pending && status == 1; }
};

// The kind of a SCSI request (ASPI command 2) by its CDB, or of a reset
// (ASPI command 4).
RequestSeen::Kind requestKind(uint8_t aspiCommand, const std::vector<uint8_t>& cdb);

// What the reason is made from.
struct ReasonFacts {
    int id = 0;
    std::string result;                             // "Good", "Changeless", "Fail", "left out", "unfinished"
    ResultBasis basis = ResultBasis::IdentitySame;  // ignored for "unfinished"
    bool tapeMode = false, scsiMode = false;
    bool iscsi = false;  // the transport is iSCSI (a lost connection is a lost session)
    // The transport told of a lost session under the drive: a request that
    // then found no device (it could not log in again) was lost with it.
    bool sessionLost = false;
    std::string runEnd;                 // for "unfinished": how the run ended
    std::vector<RequestSeen> requests;  // this cycle's, to this drive, in order
};

struct Reason {
    std::string text;
    // The reason tells more than the result word does (a failure behind a
    // Changeless, a lost session): the summary shows it even for Good and
    // Changeless.
    bool notable = false;
};

Reason reasonFor(const ReasonFacts& facts);

}  // namespace plat::record
