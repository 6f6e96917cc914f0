// SPDX-License-Identifier: MIT
// Parsing of the --drive texts of the simulated bus.
#include "platform/aspi/sim/sim_config.h"

#include <charconv>
#include <iterator>

namespace plat::aspi::sim {
namespace {

// Succeeds only when the whole text is one number from lo to hi. from_chars stops at the first
// character it can't use, so the end pointer is compared as well: "12x" stops at the x and is
// refused. A number too large for 64 bits comes back as an error code. out is written only on
// success, so a caller's value survives a refusal.
bool parseNumber(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    if (s.empty()) return false;
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The value of one hexadecimal digit in either case, or -1 for any other character, which callers
// must test before they compute with it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One or two hexadecimal digits, optionally after "0x".
bool parseOpcode(std::string_view s, uint8_t& out) {
    // The prefix is removed only when something follows it. A bare "0x" keeps its two characters
    // and is refused at the x in the loop below; "0x123" still has three digits left and is
    // refused by its length.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 2) return false;
    int v = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0) return false;
        v = v * 16 + d;
    }
    // Two digits give at most 255, so the cast loses nothing.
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
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= s.size()) return false;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
        // Skips the two digits; the loop's own step then moves past the last one. The decoded byte
        // is not looked at again, so "%2541" gives the text "%41".
        i += 2;
    }
    return true;
}

// KK-AA:QQ, as the program shows sense summaries.
bool parseSense(std::string_view s, SenseCode& out) {
    // The fixed length and separators make each part exactly two characters, so parseOpcode never
    // finds a 0x prefix to remove here. "04-44:00" gives 0x04, 0x44 and 0x00.
    if (s.size() != 8 || s[2] != '-' || s[5] != ':') return false;
    uint8_t k, a, q;
    if (!parseOpcode(s.substr(0, 2), k) || !parseOpcode(s.substr(3, 2), a) || !parseOpcode(s.substr(6, 2), q))
        return false;
    out = SenseCode{k, a, q};
    return true;
}

// Fills up with blanks to n characters. resize would also cut a longer text, so values given by
// keys are held to the field's width by DriveParse::text first.
std::string padded(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// The models a --drive text names, with the family and the product field of
// their INQUIRY data.
struct Model {
    std::string_view name;
    int family;
    std::string_view product;
};
// The last row doubles as the fallback of productOfFamily, so a new model goes before it. Names
// are matched exactly, including case.
constexpr Model kModels[] = {
    {"KMT-2000", 1, "KMT-2000"},
    {"KMT-4000", 2, "KMT-4000"},
    {"KMT-6000", 3, "KMT-6000"},
    {"other", 0, "TX-100"},
};

// "A, B, C or D" of the model names.
std::string modelNames() {
    std::string names;
    for (size_t i = 0; i < std::size(kModels); ++i) {
        if (i > 0) names += i + 1 == std::size(kModels) ? " or " : ", ";
        names += kModels[i].name;
    }
    return names;
}

// One --drive text while it is parsed: the description so far, the INQUIRY
// texts (padded at the end) and where a refusal goes.
struct DriveParse {
    // Both references belong to the caller of parseDrive, so a DriveParse must not outlive that
    // call.
    DriveDescription& desc;
    std::string& error;
    std::string prefix;  // "--drive=TEXT: "
    std::string vendor, product, revision, extra;
    // Empty until a serial key is seen. This keeps "serial=", an empty serial number asked for,
    // apart from no key at all, which gets the default.
    std::optional<std::string> serial;

    // Always returns false, so that a parser can set the message and refuse in one return
    // statement.
    bool fail(const std::string& why) {
        error = prefix + why;
        return false;
    }
    // A text field of at most max characters after its %XX escapes.
    bool text(const std::string& key, std::string_view value, size_t max, std::string& field) {
        std::string v;
        if (!unescape(value, v)) return fail(key + ": bad %XX escape in \"" + std::string(value) + "\"");
        // The length is counted after decoding, so "%20" counts as one character. field is changed
        // only once both checks have passed.
        if (v.size() > max) return fail(key + " is at most " + std::to_string(max) + " characters");
        field = v;
        return true;
    }
    // A decimal number from lo to hi.
    bool number(const std::string& key, std::string_view value, int64_t lo, int64_t hi, int64_t& out) {
        if (parseNumber(value, lo, hi, out)) return true;
        return fail(key + " must be " + std::to_string(lo) + "-" + std::to_string(hi));
    }
};

// What a key with a value does; false when the value is refused (the
// message is set through DriveParse::fail).
using ApplyValue = bool (*)(DriveParse& p, const std::string& key, std::string_view value);

// One key of a --drive text: a flag (flag set, no value allowed) or a key
// that needs a value (apply).
struct DriveKey {
    std::string_view name;
    // Each row of the table sets exactly one of flag and apply. applyPart relies on it: it tests
    // flag first and then calls apply without a null check.
    bool DriveDescription::*flag;
    ApplyValue apply;
};

bool applyAdapter(DriveParse& p, const std::string& key, std::string_view value) {
    int64_t n = 0;
    if (!p.number(key, value, 1, 8, n)) return false;
    // Users count adapters from 1, the description from 0: adapter=2 is stored as 1. Whether the
    // bus has that adapter is checked later, in checkBus.
    p.desc.adapter = int(n - 1);
    return true;
}

bool applyVendor(DriveParse& p, const std::string& key, std::string_view value) {
    return p.text(key, value, 8, p.vendor);
}

bool applyProduct(DriveParse& p, const std::string& key, std::string_view value) {
    return p.text(key, value, 16, p.product);
}

bool applyRevision(DriveParse& p, const std::string& key, std::string_view value) {
    return p.text(key, value, 4, p.revision);
}

bool applyExtra(DriveParse& p, const std::string& key, std::string_view value) {
    return p.text(key, value, 4, p.extra);
}

bool applySerial(DriveParse& p, const std::string& key, std::string_view value) {
    std::string v;
    if (!p.text(key, value, 64, v)) return false;
    p.serial = v;
    return true;
}

bool applyNewExtra(DriveParse& p, const std::string& key, std::string_view value) {
    std::string v;
    if (!p.text(key, value, 4, v)) return false;
    // Padded here because it goes straight into the description; the other padded texts wait in
    // DriveParse until parseDrive finishes them.
    p.desc.newExtra = padded(v, 4);
    return true;
}

bool applyInquiryBytes(DriveParse& p, const std::string& key, std::string_view value) {
    int64_t n = 0;
    if (!p.number(key, value, 0, 255, n)) return false;
    p.desc.inquiryBytes = int(n);
    return true;
}

bool applyReadyAfter(DriveParse& p, const std::string& key, std::string_view value) {
    int64_t n = 0;
    if (!p.number(key, value, 0, 1000000, n)) return false;
    p.desc.readyAfter = int(n);
    return true;
}

// K or K:KK-AA:QQ: the K-th data WRITE BUFFER fails, with that sense.
bool applyFailWrite(DriveParse& p, const std::string&, std::string_view value) {
    std::string_view count = value, sense;
    // K has at most seven digits (1000000), so its colon is at index 7 or earlier. Without a
    // colon, find returns npos, which is not below 8, and the whole value is taken as K. With a
    // later colon the value also stays whole, and parseNumber refuses it.
    if (size_t c = value.find(':'); c < 8) {
        count = value.substr(0, c);
        sense = value.substr(c + 1);
    }
    int64_t n = 0;
    if (!parseNumber(count, 1, 1000000, n)) return p.fail("fail-write must be K or K:KK-AA:QQ, K from 1");
    p.desc.failWrite = int(n);
    // Without a sense, failSense keeps the value the description started with.
    if (!sense.empty() && !parseSense(sense, p.desc.failSense))
        return p.fail("fail-write sense must be KK-AA:QQ in hexadecimal");
    return true;
}

// Shared by reject and hang. The key may be repeated to collect several opcodes, and naming one
// twice changes nothing.
bool opcodeInto(DriveParse& p, const std::string& key, std::string_view value, std::set<uint8_t>& ops) {
    uint8_t op;
    if (!parseOpcode(value, op)) return p.fail(key + " must be an opcode in hexadecimal (e.g. E0)");
    ops.insert(op);
    return true;
}

bool applyReject(DriveParse& p, const std::string& key, std::string_view value) {
    return opcodeInto(p, key, value, p.desc.reject);
}

bool applyHang(DriveParse& p, const std::string& key, std::string_view value) {
    return opcodeInto(p, key, value, p.desc.hang);
}

// OPCODE:MS: that command completes MS milliseconds after its post.
bool applyLate(DriveParse& p, const std::string&, std::string_view value) {
    const size_t c = value.find(':');
    uint8_t op;
    int64_t n = 0;
    if (c == std::string_view::npos || !parseOpcode(value.substr(0, c), op) ||
        !parseNumber(value.substr(c + 1), 0, 86400000, n))
        return p.fail("late must be OPCODE:MS (e.g. late=12:3000)");
    // Repeating the key for another opcode adds a delay; for the same opcode the later one
    // replaces the earlier.
    p.desc.late[op] = n;
    return true;
}

bool applyTape(DriveParse& p, const std::string&, std::string_view value) {
    if (value.empty()) return p.fail("tape needs a file name");
    // File names are taken literally, without %XX decoding. As commas separate the parts of the
    // text, a name can't contain one.
    p.desc.tapeFile = std::string(value);
    return true;
}

// K:BYTES:FILE: at the K-th data WRITE BUFFER, FILE is cut to BYTES bytes.
bool applyTruncate(DriveParse& p, const std::string&, std::string_view value) {
    const size_t c1 = value.find(':');
    // A missing first colon is carried into c2 as npos, so the one test of c2 below covers both
    // colons and must come before the substr calls. For "7:40000:fw.img", c1 is 1 and c2 is 7: K
    // is "7", BYTES the five characters from index 2, FILE the rest from index 8. FILE may itself
    // contain colons.
    const size_t c2 = c1 == std::string_view::npos ? c1 : value.find(':', c1 + 1);
    int64_t n = 0, bytes = 0;
    if (c2 == std::string_view::npos || !parseNumber(value.substr(0, c1), 1, 1000000, n) ||
        !parseNumber(value.substr(c1 + 1, c2 - c1 - 1), 0, int64_t(1) << 40, bytes) || c2 + 1 >= value.size())
        return p.fail("truncate must be K:BYTES:FILE, K from 1 (e.g. truncate=7:40000:fw.img)");
    p.desc.truncateAfter = int(n);
    p.desc.truncateBytes = bytes;
    p.desc.truncateFile = std::string(value.substr(c2 + 1));
    return true;
}

bool applyBusyMs(DriveParse& p, const std::string& key, std::string_view value) {
    return p.number(key, value, 0, 86400000, p.desc.busyMs);
}

// A new key needs a row here: a member pointer for a flag, or a function for a value. A name can't
// contain a comma or an equals sign, as the text is split at these before the lookup.
constexpr DriveKey kDriveKeys[] = {
    {"no-cartridge", &DriveDescription::noCartridge, nullptr},
    {"write-protect", &DriveDescription::writeProtect, nullptr},
    {"vanish", &DriveDescription::vanish, nullptr},
    {"keep-rev", &DriveDescription::keepRev, nullptr},
    {"second-scan-only", &DriveDescription::secondScanOnly, nullptr},
    {"adapter", nullptr, applyAdapter},
    {"vendor", nullptr, applyVendor},
    {"product", nullptr, applyProduct},
    {"rev", nullptr, applyRevision},
    {"extra", nullptr, applyExtra},
    {"new-extra", nullptr, applyNewExtra},
    {"serial", nullptr, applySerial},
    {"inquiry-bytes", nullptr, applyInquiryBytes},
    {"ready-after", nullptr, applyReadyAfter},
    {"fail-write", nullptr, applyFailWrite},
    {"reject", nullptr, applyReject},
    {"hang", nullptr, applyHang},
    {"late", nullptr, applyLate},
    {"tape", nullptr, applyTape},
    {"truncate", nullptr, applyTruncate},
    {"busy-ms", nullptr, applyBusyMs},
};

// Points into the static table, or is null for an unknown name.
const DriveKey* driveKey(std::string_view name) {
    for (const DriveKey& k : kDriveKeys)
        if (k.name == name) return &k;
    return nullptr;
}

// One KEY or KEY=VALUE part after the model.
bool applyPart(DriveParse& p, std::string_view part) {
    const size_t eq = part.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole part as the key. The
    // split is at the first one, so a value may contain more.
    const std::string key(part.substr(0, eq));
    const bool hasValue = eq != std::string_view::npos;
    if (key.empty()) return p.fail("empty key");
    const DriveKey* k = driveKey(key);
    if (k && k->flag) {
        if (hasValue) return p.fail(key + " takes no value");
        p.desc.*(k->flag) = true;
        return true;
    }
    // Any other key needs a value, even one that is unknown.
    if (!hasValue) return p.fail(key + " needs a value (" + key + "=...)");
    if (!k) return p.fail("unknown key \"" + key + "\"");
    return k->apply(p, key, part.substr(eq + 1));
}

}  // namespace

// A family that no row has gets the product of the last row.
std::string productOfFamily(int family) {
    for (const Model& m : kModels)
        if (m.family == family) return std::string(m.product);
    return std::string(kModels[std::size(kModels) - 1].product);
}

// adapter counts from 0 but is shown from 1: adapter 0 with ID 3 gives "SIMA1ID3".
std::string defaultSerial(int adapter, int id) {
    return "SIMA" + std::to_string(adapter + 1) + "ID" + std::to_string(id);
}

// Splits the text at commas, reads ID:MODEL from the first part, fills in the defaults, lets the
// keys override them in order, and pads the texts last. When it returns false, error holds the
// message and desc may be partly filled, so it must not be used.
bool parseDrive(std::string_view text, DriveDescription& desc, std::string& error) {
    desc = DriveDescription{};
    DriveParse p{desc, error, "--drive=" + std::string(text) + ": ", {}, {}, {}, {}, {}};

    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        // Runs at least once, so parts[0] exists even for an empty text. A trailing comma yields
        // an empty part, which applyPart refuses as an empty key.
        parts.push_back(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::string_view head = parts[0];
    size_t colon = head.find(':');
    if (colon == std::string_view::npos) return p.fail("expected ID:MODEL");
    int64_t id;
    if (!parseNumber(head.substr(0, colon), 0, 6, id)) return p.fail("ID must be 0-6");
    desc.id = int(id);
    const std::string_view name = head.substr(colon + 1);
    const Model* model = nullptr;
    for (const Model& m : kModels)
        if (m.name == name) model = &m;
    if (!model) return p.fail("unknown model \"" + std::string(name) + "\" (" + modelNames() + ")");
    desc.family = model->family;

    // The defaults must be set before the keys are applied, or they would overwrite what the user
    // gave.
    p.vendor = kDefaultVendor;
    p.product = model->product;
    p.revision = kDefaultRevision;
    p.extra = kDefaultExtra;
    for (size_t i = 1; i < parts.size(); ++i)
        if (!applyPart(p, parts[i])) return false;
    desc.vendor = padded(p.vendor, 8);
    desc.product = padded(p.product, 16);
    desc.revision = padded(p.revision, 4);
    desc.extra = padded(p.extra, 4);
    // Made only after all keys, because adapter= may stand anywhere: "3:KMT-4000,adapter=2" gets
    // "SIMA2ID3".
    desc.serial = p.serial ? *p.serial : defaultSerial(desc.adapter, desc.id);
    return true;
}

// Parses the texts in order and stops at the first refusal; descriptions then still holds the
// drives accepted before it. The checks here are those that one text alone can't settle: whether
// its adapter exists, and whether its place is free.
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
            // Only the pair has to be unique; the same ID may be used on different adapters.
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
