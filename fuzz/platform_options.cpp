// SPDX-License-Identifier: MIT
// The platform options and their grammars: argument vectors for
// parseOptions, single --drive texts, --keys scripts and start times.
//
// The first byte picks what the rest is: an argument vector (arguments
// separated by zero bytes), a --drive text, a --keys script or a start time.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/aspi/sim/sim_config.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/services.h"

namespace {

using fuzzing::fail;

// Set once in LLVMFuzzerInitialize, before the first input; checkArguments keeps its two capture
// files here.
std::filesystem::path gDir;

// Counts line ends, not lines of text: "quenda: x\n" gives 1, and the same text without its "\n"
// gives 0. A count of 1 therefore also proves that the message was ended.
int lineCount(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

void checkDrive(std::string_view text) {
    plat::aspi::sim::DriveDescription desc;
    std::string error;
    const bool ok = plat::aspi::sim::parseDrive(text, desc, error);
    if (!ok) {
        // rfind with position 0 matches only at the start, so this is a prefix test. A refusal has
        // to name the option it comes from.
        if (error.rfind("--drive=", 0) != 0) fail("a refused --drive text without its message: " + error);
        return;
    }
    if (desc.id < 0 || desc.id > 6) fail("--drive accepted an ID outside 0-6");
    if (desc.family < 0 || desc.family > 3) fail("--drive gave a family outside 0-3");
    // The field counts adapters from 0, while the message counts them from 1 as the user types
    // them.
    if (desc.adapter < 0 || desc.adapter > 7) fail("--drive gave an adapter outside 1-8");
    if (desc.vendor.size() != 8 || desc.product.size() != 16 || desc.revision.size() != 4 ||
        desc.extra.size() != 4)
        fail("--drive left an INQUIRY field of the wrong width");
    if (desc.newExtra && desc.newExtra->size() != 4) fail("--drive left new-extra of the wrong width");
    // -1 passes here along with 0 to 255, so the field can hold a value that is no byte count.
    if (desc.inquiryBytes < -1 || desc.inquiryBytes > 255) fail("--drive accepted inquiry-bytes outside 0-255");
    if (desc.failWrite < 0 || desc.readyAfter < 0 || desc.busyMs < 0) fail("--drive accepted a negative count");
    for (const auto& [op, ms] : desc.late)
        if (ms < 0) fail("--drive accepted a negative delay");
    // Whatever is accepted alone is accepted on a bus of enough adapters.
    std::vector<plat::aspi::sim::DriveDescription> descriptions;
    // One text in must give exactly one description out: neither a silent drop nor an extra drive
    // passes.
    if (!plat::aspi::sim::checkBus(8, {std::string(text)}, descriptions, error) || descriptions.size() != 1)
        fail("a drive text accepted alone was refused on a bus of eight adapters: " + error);
}

// Called both on raw fuzzer bytes and on the --keys text of an accepted argument vector, so a
// refused script is a normal end as long as its message has the right prefix.
void checkKeys(std::string_view text) {
    std::vector<plat::core::KeyEvent> keys;
    std::string error;
    const bool ok = plat::core::parseKeyScript(text, keys, error);
    if (!ok) {
        if (error.rfind("--keys: ", 0) != 0) fail("a refused key script without its message: " + error);
        return;
    }
    // An escape may use several characters for one key, but no script may expand into more keys
    // than characters.
    if (keys.size() > text.size()) fail("a key script gave more keys than it has characters");
    // Printable ASCII without escapes or braces is typed as it stands.
    bool plain = true;
    // Both bounds are needed: where char is signed, bytes from 0x80 up are negative and fail the
    // first, and where it is unsigned they fail the second. An empty text counts as plain and must
    // give no keys.
    for (char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '\\' && c != '{' && c != '}';
    if (plain) {
        if (keys.size() != text.size()) fail("a plain key script did not give one key per character");
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].ch != uint8_t(text[i]) || keys[i].ctrlBreak) fail("a plain key script typed another key");
    }
}

void checkStartTime(std::string_view text) {
    // Starts out of range, so a parser that accepts the text without setting the time is caught
    // below.
    int64_t ms = -1;
    if (!plat::core::parseStartTime(text, ms)) return;
    // A day has 86,400,000 ms, so the last time allowed is 86,399,999.
    if (ms < 0 || ms >= 24 * 3600000) fail("a start time outside the day was accepted");
    // The round trip allows one spelling for each time: a text that names a valid time in another
    // form than formatTimeOfDay prints must be refused.
    if (plat::core::formatTimeOfDay(ms) != text) fail("an accepted start time does not print back as given");
}

void checkArguments(std::string_view rest) {
    std::vector<std::string> args;
    size_t start = 0;
    // Runs one step past the end so that the last argument is stored without a closing zero byte.
    // "a\0b" gives "a" and "b", "a\0" gives "a" and an empty argument, and an empty input gives
    // one empty argument.
    for (size_t i = 0; i <= rest.size(); ++i)
        if (i == rest.size() || rest[i] == '\0') {
            args.emplace_back(rest.substr(start, i - start));
            start = i + 1;
        }
    // The pointers are taken only after args is complete: growing the vector could move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    bool help = false, ok;
    std::string out, err;
    {
        // Both streams are captured because the checks below depend on which of them the parser
        // wrote to.
        fuzzing::Capture o(1, gDir / "stdout"), e(2, gDir / "stderr");
        ok = plat::parseOptions(int(args.size()), argv.data(), help);
        // text() also puts the real stream back, so a later fail() prints on the true standard
        // error and not into the capture file.
        out = o.text();
        err = e.text();
    }
    if (!ok) {
        if (lineCount(err) != 1 || err.rfind("quenda: ", 0) != 0)
            fail("a refused option gave not one line: " + err);
        if (!out.empty()) fail("a refused option printed on standard output");
        return;
    }
    if (!err.empty()) fail("accepted options printed on standard error: " + err);
    // A help or version request ends the checks here, before the stored options are looked at.
    if (help) {
        // --help lists the options; --version is one line of name and version.
        const bool version = out.rfind("quenda ", 0) == 0 && lineCount(out) == 1;
        if (!version && out.find("--drive=") == std::string::npos) fail("--help printed no option list");
        return;
    }
    if (!out.empty()) fail("accepted options printed on standard output");
    const plat::Options& o = plat::options();
    // Everything from the first argument that is not a platform option on
    // reaches the program exactly as typed.
    size_t first = 0;
    while (first < args.size() && args[first] != "--" && args[first].rfind("--", 0) == 0) ++first;
    // Only the first "--" is a separator and is dropped; the arguments after it are compared as
    // they stand.
    if (first < args.size() && args[first] == "--") ++first;
    if (o.programArgs != std::vector<std::string>(args.begin() + long(first), args.end()))
        fail("the program's arguments differ from those typed");
    for (const auto& a : o.programArgs)
        if (a.rfind("--", 0) == 0) fail("a platform option was passed on among the program's arguments");
    if (o.adapters < 0 || o.adapters > 8) fail("--adapters outside 0-8 accepted");
    if (o.haveKeys) checkKeys(o.keys);
    // The default time is skipped; another value came from the arguments and gets the same checks
    // as a start time input.
    if (o.startTime != "12:00:00.00") checkStartTime(o.startTime);
    for (const auto& d : o.drives) checkDrive(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = fuzzing::enterWorkDir("options");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Input in(data, size);
    // An empty input reads as 0 here and goes to checkArguments with an empty rest.
    const uint8_t what = in.byte();
    std::string_view rest = in.rest();
    // The remainder spreads all 256 values evenly over the four grammars: 5, for example, picks
    // checkDrive.
    switch (what % 4) {
    case 0: checkArguments(rest); break;
    case 1: checkDrive(rest); break;
    case 2: checkKeys(rest); break;
    default: checkStartTime(rest); break;
    }
    return 0;
}
