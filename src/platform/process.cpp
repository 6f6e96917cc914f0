// SPDX-License-Identifier: MIT
// The process: command line, exit, run-time errors, the text-to-integer
// conversion, upper case, disk size and free space.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/hooks.h"
#include "platform/services.h"

namespace plat {
namespace {

int64_t diskFigure(bool total) {
    struct statvfs v {};
    if (::statvfs(".", &v) != 0) return -1;
    unsigned __int128 bytes = (unsigned __int128)(total ? v.f_blocks : v.f_bavail) * (unsigned __int128)v.f_frsize;
    if (bytes > (unsigned __int128)INT64_MAX) return INT64_MAX;
    return int64_t(bytes);
}

}  // namespace

int paramCount() { return int(options().programArgs.size()); }

std::string paramStr(int index) {
    auto& args = options().programArgs;
    if (index < 1 || size_t(index) > args.size()) return "";
    return args[size_t(index) - 1];
}

void textToInt(std::string_view text, int32_t& value, int& errorPos) {
    value = 0;
    errorPos = 0;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    }
    if (i >= text.size()) {
        errorPos = int(text.size()) + 1;
        return;
    }
    // Decimal: the magnitude may reach 2^31 only for a negative value.
    // Hexadecimal: any 32-bit pattern.
    const uint64_t limit = hex ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            digit = -1;
        if (digit < 0) {
            errorPos = int(i) + 1;
            return;
        }
        magnitude = magnitude * (hex ? 16 : 10) + uint64_t(digit);
        if (magnitude > limit) {
            errorPos = int(i) + 1;
            return;
        }
    }
    uint32_t bits = uint32_t(magnitude);
    if (negative) bits = 0u - bits;
    value = int32_t(bits);
}

char upCase(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

void exitProgram(int code) { throw ProgramExit{code}; }

int64_t diskSize() { return diskFigure(true); }
int64_t diskFree() { return diskFigure(false); }

namespace core {

void openClosedStandardDescriptors() {
    // open gives the lowest free descriptor: taken in order, each closed one
    // of 0, 1 and 2 is filled by its own /dev/null.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace core
}  // namespace plat
