// SPDX-License-Identifier: MIT
// One simulated tape drive: what it answers to each command, and how long it
// takes.  The transport (sim_transport.cpp) decides when the answer arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/aspi/sim/drive_buffer.h"
#include "platform/aspi/sim/sim_config.h"
#include "platform/aspi/transport.h"

namespace plat::aspi::sim {

// Times, in milliseconds of clock time.
constexpr int64_t kSelectionTimeoutMs = 250;
constexpr int64_t kStatusMs = 2;  // TEST UNIT READY, CHECK CONDITION
constexpr int64_t kInquiryMs = 3;
constexpr int64_t kResetMs = 5;
constexpr int64_t kReprogramCommandMs = 100;
constexpr int64_t kTapeWriteMs = 60000;
constexpr int64_t kRewindMs = 20000;      // from the end of a written tape
constexpr int64_t kShortRewindMs = 1000;  // already at the beginning
constexpr int64_t kUnloadMs = 10000;
constexpr uint32_t kBufferBytes = 1u << 20;
constexpr int kInquiryLength = 40;  // the drive's own INQUIRY data
constexpr int kSenseLength = 18;    // fixed format, additional length 10

// The commands a simulated drive knows (CDB byte 0); every other opcode is
// refused as invalid.
constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpRewind = 0x01;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpLoadUnload = 0x1B;
constexpr uint8_t kOpWriteBuffer = 0x3B;
constexpr uint8_t kOpReprogram = 0xE0;  // vendor: reprogram from the buffer, or write a tape

// Milliseconds a WRITE BUFFER of n bytes takes (about 1 MB/s).
constexpr int64_t writeBufferMs(uint32_t n) { return 2 + int64_t(n) / 1024; }

// Fixed-format sense data: key, ASC, ASCQ and, when sksv, the sense-key
// specific bytes 15-17.
std::vector<uint8_t> senseData(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t b15 = 0, uint8_t b16 = 0,
                               uint8_t b17 = 0);

class SimDrive {
public:
    explicit SimDrive(DriveDescription desc);

    enum class Kind { Complete, NoAnswer, Hang };
    struct Outcome {
        Kind kind = Kind::Complete;
        ScsiCompletion completion;
        int64_t latencyMs = 0;
    };
    // The drive receives a command at clock time nowMs.
    Outcome execute(const ScsiRequest& request, int64_t nowMs);
    // A bus device reset message.
    Outcome reset(int64_t nowMs);
    // Forgets a pending unit attention: the host in front of the drive has
    // reported one of its own for the same event (the kernel's SCSI target
    // does after a logical unit reset).
    void clearUnitAttention() { unitAttention_ = false; }

    const DriveDescription& desc() const { return desc_; }
    const std::string& revision() const { return revision_; }
    const std::string& extra() const { return extra_; }
    // Bytes of the drive's buffer (zeros where nothing was written).
    std::vector<uint8_t> bufferBytes(uint32_t offset, uint32_t length) const {
        return buffer_.bytes(offset, length);
    }

private:
    Outcome good(int64_t ms, std::vector<uint8_t> dataIn = {});
    Outcome check(std::vector<uint8_t> sense, int64_t ms = kStatusMs);
    Outcome noAnswer();
    // true, with out set to CHECK CONDITION and NOT READY sense, when there is
    // no cartridge or it is still loading; false when the medium can be used.
    bool mediumProblem(Outcome& out);
    std::vector<uint8_t> inquiryData(uint8_t lun) const;

    // One handler per command the drive knows, found through the table in
    // sim_drive.cpp; execute has already dealt with what every command shares.
    using Handler = Outcome (SimDrive::*)(const ScsiRequest& r, int64_t nowMs);
    struct Command {
        uint8_t opcode;
        Handler handler;
        bool familyOnly;    // a device of no family refuses it as invalid
        bool inquiryRules;  // answers for every LUN and leaves a unit attention pending
    };
    static const Command* commandFor(uint8_t opcode);
    Outcome inquiry(const ScsiRequest& r, int64_t nowMs);
    Outcome vitalProductData(const ScsiRequest& r);
    Outcome testUnitReady(const ScsiRequest& r, int64_t nowMs);
    Outcome rewind(const ScsiRequest& r, int64_t nowMs);
    Outcome loadUnload(const ScsiRequest& r, int64_t nowMs);
    Outcome writeBuffer(const ScsiRequest& r, int64_t nowMs);
    Outcome vendorReprogram(const ScsiRequest& r, int64_t nowMs);
    Outcome reprogramFromBuffer(int64_t nowMs);
    Outcome writeTape();

    DriveDescription desc_;
    std::string revision_, extra_;
    bool awake_;
    bool cartridge_;
    int loadingLeft_;
    bool unitAttention_ = false;
    bool vanished_ = false;
    bool atBeginning_ = true;
    int64_t busyUntil_ = -1;
    int writeCount_ = 0;
    DriveBuffer buffer_{kBufferBytes};
};

}  // namespace plat::aspi::sim
