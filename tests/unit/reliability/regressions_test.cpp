// SPDX-License-Identifier: MIT
// Faults that fuzzing and the fault-matrix soak found, each kept with the
// smallest input that showed it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/options.h"

namespace {

// Runs fn with standard error going to a file; returns what it wrote.
template <class Fn>
std::string stderrOf(Fn fn) {
    char path[] = "/tmp/quenda-stderr-XXXXXX";
    const int f = mkstemp(path);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(f, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(f);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    unlink(path);
    return s.str();
}

bool holdsControlBytes(const std::string& text) {
    for (char c : text)
        if ((uint8_t(c) < 0x20 && c != '\n') || uint8_t(c) == 0x7F) return true;
    return false;
}

// A refused option is named in its message; an option that holds a line end
// or an escape sequence once made the message two lines, or sent the escape
// to the terminal.
TEST(RefusedOptionMessage, IsOneLineWithoutControlBytesWhateverTheOptionHolds) {
    const std::vector<std::string> cases = {
        "--''#'\xff\xff\xff\n'\xff'",  // the fuzzer's input
        "--screen=tty\nnone",
        "--clock=\x1b[2Jvirtual",
        "--keys={F1\r}",
    };
    for (std::string arg : cases) {
        SCOPED_TRACE(arg);
        std::vector<char*> argv{arg.data(), nullptr};
        bool help = false, ok = true;
        const std::string err = stderrOf([&] { ok = plat::parseOptions(1, argv.data(), help); });
        EXPECT_FALSE(ok);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_FALSE(holdsControlBytes(err)) << err;
        EXPECT_EQ(err.rfind("quenda: ", 0), 0u) << err;
    }
}

TEST(RefusedOptionMessage, ControlCharactersShowAsEscapes) {
    const std::string err = stderrOf([] { plat::core::reportLine("--drive=4:X\nY\tZ\x1b\x7f: unknown model"); });
    EXPECT_EQ(err, "--drive=4:X\\nY\\tZ\\x1B\\x7F: unknown model\n");
}

}  // namespace
