// SPDX-License-Identifier: MIT
// Finding, mapping and waking the uio device of a backstore.
#include "uio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vdrive {
namespace {

namespace fs = std::filesystem;

// Succeeds on an empty first line, leaving out empty; it fails only when the file cannot be opened
// or holds nothing to read.
bool readLine(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in || !std::getline(in, out)) return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// "tcm-user/1/drive4/tape/cfg" -> hba "1", device "drive4".
bool splitName(const std::string& name, std::string& hba, std::string& device) {
    static constexpr std::string_view kPrefix = "tcm-user/";
    if (name.rfind(kPrefix, 0) != 0) return false;
    const size_t a = kPrefix.size();
    // For "tcm-user/1/drive4/tape/cfg", a is 9, b is 10 and c is 17, so hba takes 1 character from
    // 9 and device takes 17 - 10 - 1 = 6 from 11. Without a third slash, device runs to the end of
    // the name.
    const size_t b = name.find('/', a);
    if (b == std::string::npos) return false;
    const size_t c = name.find('/', b + 1);
    hba = name.substr(a, b - a);
    device = name.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    return true;
}

bool readMapSize(const std::string& sysDir, size_t& out) {
    std::string text;
    if (!readLine(sysDir + "/maps/map0/size", text)) return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure here.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x1000" gives 4096, and so does "4096". Zero is
    // refused below because mmap rejects an empty mapping.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || v == 0) return false;
    out = size_t(v);
    return true;
}

}  // namespace

std::string uioClassDir(const std::string& root) { return root + "/sys/class/uio"; }

bool findUio(const std::string& backstore, const std::string& root, UioLocation& out, std::string& error) {
    const std::string classDir = uioClassDir(root);
    out = UioLocation{};
    // "user_1/drive4" has a slash too, so the prefix test keeps it out of the path branch. A bare
    // "uio0" has none and is looked up as a backstore name.
    if (backstore.find('/') != std::string::npos && backstore.rfind("user_", 0) != 0) {
        // A device node: its sysfs directory has the node's name.
        const std::string uio = fs::path(backstore).filename().string();
        out.node = backstore;
        out.sysDir = classDir + "/" + uio;
        if (!readLine(out.sysDir + "/name", out.name)) {
            error = backstore + ": no uio device of that name (" + out.sysDir + "/name cannot be read)";
            return false;
        }
        std::string hba, device;
        if (!splitName(out.name, hba, device)) {
            error = backstore + ": " + out.name + " is not a backstore of the SCSI target (tcm-user/...)";
            return false;
        }
    } else {
        std::string wantHba, wantDevice = backstore;
        if (backstore.rfind("user_", 0) == 0) {
            const size_t slash = backstore.find('/');
            // Refuses "user_1" (no slash), "user_/drive4" (slash at 5, so no HBA) and "user_1/"
            // (no device). A device whose own name begins with "user_" therefore needs the full
            // form.
            if (slash == std::string::npos || slash == 5 || slash + 1 == backstore.size()) {
                error = backstore + ": expected user_N/NAME";
                return false;
            }
            wantHba = backstore.substr(5, slash - 5);
            wantDevice = backstore.substr(slash + 1);
        }
        std::vector<UioLocation> found;
        std::error_code ec;
        // The error_code overloads do not throw: a class directory that cannot be opened yields no
        // entries and ends in the "is not there" message.
        for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
            UioLocation l;
            l.sysDir = it->path().string();
            if (!readLine(l.sysDir + "/name", l.name)) continue;
            std::string hba, device;
            if (!splitName(l.name, hba, device) || device != wantDevice) continue;
            // An empty wantHba means a bare name was given, which matches in any HBA; two matches
            // are then refused below rather than one being picked.
            if (!wantHba.empty() && hba != wantHba) continue;
            l.node = root + "/dev/" + it->path().filename().string();
            found.push_back(std::move(l));
        }
        if (found.empty()) {
            error = "backstore " + backstore + " is not there: no " + classDir + "/uio*/name reads tcm-user/" +
                    (wantHba.empty() ? "*" : wantHba) + "/" + wantDevice +
                    "/... (is target_core_user loaded and the backstore enabled?)";
            return false;
        }
        if (found.size() > 1) {
            error = "backstore " + backstore + " is ambiguous: " + found[0].name + " and " + found[1].name +
                    " (name it user_N/" + wantDevice + ")";
            return false;
        }
        out = found[0];
    }
    // Both ways of naming a backstore end here, since open() needs the size for its mapping.
    if (!readMapSize(out.sysDir, out.mapSize)) {
        error = backstore + ": " + out.sysDir + "/maps/map0/size cannot be read";
        return false;
    }
    return true;
}

// Also cleans up after an open() that failed halfway: base_ is set only once mmap has succeeded,
// and fd_ stays -1 if the node never opened. Closing the descriptor gives up the lock as well.
UioPort::~UioPort() {
    if (base_) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// Call it once per object, because fd_ and base_ are assigned without releasing earlier ones.
bool UioPort::open(const UioLocation& where, std::string& error) {
    where_ = where;
    // O_NONBLOCK makes the read in takeEvent() return EAGAIN instead of waiting when no
    // notification is pending.
    fd_ = ::open(where.node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        error = where.node + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = where.node + ": " + std::strerror(errno);
        return false;
    }
    // One server per ring: a second one would take the same commands.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another process serves it"
                                     : std::string("cannot lock it: ") + std::strerror(errno);
        return false;
    }
    // Decides how the port behaves from here on: with an ordinary file, pollFd() gives -1 and
    // takeEvent() and kick() succeed without touching the descriptor.
    events_ = S_ISCHR(st.st_mode);
    if (!events_ && !S_ISREG(st.st_mode)) {
        error = where.node + ": neither a uio device nor a file";
        return false;
    }
    // For a uio device the offset selects the map, and 0 is map 0, the one whose size findUio()
    // read. MAP_SHARED is needed for writes to reach the other side.
    void* p = ::mmap(nullptr, where.mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        error = where.node + ": cannot map " + std::to_string(where.mapSize) + " bytes: " + std::strerror(errno);
        return false;
    }
    base_ = static_cast<uint8_t*>(p);
    size_ = where.mapSize;
    return true;
}

bool UioPort::takeEvent() {
    if (!events_) return true;
    uint32_t count;
    const ssize_t n = ::read(fd_, &count, sizeof count);
    if (n == sizeof count) return true;
    // Nothing pending or an interrupted read does not mean the device has gone; any other error or
    // a short read does.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool UioPort::kick() {
    if (!events_) return true;
    const uint32_t one = 1;
    for (;;) {
        const ssize_t n = ::write(fd_, &one, sizeof one);
        if (n == sizeof one) return true;
        // Retries here, unlike takeEvent(), because returning early would leave the kernel untold.
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool UioPort::stillThere() const {
    std::string name;
    // Compares the whole name, since a uio number can be reused by another device after the first
    // is removed.
    return readLine(where_.sysDir + "/name", name) && name == where_.name;
}

}  // namespace vdrive
