// SPDX-License-Identifier: MIT
// The virtual drive's ring server against a ring the test lays out in memory
// as the kernel does, with the drive model of the simulated bus behind it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model_device.h"
#include "platform/aspi/sim/image_format.h"
#include "platform/aspi/sim/sim_config.h"
#include "ring.h"
#include "ring_layout.h"
#include "support/cdb.h"
#include "support/fake_ring.h"

namespace {

namespace sim = plat::aspi::sim;
using support::Bytes;
using support::cdb6;
using support::FakeRing;
using support::senseCode;
using support::writeBufferCdb;
using Iov = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint16_t kAllFlags = VD_FLAG_OOOC | VD_FLAG_READ_LEN | VD_FLAG_TMR;
constexpr uint32_t kDataBytes = 64 * 1024;

sim::DriveDescription described(const std::string& text) {
    sim::DriveDescription d;
    std::string error;
    EXPECT_TRUE(sim::parseDrive(text, d, error)) << error;
    return d;
}

Bytes inquiryCdb(uint8_t allocation) { return cdb6(0x12, 0, allocation); }
const Bytes kTestUnitReady = cdb6(0x00);

// A ring in a buffer, served by one drive of the model.
struct Bench {
    // latency: answers wait for the drive's time (otherwise they are due at once).
    explicit Bench(const std::string& text, uint32_t cmdrSize = 4096, uint16_t flags = kAllFlags,
                   bool latency = false)
        : memory((FakeRing::kCmdrOff + cmdrSize + kDataBytes) / 8),
          ring(bytes(), memory.size() * 8, cmdrSize, flags),
          device(described(text), latency),
          server(bytes(), memory.size() * 8, device) {}

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(memory.data()); }
    void put(uint64_t offset, const Bytes& b) { std::copy(b.begin(), b.end(), bytes() + offset); }
    Bytes get(uint64_t offset, size_t n) { return Bytes(bytes() + offset, bytes() + offset + n); }
    // Everything the ring holds is taken; true when the tail caught up with the head.
    bool serve(int64_t nowMs) {
        server.service(nowMs);
        return ring.tail() == ring.head();
    }

    std::vector<uint64_t> memory;  // 8-byte aligned, as the kernel's pages are
    FakeRing ring;
    vdrive::ModelDevice device;
    vdrive::RingServer server;
};

std::string text(const Bytes& b, size_t from, size_t n) {
    return std::string(b.begin() + long(from), b.begin() + long(from + n));
}

TEST(RingServer, CommandsThatWrapTheRingAreAnsweredAcrossThePadding) {
    // 136-byte INQUIRY entries in a ring of 1,024: every eighth needs a
    // padding entry to the end of the ring first.  Some rounds queue three
    // commands before the server looks, so that it takes a wrap in one go.
    Bench b("4:KMT-6000", 1024);
    uint16_t id = 1;
    for (int round = 0; round < 12; ++round) {
        std::vector<std::pair<uint32_t, uint16_t>> sent;
        const int batch = round % 2 ? 3 : 1;
        for (int i = 0; i < batch; ++i, ++id) {
            const uint64_t data = b.ring.data() + 64 * i;
            sent.push_back({b.ring.command(id, inquiryCdb(40), Iov{{data, 40}}), id});
        }
        ASSERT_TRUE(b.serve(0)) << "round " << round;
        for (size_t i = 0; i < sent.size(); ++i) {
            const auto r = b.ring.response(sent[i].first);
            EXPECT_EQ(r.id, sent[i].second);
            EXPECT_EQ(r.status, vdrive::kStatusGood);
            EXPECT_EQ(r.readLen, 40u);
            EXPECT_EQ(text(b.get(b.ring.data() + 64 * i, 40), 8, 32), "KESTREL KMT-6000        01000001");
        }
    }
    EXPECT_GE(b.ring.padsQueued(), 3u);
    EXPECT_EQ(b.server.counts().pads, b.ring.padsQueued());
    EXPECT_EQ(b.server.counts().commands, uint64_t(id - 1));
    EXPECT_TRUE(b.server.broken().empty()) << b.server.broken();
}

TEST(RingServer, DataSpreadOverSeveralIovecsIsGatheredAndScattered) {
    Bench b("4:KMT-6000");
    const uint64_t d = b.ring.data();
    // Out: 10,000 bytes of WRITE BUFFER in three pieces far apart in the data area.
    Bytes sent(10000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 3);
    const Iov pieces{{d + 0, 4096}, {d + 8192, 4096}, {d + 20000, 1808}};
    size_t from = 0;
    for (const auto& [offset, length] : pieces) {
        b.put(offset, Bytes(sent.begin() + long(from), sent.begin() + long(from + length)));
        from += length;
    }
    const uint32_t write = b.ring.command(1, writeBufferCdb(2, 0x100, 10000), pieces);
    // In: INQUIRY data back into 16 + 16 + 8 bytes, in reverse order of address.
    const Iov back{{d + 40000, 16}, {d + 30000, 16}, {d + 25000, 8}};
    const uint32_t inquiry = b.ring.command(2, inquiryCdb(40), back);
    ASSERT_TRUE(b.serve(1000));

    EXPECT_EQ(b.ring.response(write).status, vdrive::kStatusGood);
    EXPECT_EQ(b.device.drive().bufferBytes(0x100, 10000), sent);
    EXPECT_EQ(b.ring.response(write).uflags & VD_UFLAG_READ_LEN, 0) << "a write has no read length";
    const auto r = b.ring.response(inquiry);
    EXPECT_EQ(r.readLen, 40u);
    EXPECT_NE(r.uflags & VD_UFLAG_READ_LEN, 0);
    Bytes got = b.get(d + 40000, 16);
    for (const Bytes& more : {b.get(d + 30000, 16), b.get(d + 25000, 8)})
        got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got[0], 0x01) << "sequential access";
    EXPECT_EQ(text(got, 8, 32), "KESTREL KMT-6000        01000001");
}

TEST(RingServer, AShortReadTellsTheLengthReadWhenTheKernelTakesIt) {
    // INQUIRY with room for 255 bytes: the drive gives 40 (inquiry-bytes=
    // makes it fewer); the rest is residue.  A kernel without the read
    // length capability gets no flag.
    struct Case {
        const char* drive;
        uint16_t flags;
        bool flagged;
        uint32_t readLen;
    } cases[] = {
        {"1:KMT-2000", kAllFlags, true, 40},
        {"1:KMT-2000,inquiry-bytes=0", kAllFlags, true, 0},
        {"1:KMT-2000,inquiry-bytes=20", kAllFlags, true, 20},
        {"1:KMT-2000", VD_FLAG_OOOC, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        Bench b(c.drive, 4096, c.flags);
        const uint32_t at = b.ring.command(9, inquiryCdb(255), Iov{{b.ring.data(), 255}});
        ASSERT_TRUE(b.serve(0));
        const auto r = b.ring.response(at);
        EXPECT_EQ((r.uflags & VD_UFLAG_READ_LEN) != 0, c.flagged);
        if (c.flagged) {
            EXPECT_EQ(r.readLen, c.readLen);
        }
    }
}

TEST(RingServer, ACommandTheDriveDoesNotKnowIsCheckConditionInvalidOpcode) {
    struct Case {
        const char* drive;
        Bytes cdb;
        uint32_t dataLength;
    } cases[] = {
        {"4:KMT-6000", {0x4D, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 64},  // LOG SENSE
        {"4:KMT-6000", {0x08, 0, 0, 0, 1, 0}, 512},              // READ(6)
        {"4:KMT-6000", {0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"4:KMT-6000,reject=E0", {0xE0, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"3:other", writeBufferCdb(2, 0, 16), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drive) + " opcode " + std::to_string(c.cdb[0]));
        Bench b(c.drive);
        const Iov iov = c.dataLength ? Iov{{b.ring.data(), c.dataLength}} : Iov{};
        const uint32_t at = b.ring.command(3, c.cdb, iov);
        ASSERT_TRUE(b.serve(0));
        const auto r = b.ring.response(at);
        EXPECT_EQ(r.status, vdrive::kStatusCheckCondition);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(senseCode(r.sense), "05-20:00");
    }
}

TEST(RingServer, AWriteBufferWhoseTransferIsNotItsLengthIsAParameterListLengthError) {
    Bench b("4:KMT-6000");
    const uint32_t shorter = b.ring.command(1, writeBufferCdb(2, 0, 100), Iov{{b.ring.data(), 50}});
    const uint32_t none = b.ring.command(2, writeBufferCdb(2, 0, 100), Iov{});
    ASSERT_TRUE(b.serve(0));
    for (uint32_t at : {shorter, none}) {
        EXPECT_EQ(b.ring.response(at).status, vdrive::kStatusCheckCondition);
        EXPECT_EQ(senseCode(b.ring.response(at).sense), "05-1A:00");
    }
    EXPECT_EQ(b.device.drive().bufferBytes(0, 50), Bytes(50, 0)) << "nothing is stored";
}

// Reprograms the bench's drive from a small image of revision 0200 through
// the ring, at nowMs; the drive then has a unit attention pending.
void reprogram(Bench& b, int64_t nowMs) {
    Bytes image(512, 0x5A);
    const std::string header = std::string(plat::aspi::image::kMark) + "3" + "0200";
    std::copy(header.begin(), header.end(), image.begin());
    const uint64_t d = b.ring.data() + 32768;
    b.put(d, image);
    b.ring.command(100, writeBufferCdb(2, 0, 512), Iov{{d, 512}});
    const uint32_t save = b.ring.command(101, writeBufferCdb(5, 0, 0), {});
    ASSERT_TRUE(b.serve(nowMs));
    ASSERT_EQ(b.ring.response(save).status, vdrive::kStatusGood);
}

TEST(RingServer, AResetByTaskManagementLeavesTheUnitAttentionToTheTarget) {
    // After reprogramming the drive has a unit attention pending.  A reset
    // of the logical unit or the target resets the drive, and the kernel's
    // target reports the reset to the initiator itself (06-29:03), so the
    // drive's own is dropped: the initiator sees one, as on the simulated
    // bus.  Other functions leave it.
    struct Case {
        uint8_t tmr;
        bool resets;
    } cases[] = {
        {vdrive::kTmrLunReset, true},    {vdrive::kTmrTargetWarmReset, true}, {vdrive::kTmrTargetColdReset, true},
        {vdrive::kTmrAbortTask, false},  {vdrive::kTmrAbortTaskSet, false},   {vdrive::kTmrClearTaskSet, false},
        {vdrive::kTmrLunResetPr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("task management function " + std::to_string(c.tmr));
        Bench b("4:KMT-6000,busy-ms=0");
        reprogram(b, 0);
        b.ring.tmr(c.tmr, {});
        const uint32_t inquiry = b.ring.command(2, inquiryCdb(40), Iov{{b.ring.data(), 40}});
        const uint32_t first = b.ring.command(3, kTestUnitReady, {});
        const uint32_t second = b.ring.command(4, kTestUnitReady, {});
        ASSERT_TRUE(b.serve(200)) << "the tail moves past the task management entry";
        EXPECT_EQ(b.server.counts().tmrs, 1u);
        EXPECT_EQ(b.ring.response(inquiry).status, vdrive::kStatusGood);
        EXPECT_EQ(text(b.get(b.ring.data(), 40), 32, 4), "0200");
        if (c.resets) {
            EXPECT_EQ(b.ring.response(first).status, vdrive::kStatusGood);
        } else {
            EXPECT_EQ(b.ring.response(first).status, vdrive::kStatusCheckCondition);
            EXPECT_EQ(senseCode(b.ring.response(first).sense), "06-29:00");
        }
        EXPECT_EQ(b.ring.response(second).status, vdrive::kStatusGood);
    }
}

TEST(RingServer, ASecondScanOnlyDriveAnswersAfterTheReset) {
    Bench b("2:KMT-4000,second-scan-only");
    b.ring.command(1, inquiryCdb(40), Iov{{b.ring.data(), 40}});
    b.serve(0);
    EXPECT_EQ(b.server.outstanding(), 1u) << "no answer before the reset";
    b.ring.tmr(vdrive::kTmrLunReset, {1});
    const uint32_t again = b.ring.command(2, inquiryCdb(40), Iov{{b.ring.data() + 64, 40}});
    ASSERT_TRUE(b.serve(10));
    EXPECT_EQ(b.server.outstanding(), 0u);
    EXPECT_EQ(b.ring.response(again).id, 2);
    EXPECT_EQ(b.ring.response(again).status, vdrive::kStatusGood);
    EXPECT_EQ(text(b.get(b.ring.data() + 64, 40), 16, 8), "KMT-4000");
}

TEST(RingServer, AHeldCommandIsAnsweredWhenATaskManagementFunctionEndsIt) {
    // hang=00: TEST UNIT READY gets no answer.  The INQUIRY behind it is
    // answered in its slot (the kernel completes out of order); the abort
    // answers the held command in the next one.
    Bench b("4:KMT-6000,hang=00");
    const uint32_t held = b.ring.command(7, kTestUnitReady, {});
    const uint32_t inquiry = b.ring.command(8, inquiryCdb(40), Iov{{b.ring.data(), 40}});
    EXPECT_FALSE(b.serve(0));
    EXPECT_EQ(b.ring.response(held).id, 8) << "the INQUIRY's answer is in the first command slot";
    EXPECT_EQ(b.ring.response(held).status, vdrive::kStatusGood);
    EXPECT_EQ(b.ring.tail(), inquiry - FakeRing::kCmdrOff);
    EXPECT_EQ(b.server.outstanding(), 1u);
    EXPECT_EQ(b.server.nextDueMs(0), -1) << "a held command waits for no time";

    b.ring.tmr(vdrive::kTmrAbortTask, {7});
    ASSERT_TRUE(b.serve(5000));
    EXPECT_EQ(b.ring.response(inquiry).id, 7);
    EXPECT_EQ(b.ring.response(inquiry).status, vdrive::kStatusTaskAborted);
    EXPECT_EQ(b.server.outstanding(), 0u);
}

TEST(RingServer, ReleasingLeavesAWholeRingForTheNextServer) {
    // A held command overtaken by others, and one whose answer is still to
    // come: released, every command has its answer, and a new server on the
    // same ring finds nothing of the old one's to take again.
    Bench b("4:KMT-6000,hang=00,late=12:60000", 4096, kAllFlags, true);
    b.ring.command(1, kTestUnitReady, {});
    b.ring.command(2, writeBufferCdb(2, 0, 16), Iov{{b.ring.data(), 16}});
    b.ring.command(3, inquiryCdb(40), Iov{{b.ring.data() + 64, 40}});
    b.serve(0);
    b.serve(10);
    ASSERT_EQ(b.server.outstanding(), 2u);
    EXPECT_TRUE(b.server.release());
    EXPECT_EQ(b.ring.tail(), b.ring.head());
    EXPECT_EQ(b.server.outstanding(), 0u);
    std::map<uint16_t, FakeRing::Response> byId;
    for (uint32_t at = FakeRing::kCmdrOff, n = 0; n < 3; ++n) {
        const auto r = b.ring.response(at);
        byId[r.id] = r;
        at += b.ring.get32(at) & ~uint32_t(VD_OP_MASK);
    }
    ASSERT_EQ(byId.size(), 3u);
    EXPECT_EQ(byId[1].status, vdrive::kStatusCheckCondition);
    EXPECT_EQ(senseCode(byId[1].sense), "0B-00:00");
    EXPECT_EQ(byId[3].status, vdrive::kStatusGood) << "a late answer goes as the drive decided it";
    EXPECT_EQ(byId[3].readLen, 40u);

    vdrive::ModelDevice other(described("4:KMT-6000"), false);
    vdrive::RingServer next(b.bytes(), b.memory.size() * 8, other);
    EXPECT_FALSE(next.service(0));
    EXPECT_EQ(next.counts().commands, 0u);
}

TEST(RingServer, WithoutOutOfOrderCompletionAHeldCommandHoldsTheOnesBehindIt) {
    Bench b("4:KMT-6000,hang=00", 4096, VD_FLAG_READ_LEN | VD_FLAG_TMR);
    const uint32_t held = b.ring.command(7, kTestUnitReady, {});
    const uint32_t inquiry = b.ring.command(8, inquiryCdb(40), Iov{{b.ring.data(), 40}});
    EXPECT_FALSE(b.serve(0));
    EXPECT_EQ(b.ring.tail(), held - FakeRing::kCmdrOff) << "nothing is answered past the held command";
    b.ring.tmr(vdrive::kTmrAbortTask, {7});
    ASSERT_TRUE(b.serve(1));
    EXPECT_EQ(b.ring.response(held).id, 7);
    EXPECT_EQ(b.ring.response(held).status, vdrive::kStatusTaskAborted);
    EXPECT_EQ(b.ring.response(inquiry).id, 8);
    EXPECT_EQ(b.ring.response(inquiry).status, vdrive::kStatusGood);
}

TEST(RingServer, AnswersComeWhenTheModelSaysTheDriveGivesThem) {
    // 2,048 bytes of WRITE BUFFER take the drive 4 ms; late=00:500 makes TEST
    // UNIT READY take 500 ms.  The later command's earlier answer goes first.
    Bench b("4:KMT-6000,late=00:500", 4096, kAllFlags, true);
    const uint32_t slow = b.ring.command(1, kTestUnitReady, {});
    const uint32_t fast = b.ring.command(2, writeBufferCdb(2, 0, 2048), Iov{{b.ring.data(), 2048}});
    EXPECT_FALSE(b.serve(100));
    EXPECT_EQ(b.ring.tail(), slow - FakeRing::kCmdrOff);
    EXPECT_EQ(b.server.nextDueMs(100), 4);
    EXPECT_FALSE(b.serve(103));
    EXPECT_FALSE(b.serve(104));
    EXPECT_EQ(b.ring.response(slow).id, 2);
    EXPECT_EQ(b.server.nextDueMs(104), 496);
    EXPECT_FALSE(b.serve(599));
    ASSERT_TRUE(b.serve(600));
    EXPECT_EQ(b.ring.response(fast).id, 1);
}

TEST(RingServer, ReprogrammingThroughTheRingShowsTheNewRevisionAfterTheResetScan) {
    // An image header in two WRITE BUFFER mode 2 chunks, then mode 5: the
    // drive reprograms itself, answers nothing while busy, and after the
    // reset shows revision 0200 (the reset's unit attention is the
    // target's to report).
    Bench b("4:KMT-6000,busy-ms=1000");
    Bytes image(512, 0x5A);
    const std::string header = std::string(plat::aspi::image::kMark) + "3" + "0200";
    std::copy(header.begin(), header.end(), image.begin());
    const uint64_t d = b.ring.data();
    b.put(d, Bytes(image.begin(), image.begin() + 256));
    b.put(d + 4096, Bytes(image.begin() + 256, image.end()));
    b.ring.command(1, writeBufferCdb(2, 0, 256), Iov{{d, 256}});
    b.ring.command(2, writeBufferCdb(2, 256, 256), Iov{{d + 4096, 256}});
    const uint32_t save = b.ring.command(3, writeBufferCdb(5, 0, 0), {});
    ASSERT_TRUE(b.serve(1000));
    EXPECT_EQ(b.ring.response(save).status, vdrive::kStatusGood);

    b.ring.command(4, inquiryCdb(40), Iov{{d + 8192, 40}});
    EXPECT_FALSE(b.serve(1500));
    EXPECT_EQ(b.server.outstanding(), 1u) << "busy: no answer";

    b.ring.tmr(vdrive::kTmrLunReset, {4});
    const uint32_t tur = b.ring.command(5, kTestUnitReady, {});
    const uint32_t inquiry = b.ring.command(6, inquiryCdb(40), Iov{{d + 12288, 40}});
    ASSERT_TRUE(b.serve(2200));
    EXPECT_EQ(b.server.outstanding(), 0u);
    // Slots are handed out in order of the answers: the aborted INQUIRY's
    // answer sits in the first free one, so look the answers up by id.
    std::map<uint16_t, FakeRing::Response> byId;
    for (uint32_t at : {tur, inquiry}) byId[b.ring.response(at).id] = b.ring.response(at);
    ASSERT_TRUE(byId.count(5) && byId.count(6));
    EXPECT_EQ(byId[5].status, vdrive::kStatusGood);
    EXPECT_EQ(byId[6].status, vdrive::kStatusGood);
    EXPECT_EQ(text(b.get(d + 12288, 40), 32, 4), "0200");
    EXPECT_EQ(b.device.drive().revision(), "0200");
}

TEST(RingServer, ABrokenRingStopsTheServerAndSaysWhy) {
    struct Case {
        const char* what;
        uint32_t lenOp, length;  // of an entry queued raw
        uint32_t head;           // or, when not 0, a head written as is
    } cases[] = {
        {"an entry of length 0", VD_OP_CMD, 8, 0},
        {"an entry that runs past the end of the ring", 8192 | VD_OP_CMD, 8, 0},
        {"a head that is not aligned", 0, 0, 12},
        {"a command entry too short for its answer", 64 | VD_OP_CMD, 64, 0},
        {"a task management entry too short for its count", 16 | VD_OP_TMR, 16, 0},
        {"a head outside the ring", 0, 0, 4096 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b("4:KMT-6000");
        if (c.head) {
            b.ring.put32(VD_MB_HEAD, c.head);
        } else {
            b.ring.raw(c.lenOp, c.length);
        }
        EXPECT_FALSE(b.server.service(0));
        EXPECT_NE(b.server.broken().find("ring"), std::string::npos) << b.server.broken();
        EXPECT_FALSE(b.server.service(1)) << "a broken ring stays broken";
        EXPECT_EQ(b.ring.tail(), 0u);
    }
}

TEST(RingServer, ACommandThatPointsOutsideTheDataAreaIsAnInternalTargetFailure) {
    struct Case {
        const char* what;
        size_t field;  // of the entry, patched after it was queued
        uint64_t value;
    } cases[] = {
        {"an iovec past the end of the area", VD_REQ_IOV, 1u << 30},
        {"an iovec in the ring itself", VD_REQ_IOV, FakeRing::kCmdrOff},
        {"an iovec longer than the area", VD_REQ_IOV + 8, 1u << 30},
        {"a CDB past the end of the area", VD_REQ_CDB_OFF, 1u << 30},
        {"more iovecs than the entry holds", VD_REQ_IOV_CNT, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b("4:KMT-6000");
        const uint32_t at = b.ring.command(1, writeBufferCdb(2, 0, 16), Iov{{b.ring.data(), 16}});
        if (c.field == VD_REQ_IOV_CNT)
            b.ring.put32(at + c.field, uint32_t(c.value));
        else
            b.ring.put64(at + c.field, c.value);
        ASSERT_TRUE(b.serve(0));
        EXPECT_EQ(b.ring.response(at).status, vdrive::kStatusCheckCondition);
        EXPECT_EQ(senseCode(b.ring.response(at).sense), "04-44:00");
        EXPECT_EQ(b.server.counts().badCommands, 1u);
        EXPECT_TRUE(b.server.broken().empty());
    }
}

TEST(RingServer, AnEntryOfAnUnknownKindIsHandedBackFlagged) {
    Bench b("4:KMT-6000");
    const uint32_t odd = b.ring.raw(16 | 5, 16);
    const uint32_t inquiry = b.ring.command(2, inquiryCdb(40), Iov{{b.ring.data(), 40}});
    ASSERT_TRUE(b.serve(0));
    EXPECT_NE(b.bytes()[odd + VD_HDR_UFLAGS] & VD_UFLAG_UNKNOWN_OP, 0);
    EXPECT_EQ(b.ring.response(inquiry).id, 2) << "the command behind it keeps its own slot";
    EXPECT_EQ(b.server.counts().unknownEntries, 1u);
}

TEST(RingServer, AMailboxThatDescribesNoUsableRingIsRefused) {
    struct Case {
        const char* what;
        size_t field;
        uint32_t value;
        const char* says;
    } cases[] = {
        {"another version", VD_MB_VERSION, 1, "version 1"},
        {"a ring past the end of the area", VD_MB_CMDR_SIZE, 1u << 30, "does not lie within"},
        {"a ring over the mailbox", VD_MB_CMDR_OFF, 8, "does not lie within"},
        {"an empty ring", VD_MB_CMDR_SIZE, 0, "does not lie within"},
        {"a tail outside the ring", VD_MB_TAIL, 1u << 20, "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> memory((FakeRing::kCmdrOff + 4096 + kDataBytes) / 8);
        uint8_t* p = reinterpret_cast<uint8_t*>(memory.data());
        FakeRing ring(p, memory.size() * 8, 4096);
        vdrive::ModelDevice device(described("4:KMT-6000"), true);
        EXPECT_EQ(vdrive::RingServer(p, memory.size() * 8, device).check(), "");
        if (c.field == VD_MB_VERSION)
            ring.put16(c.field, uint16_t(c.value));
        else
            ring.put32(c.field, c.value);
        const std::string why = vdrive::RingServer(p, memory.size() * 8, device).check();
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST(RingServer, CdbLengthFollowsTheOpcodeGroup) {
    struct Case {
        uint8_t opcode;
        size_t length;
    } cases[] = {{0x00, 6}, {0x12, 6}, {0x3B, 10}, {0x5A, 10}, {0xA3, 12}, {0x88, 16}, {0xE0, 10}, {0xC0, 10}};
    for (const Case& c : cases) {
        Bytes cdb(32, 0);
        cdb[0] = c.opcode;
        EXPECT_EQ(vdrive::cdbLength(cdb.data(), cdb.size()), c.length) << int(c.opcode);
    }
    Bytes varlen(32, 0);
    varlen[0] = 0x7F;
    varlen[7] = 0x18;
    EXPECT_EQ(vdrive::cdbLength(varlen.data(), varlen.size()), 32u);
    EXPECT_EQ(vdrive::cdbLength(varlen.data(), 20), 20u) << "never past the area";
}

}  // namespace
