// SPDX-License-Identifier: MIT
// Record files and the firmware image: a record option that names the image
// file, or two record options that name the same file, by whatever name,
// refuse the run with one line and exit code 2 before anything is written,
// and the image and its directory stay as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using namespace scenario;

struct ImageRecordCase {
    const char* name;
    const char* record;      // the record option; {} stands for the image's absolute path
    const char* fileOption;  // the program's -f
};
const ImageRecordCase kImageRecords[] = {
    {"TranscriptSameName", "--transcript=img.ORV", "-fimg.ORV"},
    {"SnapshotsOtherLetterCase", "--snapshots=img.ORV", "-fIMG.orv"},
    {"TraceOtherPath", "--trace=./sub/../img.ORV", "-fsub\\..\\img.orv"},
    {"TraceAbsolutePath", "--trace={}", "-fC:\\IMG.ORV"},
    {"WavThroughALink", "--speaker=wav:link.wav", "-fimg.ORV"},
    {"ToneLogAHardLink", "--speaker=log:hard.log", "-fimg.ORV"},
    {"RunRecordThroughALink", "--record=link.wav", "-fIMG.ORV"},
};
void PrintTo(const ImageRecordCase& c, std::ostream* os) { *os << c.name; }

class RecordOnTheImage : public ::testing::TestWithParam<ImageRecordCase> {};

TEST_P(RecordOnTheImage, IsRefusedBeforeAnythingIsWritten) {
    const ImageRecordCase& c = GetParam();
    TempDir work;
    const fs::path image = work.file("img.ORV");
    writeFile(image, std::string(379896, '\x5A'));
    fs::create_directory(work.file("sub"));
    fs::create_symlink("img.ORV", work.file("link.wav"));
    fs::create_hard_link(image, work.file("hard.log"));
    std::string record = c.record;
    if (const size_t at = record.find("{}"); at != std::string::npos)
        record.replace(at, 2, fs::absolute(image).string());

    const DirectoryState before = captureDirectory(work.path());
    // A second record that names a fresh file: it must not be created either.
    const RunResult r =
        runQuenda({"--screen=none", "--clock=virtual", "--aspi=sim", "--drive=2:KMT-2000", "--snapshots=fresh.txt",
                   record, "--keys=\\r99", "--", "-s", "-e1", "-d2", c.fileOption},
                  work.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quenda: " + record + " is the firmware image " + c.fileOption, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(directoryChanges(before, captureDirectory(work.path())), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Options, RecordOnTheImage, ::testing::ValuesIn(kImageRecords),
                         [](const ::testing::TestParamInfo<ImageRecordCase>& p) {
                             return std::string(p.param.name);
                         });

// A file name with ESC and BEL in it is echoed with them escaped, by every
// message that names it: the records that cannot be opened at the start, and
// the run record's closing line.
TEST(EchoedFileNames, ShowControlBytesEscaped) {
    TempDir work;
    const std::string bad = "no-such-dir/a\x1b[2J\a.txt";
    const std::string shownBad = "no-such-dir/a\\x1B[2J\\x07.txt";
    struct Case {
        std::string option, shown;
        int exitCode;
    } const cases[] = {
        {"--record=" + bad, shownBad, 2},
        {"--snapshots=" + bad, shownBad, 2},
        {"--transcript=" + bad, shownBad, 2},
        {"--trace=" + bad, shownBad, 2},
        {"--speaker=wav:" + bad, shownBad, 2},
        {"--speaker=log:" + bad, shownBad, 2},
        {"--record=r\x1b\a.jsonl", "quenda: run record: r\\x1B\\x07.jsonl", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // No program arguments: the usage text, and an orderly end.
        const RunResult r =
            runQuenda({"--screen=none", "--clock=virtual", "--speaker=off", c.option}, work.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        for (char ch : r.err) EXPECT_TRUE(ch == '\n' || uint8_t(ch) >= 0x20) << "a raw control byte: " << r.err;
    }
}

struct SameFileCase {
    const char* name;
    std::vector<std::string> records;  // in the order given
    std::string line;                  // "": the run goes ahead
};
void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class RecordsOnOneFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(RecordsOnOneFile, AreRefusedBeforeAnythingIsWritten) {
    const SameFileCase& c = GetParam();
    TempDir work;
    writeFile(work.file("old.jsonl"), "{\"record\":\"end\"}\n");
    fs::create_directory(work.file("sub"));
    fs::create_symlink("old.jsonl", work.file("link.jsonl"));
    fs::create_hard_link(work.file("old.jsonl"), work.file("hard.log"));
    ASSERT_TRUE(makeImage(work.file("fw.img"), 1, "0200"));
    const DirectoryState before = captureDirectory(work.path());
    std::vector<std::string> args = {"--screen=none", "--clock=virtual", "--aspi=sim", "--drive=2:KMT-2000",
                                     "--keys=\\r99"};
    args.insert(args.end(), c.records.begin(), c.records.end());
    for (const char* a : {"--", "-s", "-e1", "-d2", "-ffw.img"}) args.push_back(a);
    const RunResult r = runQuenda(args, work.path());
    if (c.line.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(directoryChanges(before, captureDirectory(work.path())), std::vector<std::string>{});
}

const SameFileCase kSameFiles[] = {
    {"RecordAndTraceOneNewFile",
     {"--record=x.jsonl", "--trace=x.jsonl"},
     "quenda: --trace=x.jsonl and --record=x.jsonl name the same file; give each record a file of its own"},
    {"OtherPathsToOneNewFile",
     {"--transcript=sub/../x.json", "--snapshots=./x.json"},
     "quenda: --snapshots=./x.json and --transcript=sub/../x.json name the same file; give each record a file of "
     "its own"},
    {"ThroughALink",
     {"--record=old.jsonl", "--speaker=log:link.jsonl"},
     "quenda: --record=old.jsonl and --speaker=log:link.jsonl name the same file; give each record a file of its "
     "own"},
    {"AHardLink",
     {"--speaker=wav:hard.log", "--trace=old.jsonl"},
     "quenda: --trace=old.jsonl and --speaker=wav:hard.log name the same file; give each record a file of its "
     "own"},
    {"ADeviceTakesSeveral", {"--record=/dev/null", "--trace=/dev/null", "--transcript=/dev/null"}, ""},
    {"FilesOfTheirOwn", {"--record=old.jsonl", "--trace=sub/old.jsonl", "--transcript=x.json"}, ""},
};
INSTANTIATE_TEST_SUITE_P(Options, RecordsOnOneFile, ::testing::ValuesIn(kSameFiles),
                         [](const ::testing::TestParamInfo<SameFileCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
