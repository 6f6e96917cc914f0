// SPDX-License-Identifier: MIT
// The command ring of one user-space backstore of the kernel's SCSI target,
// worked on in memory: the mailbox at the start of the shared area, the ring
// of command entries behind it, and the data area behind the ring
// (linux/target_core_user.h).  RingServer reads every entry the kernel has
// queued between the tail and the head, hands each command to a Device and
// writes the answers back at the tail.  It knows nothing of how the memory
// was mapped or how the kernel is told (uio.h does that), so a test can lay a
// ring out in an ordinary buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vdrive {

// SCSI status bytes the ring carries.
enum : uint8_t {
    kStatusGood = 0x00,
    kStatusCheckCondition = 0x02,
    kStatusTaskAborted = 0x40,
};

// The task management functions the kernel reports (tmr_type).
enum : uint8_t {
    kTmrUnknown = 0,
    kTmrAbortTask = 1,
    kTmrAbortTaskSet = 2,
    kTmrClearAca = 3,
    kTmrClearTaskSet = 4,
    kTmrLunReset = 5,
    kTmrTargetWarmReset = 6,
    kTmrTargetColdReset = 7,
    kTmrLunResetPr = 128,  // reservation preempted: no reset of the device itself
};

// One SCSI command as the kernel queued it.
struct Command {
    uint16_t id = 0;
    std::vector<uint8_t> cdb;
    uint32_t dataLength = 0;       // the bytes the initiator moves, in or out
    std::vector<uint8_t> dataOut;  // the data the initiator sent (dataLength bytes)
};

// What the device does with a command.
struct Answer {
    bool held = false;  // no answer at all: the command stays with the device
    uint8_t status = kStatusGood;
    std::vector<uint8_t> sense;   // for CHECK CONDITION
    std::vector<uint8_t> dataIn;  // at most dataLength bytes go back
    bool readsData = false;       // a command that reads: dataIn is all that moved, the rest is residue
    int64_t delayMs = 0;          // the answer is due this long after the command came
};

class Device {
public:
    virtual ~Device() = default;
    virtual Answer command(const Command& c, int64_t nowMs) = 0;
    // A task management function reached the device (the kernel has already
    // dealt with the commands it ends).
    virtual void taskManagement(uint8_t tmrType, int64_t nowMs) = 0;
};

class RingServer {
public:
    // base and size: the whole shared area (mailbox, ring and data).
    RingServer(uint8_t* base, size_t size, Device& device);

    // Empty when the mailbox describes a ring this server can work on;
    // otherwise why not.
    std::string check() const;

    // Takes every entry the kernel queued, then writes back every answer due
    // at nowMs.  Returns true when the tail moved (the kernel is to be told).
    // A ring that is broken (an entry that runs out of the ring, a length of
    // zero) stops the server: broken() tells why.
    bool service(int64_t nowMs);

    // Before the server goes: every command gets its answer now, the ones
    // due later as the device decided them, the held ones CHECK CONDITION,
    // ABORTED COMMAND (0B-00:00).  Then the ring holds nothing of this
    // server's, and a server started on it later begins afresh (a command
    // left held would otherwise have its slot taken by another's answer and
    // be lost to it).  Returns true when the tail moved.
    bool release();

    // Milliseconds from nowMs until the next answer falls due; -1 when no
    // answer waits for its time (held commands wait for nothing).
    int64_t nextDueMs(int64_t nowMs) const;

    const std::string& broken() const { return broken_; }
    size_t outstanding() const { return outstanding_.size(); }

    struct Counts {
        uint64_t commands = 0, pads = 0, tmrs = 0, unknownEntries = 0, badCommands = 0;
    };
    const Counts& counts() const { return counts_; }

private:
    struct Span {
        uint64_t offset;  // from the start of the shared area
        uint64_t length;
    };
    struct Outstanding {
        uint16_t id = 0;
        Answer answer;
        int64_t dueMs = 0;
        std::vector<Span> iov;
        uint32_t dataLength = 0;
    };

    uint32_t load32(size_t at) const;
    void store32(size_t at, uint32_t v);
    bool inArea(uint64_t offset, uint64_t length) const;
    // Reads the entry at ring offset `at`; false when the ring is broken.
    bool take(uint32_t at, uint32_t length, uint8_t op, int64_t nowMs);
    void takeCommand(uint32_t at, uint32_t length, int64_t nowMs);
    void takeTmr(uint32_t at, uint32_t length, int64_t nowMs);
    void fail(std::string why);
    // Writes the answer of one due command into the command slot at the tail.
    void answerAt(uint32_t at, uint16_t id, Outstanding& o);

    uint8_t* base_;
    size_t size_;
    Device& device_;
    uint32_t cmdrOff_ = 0, cmdrSize_ = 0;
    uint16_t flags_ = 0;
    uint32_t next_ = 0;                            // the first entry not yet taken
    std::map<uint64_t, Outstanding> outstanding_;  // taken, not yet answered; by arrival
    uint64_t seq_ = 0;
    std::string broken_;
    Counts counts_;
};

// The length of the CDB that starts with this opcode, as the kernel copies it
// into the ring (6, 10, 12 or 16 bytes; variable-length CDBs by their byte 7).
size_t cdbLength(const uint8_t* cdb, size_t available);

}  // namespace vdrive
