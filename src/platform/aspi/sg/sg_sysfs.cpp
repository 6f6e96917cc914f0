// SPDX-License-Identifier: MIT
// What sysfs tells of the SCSI hosts and devices, and the rule that presents
// tape drives alone.
#include "platform/aspi/sg/sg_sysfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/aspi/transport_common.h"

namespace plat::aspi::sg {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string, the same as an empty file;
// nothing is thrown.
std::string readFirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "hostN" / "sgN" / "nstN" -> N, or -1.
int numberAfter(const std::string& name, std::string_view prefix) {
    // The bare prefix is refused too: "sg" gives -1, "sg3" gives 3.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    int n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        // The limit is tested before the multiplication: n is at most 100000000 here, so the next
        // value is at most 1000000009 and fits an int.
        if (name[i] < '0' || name[i] > '9' || n > 100000000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

int readNumber(const fs::path& p) {
    const std::string text = readFirstLine(p);
    // An attribute that could not be read arrives here as empty text and becomes -1, the "unknown"
    // of SgNode. Six digits at most keep n at 999999 or below.
    if (text.empty() || text.size() > 6) return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The tape driver's no-rewind node of a device: scsi_tape/nstN in its
// directory (or scsi_tape:nstN where sysfs keeps the older links).
std::string tapeNodeOf(const fs::path& device) {
    std::error_code ec;
    // The error_code forms do not throw: without a scsi_tape directory the loop body never runs,
    // and the older links are tried below.
    for (fs::directory_iterator it(device / "scsi_tape", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Digits alone may follow "nst", so the tape driver's other nodes for the same drive, such
        // as "nst0a", are passed over.
        if (numberAfter(name, "nst") >= 0) return name;
    }
    ec.clear();
    for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix is 10 characters long: "scsi_tape:nst0" gives "nst0", while "scsi_tape:st0"
        // (the node that rewinds) is refused.
        if (name.rfind("scsi_tape:", 0) == 0 && numberAfter(name.substr(10), "nst") >= 0) return name.substr(10);
    }
    return {};
}

// The attributes of the device whose sysfs directory is device.
void readDevice(const fs::path& device, SgNode& node) {
    node.type = readNumber(device / "type");
    std::ifstream inquiry(device / "inquiry", std::ios::binary);
    char first = 0;
    // The qualifier is the top three bits of byte 0: 0x01 gives 0, 0x7F gives 3. When the file has
    // no byte to read it stays -1.
    if (inquiry.get(first)) node.qualifier = (static_cast<unsigned char>(first) >> 5) & 7;
    node.vendor = readFirstLine(device / "vendor");
    node.model = readFirstLine(device / "model");
    node.revision = readFirstLine(device / "rev");
    node.tapeNode = tapeNodeOf(device);
    // The page the kernel read at its scan, where it did: no command needed.
    std::ifstream page(device / "vpd_pg80", std::ios::binary);
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function. A page that is not there leaves bytes empty.
    const std::string bytes((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    node.serial = serialOfVpdPage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool sameAddress(const Hctl& a, const Hctl& b) {
    return a.host == b.host && a.channel == b.channel && a.target == b.target && a.lun == b.lun;
}

}  // namespace

// Three passes: the hosts, the generic nodes, then the devices that the second pass did not find.
// A directory that cannot be read ends its pass without an exception, so the result may be partly
// or wholly empty. Directory order is unspecified, hence the sort after each pass.
SgTopology scanSysfs(const std::string& sysRoot) {
    SgTopology t;
    std::error_code ec;
    const fs::path root(sysRoot);
    for (fs::directory_iterator it(root / "class" / "scsi_host", ec), end; !ec && it != end; it.increment(ec)) {
        const int n = numberAfter(it->path().filename().string(), "host");
        if (n < 0) continue;
        t.hosts.push_back(SgHost{n, readFirstLine(it->path() / "proc_name")});
    }
    // placeDevices numbers the host adapters in this order, so sorting keeps their numbers
    // independent of the directory order.
    std::sort(t.hosts.begin(), t.hosts.end(),
              [](const SgHost& a, const SgHost& b) { return a.number < b.number; });

    ec.clear();
    // This asks for the class directory, not for nodes in it: a driver that is loaded but has no
    // device still counts, and nothingFoundHint then does not advise loading it.
    t.genericDriver = fs::is_directory(root / "class" / "scsi_generic", ec);
    ec.clear();
    for (fs::directory_iterator it(root / "class" / "scsi_generic", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (numberAfter(name, "sg") < 0) continue;
        std::error_code lec;
        // The last part of the link's target is the address: a target ending in "/3:0:5:0" is host
        // 3, channel 0, target 5, LUN 0. The separate lec keeps one unreadable link from ending
        // the whole loop, which stops on ec.
        const fs::path target = fs::read_symlink(it->path() / "device", lec);
        if (lec) continue;
        SgNode node;
        node.name = name;
        if (!parseHctl(target.filename().string(), node.address)) continue;
        readDevice(it->path() / "device", node);
        t.nodes.push_back(node);
    }
    // Compared as numbers, because as text "sg10" would come before "sg2".
    std::sort(t.nodes.begin(), t.nodes.end(), [](const SgNode& a, const SgNode& b) {
        return numberAfter(a.name, "sg") < numberAfter(b.name, "sg");
    });

    // Devices the generic driver has no node for (it is not loaded, say).
    std::vector<SgNode> bare;
    ec.clear();
    for (fs::directory_iterator it(root / "class" / "scsi_device", ec), end; !ec && it != end; it.increment(ec)) {
        SgNode node;
        if (!parseHctl(it->path().filename().string(), node.address)) continue;
        // A device with a generic node is listed in this class as well and would otherwise appear
        // twice. Those that remain keep an empty name, by which whyLeftOut knows them.
        const bool known = std::any_of(t.nodes.begin(), t.nodes.end(),
                                       [&](const SgNode& n) { return sameAddress(n.address, node.address); });
        if (known) continue;
        readDevice(it->path() / "device", node);
        bare.push_back(node);
    }
    std::sort(bare.begin(), bare.end(), [](const SgNode& a, const SgNode& b) {
        const Hctl &x = a.address, &y = b.address;
        return std::tie(x.host, x.channel, x.target, x.lun) < std::tie(y.host, y.channel, y.target, y.lun);
    });
    // Appended only after the sort above, as these devices have no sgN to be sorted by.
    t.nodes.insert(t.nodes.end(), bare.begin(), bare.end());
    return t;
}

// The first reason found wins, so the order matters: a disk without a generic node is told as a
// disk, and the advice to load the sg module is kept for tape drives.
std::string whyLeftOut(const SgNode& node) {
    const Hctl& a = node.address;
    if (node.type < 0) return "type unknown: not a tape drive";
    // An unknown qualifier (-1) is passed as 0, the SCSI value for a connected device, so a
    // missing inquiry attribute alone does not count against a drive.
    if (std::string why = whyNotATapeDrive(node.type, std::max(node.qualifier, 0)); !why.empty()) return why;
    if (node.name.empty()) return "no SCSI generic node: load the sg module (modprobe sg)";
    if (a.channel != 0) return "channel " + std::to_string(a.channel) + ": only channel 0 of a host is reached";
    if (a.lun != 0) return "LUN " + std::to_string(a.lun) + ": only LUN 0 of a target is reached";
    if (a.target > 6)
        return "target " + std::to_string(a.target) +
               ": only SCSI IDs 0-6 are reached (7 is the host adapter's own)";
    return {};
}

// The adapters are settled first, since each device's place is an index into them. With hosts 0, 2
// and 5 and usable drives on 2 and 5, host 2 becomes adapter 0 and host 5 adapter 1.
SgLayout placeDevices(const SgTopology& topology) {
    SgLayout layout;
    for (const SgHost& host : topology.hosts) {
        // Only a drive that can be presented counts: a host whose one tape drive is at LUN 1 gets
        // no adapter number.
        const bool hasTape = std::any_of(topology.nodes.begin(), topology.nodes.end(), [&](const SgNode& n) {
            return n.address.host == host.number && whyLeftOut(n).empty();
        });
        if (hasTape) layout.adapters.push_back(host);
    }
    auto adapterOf = [&](int host) {
        for (size_t i = 0; i < layout.adapters.size(); ++i)
            if (layout.adapters[i].number == host) return static_cast<int>(i);
        return -1;
    };
    for (const SgNode& n : topology.nodes) {
        SgPlaced p;
        p.node = n;
        // Set for devices that are left out as well, when their host has an adapter number; their
        // target stays -1.
        p.adapter = adapterOf(n.address.host);
        p.leftOut = whyLeftOut(n);
        if (p.leftOut.empty() && p.adapter >= 0) {
            p.target = n.address.target;
            layout.presented.push_back(std::move(p));
        } else {
            // A device with no reason against it makes its host an adapter, so this is reached
            // only when the host is not in topology.hosts.
            if (p.leftOut.empty()) p.leftOut = "host " + std::to_string(n.address.host) + " is not a SCSI host";
            layout.leftOut.push_back(std::move(p));
        }
    }
    // The nodes came in sgN order, which need not follow the IDs. Channel and LUN are 0 for every
    // device here, so adapter and ID are enough to sort by.
    std::sort(layout.presented.begin(), layout.presented.end(), [](const SgPlaced& a, const SgPlaced& b) {
        return std::tie(a.adapter, a.target) < std::tie(b.adapter, b.target);
    });
    return layout;
}

// The causes are tried from the broadest to the narrowest: with no host at all, a missing generic
// driver is not mentioned.
std::string nothingFoundHint(const SgTopology& topology, const SgLayout& layout) {
    if (!layout.presented.empty()) return {};
    if (topology.hosts.empty())
        return "quenda: this machine has no SCSI host (/sys/class/scsi_host is empty), so no tape drive "
               "can be reached: connect the drive and load its host adapter's driver, or rehearse on the "
               "simulated bus (--aspi=sim)";
    if (!topology.genericDriver)
        return "quenda: the SCSI generic driver is not loaded, so no SCSI device can be reached: load it "
               "with \"modprobe sg\" (as root), then give the drive's /dev/sgN read and write permission "
               "(membership of its group, often \"tape\")";
    // Type 1 is the SCSI type of sequential-access devices, the tape drives. As nothing was
    // presented, leftOut holds every device of the topology.
    const size_t tapes = static_cast<size_t>(std::count_if(layout.leftOut.begin(), layout.leftOut.end(),
                                                           [](const SgPlaced& p) { return p.node.type == 1; }));
    const size_t devices = layout.leftOut.size();
    const bool one = topology.hosts.size() == 1;
    const std::string hosts =
        "quenda: " + std::to_string(topology.hosts.size()) + (one ? " SCSI host, but " : " SCSI hosts, but ");
    const std::string onThem = one ? " on it" : " on them";
    auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    if (tapes == 1)
        return hosts + "the tape drive" + onThem + " cannot be reached; quenda --list-drives tells why";
    if (tapes > 1)
        return hosts + "none of the " + count(tapes, "tape drive") + onThem +
               " can be reached; quenda --list-drives tells why";
    if (devices == 0)
        return hosts + "no device" + onThem + ": connect the tape drive (and load its host adapter's driver)";
    // Two hosts with three disks give "2 SCSI hosts, but no tape drive among the 3 devices on
    // them".
    return hosts + "no tape drive among the " + count(devices, "device") + onThem +
           ": connect the drive (and load its host adapter's driver); quenda --list-drives shows what is there";
}

}  // namespace plat::aspi::sg
