// SPDX-License-Identifier: MIT
// Which SCSI devices the SCSI generic transport presents (tape drives alone),
// how it numbers the host adapters, what it lists of the others and why, and
// what it says when nothing is there: over sysfs trees built the way the
// kernel lays them out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/aspi/sg/sg_transport.h"

namespace {

using namespace plat::aspi;
using namespace plat::aspi::sg;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A VPD page 80h as a device sends it: the 4-byte header, then the serial
// number (padded as the device pads it).
std::string page80(const std::string& serial) {
    // Built from single characters because the third byte is zero, which would end a string
    // literal. The length byte counts the padding as well: page80("    ") announces 4. One byte
    // holds it, so the serial can have at most 255 characters.
    return std::string{'\x01', '\x80', '\0', static_cast<char>(serial.size())} + serial;
}

// A sysfs tree as the kernel lays it out: device directories under
// devices/, the class directories as links into them.
class FakeSysfs {
public:
    FakeSysfs() {
        // Process number and test name keep tests that run at the same time apart. Two trees alive
        // in one test would share a directory, and the second would wipe the first, so the tests
        // with a loop build one tree per pass and let it go before the next.
        root_ = fs::temp_directory_path() / ("quenda-sysfs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~FakeSysfs() { fs::remove_all(root_); }
    std::string root() const { return root_.string(); }

    // Makes a host with nothing on it. proc_name holds the driver's name, which the transport
    // later shows as the adapter's ID.
    void host(int n, const std::string& procName) {
        const fs::path h = hostDir(n);
        fs::create_directories(h / "scsi_host" / name("host", n));
        std::ofstream(h / "scsi_host" / name("host", n) / "proc_name") << procName << "\n";
        link(root_ / "class" / "scsi_host" / name("host", n), h / "scsi_host" / name("host", n));
    }
    // The bare class directory stands for a loaded sg driver. device() makes it along with a
    // generic node; a tree without such nodes has to call this itself to count as having the
    // driver.
    void genericDriver() { fs::create_directories(root_ / "class" / "scsi_generic"); }

    struct Device {
        // Host, channel, target and LUN, separated by colons, as in "7:0:5:1".
        std::string hctl;
        int type;
        std::string vendor, model, rev;
        int sg = -1;   // sgN; -1: no generic node
        int nst = -1;  // nstN; -1: no tape node
        // Goes into the top three bits of the first INQUIRY byte; 0 means that the device is
        // connected.
        int qualifier = 0;
        std::string vpdPage80 = {};  // the vpd_pg80 file's bytes; empty: no such file
    };
    // Writes one device the way sysfs shows it: attribute files in its own directory, then links
    // from the class directories. It returns void because ASSERT_TRUE needs that, so a bad address
    // ends this function but not the calling test.
    void device(const Device& d) {
        Hctl a;
        ASSERT_TRUE(parseHctl(d.hctl, a));
        const fs::path dir = hostDir(a.host) /
                             ("target" + std::to_string(a.host) + ":" + std::to_string(a.channel) + ":" +
                              std::to_string(a.target)) /
                             d.hctl;
        fs::create_directories(dir);
        std::ofstream(dir / "type") << d.type << "\n";
        // The kernel pads the fields of the INQUIRY data with blanks.
        std::ofstream(dir / "vendor") << pad(d.vendor, 8) << "\n";
        std::ofstream(dir / "model") << pad(d.model, 16) << "\n";
        std::ofstream(dir / "rev") << pad(d.rev, 4) << "\n";
        std::string inquiry(36, ' ');
        // Qualifier in bits 7 to 5, type in bits 4 to 0: qualifier 1 with type 1 gives 0x21.
        inquiry[0] = static_cast<char>(d.qualifier << 5 | d.type);
        std::ofstream(dir / "inquiry", std::ios::binary) << inquiry;
        if (!d.vpdPage80.empty()) std::ofstream(dir / "vpd_pg80", std::ios::binary) << d.vpdPage80;
        fs::create_directories(dir / "scsi_device" / d.hctl);
        // Three steps up from scsi_device/7:0:5:0 lead to the target's directory, and the device's
        // own name leads back down to the device.
        link(dir / "scsi_device" / d.hctl / "device", "../../../" + d.hctl);
        link(root_ / "class" / "scsi_device" / d.hctl, dir / "scsi_device" / d.hctl);
        if (d.sg >= 0) {
            const fs::path g = dir / "scsi_generic" / name("sg", d.sg);
            fs::create_directories(g);
            link(g / "device", "../../../" + d.hctl);
            genericDriver();
            link(root_ / "class" / "scsi_generic" / name("sg", d.sg), g);
        }
        // Gives eight names per drive, st0, st0l, st0m, st0a and the same with nst. The scan has
        // to pick plain nst0 from among them.
        if (d.nst >= 0)
            for (const char* prefix : {"st", "nst"})
                for (const char* mode : {"", "l", "m", "a"})
                    fs::create_directories(dir / "scsi_tape" / (name(prefix, d.nst) + mode));
    }

private:
    static std::string name(const char* prefix, int n) { return prefix + std::to_string(n); }
    static std::string pad(std::string s, size_t n) {
        // Taking the larger size keeps a text that is already too long whole, where a plain resize
        // would cut it.
        s.resize(std::max(n, s.size()), ' ');
        return s;
    }
    fs::path hostDir(int n) const {
        // The depth under devices/ has no meaning of its own; the class links are made relative to
        // whatever path this gives.
        return root_ / "devices" / "pci0000:00" / ("bus" + std::to_string(n)) / name("host", n);
    }
    // A link at at, pointing to to (a relative text, or a path made relative
    // to at's directory), as sysfs makes them.
    static void link(const fs::path& at, const fs::path& to) {
        // An absolute target is turned into a path relative to the link's directory, so the class
        // links do not depend on where the tree lies. A relative text is written as it stands.
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(to.is_absolute() ? fs::relative(to, at.parent_path()) : to, at);
    }
    fs::path root_;
};

// The devices of a real server: six SATA hosts (disks, a DVD drive, two
// empty ports), a USB card reader, and a SAS host with a tape drive, its
// medium changer and the enclosure.
void buildServer(FakeSysfs& sys) {
    // Hosts 4 and 5 get no device below and are the empty ports. They must still be counted as
    // hosts.
    for (int h = 0; h < 6; ++h) sys.host(h, "ahci");
    sys.host(6, "usb-storage");
    sys.host(7, "mpt3sas");
    sys.device({"0:0:0:0", 0, "ATA", "SAMSUNG SSD 870", "1B6Q", 0});
    sys.device({"1:0:0:0", 0, "ATA", "ST4000NM0035", "TN04", 1});
    sys.device({"2:0:0:0", 0, "ATA", "ST4000NM0035", "TN04", 2});
    sys.device({"3:0:0:0", 5, "HL-DT-ST", "DVD-RAM GH24NSD1", "LG00", 3});
    sys.device({"6:0:0:0", 0, "Generic", "STORAGE DEVICE", "0828", 4});
    sys.device({"6:0:0:1", 0, "Generic", "STORAGE DEVICE", "0828", 5});
    // The single device of type 1, and the single one with a page 80h in sysfs. Its serial differs
    // from the one the faked drive would answer, so the test can tell where a serial came from.
    sys.device({"7:0:5:0", 1, "KESTREL", "KMT-6000", "0100", 6, 0, 0, page80("K6A0012345")});
    sys.device({"7:0:5:1", 8, "KESTREL", "KML-8", "0010", 7});
    sys.device({"7:0:9:0", 13, "LSI", "SAS2X28", "0e12", 8});
}

// The machine's own sysfs with SG_IO faked: INQUIRY answers with the
// drive's data as it is now (revision 0200, where sysfs still has the
// 0100 of the kernel's scan), INQUIRY with EVPD page 80h with the serial
// number "HU1234ABCD"; every command is recorded.
class ServerKernel : public SgDevices {
public:
    // Scanning goes through the real Linux code on the fake tree; opening and SG_IO are replaced,
    // so no device file is needed.
    explicit ServerKernel(std::string sysRoot) : sys_(linuxSgDevices(sysRoot, "/dev")) {}
    SgTopology scan() override { return sys_->scan(); }
    int open(const std::string& node) override {
        std::lock_guard l(m_);
        opened.push_back(node);
        // The first open gives 101, the second 102. io() takes 101 off to find the node's name in
        // opened, so the two numbers must be changed together.
        return 100 + static_cast<int>(opened.size());
    }
    int io(int fd, sg_io_hdr_t& hdr, const SgWait&) override {
        std::lock_guard l(m_);
        calls.push_back({opened.at(static_cast<size_t>(fd - 101)), hdr.cmdp[0], hdr.cmdp[1], hdr.cmdp[2]});
        // Bit 0 of CDB byte 1 is EVPD. This branch has to come first, because the plain INQUIRY
        // has the same opcode.
        if (hdr.cmdp[0] == 0x12 && (hdr.cmdp[1] & 1)) {
            const std::string page = page80("  HU1234ABCD  ");
            // The answer is cut to the caller's buffer, and resid tells how much of the buffer was
            // left unused.
            const size_t n = std::min<size_t>(page.size(), hdr.dxfer_len);
            std::copy(page.begin(), page.begin() + long(n), static_cast<uint8_t*>(hdr.dxferp));
            hdr.resid = static_cast<int>(hdr.dxfer_len - n);
        } else if (hdr.cmdp[0] == 0x12) {
            auto* p = static_cast<uint8_t*>(hdr.dxferp);
            std::fill(p, p + hdr.dxfer_len, ' ');
            p[0] = 0x01;
            // The additional length counts from byte 5 on, so 35 means 40 bytes in all, matching
            // the resid set below. The caller's buffer must hold at least these 40.
            p[4] = 35;
            // Vendor, product and revision in their fixed widths of 8, 16 and 4. Copied to byte 8,
            // the revision lands on bytes 32 to 35.
            const std::string fields = "KESTREL KMT-6000        0200";
            std::copy(fields.begin(), fields.end(), p + 8);
            hdr.resid = static_cast<int>(hdr.dxfer_len) - 40;
        }
        // Any other command succeeds with hdr left alone, which makes a TEST UNIT READY end as
        // done.
        return 0;
    }
    int resetDevice(int) override { return 0; }
    void close(int) override {}
    std::string path(const std::string& node) override { return "/dev/" + node; }
    std::string accessHint(const std::string&) override { return "membership of group \"tape\""; }

    struct Call {
        std::string node;
        uint8_t opcode;
        uint8_t evpd = 0, page = 0;  // CDB bytes 1 and 2
    };
    std::vector<std::string> opened;
    // Filled under the lock but read by the tests without it, so they look at it before they post
    // requests or after the transport has shut down.
    std::vector<Call> calls;

private:
    std::shared_ptr<SgDevices> sys_;
    std::mutex m_;
};

TEST(SgListing, OnARealServerTheSasTapeDriveIsAdapterOneIdFiveAndNothingElseIsPresented) {
    FakeSysfs sys;
    buildServer(sys);

    const SgTopology t = scanSysfs(sys.root());
    ASSERT_EQ(t.hosts.size(), 8u);
    ASSERT_EQ(t.nodes.size(), 9u);
    EXPECT_TRUE(t.genericDriver);
    // The nodes come in address order, so the seventh is the one at 7:0:5:0.
    const SgNode& tapeNode = t.nodes[6];
    EXPECT_EQ(tapeNode.name, "sg6");
    EXPECT_EQ(tapeNode.type, 1);
    EXPECT_EQ(tapeNode.qualifier, 0);
    EXPECT_EQ(tapeNode.vendor, "KESTREL");
    EXPECT_EQ(tapeNode.model, "KMT-6000");
    EXPECT_EQ(tapeNode.revision, "0100");
    EXPECT_EQ(tapeNode.tapeNode, "nst0");

    auto kernel = std::make_shared<ServerKernel>(sys.root());
    std::vector<std::string> lines;
    auto transport = makeSgTransport(
        kernel, [&](const std::string& l) { lines.push_back(l); }, 50);
    // Eight hosts, one adapter: a host without a tape drive gets no adapter number, and host 7
    // becomes adapter 0.
    ASSERT_EQ(transport->adapterCount(), 1);
    EXPECT_EQ(transport->adapterInfo(0).adapterId, "mpt3sas         ");
    EXPECT_EQ(transport->nothingFoundHint(), "");

    const std::vector<FoundDevice> found = transport->foundDevices();
    // The list holds what is left out as well. The tape drive comes first although six devices
    // have lower addresses.
    ASSERT_EQ(found.size(), 9u);
    const FoundDevice& drive = found[0];
    EXPECT_EQ(drive.adapter, 0);
    EXPECT_EQ(drive.target, 5);
    EXPECT_EQ(drive.where, "host 7 7:0:5:0");
    EXPECT_EQ(drive.nodes, "/dev/sg6 /dev/nst0");
    EXPECT_EQ(drive.vendor, "KESTREL");
    EXPECT_EQ(drive.product, "KMT-6000");
    EXPECT_EQ(drive.revision, "0200");  // the drive's own answer, not the kernel's old copy
    EXPECT_EQ(drive.leftOut, "");
    EXPECT_EQ(drive.inquiry.size(), 40u);
    EXPECT_EQ(drive.serial, "K6A0012345");  // from vpd_pg80: no command asked for it

    struct Left {
        const char* where;
        const char* nodes;
        // Depends on the host and not on the device: the changer and the enclosure sit on host 7,
        // which is adapter 0, while the hosts of the disks are no adapters and give -1.
        int adapter;
        const char* why;
    } left[] = {
        {"host 0 0:0:0:0", "/dev/sg0", -1, "type 0, disk: not a tape drive"},
        {"host 1 1:0:0:0", "/dev/sg1", -1, "type 0, disk: not a tape drive"},
        {"host 2 2:0:0:0", "/dev/sg2", -1, "type 0, disk: not a tape drive"},
        {"host 3 3:0:0:0", "/dev/sg3", -1, "type 5, CD/DVD: not a tape drive"},
        {"host 6 6:0:0:0", "/dev/sg4", -1, "type 0, disk: not a tape drive"},
        {"host 6 6:0:0:1", "/dev/sg5", -1, "type 0, disk: not a tape drive"},
        {"host 7 7:0:5:1", "/dev/sg7", 0, "type 8, medium changer: not a tape drive"},
        {"host 7 7:0:9:0", "/dev/sg8", 0, "type 13, enclosure: not a tape drive"},
    };
    for (size_t i = 0; i < std::size(left); ++i) {
        SCOPED_TRACE(left[i].where);
        const FoundDevice& d = found[i + 1];
        EXPECT_EQ(d.where, left[i].where);
        EXPECT_EQ(d.nodes, left[i].nodes);
        EXPECT_EQ(d.adapter, left[i].adapter);
        EXPECT_EQ(d.target, -1);
        EXPECT_EQ(d.leftOut, left[i].why);
        // No INQUIRY data and no serial, because a device that is left out is described from sysfs
        // and gets no command.
        EXPECT_TRUE(d.inquiry.empty());
        EXPECT_EQ(d.serial, "");
    }
    // Listing sent one INQUIRY, to the tape drive alone.
    ASSERT_EQ(kernel->calls.size(), 1u);
    EXPECT_EQ(kernel->calls[0].node, "sg6");
    EXPECT_EQ(kernel->calls[0].opcode, 0x12);

    // The program's requests: ID 5 of adapter 1 is the tape drive; the other
    // IDs, and the hosts that were adapters before, have no device.
    std::mutex m;
    // Keyed by "adapter:target:lun". Ten requests with ten different keys are posted below, so the
    // size of the map tells when the last answer is in.
    std::map<std::string, uint8_t> statuses;
    auto post = [&](uint8_t adapter, uint8_t target, uint8_t lun) {
        ScsiRequest r;
        r.adapter = adapter;
        r.target = target;
        r.lun = lun;
        r.cdb = {0x00, 0, 0, 0, 0, 0};
        const std::string name =
            std::to_string(adapter) + ":" + std::to_string(target) + ":" + std::to_string(lun);
        // The name is copied into the callback since it is gone when post returns. The mutex and
        // the map are taken by reference, so they have to outlive the last completion.
        transport->submit(r, [&, name](ScsiCompletion c) {
            std::lock_guard l(m);
            statuses[name] = c.aspiStatus;
        });
    };
    for (uint8_t id = 0; id <= 6; ++id) post(0, id, 0);
    post(0, 5, 1);  // the medium changer's LUN
    post(1, 0, 0);  // host 0's disk under the old numbering
    post(0, 9, 0);  // the enclosure
    // The answers may come from another thread, hence the polling. A lost answer ends the wait
    // after ten seconds and then shows up as a missing entry in the comparison.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard l(m);
            if (statuses.size() == 10) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After this no command is running, so the recorded calls can be read without the kernel's
    // lock.
    transport->shutdown();
    std::lock_guard l(m);
    const std::map<std::string, uint8_t> want = {
        {"0:0:0", kNoDevice},       {"0:1:0", kNoDevice}, {"0:2:0", kNoDevice}, {"0:3:0", kNoDevice},
        {"0:4:0", kNoDevice},       {"0:5:0", kDone},     {"0:6:0", kNoDevice}, {"0:5:1", kNoDevice},
        {"1:0:0", kInvalidAdapter}, {"0:9:0", kNoDevice},
    };
    EXPECT_EQ(statuses, want);
    // The requests for other IDs and LUNs were answered without touching a device: even the disk
    // and the changer that do exist saw no command.
    for (const auto& c : kernel->calls) EXPECT_EQ(c.node, "sg6");
    EXPECT_TRUE(lines.empty());
}

// Where sysfs keeps no usable page 80h, the drive is asked once, with one
// INQUIRY for that page, however often the devices are listed; a drive that
// has no serial number to tell leaves the serial empty.
TEST(SgListing, WithoutVpdPage80InSysfsTheSerialIsAskedOnceWithEvpd) {
    struct Case {
        const char* name;
        std::string vpdFile;
        const char* serial;
        // The number of INQUIRYs for page 80h over both listings together, so 1 shows that the
        // second listing uses the first one's answer.
        size_t evpdCalls;
    } cases[] = {
        {"no vpd_pg80", "", "HU1234ABCD", 1},
        {"another page in the file", std::string{'\x01', '\x83', '\0', '\x02', 'a', 'b'}, "HU1234ABCD", 1},
        {"blanks only", page80("    "), "HU1234ABCD", 1},
        {"a short file", std::string{'\x01', '\x80'}, "HU1234ABCD", 1},
        {"a page length past its end", std::string{'\x01', '\x80', '\0', '\x20', 'A', 'B', '\0'}, "AB", 0},
        {"padded with zero bytes", page80(std::string("\0XY 12\0\0", 8)), "XY 12", 0},
    };
    for (const auto& c : cases) {
        // A file is passed over when it is shorter than the header, holds another page, here 83h,
        // or has nothing but blanks. A length byte that is too large is no reason to drop it: 20h
        // announces 32 bytes, three are there, and "AB" is taken from them.
        SCOPED_TRACE(c.name);
        FakeSysfs sys;
        sys.host(7, "mpt3sas");
        sys.device({"7:0:5:0", 1, "KESTREL", "KMT-6000", "0100", 6, 0, 0, c.vpdFile});
        auto kernel = std::make_shared<ServerKernel>(sys.root());
        auto transport = makeSgTransport(kernel, nullptr, 50);
        for (int listing = 0; listing < 2; ++listing) {
            const std::vector<FoundDevice> found = transport->foundDevices();
            ASSERT_EQ(found.size(), 1u);
            // Blanks and zero bytes are taken off both ends and kept inside: "\0XY 12\0\0" gives
            // "XY 12", and the drive's "  HU1234ABCD  " loses its four blanks.
            EXPECT_EQ(found[0].serial, c.serial);
        }
        size_t evpd = 0;
        for (const auto& call : kernel->calls) {
            // Leaves out the plain INQUIRY that listing also sends to the drive.
            if (call.opcode != 0x12 || !(call.evpd & 1)) continue;
            ++evpd;
            EXPECT_EQ(call.page, 0x80);
        }
        EXPECT_EQ(evpd, c.evpdCalls);
        transport->shutdown();
    }
}

TEST(SgListing, AdaptersAreTheHostsWithATapeDriveInAscendingHostNumber) {
    FakeSysfs sys;
    // Host 12 is made before host 4, and as text "12" sorts before "3". The order expected below
    // comes out only if hosts are compared as numbers.
    sys.host(0, "ahci");
    sys.host(3, "mpt3sas");
    sys.host(12, "qla2xxx");
    sys.host(4, "aic79xx");
    sys.device({"0:0:0:0", 0, "ATA", "DISK", "1", 0});
    sys.device({"12:0:2:0", 1, "KESTREL", "KMT-2000", "0100", 1, 1});
    // The sg numbers run against the addresses on purpose: sg2 is at ID 6 and sg3 at ID 1, so
    // sorting by node name would give another order than sorting by address.
    sys.device({"3:0:6:0", 1, "KESTREL", "KMT-4000", "0100", 2, 0});
    sys.device({"3:0:1:0", 1, "KESTREL", "KMT-4000", "0100", 3});
    sys.device({"4:0:3:0", 3, "HP", "PROCESSOR", "1", 4});

    // Scan and placement work on the tree alone; no device is opened and no command sent.
    const SgLayout layout = placeDevices(scanSysfs(sys.root()));
    ASSERT_EQ(layout.adapters.size(), 2u);
    EXPECT_EQ(layout.adapters[0].number, 3);
    EXPECT_EQ(layout.adapters[1].number, 12);
    ASSERT_EQ(layout.presented.size(), 3u);
    EXPECT_EQ(layout.presented[0].node.name, "sg3");
    // The number given to the program is the host's position among the adapters: host 3 is adapter
    // 0 and host 12 is adapter 1.
    EXPECT_EQ(layout.presented[0].adapter, 0);
    EXPECT_EQ(layout.presented[0].target, 1);
    EXPECT_EQ(layout.presented[1].node.name, "sg2");
    EXPECT_EQ(layout.presented[1].target, 6);
    EXPECT_EQ(layout.presented[2].node.name, "sg1");
    EXPECT_EQ(layout.presented[2].adapter, 1);
    EXPECT_EQ(layout.presented[2].target, 2);
    EXPECT_EQ(layout.presented[2].node.tapeNode, "nst1");
    ASSERT_EQ(layout.leftOut.size(), 2u);
    EXPECT_EQ(layout.leftOut[0].adapter, -1);  // host 0 has no tape drive, host 4 neither
    EXPECT_EQ(layout.leftOut[1].adapter, -1);
}

TEST(SgListing, OnlyAConnectedTapeDriveAtChannelZeroLunZeroAndIdZeroToSixIsPresented) {
    struct Case {
        const char* name;
        // A qualifier of -1 stands for a missing inquiry file and counts as connected; a type of
        // -1 stands for an unknown type and is refused.
        int type, qualifier;
        std::string node;
        // In the order host, channel, target, LUN. The changer's row also has LUN 1, yet the
        // reason names its type, so the type is judged before the address.
        Hctl address;
        const char* why;
    } cases[] = {
        {"tape drive", 1, 0, "sg1", {2, 0, 4, 0}, ""},
        {"no inquiry file: connected", 1, -1, "sg1", {2, 0, 0, 0}, ""},
        {"disk", 0, 0, "sg1", {2, 0, 4, 0}, "type 0, disk: not a tape drive"},
        {"changer", 8, 0, "sg1", {2, 0, 4, 1}, "type 8, medium changer: not a tape drive"},
        {"no type", -1, 0, "sg1", {2, 0, 4, 0}, "type unknown: not a tape drive"},
        {"reserved type", 0x15, 0, "sg1", {2, 0, 4, 0}, "type 21, reserved: not a tape drive"},
        {"not connected", 1, 1, "sg1", {2, 0, 4, 0}, "peripheral qualifier 1: the tape drive is not connected"},
        {"no generic node", 1, 0, "", {2, 0, 4, 0}, "no SCSI generic node: load the sg module (modprobe sg)"},
        {"channel 1", 1, 0, "sg1", {2, 1, 4, 0}, "channel 1: only channel 0 of a host is reached"},
        {"LUN 2", 1, 0, "sg1", {2, 0, 4, 2}, "LUN 2: only LUN 0 of a target is reached"},
        {"target 7",
         1,
         0,
         "sg1",
         {2, 0, 7, 0},
         "target 7: only SCSI IDs 0-6 are reached (7 is the host adapter's own)"},
        {"target 6", 1, 0, "sg1", {2, 0, 6, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SgNode n;
        n.name = c.node;
        n.address = c.address;
        n.type = c.type;
        n.qualifier = c.qualifier;
        // An empty reason means that the device is presented. IDs 0 and 6 are the ends of the
        // range that is reached, and 7 is the first one refused.
        EXPECT_EQ(whyLeftOut(n), c.why);
    }
}

// Without a SCSI host or without the generic driver the transport is not
// reached at all: the run record gets a line saying so, and --list-drives
// its exit code 3.
TEST(SgListing, WhenNothingIsPresentedOneLineSaysWhyAndWhatToDo) {
    struct Case {
        const char* name;
        // A plain function pointer, which works because none of the lambdas captures anything.
        void (*build)(FakeSysfs&);
        // Some rows give a whole sentence and others a few words, so it is searched for within the
        // hint.
        const char* says;
        const char* unreached = nullptr;  // the reason of the "not reached" failure
    } cases[] = {
        {"no SCSI host", [](FakeSysfs&) {}, "no SCSI host", "no SCSI host"},
        {"no generic driver",
         [](FakeSysfs& s) {
             s.host(0, "ahci");
             s.host(1, "mpt3sas");
             // The drive has a tape node but no sg node, so nothing makes class/scsi_generic and
             // the scan finds the driver missing.
             s.device({"1:0:2:0", 1, "KESTREL", "KMT-6000", "0100", -1, 0});
         },
         "modprobe sg", "no SCSI generic driver"},
        {"disks only",
         [](FakeSysfs& s) {
             s.host(0, "ahci");
             s.device({"0:0:0:0", 0, "ATA", "DISK", "1", 0});
             s.device({"0:0:1:0", 5, "ATA", "DVD", "1", 1});
         },
         "quenda: 1 SCSI host, but no tape drive among the 2 devices on it"},
        {"hosts without devices",
         [](FakeSysfs& s) {
             // Needed here, since no device brings the directory along. Without it this case would
             // turn into the one with no generic driver.
             s.genericDriver();
             s.host(0, "ahci");
             s.host(1, "ahci");
         },
         "quenda: 2 SCSI hosts, but no device on them"},
        {"tape drive out of reach",
         [](FakeSysfs& s) {
             s.host(0, "mpt3sas");
             s.device({"0:0:0:0", 0, "ATA", "DISK", "1", 0});
             // ID 9 is above the reachable 0 to 6. The disk beside it must not change the message,
             // which speaks of the tape drive.
             s.device({"0:0:9:0", 1, "KESTREL", "KMT-6000", "0100", 1, 0});
         },
         "quenda: 1 SCSI host, but the tape drive on it cannot be reached; quenda --list-drives tells why"},
        {"tape drives out of reach",
         [](FakeSysfs& s) {
             s.host(0, "mpt3sas");
             s.host(2, "mpt3sas");
             s.device({"0:0:9:0", 1, "KESTREL", "KMT-6000", "0100", 0, 0});
             // Out of reach by its channel, while the drive on host 0 is so by its ID. Different
             // reasons still add up to one count of two.
             s.device({"2:1:3:0", 1, "KESTREL", "KMT-6000", "0100", 1, 1});
         },
         "quenda: 2 SCSI hosts, but none of the 2 tape drives on them can be reached; quenda --list-drives tells "
         "why"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sys;
        c.build(sys);
        std::vector<TransportFailure> failures;
        // The fake root stands in for /dev too. The failure callback is separate from the log
        // callback, which is left null here.
        auto transport = makeSgTransport(linuxSgDevices(sys.root(), sys.root()), nullptr, 50, {},
                                         [&](const TransportFailure& f) { failures.push_back(f); });
        EXPECT_EQ(transport->adapterCount(), 0);
        const std::string hint = transport->nothingFoundHint();
        EXPECT_NE(hint.find(c.says), std::string::npos) << hint;
        // rfind from position 0 can match at the start alone, so this tests for the prefix.
        EXPECT_EQ(hint.rfind("quenda: ", 0), 0u) << hint;
        EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
        // A machine with hosts and the driver counts as reached even when no drive can be
        // presented. That is a result and no failure, so the callback stays silent.
        EXPECT_EQ(transport->reached(), c.unreached == nullptr);
        if (!c.unreached) {
            EXPECT_TRUE(failures.empty()) << failures[0].reason;
            continue;
        }
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].kind, "not reached");
        EXPECT_EQ(failures[0].reason, c.unreached);
        EXPECT_EQ(failures[0].adapter, -1);
        // Hint and failure share one text; the hint puts the program's name in front of it.
        EXPECT_EQ(hint, "quenda: " + failures[0].detail);
    }
}

TEST(SgListing, ATapeDriveWhoseNodeCannotBeOpenedIsListedAsLeftOutAndTold) {
    FakeSysfs sys;
    sys.host(2, "mpt3sas");
    sys.device({"2:0:4:0", 1, "KESTREL", "KMT-6000", "0100", 0, 0});
    // /dev under the fake root has no sg0: opening it fails.
    std::vector<std::string> lines;
    std::vector<TransportFailure> failures;
    auto transport = makeSgTransport(
        linuxSgDevices(sys.root(), sys.root()), [&](const std::string& l) { lines.push_back(l); }, 50, {},
        [&](const TransportFailure& f) { failures.push_back(f); });
    // The scan worked, so the transport is reached. The failure belongs to the one drive.
    EXPECT_TRUE(transport->reached());
    const std::vector<FoundDevice> found = transport->foundDevices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].adapter, 0);
    // The drive keeps the adapter and ID it was placed at, unlike devices that were refused a
    // place, which have target -1. The filled leftOut tells that it cannot be used.
    EXPECT_EQ(found[0].target, 4);
    EXPECT_NE(found[0].leftOut, "");
    EXPECT_EQ(found[0].revision, "0100");  // what sysfs knows
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot be opened"), std::string::npos) << lines[0];
    // Messages count host adapters from 1, the adapter fields from 0, so adapter 0 is called host
    // adapter 1 here.
    EXPECT_NE(lines[0].find("SCSI ID 4 of host adapter 1"), std::string::npos) << lines[0];
    // The same, once, for the run record.
    transport->foundDevices();
    // Two listings have been made by now, and the failed open is still reported a single time.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, "cannot open");
    EXPECT_EQ(failures[0].adapter, 0);
    EXPECT_EQ(failures[0].host, "host 2 2:0:4:0");
    EXPECT_EQ(failures[0].target, sys.root() + "/sg0");
    // The system's own text for ENOENT, which is what opening a missing node gives.
    EXPECT_EQ(failures[0].reason, "No such file or directory");
}

}  // namespace
