// SPDX-License-Identifier: MIT
// The kernel's side of a virtual drive's command ring, played by a test: a
// mailbox, a ring and a data area in memory the test owns (a buffer, or a
// file that quenda-vdrive maps), with commands and task management functions
// queued as the kernel queues them: an entry that does not fit before the
// end of the ring is preceded by a padding entry up to the end, and the head
// moves on only when the entry is complete.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ring_layout.h"

namespace support {

class FakeRing {
public:
    static constexpr uint32_t kCmdrOff = VD_MB_SIZE;

    FakeRing(uint8_t* base, size_t size, uint32_t cmdrSize,
             uint16_t flags = VD_FLAG_OOOC | VD_FLAG_READ_LEN | VD_FLAG_TMR)
        : base_(base), size_(size), cmdrSize_(cmdrSize) {
        std::memset(base_, 0, kCmdrOff + cmdrSize_);
        put16(VD_MB_VERSION, VD_MAILBOX_VERSION);
        put16(VD_MB_FLAGS, flags);
        put32(VD_MB_CMDR_OFF, kCmdrOff);
        put32(VD_MB_CMDR_SIZE, cmdrSize_);
    }

    uint8_t* base() const { return base_; }
    size_t size() const { return size_; }
    uint32_t head() const { return get32(VD_MB_HEAD); }
    uint32_t tail() const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(base_ + VD_MB_TAIL), __ATOMIC_ACQUIRE);
    }
    // The first byte of the data area.
    uint64_t data() const { return uint64_t(kCmdrOff) + cmdrSize_; }
    uint64_t padsQueued() const { return pads_; }

    // Queues a SCSI command whose data lies in the spans (offset, length) of
    // the data area.  Returns the entry's offset from the start of the area.
    uint32_t command(uint16_t id, const std::vector<uint8_t>& cdb,
                     const std::vector<std::pair<uint64_t, uint64_t>>& iov) {
        const uint32_t base = align(VD_CMD_ENTRY_SIZE + uint32_t(iov.size()) * VD_IOV_SIZE);
        const uint32_t length = base + align(uint32_t(cdb.size()));
        const uint32_t at = room(length);
        uint8_t* e = base_ + at;
        std::memset(e, 0, length);
        put32(at + VD_HDR_LEN_OP, length | VD_OP_CMD);
        std::memcpy(e + VD_HDR_CMD_ID, &id, 2);
        put32(at + VD_REQ_IOV_CNT, uint32_t(iov.size()));
        put64(at + VD_REQ_CDB_OFF, uint64_t(at) + base);
        for (size_t i = 0; i < iov.size(); ++i) {
            put64(at + VD_REQ_IOV + uint32_t(i) * VD_IOV_SIZE, iov[i].first);
            put64(at + VD_REQ_IOV + uint32_t(i) * VD_IOV_SIZE + 8, iov[i].second);
        }
        std::memcpy(e + base, cdb.data(), cdb.size());
        publish(at, length);
        return at;
    }

    // Queues a task management function that ends the commands ids.
    uint32_t tmr(uint8_t type, const std::vector<uint16_t>& ids) {
        const uint32_t length = align(VD_TMR_IDS + uint32_t(ids.size()) * 2);
        const uint32_t at = room(length);
        std::memset(base_ + at, 0, length);
        put32(at + VD_HDR_LEN_OP, length | VD_OP_TMR);
        base_[at + VD_TMR_TYPE] = type;
        put32(at + VD_TMR_COUNT, uint32_t(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) std::memcpy(base_ + at + VD_TMR_IDS + 2 * i, &ids[i], 2);
        publish(at, length);
        return at;
    }

    // Queues an entry of this length and opcode with nothing else in it, as
    // a kernel with entries unknown here (or a broken one) would.
    uint32_t raw(uint32_t lenOp, uint32_t length) {
        const uint32_t at = room(length);
        std::memset(base_ + at, 0, length);
        put32(at + VD_HDR_LEN_OP, lenOp);
        publish(at, length);
        return at;
    }

    struct Response {
        uint16_t id = 0;
        uint8_t status = 0, uflags = 0;
        uint32_t readLen = 0;
        std::vector<uint8_t> sense;  // the 18 bytes of fixed-format sense
    };
    // The answer user space wrote into the command slot at `at`.
    Response response(uint32_t at) const {
        Response r;
        std::memcpy(&r.id, base_ + at + VD_HDR_CMD_ID, 2);
        r.uflags = base_[at + VD_HDR_UFLAGS];
        r.status = base_[at + VD_RSP_STATUS];
        r.readLen = get32(at + VD_RSP_READ_LEN);
        r.sense.assign(base_ + at + VD_RSP_SENSE, base_ + at + VD_RSP_SENSE + 18);
        return r;
    }

    void put16(size_t at, uint16_t v) { std::memcpy(base_ + at, &v, 2); }
    void put32(size_t at, uint32_t v) { std::memcpy(base_ + at, &v, 4); }
    void put64(size_t at, uint64_t v) { std::memcpy(base_ + at, &v, 8); }
    uint32_t get32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, base_ + at, 4);
        return v;
    }

private:
    static uint32_t align(uint32_t n) { return (n + VD_OP_ALIGN - 1) & ~uint32_t(VD_OP_ALIGN - 1); }

    // Free bytes between the head and the tail (one alignment unit is always
    // kept free, so that a full ring does not look empty).
    uint32_t free() const { return (tail() + cmdrSize_ - head() - VD_OP_ALIGN) % cmdrSize_; }

    // Where an entry of this length goes: a padding entry first when it
    // would run past the end of the ring.
    uint32_t room(uint32_t length) {
        uint32_t head = this->head();
        if (head + length > cmdrSize_) {
            const uint32_t pad = cmdrSize_ - head;
            if (free() < pad + length) throw std::runtime_error("the fake ring is full");
            put32(kCmdrOff + head + VD_HDR_LEN_OP, pad | VD_OP_PAD);
            ++pads_;
            publishHead(0);
            head = 0;
        }
        if (free() < length) throw std::runtime_error("the fake ring is full");
        return kCmdrOff + head;
    }
    void publish(uint32_t at, uint32_t length) { publishHead((at - kCmdrOff + length) % cmdrSize_); }
    void publishHead(uint32_t head) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + VD_MB_HEAD), head, __ATOMIC_RELEASE);
    }

    uint8_t* base_;
    size_t size_;
    uint32_t cmdrSize_;
    uint64_t pads_ = 0;
};

}  // namespace support
