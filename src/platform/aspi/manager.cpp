// SPDX-License-Identifier: MIT
// The ASPI manager.  A request block (103 bytes in conventional memory) is
// read when it is posted; its request goes to the transport; the completion
// is written back into the block (data, sense behind the CDB, host adapter and
// target status) with the status byte last, in release order.
//
// Withdrawal: the program may give up on a request and clear the block's
// status byte before it reuses the block.  The write hook of the shared bytes
// stores that byte under the block's lock and withdraws the request still
// outstanding there (a generation count tells requests apart); a completion
// that arrives afterwards is dropped without touching memory.  Reposting a
// block whose request is still outstanding withdraws it first in the same way.
#include "platform/aspi/manager.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/aspi/factory.h"
#include "platform/aspi/rehearsal.h"
#include "platform/aspi/trace.h"
#include "platform/door.h"
#include "platform/pc/hooks.h"
#include "platform/dos/devices.h"
#include "platform/run_state.h"
#include "platform/services.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/memory.h"
#include "platform/records/run_record.h"

namespace plat::aspi {
namespace {

constexpr uint32_t kMemoryBytes = 0x100000;
constexpr int64_t kStatusReadMs = 10;  // virtual clock time of one status read

// What the manager took from a block when it was posted.
struct Posted {
    uint8_t command = 0, adapter = 0, target = 0, lun = 0;
    uint8_t cdbLength = 0, senseLength = 0;
    uint32_t dataLength = 0;
    uint32_t buffer = 0;  // linear
    Direction direction = Direction::None;
    // The CDB as the block holds it (cdbKept bytes: its length, or none when
    // that does not fit the block).
    uint8_t cdbKept = 0;
    uint8_t cdb[PostLine::kCdbRoom] = {};
    int64_t postedMs = 0;  // platform clock
};

struct Block {
    std::mutex m;
    uint32_t start = 0;
    uint64_t generation = 0;
    bool outstanding = false;
    Posted posted;
};

class Manager : public std::enable_shared_from_this<Manager> {
public:
    Manager(std::unique_ptr<Transport> t, std::string fault)
        : transport_(std::move(t)), fault_(std::move(fault)), virtual_(clock::isVirtual()) {}

    Transport& transport() { return *transport_; }

    void entry(FarPtr argument);
    void onRead(uint32_t linear);
    void onWrite(uint32_t linear, uint8_t value);

private:
    std::shared_ptr<Block> blockAt(uint32_t start, bool create);
    // Writes the completion into the block if gen is still its request;
    // fill (command 0) writes the reply fields first.
    void complete(const std::shared_ptr<Block>& b, uint64_t gen, const ScsiCompletion& c,
                  const std::function<void(uint32_t start)>& fill = nullptr);
    void completeNow(const std::shared_ptr<Block>& b, uint64_t gen, uint8_t status) {
        ScsiCompletion c;
        c.aspiStatus = status;
        complete(b, gen, c);
    }
    CompletionFn completer(const std::shared_ptr<Block>& b, uint64_t gen) {
        std::weak_ptr<Manager> self = weak_from_this();
        return [self, b, gen](const ScsiCompletion& c) {
            if (auto m = self.lock()) m->complete(b, gen, c);
        };
    }
    void hostAdapterInquiry(const std::shared_ptr<Block>& b, uint64_t gen, uint8_t adapter);
    void executeScsi(const std::shared_ptr<Block>& b, uint64_t gen, const Posted& p, const uint8_t* block);

    std::unique_ptr<Transport> transport_;
    std::string fault_;
    bool virtual_;
    std::mutex tableMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<Block>> byStatus_;  // status byte address -> block
    // The addresses in byStatus_, a bit each: most bytes the program stores
    // or reads are no block's status byte, and need no lock to tell.
    std::unique_ptr<std::atomic<uint64_t>[]> statusBits_ { new std::atomic<uint64_t>[ kMemoryBytes / 64 ]() };
    bool isStatus(uint32_t linear) const {
        return linear < kMemoryBytes &&
               (statusBits_[linear / 64].load(std::memory_order_acquire) >> (linear % 64) & 1) != 0;
    }
};

std::mutex gManagerMutex;
std::shared_ptr<Manager> gManager;

// The trace line of a request's end; a completion's with its status.
void traceEndOf(const char* event, const Posted& p, const ScsiCompletion* c, uint32_t start) {
    if (!traceOn()) return;
    EndLine line;
    line.event = event;
    line.command = p.command;
    line.adapter = p.adapter;
    line.target = p.target;
    line.lun = p.lun;
    line.cdb = p.cdb;
    line.cdbLength = p.cdbKept;
    if (c) {
        line.hasStatus = true;
        line.status = c->aspiStatus;
        line.hostStatus = c->hostStatus;
        line.targetStatus = c->targetStatus;
        line.sense = c->sense.data();
        line.senseLength = c->sense.size();
    }
    line.srb = start;
    aspi::traceEnd(line);
}

const char* directionName(Direction d) { return d == Direction::In ? "in" : d == Direction::Out ? "out" : "none"; }

// The direction of a command whose request flags leave it to the command.
Direction directionOf(uint8_t opcode) {
    switch (opcode) {
    case 0x12: return Direction::In;   // INQUIRY
    case 0x3B: return Direction::Out;  // WRITE BUFFER
    default: return Direction::None;
    }
}

// The run record keeps what became of every SCSI command and device reset.
bool recorded(const Posted& p) { return p.command == 2 || p.command == 4; }

record::Phase phaseOf(const Posted& p) {
    record::Phase ph;
    ph.command = p.command;
    ph.adapter = p.adapter;
    ph.target = p.target;
    ph.cdb.assign(p.cdb, p.cdb + p.cdbKept);
    return ph;
}

void notePhase(const Posted& p, const ScsiCompletion* c) {
    if (!recorded(p)) return;
    record::Phase ph = phaseOf(p);
    ph.withdrawn = c == nullptr;
    ph.postedMs = p.postedMs;
    ph.endedMs = clock::nowMs();
    if (c) {
        ph.status = c->aspiStatus;
        ph.hostStatus = c->hostStatus;
        ph.targetStatus = c->targetStatus;
        ph.sense = c->sense;
    }
    record::notePhase(ph);
}

void notePosted(const Posted& p) {
    if (recorded(p)) record::notePosted(phaseOf(p));
}

std::string padded16(std::string s) {
    s.resize(srb::kIdLength, ' ');
    return s;
}

std::shared_ptr<Block> Manager::blockAt(uint32_t start, bool create) {
    std::lock_guard<std::mutex> g(tableMutex_);
    auto it = byStatus_.find(start + srb::kStatus);
    if (it != byStatus_.end()) return it->second;
    if (!create) return nullptr;
    auto b = std::make_shared<Block>();
    b->start = start;
    const uint32_t status = start + srb::kStatus;
    byStatus_[status] = b;
    if (status < kMemoryBytes)
        statusBits_[status / 64].fetch_or(uint64_t(1) << (status % 64), std::memory_order_release);
    return b;
}

void Manager::entry(FarPtr argument) {
    const uint32_t start = linearOf(argument);
    const uint8_t* block = memLinear(start, srb::kSize);  // run-time error 204 outside memory
    auto b = blockAt(start, true);

    Posted p;
    p.command = block[srb::kCommand];
    p.adapter = block[srb::kAdapter];
    if (p.command == srb::kExecuteScsi || p.command == srb::kResetDevice) {
        p.target = block[srb::kTarget];
        p.lun = block[srb::kLun];
    }
    if (p.command == srb::kExecuteScsi) {
        const uint8_t* length = block + srb::kDataLength;
        p.dataLength =
            uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 | uint32_t(length[3]) << 24;
        p.senseLength = block[srb::kSenseLength];
        const uint8_t* buffer = block + srb::kBuffer;
        p.buffer = linearOf(FarPtr{uint16_t(buffer[0] | buffer[1] << 8), uint16_t(buffer[2] | buffer[3] << 8)});
        p.cdbLength = block[srb::kCdbLength];
        const uint8_t flags = block[srb::kFlags] & srb::kDirectionBits;
        p.direction = flags == srb::kDirectionIn     ? Direction::In
                      : flags == srb::kDirectionOut  ? Direction::Out
                      : flags == srb::kDirectionNone ? Direction::None
                                                     : directionOf(block[srb::kCdb]);
        static_assert(PostLine::kCdbRoom == srb::kSize - srb::kCdb);
        if (p.cdbLength <= PostLine::kCdbRoom) {
            p.cdbKept = p.cdbLength;
            std::memcpy(p.cdb, block + srb::kCdb, p.cdbKept);
        }
    }

    p.postedMs = clock::nowMs();

    uint64_t gen;
    bool withdrew = false;
    Posted previous;
    {
        std::lock_guard<std::mutex> g(b->m);
        if (b->outstanding) {
            withdrew = true;
            previous = b->posted;
            traceEndOf("withdraw", previous, nullptr, start);
            notePhase(previous, nullptr);
        }
        gen = ++b->generation;
        b->outstanding = true;
        b->posted = p;
        notePosted(p);
        storeShared(start + srb::kStatus, kPending);
        // The post's record (and its checksum of the data) only when a trace is written.
        if (traceOn()) {
            PostLine line;
            line.command = p.command;
            line.adapter = p.adapter;
            line.target = p.target;
            line.lun = p.lun;
            line.cdbLength = p.cdbKept;
            std::memcpy(line.cdb, p.cdb, p.cdbKept);
            line.dataLength = p.dataLength;
            line.direction = directionName(p.direction);
            if (p.direction == Direction::Out && p.dataLength > 0 &&
                uint64_t(p.buffer) + p.dataLength <= kMemoryBytes) {
                line.hasCrc = true;
                line.crc = crc32(memLinear(p.buffer, p.dataLength), p.dataLength);
            }
            line.srb = start;
            tracePost(line);
        }
    }
    if (withdrew && (previous.command == srb::kExecuteScsi || previous.command == srb::kResetDevice))
        transport_->withdraw(previous.adapter, previous.target);

    switch (p.command) {
    case srb::kHostAdapterInquiry: hostAdapterInquiry(b, gen, p.adapter); break;
    case srb::kExecuteScsi: executeScsi(b, gen, p, block); break;
    case srb::kResetDevice:
        if (p.adapter >= transport_->adapterCount())
            completeNow(b, gen, kInvalidAdapter);
        else
            transport_->resetDevice(p.adapter, p.target, completer(b, gen));
        break;
    default: completeNow(b, gen, kInvalidRequest);
    }
}

void Manager::hostAdapterInquiry(const std::shared_ptr<Block>& b, uint64_t gen, uint8_t adapter) {
    if (fault_ == "hang-inquiry") return;  // never completes (until withdrawn)
    const int count = transport_->adapterCount();
    ScsiCompletion c;
    c.aspiStatus = adapter < count ? kDone : kInvalidAdapter;
    AdapterInfo info;
    if (adapter < count) info = transport_->adapterInfo(adapter);
    complete(b, gen, c, [&](uint32_t start) {
        storeShared(start + srb::kAdapterCount, uint8_t(count));
        if (adapter >= count) return;
        storeShared(start + srb::kAdapterScsiId, info.scsiId);
        const std::string manager = padded16(info.managerId), name = padded16(info.adapterId);
        for (int i = 0; i < srb::kIdLength; ++i) {
            storeShared(start + srb::kManagerId + uint32_t(i), uint8_t(manager[size_t(i)]));
            storeShared(start + srb::kAdapterId + uint32_t(i), uint8_t(name[size_t(i)]));
        }
    });
}

void Manager::executeScsi(const std::shared_ptr<Block>& b, uint64_t gen, const Posted& p, const uint8_t* block) {
    if (p.adapter >= transport_->adapterCount()) return completeNow(b, gen, kInvalidAdapter);
    if (p.cdbLength == 0 || p.cdbLength > 16) return completeNow(b, gen, kInvalidRequest);
    // A length the direction cannot move, or a buffer outside memory.
    if (p.dataLength > 0 && p.direction == Direction::None) return completeNow(b, gen, kInvalidRequest);
    if (p.dataLength > 0 && uint64_t(p.buffer) + p.dataLength > kMemoryBytes)
        return completeNow(b, gen, kInvalidRequest);

    ScsiRequest r;
    r.adapter = p.adapter;
    r.target = p.target;
    r.lun = p.lun;
    r.cdb.assign(block + srb::kCdb, block + srb::kCdb + p.cdbLength);
    r.direction = p.direction;
    r.dataLength = p.dataLength;
    r.senseLength = p.senseLength;
    if (p.direction == Direction::Out && p.dataLength > 0) {
        const uint8_t* data = memLinear(p.buffer, p.dataLength);
        r.dataOut.assign(data, data + p.dataLength);
    }
    transport_->submit(std::move(r), completer(b, gen));
}

void Manager::complete(const std::shared_ptr<Block>& b, uint64_t gen, const ScsiCompletion& c,
                       const std::function<void(uint32_t start)>& fill) {
    std::lock_guard<std::mutex> g(b->m);
    const Posted& p = b->posted;
    if (b->generation != gen || !b->outstanding) {
        // Withdrawn, or a later request holds the block: leave memory alone.
        traceEndOf("stale", p, &c, b->start);
        return;
    }
    const uint32_t start = b->start;
    if (fill) fill(start);
    if (p.command == srb::kExecuteScsi) {
        if (p.direction == Direction::In && !c.dataIn.empty()) {
            const uint32_t n = std::min<uint32_t>(uint32_t(c.dataIn.size()), p.dataLength);
            std::memcpy(memLinear(p.buffer, n), c.dataIn.data(), n);
        }
        const uint32_t senseAt = start + srb::kCdb + p.cdbLength;
        size_t n = std::min<size_t>(c.sense.size(), p.senseLength);
        if (senseAt + n > kMemoryBytes) n = kMemoryBytes - senseAt;
        for (size_t i = 0; i < n; ++i) storeShared(senseAt + uint32_t(i), c.sense[i]);
    }
    if (p.command == srb::kExecuteScsi || p.command == srb::kResetDevice) {
        storeShared(start + srb::kHostStatus, c.hostStatus);
        storeShared(start + srb::kTargetStatus, c.targetStatus);
    }
    traceEndOf("complete", p, &c, start);
    notePhase(p, &c);
    b->outstanding = false;
    storeShared(start + srb::kStatus, c.aspiStatus);
    // The program may sleep in a wait for its requests: it looks again.
    if (!virtual_) core::noteCompletion();
}

void Manager::onRead(uint32_t linear) {
    if (!virtual_) return;
    // No block lock is held here: completions run inside advance.
    if (isStatus(linear)) clock::advance(kStatusReadMs);
}

void Manager::onWrite(uint32_t linear, uint8_t value) {
    if (!isStatus(linear)) return storeShared(linear, value);
    std::shared_ptr<Block> b;
    {
        std::lock_guard<std::mutex> g(tableMutex_);
        auto it = byStatus_.find(linear);
        if (it != byStatus_.end()) b = it->second;
    }
    if (!b) return storeShared(linear, value);
    Posted withdrawn;
    bool withdrew = false;
    {
        std::lock_guard<std::mutex> g(b->m);
        storeShared(linear, value);
        if (b->outstanding) {
            b->outstanding = false;
            ++b->generation;
            withdrew = true;
            withdrawn = b->posted;
            traceEndOf("withdraw", withdrawn, nullptr, b->start);
            notePhase(withdrawn, nullptr);
        }
    }
    // Outside the block's lock: the transport may be delivering to it.
    if (withdrew && (withdrawn.command == srb::kExecuteScsi || withdrawn.command == srb::kResetDevice))
        transport_->withdraw(withdrawn.adapter, withdrawn.target);
}

}  // namespace

bool startManagerWith(std::unique_ptr<Transport> transport, std::string& error) {
    stopManager();
    const Options& o = options();
    const std::string fault = o.aspiFault;
    if (!fault.empty() && fault != "open" && fault != "ioctl" && fault != "close" && fault != "hang-inquiry") {
        error = "quenda: --aspi-fault must be open, ioctl, close or hang-inquiry, not \"" + fault + "\"";
        return false;
    }
    if (!openTrace(o.traceFile, error)) return false;
    if (!transport) return true;  // --aspi=none: no device, so its open fails
    auto m = std::make_shared<Manager>(std::move(transport), fault);
    {
        std::lock_guard<std::mutex> g(gManagerMutex);
        gManager = m;
    }

    CharDevice dev;
    dev.name = kDeviceName;
    dev.open = [fault] { return fault != "open"; };
    dev.ioctlRead = [fault](uint8_t* dest, uint16_t count) {
        if (fault == "ioctl") return false;
        // The entry point: offset low, offset high, segment low, segment high.
        const uint8_t entry[4] = {uint8_t(kEntryPoint.offset), uint8_t(kEntryPoint.offset >> 8),
                                  uint8_t(kEntryPoint.segment), uint8_t(kEntryPoint.segment >> 8)};
        std::memcpy(dest, entry, std::min<size_t>(count, 4));
        return true;
    };
    dev.close = [fault] { return fault != "close"; };
    registerCharDevice(std::move(dev));

    std::weak_ptr<Manager> weak = m;
    registerFarEntry(
        [weak](FarPtr argument) {
            if (auto mm = weak.lock()) mm->entry(argument);
        },
        kEntryPoint);
    setSharedAccessHooks(
        [weak](uint32_t linear) {
            if (auto mm = weak.lock()) mm->onRead(linear);
        },
        [weak](uint32_t linear, uint8_t value) {
            if (auto mm = weak.lock())
                mm->onWrite(linear, value);
            else
                storeShared(linear, value);
        });
    return true;
}

bool startManager(std::string& error) {
    const Options& o = options();
    if (o.rehearse) {
        auto transport = makeRehearsal(o, error);
        if (!transport) return false;
        return startManagerWith(std::move(transport), error);
    }
    if (o.aspi == "none") return startManagerWith(nullptr, error);
    // makeTransport checks --aspi, --clock, --adapters and --drive; a bad one
    // ends the start here, before the device is registered.
    auto transport = makeTransport(o, error);
    if (!transport) return false;
    // Why the program will find no drive on a real bus, said before it
    // looks (held back while the full-screen display runs).
    if (!meansSimulatedBus(o))
        if (const std::string hint = transport->nothingFoundHint(); !hint.empty()) core::reportLine(hint);
    return startManagerWith(std::move(transport), error);
}

std::vector<FoundDevice> presentedDevices() {
    std::shared_ptr<Manager> m;
    {
        std::lock_guard<std::mutex> g(gManagerMutex);
        m = gManager;
    }
    std::vector<FoundDevice> presented;
    if (!m) return presented;
    for (FoundDevice& d : m->transport().foundDevices())
        if (d.target >= 0 && d.leftOut.empty()) presented.push_back(std::move(d));
    return presented;
}

std::string knownSerial(int adapter, int target) {
    std::shared_ptr<Manager> m;
    {
        std::lock_guard<std::mutex> g(gManagerMutex);
        m = gManager;
    }
    return m ? m->transport().knownSerial(adapter, target) : std::string();
}

void stopManager() {
    std::shared_ptr<Manager> m;
    {
        std::lock_guard<std::mutex> g(gManagerMutex);
        m = std::move(gManager);
        gManager.reset();
    }
    if (m) {
        setSharedAccessHooks(nullptr, nullptr);
        m->transport().shutdown();
    }
    closeTrace();
}

}  // namespace plat::aspi
