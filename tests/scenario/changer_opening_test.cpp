// SPDX-License-Identifier: MIT
// The opening of a run on the simulated bus under the virtual clock: the
// confirmation, the image file check with its diagnosis, the probe file and
// the attribute change, a write-protected current disk, an image too short
// or shrinking while it is sent, an over-long name, and image buffers that
// do not lie back to back.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "changer_scenario.h"

namespace {

using namespace changer;

// The text of the question box (columns 12-69) on a screen row.
std::string questionText(const Screen& s, int row) {
    const std::string& r = s.row(row);
    std::string t = r.size() > 11 ? r.substr(11, 58) : "";
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

const std::vector<int> kNotFoundTone = sweepDown(2000, 100, 500);

// ---------------------------------------------------------------------------
struct DeclineCase {
    const char* name;
    const char* answer;  // typed before Enter
    const char* shown;   // what stands after the question
};
// Esc answers no at once: the Enter after it is never read as the default.
const DeclineCase kDeclines[] = {{"N", "n", "n"}, {"No", "no", "no"}, {"Dot", ".", "."}, {"Esc", "\\e", "N"}};
void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

class Confirmation : public ChangerScenario, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(Confirmation, DeclinedEndsBeforeTheImage) {
    makeImage("fw.img", 3, "0200");
    runChanger({drive(4, "KMT-6000"), std::string("--keys=") + GetParam().answer + "\\r"},
               {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    // Only the opening scan reached the drive; the image was never looked at.
    EXPECT_EQ(opcodesTo(run_.trace, 4), (std::vector<int>{0x12, 0x00}));
    EXPECT_EQ(findText(run_.transcript, "Loading... ["), run_.transcript.size());
    EXPECT_TRUE(run_.tones.empty());
    const Screen& last = run_.screens.back();
    EXPECT_EQ(last.reason, "end");
    EXPECT_EQ(questionText(last, 9), std::string("Continue ? (Y/N):") + GetParam().shown);
    EXPECT_EQ(boxText(last, 15), "ID:4 ....#...KESTREL.KMT-6000........0100");
}

INSTANTIATE_TEST_SUITE_P(Answers, Confirmation, ::testing::ValuesIn(kDeclines),
                         [](const ::testing::TestParamInfo<DeclineCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
struct UnusableCase {
    const char* name;
    const char* fileOption;
    std::vector<std::string> lines;  // question box rows 8 on
    bool tone;                       // the falling tone of " not found"
};
const UnusableCase kUnusable[] = {
    {"Missing", "-fnothere.img", {"Loading... [nothere.img] not found", "Bye!"}, true},
    {"NoName", "-f", {"filename is not defined"}, false},
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableImage : public ChangerScenario, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableImage, EndsTheRun) {
    const UnusableCase& c = GetParam();
    makeImage("fw.img", 3, "0200");
    runChanger({drive(4, "KMT-6000"), "--keys=\\r"}, {"-s", "-e3", "-d6", c.fileOption});
    EXPECT_EQ(run_.result.exitCode, 0);
    const Screen& last = run_.screens.back();
    EXPECT_EQ(last.reason, "end");
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(questionText(last, 8 + int(i)), c.lines[i]);
    EXPECT_EQ(questionText(last, 8 + int(c.lines.size())), "");
    EXPECT_EQ(frequencies(run_.tones), c.tone ? kNotFoundTone : std::vector<int>{});
    EXPECT_EQ(postsOf(run_.trace, 4, 0x3B).size(), 0u);
    // No probe file: nothing in the directory may change (checked after the run).
}

INSTANTIATE_TEST_SUITE_P(Names, UnusableImage, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<UnusableCase>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// An image that cannot be opened for reading and writing because it is
// read-only: the diagnosis names its attribute, the probe file shows that the
// disk can be written, the attributes are cleared for the run and the run
// goes on.  The host file stays exactly as it was (mode, owner, times,
// extended attributes, contents: the data-safety check after the run), also
// when a link leads to it from outside the directory.
enum class ReadOnlyBy {
    NoWritePermission,  // chmod a-w: 0x21
    NoPermissionAtAll,  // chmod 000: 0x21, and never made write-only
    DosAttribute,       // user.DOSATTRIB 0x01
    LinkToOutside,      // fw.img a link to a chmod a-w file in another directory
};
struct ReadOnlyCase {
    const char* name;
    ReadOnlyBy by;
    const char* because;   // the attribute line
    const char* testfile;  // contents of an existing "testfile"; nullptr: none
};
const ReadOnlyCase kReadOnly[] = {
    {"NoOwnerWrite", ReadOnlyBy::NoWritePermission, "Because it is ReadOnly attr:21", nullptr},
    {"ModeZero", ReadOnlyBy::NoPermissionAtAll, "Because it is ReadOnly attr:21", nullptr},
    {"ReadOnlyAttributeWithTestfile", ReadOnlyBy::DosAttribute, "Because it is Read Only attr:01",
     "a user's own notes\n"},
    {"LinkToAFileElsewhere", ReadOnlyBy::LinkToOutside, "Because it is ReadOnly attr:21", nullptr},
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyImage : public ChangerScenario, public ::testing::WithParamInterface<ReadOnlyCase> {
protected:
    TempDir elsewhere_;
};

TEST_P(ReadOnlyImage, DiagnosedChangedForTheRunAndUsed) {
    const ReadOnlyCase& c = GetParam();
    const auto image = work_.file("fw.img");
    if (c.by == ReadOnlyBy::LinkToOutside) {
        const auto target = elsewhere_.file("0200.ORV");
        ASSERT_TRUE(scenario::makeImage(target, 3, "0200")) << "quenda-mkimage failed";
        fs::create_symlink(target, image);
        imageName_ = "fw.img";
        image_ = readFile(image);
    } else {
        makeImage("fw.img", 3, "0200");
    }
    switch (c.by) {
    case ReadOnlyBy::DosAttribute:
        if (!setDosAttrXattr(image, 0x01)) GTEST_SKIP() << "no user extended attributes here";
        break;
    case ReadOnlyBy::NoPermissionAtAll:
        if (geteuid() != 0) GTEST_SKIP() << "only root can read a file of mode 000";
        fs::permissions(image, fs::perms::none);
        break;
    case ReadOnlyBy::NoWritePermission:
    case ReadOnlyBy::LinkToOutside:
        fs::permissions(image, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        break;
    }
    const auto hostMode = fs::status(image).permissions();
    if (c.testfile)
        writeFile(work_.file("testfile"), c.testfile);
    else
        allowedChanges_.push_back("testfile: added");

    runChanger({drive(4, "KMT-6000"), "--keys=\\r99"}, {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);

    const Screen* done = screenShowing(24, "Push 0..9 key");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(questionText(*done, 8), "Loading... [fw.img] not found");
    EXPECT_EQ(questionText(*done, 9), c.because);
    EXPECT_EQ(questionText(*done, 10), "Attr of fw.img was changed");
    // The run went on with the image as it is.
    const auto writes = postsOf(run_.trace, 4, 0x3B);
    ASSERT_EQ(writes.size(), 21u);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(writes[k].dataCrc, crcOf(chunkOf(image_, k))) << k;
    EXPECT_EQ(boxText(*done, 14), " ID:4 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200 Good");
    std::vector<int> tones = kNotFoundTone;
    for (int hz : {1100, 2200, 127, 1023}) tones.push_back(hz);
    EXPECT_EQ(frequencies(run_.tones), tones);

    // The host file is read-only as before; the probe file is there, empty
    // when the run created it, untouched when it was there before.
    EXPECT_EQ(fs::status(image).permissions(), hostMode);
    if (c.by == ReadOnlyBy::DosAttribute) {
        EXPECT_EQ(readDosAttrXattr(image), std::string("0x1", 4));
    }
    ASSERT_TRUE(fs::exists(work_.file("testfile")));
    EXPECT_EQ(readFile(work_.file("testfile")), c.testfile ? c.testfile : "");
}

INSTANTIATE_TEST_SUITE_P(Attributes, ReadOnlyImage, ::testing::ValuesIn(kReadOnly),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// A read-only image on a current disk that cannot be written: a read-only
// tmpfs over the run's directory (as root, permissions never make a
// directory unwritable; docs/dos-files.md).
class WriteProtectedDisk : public ChangerScenario {
protected:
    struct Mount {
        fs::path at;
        explicit Mount(fs::path p) : at(std::move(p)) {}
        ~Mount() { umount2(at.c_str(), MNT_DETACH); }
    };
    std::optional<Mount> mount_;  // goes before work_: after the data-safety check
};

TEST_F(WriteProtectedDisk, AsksToTakeOffTheWriteProtect) {
    if (mount("tmpfs", work_.path().c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    mount_.emplace(work_.path());
    makeImage("fw.img", 3, "0200");
    ASSERT_EQ(chmod(work_.file("fw.img").c_str(), 0444), 0);
    ASSERT_EQ(mount(nullptr, work_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    runChanger({drive(4, "KMT-6000"), "--keys=\\r99"}, {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    const Screen& last = run_.screens.back();
    EXPECT_EQ(last.reason, "end");
    EXPECT_EQ(questionText(last, 8), "Loading... [fw.img] not found");
    EXPECT_EQ(questionText(last, 9), "Because it is ReadOnly attr:21");
    EXPECT_EQ(questionText(last, 10), "Take off the write protect");
    EXPECT_EQ(postsOf(run_.trace, 4, 0x3B).size(), 0u);
    EXPECT_EQ(frequencies(run_.tones), kNotFoundTone);
    // The attributes stay as they were: checked with the directory after the run.
}

// ---------------------------------------------------------------------------
class ImageContents : public ChangerScenario {};

// A file shorter than what the chosen family sends is refused at the image
// check, as an unusable file is: nothing of it reaches a drive, not even a
// header group in tape mode.
struct ShortCase {
    const char* name;
    long long size;  // 0: an empty file
    std::vector<std::string> program;
    const char* sizes;  // the line that gives both sizes
};
const ShortCase kShort[] = {
    {"Truncated", 40000, {"-s", "-e3", "-d6"}, "File size:40000, Expected:633160"},
    {"Empty", 0, {"-t", "-e3", "-d6"}, "File size:0, Expected:633160"},
    {"OneChunkShortForFamily1", 11 * kChunk, {"-t", "-s", "-e1", "-d6"}, "File size:348238, Expected:379896"},
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortImage : public ChangerScenario, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortImage, RefusedBeforeAnyWriteBuffer) {
    const ShortCase& c = GetParam();
    if (c.size > 0) {
        makeImage("fw.img", 3, "0200", c.size);
    } else {
        writeFile(work_.file("fw.img"), "");
        imageName_ = "fw.img";
    }
    std::vector<std::string> program = c.program;
    program.push_back("-ffw.img");
    runChanger({drive(4, "KMT-6000"), "--keys=\\r99"}, program);
    EXPECT_EQ(run_.result.exitCode, 0);
    const Screen& last = run_.screens.back();
    EXPECT_EQ(last.reason, "end");
    EXPECT_EQ(questionText(last, 8), "Loading... [fw.img] too short");
    EXPECT_EQ(questionText(last, 9), c.sizes);
    EXPECT_EQ(questionText(last, 10), "");
    // Only the opening scan reached the drive.
    EXPECT_EQ(opcodesTo(run_.trace, 4), (std::vector<int>{0x12, 0x00}));
    for (const auto& e : run_.trace) EXPECT_NE(e.opcode(), 0x3B) << "a WRITE BUFFER was sent";
    EXPECT_EQ(frequencies(run_.tones), kNotFoundTone);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortImage, ::testing::ValuesIn(kShort),
                         [](const ::testing::TestParamInfo<ShortCase>& p) { return std::string(p.param.name); });

// The file shrinks after the check, while the program sends it: the drive
// cuts it when it takes the last chunk of the first batch (truncate=), so
// the second batch reads short.  The run ends with the run-time disk read
// error there, before any reprogram command and with nothing of the short
// chunk sent.  The same on the real clock: the cut comes before the
// command completes, whatever the speed.
struct ShrinkCase {
    const char* name;
    const char* clock;
    std::vector<std::string> program;
    int writesBeforeCut;  // WRITE BUFFER commands the drive takes, the cut at the last
};
const ShrinkCase kShrink[] = {
    {"ScsiMode", "--clock=virtual", {"-s", "-e1", "-d2"}, 7},
    {"TapeMode", "--clock=virtual", {"-t", "-e1", "-d2"}, 4 + 7},
    {"ScsiModeRealClock", "--clock=real", {"-s", "-e1", "-d2", "-id2"}, 7},
};
void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class ShrinkingImage : public ChangerScenario, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkingImage, EndsWithTheRunTimeErrorBeforeTheReprogramCommand) {
    const ShrinkCase& c = GetParam();
    makeImage("fw.img", 1, "0200");
    // The drive cuts the file; that change is the test's own.
    imageName_.clear();
    allowedChanges_.push_back("fw.img: contents changed");
    allowedChanges_.push_back("fw.img: times changed");
    std::vector<std::string> program = c.program;
    program.push_back("-ffw.img");
    before_ = captureDirectory(work_.path());
    run_ = runRecorded({c.clock, "--keys=\\r99",
                        drive(2, "KMT-2000", "truncate=" + std::to_string(c.writesBeforeCut) + ":300000:fw.img")},
                       program, work_.path());
    ran_ = true;
    ASSERT_FALSE(run_.result.timedOut);
    EXPECT_EQ(run_.result.exitCode, 100);
    // The error's line first; the drive is not claimed as done.
    const std::string& err = run_.result.err;
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Runtime error 100: Disk read error\n");
    EXPECT_NE(err.find("ID 2 serial SIMA1ID2 KESTRE KMT-2000 0100: unfinished"), std::string::npos) << err;
    EXPECT_EQ(fs::file_size(work_.file("fw.img")), 300000u);

    // The first batch went out whole; then nothing more, no reprogram
    // command in either form, no REWIND or unload.
    const auto writes = postsOf(run_.trace, 2, 0x3B);
    ASSERT_EQ(writes.size(), size_t(c.writesBeforeCut));
    for (const auto& w : writes) EXPECT_EQ(w.writeBufferMode(), 2);
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(writes[size_t(c.writesBeforeCut - 7 + k)].dataCrc, crcOf(chunkOf(image_, k))) << k;
    const auto posts = scsiPostsTo(run_.trace, 2);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back().opcode(), 0x3B);
    for (const auto& p : posts) EXPECT_NE(p.opcode(), 0xE0);
}

INSTANTIATE_TEST_SUITE_P(Runs, ShrinkingImage, ::testing::ValuesIn(kShrink),
                         [](const ::testing::TestParamInfo<ShrinkCase>& p) { return std::string(p.param.name); });

// A name longer than the 78 characters the settings keep is refused; cut,
// it would name this other file, which is a whole image.
TEST_F(ImageContents, OverLongNameIsRefusedNotCut) {
    const std::string kept(78, 'f');
    makeImage(kept, 1, "0200");
    runChanger({drive(2, "KMT-2000"), "--keys=\\r99"}, {"-s", "-e1", "-d2", "-f" + kept + "x.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    const Screen& last = run_.screens.back();
    int row = 1;
    while (row < 24 && last.row(row) != "Invalid parameter !") ++row;
    ASSERT_LT(row, 24) << "no \"Invalid parameter !\"";
    EXPECT_EQ(last.row(row + 1), "File name is too long (78 characters at most)");
    for (const auto& e : run_.trace) EXPECT_NE(e.command, 2) << "a SCSI command was sent";
}

// ---------------------------------------------------------------------------
class Buffers : public ChangerScenario {};

// Heap blocks placed apart: the continuity check measures the gap and ends
// the run after Enter, before anything is sent to a drive.
TEST_F(Buffers, NotContiguousEndsAfterEnter) {
    makeImage("fw.img", 3, "0200");
    runChanger({drive(4, "KMT-6000"), "--heap-gap=16", "--keys=\\r"}, {"-s", "-e3", "-d6", "-ffw.img"});
    EXPECT_EQ(run_.result.exitCode, 0);
    ASSERT_EQ(run_.screens.size(), 2u);
    EXPECT_EQ(run_.screens[0].reason, "line");
    const Screen& last = run_.screens[1];
    int row = 1;
    while (row < 24 && last.row(row).rfind("Buffer memory end address : ", 0) != 0) ++row;
    ASSERT_LT(row, 24) << "no end address line";
    EXPECT_EQ(last.row(row - 1).rfind("Buffer memory top address : ", 0), 0u);
    // Six gaps of 16 bytes between the seven buffers.
    EXPECT_EQ(last.row(row + 1), "Buffer memory length:229472, Expected:229376");
    EXPECT_EQ(last.row(row + 2), "Buffer memory continuity is bad.");
    EXPECT_EQ(last.row(row + 3), "Can not continue ! (Hit Enter)");
    for (const auto& e : run_.trace) EXPECT_NE(e.command, 2) << "a SCSI command was sent";
    EXPECT_TRUE(run_.tones.empty());
}

}  // namespace
