// SPDX-License-Identifier: MIT
// The run time's files over POSIX: open, create, block read, close, the I/O
// result, the directory search and the attributes.  The tests run as root
// here, so every read-only case shows that the DOS attribute is honoured
// where the host would allow the access.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/program_exit.h"

namespace {

namespace fs = std::filesystem;
using plat::DosFile;
using plat::FarPtr;

constexpr FarPtr kBuffer{0x0000, 0x8000};

using support::exitCodeOf;

class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        old_ = fs::current_path();
        fs::current_path(dir_);
        plat::dos::resetDosServices();
        plat::setIoChecking(false);
    }
    void TearDown() override {
        plat::dos::resetDosServices();
        fs::current_path(old_);
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    }

    static void writeFile(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
        std::ofstream(name, std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(name.c_str(), mode), 0);
    }
    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static struct stat statOf(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
        return st;
    }
    static mode_t modeOf(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }
    static int openResult(const std::string& name, DosFile& f) {
        plat::assignFile(f, name);
        plat::resetFile(f, 1);
        return plat::ioResult();
    }
    static int createResult(const std::string& name, DosFile& f) {
        plat::assignFile(f, name);
        plat::rewriteFile(f, 128);
        return plat::ioResult();
    }
    // A tmpfs at name holding the given files, then made read-only; false
    // when this machine cannot mount.
    bool readOnlyMount(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directory(name);
        if (::mount("tmpfs", name.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounted_ = (dir_ / name).string();
        for (const auto& [file, bytes] : files) writeFile(name + "/" + file, bytes);
        return ::mount(nullptr, name.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    support::TempDir tmp_;
    fs::path dir_, old_;
    std::string mounted_;
};

TEST_F(DosFilesTest, OpenFindsExistingFilesAndRefusesWhatDosRefuses) {
    writeFile("image.bin", "0123456789");
    writeFile("ro.bin", "abc", 0444);
    fs::create_directory("sub");
    writeFile("sub/Inner.bin", "x");
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    struct Case {
        std::string name;
        int error;
    } const cases[] = {
        {"image.bin", 0},
        {"C:\\IMAGE.BIN", 0},
        {"sub\\inner.bin", 0},
        {"missing.bin", 2},
        {"", 2},
        {"ro.bin", 5},  // read and write asked: a read-only file is refused, even for root
        {"sub", 5},     // a directory
        {"pipe", 5},    // not a file; must not block either
        {"nodir\\image.bin", 3},
        {"image.bin\\x", 3},
        {std::string(80, 'a'), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DosFile f;
        EXPECT_EQ(openResult(c.name, f), c.error);
        if (c.error == 0) {
            ASSERT_GE(f.handle, 0);
            // The image is never written: the descriptor underneath is read-only.
            EXPECT_EQ(::fcntl(f.handle, F_GETFL) & O_ACCMODE, O_RDONLY);
            plat::closeFile(f);
            EXPECT_EQ(plat::ioResult(), 0);
        } else {
            EXPECT_EQ(f.handle, -1);
        }
    }
}

TEST_F(DosFilesTest, BlockReadCountsWholeRecordsUpToTheEndOfTheFile) {
    writeFile("image.bin", "0123456789");
    DosFile f;
    plat::assignFile(f, "image.bin");
    plat::resetFile(f, 4);
    ASSERT_EQ(plat::ioResult(), 0);
    uint8_t* buf = plat::memBytes(kBuffer, 12);
    std::memset(buf, 'E', 12);

    uint16_t got = 99;
    plat::blockRead(f, kBuffer, 2, &got);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), "01234567EEEE");
    // Two bytes are left: less than one record.  They still land in the
    // buffer; the count says no whole record, and that is not an error.
    plat::blockRead(f, kBuffer, 3, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), "89234567EEEE");
    plat::blockRead(f, kBuffer, 3, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(plat::ioResult(), 0);

    // Without a count, a short read is a disk read error.
    plat::resetFile(f, 4);  // reopens, from the start
    ASSERT_EQ(plat::ioResult(), 0);
    plat::blockRead(f, kBuffer, 3, nullptr);
    EXPECT_EQ(plat::ioResult(), 100);
    plat::blockRead(f, kBuffer, 1, nullptr);  // nothing left: also short
    EXPECT_EQ(plat::ioResult(), 100);
    plat::closeFile(f);
    EXPECT_EQ(plat::ioResult(), 0);
}

TEST_F(DosFilesTest, PendingResultStopsFileOperationsUntilRead) {
    writeFile("image.bin", "0123456789");
    DosFile missing, image;
    plat::assignFile(missing, "missing.bin");
    plat::assignFile(image, "image.bin");
    plat::resetFile(missing, 1);
    plat::resetFile(image, 1);  // does nothing: 2 is still waiting
    EXPECT_EQ(image.handle, -1);
    uint16_t got = 7;
    plat::blockRead(image, kBuffer, 1, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(plat::ioResult(), 2);  // the first failure, not a later one
    EXPECT_EQ(plat::ioResult(), 0);  // cleared when read
    plat::resetFile(image, 1);
    EXPECT_EQ(plat::ioResult(), 0);
    EXPECT_GE(image.handle, 0);
    plat::closeFile(image);
    plat::closeFile(image);  // not open any more
    EXPECT_EQ(plat::ioResult(), 103);
}

TEST_F(DosFilesTest, WithIoCheckingOnAFailureEndsTheRunWithItsNumber) {
    writeFile("image.bin", "0123456789");
    plat::setIoChecking(true);
    DosFile f;
    EXPECT_EQ(exitCodeOf([&] {
                  plat::assignFile(f, "missing.bin");
                  plat::resetFile(f, 1);
              }),
              2);
    EXPECT_EQ(exitCodeOf([&] { plat::blockRead(f, kBuffer, 1, nullptr); }), 103);
    EXPECT_EQ(exitCodeOf([&] { plat::closeFile(f); }), 103);
    EXPECT_EQ(exitCodeOf([&] {
                  plat::assignFile(f, "image.bin");
                  plat::resetFile(f, 1);
                  plat::blockRead(f, kBuffer, 11, nullptr);
              }),
              100);
    // A result left waiting while checking was off ends the run at the next
    // file operation once checking is back on.
    plat::setIoChecking(false);
    plat::assignFile(f, "missing.bin");
    plat::resetFile(f, 1);
    plat::setIoChecking(true);
    EXPECT_EQ(exitCodeOf([&] {
                  plat::assignFile(f, "image.bin");
                  plat::resetFile(f, 1);
              }),
              2);
    // Nothing waits now: a good open goes through.
    EXPECT_EQ(exitCodeOf([&] { plat::resetFile(f, 1); }), -1);
    EXPECT_GE(f.handle, 0);
}

// Every descriptor up to a lowered limit is taken while fn runs, as under
// "ulimit -n" with too many files open.
void withDescriptorsExhausted(const std::function<void()>& fn) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken.push_back(fd);
        if (taken.size() == 1) {  // no more than 64 above what is open now
            struct rlimit low = old;
            low.rlim_cur = rlim_t(fd) + 64;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        }
    }
    const int err = errno;
    fn();
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(err, EMFILE);
}

// A host error that no DOS number says (too many open files, a loop of
// links) is named with its file once the step has failed with the DOS
// number; one that DOS says as it is (a missing file, a refused access)
// adds nothing.
TEST_F(DosFilesTest, HostErrorsWithoutADosWordAreNamedWithTheirFile) {
    writeFile("image.bin", "0123456789");
    writeFile("ro.bin", "abc", 0444);
    ASSERT_EQ(::symlink("loop.bin", "loop.bin"), 0);
    struct Case {
        const char* what;
        std::function<int()> step;
        int error;
        std::vector<std::string> named;
    } const cases[] = {
        {"a missing file",
         [] {
             DosFile f;
             return openResult("missing.bin", f);
         },
         2,
         {}},
        {"a read-only file",
         [] {
             DosFile f;
             return openResult("ro.bin", f);
         },
         5,
         {}},
        {"a loop of links",
         [] {
             DosFile f;
             return openResult("LOOP.BIN", f);
         },
         3,
         {"quenda: the host could not open LOOP.BIN: Too many levels of symbolic links"}},
        {"too many open files",
         [] {
             int error = -1;
             withDescriptorsExhausted([&] {
                 DosFile f;
                 error = openResult("image.bin", f);
                 const int second = openResult("image.bin", f);  // the same again: named once
                 EXPECT_EQ(second, error);
                 EXPECT_EQ(createResult("testfile", f), 4);
             });
             return error;
         },
         4,
         {"quenda: the host could not open image.bin: Too many open files",
          "quenda: the host could not look up testfile: Too many open files",
          "quenda: the host could not create testfile: Too many open files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.step(), c.error);
        EXPECT_EQ(plat::dos::takeHostErrors(), c.named);
    }
    EXPECT_FALSE(fs::exists("testfile"));
}

TEST_F(DosFilesTest, CreateMakesAnEmptyFileAndLeavesAnExistingOneIntact) {
    DosFile f;
    ASSERT_EQ(createResult("testfile", f), 0);
    plat::closeFile(f);
    EXPECT_EQ(plat::ioResult(), 0);
    ASSERT_TRUE(fs::exists("testfile"));
    EXPECT_EQ(fs::file_size("testfile"), 0u);

    const std::string userData("a user's own data\n\0\xff", 20);
    writeFile("testfile", userData);
    ASSERT_EQ(createResult("testfile", f), 0);
    plat::closeFile(f);
    EXPECT_EQ(plat::ioResult(), 0);
    EXPECT_EQ(readFile("testfile"), userData);

    // Another case finds the existing file instead of making a second one.
    ASSERT_EQ(createResult("TESTFILE", f), 0);
    plat::closeFile(f);
    EXPECT_EQ(readFile("testfile"), userData);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);

    // A read-only file is refused as DOS refuses it, and keeps its bytes.
    ASSERT_EQ(::chmod("testfile", 0444), 0);
    EXPECT_EQ(createResult("testfile", f), 5);
    EXPECT_EQ(f.handle, -1);
    EXPECT_EQ(readFile("testfile"), userData);

    fs::create_directory("dir");
    EXPECT_EQ(createResult("dir", f), 5);
    EXPECT_EQ(createResult("C:\\", f), 5);
    EXPECT_EQ(createResult("nodir\\testfile", f), 3);
    EXPECT_EQ(createResult("dir\\New", f), 0);
    plat::closeFile(f);
    EXPECT_TRUE(fs::exists("dir/New"));
}

TEST_F(DosFilesTest, ReadOnlyFileSystemIsAWriteProtectedDisk) {
    if (!readOnlyMount("ro", {{"testfile", "kept"}, {"image.bin", "0123"}}))
        GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << std::strerror(errno);
    DosFile f;
    EXPECT_EQ(createResult("ro\\newfile", f), 150);
    EXPECT_FALSE(fs::exists("ro/newfile"));
    EXPECT_EQ(createResult("ro\\testfile", f), 150);
    EXPECT_EQ(readFile("ro/testfile"), "kept");
    plat::assignFile(f, "ro\\image.bin");
    plat::setFileAttr(f, plat::kAttrReadOnly);
    EXPECT_EQ(plat::dosError(), 150);
    // Reading is fine.
    EXPECT_EQ(openResult("ro\\image.bin", f), 0);
    plat::closeFile(f);
}

TEST_F(DosFilesTest, FindFirstShowsAttributesAndHonoursTheMask) {
    writeFile("plain.bin", "12345");
    writeFile("ro.bin", "1", 0444);
    writeFile(".hidden", "1");
    fs::create_directory("sub");
    struct Case {
        const char* name;
        uint8_t mask;
        int error;
        uint8_t attr;
    } const cases[] = {
        {"plain.bin", 0x00, 0, 0x20}, {"PLAIN.BIN", 0x27, 0, 0x20},
        {"ro.bin", 0x00, 0, 0x21},    {".hidden", 0x00, 2, 0},
        {".hidden", 0x27, 0, 0x22},   {"sub", 0x27, 2, 0},
        {"sub", 0x10, 0, 0x10},       {"plain.bin", 0x08, 2, 0},
        {"missing", 0x27, 2, 0},      {"nodir\\plain.bin", 0x27, 3, 0},
        {"*.bin", 0x00, 0, 0x20},     {"*.xyz", 0x27, 18, 0},
        {"s*", 0x00, 18, 0},          {"s*", 0x10, 0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mask " + std::to_string(c.mask));
        plat::SearchRec rec;
        plat::findFirst(c.name, c.mask, rec);
        EXPECT_EQ(plat::dosError(), c.error);
        if (c.error == 0) {
            EXPECT_EQ(rec.attr, c.attr);
        }
    }

    // The record: the host name as found, the size, the DOS packed time.
    struct tm when {};
    when.tm_year = 2001 - 1900;
    when.tm_mon = 1;
    when.tm_mday = 3;
    when.tm_hour = 4;
    when.tm_min = 5;
    when.tm_sec = 6;
    when.tm_isdst = -1;
    const struct utimbuf times { std::mktime(&when), std::mktime(&when) };
    ASSERT_EQ(::utime("plain.bin", &times), 0);
    plat::SearchRec rec;
    plat::findFirst("a:\\PLAIN.BIN", 0x27, rec);
    ASSERT_EQ(plat::dosError(), 0);
    EXPECT_EQ(rec.name, "plain.bin");
    EXPECT_EQ(rec.size, 5u);
    const uint32_t date = (2001 - 1980) << 9 | 2 << 5 | 3, tod = 4 << 11 | 5 << 5 | 6 / 2;
    EXPECT_EQ(rec.time, date << 16 | tod);
}

// Set attributes changes what the machine shows for the file, whatever name
// leads to it, and never the host file: its mode, times and contents stay,
// and a new machine sees the host's attributes again.
TEST_F(DosFilesTest, SetAttributesAreKeptByTheMachineNotByTheHostFile) {
    writeFile("image.bin", "0123", 0444);
    fs::create_directory("sub");
    ASSERT_EQ(::symlink("../image.bin", "sub/link.bin"), 0);
    const struct stat before = statOf("image.bin");
    DosFile f;
    ASSERT_EQ(openResult("image.bin", f), 5);

    plat::assignFile(f, "IMAGE.BIN");
    plat::setFileAttr(f, plat::kAttrArchive);
    EXPECT_EQ(plat::dosError(), 0);
    for (const char* name : {"image.bin", "Image.Bin", "sub\\link.bin"}) {
        SCOPED_TRACE(name);
        plat::SearchRec rec;
        plat::findFirst(name, 0x27, rec);
        EXPECT_EQ(rec.attr, 0x20);
        EXPECT_EQ(openResult(name, f), 0);
        plat::closeFile(f);
    }

    // Through the link: every bit given is kept, hidden ones hide the file.
    plat::assignFile(f, "sub\\link.bin");
    plat::setFileAttr(f, plat::kAttrReadOnly | plat::kAttrHidden);
    EXPECT_EQ(plat::dosError(), 0);
    plat::SearchRec rec;
    plat::findFirst("image.bin", 0x27, rec);
    EXPECT_EQ(rec.attr, 0x03);
    plat::findFirst("image.bin", 0x00, rec);
    EXPECT_EQ(plat::dosError(), 2);
    EXPECT_EQ(openResult("image.bin", f), 5);

    struct Case {
        const char* name;
        uint16_t attr;
        int error;
    } const refused[] = {
        {"image.bin", plat::kAttrDirectory, 5},
        {"image.bin", plat::kAttrVolume, 5},
        {"image.bin", 0x40, 5},
        {"missing.bin", plat::kAttrArchive, 2},
        {"nodir\\image.bin", plat::kAttrArchive, 3},
        {"", plat::kAttrArchive, 2},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.name) + " attr " + std::to_string(c.attr));
        plat::assignFile(f, c.name);
        plat::setFileAttr(f, c.attr);
        EXPECT_EQ(plat::dosError(), c.error);
    }

    const struct stat after = statOf("image.bin");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(readFile("image.bin"), "0123");

    plat::dos::resetDosServices();
    plat::setIoChecking(false);
    plat::findFirst("image.bin", 0x27, rec);
    EXPECT_EQ(rec.attr, 0x21);
}

TEST_F(DosFilesTest, SambaAttributesAreReadWhereTheyAreKeptAndNeverWritten) {
    writeFile("image.bin", "0123");
    const char stored[] = "0x21";
    if (::setxattr("image.bin", "user.DOSATTRIB", stored, sizeof stored, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    plat::SearchRec rec;
    plat::findFirst("image.bin", 0x27, rec);
    EXPECT_EQ(rec.attr, 0x21);
    DosFile f;
    EXPECT_EQ(openResult("image.bin", f), 5);  // read-only as stored, whatever the mode says

    plat::assignFile(f, "image.bin");
    plat::setFileAttr(f, plat::kAttrArchive | plat::kAttrHidden);
    EXPECT_EQ(plat::dosError(), 0);
    char value[32] = {};
    ASSERT_GT(::getxattr("image.bin", "user.DOSATTRIB", value, sizeof value - 1), 0);
    EXPECT_STREQ(value, "0x21");
    EXPECT_EQ(modeOf("image.bin"), 0644);
    plat::findFirst("image.bin", 0x27, rec);
    EXPECT_EQ(rec.attr, 0x22);
    EXPECT_EQ(openResult("image.bin", f), 0);
    plat::closeFile(f);
}

}  // namespace
