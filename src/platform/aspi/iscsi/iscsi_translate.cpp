// URLs, request to task and task to completion.
#include "platform/aspi/iscsi/iscsi_translate.h"

#include <algorithm>
#include <charconv>

#include "platform/aspi/transport_common.h"

namespace plat::aspi::iscsi {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

}  // namespace

std::string IscsiUrl::portal() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parseIscsiUrl(std::string_view text, IscsiUrl& out, std::string& error) {
    const std::string shown(text);
    auto fail = [&](const std::string& why) {
        error = "--aspi=iscsi: \"" + shown + "\": " + why;
        return false;
    };
    constexpr std::string_view scheme = "iscsi://";
    if (text.substr(0, scheme.size()) != scheme) return fail("must begin with iscsi://");
    std::string_view rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("names no target (iscsi://host[:port]/target-iqn)");
    std::string_view hostPort = rest.substr(0, slash);
    std::string_view target = rest.substr(slash + 1);

    IscsiUrl url;
    url.text = shown;
    std::string_view portText;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return fail("an IPv6 address needs its closing ]");
        url.host = std::string(hostPort.substr(1, close - 1));
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("a port follows the host after \":\"");
            portText = after.substr(1);
            if (portText.empty()) return fail("the port is empty");
        }
    } else {
        const size_t colon = hostPort.find(':');
        url.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            if (portText.empty()) return fail("the port is empty");
        }
    }
    if (url.host.empty()) return fail("names no host");
    if (!portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc{} || end != portText.data() + portText.size() || port < 1 || port > 65535)
            return fail("the port must be a number from 1 to 65535");
        url.port = port;
    }
    if (target.empty()) return fail("names no target (iscsi://host[:port]/target-iqn)");
    if (target.find('/') != std::string_view::npos)
        return fail("names a target only: its LUNs are the SCSI IDs");
    if (!percentDecode(target, url.target)) return fail("has a bad %XX escape in the target name");
    out = url;
    return true;
}

bool parseIscsiUrls(std::string_view list, std::vector<IscsiUrl>& out, std::string& error) {
    std::vector<IscsiUrl> urls;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        IscsiUrl url;
        if (!parseIscsiUrl(list.substr(start, comma == std::string_view::npos ? comma : comma - start), url,
                           error))
            return false;
        urls.push_back(url);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out = std::move(urls);
    return true;
}

uint8_t prepareIscsiTask(const ScsiRequest& request, IscsiTask& desc) {
    if (request.cdb.empty() || request.cdb.size() > kMaxCdbBytes) return kInvalidRequest;
    if (request.direction == Direction::Out && request.dataOut.size() != request.dataLength)
        return kInvalidRequest;
    desc.cdb = request.cdb;
    desc.timeoutSeconds = static_cast<int>(commandTimeoutMs(request.cdb) / 1000);
    if (request.dataLength == 0 || request.direction == Direction::None) {
        desc.direction = XferDir::None;
        desc.expectedLength = 0;
    } else {
        desc.direction = request.direction == Direction::In ? XferDir::Read : XferDir::Write;
        desc.expectedLength = request.dataLength;
    }
    return kPending;
}

ScsiCompletion completeIscsiTask(const ScsiRequest& request, int status, const uint8_t* dataIn,
                                 size_t dataInSize) {
    ScsiCompletion c;
    if (dataIn == nullptr) dataInSize = 0;
    switch (status) {
    case kIscsiGood:
        c.aspiStatus = kDone;
        if (request.direction == Direction::In) {
            const size_t n = std::min<size_t>(dataInSize, request.dataLength);
            c.dataIn.assign(dataIn, dataIn + n);
        }
        return c;
    case kIscsiCheckCondition: {
        c.aspiStatus = kError;
        c.targetStatus = kTargetCheckCondition;
        if (dataInSize >= 2) {
            size_t n = size_t(dataIn[0]) << 8 | dataIn[1];
            n = std::min(n, dataInSize - 2);
            n = std::min<size_t>(n, request.senseLength);
            c.sense.assign(dataIn + 2, dataIn + 2 + n);
        }
        return c;
    }
    case kIscsiCancelled:
        c.aspiStatus = kAborted;
        return c;
    case kIscsiTimeout:
        c.aspiStatus = kError;
        c.hostStatus = kHostSelectionTimeout;
        return c;
    default:
        if (status > 0 && status < 0x100) {  // BUSY, RESERVATION CONFLICT, TASK SET FULL ...
            c.aspiStatus = kError;
            c.targetStatus = static_cast<uint8_t>(status);
            return c;
        }
        return sessionLost();
    }
}

ScsiCompletion completeIscsiReset(int status, uint32_t response) {
    ScsiCompletion c;
    if (status == kIscsiTimeout) {
        c.aspiStatus = kError;
        c.hostStatus = kHostSelectionTimeout;
        return c;
    }
    if (status != kIscsiGood) return sessionLost();
    switch (response) {
    case 0x00:  // function complete
        c.aspiStatus = kDone;
        break;
    case 0x02:  // LUN does not exist
        c.aspiStatus = kNoDevice;
        break;
    default:
        c.aspiStatus = kError;
        break;
    }
    return c;
}

ScsiCompletion sessionLost() {
    ScsiCompletion c;
    c.aspiStatus = kError;
    c.hostStatus = kHostBusFree;
    return c;
}

std::set<int> lunsOfReport(const uint8_t* data, size_t size) {
    std::set<int> luns;
    if (data == nullptr || size < 8) return luns;
    const size_t listBytes = size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3];
    const size_t end = std::min(size, 8 + listBytes);
    for (size_t at = 8; at + 8 <= end; at += 8) {
        const uint8_t method = data[at] >> 6;
        int lun = -1;
        if (method == 0 && (data[at] & 0x3F) == 0)
            lun = data[at + 1];  // peripheral device addressing, bus 0
        else if (method == 1)
            lun = (data[at] & 0x3F) << 8 | data[at + 1];  // flat space addressing
        if (lun >= 0 && lun < 256) luns.insert(lun);
    }
    return luns;
}

namespace {

std::string inquiryText(const uint8_t* data, size_t size, size_t from, size_t n) {
    if (size < from + n) return {};
    std::string s(reinterpret_cast<const char*>(data) + from, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

FoundDevice describeLun(const IscsiUrl& url, int adapter, int lun, const uint8_t* inquiry, size_t size,
                        const std::string& why) {
    FoundDevice d;
    d.adapter = adapter;
    d.where = url.text + " LUN " + std::to_string(lun);
    if (inquiry == nullptr || size < 1) {
        d.leftOut = "no answer to INQUIRY (" + (why.empty() ? std::string("no data") : why) + ")";
        return d;
    }
    d.inquiry.assign(inquiry, inquiry + size);
    d.vendor = inquiryText(inquiry, size, 8, 8);
    d.product = inquiryText(inquiry, size, 16, 16);
    d.revision = inquiryText(inquiry, size, 32, 4);
    d.leftOut = whyNotATapeDrive(inquiry[0] & 0x1F, inquiry[0] >> 5);
    if (!d.leftOut.empty())
        return d;
    if (lun > 6)
        d.leftOut = "LUN " + std::to_string(lun) + ": only LUNs 0-6 are reached (SCSI ID 7 is the host adapter's own)";
    else
        d.target = lun;
    return d;
}

std::string noTapeLunLine(const std::vector<std::string>& urls, const std::vector<FoundDevice>& found) {
    std::string luns;
    for (const FoundDevice& d : found) {
        const size_t at = d.where.rfind(" LUN ");
        luns += (luns.empty() ? "" : "; ") + d.where.substr(at + 1) + ": " + d.leftOut;
    }
    std::string list;
    for (size_t i = 0; i < urls.size(); ++i) list += (i == 0 ? "" : ", ") + urls[i];
    const std::string who = urls.size() == 1 ? list + ": the target has" : list + ": none of these targets has";
    return "quenda: " + who + " no tape LUN" + (luns.empty() ? std::string(" (it lists no LUN)") : " (" + luns + ")") +
           ", so its SCSI IDs have no device: give the tape drive's target, or see quenda --list-drives";
}

}  // namespace plat::aspi::iscsi
