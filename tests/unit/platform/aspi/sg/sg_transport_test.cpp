// SPDX-License-Identifier: MIT
// The SCSI generic transport: requests to sg_io_hdr and back, the sysfs view
// of hosts and nodes, and the transport's background work over a fake kernel
// (a device layer whose SG_IO answers from a script and can be held).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi/sg/sg_transport.h"
#include "support/completions.h"

namespace {

using namespace plat::aspi;
using namespace plat::aspi::sg;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Out data is filled to exactly length bytes, because prepareSgIo refuses a request whose dataOut
// and dataLength differ. The address fields keep their defaults here; SgBus::at sets adapter and
// target afterwards. The sense length of 14 is shorter than the 18 bytes fixedSense makes, so
// completions built from this request carry cut sense unless a test raises it.
ScsiRequest request(Bytes cdb, Direction dir = Direction::None, uint32_t length = 0) {
    ScsiRequest r;
    r.cdb = std::move(cdb);
    r.direction = dir;
    r.dataLength = length;
    if (dir == Direction::Out) r.dataOut.assign(length, 0xA5);
    r.senseLength = 14;
    return r;
}

// Fixed-format sense: the key sits in byte 2, the two additional codes in bytes 12 and 13. Byte 7
// counts the bytes that follow it, so 10 gives 8 + 10 = 18 bytes in all. b16 puts a recognisable
// value beyond byte 14, where a shorter sense length cuts it off.
Bytes fixedSense(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t b16 = 0) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    s[16] = b16;
    return s;
}

// ---------------------------------------------------------------------------
// Request -> sg_io_hdr.

struct PrepareCase {
    const char* name;
    ScsiRequest request;
    // What prepareSgIo returns. The columns after it are compared only when this is kPending, so
    // the zeros in the refused rows are mere filler.
    uint8_t status;
    int direction;
    unsigned length;
    unsigned timeoutMs;
};

// The timeout depends on more than the opcode: 0x3B with 0x02 in its second byte expects 60000 ms,
// with 0x05 it expects 900000 ms. The length in the header comes from the request and is zero when
// no direction is set, whatever the request says.
TEST(SgTranslate, RequestsBecomeHeadersWithTheDirectionLengthAndTimeoutOfTheCommand) {
    const PrepareCase cases[] = {
        {"test unit ready", request({0x00, 0, 0, 0, 0, 0}), kPending, SG_DXFER_NONE, 0, 60000},
        {"inquiry", request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40), kPending, SG_DXFER_FROM_DEV, 40, 60000},
        {"write buffer mode 2", request({0x3B, 0x02, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658),
         kPending, SG_DXFER_TO_DEV, 31658, 60000},
        {"write buffer mode 5", request({0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), kPending, SG_DXFER_NONE, 0, 900000},
        {"rewind", request({0x01, 0, 0, 0, 0, 0}), kPending, SG_DXFER_NONE, 0, 900000},
        {"load/unload", request({0x1B, 0, 0, 0, 0, 0}), kPending, SG_DXFER_NONE, 0, 900000},
        {"vendor reprogram", request({0xE0, 0x1B, 0, 0, 0, 0}), kPending, SG_DXFER_NONE, 0, 900000},
        // A length without a direction moves nothing.
        {"length, no direction", request({0x00, 0, 0, 0, 0, 0}, Direction::None, 512), kPending, SG_DXFER_NONE, 0,
         60000},
        {"no CDB", request({}), kInvalidRequest, 0, 0, 0},
        {"CDB of 17 bytes", request(Bytes(17, 0)), kInvalidRequest, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SgBuffers buffers;
        sg_io_hdr_t hdr{};
        ASSERT_EQ(prepareSgIo(c.request, buffers, hdr), c.status);
        // A refused request has no header worth comparing, and the checks below would read through
        // pointers that were perhaps not set.
        if (c.status != kPending) continue;
        EXPECT_EQ(hdr.interface_id, 'S');
        EXPECT_EQ(hdr.dxfer_direction, c.direction);
        EXPECT_EQ(hdr.dxfer_len, c.length);
        EXPECT_EQ(hdr.timeout, c.timeoutMs);
        // This has to stop the test on failure, since the next line reads cmd_len bytes through
        // cmdp.
        ASSERT_EQ(hdr.cmd_len, c.request.cdb.size());
        EXPECT_EQ(Bytes(hdr.cmdp, hdr.cmdp + hdr.cmd_len), c.request.cdb);
        // Room for a whole fixed-format sense is offered to the kernel even though the request
        // asks for 14 bytes; the cut to the requested length comes later, in completeSgIo.
        EXPECT_GE(hdr.mx_sb_len, 18);
        if (c.direction == SG_DXFER_TO_DEV) {
            const auto* p = static_cast<const uint8_t*>(hdr.dxferp);
            EXPECT_EQ(Bytes(p, p + hdr.dxfer_len), c.request.dataOut);
        }
        // This also covers the row whose request says 512 bytes without a direction: its length
        // becomes 0 and the header must not point at any data.
        if (c.length == 0) {
            EXPECT_EQ(hdr.dxferp, nullptr);
        }
    }
}

// The CDB and dataLength both say 16 bytes, but only 15 are supplied. Sending that would have the
// kernel read one byte past the end of the data, so it has to be refused before an ioctl.
TEST(SgTranslate, DataOutThatDoesNotMatchTheLengthIsRefused) {
    ScsiRequest r = request({0x3B, 0x02, 0, 0, 0, 0, 0, 0x00, 0x10, 0}, Direction::Out, 16);
    r.dataOut.resize(15);
    SgBuffers buffers;
    sg_io_hdr_t hdr{};
    EXPECT_EQ(prepareSgIo(r, buffers, hdr), kInvalidRequest);
}

// ---------------------------------------------------------------------------
// sg_io_hdr -> completion.

struct Answer {
    // The members are filled by position in the tables below: status, host, driver, residual,
    // sense. For example {0x02, 0, 0x08, 0, sense} is a check condition with sense. An empty {} is
    // a good status with the whole length moved.
    uint8_t status = 0;
    uint16_t host = 0, driver = 0;
    int resid = 0;
    Bytes sense;
};

// Plays the kernel between the two translation steps: it prepares the header, writes data and
// sense into the buffers the header was prepared with, sets the result fields and has completeSgIo
// read them back. dataIn must not be longer than the length in the request, as the copy into
// buffers.data has no bound of its own.
ScsiCompletion answerTo(const ScsiRequest& r, const Answer& a, const Bytes& dataIn = {}) {
    SgBuffers buffers;
    sg_io_hdr_t hdr{};
    // A function that returns a value cannot use ASSERT_EQ, so a refused request is reported here
    // and the function goes on.
    EXPECT_EQ(prepareSgIo(r, buffers, hdr), kPending);
    std::copy(dataIn.begin(), dataIn.end(), buffers.data.begin());
    hdr.status = a.status;
    // The masked form is the SCSI status shifted right by one bit, so a check condition of 0x02
    // becomes 0x01 and busy, 0x08, becomes 0x04.
    hdr.masked_status = a.status >> 1;
    hdr.host_status = a.host;
    hdr.driver_status = a.driver;
    hdr.resid = a.resid;
    std::copy(a.sense.begin(), a.sense.end(), buffers.sense.begin());
    // completeSgIo learns from this count how much of the sense buffer was written; the buffer
    // itself may be larger.
    hdr.sb_len_wr = static_cast<unsigned char>(a.sense.size());
    return completeSgIo(r, hdr, buffers);
}

// A host or driver failure is reported through the host status with a target status of 0, while a
// status from the drive itself leaves the host status at kHostOk. Driver status 0x08, which
// accompanies the sense of the check condition, is not taken for a driver failure, unlike 0x04 and
// 0x06.
TEST(SgTranslate, StatusesMapToAspiStatusHostStatusAndTargetStatus) {
    const ScsiRequest tur = request({0x00, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        Answer answer;
        uint8_t aspi, host, target;
    } cases[] = {
        {"good", {}, kDone, kHostOk, kTargetGood},
        {"check condition", {0x02, 0, 0x08, 0, fixedSense(6, 0x29, 0)}, kError, kHostOk, kTargetCheckCondition},
        {"busy", {0x08, 0, 0, 0, {}}, kError, kHostOk, kTargetBusy},
        {"reservation conflict", {0x18, 0, 0, 0, {}}, kError, kHostOk, 0x18},
        {"no connection: selection timeout", {0, 0x01, 0, 0, {}}, kError, kHostSelectionTimeout, 0},
        {"bad target", {0, 0x04, 0, 0, {}}, kError, kHostSelectionTimeout, 0},
        {"timed out", {0, 0x03, 0, 0, {}}, kError, kHostSelectionTimeout, 0},
        {"driver timeout", {0, 0, 0x06, 0, {}}, kError, kHostSelectionTimeout, 0},
        {"bus reset while running", {0, 0x08, 0, 0, {}}, kError, kHostBusFree, 0},
        {"transport disrupted", {0, 0x0E, 0, 0, {}}, kError, kHostBusFree, 0},
        {"host error", {0, 0x07, 0, 0, {}}, kError, kHostPhaseError, 0},
        {"driver error", {0, 0, 0x04, 0, {}}, kError, kHostPhaseError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScsiCompletion done = answerTo(tur, c.answer);
        EXPECT_EQ(done.aspiStatus, c.aspi);
        EXPECT_EQ(done.hostStatus, c.host);
        EXPECT_EQ(done.targetStatus, c.target);
    }
}

// The sense returned is as long as the smaller of the request's senseLength and the count the
// kernel wrote. With 18 bytes written, a length of 18 gives all of them, 14 gives the first 14 and
// 32 still gives 18.
TEST(SgTranslate, SenseBytesAreCopiedUpToTheSenseLengthOnlyForFailedCommands) {
    ScsiRequest wb = request({0x3B, 0x02, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658);
    // The 0x7F lands in byte 16, so a comparison of the full 18 bytes also proves that the tail
    // beyond byte 14 was copied and not left at zero.
    const Bytes sense = fixedSense(0x05, 0x20, 0x00, 0x7F);

    wb.senseLength = 18;
    ScsiCompletion c = answerTo(wb, {0x02, 0, 0x08, 0, sense});
    EXPECT_EQ(c.sense, sense);

    wb.senseLength = 14;
    c = answerTo(wb, {0x02, 0, 0x08, 0, sense});
    EXPECT_EQ(c.sense, Bytes(sense.begin(), sense.begin() + 14));

    wb.senseLength = 32;  // more room than the drive wrote: only what it wrote
    c = answerTo(wb, {0x02, 0, 0x08, 0, sense});
    EXPECT_EQ(c.sense, sense);

    // Sense that comes with a good status is not part of the completion.
    c = answerTo(wb, {0x00, 0, 0, 0, sense});
    EXPECT_EQ(c.aspiStatus, kDone);
    EXPECT_TRUE(c.sense.empty());
}

// The data returned is the requested length less the residual, held between nothing and the whole
// buffer. For 40 bytes, a residual of 4 leaves 36 and 40 leaves none; -3 counts as 0 and 99 as 40.
TEST(SgTranslate, DataInIsWhatTheDriveSentAfterTheResidual) {
    const ScsiRequest inq = request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40);
    Bytes reply(40);
    // Each byte is its position plus one, so a shifted copy or one left at zero cannot pass for
    // the right data.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i + 1);

    EXPECT_EQ(answerTo(inq, {}, reply).dataIn, reply);
    EXPECT_EQ(answerTo(inq, {0, 0, 0, 4, {}}, reply).dataIn, Bytes(reply.begin(), reply.begin() + 36));
    EXPECT_TRUE(answerTo(inq, {0, 0, 0, 40, {}}, reply).dataIn.empty());
    // A residual the kernel cannot mean stays within the buffer.
    EXPECT_EQ(answerTo(inq, {0, 0, 0, -3, {}}, reply).dataIn, reply);
    EXPECT_TRUE(answerTo(inq, {0, 0, 0, 99, {}}, reply).dataIn.empty());
    // Nothing comes in for a command that sends data.
    const ScsiRequest wb = request({0x3B, 0x02, 0, 0, 0, 0, 0, 0, 8, 0}, Direction::Out, 8);
    // All 8 bytes were moved, as the residual is 0, yet they went out and must not be handed back
    // as if the drive had sent them.
    EXPECT_TRUE(answerTo(wb, {}).dataIn.empty());
}

// completeSgError takes the positive errno, whereas the device layer's calls return it negated. A
// missing device and an unacceptable request keep kHostOk; the remaining errors here are blamed on
// the bus.
TEST(SgTranslate, FailedIoctlsMapToNoDeviceInvalidOrBusError) {
    struct Case {
        int err;
        uint8_t aspi, host;
    } cases[] = {
        {ENODEV, kNoDevice, kHostOk},       {ENXIO, kNoDevice, kHostOk}, {EINVAL, kInvalidRequest, kHostOk},
        {ENOMEM, kInvalidRequest, kHostOk}, {EIO, kError, kHostBusFree}, {EINTR, kError, kHostBusFree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ScsiCompletion done = completeSgError(c.err);
        EXPECT_EQ(done.aspiStatus, c.aspi);
        EXPECT_EQ(done.hostStatus, c.host);
    }
}

// The four numbers are host, channel, target and LUN, in that order. The rejected names cover a
// missing, an extra and an empty field, a letter, a sign and a trailing space, so the whole string
// has to match and not just its beginning.
TEST(SgTranslate, HctlNamesAreReadStrictly) {
    Hctl a;
    ASSERT_TRUE(parseHctl("2:0:4:0", a));
    EXPECT_EQ(a.host, 2);
    EXPECT_EQ(a.channel, 0);
    EXPECT_EQ(a.target, 4);
    EXPECT_EQ(a.lun, 0);
    // The same variable is reused, so these checks also show that a second parse replaces the
    // earlier values; fields of more than one digit are read whole.
    ASSERT_TRUE(parseHctl("12:1:15:3", a));
    EXPECT_EQ(a.host, 12);
    EXPECT_EQ(a.lun, 3);
    for (const char* bad : {"", "2:0:4", "2:0:4:0:1", "2:0:x:0", "2::4:0", "2:0:4:0 ", "-1:0:4:0", "host2"})
        EXPECT_FALSE(parseHctl(bad, a)) << bad;
}

// ---------------------------------------------------------------------------
// The sysfs view.

class SysfsTree : public ::testing::Test {
protected:
    // The process number and the test's name keep tests that run side by side apart. Whatever an
    // earlier run left under the same name is removed first. The root itself is not created here,
    // which is what gives the test without SCSI its empty machine.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quenda-sysfs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // The file ends in a newline as the real sysfs attribute does; the tests expect the name
    // without it, so scanSysfs has to strip it.
    void host(int n, const std::string& procName) {
        const fs::path d = root_ / "class" / "scsi_host" / ("host" + std::to_string(n));
        fs::create_directories(d);
        std::ofstream(d / "proc_name") << procName << "\n";
    }
    // The link points to a path that is not created, as only the link's text matters. The middle
    // of that path says host0 and target0:0:0 for every node, so the right address can come only
    // from its last component.
    void node(const std::string& name, const std::string& hctl) {
        const fs::path d = root_ / "class" / "scsi_generic" / name;
        fs::create_directories(d);
        fs::create_directory_symlink("../../../devices/pseudo_0/adapter0/host0/target0:0:0/" + hctl, d / "device");
    }
    fs::path root_;
};

TEST_F(SysfsTree, HostsComeInAscendingNumberAndNodesWithTheirAddresses) {
    // The hosts are made out of order, and as text host10 would sort before host2. The same holds
    // for sg11 and sg2 below, so both lists have to be sorted by number.
    host(10, "qla2xxx");
    host(2, "scsi_debug");
    host(3, "ahc");
    // An entry without a host number, a generic node without a device link and a name that does
    // not begin with sg must all be passed over without ending the scan.
    fs::create_directories(root_ / "class" / "scsi_host" / "notahost");
    node("sg11", "10:0:5:0");
    node("sg2", "2:0:4:0");
    fs::create_directories(root_ / "class" / "scsi_generic" / "sg7");  // no device link
    node("bsg0", "2:0:1:0");

    const SgTopology t = scanSysfs(root_.string());
    ASSERT_EQ(t.hosts.size(), 3u);
    EXPECT_EQ(t.hosts[0].number, 2);
    EXPECT_EQ(t.hosts[0].procName, "scsi_debug");
    EXPECT_EQ(t.hosts[1].number, 3);
    EXPECT_EQ(t.hosts[2].number, 10);
    EXPECT_EQ(t.hosts[2].procName, "qla2xxx");
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(t.nodes[0].name, "sg2");
    EXPECT_EQ(t.nodes[0].address.host, 2);
    EXPECT_EQ(t.nodes[0].address.target, 4);
    EXPECT_EQ(t.nodes[1].name, "sg11");
    EXPECT_EQ(t.nodes[1].address.host, 10);
    EXPECT_EQ(t.nodes[1].address.target, 5);
}

TEST_F(SysfsTree, AMachineWithoutScsiHasNoHosts) {
    const SgTopology t = scanSysfs(root_.string());
    EXPECT_TRUE(t.hosts.empty());
    EXPECT_TRUE(t.nodes.empty());
    // The missing directories must not make the transport fail either: it is built and reports no
    // adapters. No message callback is given.
    EXPECT_EQ(makeSgTransport(linuxSgDevices(root_.string(), root_.string()), nullptr)->adapterCount(), 0);
}

// ---------------------------------------------------------------------------
// The transport over a fake kernel.

// A connected tape drive (type 1, qualifier 0) with a generic node.
SgNode tape(const std::string& name, Hctl address) {
    SgNode n;
    n.name = name;
    n.address = address;
    n.type = 1;
    n.qualifier = 0;
    return n;
}

// SG_IO answers come from answer(); a command can be held in the "kernel"
// until released.
class FakeKernel : public SgDevices {
public:
    // The CDB is kept as a copy, because the header holds a bare pointer to memory that belongs to
    // the caller of io.
    struct Call {
        std::string node;
        Bytes cdb;
        int direction;
        unsigned length;
        unsigned timeout;
    };

    SgTopology topology;
    std::map<std::string, int> openErrors;  // node -> errno
    // Runs inside io with m_ held, so it must not call the methods of this class that lock. It
    // fills in the header as the kernel would; a header it leaves alone counts as a command that
    // succeeded.
    std::function<void(const std::string& node, sg_io_hdr_t&)> answer;
    // Also called with m_ held. It returns a positive errno, which io negates. When it returns
    // one, answer is not asked and the header stays as it was sent.
    std::function<int(const std::string& node, const Bytes& cdb)> ioError;  // errno or 0
    int resetError = 0;

    SgTopology scan() override {
        std::lock_guard l(m_);
        ++scans;
        return topology;
    }
    // A failure is returned as a negative errno and is not listed in opened. The descriptors are
    // plain numbers counted up from 100 and never reused, so every successful open can be told
    // from the ones before it.
    int open(const std::string& node) override {
        std::lock_guard l(m_);
        if (auto it = openErrors.find(node); it != openErrors.end()) return -it->second;
        const int fd = nextFd_++;
        fds_[fd] = node;
        opened.push_back(node);
        return fd;
    }
    // A held command waits as the real node's does: until it is released,
    // the wake-up descriptor becomes readable or stillWanted says no (then
    // the command is abandoned, as the kernel is left with it).
    int io(int fd, sg_io_hdr_t& hdr, const SgWait& wait) override {
        std::unique_lock l(m_);
        const std::string node = fds_.at(fd);
        const Bytes cdb(hdr.cmdp, hdr.cmdp + hdr.cmd_len);
        // Recorded on arrival, before any hold or error, so the list also contains commands that
        // never finish or that fail.
        calls.push_back({node, cdb, hdr.dxfer_direction, hdr.dxfer_len, hdr.timeout});
        // Either the opcode set or the predicate can hold a command. After release() the loop
        // below is skipped, so the command goes straight on to its answer.
        if ((!holdOpcodes.empty() && holdOpcodes.count(cdb[0])) || (holdWhen && holdWhen(cdb))) {
            ++held_;
            changed_.notify_all();
            while (!released_) {
                // The condition variable cannot watch a descriptor, so the wait is cut into slices
                // of 5 ms, and the wake-up descriptor and stillWanted are looked at after each
                // one.
                changed_.wait_for(l, std::chrono::milliseconds(5));
                if (released_) break;
                pollfd wake{wait.wakeFd, POLLIN, 0};
                // The lock is given up while the descriptor is polled and stillWanted runs, so
                // that the caller's code is never called under m_ and other threads can release or
                // inspect the fake meanwhile. It is taken again before held_ and abandoned are
                // touched.
                l.unlock();
                // A timeout of 0 makes poll look without waiting; the waiting is done above.
                const bool woken = wait.wakeFd >= 0 && ::poll(&wake, 1, 0) == 1;
                // A negative checkMs switches off the question whether the command is still
                // wanted, and then only the descriptor or release() ends the wait.
                const bool unwanted = !woken && wait.checkMs >= 0 && wait.stillWanted && !wait.stillWanted();
                l.lock();
                // An abandoned command gets no answer: the header is left untouched and neither
                // ioError nor answer is called.
                if (woken || unwanted) {
                    --held_;
                    abandoned.push_back(node);
                    changed_.notify_all();
                    return kAbandoned;
                }
            }
            --held_;
        }
        const int err = ioError ? ioError(node, cdb) : 0;
        if (err) return -err;
        if (answer) answer(node, hdr);
        return 0;
    }
    // SG_SCSI_RESET cannot be abandoned: a held reset returns only when
    // it is released.
    int resetDevice(int fd) override {
        std::unique_lock l(m_);
        // Recorded before the hold, so a test can see that a reset has arrived although it has not
        // returned.
        resets.push_back(fds_.at(fd));
        if (holdResets) {
            ++held_;
            changed_.notify_all();
            // This wait has no time limit and watches no descriptor. A test that sets holdResets
            // has to call release(), or the thread in here stays for good.
            changed_.wait(l, [&] { return released_; });
            --held_;
        }
        changed_.notify_all();
        return -resetError;
    }
    void close(int fd) override {
        std::lock_guard l(m_);
        // The entry in fds_ is kept, so the name of a closed descriptor can still be looked up.
        // The notification is for waitClosed.
        closed.push_back(fds_.at(fd));
        changed_.notify_all();
    }
    std::string path(const std::string& node) override { return "/dev/" + node; }
    std::string accessHint(const std::string&) override { return "membership of group \"tape\""; }

    // To be called before the command is submitted, since io looks at the set once, when the
    // command arrives.
    void hold(uint8_t opcode) { holdOpcodes.insert(opcode); }
    // Counts commands and resets alike. Once it returns true, a worker is known to be inside the
    // fake kernel; without that, a test could withdraw or shut down before the command got there.
    // The limit turns a command that never arrives into a failure instead of a hang.
    bool waitHeld() {
        std::unique_lock l(m_);
        return changed_.wait_for(l, std::chrono::seconds(10), [&] { return held_ > 0; });
    }
    // Releasing is final: nothing sets released_ back, so later commands are no longer held by
    // this object. A test that needs a fresh hold makes a new FakeKernel.
    void release() {
        std::lock_guard l(m_);
        released_ = true;
        changed_.notify_all();
    }
    // Goes by the node's name and not by descriptor, so it is true at once if a node of that name
    // was closed earlier.
    bool waitClosed(const std::string& node) {
        std::unique_lock l(m_);
        return changed_.wait_for(l, std::chrono::seconds(10),
                                 [&] { return std::find(closed.begin(), closed.end(), node) != closed.end(); });
    }
    // A copy taken under the lock, because workers may still be adding calls while the test reads.
    std::vector<Call> callsSnapshot() {
        std::lock_guard l(m_);
        return calls;
    }

    std::vector<Call> calls;
    std::vector<std::string> opened, closed, resets, abandoned;
    std::set<uint8_t> holdOpcodes;
    std::function<bool(const Bytes& cdb)> holdWhen;
    bool holdResets = false;
    int scans = 0;

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::map<int, std::string> fds_;
    int nextFd_ = 100;
    int held_ = 0;
    bool released_ = false;
};

using support::Completions;

class SgBus : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_ = std::make_shared<FakeKernel>();
        // Host 5 is host adapter 2, host 0 is host adapter 1.
        kernel_->topology.hosts = {{0, "ahc_pci"}, {5, "a_very_long_driver_name"}};
        kernel_->topology.genericDriver = true;
        // Addresses are host, channel, target, LUN. sg0 and sg1 are within reach; sg2 sits on
        // channel 1 and sg3 on LUN 1, there to show that neither is mistaken for a target the
        // transport serves.
        kernel_->topology.nodes = {
            tape("sg0", {0, 0, 2, 0}),
            tape("sg1", {5, 0, 4, 0}),
            tape("sg2", {5, 1, 3, 0}),
            tape("sg3", {5, 0, 4, 1}),
        };
        // An INQUIRY answers with the node's own name from byte 8 on, by which a test can tell
        // which node was used; its buffer must hold at least 8 bytes plus the name. WRITE BUFFER
        // fails with a check condition and sense 05/20/00. Other commands leave the header alone
        // and so succeed.
        kernel_->answer = [](const std::string& node, sg_io_hdr_t& hdr) {
            if (hdr.cmdp[0] == 0x12) {
                auto* p = static_cast<uint8_t*>(hdr.dxferp);
                const std::string who = node;
                std::fill(p, p + hdr.dxfer_len, 0);
                p[0] = 0x01;
                std::copy(who.begin(), who.end(), p + 8);
                hdr.resid = 0;
            } else if (hdr.cmdp[0] == 0x3B) {
                hdr.status = 0x02;
                hdr.driver_status = 0x08;
                const Bytes s = fixedSense(0x05, 0x20, 0x00);
                std::copy(s.begin(), s.end(), hdr.sbp);
                hdr.sb_len_wr = static_cast<unsigned char>(s.size());
            }
        };
        // The grace of 50 ms keeps shutdown short in tests that leave a command held. The
        // callbacks store into members of the fixture, so the transport has to be quiet before
        // those members go.
        transport_ = makeSgTransport(
            kernel_, [this](const std::string& line) { lines_.push_back(line); },
            /*shutdownGraceMs=*/50, {}, [this](const TransportFailure& f) { failures_.push_back(f); });
    }
    // Held commands are released first so that shutdown finds its workers able to finish. The
    // shutdown must come before the fixture is destroyed, since done_, failures_ and lines_ are
    // declared after transport_ and therefore go before it. A test may already have reset the
    // transport.
    void TearDown() override {
        kernel_->release();
        if (transport_) transport_->shutdown();
    }
    static ScsiRequest at(uint8_t adapter, uint8_t target, ScsiRequest r) {
        r.adapter = adapter;
        r.target = target;
        return r;
    }
    static ScsiRequest inquiry(uint8_t adapter, uint8_t target) {
        return at(adapter, target, request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40));
    }
    static ScsiRequest tur(uint8_t adapter, uint8_t target) {
        return at(adapter, target, request({0x00, 0, 0, 0, 0, 0}));
    }

    std::shared_ptr<FakeKernel> kernel_;
    std::unique_ptr<Transport> transport_;
    std::vector<std::string> lines_;
    std::vector<TransportFailure> failures_;
    Completions done_;
};

// Adapters are counted from 0 over the sorted hosts, so index 1 is host 5. The driver name is
// brought to 16 characters: "ahc_pci" has 7 and gets 9 spaces, while the longer name is cut after
// "driv".
TEST_F(SgBus, AdaptersAreTheHostsInOrderWithTheirDriverNames) {
    EXPECT_EQ(transport_->adapterCount(), 2);
    const AdapterInfo a = transport_->adapterInfo(0);
    EXPECT_EQ(a.scsiId, 7);
    EXPECT_EQ(a.managerId, "QUENDA ASPI/LNX ");
    EXPECT_EQ(a.adapterId, "ahc_pci         ");
    EXPECT_EQ(transport_->adapterInfo(1).adapterId, "a_very_long_driv");
}

TEST_F(SgBus, ScsiIdsAreTargetsOnChannelZeroOfTheirHost) {
    transport_->submit(inquiry(1, 4), done_.expect("host 5 target 4"));
    transport_->submit(inquiry(0, 2), done_.expect("host 0 target 2"));
    transport_->submit(inquiry(1, 3), done_.expect("only on channel 1"));
    transport_->submit(inquiry(0, 4), done_.expect("other host's target"));
    // With two hosts the valid adapters are 0 and 1, so 2 is answered with kInvalidAdapter and not
    // with kNoDevice, which is for a target that is missing on a real adapter.
    transport_->submit(inquiry(2, 0), done_.expect("no such adapter"));

    auto c = done_.wait("host 5 target 4");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kDone);
    ASSERT_EQ(c->dataIn.size(), 40u);
    EXPECT_EQ(std::string(c->dataIn.begin() + 8, c->dataIn.begin() + 11), "sg1");
    c = done_.wait("host 0 target 2");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->dataIn.begin() + 8, c->dataIn.begin() + 11), "sg0");
    c = done_.wait("only on channel 1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    c = done_.wait("other host's target");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    c = done_.wait("no such adapter");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kInvalidAdapter);

    // Only LUN 0 of a target is reached, even where another LUN is a tape.
    ScsiRequest lun1 = inquiry(1, 4);
    lun1.lun = 1;
    transport_->submit(lun1, done_.expect("lun 1"));
    c = done_.wait("lun 1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    // An address with nobody behind it is an ordinary answer during a bus scan and must not
    // produce a message to the user.
    EXPECT_TRUE(lines_.empty());
    for (const auto& call : kernel_->callsSnapshot()) EXPECT_NE(call.node, "sg3");
}

TEST_F(SgBus, AFailedCommandCompletesWithItsSense) {
    ScsiRequest wb = at(1, 4, request({0x3B, 0x02, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658));
    transport_->submit(wb, done_.expect("write buffer"));
    auto c = done_.wait("write buffer");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kError);
    EXPECT_EQ(c->targetStatus, kTargetCheckCondition);
    const Bytes sense = fixedSense(0x05, 0x20, 0);
    // The drive wrote 18 bytes of sense, but the request's sense length is 14.
    EXPECT_EQ(c->sense, Bytes(sense.begin(), sense.begin() + 14));
    const auto calls = kernel_->callsSnapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(calls[0].length, 31658u);
    // The node stays open for the next command.
    transport_->submit(tur(1, 4), done_.expect("tur"));
    ASSERT_TRUE(done_.wait("tur"));
    // Two commands and a single open: a command that failed with a check condition is no reason to
    // reopen the node.
    EXPECT_EQ(kernel_->opened, (std::vector<std::string>{"sg1"}));
}

TEST_F(SgBus, ANodeWithoutPermissionIsToldOnceAndHasNoDevice) {
    kernel_->openErrors["sg1"] = EACCES;
    transport_->submit(inquiry(1, 4), done_.expect("first"));
    transport_->submit(tur(1, 4), done_.expect("second"));
    transport_->resetDevice(1, 4, done_.expect("reset"));
    for (const char* name : {"first", "second", "reset"}) {
        auto c = done_.wait(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->aspiStatus, kNoDevice) << name;
    }
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("/dev/sg1"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("read and write permission"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("group \"tape\""), std::string::npos) << lines_[0];
    // The message counts host adapters from 1, while the failure record below keeps the index
    // counted from 0; both mean the same adapter, host 5.
    EXPECT_NE(lines_[0].find("SCSI ID 4 of host adapter 2"), std::string::npos) << lines_[0];
    EXPECT_TRUE(kernel_->callsSnapshot().empty());
    // One line for the run record too: where, which node, why.
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].kind, "cannot open");
    EXPECT_EQ(failures_[0].adapter, 1);
    EXPECT_EQ(failures_[0].host, "host 5 5:0:4:0");
    EXPECT_EQ(failures_[0].target, "/dev/sg1");
    EXPECT_EQ(failures_[0].reason, "Permission denied");
    EXPECT_EQ(failures_[0].detail, "it needs read and write permission (membership of group \"tape\")");

    // Permission granted later: the next request opens it.
    kernel_->openErrors.clear();
    transport_->submit(tur(1, 4), done_.expect("granted"));
    auto c = done_.wait("granted");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kDone);
}

TEST_F(SgBus, ADeviceThatWentAwayHasNoDeviceAndIsLookedForAgain) {
    // ENODEV comes from the ioctl, after the node was opened successfully. Only sg1 fails, so the
    // drive works as soon as it appears under another name.
    kernel_->ioError = [](const std::string& node, const Bytes&) { return node == "sg1" ? ENODEV : 0; };
    transport_->submit(tur(1, 4), done_.expect("gone"));
    auto c = done_.wait("gone");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    // Waiting for the close makes sure that the old node has been given up before the topology
    // changes beneath the transport.
    ASSERT_TRUE(kernel_->waitClosed("sg1"));

    // The drive comes back under another node.
    kernel_->topology.nodes = {tape("sg9", {5, 0, 4, 0})};
    transport_->submit(tur(1, 4), done_.expect("back"));
    c = done_.wait("back");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kDone);
    // The second request went to a new scan, not to the stale node, which is why sg1 is opened
    // just once.
    EXPECT_EQ(kernel_->opened, (std::vector<std::string>{"sg1", "sg9"}));
}

TEST_F(SgBus, AResetReachesTheDeviceWhileACommandHangsThere) {
    kernel_->hold(0x01);  // the REWIND does not come back
    transport_->submit(at(1, 4, request({0x01, 0, 0, 0, 0, 0})), done_.expect("rewind"));
    // Without this wait the reset could run before the REWIND reached the device, and nothing
    // would show that the two overlap.
    ASSERT_TRUE(kernel_->waitHeld());
    transport_->resetDevice(1, 4, done_.expect("reset"));
    auto c = done_.wait("reset");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kDone);
    EXPECT_EQ(kernel_->resets, (std::vector<std::string>{"sg1"}));
    // The reset has completed on its own while the REWIND is still outstanding, so a reset does
    // not queue behind the device's commands.
    EXPECT_EQ(done_.count("rewind"), 0u);

    transport_->resetDevice(1, 5, done_.expect("reset nobody"));
    c = done_.wait("reset nobody");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    EXPECT_EQ(kernel_->resets.size(), 1u);

    kernel_->release();
    c = done_.wait("rewind");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kDone);
}

TEST_F(SgBus, AResetWithoutTheRightsFailsAndIsToldOnce) {
    kernel_->resetError = EACCES;
    transport_->resetDevice(1, 4, done_.expect("first"));
    auto c = done_.wait("first");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kError);
    // A different device on a different adapter: the message about missing rights is given once
    // for the transport, not once per device.
    transport_->resetDevice(0, 2, done_.expect("second"));
    ASSERT_TRUE(done_.wait("second"));
    transport_->submit(tur(0, 2), done_.expect("after"));  // a later call passes the message on
    ASSERT_TRUE(done_.wait("after"));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("CAP_SYS_ADMIN"), std::string::npos) << lines_[0];
}

TEST_F(SgBus, AWithdrawnCommandNeverCompletesAndWhatWaitsBehindItIsDropped) {
    EXPECT_TRUE(transport_->withdraw(1, 4));  // nothing outstanding

    kernel_->hold(0x12);
    transport_->submit(inquiry(1, 4), done_.expect("stuck"));
    ASSERT_TRUE(kernel_->waitHeld());
    transport_->submit(tur(1, 4), done_.expect("queued"));
    // Commands to another device must not wait behind the held INQUIRY. Its completion while sg1
    // is still stuck shows that the devices run independently.
    transport_->submit(tur(0, 2), done_.expect("other drive"));
    ASSERT_TRUE(done_.wait("other drive"));

    // False means that something could not be taken back because the kernel still has it. The TEST
    // UNIT READY behind it had not been started and is simply dropped.
    EXPECT_FALSE(transport_->withdraw(1, 4));  // the INQUIRY is still in the kernel
    kernel_->release();
    // Queued behind the withdrawn INQUIRY, so its completion proves that the INQUIRY has come back
    // as well. Only then are the counts of zero below conclusive.
    transport_->submit(tur(1, 4), done_.expect("next"));
    ASSERT_TRUE(done_.wait("next"));  // the device's commands run in order
    EXPECT_EQ(done_.count("stuck"), 0u);
    EXPECT_EQ(done_.count("queued"), 0u);
    EXPECT_EQ(done_.count("next"), 1u);
    // The dropped TEST UNIT READY never reached the kernel.
    size_t turs = 0;
    for (const auto& call : kernel_->callsSnapshot())
        if (call.node == "sg1" && call.cdb[0] == 0x00) ++turs;
    // Two TEST UNIT READY commands were submitted to this drive, "queued" and "next", and one
    // arrived.
    EXPECT_EQ(turs, 1u);
}

TEST_F(SgBus, ShutdownLeavesACommandStuckInTheKernelBehindAndDropsItsCompletion) {
    kernel_->hold(0x1B);
    transport_->submit(at(1, 4, request({0x1B, 0, 0, 0, 0, 0})), done_.expect("unload"));
    ASSERT_TRUE(kernel_->waitHeld());
    transport_->submit(tur(1, 4), done_.expect("queued"));
    // Returns although the command is still held, once the grace of 50 ms has run out. The release
    // comes afterwards, so the command returns to a transport that has already shut down.
    transport_->shutdown();
    transport_->submit(tur(0, 2), done_.expect("after shutdown"));
    kernel_->release();
    // The worker left behind ends when its command comes back, closing the node.
    transport_.reset();
    ASSERT_TRUE(kernel_->waitClosed("sg1"));
    // Counted after the node was closed, when the worker has its command behind it and no late
    // completion can be on its way.
    EXPECT_EQ(done_.count("unload"), 0u);
    EXPECT_EQ(done_.count("queued"), 0u);
    EXPECT_EQ(done_.count("after shutdown"), 0u);
}

// At a signal's end a command stuck in the kernel is left behind at once,
// not after the whole grace: the bound is far from what a hurried shutdown
// takes and far below the grace.
TEST_F(SgBus, AHurriedShutdownDoesNotWaitTheWholeGrace) {
    bool hurried = true;
    // A second transport over the fixture's kernel, with its own grace and hurry callback;
    // transport_ stays idle meanwhile.
    auto transport = makeSgTransport(
        kernel_, [](const std::string&) {}, /*shutdownGraceMs=*/60000, [&] { return hurried; });
    kernel_->hold(0x1B);
    transport->submit(at(1, 4, request({0x1B, 0, 0, 0, 0, 0})), done_.expect("unload"));
    ASSERT_TRUE(kernel_->waitHeld());
    const auto start = std::chrono::steady_clock::now();
    transport->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    kernel_->release();
    transport.reset();
    ASSERT_TRUE(kernel_->waitClosed("sg1"));
    EXPECT_EQ(done_.count("unload"), 0u);
}

// A signal or Ctrl-C at any moment of a wait in the transport: the wait
// ends (the fake holds the command until the test's end, so a wait that
// does not end never returns), the command is left to the kernel, nothing
// is delivered afterwards, and the node that holds the abandoned command
// is closed and never given another one.
TEST_F(SgBus, EveryWaitEndsAtAnInterruptionAndLeavesTheCommandToTheKernel) {
    // Thrown by the interruption callback from inside the transport's wait. It has to pass through
    // foundDevices unchanged to be caught by the listing below.
    struct Interrupted {};
    // Where the wait takes place: in the thread that calls the transport, in a worker running a
    // command, or in a worker running a reset.
    enum class Waits { Caller, Worker, Reset };
    const Bytes inquiry = {0x12, 0, 0, 0, 96, 0};
    struct Case {
        const char* name;
        Waits waits;
        // Picks the command to hold. Bit 0 of the second CDB byte separates the INQUIRY for a
        // vital product data page, here the serial number, from the standard one. It is empty for
        // the reset, which holdResets holds instead.
        std::function<bool(const Bytes&)> holds;
    } cases[] = {
        {"the drive list's INQUIRY", Waits::Caller, [](const Bytes& c) { return c[0] == 0x12 && !(c[1] & 1); }},
        {"the serial number's INQUIRY", Waits::Caller, [](const Bytes& c) { return c[0] == 0x12 && (c[1] & 1); }},
        {"a WRITE BUFFER on a worker", Waits::Worker, [](const Bytes& c) { return c[0] == 0x3B; }},
        {"a device reset", Waits::Reset, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own kernel, because a released one no longer holds anything.
        // Topology and answers are taken over from the fixture.
        auto kernel = std::make_shared<FakeKernel>();
        kernel->topology = kernel_->topology;
        kernel->answer = kernel_->answer;
        kernel->holdWhen = c.holds;
        kernel->holdResets = c.waits == Waits::Reset;
        // Set by the test's thread and read by whichever thread is waiting in the transport, hence
        // atomic.
        std::atomic<bool> stop{false};
        Completions done;
        // The grace of ten minutes is far beyond the ten seconds allowed below, so a shutdown that
        // ends in time did so because the hurry callback says yes.
        auto transport = makeSgTransport(
            kernel, nullptr, /*shutdownGraceMs=*/600000, [] { return true; }, {},
            [&] {
                if (stop) throw Interrupted{};
            });
        if (c.waits == Waits::Caller) {
            // The listing blocks its caller, so it runs in a thread of its own while the test sets
            // stop. It yields true only if the interruption came out as an exception.
            auto listing = std::async(std::launch::async, [&] {
                try {
                    transport->foundDevices();
                } catch (const Interrupted&) {
                    return true;
                }
                return false;
            });
            ASSERT_TRUE(kernel->waitHeld());
            stop = true;
            ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_TRUE(listing.get()) << "the wait ended without the interruption";
            // sg0 is the first node listed, and the interruption ends the whole listing, so no
            // other node has a command abandoned.
            EXPECT_EQ(kernel->abandoned, (std::vector<std::string>{"sg0"}));
            EXPECT_TRUE(kernel->waitClosed("sg0"));
            // The next listing opens the node afresh and finds the drive.
            stop = false;
            kernel->release();
            const std::vector<FoundDevice> found = transport->foundDevices();
            ASSERT_FALSE(found.empty());
            EXPECT_EQ(found[0].where, "host 0 0:0:2:0");
            EXPECT_EQ(found[0].leftOut, "");
            // Opened once for the interrupted listing and once for this one: the descriptor with
            // the abandoned command was not used again.
            EXPECT_EQ(std::count(kernel->opened.begin(), kernel->opened.end(), "sg0"), 2);
            transport->shutdown();
            continue;
        }
        if (c.waits == Waits::Worker)
            transport->submit(at(1, 4, request({0x3B, 0x02, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658)),
                              done.expect("command"));
        else
            transport->resetDevice(1, 4, done.expect("command"));
        ASSERT_TRUE(kernel->waitHeld());
        // Run in a thread so that a shutdown that fails to end is noticed after ten seconds.
        auto shutdown = std::async(std::launch::async, [&] { transport->shutdown(); });
        ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A worker's command is given up by the worker itself; a reset is
        // left behind in the kernel, its worker with it.
        EXPECT_EQ(kernel->abandoned,
                  c.waits == Waits::Worker ? std::vector<std::string>{"sg1"} : std::vector<std::string>{});
        kernel->release();
        transport.reset();
        // For the reset this can only happen after the release above, as its worker was left
        // waiting in the kernel until then. The count below is therefore taken when the worker is
        // done with the node.
        EXPECT_TRUE(kernel->waitClosed("sg1"));
        EXPECT_EQ(done.count("command"), 0u);
    }
}

// The asynchronous interface on a real descriptor: a socket pair stands in
// for the node, its other end for the kernel, which reads the header and
// writes the answer back (or not).
TEST(SgDeviceIo, TheHeaderGoesOutAndItsAnswerComesBackUnlessTheWaitEndsFirst) {
    struct Case {
        const char* name;
        // What the other end does once it has read the header: write an answer, write to the
        // wake-up descriptor or close the connection. With none of them set, only stillWanted can
        // end the wait.
        bool answer, wake, closePeer;
        int unwantedAfter;  // stillWanted says no at this call (0: never)
        int result;
    } cases[] = {
        {"answered", true, false, false, 0, 0},
        {"woken", false, true, false, 0, kAbandoned},
        {"no longer wanted", false, false, false, 3, kAbandoned},
        {"the node went away", false, false, true, 0, -EIO},
    };
    // The directories do not matter here, because io works on the descriptor it is given and looks
    // up no node.
    auto devices = linuxSgDevices("/nonexistent", "/nonexistent");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so a header written in one call is read as one
        // whole header, as with a real node.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(wake, 0);
        sg_io_hdr_t sent{};
        std::thread kernel([&] {
            if (::read(pair[1], &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) return;
            if (c.answer) {
                // Starting from the header that was sent keeps its pointers and its pack_id, and
                // only the result fields change.
                sg_io_hdr_t answer = sent;
                answer.status = 0x02;
                answer.resid = 7;
                EXPECT_EQ(::write(pair[1], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
            }
            if (c.wake) {
                const uint64_t one = 1;
                EXPECT_EQ(::write(wake, &one, sizeof one), 8);
            }
            if (c.closePeer) ::shutdown(pair[1], SHUT_RDWR);
        });
        SgBuffers buffers;
        sg_io_hdr_t hdr{};
        ASSERT_EQ(prepareSgIo(request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40), buffers, hdr), kPending);
        int asked = 0;
        SgWait wait;
        wait.wakeFd = wake;
        wait.checkMs = 10;
        // Says no on exactly the call numbered unwantedAfter. With 3, the first two checks let the
        // wait go on and the third ends it.
        wait.stillWanted = [&] { return ++asked != c.unwantedAfter; };
        // Without periodic checks the wait has no time limit, so these cases show that the answer,
        // the wake-up or the hang-up ends it alone.
        if (!c.unwantedAfter) wait.checkMs = -1;
        EXPECT_EQ(devices->io(pair[0], hdr, wait), c.result);
        // The thread fills sent, so it may be read only after the join.
        kernel.join();
        // The header travels with its pointers as they are; the CDB itself is not part of the
        // message.
        EXPECT_EQ(sent.cmdp, hdr.cmdp);
        EXPECT_EQ(sent.cmd_len, 6);
        if (c.answer) {
            EXPECT_EQ(hdr.status, 0x02);
            EXPECT_EQ(hdr.resid, 7);
            EXPECT_EQ(hdr.pack_id, sent.pack_id);
        } else {
            // A wait that ended without an answer must not leave half a result in the header.
            EXPECT_EQ(hdr.status, 0);
        }
        if (c.unwantedAfter) {
            // After the first no, the question is not asked again.
            EXPECT_EQ(asked, c.unwantedAfter);
        }
        ::close(wake);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
