// SPDX-License-Identifier: MIT
// The image file check and its diagnosis.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "image/image.h"
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the call returns, and the caller
// can change permissions or boot straight away. An existing file is truncated.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A file that cannot be opened gives an empty string, the same as an empty file, so existence has
// to be checked separately.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One row of the table that ImageFileTest runs: the host files to prepare, then what the screen,
// the disk and the speaker must show afterwards.
struct CheckCase {
    const char* name;
    const char* fileName;            // Settings.fileName
    const char* existing;            // a file made before the check, or ""
    mode_t mode;                     // its permissions
    // When set, the probe must still hold this text afterwards. When null and probeAfter is true,
    // the probe must be a new file of zero length.
    const char* existingProbe;       // contents of a "testfile" made before, or nullptr
    const char* dosAttr;             // an exact attribute byte stored as a file server does, or nullptr
    // The list has to be complete, because the row after the last entry must be blank: with three
    // lines, row 4 is checked as empty.
    std::vector<std::string> lines;  // rows 1...
    bool returns;                    // the check returned (else the program ended)
    bool probeAfter;                 // "testfile" exists afterwards
    bool openAfter;                  // the image opens afterwards (its attributes cleared for the run)
    size_t sweepTones;               // tones of the falling sweep
};

// Builds a case whose read-only state comes from the stored attribute byte alone: the host mode
// stays 0644, so the permissions add nothing to it. All these cases expect the same outcome and
// differ only in the byte and the diagnosis text.
CheckCase attrCase(const char* name, const char* attr, const char* text) {
    return CheckCase{
        name,
        "FW.BIN",
        "FW.BIN",
        0644,
        nullptr,
        attr,
        {"Loading... [FW.BIN] not found", std::string("Because it is ") + text, "Attr of FW.BIN was changed"},
        true,
        true,
        true,
        16};
}

class ImageFileTest : public ProgramTest, public ::testing::WithParamInterface<CheckCase> {};

// The bytes sent of a 12-chunk image: what a file must hold at least.
constexpr size_t kSent12 = 12 * 31658, kSent20 = 20 * 31658;

// The host files are prepared before the boot, the check runs inside runProgram, and the disk is
// examined afterwards through both the host and the platform calls. The two views differ on
// purpose: a run may see changed attributes while the host file keeps its own.
TEST_P(ImageFileTest, Check) {
    const CheckCase& c = GetParam();
    const std::string contents(kSent12, 'i');
    if (*c.existing) {
        writeFile(dir_ / c.existing, contents);
        // The mode is set after writing, since a 0444 file could refuse the write, and replace
        // gives exactly these bits whatever the umask is.
        fs::permissions(dir_ / c.existing, fs::perms(c.mode), fs::perm_options::replace);
    }
    if (c.existingProbe) writeFile(dir_ / "testfile", c.existingProbe);
    if (c.dosAttr) {
        // The terminating NUL is stored as part of the value, so "0x21" takes five bytes.
        const std::string value = std::string(c.dosAttr) + '\0';
        // Not every file system accepts user attributes. The case is then skipped, as it could not
        // show the byte it is about.
        if (setxattr((dir_ / c.existing).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) {
            GTEST_SKIP() << "no user extended attributes here";
        }
    }
    boot();
    Settings.fileName = c.fileName;
    bool returned = false;
    const int code = plat::testing::runProgram([&] {
        takeBlocks();
        clearScreen();
        checkImageFile();
        // The exit code is 0 whether the check returns or ends the program, so only this flag
        // tells the two apart.
        returned = true;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(returned, c.returns);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(row(int(i) + 1), c.lines[i]);
    EXPECT_EQ(row(int(c.lines.size()) + 1), "");
    if (!c.returns) {
        const auto w = plat::testing::currentWindow();
        // A program that ends leaves the window on row 23 alone, across the full 80 columns.
        EXPECT_EQ(std::vector<int>({w.x1, w.y1, w.x2, w.y2}), std::vector<int>({1, 23, 80, 23}));
    }
    EXPECT_EQ(fs::exists(dir_ / "testfile"), c.probeAfter);
    if (c.existingProbe) {
        EXPECT_EQ(readFile(dir_ / "testfile"), c.existingProbe);
    } else if (c.probeAfter) {
        EXPECT_EQ(fs::file_size(dir_ / "testfile"), 0u);
    }
    if (*c.existing) {
        // The host file is as it was; the run sees it as archive only.
        EXPECT_EQ(readFile(dir_ / c.existing), contents);
        // Holds even where the screen reports the attributes as changed: a 0444 file must still be
        // 0444 on the host.
        EXPECT_EQ(fs::status(dir_ / c.existing).permissions(), fs::perms(c.mode));
        if (c.dosAttr) {
            // The buffer is zeroed and one byte is held back from getxattr, so the value is
            // terminated in any case.
            char value[16] = {};
            ASSERT_GT(getxattr((dir_ / c.existing).c_str(), "user.DOSATTRIB", value, sizeof value - 1), 0);
            EXPECT_EQ(std::string(value), c.dosAttr);
        }
        plat::SearchRec rec;
        // The mask 0x27 is read-only 01, hidden 02, system 04 and archive 20 together, so that
        // hidden and system files are admitted to the search too.
        plat::findFirst(c.existing, 0x27, rec);
        if (c.openAfter) {
            EXPECT_EQ(rec.attr, 0x20);
        }
        plat::DosFile image;
        plat::assignFile(image, c.existing);
        // With checking off, a failed open is left for ioResult to report instead of ending in a
        // run-time error, which the cases with openAfter false rely on.
        plat::setIoChecking(false);
        plat::resetFile(image, 1);
        EXPECT_EQ(plat::ioResult() == 0, c.openAfter);
        plat::closeFile(image);
        (void)plat::ioResult();
    }
    const auto tones = plat::testing::tones();
    // This has to stop the test on a mismatch, because front and back below need a list that is
    // not empty.
    ASSERT_EQ(tones.size(), c.sweepTones);
    if (c.sweepTones > 0) {
        EXPECT_EQ(tones.front().hz, 1900u);
        EXPECT_EQ(tones.back().hz, 400u);
    }
}

// The last argument turns each name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFileTest,
    ::testing::Values(
        CheckCase{"Readable",
                  "FW.BIN",
                  "FW.BIN",
                  0644,
                  nullptr,
                  nullptr,
                  {"Loading... [FW.BIN] OK"},
                  true,
                  false,
                  true,
                  0},
        CheckCase{"Missing",
                  "NOPE.BIN",
                  "",
                  0,
                  nullptr,
                  nullptr,
                  {"Loading... [NOPE.BIN] not found", "Bye!"},
                  false,
                  false,
                  false,
                  16},
        CheckCase{"NoName", "", "", 0, nullptr, nullptr, {"filename is not defined"}, false, false, false, 0},
        // A plain file system shows a read-only file as read-only and archive.
        CheckCase{
            "ReadOnly",
            "FW.BIN",
            "FW.BIN",
            0444,
            nullptr,
            nullptr,
            {"Loading... [FW.BIN] not found", "Because it is ReadOnly attr:21", "Attr of FW.BIN was changed"},
            true,
            true,
            true,
            16},
        // The probe leaves a user's "testfile" as it is.
        CheckCase{
            "ReadOnlyWithProbePresent",
            "FW.BIN",
            "FW.BIN",
            0444,
            "a user's data",
            nullptr,
            {"Loading... [FW.BIN] not found", "Because it is ReadOnly attr:21", "Attr of FW.BIN was changed"},
            true,
            true,
            true,
            16},
        // Exact attribute bytes, as a file server keeps them.
        attrCase("ReadOnlyOnly", "0x1", "Read Only attr:01"),
        attrCase("ReadOnlyHidden", "0x3", "RO-Hidden attr:03"),
        attrCase("ReadOnlyHiddenSystem", "0x7", "ReadOnly Hidden attr:07"),
        attrCase("ReadOnlyArchive", "0x21", "ReadOnly attr:21"),
        attrCase("ReadOnlyHiddenArchive", "0x23", "Unknown type attr:23")),
    [](const auto& p) { return std::string(p.param.name); });

// A file shorter than what the chosen family sends is refused like an
// unusable one, also when it could be opened only after its attributes
// were changed; one of the full size, or longer, passes.
using ImageSizeTest = ProgramTest;

// Each case boots its own machine in the same directory. The least size follows the family: 12
// chunks of 31658 bytes make 379896, 20 make 633160.
TEST_F(ImageSizeTest, ShorterThanSentIsRefused) {
    const struct {
        const char* name;
        uint8_t family;
        size_t size;
        bool readOnly;
        // Only what is still visible in the three-row area. ReadOnlyShort prints three attribute
        // lines and then two size lines, so the first two have scrolled away.
        std::vector<std::string> lines;  // rows 1...
        bool returns;
        // One sweep is 16 tones. ReadOnlyShort has 32, one sweep for the failed open and one for
        // the short file.
        size_t sweepTones;
    } cases[] = {
        {"Empty",
         kModeFamily1,
         0,
         false,
         {"Loading... [FW.BIN] too short", "File size:0, Expected:379896"},
         false,
         16},
        {"Truncated",
         kModeFamily3,
         40000,
         false,
         {"Loading... [FW.BIN] too short", "File size:40000, Expected:633160"},
         false,
         16},
        {"OneByteShort",
         kModeFamily2,
         kSent12 - 1,
         false,
         {"Loading... [FW.BIN] too short", "File size:379895, Expected:379896"},
         false,
         16},
        // Family 3 sends 20 chunks: a 12-chunk file does not do.
        {"TwelveChunksForFamily3",
         kModeFamily3,
         kSent12,
         false,
         {"Loading... [FW.BIN] too short", "File size:379896, Expected:633160"},
         false,
         16},
        {"Exact", kModeFamily1, kSent12, false, {"Loading... [FW.BIN] OK"}, true, 0},
        {"Exact20", kModeFamily3, kSent20, false, {"Loading... [FW.BIN] OK"}, true, 0},
        {"Longer", kModeFamily1, kSent20, false, {"Loading... [FW.BIN] OK"}, true, 0},
        {"ReadOnlyShort",
         kModeFamily1,
         40000,
         true,
         {"Attr of FW.BIN was changed", "Loading... [FW.BIN] too short", "File size:40000, Expected:379896"},
         false,
         32},
        {"ReadOnlyWhole",
         kModeFamily1,
         kSent12,
         true,
         {"Loading... [FW.BIN] not found", "Because it is ReadOnly attr:21", "Attr of FW.BIN was changed"},
         true,
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A probe or image left by the previous case would change this one's starting point.
        // Removing a file that is absent is no error.
        fs::remove(dir_ / "testfile");
        fs::remove(dir_ / "FW.BIN");
        const std::string contents(c.size, 'i');
        writeFile(dir_ / "FW.BIN", contents);
        if (c.readOnly) fs::permissions(dir_ / "FW.BIN", fs::perms(0444), fs::perm_options::replace);
        boot();
        Settings.fileName = "FW.BIN";
        // Set after the boot and before the check, which takes the expected length from the
        // family.
        Settings.modeFlags = uint8_t(kModeScsi | c.family);
        bool returned = false;
        const int code = plat::testing::runProgram([&] {
            takeBlocks();
            // The question box's text area: three rows, as in a run.
            paintWindow(12, 8, 69, 10, 0, 7, 0, 1, "");
            checkImageFile();
            returned = true;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(returned, c.returns);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const std::string shown = row(int(i) + 8);
            // The text area starts at column 12, index 11 in the row. The min keeps substr from
            // throwing when a row is shorter than that.
            EXPECT_EQ(shown.substr(std::min<size_t>(11, shown.size())), c.lines[i]);
        }
        if (!c.returns) {
            const auto w = plat::testing::currentWindow();
            EXPECT_EQ(std::vector<int>({w.x1, w.y1, w.x2, w.y2}), std::vector<int>({1, 23, 80, 23}));
        }
        EXPECT_EQ(readFile(dir_ / "FW.BIN"), contents);
        EXPECT_EQ(plat::testing::tones().size(), c.sweepTones);
        // The loop boots again for the next case, so this machine is shut down here, after the
        // screen, window and tones have been read.
        plat::testing::shutdownMachine();
        fs::permissions(dir_ / "FW.BIN", fs::perms(0644), fs::perm_options::replace);
    }
}

// A read-only image on a write-protected current disk: the probe cannot be
// created, the program ends and the attributes stay.
class ImageFileWriteProtectTest : public ProgramTest {
protected:
    // Runs after a skip or a failed assertion as well, hence the flag. One umount is enough,
    // because the remount only alters the existing mount.
    void TearDown() override {
        if (mounted_) umount((dir_ / "disk").c_str());
        ProgramTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(ImageFileWriteProtectTest, ProbeFailsOnReadOnlyDisk) {
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    writeFile(disk / "FW.BIN", std::string(kSent12, 'i'));
    fs::permissions(disk / "FW.BIN", fs::perms(0444), fs::perm_options::replace);
    // Binding the directory to itself makes it a mount of its own, which can turn read-only
    // without touching the rest of dir_. The image is written and its mode set before that.
    if (mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no mount privileges";
    mounted_ = true;
    // A second call is needed because Linux ignores the read-only flag while creating a bind
    // mount.
    ASSERT_EQ(mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // Entered only after mounting: a directory entered earlier would still be the writable one
    // underneath.
    fs::current_path(disk);
    boot();
    Settings.fileName = "FW.BIN";
    bool returned = false;
    const int code = plat::testing::runProgram([&] {
        takeBlocks();
        clearScreen();
        checkImageFile();
        returned = true;
    });
    // The process must leave the disk before TearDown, since a mount that holds the current
    // directory is busy and cannot be unmounted.
    fs::current_path(dir_);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(returned);
    EXPECT_EQ(row(1), "Loading... [FW.BIN] not found");
    EXPECT_EQ(row(2), "Because it is ReadOnly attr:21");
    EXPECT_EQ(row(3), "Take off the write protect");
    EXPECT_FALSE(fs::exists(disk / "testfile"));
    // Only the owner's write bit is tested; it was clear in 0444 and must still be clear.
    EXPECT_EQ(fs::status(disk / "FW.BIN").permissions() & fs::perms::owner_write, fs::perms::none);
}

}  // namespace
}  // namespace quenda_test
