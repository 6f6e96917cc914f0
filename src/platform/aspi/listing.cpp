// SPDX-License-Identifier: MIT
// The drive list.
#include "platform/aspi/listing.h"

#include <algorithm>
#include <cstdio>

#include "platform/aspi/factory.h"
#include "platform/run_state.h"
#include "platform/options.h"
#include "platform/records/records.h"
#include "platform/records/run_record.h"

namespace plat::aspi {
namespace {

// What a device sent, shown safely: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // The cast keeps a byte such as 0xE9 at 233. A signed char would be negative, and %02X
        // would print it widened to FFFFFFE9.
        const auto c = static_cast<unsigned char>(ch);
        // The quote and backslash are escaped too, since the callers put the result between
        // quotes: a device's own " comes out as \x22 and cannot end the field early.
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

// Takes off trailing blanks only; leading and inner ones stay, and a name of nothing but blanks
// becomes empty.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Adapters are counted from 0 inside and from 1 in the text, while the target is unchanged:
// adapter 0, target 3 gives "-a1 -id3".
std::string place(int adapter, int target) {
    return "-a" + std::to_string(adapter + 1) + " -id" + std::to_string(target);
}

std::string label(const std::string& text) {
    std::string l = text;
    // Pads to ten columns but leaves at least one blank. "-a1 -id3" (8 characters) grows to 10,
    // and "-a10 -id10" (already 10) to 11, so the text after it never touches the label.
    l.resize(std::max<size_t>(l.size() + 1, 10), ' ');
    return l;
}

std::string deviceText(const FoundDevice& d) {
    std::string t = shown(d.where);
    if (!d.nodes.empty()) t += "  " + d.nodes;
    t += "  \"" + shown(d.vendor) + "\" \"" + shown(d.product) + "\" \"" + shown(d.revision) + "\"";
    // An empty serial is left out altogether, whereas vendor, product and revision appear even
    // when empty, as "".
    if (!d.serial.empty()) t += " serial \"" + shown(d.serial) + "\"";
    return t;
}

// --list-drives=json: strings as the run record writes them (jsonEscape),
// a place that is not known as null.
std::string jsonNumberOrNull(int n) { return n < 0 ? "null" : std::to_string(n); }
std::string jsonTextOrNull(const std::string& s) { return s.empty() ? "null" : jsonEscape(s); }

// Splits the blank-separated node names into a JSON array; an empty string gives "[]".
std::string jsonNodes(const std::string& nodes) {
    std::string out = "[";
    size_t at = 0;
    while (at < nodes.size()) {
        size_t end = nodes.find(' ', at);
        if (end == std::string::npos) end = nodes.size();
        // A run of blanks makes end equal to at and adds no empty entry. The comma depends on out
        // holding more than its opening bracket, not on the position in nodes, so leading blanks
        // do no harm.
        if (end > at) out += (out.size() > 1 ? ", " : "") + jsonEscape(nodes.substr(at, end - at));
        at = end + 1;
    }
    return out + "]";
}

std::string jsonDevice(const FoundDevice& d) {
    // A negative adapter is held at -1 before the shift to counting from 1; otherwise -1 would
    // become 0 and be written as a number instead of null.
    std::string t = "{\"adapter\": " + jsonNumberOrNull(d.adapter < 0 ? -1 : d.adapter + 1) +
                    ", \"id\": " + jsonNumberOrNull(d.target) + ", \"where\": " + jsonEscape(d.where) +
                    ", \"nodes\": " + jsonNodes(d.nodes) + ", \"vendor\": " + jsonEscape(d.vendor) +
                    ", \"product\": " + jsonEscape(d.product) + ", \"revision\": " + jsonEscape(d.revision) +
                    ", \"serial\": " + jsonTextOrNull(d.serial);
    // The reason key exists only for a device that was left out.
    if (!d.leftOut.empty()) t += ", \"reason\": " + jsonEscape(d.leftOut);
    return t + "}";
}

// "[\n    item,\n    item\n  ]", or "[]".
std::string jsonList(const std::vector<std::string>& items) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) out += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + "  ]";
}

}  // namespace

std::string listingText(Transport& transport, const std::vector<FoundDevice>& found) {
    std::string out;
    const int count = transport.adapterCount();
    for (int a = 0; a < count; ++a) {
        const AdapterInfo info = transport.adapterInfo(a);
        out += label("-a" + std::to_string(a + 1)) + "host adapter \"" + shown(trimmed(info.adapterId)) +
               "\", SCSI ID " + std::to_string(info.scsiId) + "\n";
        // Scans the whole list once per adapter, so drives are grouped under their adapter and
        // keep their order from found within it.
        for (const FoundDevice& d : found)
            if (d.leftOut.empty() && d.adapter == a) out += label(place(a, d.target)) + deviceText(d) + "\n";
    }
    for (const FoundDevice& d : found) {
        if (d.leftOut.empty()) continue;
        std::string t = label("left out");
        // The place needs both numbers; with either one negative, the line goes straight from the
        // label to the device.
        if (d.adapter >= 0 && d.target >= 0) t += place(d.adapter, d.target) + "  ";
        out += t + deviceText(d) + ": " + shown(d.leftOut) + "\n";
    }
    return out;
}

std::string listingJson(const std::string& transportName, Transport& transport,
                        const std::vector<FoundDevice>& found, const std::vector<TransportFailure>& failures,
                        const std::string& hint) {
    std::vector<std::string> adapters, drives, leftOut, failed;
    const int count = transport.adapterCount();
    for (int a = 0; a < count; ++a) {
        const AdapterInfo info = transport.adapterInfo(a);
        adapters.push_back("{\"adapter\": " + std::to_string(a + 1) +
                           ", \"name\": " + jsonEscape(trimmed(info.adapterId)) +
                           ", \"scsi_id\": " + std::to_string(info.scsiId) + "}");
    }
    // Both vectors are lvalues of one type, so the conditional yields the chosen vector itself and
    // push_back changes it, not a copy.
    for (const FoundDevice& d : found) (d.leftOut.empty() ? drives : leftOut).push_back(jsonDevice(d));
    for (const TransportFailure& f : failures)
        failed.push_back("{\"kind\": " + jsonEscape(f.kind) +
                         ", \"adapter\": " + jsonNumberOrNull(f.adapter < 0 ? -1 : f.adapter + 1) +
                         ", \"host\": " + jsonEscape(f.host) + ", \"target\": " + jsonEscape(f.target) +
                         ", \"reason\": " + jsonEscape(f.reason) + ", \"detail\": " + jsonEscape(f.detail) + "}");
    return "{\n  \"transport\": " + jsonEscape(transportName) + ",\n  \"adapters\": " + jsonList(adapters) +
           ",\n  \"drives\": " + jsonList(drives) + ",\n  \"left_out\": " + jsonList(leftOut) +
           ",\n  \"transport_failures\": " + jsonList(failed) + ",\n  \"hint\": " + jsonTextOrNull(hint) + "\n}\n";
}

// Returns 2 when the options are refused or no transport can be made; after that the result
// depends on what the transport reached and found.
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
    // Devices, hint and, further down, reached() are all read before shutdown().
    const std::vector<FoundDevice> found = transport->foundDevices();
    const std::string hint = transport->nothingFoundHint();
    const std::string text = o.listJson
                                 ? listingJson(transportName(o), *transport, found, record::notedFailures(), hint)
                                 : listingText(*transport, found);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed before the hint is reported, so the list comes first where both go to the same
    // terminal.
    std::fflush(stdout);
    if (!hint.empty()) core::reportLine(hint);
    const bool reached = transport->reached();
    transport->shutdown();
    // A drive counts only if it was not left out and has a target number.
    const bool presented = std::any_of(found.begin(), found.end(),
                                       [](const FoundDevice& d) { return d.leftOut.empty() && d.target >= 0; });
    // Not having reached the devices outweighs the rest: even with a usable drive in the list, the
    // result is then kListUnreached.
    return !reached ? kListUnreached : presented ? 0 : kListNoDrive;
}

}  // namespace plat::aspi
