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

}  // namespace
