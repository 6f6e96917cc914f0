// The drive list.
#include "platform/aspi/listing.h"

#include <algorithm>
#include <cstdio>

#include "platform/aspi/factory.h"
#include "platform/machine.h"
#include "platform/options.h"

namespace plat::aspi {
namespace {

// What a device sent, shown safely: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string place(int adapter, int target) {
    return "-a" + std::to_string(adapter + 1) + " -id" + std::to_string(target);
}

std::string label(const std::string& text) {
    std::string l = text;
    l.resize(std::max<size_t>(l.size() + 1, 10), ' ');
    return l;
}

std::string deviceText(const FoundDevice& d) {
    std::string t = shown(d.where);
    if (!d.nodes.empty()) t += "  " + d.nodes;
    t += "  \"" + shown(d.vendor) + "\" \"" + shown(d.product) + "\" \"" + shown(d.revision) + "\"";
    return t;
}

}  // namespace

std::string listingText(Transport& transport, const std::vector<FoundDevice>& found) {
    std::string out;
    const int count = transport.adapterCount();
    for (int a = 0; a < count; ++a) {
        const AdapterInfo info = transport.adapterInfo(a);
        out += label("-a" + std::to_string(a + 1)) + "host adapter \"" + shown(trimmed(info.adapterId)) +
               "\", SCSI ID " + std::to_string(info.scsiId) + "\n";
        for (const FoundDevice& d : found)
            if (d.leftOut.empty() && d.adapter == a) out += label(place(a, d.target)) + deviceText(d) + "\n";
    }
    for (const FoundDevice& d : found) {
        if (d.leftOut.empty()) continue;
        std::string t = label("left out");
        if (d.adapter >= 0 && d.target >= 0) t += place(d.adapter, d.target) + "  ";
        out += t + deviceText(d) + ": " + shown(d.leftOut) + "\n";
    }
    return out;
}

int listDrives() {
    const Options& o = options();
    if (o.rehearse) {
        core::reportLine("quenda: --list-drives and --rehearse cannot be given together");
        return 2;
    }
    if (o.aspi == "none") {
        core::reportLine("quenda: --list-drives: --aspi=none has no devices to list");
        return 2;
    }
    std::string error;
    auto transport = makeTransport(o, error);
    if (!transport) {
        core::reportLine(error);
        return 2;
    }
    const std::vector<FoundDevice> found = transport->foundDevices();
    const std::string text = listingText(*transport, found);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (const std::string hint = transport->nothingFoundHint(); !hint.empty()) core::reportLine(hint);
    const bool reached = transport->reached();
    transport->shutdown();
    const bool presented = std::any_of(found.begin(), found.end(), [](const FoundDevice& d) {
        return d.leftOut.empty() && d.target >= 0;
    });
    return !reached ? kListUnreached : presented ? 0 : kListNoDrive;
}

}  // namespace plat::aspi
