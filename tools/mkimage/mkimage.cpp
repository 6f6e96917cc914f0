// SPDX-License-Identifier: MIT
// quenda-mkimage: writes a sample firmware image that the simulated drives
// accept (docs/image-format.md).
//
//   quenda-mkimage --family 1|2|3 --revision XXXX --output FILE [--size BYTES]
//                  [--seed N]
//
// The image is the mark, the family digit and the revision, then a
// deterministic pseudo-random body: 12 chunks of 31,658 bytes for families 1
// and 2, 20 for family 3, unless --size gives another length.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/aspi/sim/image_format.h"

namespace {

namespace img = plat::aspi::image;

// Builds an image in memory from command-line options and writes it to a file. main reads and
// checks the arguments one at a time, then makes sure that family, revision and output were given,
// and only then fills the buffer and opens the file, so a bad option neither creates nor
// overwrites a file. Errors go through bad, whose result becomes the exit status, and numbers go
// through parseUnsigned.
constexpr const char* kUsage =
    "usage: quenda-mkimage --family 1|2|3 --revision XXXX --output FILE [--size BYTES] [--seed N]";

// The options as --help lists them, one a line.
constexpr const char* kOptionList[] = {
    "  --family 1|2|3       the firmware family: 1 KMT-2000, 2 KMT-4000, 3 KMT-6000",
    "  --revision XXXX      the revision the drives show afterwards (4 characters)",
    "  --output FILE        the image file to write",
    "  --size BYTES         another length than the family's (13 to 1048576)",
    "  --seed N             the seed of the body (default: from family and revision)",
    "  --version            the program's name and version",
    "  --help               this list",
};

// Gives back the exit status, so that main can report and leave with one return; file errors end
// with the same 2 as bad options.
int bad(const std::string& why) {
    std::fprintf(stderr, "quenda-mkimage: %s\n", why.c_str());
    return 2;
}

// Decimal only, from 0 to max inclusive; out is left alone on failure. A leading sign is refused
// first because strtoull would accept "-1" and wrap it to a huge value.
bool parseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // look like one.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // The end check refuses trailing text: "12k" stops at the k.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int family = 0;
    std::string revision, output;
    bool haveSize = false, haveSeed = false;
    unsigned long long size = 0, seed = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: quenda-mkimage --family 1|2|3 --revision XXXX --output FILE\n"
                "                      [--size BYTES] [--seed N]\n\n"
                "Options (also written --name=value):\n");
            for (const char* line : kOptionList) std::printf("%s\n", line);
            std::printf("\nThe whole manual: man quenda-mkimage\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("quenda-mkimage %s\n", QUENDA_PACKAGE_VERSION);
            return 0;
        }
        std::string value;
        // Splits at the first '=', so --output=a=b names the file a=b. An unknown --name=value
        // also gets through here and is refused by the last else below.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (arg == "--family" || arg == "--revision" || arg == "--output" || arg == "--size" ||
                   arg == "--seed") {
            if (i + 1 >= argc) return bad(arg + " needs a value (" + kUsage + ")");
            value = argv[++i];
        } else {
            return bad("unknown argument \"" + arg + "\" (" + kUsage + ")");
        }
        if (arg == "--family") {
            if (value != "1" && value != "2" && value != "3") return bad("--family must be 1, 2 or 3");
            family = value[0] - '0';
        } else if (arg == "--revision") {
            if (value.size() != img::kRevisionLength) return bad("--revision must be 4 characters");
            for (char c : value)
                if (c < 0x20 || c > 0x7E) return bad("--revision must be 4 printable ASCII characters");
            revision = value;
        } else if (arg == "--output") {
            if (value.empty()) return bad("--output needs a file name");
            output = value;
        } else if (arg == "--size") {
            // The lower bound keeps the header writes below inside the buffer, as they do not
            // check its length.
            if (!parseUnsigned(value, 1u << 20, size) || size < img::kHeaderLength)
                return bad("--size must be a number of bytes from " + std::to_string(img::kHeaderLength) +
                           " to 1048576");
            haveSize = true;
        } else if (arg == "--seed") {
            if (!parseUnsigned(value, 0xFFFFFFFFull, seed))
                return bad("--seed must be a number from 0 to 4294967295");
            // A flag is needed because 0 is a valid seed and cannot stand for "not given".
            haveSeed = true;
        } else {
            return bad("unknown argument \"" + arg + "\" (" + kUsage + ")");
        }
    }
    // 0 and the empty string can mean "missing" here, since the loop accepts neither as a value.
    if (family == 0) return bad("--family is missing (" + std::string(kUsage) + ")");
    if (revision.empty()) return bad("--revision is missing (" + std::string(kUsage) + ")");
    if (output.empty()) return bad("--output is missing (" + std::string(kUsage) + ")");

    const uint32_t length = haveSize ? uint32_t(size) : img::imageBytesOfFamily(family);
    // parseUnsigned capped the seed at 32 bits, so the cast loses nothing.
    const uint32_t s = haveSeed ? uint32_t(seed) : img::seedOf(family, revision);
    std::vector<uint8_t> data(length);
    std::memcpy(data.data(), img::kMark.data(), img::kMark.size());
    data[img::kFamilyAt] = uint8_t('0' + family);
    std::memcpy(data.data() + img::kRevisionAt, revision.data(), img::kRevisionLength);
    // The index is the position in the whole file, so the first body byte is made from
    // kHeaderLength, not from 0.
    for (uint32_t i = img::kHeaderLength; i < length; ++i) data[i] = img::bodyByte(s, i);

    FILE* f = std::fopen(output.c_str(), "wb");
    if (!f) return bad("cannot create \"" + output + "\": " + std::strerror(errno));
    // The result is kept rather than acted on, so that the file is closed after a short write too.
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the condition so that it runs in either case; it flushes buffered
    // data, and a full disk may show up only there.
    if (std::fclose(f) != 0 || !ok) return bad("cannot write \"" + output + "\"");
    return 0;
}
