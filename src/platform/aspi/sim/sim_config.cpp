// Parsing of the --drive texts of the simulated bus.
#include "platform/aspi/sim/sim_config.h"

#include <charconv>

namespace plat::aspi::sim {
namespace {

bool parseNumber(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    if (s.empty()) return false;
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One or two hexadecimal digits, optionally after "0x".
bool parseOpcode(std::string_view s, uint8_t& out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 2) return false;
    int v = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0) return false;
        v = v * 16 + d;
    }
    out = uint8_t(v);
    return true;
}

// A field value: %XX stands for the byte XX (a blank, a comma, a zero byte).
bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// KK-AA:QQ, as the program shows sense summaries.
bool parseSense(std::string_view s, SenseCode& out) {
    if (s.size() != 8 || s[2] != '-' || s[5] != ':') return false;
    uint8_t k, a, q;
    if (!parseOpcode(s.substr(0, 2), k) || !parseOpcode(s.substr(3, 2), a) || !parseOpcode(s.substr(6, 2), q))
        return false;
    out = SenseCode{k, a, q};
    return true;
}

std::string padded(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

}  // namespace

std::string productOfFamily(int family) {
    switch (family) {
    case 1: return "KMT-2000";
    case 2: return "KMT-4000";
    case 3: return "KMT-6000";
    default: return "TX-100";
    }
}

bool parseDrive(std::string_view text, DriveDescription& desc, std::string& error) {
    const std::string prefix = "--drive=" + std::string(text) + ": ";
    auto fail = [&](const std::string& why) {
        error = prefix + why;
        return false;
    };
    desc = DriveDescription{};

    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::string_view head = parts[0];
    size_t colon = head.find(':');
    if (colon == std::string_view::npos) return fail("expected ID:MODEL");
    int64_t id;
    if (!parseNumber(head.substr(0, colon), 0, 6, id)) return fail("ID must be 0-6");
    desc.id = int(id);
    std::string_view model = head.substr(colon + 1);
    if (model == "KMT-2000") desc.family = 1;
    else if (model == "KMT-4000") desc.family = 2;
    else if (model == "KMT-6000") desc.family = 3;
    else if (model == "other") desc.family = 0;
    else return fail("unknown model \"" + std::string(model) + "\" (KMT-2000, KMT-4000, KMT-6000 or other)");

    std::string vendor(kDefaultVendor), product = productOfFamily(desc.family);
    std::string revision(kDefaultRevision), extra(kDefaultExtra);

    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        size_t eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        const bool hasValue = eq != std::string_view::npos;
        const std::string k(key);
        auto needValue = [&]() { return hasValue; };
        auto flag = [&](bool& b) {
            if (hasValue) return fail(k + " takes no value");
            b = true;
            return true;
        };
        auto text16 = [&](std::string& field, size_t max) {
            std::string v;
            if (!unescape(value, v)) return fail(k + ": bad %XX escape in \"" + std::string(value) + "\"");
            if (v.size() > max) return fail(k + " is at most " + std::to_string(max) + " characters");
            field = v;
            return true;
        };
        int64_t n = 0;
        if (key.empty()) return fail("empty key");
        if (key == "no-cartridge") {
            if (!flag(desc.noCartridge)) return false;
        } else if (key == "write-protect") {
            if (!flag(desc.writeProtect)) return false;
        } else if (key == "vanish") {
            if (!flag(desc.vanish)) return false;
        } else if (key == "keep-rev") {
            if (!flag(desc.keepRev)) return false;
        } else if (key == "second-scan-only") {
            if (!flag(desc.secondScanOnly)) return false;
        } else if (!needValue()) {
            return fail(k + " needs a value (" + k + "=...)");
        } else if (key == "adapter") {
            if (!parseNumber(value, 1, 8, n)) return fail("adapter must be 1-8");
            desc.adapter = int(n - 1);
        } else if (key == "vendor") {
            if (!text16(vendor, 8)) return false;
        } else if (key == "product") {
            if (!text16(product, 16)) return false;
        } else if (key == "rev") {
            if (!text16(revision, 4)) return false;
        } else if (key == "extra") {
            if (!text16(extra, 4)) return false;
        } else if (key == "new-extra") {
            std::string v;
            if (!text16(v, 4)) return false;
            desc.newExtra = padded(v, 4);
        } else if (key == "inquiry-bytes") {
            if (!parseNumber(value, 0, 255, n)) return fail("inquiry-bytes must be 0-255");
            desc.inquiryBytes = int(n);
        } else if (key == "ready-after") {
            if (!parseNumber(value, 0, 1000000, n)) return fail("ready-after must be 0-1000000");
            desc.readyAfter = int(n);
        } else if (key == "fail-write") {
            std::string_view count = value, sense;
            if (size_t c = value.find(':'); c != std::string_view::npos && c < 8) {
                count = value.substr(0, c);
                sense = value.substr(c + 1);
            }
            if (!parseNumber(count, 1, 1000000, n)) return fail("fail-write must be K or K:KK-AA:QQ, K from 1");
            desc.failWrite = int(n);
            if (!sense.empty() && !parseSense(sense, desc.failSense))
                return fail("fail-write sense must be KK-AA:QQ in hexadecimal");
        } else if (key == "reject" || key == "hang") {
            uint8_t op;
            if (!parseOpcode(value, op)) return fail(k + " must be an opcode in hexadecimal (e.g. E0)");
            (key == "reject" ? desc.reject : desc.hang).insert(op);
        } else if (key == "late") {
            size_t c = value.find(':');
            uint8_t op;
            if (c == std::string_view::npos || !parseOpcode(value.substr(0, c), op) ||
                !parseNumber(value.substr(c + 1), 0, 86400000, n))
                return fail("late must be OPCODE:MS (e.g. late=12:3000)");
            desc.late[op] = n;
        } else if (key == "tape") {
            if (value.empty()) return fail("tape needs a file name");
            desc.tapeFile = std::string(value);
        } else if (key == "busy-ms") {
            if (!parseNumber(value, 0, 86400000, n)) return fail("busy-ms must be 0-86400000");
            desc.busyMs = n;
        } else {
            return fail("unknown key \"" + k + "\"");
        }
    }
    desc.vendor = padded(vendor, 8);
    desc.product = padded(product, 16);
    desc.revision = padded(revision, 4);
    desc.extra = padded(extra, 4);
    return true;
}

bool checkBus(int adapters, const std::vector<std::string>& texts, std::vector<DriveDescription>& descriptions,
              std::string& error) {
    descriptions.clear();
    if (adapters < 0 || adapters > 8) {
        error = "--adapters must be a number from 0 to 8, not " + std::to_string(adapters);
        return false;
    }
    for (const auto& t : texts) {
        DriveDescription s;
        if (!parseDrive(t, s, error)) return false;
        if (s.adapter >= adapters) {
            error = "--drive=" + t + ": adapter " + std::to_string(s.adapter + 1) + " does not exist (" +
                    std::to_string(adapters) + (adapters == 1 ? " adapter)" : " adapters)");
            return false;
        }
        for (const auto& o : descriptions) {
            if (o.adapter == s.adapter && o.id == s.id) {
                error = "--drive=" + t + ": ID " + std::to_string(s.id) + " of adapter " +
                        std::to_string(s.adapter + 1) + " is already taken";
                return false;
            }
        }
        descriptions.push_back(std::move(s));
    }
    return true;
}

}  // namespace plat::aspi::sim
