// SPDX-License-Identifier: MIT
// The numbers both sides of the door agree on: the layout of an ASPI request
// block in conventional memory, its commands and status values, and the
// BIOS scan codes of the keys.  The program writes and reads request blocks
// with them (src/scsi), the ASPI manager reads and completes them
// (platform/aspi/manager.cpp); the keyboard and the terminal's key decoding
// make BIOS keys with them.
#pragma once

#include <cstdint>

namespace plat {

// ---------------------------------------------------------------------------
// An ASPI request block: kSize bytes at a far address the program posts
// to the manager's entry.  Offsets from the block's first byte; multi-byte
// fields are least significant byte first.
namespace srb {

constexpr uint32_t kSize = 103;

// The header every command has.
constexpr uint8_t kCommand = 0;  // one of the commands below
constexpr uint8_t kStatus = 1;   // pending until the request ends; written last
constexpr uint8_t kAdapter = 2;  // host adapter, 0-based
constexpr uint8_t kFlags = 3;    // execute: the direction bits

// The commands.
constexpr uint8_t kHostAdapterInquiry = 0;
constexpr uint8_t kExecuteScsi = 2;
constexpr uint8_t kResetDevice = 4;

// Execute SCSI (and reset device: target and LUN).
constexpr uint8_t kTarget = 8;
constexpr uint8_t kLun = 9;
constexpr uint8_t kDataLength = 10;  // 4 bytes
constexpr uint8_t kSenseLength = 14;
constexpr uint8_t kBuffer = 15;  // far pointer: offset (2 bytes), then segment (2 bytes)
constexpr uint8_t kCdbLength = 23;
constexpr uint8_t kHostStatus = 24;
constexpr uint8_t kTargetStatus = 25;
constexpr uint8_t kCdb = 64;  // the CDB; the sense data follows right behind it
// Sense data starts at kCdb + the CDB length.  Its bytes the program shows:
constexpr uint8_t kSenseKey = 2;    // sense key (low nibble)
constexpr uint8_t kSenseCode = 12;  // additional sense code
constexpr uint8_t kSenseQualifier = 13;
constexpr uint8_t kSenseSpecific = 16;

// The direction bits of kFlags; none of them set: the CDB's opcode decides.
constexpr uint8_t kDirectionBits = 0x18;
constexpr uint8_t kDirectionIn = 0x08;
constexpr uint8_t kDirectionOut = 0x10;
constexpr uint8_t kDirectionNone = 0x18;

// Host adapter inquiry: what the manager fills in.
constexpr uint8_t kAdapterCount = 8;
constexpr uint8_t kAdapterScsiId = 9;
constexpr uint8_t kManagerId = 10;  // 16 characters, blank padded
constexpr uint8_t kAdapterId = 26;  // 16 characters, blank padded
constexpr uint8_t kIdLength = 16;

// kStatus values.  Writing the byte while the request is pending withdraws
// the request.
constexpr uint8_t kPending = 0x00;
constexpr uint8_t kDone = 0x01;
constexpr uint8_t kAborted = 0x02;
constexpr uint8_t kError = 0x04;
constexpr uint8_t kInvalidRequest = 0x80;
constexpr uint8_t kInvalidAdapter = 0x81;
constexpr uint8_t kNoDevice = 0x82;

}  // namespace srb

// ---------------------------------------------------------------------------
// BIOS scan codes: what readKey gives after a 0 for an extended key, and the
// scan code beside the character of an ordinary one.
namespace scan {

constexpr uint8_t kEsc = 1;
constexpr uint8_t kCtrlAt = 3;  // Ctrl-@ (Ctrl-2): character 0
constexpr uint8_t kBackspace = 14;
constexpr uint8_t kTab = 15;
constexpr uint8_t kOpenBrace = 26;
constexpr uint8_t kCloseBrace = 27;
constexpr uint8_t kEnter = 28;
constexpr uint8_t kBackslash = 43;
constexpr uint8_t kF1 = 59;  // F1 to F10: kF1 to kF1 + 9
constexpr uint8_t kHome = 71;
constexpr uint8_t kUp = 72;
constexpr uint8_t kPgUp = 73;
constexpr uint8_t kLeft = 75;
constexpr uint8_t kRight = 77;
constexpr uint8_t kEnd = 79;
constexpr uint8_t kDown = 80;
constexpr uint8_t kPgDn = 81;
constexpr uint8_t kIns = 82;
constexpr uint8_t kDel = 83;
constexpr uint8_t kShiftF1 = 84;  // Shift with F1 to F10
constexpr uint8_t kCtrlF1 = 94;   // Ctrl with F1 to F10
constexpr uint8_t kF11 = 133;
constexpr uint8_t kF12 = 134;
constexpr uint8_t kShiftF11 = 135;
constexpr uint8_t kShiftF12 = 136;
// Alt with a letter (A to Z) and with a digit (0 to 9).
constexpr uint8_t kAltLetter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr uint8_t kAltDigit[10] = {129, 120, 121, 122, 123, 124, 125, 126, 127, 128};

}  // namespace scan
}  // namespace plat
