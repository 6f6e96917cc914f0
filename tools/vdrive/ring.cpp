// SPDX-License-Identifier: MIT
// The command ring: entries taken from the tail to the head, answers written
// back at the tail.
#include "ring.h"

#include "ring_layout.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace vdrive {
namespace {

// Works the ring in two passes inside service(). The first walks next_ up to the kernel's head,
// copies each command out, asks the Device for its answer straight away and parks it in
// outstanding_. The second walks the tail towards next_ and writes the answers that are due into
// the slots there. The kernel moves the head and this code the tail, so each side stores only its
// own index. The ring's geometry is read once, in the constructor, and check() has to accept it
// before service() is called.
constexpr size_t kMbVersion = VD_MB_VERSION;
constexpr size_t kMbFlags = VD_MB_FLAGS;
constexpr size_t kMbCmdrOff = VD_MB_CMDR_OFF;
constexpr size_t kMbCmdrSize = VD_MB_CMDR_SIZE;
constexpr size_t kMbHead = VD_MB_HEAD;
constexpr size_t kMbTail = VD_MB_TAIL;
constexpr size_t kEntryId = VD_HDR_CMD_ID;
constexpr size_t kEntryUflags = VD_HDR_UFLAGS;
constexpr size_t kReqIovCnt = VD_REQ_IOV_CNT;
constexpr size_t kReqCdbOff = VD_REQ_CDB_OFF;
constexpr size_t kReqIov = VD_REQ_IOV;
constexpr size_t kIovBytes = VD_IOV_SIZE;
constexpr size_t kRspStatus = VD_RSP_STATUS;
constexpr size_t kRspReadLen = VD_RSP_READ_LEN;
constexpr size_t kRspSense = VD_RSP_SENSE;
constexpr size_t kTmrType = VD_TMR_TYPE;
constexpr size_t kTmrCount = VD_TMR_COUNT;
constexpr size_t kTmrIds = VD_TMR_IDS;

// One word carries both length and opcode. Entry lengths are multiples of the alignment, which
// leaves the low bits free for the opcode: 0x81 is a command entry (1) of 128 bytes.
uint32_t lengthOf(uint32_t lenOp) { return lenOp & ~uint32_t(VD_OP_MASK); }
uint8_t opOf(uint32_t lenOp) { return uint8_t(lenOp & VD_OP_MASK); }

// Copies bytes instead of casting the pointer, so alignment and aliasing rules do not matter.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::vector<uint8_t> internalFailureSense() {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = 0x04;  // HARDWARE ERROR
    // Byte 7 counts the bytes that follow it: 10 after the first 8 makes the 18 of the vector.
    s[7] = 10;
    s[12] = 0x44;  // internal target failure
    return s;
}

}  // namespace

// The top three bits of the opcode select the length: 0x12 is group 0 and has 6 bytes, 0x28 group
// 1 and 10, 0x88 group 4 and 16. For 0x7F, a byte 7 of 24 gives 32. The result never exceeds
// available, so the caller can copy that many bytes.
size_t cdbLength(const uint8_t* cdb, size_t available) {
    if (available == 0) return 0;
    static constexpr size_t kByGroup[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    size_t n = kByGroup[cdb[0] >> 5];
    if (cdb[0] == 0x7F && available > 7) n = 8 + size_t(cdb[7]);  // variable length
    return std::min(n, available);
}

RingServer::RingServer(uint8_t* base, size_t size, Device& device) : base_(base), size_(size), device_(device) {
    // An area too small to hold the tail field is not read at all; the fields stay zero and
    // check() reports the size.
    if (size_ >= kMbTail + 4) {
        uint16_t f;
        std::memcpy(&f, base_ + kMbFlags, 2);
        flags_ = f;
        cmdrOff_ = load32(kMbCmdrOff);
        cmdrSize_ = load32(kMbCmdrSize);
        // Starting at the tail, not the head, means that entries queued but not answered before
        // this server started are taken now.
        next_ = load32(kMbTail);
    }
}

uint32_t RingServer::load32(size_t at) const {
    // Acquire pairs with the kernel's publishing of the head: once the new head is seen, the
    // entries before it can be read.
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(base_ + at), __ATOMIC_ACQUIRE);
}

void RingServer::store32(size_t at, uint32_t v) {
    // Release makes the answers written before it visible no later than the new tail.
    __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + at), v, __ATOMIC_RELEASE);
}

bool RingServer::inArea(uint64_t offset, uint64_t length) const {
    // Written as a subtraction because offset + length could wrap. In an area of 1000 bytes,
    // offset 900 with length 200 fails, as 200 > 100.
    return offset <= size_ && length <= size_ - offset;
}

std::string RingServer::check() const {
    if (size_ < size_t(VD_MB_SIZE)) return "the shared area is too small for a mailbox";
    uint16_t version;
    std::memcpy(&version, base_ + kMbVersion, 2);
    if (version != VD_MAILBOX_VERSION)
        return "mailbox version " + std::to_string(version) + ", not " + std::to_string(VD_MAILBOX_VERSION);
    if (cmdrOff_ < size_t(VD_MB_SIZE) || cmdrSize_ == 0 || cmdrSize_ % VD_OP_ALIGN != 0 ||
        !inArea(cmdrOff_, cmdrSize_))
        return "the command ring (offset " + std::to_string(cmdrOff_) + ", " + std::to_string(cmdrSize_) +
               " bytes) does not lie within the shared area of " + std::to_string(size_) + " bytes";
    if (next_ >= cmdrSize_) return "the ring's tail lies outside the ring";
    return {};
}

void RingServer::fail(std::string why) {
    // Keeps the first reason only. Once it is set, service() does nothing more.
    if (broken_.empty()) broken_ = std::move(why);
}

bool RingServer::service(int64_t nowMs) {
    if (!broken_.empty()) return false;
    const uint32_t head = load32(kMbHead);
    if (head >= cmdrSize_ || head % VD_OP_ALIGN != 0) {
        fail("the ring's head (" + std::to_string(head) + ") lies outside the ring");
        return false;
    }
    while (next_ != head) {
        const uint32_t lenOp = load32(cmdrOff_ + next_);
        const uint32_t length = lengthOf(lenOp);
        // A length of zero would keep next_ in place for ever, and a longer one than the space
        // left would read past the ring's end.
        if (length == 0 || length > cmdrSize_ - next_) {
            fail("the entry at ring offset " + std::to_string(next_) + " has a length of " +
                 std::to_string(length) + " bytes, which does not fit the ring");
            return false;
        }
        const uint8_t op = opOf(lenOp);
        if ((op == VD_OP_CMD && length < VD_CMD_ENTRY_SIZE) || (op == VD_OP_TMR && length < VD_TMR_IDS)) {
            fail("the " + std::string(op == VD_OP_CMD ? "command" : "task management") + " entry at ring offset " +
                 std::to_string(next_) + " is too short (" + std::to_string(length) + " bytes)");
            return false;
        }
        if (op == VD_OP_PAD) {
            ++counts_.pads;
        } else if (op == VD_OP_CMD) {
            takeCommand(next_, length, nowMs);
        } else if (op == VD_OP_TMR) {
            takeTmr(next_, length, nowMs);
        } else {
            ++counts_.unknownEntries;
        }
        // An entry that ends exactly at the ring's end wraps to 0: in a ring of 4096 bytes, 4032 +
        // 64 gives 0.
        next_ = (next_ + length) % cmdrSize_;
    }

    // Answers go into the command slots at the tail: of the answers due, the
    // one whose command came first.  A kernel that completes out of order
    // takes any command's answer in any command slot; otherwise only the
    // oldest command can be answered.
    const bool anyOrder = (flags_ & VD_FLAG_OOOC) != 0;
    uint32_t tail = load32(kMbTail);
    bool moved = false;
    while (tail != next_) {
        const size_t at = cmdrOff_ + tail;
        const uint32_t lenOp = load32(at);
        const uint32_t length = lengthOf(lenOp);
        const uint8_t op = opOf(lenOp);
        if (op == VD_OP_CMD) {
            auto pick = outstanding_.end();
            // outstanding_ is ordered by arrival, so the first match is the oldest. If A is due at
            // 500 and B at 10, an out-of-order ring gets B's answer in A's slot at 10, and A's
            // later in B's slot. An in-order ring stops at A until 500.
            for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
                if (!it->second.answer.held && it->second.dueMs <= nowMs) {
                    pick = it;
                    break;
                }
                if (!anyOrder) break;
            }
            // With nothing due, the tail stops at this command slot; pads and other entries behind
            // it wait too.
            if (pick == outstanding_.end()) break;
            answerAt(uint32_t(at), pick->second.id, pick->second);
            outstanding_.erase(pick);
        } else if (op != VD_OP_PAD && op != VD_OP_TMR) {
            base_[at + kEntryUflags] |= VD_UFLAG_UNKNOWN_OP;  // handed back as it came
        }
        tail = (tail + length) % cmdrSize_;
        moved = true;
    }
    // Stored once, after all slots are filled, so the kernel never sees a tail beyond an
    // unfinished answer.
    if (moved) store32(kMbTail, tail);
    return moved;
}

// Copies id, CDB, spans and data out of the ring, because the response is later written over the
// request's bytes, possibly by another command's answer.
void RingServer::takeCommand(uint32_t at, uint32_t length, int64_t nowMs) {
    ++counts_.commands;
    const uint8_t* e = base_ + cmdrOff_ + at;
    Outstanding o;
    std::memcpy(&o.id, e + kEntryId, 2);
    o.dueMs = nowMs;
    uint32_t iovCount;
    std::memcpy(&iovCount, e + kReqIovCnt, 4);
    const uint64_t cdbOff = load64(e + kReqCdbOff);

    // The product is taken in 64 bits so that a huge count cannot wrap, and the min keeps the
    // subtraction from going below zero for a short entry.
    bool bad = uint64_t(iovCount) * kIovBytes > length - std::min<uint64_t>(length, kReqIov) || cdbOff >= size_;
    Command c;
    c.id = o.id;
    uint64_t total = 0;
    for (uint32_t i = 0; !bad && i < iovCount; ++i) {
        const Span s{load64(e + kReqIov + i * kIovBytes), load64(e + kReqIov + i * kIovBytes + 8)};
        // A span must also start behind the ring; otherwise answerAt() could copy read data over
        // the mailbox or the entries.
        if (!inArea(s.offset, s.length) || s.offset < uint64_t(cmdrOff_) + cmdrSize_) {
            bad = true;
            break;
        }
        total += s.length;
        o.iov.push_back(s);
    }
    if (!bad && total > UINT32_MAX) bad = true;
    // A malformed command never reaches the device but still gets an entry in outstanding_, since
    // its slot needs an answer. The spans are cleared so that no data is copied.
    if (bad) {
        ++counts_.badCommands;
        o.answer.status = kStatusCheckCondition;
        o.answer.sense = internalFailureSense();
        o.iov.clear();
        outstanding_.emplace(seq_++, std::move(o));
        return;
    }
    const size_t n = cdbLength(base_ + cdbOff, size_ - cdbOff);
    c.cdb.assign(base_ + cdbOff, base_ + cdbOff + n);
    c.dataLength = uint32_t(total);
    o.dataLength = c.dataLength;
    c.dataOut.reserve(total);
    for (const Span& s : o.iov) c.dataOut.insert(c.dataOut.end(), base_ + s.offset, base_ + s.offset + s.length);

    o.answer = device_.command(c, nowMs);
    o.dueMs = nowMs + std::max<int64_t>(0, o.answer.delayMs);
    outstanding_.emplace(seq_++, std::move(o));
}

void RingServer::takeTmr(uint32_t at, uint32_t length, int64_t nowMs) {
    ++counts_.tmrs;
    const uint8_t* e = base_ + cmdrOff_ + at;
    const uint8_t type = e[kTmrType];
    uint32_t count;
    std::memcpy(&count, e + kTmrCount, 4);
    // Limits the count to the ids that fit in the entry: with 8 bytes after kTmrIds there is room
    // for 4, so a count of 9 becomes 4.
    const uint32_t fits = length > kTmrIds ? uint32_t((length - kTmrIds) / 2) : 0;
    count = std::min(count, fits);
    // The commands the function ends get their answer now, whatever they
    // were waiting for; the kernel reports them aborted.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t id;
        std::memcpy(&id, e + kTmrIds + 2 * i, 2);
        for (auto& [seq, o] : outstanding_) {
            if (o.id != id) continue;
            // A fresh Answer also clears held and drops any data, so even a command the drive
            // never answered can now complete.
            o.answer = Answer{};
            o.answer.status = kStatusTaskAborted;
            o.dueMs = nowMs;
        }
    }
    device_.taskManagement(type, nowMs);
}

void RingServer::answerAt(uint32_t at, uint16_t id, Outstanding& o) {
    uint8_t* e = base_ + at;
    // The slot may have carried another command, so the id of the one being answered is written
    // in; the kernel matches the answer by it.
    std::memcpy(e + kEntryId, &id, 2);
    uint8_t uflags = 0;
    const Answer& a = o.answer;
    size_t moved = 0;
    for (const Span& s : o.iov) {
        // Spreads dataIn over the spans in order: 100 bytes into spans of 64 and 64 go as 64 and
        // 36. Data beyond the last span is dropped, and moved counts what was really copied.
        if (moved >= a.dataIn.size()) break;
        const size_t n = std::min<size_t>(s.length, a.dataIn.size() - moved);
        std::memcpy(base_ + s.offset, a.dataIn.data() + moved, n);
        moved += n;
    }
    e[kRspStatus] = a.status;
    // The slot still holds request bytes where the sense goes, so the field is cleared even when
    // there is no sense.
    std::memset(e + kRspSense, 0, VD_SENSE_SIZE);
    if (!a.sense.empty())
        std::memcpy(e + kRspSense, a.sense.data(), std::min<size_t>(a.sense.size(), VD_SENSE_SIZE));
    if (a.readsData && (flags_ & VD_FLAG_READ_LEN)) {
        const uint32_t readLen = uint32_t(moved);
        std::memcpy(e + kRspReadLen, &readLen, 4);
        uflags |= VD_UFLAG_READ_LEN;
    }
    e[kEntryUflags] = uflags;
}

bool RingServer::release() {
    for (auto& [seq, o] : outstanding_) {
        // service() passes over held answers, and in an in-order ring stops at them, so they are
        // replaced before the final call.
        if (o.answer.held) {
            o.answer = Answer{};
            o.answer.status = kStatusCheckCondition;
            o.answer.sense = {0x70, 0, 0x0B, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        }
        o.dueMs = INT64_MIN;
    }
    return service(INT64_MAX);
}

// An overdue answer counts as 0, not as a negative number, which would look like the -1 for none.
// At 100, dues of 150 and 400 give 50.
int64_t RingServer::nextDueMs(int64_t nowMs) const {
    int64_t best = -1;
    for (const auto& [seq, o] : outstanding_) {
        if (o.answer.held) continue;
        const int64_t in = std::max<int64_t>(0, o.dueMs - nowMs);
        if (best < 0 || in < best) best = in;
    }
    return best;
}

}  // namespace vdrive
