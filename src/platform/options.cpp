// SPDX-License-Identifier: MIT
// The platform options: every argument before the program's own that begins
// with "--".  One table names each option, the form of its value, its help
// text and what it sets; the parser and --help both read it.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/run_state.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"

namespace plat {
namespace {

// The one set of options in the process: parseOptions starts it afresh, the handlers fill it and
// options() hands it out. After a failed parse it keeps whatever was read before the bad argument.
Options gOptions;

// Returns false in every case, so a handler can report and fail in one statement, "return
// bad(...)".
bool bad(const std::string& line) {
    core::reportLine("quenda: " + line);  // one line, whatever the option holds
    return false;
}

// Takes plain decimal digits only, with no sign, space or suffix, and accepts 0 to max. On failure
// out keeps its old value, so a default survives a refused option.
bool parseNumber(std::string_view v, int64_t max, int64_t& out) {
    // The length is checked before any arithmetic: twelve digits make at most 999,999,999,999, so
    // n cannot overflow. Leading zeros count towards the twelve.
    if (v.empty() || v.size() > 12) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        // Shifts what is read so far one decimal place and adds the digit: "640" gives 6, 64, 640.
        n = n * 10 + (c - '0');
    }
    if (n > max) return false;
    out = n;
    return true;
}

// What an option's value must be before its handler sees it.
enum class Takes {
    Nothing,   // a flag: --help
    // An empty value reaches the handler, which must judge it itself; "--screen=" is refused by
    // oneOf, for instance.
    Value,     // --name=VALUE, VALUE may be empty
    Text,      // --name=VALUE, VALUE not empty
    Optional,  // --name alone, or --name=VALUE with VALUE not empty
};

// One option as the parser sees it.  apply gets the option's name and value
// and fills o; it reports a bad value itself (through bad) and returns false.
struct OptionRow {
    // With its leading dashes, as the parser compares it whole with the text before the first "=".
    const char* name;
    // Printed straight after the name, so it brings its own "=" or "[="; the parser does not look
    // at it, takes alone decides.
    const char* form;  // what --help shows after the name ("=auto|tty|none")
    const char* help;
    Takes takes;
    // May be null only in a Takes::Nothing row, where it marks an option that parseOptions answers
    // itself; for the other kinds the parser calls it without a check.
    bool (*apply)(const std::string& name, const std::string& value, Options& o);
    // Stays the last field, so that rows which leave it out get the default.
    bool listed = true;  // false: accepted, but left out of --help
};

// One value of an option that takes a fixed set of them.
template <typename E>
struct Choice {
    const char* name;
    E value;
};

// The order here is the order in which oneOf names the choices in its message.
constexpr Choice<ScreenMode> kScreenModes[] = {
    {"auto", ScreenMode::Auto}, {"tty", ScreenMode::Tty}, {"none", ScreenMode::None}};
constexpr Choice<ClockMode> kClockModes[] = {{"real", ClockMode::Real}, {"virtual", ClockMode::Virtual}};
// ExitStatus::Orderly has no name here: it is the default and cannot be asked for on the command
// line.
constexpr Choice<ExitStatus> kExitStatuses[] = {{"results", ExitStatus::Results}};

// The speakers: a name alone, or a prefix before a file name.
struct SpeakerForm {
    std::string_view text;
    SpeakerKind kind;
    // Decides how text is compared: as a prefix that something must follow (true), or as the whole
    // value (false).
    bool takesFile;
};
constexpr SpeakerForm kSpeakers[] = {
    {"auto", SpeakerKind::Auto, false}, {"pcspkr", SpeakerKind::Pcspkr, false}, {"wav:", SpeakerKind::Wav, true},
    {"log:", SpeakerKind::Log, true},   {"off", SpeakerKind::Off, false},
};

// N comes from the array itself, so a choice added to a table is both accepted and named in the
// message. field changes only on a match.
template <typename E, size_t N>
bool oneOf(const std::string& name, const std::string& value, const Choice<E> (&choices)[N], E& field) {
    // Built up during the search and used only when no choice matches, by which time it holds
    // every name.
    std::string list;
    for (size_t i = 0; i < N; ++i) {
        if (value == choices[i].name) {
            field = choices[i].value;
            return true;
        }
        // Commas between the names and "or" before the last: three choices read "auto, tty or
        // none", two "real or virtual", one just "results".
        list += (i == 0 ? "" : i + 1 == N ? " or " : ", ");
        list += choices[i].name;
    }
    return bad(name + " must be " + list + ", not \"" + value + "\"");
}

// Shared by --heap and --heap-gap, hence the name for the message. The -1 that stands for the
// default heap size cannot be typed, as parseNumber takes no minus sign.
bool heapBytes(const std::string& name, const std::string& value, int64_t& field) {
    if (!parseNumber(value, core::kHeapMaxBytes, field))
        return bad(name + " must be a number of bytes from 0 to " + std::to_string(core::kHeapMaxBytes) +
                   ", not \"" + value + "\"");
    return true;
}

// The order of the rows is the order of --help. A new option needs a row here and a field in
// Options; the parser itself changes only for a new form of value.
const OptionRow kOptions[] = {
    {"--screen", "=auto|tty|none",
     "where the 80x25 screen is shown (auto: the terminal when standard output is one)", Takes::Value,
     [](const std::string& n, const std::string& v, Options& o) { return oneOf(n, v, kScreenModes, o.screen); }},
    {"--keys", "=TEXT",
     "keys to type: \\r \\e \\b \\t \\\\ \\{ \\}, {F1}..{F12} {Up} {Down} {Left} {Right} "
     "{Home} {End} {PgUp} {PgDn} {Ins} {Del} {Alt-X} {Ctrl-Break}",
     Takes::Value,
     [](const std::string&, const std::string& v, Options& o) {
         // Parsed here only so that a bad script is refused before the machine starts; the keys
         // are dropped, and startMachine parses the stored text again.
         std::vector<core::KeyEvent> keys;
         std::string error;
         if (!core::parseKeyScript(v, keys, error)) return bad(error);
         o.keys = v;
         // Set even for an empty text, so that startMachine still chooses the script as the key
         // source and not standard input.
         o.haveKeys = true;
         return true;
     }},
    {"--clock", "=real|virtual", "the host's time, or a simulated clock that advances only through the program",
     Takes::Value,
     [](const std::string& n, const std::string& v, Options& o) { return oneOf(n, v, kClockModes, o.clock); }},
    {"--start-time", "=HH:MM:SS.hh", "where the virtual clock starts (default 12:00:00.00)", Takes::Value,
     [](const std::string&, const std::string& v, Options& o) {
         // Serves the check alone: the text is what is stored, and startMachine turns it into
         // milliseconds.
         int64_t ms;
         if (!core::parseStartTime(v, ms))
             return bad("--start-time must be HH:MM:SS.hh (00:00:00.00 to 23:59:59.99), not \"" + v + "\"");
         o.startTime = v;
         return true;
     }},
    {"--heap", "=BYTES", "size of the heap (default: up to 640 KiB of conventional memory)", Takes::Value,
     [](const std::string& n, const std::string& v, Options& o) { return heapBytes(n, v, o.heapBytes); }},
    {"--heap-gap", "=BYTES", "bytes left free after every heap block", Takes::Value,
     [](const std::string& n, const std::string& v, Options& o) { return heapBytes(n, v, o.heapGap); }},
    {"--snapshots", "=FILE", "append the screen at every key wait and at the end", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         // Only the name is kept, and a later --snapshots replaces it; startMachine passes it on
         // to startRecords.
         o.snapshotsFile = v;
         return true;
     }},
    {"--transcript", "=FILE", "one JSON line for every text written to the screen", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.transcriptFile = v;
         return true;
     }},
    {"--trace", "=FILE", "one JSON line for every ASPI request and completion", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.traceFile = v;
         return true;
     }},
    {"--speaker", "=auto|pcspkr|wav:FILE|log:FILE|off", "where the tones go", Takes::Value,
     [](const std::string&, const std::string& v, Options& o) {
         // Sets the kind and the file together, so a later "--speaker=off" also clears the file
         // name of an earlier "wav:FILE".
         if (!parseSpeaker(v, o.speaker, o.speakerFile))
             return bad("--speaker must be auto, pcspkr, wav:FILE, log:FILE or off, not \"" + v + "\"");
         return true;
     }},
    {"--aspi", "=none|sim|sg|iscsi:URL[,URL...]", "the ASPI manager's way to the SCSI devices", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.aspi = v;
         o.aspiGiven = true;
         return true;
     }},
    {"--adapters", "=N", "host adapters of the simulated bus, 0 to 8 (default 1)", Takes::Value,
     [](const std::string&, const std::string& v, Options& o) {
         int64_t n;
         if (!parseNumber(v, 8, n)) return bad("--adapters must be a number from 0 to 8, not \"" + v + "\"");
         // Cannot lose anything: parseNumber has held n to 0 to 8.
         o.adapters = int(n);
         o.adaptersGiven = true;
         return true;
     }},
    {"--drive", "=ID:MODEL[,KEY=VALUE]...", "a drive on the simulated bus (repeatable)", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         // Appends where the other options replace: each --drive adds one, in the order given.
         o.drives.push_back(v);
         return true;
     }},
    {"--aspi-fault", "=open|ioctl|close|hang-inquiry", "make the ASPI manager fail on purpose", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.aspiFault = v;
         return true;
     },
     /*listed=*/false},
    {"--iscsi-initiator", "=IQN", "the initiator name for iSCSI", Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         if (std::string why; !aspi::iscsi::validIscsiName(v, why))
             return bad("--iscsi-initiator: \"" + v + "\" is not an iSCSI name: " + why);
         o.iscsiInitiator = v;
         return true;
     }},
    {"--iscsi-chap-file", "=FILE",
     "CHAP user name and password for iSCSI from FILE (lines user=, password=, target_user=, "
     "target_password=; mode 600)",
     Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.iscsiChapFile = v;
         return true;
     }},
    {"--list-drives", "[=json]",
     "list the host adapters and drives the transport presents, and the devices it leaves out "
     "and why (=json: as one JSON document); sends nothing but INQUIRY and runs nothing",
     Takes::Optional,
     [](const std::string& n, const std::string& v, Options& o) {
         // An empty v can only mean the bare option here, as parseOptions refuses "--list-drives="
         // before it calls the handler.
         if (!v.empty() && v != "json")
             return bad(n + " must be given alone or as " + n + "=json, not \"" + v + "\"");
         o.listDrives = true;
         // Assigned both ways, so the last --list-drives decides the form of the list.
         o.listJson = v == "json";
         return true;
     }},
    {"--rehearse", "",
     "with --aspi=sg or iscsi: read the INQUIRY data of the real drives, then run on the simulated "
     "bus with one simulated drive like each of them, at the same adapter and SCSI ID",
     Takes::Nothing,
     [](const std::string&, const std::string&, Options& o) {
         o.rehearse = true;
         return true;
     }},
    {"--record", "=FILE",
     "append the run record: the run, each drive's phases and result per cycle, the end "
     "(JSON lines)",
     Takes::Text,
     [](const std::string&, const std::string& v, Options& o) {
         o.recordFile = v;
         return true;
     }},
    {"--exit-status", "=results",
     "exit 0 only when every drive of the last cycle reports Good, else 1 (signals, Ctrl-Break "
     "and run-time errors keep their codes)",
     Takes::Text,
     [](const std::string& n, const std::string& v, Options& o) {
         return oneOf(n, v, kExitStatuses, o.exitStatus);
     }},
    {"--yes", "",
     "an unattended run: the confirmation is answered Y, \"Push 0..9 key\" with a key and the menu "
     "with 9, so the run makes one cycle and ends; needs --record, implies --exit-status=results",
     Takes::Nothing,
     [](const std::string&, const std::string&, Options& o) {
         o.yes = true;
         // Holds in either order with --exit-status, whose only accepted value is this same one.
         o.exitStatus = ExitStatus::Results;
         return true;
     }},
    {"--version", "", "the program's name and version", Takes::Nothing, nullptr},
    {"--help", "", "this list", Takes::Nothing, nullptr},
};

// Matches whole names only, with no abbreviations. The pointer leads into the constant table and
// stays valid; null means no such option.
const OptionRow* findOption(std::string_view name) {
    for (const OptionRow& row : kOptions)
        if (name == row.name) return &row;
    return nullptr;
}

// Words of text, wrapped to the columns after indent, each line indented.
void printWrapped(std::string_view text, int indent, int first) {
    const int width = 80;
    // Where the cursor already stands, counted from 0; first is the width of what the caller has
    // printed on this line.
    int column = first;
    while (!text.empty()) {
        size_t cut = text.find(' ');
        std::string_view word = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        // A column beyond indent means the line already holds a word. With the column at 70, a
        // word of 9 still fits (70 + 1 + 9 = 80) and one of 10 goes to the next line. A word too
        // long for a whole line is printed anyway, as a break could not help it.
        if (column > indent && column + 1 + int(word.size()) > width) {
            std::printf("\n%*s", indent, "");
            column = indent;
        } else if (column > indent) {
            std::putchar(' ');
            ++column;
        } else {
            // The first word: pads from the caller's text to the help column. After "
            // --keys=TEXT", 13 wide, an indent of 28 takes 15 spaces.
            std::printf("%*s", indent - column, "");
            column = indent;
        }
        std::fwrite(word.data(), 1, word.size(), stdout);
        column += int(word.size());
    }
    std::putchar('\n');
}

void printHelp() {
    std::printf("Usage: quenda [PLATFORM OPTIONS] [--] [PROGRAM ARGUMENTS]\n\nPlatform options:\n");
    const int indent = 28;
    for (const OptionRow& row : kOptions) {
        if (!row.listed) continue;
        std::string form = std::string("  ") + row.name + row.form;
        std::fputs(form.c_str(), stdout);
        int column = int(form.size());
        // Keeps at least one space between the form and its help. "--screen" with its form ends at
        // column 24 and shares the line; "--speaker" ends at 45, so its help starts on a line of
        // its own.
        if (column + 1 > indent) {
            std::putchar('\n');
            column = 0;
        }
        printWrapped(row.help, indent, column);
    }
    // Printed by hand because "--" has no row in the table: parseOptions handles it before it
    // looks up a name. The 4 below is the width of this text.
    std::fputs("  --", stdout);
    printWrapped("ends the platform options; what follows is the program's", indent, 4);
    std::printf(
        "\nThe program's arguments: \"quenda --aspi=none\" with none prints their usage "
        "text.\nThe whole manual: man quenda\n");
}

void printVersion() { std::printf("quenda %s\n", QUENDA_PACKAGE_VERSION); }

// What options refuse together, whatever their order.
bool checkCombinations(const Options& o) {
    // Asks haveKeys and not whether the text is empty, so "--yes --keys=" is refused too.
    if (o.yes && o.haveKeys) return bad("--yes and --keys cannot be given together: --yes answers every question");
    // An unattended firmware run must leave its evidence.
    if (o.yes && o.recordFile.empty()) return bad("--yes needs --record=FILE: an unattended run keeps its record");
    return true;
}

}  // namespace

// A reference to the live object, not a copy: the next parseOptions call resets what its holders
// see.
Options& options() { return gOptions; }

// Two passes over one index: platform options up to "--" or the first word without dashes, then
// the program's arguments. A value must be joined with "="; in "--keys abc" the option is refused
// for want of one.
bool parseOptions(int argc, char** argv, bool& helpShown) {
    helpShown = false;
    // Without this a second call would add its drives and program arguments to those of the first.
    gOptions = Options{};
    int i = 0;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            // Steps over the separator, so that the second loop does not meet it. A further "--"
            // after it is refused there like any other word that begins with dashes.
            ++i;
            break;
        }
        // The index stays on this word, which becomes the program's first argument. A single dash,
        // as in "-x", ends the platform options as well.
        if (arg.substr(0, 2) != "--") break;
        // Only the first "=" splits: "--drive=1:M,KEY=V" gives the name "--drive" and the value
        // "1:M,KEY=V".
        size_t eq = arg.find('=');
        std::string name(arg.substr(0, eq));
        // Keeps "--name" and "--name=" apart, since value is empty for both.
        bool hasValue = eq != std::string_view::npos;
        std::string value = hasValue ? std::string(arg.substr(eq + 1)) : std::string();
        // A value may be a CHAP secret (--aspi=iscsi:...): wiped when it goes.
        struct Wipe {
            std::string& text;
            // Declared after value, the guard is destroyed before it, while the buffer still
            // exists, on every return and continue. It covers the capacity, not just the length,
            // and explicit_bzero is not dropped by the optimiser as a plain memset before the end
            // of a lifetime may be.
            ~Wipe() { explicit_bzero(text.data(), text.capacity()); }
        } wipe{value};
        const OptionRow* row = findOption(name);
        // A flag given a value, such as "--yes=1", gets the same message as a name that is not in
        // the table.
        if (!row || (row->takes == Takes::Nothing && hasValue))
            // Shown without what a mistyped --aspi's URL may hold of a password.
            return bad("unknown platform option " + aspi::iscsi::shownAspiValue(arg) + " (see --help)");
        // --version and --help act at once: later arguments are not read and checkCombinations is
        // not run, so "--yes --help" prints the list.
        if (row->takes == Takes::Nothing && !row->apply) {
            if (name == "--version")
                printVersion();
            else
                printHelp();
            helpShown = true;
            return true;
        }
        if (row->takes == Takes::Nothing) {
            if (!row->apply(name, value, gOptions)) return false;
            continue;
        }
        if (row->takes == Takes::Optional && hasValue && value.empty())
            return bad(name + " takes no empty value (" + name + " or " + name + "=...)");
        if (row->takes == Takes::Optional) {
            if (!row->apply(name, value, gOptions)) return false;
            continue;
        }
        // For Takes::Value only a missing "=" is an error here; an empty value goes on to the
        // handler.
        if (!hasValue || (row->takes == Takes::Text && value.empty()))
            return bad(name + " needs a value (" + name + "=...)");
        if (!row->apply(name, value, gOptions)) return false;
    }
    // Goes on from where the first loop stopped; when the options used up all of argv there is
    // nothing left to do.
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A platform option among the program's arguments would reach the
        // program as a word it passes over, and the run would go on without
        // it (no record, another transport).
        if (arg.substr(0, 2) == "--")
            return bad(aspi::iscsi::shownAspiValue(arg) +
                       " stands among the program's arguments: platform options go before \"--\"");
        gOptions.programArgs.emplace_back(arg);
    }
    // Runs only once every argument has been read, as each check looks at two options that may
    // come in either order.
    return checkCombinations(gOptions);
}

bool parseSpeaker(std::string_view text, SpeakerKind& kind, std::string& file) {
    for (const SpeakerForm& f : kSpeakers) {
        // The length must exceed the prefix, so "wav:" without a file name matches nothing.
        // "wav:a.wav" passes with 9 characters against 4 and leaves "a.wav" as the file.
        const bool matches =
            f.takesFile ? text.size() > f.text.size() && text.substr(0, f.text.size()) == f.text : text == f.text;
        if (!matches) continue;
        kind = f.kind;
        file = f.takesFile ? std::string(text.substr(f.text.size())) : std::string();
        return true;
    }
    // kind and file are untouched here, so the caller keeps its earlier setting.
    return false;
}

}  // namespace plat
