// The platform options: every argument before the program's own that begins
// with "--".
#include <cstdio>
#include <string_view>

#include "platform/core.h"

namespace plat {
namespace {

Options gOptions;

struct OptionHelp {
    const char* form;
    const char* text;
};
constexpr OptionHelp kHelp[] = {
    {"--screen=auto|tty|none", "where the 80x25 screen is shown (auto: the terminal when "
                               "standard output is one)"},
    {"--keys=TEXT", "keys to type: \\r \\e \\b \\t \\\\ \\{ \\}, {F1}..{F12} {Up} {Down} {Left} "
                    "{Right} {Home} {End} {PgUp} {PgDn} {Ins} {Del} {Alt-X} {Ctrl-Break}"},
    {"--clock=real|virtual", "the host's time, or a simulated clock that advances only "
                             "through the program"},
    {"--start-time=HH:MM:SS.hh", "where the virtual clock starts (default 12:00:00.00)"},
    {"--heap=BYTES", "size of the heap (default: up to 640 KiB of conventional memory)"},
    {"--heap-gap=BYTES", "bytes left free after every heap block"},
    {"--snapshots=FILE", "append the screen at every key wait and at the end"},
    {"--transcript=FILE", "one JSON line for every text written to the screen"},
    {"--trace=FILE", "one JSON line for every ASPI request and completion"},
    {"--speaker=auto|pcspkr|wav:FILE|log:FILE|off", "where the tones go"},
    {"--aspi=none|sim|sg|iscsi:URL[,URL...]", "the ASPI manager's way to the SCSI devices"},
    {"--adapters=N", "host adapters of the simulated bus, 0 to 8 (default 1)"},
    {"--drive=ID:MODEL[,KEY=VALUE]...", "a drive on the simulated bus (repeatable)"},
    {"--aspi-fault=open|ioctl|close|hang-inquiry", "make the ASPI manager fail on purpose"},
    {"--iscsi-initiator=IQN", "the initiator name for iSCSI"},
    {"--help", "this list"},
    {"--", "ends the platform options; what follows is the program's"},
};

void printHelp() {
    std::printf("Usage: quenda [PLATFORM OPTIONS] [--] [PROGRAM ARGUMENTS]\n\nPlatform options:\n");
    for (auto& h : kHelp) std::printf("  %-44s %s\n", h.form, h.text);
}

bool bad(const std::string& line) {
    core::reportLine("quenda: " + line);  // one line, whatever the option holds
    return false;
}

bool parseBytes(std::string_view v, int64_t max, int64_t& out) {
    if (v.empty() || v.size() > 12) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > max) return false;
    out = n;
    return true;
}

}  // namespace

Options& options() { return gOptions; }

bool parseOptions(int argc, char** argv, bool& helpShown) {
    helpShown = false;
    gOptions = Options{};
    int i = 0;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.substr(0, 2) != "--") break;
        if (arg == "--help") {
            printHelp();
            helpShown = true;
            return true;
        }
        size_t eq = arg.find('=');
        std::string name(arg.substr(0, eq));
        bool hasValue = eq != std::string_view::npos;
        std::string value = hasValue ? std::string(arg.substr(eq + 1)) : std::string();
        auto needValue = [&]() {
            if (!hasValue) return bad(name + " needs a value (" + name + "=...)");
            return true;
        };
        auto needText = [&]() {
            if (!hasValue || value.empty()) return bad(name + " needs a value (" + name + "=...)");
            return true;
        };
        if (name == "--screen") {
            if (!needValue()) return false;
            if (value != "auto" && value != "tty" && value != "none")
                return bad("--screen must be auto, tty or none, not \"" + value + "\"");
            gOptions.screen = value;
        } else if (name == "--keys") {
            if (!needValue()) return false;
            std::vector<core::KeyEvent> keys;
            std::string error;
            if (!core::parseKeyScript(value, keys, error)) return bad(error);
            gOptions.keys = value;
            gOptions.haveKeys = true;
        } else if (name == "--clock") {
            if (!needValue()) return false;
            if (value != "real" && value != "virtual")
                return bad("--clock must be real or virtual, not \"" + value + "\"");
            gOptions.clock = value;
        } else if (name == "--start-time") {
            int64_t ms;
            if (!needValue()) return false;
            if (!core::parseStartTime(value, ms))
                return bad("--start-time must be HH:MM:SS.hh (00:00:00.00 to 23:59:59.99), not \"" +
                           value + "\"");
            gOptions.startTime = value;
        } else if (name == "--heap" || name == "--heap-gap") {
            int64_t n;
            if (!needValue()) return false;
            if (!parseBytes(value, core::kHeapMaxBytes, n))
                return bad(name + " must be a number of bytes from 0 to " +
                           std::to_string(core::kHeapMaxBytes) + ", not \"" + value + "\"");
            (name == "--heap" ? gOptions.heapBytes : gOptions.heapGap) = n;
        } else if (name == "--snapshots" || name == "--transcript" || name == "--trace") {
            if (!needText()) return false;
            (name == "--snapshots"    ? gOptions.snapshotsFile
             : name == "--transcript" ? gOptions.transcriptFile
                                      : gOptions.traceFile) = value;
        } else if (name == "--speaker") {
            if (!needValue()) return false;
            if (!core::validSpeaker(value))
                return bad("--speaker must be auto, pcspkr, wav:FILE, log:FILE or off, not \"" +
                           value + "\"");
            gOptions.speaker = value;
        } else if (name == "--aspi") {
            if (!needText()) return false;
            gOptions.aspi = value;
            gOptions.aspiGiven = true;
        } else if (name == "--adapters") {
            int64_t n;
            if (!needValue()) return false;
            if (!parseBytes(value, 8, n))
                return bad("--adapters must be a number from 0 to 8, not \"" + value + "\"");
            gOptions.adapters = int(n);
        } else if (name == "--drive") {
            if (!needText()) return false;
            gOptions.drives.push_back(value);
        } else if (name == "--aspi-fault") {
            if (!needText()) return false;
            gOptions.aspiFault = value;
        } else if (name == "--iscsi-initiator") {
            if (!needText()) return false;
            gOptions.iscsiInitiator = value;
        } else {
            return bad("unknown platform option " + std::string(arg) + " (see --help)");
        }
    }
    for (; i < argc; ++i) gOptions.programArgs.emplace_back(argv[i]);
    return true;
}

}  // namespace plat
