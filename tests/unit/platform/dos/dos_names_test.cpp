// SPDX-License-Identifier: MIT
// DOS-style names on the host: separators, drive letters, the root, letter
// case, and wildcard components.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos/dos_internal.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

class DosNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        old_ = fs::current_path();
        fs::current_path(dir_);
        for (const char* d : {"sub", "dup"}) fs::create_directory(d);
        for (const char* f : {"Image.BIN", "sub/Data.bin", "dup/a.bin", "dup/A.BIN"}) std::ofstream(f) << "x";
    }
    void TearDown() override { fs::current_path(old_); }
    support::TempDir tmp_;
    fs::path dir_, old_;
};

struct NameCase {
    const char* name;
    bool mustExist;
    int error;
    const char* path;  // expected host path when error is 0
    bool exists;
};

TEST_F(DosNamesTest, NamesResolveFromTheCurrentDirectory) {
    const std::string tooLong(80, 'a');
    const std::string longest = std::string(79, 'a');
    const NameCase cases[] = {
        {"Image.BIN", true, 0, "./Image.BIN", true},
        {"image.bin", true, 0, "./Image.BIN", true},      // another case
        {"C:image.bin", true, 0, "./Image.BIN", true},    // drive letter dropped
        {"c:\\IMAGE.bin", true, 0, "./Image.BIN", true},  // drive root = current directory
        {"\\image.bin", true, 0, "./Image.BIN", true},
        {"/image.bin", true, 0, "./Image.BIN", true},
        {"SUB\\data.BIN", true, 0, "./sub/Data.bin", true},  // backslash, case per component
        {"sub/Data.bin", true, 0, "./sub/Data.bin", true},
        {"sub\\\\data.bin", true, 0, "./sub/Data.bin", true},
        {".\\sub\\..\\image.bin", true, 0, "./Image.BIN", true},
        {"dup\\a.bin", true, 0, "./dup/a.bin", true},  // the exact spelling wins
        {"dup\\A.BIN", true, 0, "./dup/A.BIN", true},
        {"dup\\A.bin", true, 2, "", false},  // two in another case: ambiguous
        {"missing.bin", true, 2, "", false},
        {"", true, 2, "", false},
        {"..\\image.bin", true, 3, "", false},  // nothing above the root
        {"\\..\\image.bin", true, 3, "", false},
        {"nosuch\\image.bin", true, 3, "", false},
        {"image.bin\\x", true, 3, "", false},  // a file on the way
        {"/etc/passwd", true, 3, "", false},   // never the host's root
        {"C:\\", true, 0, ".", true},
        {"NEW.bin", false, 0, "./NEW.bin", false},
        {"sub\\new.BIN", false, 0, "./sub/new.BIN", false},
        {"SUB\\DATA.BIN", false, 0, "./sub/Data.bin", true},  // create finds the existing file
        {"nosuch\\new.bin", false, 3, "", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const plat::dos::ResolvedName r = plat::dos::resolveDosName(c.name, c.mustExist);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(r.path, c.path);
            EXPECT_EQ(r.exists, c.exists);
        }
    }
    // Length: 79 characters are a name, 80 are refused as a path.
    EXPECT_EQ(plat::dos::resolveDosName(longest, true).error, 2);
    EXPECT_EQ(plat::dos::resolveDosName(tooLong, true).error, 3);
    EXPECT_EQ(plat::dos::resolveDosName(tooLong, false).error, 3);
    // A name ends at its zero byte.
    EXPECT_EQ(plat::dos::resolveDosName(std::string("image.bin\0junk", 14), true).path, "./Image.BIN");
}

TEST(DosWildcardTest, ComponentsMatchAsDosDoes) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } const cases[] = {
        {"*.bin", "x.BIN", true},         {"*.bin", "x.bind", false},
        {"*.*", "noext", true},           {"*.*", "a.b.c", true},
        {"?.bin", "ab.bin", false},       {"??.bin", "ab.bin", true},
        {"ima?e.bin", "IMAGE.BIN", true}, {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},       {"a*b", "ab", true},
        {"*", "anything", true},          {"test*", "testfile", true},
        {"TESTFILE", "testfile", true},   {"testfile", "testfil", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(plat::dos::wildcardMatch(c.pattern, c.name), c.match);
    }
    EXPECT_TRUE(plat::dos::hasWildcards("*.bin"));
    EXPECT_TRUE(plat::dos::hasWildcards("a?"));
    EXPECT_FALSE(plat::dos::hasWildcards("image.bin"));
}

}  // namespace
