// SPDX-License-Identifier: MIT
// The behaviour of a simulated tape drive of one of the three families (or of
// a device of no family), as docs/simulated-bus.md describes it.
#include "platform/aspi/sim/sim_drive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/aspi/sim/image_format.h"

namespace plat::aspi::sim {
namespace {

// The bytes at the start of the buffer that the drive looks at before it
// reprograms itself or writes a tape: the image's header and signature.
constexpr size_t kHeadBytes = image::kTargetKindAt + 4;

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// Sense-key specific bytes with a valid field pointer: in the CDB (cdb true)
// or in the parameter data.
std::vector<uint8_t> fieldSense(uint8_t key, uint8_t asc, uint16_t field, bool cdb) {
    // The first specific byte is 0x80 for a valid field pointer plus 0x40 when it points into the
    // CDB; the other two hold the byte offset, high byte first. A bad CDB byte 2 gives C0 00 02, a
    // bad parameter byte 0 gives 80 00 00.
    return senseData(key, asc, 0, uint8_t(0x80 | (cdb ? 0x40 : 0)), uint8_t(field >> 8), uint8_t(field));
}

}  // namespace

// The vector is always kSenseLength bytes long; execute cuts it to the room the host gave. With
// b15 to b17 left at zero the valid bit is clear, so the host ignores the specific bytes.
std::vector<uint8_t> senseData(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t b15, uint8_t b16, uint8_t b17) {
    std::vector<uint8_t> s(kSenseLength, 0);
    s[0] = 0x70;  // current error, fixed format
    s[2] = key;
    s[7] = kSenseLength - 8;
    s[12] = asc;
    s[13] = ascq;
    s[15] = b15;
    s[16] = b16;
    s[17] = b17;
    return s;
}

namespace {

// Byte i of the request's CDB; a CDB shorter than that reads as zeros.
uint8_t cdbByte(const ScsiRequest& r, size_t i) { return i < r.cdb.size() ? r.cdb[i] : 0; }

// ILLEGAL REQUEST, invalid command operation code.
std::vector<uint8_t> invalidOpcodeSense() { return senseData(0x05, 0x20, 0x00); }
// NOT READY, medium not present.
std::vector<uint8_t> noMediumSense() { return senseData(0x02, 0x3A, 0x00); }
// NOT READY, in process of becoming ready: unlike a missing cartridge, it tells the host that
// polling again is worthwhile.
std::vector<uint8_t> becomingReadySense() { return senseData(0x02, 0x04, 0x01); }

}  // namespace

// The initializers read desc_, not the parameter, which has been moved from by then; desc_ must
// therefore stay the first member declared. Revision and extra are copied because reprogramming
// changes them while desc_ keeps the configured values.
SimDrive::SimDrive(DriveDescription desc)
    : desc_(std::move(desc)),
      revision_(desc_.revision),
      extra_(desc_.extra),
      awake_(!desc_.secondScanOnly),
      cartridge_(!desc_.noCartridge),
      loadingLeft_(desc_.readyAfter) {}

SimDrive::Outcome SimDrive::good(int64_t ms, std::vector<uint8_t> dataIn) {
    Outcome o;
    o.completion.aspiStatus = kDone;
    o.completion.dataIn = std::move(dataIn);
    o.latencyMs = ms;
    return o;
}

SimDrive::Outcome SimDrive::check(std::vector<uint8_t> sense, int64_t ms) {
    Outcome o;
    o.completion.aspiStatus = kError;
    o.completion.targetStatus = kTargetCheckCondition;
    o.completion.sense = std::move(sense);
    o.latencyMs = ms;
    return o;
}

// Gives the same host status and delay that the transport reports for an ID with no drive, so the
// host cannot tell a silent drive from an empty ID.
SimDrive::Outcome SimDrive::noAnswer() {
    Outcome o;
    o.kind = Kind::NoAnswer;
    o.completion.aspiStatus = kError;
    o.completion.hostStatus = kHostSelectionTimeout;
    o.latencyMs = kSelectionTimeoutMs;
    return o;
}

// Only looks: the loading countdown moves in testUnitReady alone, so a host that repeats REWIND
// without TEST UNIT READY never sees the cartridge become ready. out is left untouched when the
// result is false.
bool SimDrive::mediumProblem(Outcome& out) {
    if (!cartridge_) {
        out = check(noMediumSense());
        return true;
    }
    if (loadingLeft_ > 0) {
        out = check(becomingReadySense());
        return true;
    }
    return false;
}

std::vector<uint8_t> SimDrive::inquiryData(uint8_t lun) const {
    const int n = desc_.inquiryBytes >= 0 ? desc_.inquiryBytes : kInquiryLength;
    // At least 40 bytes are allocated even when fewer are configured, so that the fixed-offset
    // copies below stay inside the vector; the resize at the end makes the final length. A
    // configured length above 40 leaves zeros at the tail.
    std::vector<uint8_t> d(size_t(std::max(n, kInquiryLength)), 0);
    d[0] = lun == 0 ? 0x01 : 0x7F;  // sequential access; or: no unit at this LUN
    d[1] = 0x80;                    // removable medium
    d[2] = 0x02;                    // version
    d[3] = 0x02;                    // response data format
    // The additional length counts the bytes after byte 4: 40 bytes give 35, 36 give 31. Below 5
    // it is held at 0 instead of wrapping.
    d[4] = uint8_t(n >= 5 ? n - 5 : 0);
    // These copies take fixed counts and no terminator, so each string must already hold its full,
    // padded width.
    std::memcpy(&d[8], desc_.vendor.data(), 8);
    std::memcpy(&d[16], desc_.product.data(), 16);
    std::memcpy(&d[32], revision_.data(), 4);
    std::memcpy(&d[36], extra_.data(), 4);
    d.resize(size_t(n));
    return d;
}

// The pointer refers to a static table and stays valid; an unknown opcode gives nullptr, which
// execute turns into an invalid opcode error.
const SimDrive::Command* SimDrive::commandFor(uint8_t opcode) {
    static constexpr Command kCommands[] = {
        {kOpTestUnitReady, &SimDrive::testUnitReady, false, false},
        {kOpRewind, &SimDrive::rewind, true, false},
        {kOpInquiry, &SimDrive::inquiry, false, true},
        {kOpLoadUnload, &SimDrive::loadUnload, true, false},
        {kOpWriteBuffer, &SimDrive::writeBuffer, true, false},
        {kOpReprogram, &SimDrive::vendorReprogram, true, false},
    };
    for (const Command& c : kCommands)
        if (c.opcode == opcode) return &c;
    return nullptr;
}

SimDrive::Outcome SimDrive::execute(const ScsiRequest& r, int64_t nowMs) {
    // A silent drive touches no state, so a unit attention set by reprogramming is still pending
    // when it answers again.
    if (!awake_ || vanished_ || nowMs < busyUntil_) return noAnswer();
    const uint8_t op = cdbByte(r, 0);
    // Tested before everything else the drive would answer, so a hanging command neither consumes
    // a unit attention nor gets a late time.
    if (desc_.hang.count(op)) {
        Outcome o;
        o.kind = Kind::Hang;
        return o;
    }

    const Command* command = commandFor(op);
    const bool inquiryRules = command && command->inquiryRules;
    Outcome out;
    // Comes before the unit attention test, so a command to another LUN does not use up the one
    // meant for LUN 0.
    if (r.lun != 0 && !inquiryRules) {
        out = check(senseData(0x05, 0x25, 0x00));  // logical unit not supported
    } else if (!inquiryRules && unitAttention_) {
        // Reported once: the command that meets it is not carried out, and the host has to send it
        // again.
        unitAttention_ = false;
        out = check(senseData(0x06, 0x29, 0x00));  // reset occurred
    } else if (!command || desc_.reject.count(op) || (command->familyOnly && desc_.family == 0)) {
        // The reject set is consulted for INQUIRY too, although INQUIRY skips the two tests above.
        out = check(invalidOpcodeSense());
    } else {
        out = (this->*command->handler)(r, nowMs);
    }
    // Replaces the time of whatever answer was chosen, errors included; the drive's state has
    // already changed at this point.
    if (auto it = desc_.late.find(op); it != desc_.late.end()) out.latencyMs = it->second;
    if (out.completion.sense.size() > r.senseLength) out.completion.sense.resize(r.senseLength);
    // A second limit, apart from the allocation length in the CDB that the INQUIRY handlers apply:
    // this one is the size of the host's own buffer.
    if (out.completion.dataIn.size() > r.dataLength) out.completion.dataIn.resize(r.dataLength);
    return out;
}

SimDrive::Outcome SimDrive::inquiry(const ScsiRequest& r, int64_t) {
    if (cdbByte(r, 1) & 0x01) return vitalProductData(r);
    std::vector<uint8_t> d = inquiryData(r.lun);
    // Only CDB byte 4 is the allocation length here. With 36 the extra bytes 36-39 are dropped;
    // with 0 the command succeeds with no data.
    if (d.size() > cdbByte(r, 4)) d.resize(cdbByte(r, 4));
    return good(kInquiryMs, std::move(d));
}

// INQUIRY with EVPD: the list of pages (00h) and the unit serial number
// (80h); any other page is an invalid CDB field (byte 2).  The allocation
// length is CDB bytes 3-4.
SimDrive::Outcome SimDrive::vitalProductData(const ScsiRequest& r) {
    const uint8_t page = cdbByte(r, 2);
    std::vector<uint8_t> d{uint8_t(r.lun == 0 ? 0x01 : 0x7F), page, 0, 0};
    if (page == 0x00) {
        d.push_back(0x00);
        d.push_back(0x80);
    } else if (page == 0x80) {
        d.reserve(4 + desc_.serial.size());
        for (const char c : desc_.serial) d.push_back(uint8_t(c));
    } else {
        return check(fieldSense(0x05, 0x24, 2, true));
    }
    // Set before the cut below, so a short reply still tells the full length: serial SIMA1ID4
    // makes 12 bytes and a page length of 8, and an allocation of 4 returns the header still
    // saying 8.
    d[3] = uint8_t(d.size() - 4);
    const size_t allocation = size_t(cdbByte(r, 3)) << 8 | cdbByte(r, 4);
    if (d.size() > allocation) d.resize(allocation);
    return good(kInquiryMs, std::move(d));
}

SimDrive::Outcome SimDrive::testUnitReady(const ScsiRequest&, int64_t) {
    if (!cartridge_) return check(noMediumSense());
    if (loadingLeft_ > 0) {
        // With readyAfter 2, two calls report becoming ready and the third succeeds. Calls that
        // execute answers with a unit attention do not get here and do not count.
        --loadingLeft_;
        return check(becomingReadySense());
    }
    return good(kStatusMs);
}

SimDrive::Outcome SimDrive::rewind(const ScsiRequest&, int64_t) {
    Outcome out;
    if (mediumProblem(out)) return out;
    out = good(atBeginning_ ? kShortRewindMs : kRewindMs);
    atBeginning_ = true;
    return out;
}

SimDrive::Outcome SimDrive::loadUnload(const ScsiRequest& r, int64_t) {
    // Load: a cartridge that was ejected has been taken out.
    if (cdbByte(r, 4) & 0x01) return cartridge_ ? good(kStatusMs) : check(noMediumSense());
    Outcome out;
    if (mediumProblem(out)) return out;
    // Unloading includes the rewind: 10000 ms from the beginning of the tape, 30000 ms after a
    // tape was written.
    out = good(kUnloadMs + (atBeginning_ ? 0 : kRewindMs));
    cartridge_ = false;
    atBeginning_ = true;
    return out;
}

// Byte 1 chooses: 0x1A writes a reprogramming tape, 0x1B (family 1 only)
// reprograms from the buffer.
SimDrive::Outcome SimDrive::vendorReprogram(const ScsiRequest& r, int64_t nowMs) {
    if (cdbByte(r, 1) == 0x1A) return writeTape();
    if (cdbByte(r, 1) == 0x1B && desc_.family == 1) return reprogramFromBuffer(nowMs);
    // The field pointer names CDB byte 1. Action 0x1B on family 2 or 3 also ends here; those
    // families reprogram through WRITE BUFFER mode 5.
    return check(fieldSense(0x05, 0x24, 1, true));
}

SimDrive::Outcome SimDrive::writeBuffer(const ScsiRequest& r, int64_t nowMs) {
    const uint8_t* cdb = r.cdb.data();
    uint8_t c[10] = {};
    // Copied into a zeroed array so that a short CDB reads as zeros in the fields below: offset in
    // bytes 3-5, length in bytes 6-8.
    std::memcpy(c, cdb, std::min<size_t>(r.cdb.size(), sizeof c));
    const uint8_t mode = c[1] & 0x1F;
    const uint32_t offset = be24(c + 3);
    const uint32_t length = be24(c + 6);
    if (c[2] != 0) return check(fieldSense(0x05, 0x24, 2, true));  // one buffer only
    if (mode != 2 && mode != 5) return check(fieldSense(0x05, 0x24, 1, true));
    if (mode == 5 && desc_.family == 1) return check(fieldSense(0x05, 0x24, 1, true));
    // A transfer may end exactly at the buffer's end: offset 0xFF000 with length 0x1000 passes,
    // length 0x1001 does not.
    if (uint64_t(offset) + length > kBufferBytes) return check(fieldSense(0x05, 0x24, 3, true));
    if (r.direction != Direction::Out && length != 0) {
        Outcome o = good(kStatusMs);
        o.completion.aspiStatus = kError;
        o.completion.hostStatus = kHostDataOverrun;
        return o;
    }
    if (r.dataLength != length || (length > 0 && r.dataOut.size() < length)) {
        // The drive asks for the parameter list length; the host has another.
        Outcome o = good(writeBufferMs(std::min(length, r.dataLength)));
        o.completion.aspiStatus = kError;
        o.completion.hostStatus = kHostDataOverrun;
        return o;
    }
    if (mode == 2) {
        // Counts only mode 2 commands that passed the checks above. It is raised before the
        // comparisons, so the first write is 1 and a setting of 0 never matches.
        ++writeCount_;
        // A file that shrinks while the program sends it: cut here, before
        // the command completes, so that the program's next read sees it.
        if (writeCount_ == desc_.truncateAfter && ::truncate(desc_.truncateFile.c_str(), desc_.truncateBytes) != 0)
            std::fprintf(stderr, "--drive truncate=: %s: %s\n", desc_.truncateFile.c_str(), std::strerror(errno));
        // The failing write takes its full transfer time but leaves the buffer unchanged.
        if (writeCount_ == desc_.failWrite) {
            const SenseCode& s = desc_.failSense;
            return check(senseData(s.key, s.asc, s.ascq), writeBufferMs(length));
        }
        buffer_.write(offset, r.dataOut.data(), length);
        return good(writeBufferMs(length));
    }
    // Mode 5, download and save: data given with it lands first.
    buffer_.write(offset, r.dataOut.data(), length);
    uint8_t b[kHeadBytes];
    // Read back from the buffer rather than from this command's data, because the image may have
    // come in earlier mode 2 writes and this command may carry none.
    buffer_.read(0, b, sizeof b);
    if (std::memcmp(b, image::kMark.data(), image::kMark.size()) == 0) return reprogramFromBuffer(nowMs);
    if (image::familyOfSignature(be32(b + image::kSignatureAt)) != 0) return writeTape();
    return check(fieldSense(0x05, 0x26, 0, false), kReprogramCommandMs);
}

SimDrive::Outcome SimDrive::reprogramFromBuffer(int64_t nowMs) {
    uint8_t b[kHeadBytes];
    buffer_.read(0, b, sizeof b);
    // The drive looks the image over before it answers, good or not.
    if (std::memcmp(b, image::kMark.data(), image::kMark.size()) != 0)
        return check(fieldSense(0x05, 0x26, 0, false), kReprogramCommandMs);  // not an image
    if (b[image::kFamilyAt] != uint8_t('0' + desc_.family))                   // another family
        return check(fieldSense(0x05, 0x26, uint16_t(image::kFamilyAt), false), kReprogramCommandMs);
    // All checks come before the first change of state, so a refused image leaves the drive as it
    // was. The field pointer gives the exact offset of the first byte that is not printable ASCII.
    for (size_t i = 0; i < image::kRevisionLength; ++i) {
        uint8_t ch = b[image::kRevisionAt + i];
        if (ch < 0x20 || ch > 0x7E)
            return check(fieldSense(0x05, 0x26, uint16_t(image::kRevisionAt + i), false), kReprogramCommandMs);
    }
    // With keepRev the command still succeeds and the drive still goes busy, but it comes back
    // with its old revision.
    if (!desc_.keepRev)
        revision_.assign(reinterpret_cast<const char*>(b + image::kRevisionAt), image::kRevisionLength);
    if (desc_.newExtra) extra_ = *desc_.newExtra;
    unitAttention_ = true;
    vanished_ = desc_.vanish;
    // The busy time starts when the command completes: accepted at 5000 with the default 20000, it
    // is answered at 5100 and the drive is silent until 25100.
    busyUntil_ = nowMs + kReprogramCommandMs + desc_.busyMs;
    return good(kReprogramCommandMs);
}

SimDrive::Outcome SimDrive::writeTape() {
    Outcome out;
    if (mediumProblem(out)) return out;
    // DATA PROTECT, write protected. Tested after the cartridge and before the image, so a
    // protected tape hides a bad image.
    if (desc_.writeProtect) return check(senseData(0x07, 0x27, 0x00));
    uint8_t b[kHeadBytes];
    buffer_.read(0, b, sizeof b);
    const uint32_t signature = be32(b + image::kSignatureAt);
    const uint32_t kind = be32(b + image::kTargetKindAt);
    if (image::familyOfSignature(signature) != desc_.family)
        return check(fieldSense(0x05, 0x26, uint16_t(image::kSignatureAt), false), kReprogramCommandMs);
    const bool kindOk =
        desc_.family == 1 ? kind == 0 : (kind == image::kKindDrive || kind == image::kKindAutoloader);
    if (!kindOk) return check(fieldSense(0x05, 0x26, uint16_t(image::kTargetKindAt), false), kReprogramCommandMs);
    // Without a tape file the write is only pretended, with the same time and result.
    if (!desc_.tapeFile.empty()) {
        bool ok = false;
        if (FILE* f = std::fopen(desc_.tapeFile.c_str(), "wb")) {
            std::vector<uint8_t> group(image::kGroup);
            ok = true;
            for (int g = 0; ok && g <= image::groupsOfFamily(desc_.family); ++g) {
                buffer_.read(image::kGroupOffsets[g], group.data(), image::kGroup);
                ok = std::fwrite(group.data(), 1, image::kGroup, f) == image::kGroup;
            }
            // fclose stands first so that the file is closed even after a failed write, and so
            // that an error while flushing counts as a failure.
            ok = std::fclose(f) == 0 && ok;
        }
        if (!ok) return check(senseData(0x03, 0x0C, 0x00), kTapeWriteMs);  // write error
    }
    // Makes the next rewind or unload take the long time.
    atBeginning_ = false;
    return good(kTapeWriteMs);
}

// A busy or vanished drive ignores the reset, and the transport then leaves its pending requests
// alone. Otherwise the reset wakes a drive that was silent from the start; cartridge, loading
// countdown, buffer and write count are kept.
SimDrive::Outcome SimDrive::reset(int64_t nowMs) {
    if (vanished_ || nowMs < busyUntil_) return noAnswer();
    awake_ = true;
    unitAttention_ = true;
    return good(kResetMs);
}

}  // namespace plat::aspi::sim
