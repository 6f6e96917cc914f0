// SPDX-License-Identifier: MIT
// Commands from the ring to the drive model and its answers back.
#include "model_device.h"

#include <string>
#include <utility>

namespace vdrive {

namespace sim = plat::aspi::sim;
using plat::aspi::Direction;

namespace {

// The data direction, which the ring does not carry: from the opcode, as the
// ASPI manager takes it when the request does not say.
Direction directionOf(const Command& c) {
    // An empty CDB counts as opcode 0, which matches neither special case below and leaves the
    // decision to dataLength.
    const uint8_t op = c.cdb.empty() ? 0 : c.cdb[0];
    if (op == sim::kOpWriteBuffer) return Direction::Out;
    if (op == sim::kOpInquiry) return Direction::In;
    return c.dataLength > 0 ? Direction::In : Direction::None;
}

// Two digits a byte with nothing between them: 12 00 24 becomes "120024". No bytes give an empty
// text.
std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

const char* tmrName(uint8_t type) {
    switch (type) {
    case kTmrAbortTask: return "abort task";
    case kTmrAbortTaskSet: return "abort task set";
    case kTmrClearAca: return "clear ACA";
    case kTmrClearTaskSet: return "clear task set";
    case kTmrLunReset: return "logical unit reset";
    case kTmrTargetWarmReset: return "target warm reset";
    case kTmrTargetColdReset: return "target cold reset";
    case kTmrLunResetPr: return "reservation preempted";
    default: return "unknown task management function";
    }
}

}  // namespace

// Sorts an outcome into three cases: no completion becomes a held answer, a host-level error
// becomes CHECK CONDITION with sense made here, and anything else passes on the target's own
// status and data.
Answer answerOf(const sim::SimDrive::Outcome& outcome, bool reads) {
    Answer a;
    if (outcome.kind != sim::SimDrive::Kind::Complete) {
        a.held = true;
        return a;
    }
    // Set before the host status is looked at, so the error answer below waits for the drive's
    // time as well.
    a.delayMs = outcome.latencyMs;
    const plat::aspi::ScsiCompletion& c = outcome.completion;
    if (c.hostStatus != plat::aspi::kHostOk) {
        a.status = kStatusCheckCondition;
        a.sense = sim::senseData(0x05, 0x1A, 0x00);
        return a;
    }
    a.status = c.targetStatus;
    // Sense goes along only with CHECK CONDITION; for other statuses it stays empty and the ring's
    // sense field is zeroed.
    if (a.status == kStatusCheckCondition) a.sense = c.sense;
    a.dataIn = c.dataIn;
    // Lets the ring report a short read: if 512 bytes were asked for and dataIn holds 100, the
    // kernel can be told 100. The error returns above leave it false.
    a.readsData = reads;
    return a;
}

ModelDevice::ModelDevice(sim::DriveDescription desc, bool latency, std::string name, FILE* log)
    : drive_(std::move(desc)), latency_(latency), name_(std::move(name)), log_(log) {}

// Builds the request, runs it on the model at once and returns the finished answer. Nothing sleeps
// here: the delay is only a number, which RingServer turns into a due time.
Answer ModelDevice::command(const Command& c, int64_t nowMs) {
    plat::aspi::ScsiRequest r;
    r.cdb = c.cdb;
    r.direction = directionOf(c);
    r.dataLength = c.dataLength;
    if (r.direction == Direction::Out) r.dataOut = c.dataOut;
    r.senseLength = 96;
    Answer a = answerOf(drive_.execute(r, nowMs), r.direction == Direction::In);
    // Only the waiting is dropped. The model still gets the real nowMs, and a held answer stays
    // held.
    if (!latency_) a.delayMs = 0;
    if (log_) {
        if (a.held)
            std::fprintf(log_, "quenda-vdrive: %s: %s: no answer\n", name_.c_str(), hex(c.cdb).c_str());
        else
            std::fprintf(log_, "quenda-vdrive: %s: %s: status %02X, %zu bytes in, sense %s\n", name_.c_str(),
                         hex(c.cdb).c_str(), a.status, a.dataIn.size(), hex(a.sense).c_str());
        std::fflush(log_);
    }
    return a;
}

// Types 5, 6 and 7 reset the model; the others, such as 1 (abort task) or 128, are only logged,
// since RingServer has already changed the answers of the listed commands.
void ModelDevice::taskManagement(uint8_t tmrType, int64_t nowMs) {
    const bool reset = tmrType == kTmrLunReset || tmrType == kTmrTargetWarmReset || tmrType == kTmrTargetColdReset;
    bool answered = false;
    if (reset) {
        // Whether the drive completed the reset affects only the log line; the unit attention is
        // cleared either way.
        answered = drive_.reset(nowMs).kind == sim::SimDrive::Kind::Complete;
        // The target itself reports the reset to the initiator (06-29:03 on
        // its next command); the drive's own unit attention would be a
        // second one for the same reset.
        drive_.clearUnitAttention();
    }
    if (log_) {
        std::fprintf(log_, "quenda-vdrive: %s: %s%s\n", name_.c_str(), tmrName(tmrType),
                     !reset     ? ""
                     : answered ? ": the drive is reset"
                                : ": the drive does not answer it");
        std::fflush(log_);
    }
}

}  // namespace vdrive
