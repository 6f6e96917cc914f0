// SPDX-License-Identifier: MIT
// Platform options: what each sets, where the program's arguments begin,
// and the values refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/pc/speaker.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

// Runs parseOptions on a list of arguments and gives back its result, its help flag and what it
// wrote to stderr. The list holds no program name: its first entry is already an option. The
// parsed values are not returned here; callers read them from options() afterwards.
bool parse(std::vector<std::string> args, bool& help, std::string& err) {
    std::vector<char*> argv;
    // args is a copy owned by this call and does not change size after this loop, so the writable
    // pointers stay valid until parse returns.
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStderr();
    bool ok = parseOptions(int(argv.size()), argv.data(), help);
    err = ::testing::internal::GetCapturedStderr();
    return ok;
}

// One accepted command line. The name becomes part of the test's name, so it has to be unique in
// the suite and made of letters and digits.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
};

class GoodOptions : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodOptions, Parse) {
    // Starts as true so that the check below proves parseOptions clears it even when no argument
    // asks for help.
    bool help = true;
    std::string err;
    // ASSERT rather than EXPECT: after a refused command line the values in options() are not
    // worth checking.
    ASSERT_TRUE(parse(GetParam().args, help, err)) << err;
    EXPECT_FALSE(help);
    EXPECT_EQ(err, "");
    GetParam().check(options());
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Options, GoodOptions,
    ::testing::Values(
        GoodCase{"Defaults",
                 {},
                 [](const Options& o) {
                     EXPECT_EQ(o.screen, ScreenMode::Auto);
                     EXPECT_EQ(o.clock, ClockMode::Real);
                     EXPECT_EQ(o.startTime, "12:00:00.00");
                     // -1 stands for no --heap at all. It cannot be confused with a given size,
                     // because --heap=-1 is refused.
                     EXPECT_EQ(o.heapBytes, -1);
                     EXPECT_EQ(o.speaker, SpeakerKind::Auto);
                     EXPECT_FALSE(o.haveKeys);
                     EXPECT_FALSE(o.aspiGiven);
                     // The value alone would not tell the default from a given --adapters=1;
                     // adaptersGiven does.
                     EXPECT_EQ(o.adapters, 1);
                     EXPECT_FALSE(o.adaptersGiven);
                     EXPECT_FALSE(o.listDrives);
                     EXPECT_FALSE(o.rehearse);
                     EXPECT_TRUE(o.programArgs.empty());
                 }},
        GoodCase{"DriveListAndRehearsalAreFlags",
                 {"--list-drives", "--rehearse", "--aspi=sg", "-s"},
                 [](const Options& o) {
                     EXPECT_TRUE(o.listDrives);
                     EXPECT_TRUE(o.rehearse);
                     EXPECT_EQ(o.aspi, "sg");
                     EXPECT_EQ(o.programArgs, (Args{"-s"}));
                 }},
        GoodCase{"PlatformThenProgram",
                 {"--screen=none", "--clock=virtual", "-s", "-e3", "-screen=tty"},
                 [](const Options& o) {
                     // The later -screen=tty has one dash and follows -s, so it belongs to the
                     // program and leaves the mode at None.
                     EXPECT_EQ(o.screen, ScreenMode::None);
                     EXPECT_EQ(o.clock, ClockMode::Virtual);
                     // The first argument without "--" starts the program's,
                     // which are passed on as they are.
                     EXPECT_EQ(o.programArgs, (Args{"-s", "-e3", "-screen=tty"}));
                 }},
        GoodCase{"BareSeparator",
                 {"--heap=5", "--", "-heap=7", "-fmy file"},
                 [](const Options& o) {
                     // "--" ends the platform options and is itself dropped. What follows goes to
                     // the program, so -heap=7 does not replace the 5, and the argument with a
                     // space stays in one piece.
                     EXPECT_EQ(o.heapBytes, 5);
                     EXPECT_EQ(o.programArgs, (Args{"-heap=7", "-fmy file"}));
                 }},
        GoodCase{"SeparatorAlone", {"--"}, [](const Options& o) { EXPECT_TRUE(o.programArgs.empty()); }},
        GoodCase{"Values",
                 {"--start-time=23:59:59.90", "--heap=263366", "--heap-gap=16", "--snapshots=s.txt",
                  "--transcript=t.json", "--trace=r.json", "--speaker=wav:a.wav", "--keys=ab{F1}", "--aspi=sim",
                  "--adapters=0", "--drive=4:KMT-6000", "--drive=5:KMT-2000,rev=1234", "--aspi-fault=open",
                  "--iscsi-initiator=iqn.2026-01.test:x", "--iscsi-chap-file=chap.conf"},
                 [](const Options& o) {
                     EXPECT_EQ(o.startTime, "23:59:59.90");
                     EXPECT_EQ(o.heapBytes, 263366);
                     EXPECT_EQ(o.heapGap, 16);
                     EXPECT_EQ(o.snapshotsFile, "s.txt");
                     EXPECT_EQ(o.transcriptFile, "t.json");
                     EXPECT_EQ(o.traceFile, "r.json");
                     // The speaker's value is split at its colon: wav:a.wav gives the kind Wav and
                     // the file a.wav.
                     EXPECT_EQ(o.speaker, SpeakerKind::Wav);
                     EXPECT_EQ(o.speakerFile, "a.wav");
                     EXPECT_TRUE(o.haveKeys);
                     EXPECT_EQ(o.keys, "ab{F1}");
                     EXPECT_EQ(o.aspi, "sim");
                     EXPECT_TRUE(o.aspiGiven);
                     // Zero is a valid count, so code that asks whether --adapters was given has
                     // to look at the flag and not at the number.
                     EXPECT_EQ(o.adapters, 0);
                     EXPECT_TRUE(o.adaptersGiven);
                     // --drive may be repeated. Each value is added in the order given and kept as
                     // its whole text, the part after the comma included.
                     EXPECT_EQ(o.drives, (Args{"4:KMT-6000", "5:KMT-2000,rev=1234"}));
                     EXPECT_EQ(o.aspiFault, "open");
                     EXPECT_EQ(o.iscsiInitiator, "iqn.2026-01.test:x");
                     EXPECT_EQ(o.iscsiChapFile, "chap.conf");
                 }},
        GoodCase{"EmptyKeysScriptIsStillAScript",
                 {"--keys="},
                 [](const Options& o) {
                     // haveKeys is what separates an empty script from no script; keys is empty in
                     // both cases.
                     EXPECT_TRUE(o.haveKeys);
                     EXPECT_EQ(o.keys, "");
                 }},
        GoodCase{"Speakers",
                 {"--speaker=off", "--speaker=log:t.log"},
                 [](const Options& o) {
                     // When --speaker is repeated, the last one wins: off is replaced by
                     // log:t.log.
                     EXPECT_EQ(o.speaker, SpeakerKind::Log);
                     EXPECT_EQ(o.speakerFile, "t.log");
                 }}),
    [](const ::testing::TestParamInfo<GoodCase>& p) { return std::string(p.param.name); });

TEST(BadOptions, RefusedWithOneLineAndNeverPassedOn) {
    // Each entry is a whole command line, refused even if only one argument in it is wrong. Option
    // names are matched by letter case, a flag takes no value, not even an empty one, and start
    // times need two digits in each field and the hundredths.
    const std::vector<std::string> bad[] = {
        {"--bogus"},
        {"--screen=none", "--Screen=none"},
        {"--screen=big"},
        {"--screen"},
        {"--clock=fast"},
        {"--start-time=24:00:00.00"},
        {"--start-time=12:60:00.00"},
        {"--start-time=12:00:00"},
        {"--start-time=1:00:00.00"},
        {"--heap=-1"},
        {"--heap=abc"},
        {"--heap=917505"},  // more than conventional memory holds above the heap's start
        {"--heap-gap="},
        {"--adapters=9"},
        {"--adapters=-1"},
        {"--speaker=wav:"},
        {"--speaker=loud"},
        {"--snapshots"},
        {"--snapshots="},
        {"--drive="},
        {"--keys={Nope}"},
        {"--list-drives=yes"},
        {"--rehearse="},
        {"--iscsi-initiator=quenda-host"},
        {"--iscsi-initiator=iqn.2026-01.test:a b"},
        {"--iscsi-initiator=eui.1234"},
        // A platform option among the program's arguments would be passed
        // over by the program, and the run would go on without it.
        {"--screen=none", "-s", "-e3", "--screen=tty"},
        {"--heap=5", "--", "--heap=7"},
        {"--", "-s", "-e3", "-d6", "--record=x.jsonl"},
        {"--", "-s", "--"},
    };
    for (auto& args : bad) {
        bool help = false;
        std::string err;
        // parse works on its own copy, so args still holds the original texts for the failure
        // message. back() needs each entry to have at least one argument.
        EXPECT_FALSE(parse(args, help, err)) << args.back();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << args.back() << ": " << err;
        // With position 0, rfind can match only at the very start, so this is a prefix check.
        EXPECT_EQ(err.rfind("quenda: ", 0), 0u) << err;
    }
    // A mistyped --aspi does not show the password of its URL.
    bool help = false;
    std::string err;
    // The option name is unknown here, yet its value is still cut for the message: the text from
    // "%" up to "@" is left out, so only the user name and the host remain.
    EXPECT_FALSE(parse({"--asp=iscsi:iscsi://quser%Zq7-secret@h/iqn.x"}, help, err));
    EXPECT_EQ(err, "quenda: unknown platform option --asp=iscsi:iscsi://quser@h/iqn.x (see --help)\n");
    err.clear();
    // The same cut has to be made on the other error path, where the option is spelled correctly
    // but comes after "--".
    EXPECT_FALSE(parse({"--", "-s", "--aspi=iscsi:iscsi://quser%Zq7-secret@h/iqn.x"}, help, err));
    EXPECT_EQ(
        err,
        "quenda: --aspi=iscsi:iscsi://quser@h/iqn.x stands among the program's arguments: platform options go "
        "before \"--\"\n");
}

TEST(HelpOption, ListsEveryOption) {
    std::vector<std::string> args = {"--help"};
    // parseOptions is called directly because the help text goes to stdout, while parse captures
    // stderr.
    std::vector<char*> argv = {args[0].data()};
    bool help = false;
    ::testing::internal::CaptureStdout();
    // Help counts as success, so a caller has to look at the flag as well as the result before
    // going on.
    ASSERT_TRUE(parseOptions(1, argv.data(), help));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(help);
    // The "=" matters in these names: "--heap=" is not found inside "--heap-gap=", so each option
    // needs its own entry in the text.
    for (const char* name :
         {"--screen=", "--keys=", "--clock=", "--start-time=", "--heap=", "--heap-gap=", "--snapshots=",
          "--transcript=", "--trace=", "--speaker=", "--aspi=", "--adapters=", "--drive=", "--iscsi-initiator=",
          "--iscsi-chap-file=", "--list-drives", "--rehearse", "--help"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
    // The fault injection of the tests is accepted but not offered to users.
    EXPECT_EQ(out.find("--aspi-fault"), std::string::npos);
    size_t start = 0;
    // Measures each line without its newline. For "ab\ncd\n" the pairs of start and end are 0 and
    // 2, then 3 and 5, so both lengths are 2. Exactly 80 still passes.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << out.substr(start, end - start);
}

TEST(ProgramArguments, CountAndTexts) {
    // The arguments are set in the machine's options before boot, without going through
    // parseOptions.
    support::MachineOptions().programArgs({"-s", "-fa b"}).boot();
    EXPECT_EQ(paramCount(), 2);
    EXPECT_EQ(paramStr(1), "-s");
    EXPECT_EQ(paramStr(2), "-fa b");
    // Program arguments count from 1. Index 0, an index past the count and a negative one all give
    // an empty string and do not end the run.
    EXPECT_EQ(paramStr(0), "");
    EXPECT_EQ(paramStr(3), "");
    EXPECT_EQ(paramStr(-1), "");
    // There is no fixture to do this. The checks above are EXPECTs, so a failed one still reaches
    // the shutdown.
    plat::testing::shutdownMachine();
}

}  // namespace
