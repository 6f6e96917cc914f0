// SPDX-License-Identifier: MIT
// URLs, request to task and task to completion.
#include "platform/aspi/iscsi/iscsi_translate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/aspi/transport_common.h"

namespace plat::aspi::iscsi {
namespace {

// The -1 for a non-hex character is what callers test: percentDecode rejects an escape on it and
// allHex turns it into a yes or no.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces out with the decoded text, so "a%3Ab" becomes "a:b". On a false return out holds
// whatever was decoded before the bad escape, so the caller has to drop it.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text: in "ab%4" the "%" is at 2 and 2 + 2 is not below
        // the size 4, so the escape is refused before in[i + 2] is read.
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits; the loop's own increment steps over the "%". A decoded "%" is
        // therefore not taken as the start of another escape.
        i += 2;
    }
    return true;
}

}  // namespace

// The host is stored without brackets, so an IPv6 address is recognised by its colons and gets
// them back: host "::1" with port 3260 gives "[::1]:3260". Without them the port could not be told
// from the address.
std::string IscsiUrl::portal() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

constexpr std::string_view kScheme = "iscsi://";

// Where the scheme ends in an element, as far as it goes.
size_t afterScheme(std::string_view element, size_t limit) {
    // A "://" that ends past the limit is not the scheme but part of later text; 0 then makes the
    // user part begin at the start of the element.
    const size_t s = element.find("://");
    return s != std::string_view::npos && s + 3 <= limit ? s + 3 : 0;
}

// Where the secrets that libiscsi's URL form can carry stand in a URL: the
// arguments from "?" on (target_password), and from the "%" (or ":") of the
// user part to the "@" before the host.  Malformed text is cut the same way,
// the password reaching to the last "@", so that nothing of a secret shows
// whatever the mistake.
// A range of an element that holds a secret; loneUser: a user name with no
// password after it, which may be a password typed where the user goes.
struct SecretRange {
    // Offsets into the element, with end exclusive. For a password or the arguments, begin is the
    // separator itself ("%", ":" or "?"); for a lone user name it is the first byte of the name.
    size_t begin, end;
    bool loneUser;
};

std::vector<SecretRange> secretRanges(std::string_view element) {
    std::vector<SecretRange> ranges;
    const size_t q = std::min(element.find('?'), element.size());
    const std::string_view base = element.substr(0, q);
    // The last "@" is used, unlike in parseIscsiUrl, which refuses a second one: a password that
    // itself holds "@" is then covered up to the host.
    if (const size_t at = base.rfind('@'); at != std::string_view::npos) {
        const size_t s = afterScheme(base, at);
        const std::string_view userinfo = base.substr(s, at - s);
        size_t sep = userinfo.find('%');
        // ":" counts as the separator only when there is no "%". parseIscsiUrl refuses
        // "user:password@", but its error message quotes the URL, so the part after the colon has
        // to be cut as well.
        if (sep == std::string_view::npos) sep = userinfo.find(':');
        if (sep != std::string_view::npos)
            ranges.push_back({s + sep, at, false});
        else if (!userinfo.empty())
            ranges.push_back({s, at, true});
    }
    if (q < element.size()) ranges.push_back({q, element.size(), false});
    return ranges;
}

}  // namespace

std::string shownIscsiUrl(std::string_view element) {
    std::string out;
    size_t from = 0;
    for (const SecretRange& r : secretRanges(element)) {
        out.append(element.substr(from, r.begin - from));
        if (r.loneUser) out.append(kSecretMask);
        from = r.end;
    }
    out.append(element.substr(from));
    return out;
}

// The parts are views into the caller's buffer, and maskBytes and concealedArgument subtract
// pointers to find where a part lies in the whole text. The buffer must therefore outlive them. An
// empty list gives one empty part, not none.
std::vector<std::string_view> splitIscsiList(std::string_view list) {
    // Each URL begins with iscsi://: a comma not followed by that belongs to
    // the URL before it (a password may hold one).
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t comma = list.find(','); comma != std::string_view::npos; comma = list.find(',', comma + 1)) {
        if (list.substr(comma + 1, kScheme.size()) != kScheme) continue;
        parts.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    parts.push_back(list.substr(start));
    return parts;
}

namespace {

// The secrets of an --aspi value overwritten with "*" in place.
void maskBytes(char* value, size_t size) {
    std::string_view list(value, size);
    if (list.substr(0, 6) == "iscsi:") list.remove_prefix(6);
    for (std::string_view element : splitIscsiList(list)) {
        const size_t offset = static_cast<size_t>(element.data() - value);
        // The separator is skipped and kept, except for a lone user name, which has none and is
        // covered from its first byte. The length does not change, which lets this work directly
        // on an argv string.
        for (const SecretRange& r : secretRanges(element))
            for (size_t k = r.begin + (r.loneUser ? 0 : 1); k < r.end; ++k) value[offset + k] = '*';
    }
}

}  // namespace

// Copies the argument with the mask in place of each secret range; an argument that does not begin
// with --aspi= comes back as it is. Positions are counted from the start of the whole argument, so
// the prefix and the commas between URLs are copied along with the text between the ranges.
std::string concealedArgument(std::string_view arg) {
    constexpr std::string_view kAspi = "--aspi=";
    if (arg.substr(0, kAspi.size()) != kAspi) return std::string(arg);
    std::string_view list = arg.substr(kAspi.size());
    if (list.substr(0, 6) == "iscsi:") list.remove_prefix(6);
    std::string out;
    size_t from = 0;
    for (std::string_view element : splitIscsiList(list)) {
        const size_t offset = static_cast<size_t>(element.data() - arg.data());
        for (const SecretRange& r : secretRanges(element)) {
            // The separator ("%", ":" or "?") stays; what follows is the mask.
            const size_t keep = offset + r.begin + (r.loneUser ? 0 : 1);
            out.append(arg.substr(from, keep - from));
            out.append(kSecretMask);
            from = offset + r.end;
        }
    }
    out.append(arg.substr(from));
    return out;
}

// Rewrites the process's own argument strings from index first on, so that a process listing shows
// the masked form. Whatever still needs the secrets must have copied them out before this call.
// Nothing is written when no argument changes.
void concealSecrets(int argc, char** argv, int first) {
    if (first >= argc) return;
    std::vector<std::string> concealed;
    bool changed = false, contiguous = true;
    size_t before = 0, after = 0;
    for (int i = first; i < argc; ++i) {
        const size_t length = std::strlen(argv[i]);
        // Strings can be repacked only if they lie end to end, each starting one byte past the NUL
        // of the one before. An argv entry that was pointed elsewhere breaks this and leads to the
        // in-place branch.
        if (i + 1 < argc && argv[i + 1] != argv[i] + length + 1) contiguous = false;
        concealed.push_back(concealedArgument(argv[i]));
        changed = changed || concealed.back() != argv[i];
        before += length + 1;
        after += concealed.back().size() + 1;
    }
    if (!changed) return;
    // The sums count one NUL per argument. The masked strings must fit into the bytes the old ones
    // held, as the mask may be longer than a short password; otherwise writing would run past the
    // block.
    if (contiguous && after <= before) {
        char* const start = argv[first];
        char* at = start;
        for (int i = first; i < argc; ++i) {
            const std::string& c = concealed[size_t(i - first)];
            std::memmove(at, c.c_str(), c.size() + 1);
            // A shortened argument moves the later ones forward, so each pointer is set anew. The
            // source is the separate copy in concealed, so writing one argument cannot damage the
            // text of the next.
            argv[i] = at;
            at += c.size() + 1;
        }
        // Clears the rest of the old block, which may still hold the end of a secret: with 60
        // bytes before and 45 after, the last 15 are zeroed.
        explicit_bzero(at, before - after);
    } else {
        // In place, byte for byte: the length shows, the secret does not.
        for (int i = first; i < argc; ++i) {
            constexpr std::string_view kAspi = "--aspi=";
            if (std::string_view(argv[i]).substr(0, kAspi.size()) != kAspi) continue;
            maskBytes(argv[i] + kAspi.size(), std::strlen(argv[i]) - kAspi.size());
        }
    }
    for (std::string& c : concealed) wipeText(c);
}

void maskSecrets(std::string& aspiValue) { maskBytes(aspiValue.data(), aspiValue.size()); }

namespace {
constexpr const char* kPasswordVariables[] = {"LIBISCSI_CHAP_PASSWORD", "LIBISCSI_CHAP_TARGET_PASSWORD"};
}  // namespace

// Zeroes the values where getenv points, in the environment block itself. The variables stay set
// but read as empty afterwards, so a copy has to be taken first, as chapFromEnvironment does. The
// user name variables are left alone.
void concealEnvironmentSecrets() {
    for (const char* name : kPasswordVariables)
        if (char* value = std::getenv(name)) explicit_bzero(value, std::strlen(value));
}

// Tells whether a CHAP file, a secret in an --aspi value or a password variable was given. Looking
// stops at "--", after which arguments are not options of this program. Call it before
// chapFromEnvironment, which empties the variables tested here.
bool givenSecrets(int argc, char** argv) {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.rfind("--iscsi-chap-file", 0) == 0) return true;
        // An argument that masking would change holds a secret; this reuses the masking rules
        // instead of parsing the URL a second time.
        if (arg.rfind("--aspi=", 0) == 0 && concealedArgument(arg) != arg) return true;
    }
    for (const char* name : kPasswordVariables)
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

// Clears the whole capacity, not just the size, because bytes of an earlier, longer value can
// remain behind the current end. explicit_bzero is used since a plain memset before the buffer is
// released may be optimised away.
void wipeText(std::string& text) {
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// Because of this, the local ChapCredentials and IscsiUrl objects in the parsers are wiped on
// their early error returns too, with no cleanup at each return.
ChapCredentials::~ChapCredentials() {
    wipeText(user);
    wipeText(password);
    wipeText(targetUser);
    wipeText(targetPassword);
}

ChapCredentials& ChapCredentials::operator=(const ChapCredentials& other) {
    // Without this test a self-assignment would wipe the source before copying it.
    if (this == &other) return *this;
    // The old values are wiped first because the assignments below may move to a larger buffer and
    // release the old one with its contents.
    wipeText(user);
    wipeText(password);
    wipeText(targetUser);
    wipeText(targetPassword);
    user = other.user;
    password = other.password;
    targetUser = other.targetUser;
    targetPassword = other.targetPassword;
    // The flag belongs to the user name and must travel with it, or shownUser would print a name
    // that may be a mistyped password.
    userUnshown = other.userUnshown;
    return *this;
}

std::string shownUser(const ChapCredentials& chap) {
    return chap.userUnshown ? "given in the URL" : "\"" + chap.user + "\"";
}

std::string shownAspiValue(std::string_view value) {
    std::string_view list = value;
    std::string out;
    if (list.substr(0, 6) == "iscsi:") {
        out = "iscsi:";
        list.remove_prefix(6);
    }
    bool first = true;
    for (std::string_view part : splitIscsiList(list)) {
        out += (first ? "" : ",") + shownIscsiUrl(part);
        first = false;
    }
    return out;
}

// Takes the URL apart from the outside in: arguments after "?", then host part and target at the
// first "/", then user, port, LUN and target name. The result is built in a local and copied to
// out at the end, so a failure leaves out untouched. Messages quote the masked form of the URL.
bool parseIscsiUrl(std::string_view text, IscsiUrl& out, std::string& error) {
    const std::string shown = shownIscsiUrl(text);
    auto fail = [&](const std::string& why) {
        error = "--aspi=iscsi: \"" + shown + "\": " + why;
        return false;
    };
    if (text.substr(0, kScheme.size()) != kScheme) return fail("must begin with iscsi://");
    std::string_view rest = text.substr(kScheme.size());
    std::string_view arguments;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        arguments = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const size_t slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    IscsiUrl url;
    url.text = shown;
    // The "@" has to stand before the first "/". A password with a "/" in it, as in
    // "user%a/b@host/t", splits too early and leaves the "@" in the target, which is why the
    // target is searched as well.
    if (const size_t at = hostPort.find('@'); at != std::string_view::npos || target.find('@') != target.npos) {
        if (at == std::string_view::npos || hostPort.find('@', at + 1) != std::string_view::npos ||
            target.find('@') != std::string_view::npos)
            return fail(
                "has an @ where it cannot be: only a CHAP user name and password stand before the host "
                "(iscsi://user%password@host/target-iqn)");
        const std::string_view userinfo = hostPort.substr(0, at);
        hostPort = hostPort.substr(at + 1);
        const size_t sep = userinfo.find('%');
        url.chap.user = std::string(userinfo.substr(0, sep));
        // A name without "%password" may be a password typed in the wrong place, so it is accepted
        // as the user but marked as not to be printed.
        url.chap.userUnshown = sep == std::string_view::npos;
        if (url.chap.user.empty())
            return fail("has no CHAP user name before its @ (iscsi://user%password@host/...)");
        if (url.chap.user.find(':') != std::string::npos)
            return fail(
                "has a \":\" in its CHAP user name; the password follows a % (iscsi://user%password@host/...)");
        if (sep != std::string_view::npos) {
            // The password is taken byte for byte, without percent decoding; a further "%" in it
            // stays as it is. Only the target name is decoded.
            url.chap.password.assign(userinfo.substr(sep + 1));
            if (url.chap.password.empty()) return fail("has an empty CHAP password after its %");
        }
    }

    std::string_view portText;
    // Brackets keep the colons of an IPv6 address apart from the port: in "[::1]:3260" the "]" is
    // at 4, the host is the 3 characters "::1" and the port text is "3260".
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
        // The first colon ends the host. An IPv6 address without brackets is refused by the checks
        // that follow: "fe80::1" gives the host "fe80" and the port text ":1", which is not a
        // number.
        const size_t colon = hostPort.find(':');
        url.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            if (portText.empty()) return fail("the port is empty");
        }
    }
    if (url.host.empty()) return fail("names no host");
    // With no port in the URL, the port that IscsiUrl starts with stays.
    if (!portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first character that is not part of the number and reports
        // success, so "3260x" is caught only by comparing end with the end of the text. A value
        // too large for an int is reported through ec.
        if (ec != std::errc{} || end != portText.data() + portText.size() || port < 1 || port > 65535)
            return fail("the port must be a number from 1 to 65535");
        url.port = port;
    }
    // iscsi://host/target-iqn/LUN: that LUN only, at its SCSI ID.
    if (const size_t s = target.find('/'); s != std::string_view::npos) {
        const std::string_view lunText = target.substr(s + 1);
        target = target.substr(0, s);
        if (target.empty()) return fail("names a LUN but no target (iscsi://host[:port]/target-iqn/LUN)");
        int lun = -1;
        auto [end, ec] = std::from_chars(lunText.data(), lunText.data() + lunText.size(), lun);
        // -1 is kept to mean that no LUN was named, which is why a negative number must be refused
        // here and not stored.
        if (lunText.empty() || ec != std::errc{} || end != lunText.data() + lunText.size() || lun < 0 || lun > 255)
            return fail(
                "the LUN after the target name must be a number from 0 to 255 "
                "(iscsi://host[:port]/target-iqn/LUN)");
        url.lun = lun;
        // The LUN is taken off the shown text since describeLun appends its own " LUN n". The text
        // after the last "/" is known to be just the number here, as the arguments were cut from
        // shown and lunText held nothing else.
        url.text = shown.substr(0, shown.rfind('/'));
    }
    // Without a target: the portal, whose targets are discovered.
    if (target.empty() && !url.text.empty() && url.text.back() == '/') url.text.pop_back();
    if (target.find(',') != std::string_view::npos)
        return fail("has a \",\" in its target name (the URLs of a list are separated by commas)");
    // Decoding comes after the splitting at "/" and the comma test, so an escaped "%2C" or "%2F"
    // becomes part of the name and does not act as a separator.
    if (!percentDecode(target, url.target)) return fail("has a bad %XX escape in the target name");
    // Mutual CHAP as libiscsi's URLs give it (?target_user=NAME&target_password=SECRET),
    // and the header digest the login offers.
    bool digestGiven = false;
    // Takes one "key=value" per turn and drops it with its "&". An argument without "=" has an
    // empty value, which is refused for either name below; an empty key, as in "a=b&&c=d", is
    // refused as unknown.
    while (!arguments.empty()) {
        const size_t amp = arguments.find('&');
        const std::string_view argument = arguments.substr(0, amp);
        arguments = amp == std::string_view::npos ? std::string_view() : arguments.substr(amp + 1);
        const size_t eq = argument.find('=');
        const std::string_view key = argument.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : argument.substr(eq + 1);
        if (key == "header_digest") {
            static constexpr std::pair<std::string_view, HeaderDigest> kDigests[] = {
                {"none", HeaderDigest::None},
                {"crc32c", HeaderDigest::Crc32c},
                {"none-crc32c", HeaderDigest::NoneCrc32c},
                {"crc32c-none", HeaderDigest::Crc32cNone},
            };
            const auto* found = std::find_if(std::begin(kDigests), std::end(kDigests),
                                             [&](const auto& d) { return d.first == value; });
            if (found == std::end(kDigests))
                return fail("header_digest must be none, crc32c, none-crc32c or crc32c-none, not \"" +
                            std::string(value) + "\"");
            if (digestGiven) return fail("gives header_digest twice");
            digestGiven = true;
            url.headerDigest = found->second;
            continue;
        }
        std::string* field = key == "target_user"       ? &url.chap.targetUser
                             : key == "target_password" ? &url.chap.targetPassword
                                                        : nullptr;
        if (!field)
            return fail("takes the arguments target_user, target_password and header_digest only, not \"" +
                        std::string(key) + "\"");
        if (value.empty()) return fail("has an empty " + std::string(key));
        field->assign(value);
    }
    out = url;
    return true;
}

namespace {

bool sameWithoutCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal takes the second range to be as
    // long as the first. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool allHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// LUN and credentials are left out of the comparison: two URLs that differ only in these still
// name the same target. Two discovery URLs have empty targets and so match on host and port alone.
bool sameTarget(const IscsiUrl& a, const IscsiUrl& b) {
    return a.port == b.port && sameWithoutCase(a.host, b.host) && sameWithoutCase(a.target, b.target);
}

// The copy keeps the portal's host, port, credentials and digest choice, so the login to the found
// target uses the same settings. The LUN is reset to -1, meaning no particular one.
IscsiUrl discoveredTarget(const IscsiUrl& portal, const std::string& name) {
    IscsiUrl url = portal;
    url.target = name;
    url.lun = -1;
    url.text = portal.text + "/" + name;
    return url;
}

// Parses every part into a local list and hands it over at the end, so one bad or repeated URL
// leaves out as it was. The shown forms are kept beside the URLs, at the same index, for the
// message about a repeat.
bool parseIscsiUrls(std::string_view list, std::vector<IscsiUrl>& out, std::string& error) {
    std::vector<IscsiUrl> urls;
    std::vector<std::string> shown;
    for (std::string_view part : splitIscsiList(list)) {
        IscsiUrl url;
        if (!parseIscsiUrl(part, url, error)) return false;
        // Two sessions of one initiator to one target would stand for the
        // same drives twice.
        for (size_t i = 0; i < urls.size(); ++i) {
            if (!sameTarget(urls[i], url)) continue;
            error = "--aspi=iscsi: \"" + shownIscsiUrl(part) + "\" names the same " +
                    (url.discovery() ? "portal" : "target") + " as \"" + shown[i] +
                    "\": each is one host adapter, named once";
            return false;
        }
        urls.push_back(url);
        shown.push_back(shownIscsiUrl(part));
    }
    out = std::move(urls);
    return true;
}

// Checks the length and characters first, then the rules of the type prefix, which is compared
// without regard to case. On false, why holds a phrase for the caller's message; on true it is not
// touched.
bool validIscsiName(std::string_view name, std::string& why) {
    constexpr std::string_view kExample = " (iqn.2026-12.com.example:host)";
    auto no = [&](const std::string& text) {
        why = text;
        return false;
    };
    if (name.empty()) return no("it is empty");
    if (name.size() > 223) return no("it is longer than the 223 bytes of an iSCSI name");
    for (char c : name) {
        const bool ok =
            isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == ':';
        if (!ok) return no("an iSCSI name has letters, digits, \"-\", \".\" and \":\" only");
    }
    const std::string_view kind = name.substr(0, 4), rest = name.substr(std::min<size_t>(4, name.size()));
    if (sameWithoutCase(kind, "eui.")) {
        if (rest.size() != 16 || !allHex(rest)) return no("an eui. name has 16 hex digits after \"eui.\"");
        return true;
    }
    if (sameWithoutCase(kind, "naa.")) {
        if ((rest.size() != 16 && rest.size() != 32) || !allHex(rest))
            return no("a naa. name has 16 or 32 hex digits after \"naa.\"");
        return true;
    }
    if (!sameWithoutCase(kind, "iqn."))
        return no("an iSCSI name begins with iqn., eui. or naa." + std::string(kExample));
    // iqn.YYYY-MM.reversed.domain[:unique]
    const bool dated = rest.size() >= 8 && isDigit(rest[0]) && isDigit(rest[1]) && isDigit(rest[2]) &&
                       isDigit(rest[3]) && rest[4] == '-' && isDigit(rest[5]) && isDigit(rest[6]) &&
                       (rest[5] - '0') * 10 + (rest[6] - '0') >= 1 &&
                       (rest[5] - '0') * 10 + (rest[6] - '0') <= 12 && rest[7] == '.';
    if (!dated)
        return no("an iqn. name goes on with the year and month of its domain, YYYY-MM, and a \".\"" +
                  std::string(kExample));
    // The domain runs from byte 8 to the first ":". That colon cannot lie earlier, since bytes 0
    // to 7 have just been checked to be digits, "-" and ".".
    const std::string_view authority =
        rest.substr(8, rest.find(':') == std::string_view::npos ? std::string_view::npos : rest.find(':') - 8);
    // True while the current label has no character yet. It ends up true for an empty domain, a
    // leading dot, a double dot ("com..example", where the loop stops) and a trailing dot, and all
    // of these are refused together.
    bool labelEmpty = true;
    for (char c : authority) {
        if (c == '.') {
            if (labelEmpty) break;
            labelEmpty = true;
        } else {
            labelEmpty = false;
        }
    }
    if (authority.empty() || labelEmpty)
        return no("an iqn. name has a reversed domain name after its date" + std::string(kExample));
    // True when the colon is the last byte: "2026-12.com.example:" has 20 bytes, which is 8 for
    // the date, 11 for the domain and 1 for the colon.
    if (rest.size() > 8 + authority.size() && rest.size() == 8 + authority.size() + 1)
        return no("an iqn. name has something after its \":\"" + std::string(kExample));
    return true;
}

// Reads KEY=VALUE lines; blank lines and lines whose first visible character is "#" are skipped
// but still counted, so the number in a message matches an editor's. out is written only after the
// whole text was accepted. Whether the values fit together is left to chapProblem.
bool parseChapText(std::string_view text, ChapCredentials& out, std::string& error) {
    ChapCredentials chap;
    int number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        const size_t eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        // "=" is itself a visible character, so it cannot lie before first and the key is at least
        // first bytes long. The blanks in front are removed here and those before the "=" next.
        key.remove_prefix(first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        // The value is never shown: a line that is not understood is told by
        // its number and key alone.
        const std::string where = "line " + std::to_string(number);
        if (eq == std::string_view::npos) {
            error = where + " is not KEY=VALUE";
            return false;
        }
        std::string* field = key == "user"              ? &chap.user
                             : key == "password"        ? &chap.password
                             : key == "target_user"     ? &chap.targetUser
                             : key == "target_password" ? &chap.targetPassword
                                                        : nullptr;
        if (!field) {
            error = where + ": the keys are user, password, target_user and target_password, not \"" +
                    std::string(key) + "\"";
            return false;
        }
        if (!field->empty()) {
            error = where + ": " + std::string(key) + " is given twice";
            return false;
        }
        // The value is everything after the first "=", blanks included, so "password= x" gives a
        // password that begins with a space. A later "=" is part of the value.
        const std::string_view value = line.substr(eq + 1);
        // A NUL would cut the value where libiscsi reads it, and no other
        // control byte belongs in a CHAP secret or name.
        if (std::any_of(value.begin(), value.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; })) {
            error = where + ": " + std::string(key) + " holds a NUL or another control byte";
            return false;
        }
        field->assign(value);
        if (field->empty()) {
            error = where + ": " + std::string(key) + " is empty";
            return false;
        }
    }
    if (chap.user.empty() && chap.password.empty() && chap.targetUser.empty() && chap.targetPassword.empty()) {
        error = "it holds none of user, password, target_user and target_password";
        return false;
    }
    out = chap;
    return true;
}

// Opens, checks, reads, closes and then parses, wiping the text on both the failing and the parsed
// path after reading. Type, mode and size are taken from the open descriptor, so they describe the
// file that is read even if the path is changed meanwhile.
bool readChapFile(const std::string& path, ChapCredentials& out, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "--iscsi-chap-file=" + path + ": " + why;
        return false;
    };
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one; both are then refused as not regular
    // files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    std::string text;
    // Room for the limit plus one full read. The loop stops once the limit is passed, so the text
    // cannot outgrow this and no reallocation leaves a copy of the password in released memory.
    text.reserve(size_t(kChapFileMaxBytes) + sizeof(char[1024]));
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // A secret that others can read is no secret; one that others can
    // change is not the user's.
    if (ok && (st.st_mode & 0077) != 0) {
        ::close(fd);
        // Four octal digits and the NUL fit, since the mask 07777 allows no more than "7777".
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return fail(std::string("its mode is ") + mode +
                    ": no one but its owner may read or write it (chmod 600 " + path + ")");
    }
    if (ok && st.st_size > kChapFileMaxBytes) {
        ::close(fd);
        return fail("it is larger than a CHAP file can be (" + std::to_string(kChapFileMaxBytes) + " bytes)");
    }
    char buf[1024];
    for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            // A read broken off by a signal has taken nothing and is tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is checked again on what was read.
        if (text.size() > size_t(kChapFileMaxBytes)) ok = false;
    }
    // Saved before close, which may set errno itself.
    const int saved = errno;
    ::close(fd);
    // The text was read into a buffer that never moved; it and the read
    // buffer are wiped whatever the outcome.
    explicit_bzero(buf, sizeof buf);
    if (!ok) {
        wipeText(text);
        return fail(std::strerror(saved));
    }
    const bool parsed = parseChapText(text, out, error);
    wipeText(text);
    // fail gets error as its own argument; the new message is put together in full before it is
    // assigned, so the parser's text ends up behind the file name.
    return parsed || fail(error);
}

// Copies the four variables and then zeroes the two passwords in the environment. A second call
// would find those empty, so the result has to be kept.
ChapCredentials chapFromEnvironment() {
    auto get = [](const char* name, std::string& into) {
        if (const char* v = std::getenv(name)) into.assign(v);
    };
    ChapCredentials c;
    get("LIBISCSI_CHAP_USERNAME", c.user);
    get("LIBISCSI_CHAP_PASSWORD", c.password);
    get("LIBISCSI_CHAP_TARGET_USERNAME", c.targetUser);
    get("LIBISCSI_CHAP_TARGET_PASSWORD", c.targetPassword);
    concealEnvironmentSecrets();
    return c;
}

ChapCredentials overlay(const ChapCredentials& over, const ChapCredentials& under) {
    ChapCredentials c;
    c.user = over.user.empty() ? under.user : over.user;
    // Follows the choice of the user name, since the flag says how that very name may be shown.
    c.userUnshown = over.user.empty() ? under.userUnshown : over.userUnshown;
    c.password = over.password.empty() ? under.password : over.password;
    c.targetUser = over.targetUser.empty() ? under.targetUser : over.targetUser;
    c.targetPassword = over.targetPassword.empty() ? under.targetPassword : over.targetPassword;
    return c;
}

// Meant for the merged credentials, as one source alone may rightly be incomplete. An empty result
// means they can be used, which includes the case that nothing is set and no CHAP takes place.
std::string chapProblem(const ChapCredentials& c) {
    if (!c.password.empty() && c.user.empty())
        return "a CHAP password needs a user name too (user%password@ in the URL, user= in the CHAP file or "
               "LIBISCSI_CHAP_USERNAME)";
    if (!c.user.empty() && c.password.empty())
        return "the CHAP user " + shownUser(c) +
               " has no password (user%password@ in the URL, password= in the "
               "CHAP file or LIBISCSI_CHAP_PASSWORD)";
    if (c.targetUser.empty() != c.targetPassword.empty())
        return "mutual CHAP needs both the target's user name and its password (target_user and target_password)";
    // The checks above have already paired user with password, so testing the user is enough here.
    if (!c.targetUser.empty() && c.user.empty())
        return "mutual CHAP needs the initiator's own CHAP user name and password too";
    return {};
}

// Fills desc and returns kPending, or returns kInvalidRequest before desc is touched. Outgoing
// data must be exactly as long as the length announced, since the task tells the target that
// length.
uint8_t prepareIscsiTask(const ScsiRequest& request, IscsiTask& desc) {
    if (request.cdb.empty() || request.cdb.size() > kMaxCdbBytes) return kInvalidRequest;
    if (request.direction == Direction::Out && request.dataOut.size() != request.dataLength)
        return kInvalidRequest;
    desc.cdb = request.cdb;
    // Whole seconds, rounded down: 1500 ms becomes 1.
    desc.timeoutSeconds = static_cast<int>(commandTimeoutMs(request.cdb) / 1000);
    // Length 0 and direction None are made the same, so that a task cannot announce a direction
    // without data or a length without a direction.
    if (request.dataLength == 0 || request.direction == Direction::None) {
        desc.direction = XferDir::None;
        desc.expectedLength = 0;
    } else {
        desc.direction = request.direction == Direction::In ? XferDir::Read : XferDir::Write;
        desc.expectedLength = request.dataLength;
    }
    return kPending;
}

// Maps the status of a finished task to an ASPI completion. dataIn is the received data on a good
// status and the sense data, behind a two-byte length, on CHECK CONDITION; a null pointer counts
// as no bytes.
ScsiCompletion completeIscsiTask(const ScsiRequest& request, int status, const uint8_t* dataIn,
                                 size_t dataInSize) {
    ScsiCompletion c;
    if (dataIn == nullptr) dataInSize = 0;
    switch (status) {
    case kIscsiGood:
        c.aspiStatus = kDone;
        if (request.direction == Direction::In) {
            // A target may send less than was asked for, and the completion then holds just those
            // bytes; anything beyond the requested length is cut.
            const size_t n = std::min<size_t>(dataInSize, request.dataLength);
            c.dataIn.assign(dataIn, dataIn + n);
        }
        return c;
    case kIscsiCheckCondition: {
        c.aspiStatus = kError;
        c.targetStatus = kTargetCheckCondition;
        if (dataInSize >= 2) {
            // The length is big-endian: 00 12 means 18 bytes. It is then limited to what really
            // arrived after the two length bytes.
            size_t n = size_t(dataIn[0]) << 8 | dataIn[1];
            n = std::min(n, dataInSize - 2);
            // The sense data's own length (its byte 7 counts the bytes after
            // the first 8, in fixed and descriptor format alike) when the
            // target sends more: the kernel's target sends its whole sense
            // buffer.  SCSI generic cuts the sense there too.
            if (n >= 8 && (dataIn[2] & 0x7C) == 0x70) n = std::min<size_t>(n, 8 + size_t(dataIn[2 + 7]));
            // The caller's sense buffer sets the last limit: of those 18 bytes a request with room
            // for 14 gets 14.
            n = std::min<size_t>(n, request.senseLength);
            c.sense.assign(dataIn + 2, dataIn + 2 + n);
        }
        return c;
    }
    case kIscsiCancelled: c.aspiStatus = kAborted; return c;
    case kIscsiTimeout:
        c.aspiStatus = kError;
        c.hostStatus = kHostSelectionTimeout;
        return c;
    default:
        // Values from 1 to FFh are SCSI status bytes from the target, so the session still works
        // and the status is passed on. Other values come from the library, and the session is
        // reported as lost.
        if (status > 0 && status < 0x100) {  // BUSY, RESERVATION CONFLICT, TASK SET FULL ...
            c.aspiStatus = kError;
            c.targetStatus = static_cast<uint8_t>(status);
            return c;
        }
        return sessionLost();
    }
}

std::string taskFailureText(int status) {
    switch (status) {
    case kIscsiTimeout: return "time-out";
    case kIscsiCancelled: return "cancelled";
    case kIscsiError: return "error";
    case kIscsiCheckCondition: return "CHECK CONDITION";
    case kTargetBusy: return "BUSY";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x28: return "TASK SET FULL";
    case 0x30: return "ACA ACTIVE";
    case 0x40: return "TASK ABORTED";
    default: break;
    }
    char text[24];
    // The longest text, "status 0xFFFFFFFF", is 17 characters and a NUL, which fits into 24 bytes.
    std::snprintf(text, sizeof text, "status 0x%X", unsigned(status));
    return text;
}

// The response code has a meaning only when the task management request itself was answered, so
// status is judged first: a time-out is reported as such and another failure as a lost session.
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
    default: c.aspiStatus = kError; break;
    }
    return c;
}

ScsiCompletion sessionLost() {
    ScsiCompletion c;
    c.aspiStatus = kError;
    c.hostStatus = kHostBusFree;
    return c;
}

namespace {

// Sense key, additional sense code and qualifier of fixed (70h, 71h) or
// descriptor (72h, 73h) sense data; false when it is neither or too short.
bool senseCodes(const uint8_t* sense, size_t size, uint8_t& key, uint8_t& asc, uint8_t& ascq) {
    if (sense == nullptr || size < 1) return false;
    // Bit 7 is a separate flag and not part of the format, so F0h is read as 70h.
    const uint8_t format = sense[0] & 0x7F;
    // The qualifier is at byte 13 in fixed format, hence at least 14 bytes; the descriptor format
    // has the same three values within its first 4. The outputs are set only when true is
    // returned, so callers test the result before reading them.
    if ((format == 0x70 || format == 0x71) && size >= 14) {
        key = sense[2] & 0x0F;
        asc = sense[12];
        ascq = sense[13];
        return true;
    }
    if ((format == 0x72 || format == 0x73) && size >= 4) {
        key = sense[1] & 0x0F;
        asc = sense[2];
        ascq = sense[3];
        return true;
    }
    return false;
}

}  // namespace

bool unitAttention(const uint8_t* sense, size_t size) {
    uint8_t key, asc, ascq;
    return senseCodes(sense, size, key, asc, ascq) && key == 0x06;
}

// True for the unit attentions that a new session can itself bring about: 3Fh/0Eh (reported LUNs
// data has changed) and 29h with 00h, 01h or 07h (power on or reset, power on, I_T nexus loss).
// Another qualifier, such as 29h/02h for a bus reset, gives false.
bool loginAttention(const uint8_t* sense, size_t size) {
    uint8_t key, asc, ascq;
    if (!senseCodes(sense, size, key, asc, ascq) || key != 0x06) return false;
    if (asc == 0x3F) return ascq == 0x0E;
    return asc == 0x29 && (ascq == 0x00 || ascq == 0x01 || ascq == 0x07);
}

// INQUIRY (12h), REPORT LUNS (A0h) and REQUEST SENSE (03h): a target carries these out without
// ending them in CHECK CONDITION for a pending unit attention.
bool passesUnitAttention(uint8_t opcode) { return opcode == 0x12 || opcode == 0xA0 || opcode == 0x03; }

// Reads REPORT LUNS data: a big-endian list length in the first 4 bytes, then 8-byte entries from
// byte 8 on. The set sorts the numbers and merges a LUN listed in both addressing forms, 00 05 and
// 40 05 both being 5.
std::set<int> lunsOfReport(const uint8_t* data, size_t size) {
    std::set<int> luns;
    if (data == nullptr || size < 8) return luns;
    const size_t listBytes = size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3];
    // The list length may exceed what was received. With a length of 16 but 20 bytes of data, end
    // is 20 and the loop takes the entry at 8, while the one at 16 is incomplete and left out.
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
    // A field that is not fully there counts as empty, so short INQUIRY data is never read past
    // its end.
    if (size < from + n) return {};
    std::string s(reinterpret_cast<const char*>(data) + from, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// Either target is set, or leftOut says why the LUN gets no SCSI ID. The INQUIRY data and names
// are filled in before that decision, so a device that is left out can still be listed with them.
FoundDevice describeLun(const IscsiUrl& url, int adapter, int lun, const uint8_t* inquiry, size_t size,
                        const std::string& why) {
    FoundDevice d;
    d.adapter = adapter;
    // noTapeLunLine finds the LUN again by the " LUN " written here, so the two have to change
    // together.
    d.where = url.text + " LUN " + std::to_string(lun);
    if (inquiry == nullptr || size < 1) {
        d.leftOut = "no answer to INQUIRY (" + (why.empty() ? std::string("no data") : why) + ")";
        return d;
    }
    d.inquiry.assign(inquiry, inquiry + size);
    d.vendor = inquiryText(inquiry, size, 8, 8);
    d.product = inquiryText(inquiry, size, 16, 16);
    d.revision = inquiryText(inquiry, size, 32, 4);
    // Byte 0 holds the device type in its low 5 bits and the peripheral qualifier in its top 3:
    // 01h is type 1 with qualifier 0.
    d.leftOut = whyNotATapeDrive(inquiry[0] & 0x1F, inquiry[0] >> 5);
    if (!d.leftOut.empty()) return d;
    if (lun > 6)
        d.leftOut =
            "LUN " + std::to_string(lun) + ": only LUNs 0-6 are reached (SCSI ID 7 is the host adapter's own)";
    else
        d.target = lun;
    return d;
}

std::string noTapeLunLine(const std::vector<std::string>& urls, const std::vector<FoundDevice>& found) {
    std::string luns;
    for (const FoundDevice& d : found) {
        // The last " LUN " is taken, as the URL text comes before it. Starting one further on
        // drops the blank and leaves "LUN 3".
        const size_t at = d.where.rfind(" LUN ");
        luns += (luns.empty() ? "" : "; ") + d.where.substr(at + 1) + ": " + d.leftOut;
    }
    std::string list;
    for (size_t i = 0; i < urls.size(); ++i) list += (i == 0 ? "" : ", ") + urls[i];
    const std::string who = urls.size() == 1 ? list + ": the target has" : list + ": none of these targets has";
    return "quenda: " + who + " no tape LUN" +
           (luns.empty() ? std::string(" (it lists no LUN)") : " (" + luns + ")") +
           ", so its SCSI IDs have no device: give the tape drive's target, or see quenda --list-drives";
}

// Turns the library's error text into a short reason by looking for known words without regard to
// case. The order decides when several match: "CHAP login timed out" is a time-out. Whether a
// connection existed matters only when no word is recognised.
std::string loginFailureReason(bool connected, std::string_view error) {
    std::string lower(error);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto says = [&](const char* what) { return lower.find(what) != std::string::npos; };
    if (says("timed out") || says("timeout") || says("time-out")) return "time-out";
    if (says("authentication") || says("chap")) return "authentication failed";
    if (says("not found")) return "target not found";
    return connected ? "refused" : "no connection";
}

}  // namespace plat::aspi::iscsi
