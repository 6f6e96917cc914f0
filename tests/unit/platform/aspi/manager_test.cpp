// SPDX-License-Identifier: MIT
// The ASPI manager: its device and entry point, the request block layout it
// reads and writes, withdrawal of requests the program gave up on, the clock
// on status reads, and the trace.
#include <chrono>
#include <mutex>

#include "support/aspi_fixture.h"
#include "platform/aspi/trace.h"

namespace aspi_test {
namespace {

using ManagerTest = AspiTest;

// --- The device and its entry point --------------------------------------

struct DeviceCase {
    // The name labels the case in the test list. The next two strings are copied into the
    // machine's options. Each of the three flags states whether the matching DOS call should
    // return with carry clear.
    const char* name;
    const char* aspi;
    const char* fault;
    bool opens, reads, closes;
};

class ManagerDeviceTest : public AspiTest, public ::testing::WithParamInterface<DeviceCase> {};

// Walks the DOS route a program takes to the manager: open the device by name, read the entry
// point through IOCTL, close the handle. Every call starts from freshly set registers, because the
// call before it leaves its results in them.
TEST_P(ManagerDeviceTest, OpenReadEntryPointClose) {
    const DeviceCase& c = GetParam();
    plat::Options o = options({});
    o.aspi = c.aspi;
    o.aspiFault = c.fault;
    bootWith(o);
    plat::FarPtr name = plat::heapAlloc(9);
    // Nine bytes are the eight characters of the name and its terminating zero, which the DOS open
    // call needs to find the end.
    std::memcpy(plat::memBytes(name, 9), "SCSIMGR$", 9);
    plat::Registers r;
    // Function 3Dh with access mode 0 opens the name at DS:DX for reading. Carry set means
    // failure; with carry clear, AX holds the handle, so it has to be saved before the registers
    // are reset.
    r.ax = 0x3D00;
    r.ds = name.segment;
    r.dx = name.offset;
    plat::msDos(r);
    ASSERT_EQ((r.flags & plat::kCarryFlag) == 0, c.opens);
    if (!c.opens) return;
    const uint16_t handle = r.ax;

    r = plat::Registers{};
    // Function 44h, subfunction 02h, reads CX bytes of control data from a character device into
    // DS:DX. The buffer is the name itself, so the tail of the name that survives shows that no
    // more than four bytes were written.
    r.ax = 0x4402;
    r.bx = handle;
    r.cx = 4;
    r.ds = name.segment;
    r.dx = name.offset;
    plat::msDos(r);
    EXPECT_EQ((r.flags & plat::kCarryFlag) == 0, c.reads);
    if (c.reads) {
        // The four bytes are a far pointer, low byte first: 12 00 is offset 0012h and 5A 0C is
        // segment 0C5Ah, so the entry point is 0C5A:0012. "MGR$" and the zero behind it are left
        // over from the name.
        EXPECT_EQ(Bytes(plat::memBytes(name, 9), plat::memBytes(name, 9) + 9),
                  (Bytes{0x12, 0x00, 0x5A, 0x0C, 'M', 'G', 'R', '$', 0}));
    }

    // The close is tried even when the read failed, since the handle is still open then; the
    // IoctlFails case expects it to succeed.
    r = plat::Registers{};
    r.ax = 0x3E00;
    r.bx = handle;
    plat::msDos(r);
    EXPECT_EQ((r.flags & plat::kCarryFlag) == 0, c.closes);
}

// Each fault breaks one step and leaves the earlier ones working, so a case shows both where the
// failure appears and that it appears nowhere sooner. The last argument turns the case name into
// the test name, which must be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Faults, ManagerDeviceTest,
                         ::testing::Values(DeviceCase{"Working", "sim", "", true, true, true},
                                           DeviceCase{"NoManager", "none", "", false, false, false},
                                           DeviceCase{"OpenFails", "sim", "open", false, false, false},
                                           DeviceCase{"IoctlFails", "sim", "ioctl", true, false, true},
                                           DeviceCase{"CloseFails", "sim", "close", true, true, false}),
                         [](const ::testing::TestParamInfo<DeviceCase>& p) { return std::string(p.param.name); });

TEST_F(ManagerTest, NoManagerAfterAManagerHasRun) {
    // A machine without a manager must not find the one of an earlier machine.
    boot(std::vector<std::string>{});
    plat::Options o = options({});
    o.aspi = "none";
    bootWith(o);
    plat::FarPtr name = plat::heapAlloc(9);
    std::memcpy(plat::memBytes(name, 9), "SCSIMGR$", 9);
    plat::Registers r;
    r.ax = 0x3D00;
    r.ds = name.segment;
    r.dx = name.offset;
    plat::msDos(r);
    EXPECT_TRUE(r.flags & plat::kCarryFlag);
}

TEST_F(ManagerTest, BadFaultOptionIsRefused) {
    plat::Options o = options({});
    o.aspiFault = "sometimes";
    // FAIL records the failure and returns if the boot succeeds. Only a runtime_error is caught,
    // so an exception of a type outside that family also fails the test.
    try {
        bootWith(o);
        FAIL() << "the machine started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "quenda: --aspi-fault must be open, ioctl, close or hang-inquiry, not \"sometimes\"");
    }
}

// --- Host adapter inquiry ---------------------------------------------------

TEST_F(ManagerTest, HostAdapterInquiryForEachAdapterCount) {
    for (int count : {0, 1, 3}) {
        SCOPED_TRACE(count);
        boot(std::vector<std::string>{}, count);
        // The loop runs one past the last adapter on purpose. With a count of 0, adapter 0 is
        // already the missing one; with 3, adapters 0 to 2 answer and 3 is refused.
        for (int a = 0; a <= count; ++a) {
            Request r;
            r.command = 0;
            r.adapter = uint8_t(a);
            r.senseLength = 0;  // a cleared block
            plat::FarPtr block = post(r, 100);
            // Answered inside the entry call.
            const uint8_t st = status(block);
            const uint8_t* b = plat::memBytes(block, plat::srb::kSize);
            // Byte 8 holds the number of adapters and is filled in even when the adapter asked for
            // does not exist, so a program can learn the count from a refused inquiry.
            EXPECT_EQ(b[8], count);
            if (a < count) {
                EXPECT_EQ(st, 1);
                EXPECT_EQ(b[9], 7);
                // Both names are fixed 16-byte fields padded with spaces and without a terminating
                // zero, at bytes 10 to 25 and 26 to 41. "SIM SCSI BUS " is 13 characters, the
                // digit makes 14, and two spaces fill the field.
                EXPECT_EQ(std::string(b + 10, b + 26), "QUENDA ASPI SIM ");
                EXPECT_EQ(std::string(b + 26, b + 42), "SIM SCSI BUS " + std::to_string(a + 1) + "  ");
            } else {
                EXPECT_EQ(st, 0x81);
                // Bytes 9 to 41 are the adapter's ID and both names, 33 bytes in all; a refused
                // inquiry leaves them zero.
                EXPECT_EQ(Bytes(b + 9, b + 42), Bytes(33, 0));
            }
        }
    }
}

TEST_F(ManagerTest, HangingInquiryIsWithdrawnWhenTheStatusIsCleared) {
    plat::Options o = options({});
    o.aspiFault = "hang-inquiry";
    bootWith(o);
    Request r;
    r.command = 0;
    plat::FarPtr block = post(r, 100);
    // Status 0 means still pending. After 2000 ms without an answer the adapter count in byte 8
    // must also be untouched.
    EXPECT_EQ(waitFor(block, 2000), 0);
    EXPECT_EQ(plat::memBytes(block, plat::srb::kSize)[8], 0);
    // Byte 1 is the status. Writing 0 there through pokeShared is how the program gives a request
    // up, and the manager takes it as a withdrawal.
    plat::pokeShared(at(block, 1), 0);
    plat::testing::shutdownMachine();
    const auto lines = traceLines();
    // The trace is read once the machine is down, so a completion issued during shutdown would add
    // a third line and fail this count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"event\":\"post\",\"command\":0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"event\":\"withdraw\",\"command\":0"), std::string::npos) << lines[1];
}

// --- Requests refused at once -----------------------------------------------

TEST_F(ManagerTest, MalformedRequestsEndAtOnceWithTheirStatus) {
    boot({"2:KMT-2000"});
    struct Case {
        const char* name;
        Request request;
        uint8_t status;
    };
    // Apart from the adapter number this request is sound: target 2 exists and the CDB is a plain
    // TEST UNIT READY. The 0x81 can therefore only come from the adapter check.
    Request noAdapter;
    noAdapter.adapter = 1;
    noAdapter.target = 2;
    noAdapter.cdb = cdb6(0x00);
    Request unknownCommand;
    unknownCommand.command = 7;
    Request lengthWithoutDirection;
    lengthWithoutDirection.target = 2;
    lengthWithoutDirection.cdb = cdb6(0x00);
    lengthWithoutDirection.dataIn = 10;
    Request noCdb;
    noCdb.target = 2;
    Request resetNoAdapter;
    resetNoAdapter.command = 4;
    resetNoAdapter.adapter = 3;
    for (const Case& c : {Case{"no such adapter", noAdapter, 0x81}, Case{"unknown command", unknownCommand, 0x80},
                          Case{"length, no direction", lengthWithoutDirection, 0x80}, Case{"no CDB", noCdb, 0x80},
                          Case{"reset on no adapter", resetNoAdapter, 0x81}}) {
        SCOPED_TRACE(c.name);
        plat::FarPtr block = post(c.request);
        EXPECT_EQ(status(block), c.status);  // without waiting
        plat::pokeShared(at(block, 1), 0);
    }
}

TEST_F(ManagerTest, BufferPastTheEndOfMemoryIsRefused) {
    boot({"2:KMT-2000"});
    Request r;
    r.target = 2;
    r.cdb = cdb6(0x12, 0, 36);
    r.dataIn = 36;
    plat::FarPtr block = blockFor(2);
    // Fill the block by hand with a buffer at FFFF:FFF0.
    post(r);
    waitFor(block);
    plat::pokeShared(at(block, 1), 0);
    uint8_t* b = plat::memBytes(block, plat::srb::kSize);
    // Bytes 15 to 18 are the buffer's far pointer, offset first. FFFF:FFF0 is linear 10FFE0h, and
    // the highest address a real-mode pointer can name is 10FFEFh, so just 16 of the 36 bytes
    // asked for would fit.
    b[15] = 0xF0;
    b[16] = 0xFF;
    b[17] = 0xFF;
    b[18] = 0xFF;
    // The entry point is called directly because another post would fill the block again and lose
    // the patched pointer.
    plat::callFar(plat::aspi::kEntryPoint, block);
    EXPECT_EQ(status(block), 0x80);
}

// --- What a completion writes -------------------------------------------------

TEST_F(ManagerTest, CompletionWritesDataSenseAndStatusesWhereTheLayoutSays) {
    boot({"2:KMT-2000,no-cartridge", "3:KMT-2000"});
    // INQUIRY into the buffer: the drive's 40 bytes, within the data length.
    Result inq = inquiry(3, 40);
    ASSERT_EQ(inq.status, 1);
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 24), "KMT-2000");
    EXPECT_EQ(inq.host, 0);
    EXPECT_EQ(inq.target, 0);

    // A CHECK CONDITION: sense behind the 6-byte CDB, cut to 8 bytes.
    Request r;
    r.target = 2;
    r.cdb = cdb6(0x00);
    r.senseLength = 8;
    plat::FarPtr block = post(r);
    uint8_t* b = plat::memBytes(block, plat::srb::kSize);
    // The sense area is marked after the post, which fills the block, and before the completion.
    // Any byte that the completion writes then shows up against the 0xEE.
    std::memset(b + 70, 0xEE, plat::srb::kSize - 70);
    EXPECT_EQ(waitFor(block), 4);
    b = plat::memBytes(block, plat::srb::kSize);
    EXPECT_EQ(b[24], 0);
    EXPECT_EQ(b[25], 2);
    // Sense starts at byte 70 because the CDB starts at 64 and is 6 bytes long. Key 2 is NOT
    // READY. The last byte, 10, is the additional length the drive reports, and it stays 10
    // although only 8 bytes were asked for.
    EXPECT_EQ(Bytes(b + 70, b + 78), (Bytes{0x70, 0, 0x02, 0, 0, 0, 0, 10}));
    EXPECT_EQ(Bytes(b + 78, b + 103), Bytes(25, 0xEE));

    // No device: a selection timeout, and no sense data written.
    r.target = 5;
    // With room for 18 bytes of sense, the untouched marker shows that nothing was written, not
    // merely that nothing would have fitted.
    r.senseLength = 18;
    block = post(r);
    b = plat::memBytes(block, plat::srb::kSize);
    std::memset(b + 70, 0xEE, plat::srb::kSize - 70);
    EXPECT_EQ(waitFor(block), 4);
    b = plat::memBytes(block, plat::srb::kSize);
    EXPECT_EQ(b[24], 0x11);
    EXPECT_EQ(b[25], 0);
    EXPECT_EQ(Bytes(b + 70, b + 103), Bytes(33, 0xEE));
}

TEST_F(ManagerTest, DataOutIsTakenWhenTheBlockIsPosted) {
    // The image lands as it was at the post, even if the buffer changes while
    // the request is outstanding.
    boot({"2:KMT-4000"});
    const Bytes image = makeImage(2, "0777", 1000);
    Request r;
    r.target = 2;
    // The arguments are mode, buffer offset and length. Mode 2 only loads the drive's buffer; the
    // later command with mode 5 and no data makes the drive take the image from there.
    r.cdb = writeBufferCdb(2, 0, 1000);
    r.dataOut = image;
    plat::FarPtr block = post(r);
    // Buffers are looked up by the block's linear address, because several segment:offset pairs
    // can name the same byte.
    auto [buf, len] = buffers_[linearOf(block)];
    // Wiping the buffer is the point of the test: if the data were fetched at completion, the
    // drive would receive zeros and could not end up reporting revision 0777.
    std::memset(plat::memBytes(buf, len), 0, len);
    ASSERT_EQ(waitFor(block), 1);
    plat::pokeShared(at(block, 1), 0);
    ASSERT_EQ(scsi(2, writeBufferCdb(5, 0, 0)).status, 1);
    pass(30000);
    EXPECT_EQ(revisionOf(2), "0777");
}

// --- Withdrawal ---------------------------------------------------------------

TEST_F(ManagerTest, LateCompletionAfterTheStatusWasClearedTouchesNothing) {
    // The late setting delays the answer to opcode 12h, INQUIRY, by 3000 ms. The wait of 1100 ms
    // ends before that, and the later pass of 5000 ms runs well beyond it.
    boot({"2:KMT-2000,late=12:3000"});
    Request r;
    r.target = 2;
    r.cdb = cdb6(0x12, 0, 40);
    r.dataIn = 40;
    r.senseLength = 18;
    plat::FarPtr block = post(r);
    EXPECT_EQ(waitFor(block, 1100), 0);  // the program gives up
    plat::pokeShared(at(block, 1), 0);
    auto [buf, len] = buffers_[linearOf(block)];
    std::memset(plat::memBytes(buf, len), 0xEE, len);
    uint8_t* b = plat::memBytes(block, plat::srb::kSize);
    // The places a completion would write are marked: the two status bytes at 24 and 25, the sense
    // area and the data buffer. The snapshot is taken after the status was cleared, so byte 1 has
    // to stay 0 as well.
    std::memset(b + 24, 0xEE, 2);
    std::memset(b + 70, 0xEE, plat::srb::kSize - 70);
    const Bytes before(b, b + plat::srb::kSize);
    pass(5000);
    EXPECT_EQ(Bytes(plat::memBytes(block, plat::srb::kSize), plat::memBytes(block, plat::srb::kSize) + 103),
              before);
    EXPECT_EQ(Bytes(plat::memBytes(buf, len), plat::memBytes(buf, len) + len), Bytes(len, 0xEE));
    // The block works for the next command.
    EXPECT_EQ(testUnitReady(2).status, 1);
}

TEST_F(ManagerTest, RepostingAnOutstandingBlockWithdrawsItsRequest) {
    boot({"2:KMT-2000,late=12:3000,hang=00"});
    Request r;
    r.target = 2;
    r.cdb = cdb6(0x12, 0, 40);
    r.dataIn = 40;
    plat::FarPtr block = post(r);
    pass(100);
    // The same block again, without clearing the status: a TEST UNIT READY
    // that never completes.  The INQUIRY's answer must not land on it.
    Request tur;
    tur.target = 2;
    tur.cdb = cdb6(0x00);
    post(tur);
    pass(5000);
    EXPECT_EQ(status(block), 0);
    const uint8_t* b = plat::memBytes(block, plat::srb::kSize);
    // Byte 23 is the CDB length and byte 64 the first CDB byte. Both belong to the TEST UNIT
    // READY, so the block still describes the second request.
    EXPECT_EQ(b[23], 6);
    EXPECT_EQ(b[64], 0x00);
    plat::testing::shutdownMachine();
    std::vector<std::string> events;
    for (const auto& l : traceLines()) {
        const size_t at = l.find("\"event\":\"");
        // The search text "event":" with its quotes is 9 characters long, so the value starts at
        // at + 9 and runs to the next quote.
        events.push_back(l.substr(at + 9, l.find('"', at + 9) - at - 9));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"post", "withdraw", "post"}));
    // The withdrawal names the request it ends, and has no status of its own.
    char srb[16];
    // The trace writes a block's address in normalised form with an offset below 16: linear 12345h
    // becomes 1234:0005.
    std::snprintf(srb, sizeof srb, "%04X:%04X", linearOf(block) >> 4, linearOf(block) & 15);
    const std::string withdraw = traceLines()[1];
    // The comparison starts at the event field, which leaves the time stamps out. The CDB is the
    // INQUIRY's, with 28h for 40 bytes, although the block already held the new command when the
    // withdrawal was noticed. The manager must therefore trace from what it kept at the post, not
    // from the block.
    EXPECT_EQ(withdraw.substr(withdraw.find("\"event\"")),
              std::string("\"event\":\"withdraw\",\"command\":2,\"adapter\":0,\"target\":2,\"lun\":0,"
                          "\"cdb\":\"120000002800\",\"srb\":\"") +
                  srb + "\"}");
}

// A transport that keeps every completion for the test to deliver, and
// ignores withdrawals (as a transport that cannot cancel a request would).
class HeldTransport : public plat::aspi::Transport {
public:
    struct Held {
        plat::aspi::ScsiRequest request;
        plat::aspi::CompletionFn done;
    };
    // Both pointers refer to variables of the test, since the manager owns the transport once it
    // is handed over. They must stay alive until the manager has been stopped.
    std::vector<Held>* held;
    int* withdrawals;
    HeldTransport(std::vector<Held>* h, int* w) : held(h), withdrawals(w) {}
    int adapterCount() override { return 1; }
    plat::aspi::AdapterInfo adapterInfo(int) override { return {}; }
    void submit(plat::aspi::ScsiRequest r, plat::aspi::CompletionFn done) override {
        held->push_back({std::move(r), std::move(done)});
    }
    void resetDevice(uint8_t, uint8_t, plat::aspi::CompletionFn done) override {
        // A reset has no SCSI request to keep, so an empty one holds its place beside the
        // callback.
        held->push_back({{}, std::move(done)});
    }
    // Counting the call proves that the manager did ask. Returning false leaves the stored
    // callback usable, so the test can still deliver the answer afterwards.
    bool withdraw(uint8_t, uint8_t) override {
        ++*withdrawals;
        return false;
    }
    void shutdown() override {}
};

TEST_F(ManagerTest, CompletionArrivingAfterWithdrawalIsDroppedAsStale) {
    plat::Options o = options({});
    o.aspi = "";  // no manager from the options: the test starts its own
    bootWith(o);
    std::vector<HeldTransport::Held> held;
    int withdrawals = 0;
    std::string error;
    ASSERT_TRUE(plat::aspi::startManagerWith(std::make_unique<HeldTransport>(&held, &withdrawals), error))
        << error;

    Request r;
    r.target = 4;
    r.cdb = cdb6(0x12, 0, 8);
    r.dataIn = 8;
    plat::FarPtr block = post(r);
    // An ASSERT, because the lines below index into the vector and would read past its end if
    // nothing had been submitted.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].request.target, 4);
    EXPECT_EQ(held[0].request.direction, plat::aspi::Direction::In);
    plat::pokeShared(at(block, 1), 0);
    // The count is checked straight after the poke, so the withdrawal has to reach the transport
    // inside the write itself, not at some later clock step.
    EXPECT_EQ(withdrawals, 1);
    auto [buf, len] = buffers_[linearOf(block)];
    const Bytes blockBefore(plat::memBytes(block, 103), plat::memBytes(block, 103) + 103);

    // The late answer carries an error status, data and sense together, so each kind of write to
    // the block or the buffer would be noticed.
    plat::aspi::ScsiCompletion c;
    c.aspiStatus = plat::aspi::kError;
    c.targetStatus = plat::aspi::kTargetCheckCondition;
    c.dataIn = Bytes(8, 0x55);
    c.sense = Bytes(18, 0x66);
    held[0].done(c);
    EXPECT_EQ(Bytes(plat::memBytes(block, 103), plat::memBytes(block, 103) + 103), blockBefore);
    EXPECT_EQ(Bytes(plat::memBytes(buf, len), plat::memBytes(buf, len) + len), Bytes(len, 0));

    // The next request on the block completes as usual, even when the
    // transport answers before submit returns.
    post(r);
    ASSERT_EQ(held.size(), 2u);
    c.aspiStatus = plat::aspi::kDone;
    c.targetStatus = 0;
    c.sense.clear();
    held[1].done(c);
    EXPECT_EQ(status(block), 1);
    EXPECT_EQ(Bytes(plat::memBytes(buf, len), plat::memBytes(buf, len) + len), Bytes(8, 0x55));

    plat::aspi::stopManager();
    const auto lines = traceLines();
    // The five lines are post, withdraw, stale, post and complete. The stale line still records
    // status 4, the one the dropped answer carried, although the block never showed it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("\"event\":\"withdraw\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"event\":\"stale\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"status\":4"), std::string::npos);
    EXPECT_NE(lines[4].find("\"event\":\"complete\""), std::string::npos);
}

// --- The clock on status reads --------------------------------------------------

TEST_F(ManagerTest, StatusReadOfAPostedBlockMovesTheVirtualClock) {
    // TEST UNIT READY hangs here, so the block stays pending and every read below meets the same
    // state.
    boot({"2:KMT-2000,hang=00"});
    plat::FarPtr other = plat::heapAlloc(103);
    const int64_t t0 = plat::clock::nowMs();
    status(other);  // not a block the manager has seen
    EXPECT_EQ(plat::clock::nowMs(), t0);
    Request r;
    r.target = 2;
    r.cdb = cdb6(0x00);
    plat::FarPtr block = post(r);
    const int64_t t1 = plat::clock::nowMs();
    for (int i = 0; i < 5; ++i) status(block);
    // Each status read of a pending block costs 10 ms of virtual time, so five reads make 50. This
    // lets a program that polls in a tight loop reach its timeout.
    EXPECT_EQ(plat::clock::nowMs() - t1, 50);
    plat::peekShared(at(block, 8));  // another byte of the block
    EXPECT_EQ(plat::clock::nowMs() - t1, 50);
}

// --- Trace ------------------------------------------------------------------------

TEST_F(ManagerTest, TraceLinesForPostAndCompletion) {
    // CBF43926h is the well-known check value of CRC-32 for these nine digits, so the checksums in
    // the trace can be compared with those of other tools.
    EXPECT_EQ(plat::aspi::crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    boot({"3:KMT-2000,no-cartridge"});
    Result tur = testUnitReady(3);
    ASSERT_EQ(tur.status, 4);
    const Bytes data = {'Q', 'U', 'E', 'N', 'D', 'A'};
    ASSERT_EQ(scsi(3, writeBufferCdb(2, 0x10, 6), 0, data).status, 1);
    // Both commands go to target 3 and use the same block, so one address ending serves for all
    // the expected lines.
    const plat::FarPtr block = blockFor(3);
    char srb[16];
    std::snprintf(srb, sizeof srb, "%04X:%04X", linearOf(block) >> 4, linearOf(block) & 15);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", plat::aspi::crc32(data.data(), data.size()));
    plat::testing::shutdownMachine();
    const auto lines = traceLines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string s = std::string(",\"srb\":\"") + srb + "\"}";
    EXPECT_EQ(lines[0],
              std::string("{\"time\":\"12:00:00.00\",\"at\":0,\"event\":\"post\",\"command\":2,\"adapter\":0,"
                          "\"target\":3,\"lun\":0,\"cdb\":\"000000000000\",\"length\":0,\"direction\":\"none\"") +
                  s);
    // The drive answers at 2 ms, which the clock in hundredths still shows as .00. The sense is
    // the full 18 bytes: key 02 and, at byte 12, code 3A, medium not present.
    EXPECT_EQ(lines[1],
              std::string("{\"time\":\"12:00:00.00\",\"at\":2,\"event\":\"complete\",\"command\":2,\"adapter\":0,"
                          "\"target\":3,\"lun\":0,\"cdb\":\"000000000000\",\"status\":4,\"host_status\":0,"
                          "\"target_status\":2,\"sense\":\"700002000000000A000000003A0000000000\"") +
                  s);
    // The second post comes at 10 ms, shown as .01, which fits the 10 ms that a status read adds.
    // In the CDB, 3B is WRITE BUFFER, 02 the mode, 000010 the offset and 000006 the length.
    // Outgoing data appears only as its length and checksum.
    EXPECT_EQ(lines[2],
              std::string("{\"time\":\"12:00:00.01\",\"at\":10,\"event\":\"post\",\"command\":2,\"adapter\":0,"
                          "\"target\":3,\"lun\":0,\"cdb\":\"3B020000001000000600\",\"length\":6,"
                          "\"direction\":\"out\",\"data_crc32\":\"") +
                  crc + "\"" + s);
    EXPECT_NE(lines[3].find("\"event\":\"complete\""), std::string::npos);
}

TEST_F(ManagerTest, SameOptionsGiveTheSameTraceOnEveryVirtualRun) {
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < 2; ++run) {
        boot({"1:KMT-2000,late=12:1500", "4:KMT-6000"});
        inquiry(1);
        // Targets 0 to 6 include just two with a drive, 1 and 4, so the runs also compare how
        // requests to empty targets end. The posts are not waited for one by one, which leaves
        // several outstanding together.
        for (uint8_t t = 0; t < 7; ++t) {
            Request r;
            r.target = t;
            r.cdb = cdb6(0x00);
            post(r);
        }
        pass(2000);
        plat::testing::shutdownMachine();
        runs.push_back(traceLines());
    }
    // Guards against two empty or cut-off traces passing as equal. The inquiry and the seven posts
    // give 8 lines by themselves, so more than 10 also requires some completions.
    EXPECT_GT(runs[0].size(), 10u);
    EXPECT_EQ(runs[0], runs[1]);
}

// --- Real clock ---------------------------------------------------------------------

TEST_F(ManagerTest, RealClockCompletesFromTheServiceThread) {
    plat::Options o = options({"2:KMT-4000,rev=R123,hang=00"});
    o.clock = plat::ClockMode::Real;
    bootWith(o);
    Result r = inquiry(2, 36);
    ASSERT_EQ(r.status, 1);
    // Bytes 32 to 35 of INQUIRY data are the product revision, here the one given in the drive's
    // options.
    EXPECT_EQ(std::string(r.data.begin() + 32, r.data.begin() + 36), "R123");
    // A request that never completes, withdrawn; the block serves again.
    Request tur;
    tur.target = 2;
    tur.cdb = cdb6(0x00);
    plat::FarPtr block = post(tur);
    plat::pokeShared(at(block, 1), 0);
    EXPECT_EQ(inquiry(2, 36).status, 1);

    // An answer falls due while the program neither looks nor sleeps (it
    // spins, as after a device reset): its first look finds it, as it would
    // find a real drive's.  A transport that handed answers over only at a
    // look or a sleep would show it pending there, and the program would
    // withdraw it.
    Request resetRequest;
    // Command 4 resets a device and needs no CDB, so the target is all that has to be set.
    resetRequest.command = 4;
    resetRequest.target = 2;
    plat::FarPtr reset = post(resetRequest);
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < spinUntil) {
    }
    // The status is read once, without waitFor, because repeated looks would hide an answer that
    // was delivered only on demand.
    EXPECT_EQ(status(reset), 1) << "the reset's answer was not there at the first look after the spin";
}

}  // namespace
}  // namespace aspi_test
