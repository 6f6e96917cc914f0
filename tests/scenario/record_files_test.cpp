// Record files and the firmware image: a record option that names the image
// file, by whatever name, refuses the run with one line and exit code 2
// before anything is written, and the image and its directory stay as they
// were.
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
    const char* record;     // the record option; {} stands for the image's absolute path
    const char* fileOption; // the program's -f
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
    const RunResult r = runQuenda({"--screen=none", "--clock=virtual", "--aspi=sim", "--drive=2:KMT-2000",
                                   "--snapshots=fresh.txt", record, "--keys=\\r99", "--", "-s", "-e1",
                                   "-d2", c.fileOption},
                                  work.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quenda: " + record + " is the firmware image " + c.fileOption, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(directoryChanges(before, captureDirectory(work.path())), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Options, RecordOnTheImage, ::testing::ValuesIn(kImageRecords),
                         [](const ::testing::TestParamInfo<ImageRecordCase>& p) { return std::string(p.param.name); });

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
        const RunResult r = runQuenda({"--screen=none", "--clock=virtual", "--speaker=off", c.option}, work.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        for (char ch : r.err) EXPECT_TRUE(ch == '\n' || uint8_t(ch) >= 0x20) << "a raw control byte: " << r.err;
    }
}

}  // namespace
