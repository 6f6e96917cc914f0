// SPDX-License-Identifier: MIT
// The run time's untyped files, over POSIX files.
//
// Failures carry DOS and run-time error numbers.  With I/O checking on, a
// failure ends the program with that run-time error; with it off the number
// waits for ioResult(), and while one waits every further file operation
// does nothing.  The directory search and the attribute change report
// through dosError() instead and do not wait for ioResult().
//
// Nothing here ever writes a file's contents: resetFile opens read-only
// underneath, and rewriteFile leaves an existing file as it is (it only
// proves that the file could be written).  setFileAttr keeps the new
// attributes in the machine and leaves the host file as it is.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "platform/pc/hooks.h"
#include "platform/services.h"

namespace plat {
namespace {

struct FileState {
    bool checking = true;
    int pending = 0;
    int dosError = 0;
    std::mutex lock;     // guards open
    std::set<int> open;  // descriptors these services opened
    std::vector<std::string> hostErrors;
    std::set<std::string> hostErrorsSeen;
};
FileState& state() {
    static FileState s;
    return s;
}

bool isOpen(int fd) {
    FileState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return fd >= 0 && s.open.count(fd) != 0;
}
void track(int fd) {
    FileState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.open.insert(fd);
}
bool untrack(int fd) {
    FileState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.open.erase(fd) != 0;
}

// True when a result is waiting: the operation does nothing (and with
// checking on, the waiting result ends the program now).
bool blocked() {
    FileState& s = state();
    if (s.pending == 0) return false;
    if (s.checking) {
        const int n = s.pending;
        s.pending = 0;
        runtimeError(n);
    }
    return true;
}

void failIo(int number) {
    FileState& s = state();
    if (s.checking) runtimeError(number);
    s.pending = number;
}

// The run time closes a file that is still open before opening it again.
void dropOpen(DosFile& f) {
    if (isOpen(f.handle)) {
        untrack(f.handle);
        ::close(f.handle);
    }
    f.handle = -1;
}

int nameError(std::string_view name) {
    if (name.empty() || name.front() == '\0') return dos::kErrFileNotFound;
    if (name.size() > dos::kMaxNameLength) return dos::kErrPathNotFound;
    return dos::kErrNone;
}

// Opens an existing regular file for a DOS open (read and write asked) or
// create.  forWriting: the descriptor must be writable (create's probe).
int openExisting(const dos::ResolvedName& r, std::string_view dosName, bool forWriting, int& fd) {
    const int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (forWriting) {
        fd = ::open(r.path.c_str(), O_RDWR | flags);
        if (fd < 0 && errno == EACCES) fd = ::open(r.path.c_str(), O_WRONLY | flags);
    } else {
        fd = ::open(r.path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        // A directory cannot be opened for writing: DOS says access denied.
        return dos::hostError(errno, dos::Op::Open, dosName);
    }
    struct stat st {};
    int error = dos::kErrNone;
    if (::fstat(fd, &st) != 0)
        error = dos::hostError(errno, dos::Op::Open, dosName);
    else if (!S_ISREG(st.st_mode))
        error = dos::kErrAccessDenied;  // directories, devices, pipes
    else if (dos::readAttributes(r.path, st, r.name, fd).attr & kAttrReadOnly)
        error = dos::kErrAccessDenied;  // DOS refuses a read-only file for read and write
    if (error == dos::kErrNone) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            error = dos::hostError(errno, dos::Op::Open, dosName);
    }
    if (error != dos::kErrNone) {
        ::close(fd);
        fd = -1;
    }
    return error;
}

uint32_t packedTime(time_t t) {
    struct tm tm {};
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    if (tm.tm_year > 80 + 127) tm.tm_year = 80 + 127;
    const uint32_t date = uint32_t(tm.tm_year - 80) << 9 | uint32_t(tm.tm_mon + 1) << 5 | uint32_t(tm.tm_mday);
    const uint32_t tod = uint32_t(tm.tm_hour) << 11 | uint32_t(tm.tm_min) << 5 | uint32_t(tm.tm_sec / 2);
    return date << 16 | tod;
}

// Fills rec for the entry name of dir when its attributes pass the mask.
bool entryMatches(const std::string& dir, const std::string& name, uint8_t mask, SearchRec& rec) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;  // a dangling link is no file
    const uint8_t attr = dos::readAttributes(path, st, name).attr;
    // Hidden, system and directory entries need their bit in the mask;
    // read-only and archive ones always match.  No volume labels here.
    if (attr & ~mask & (kAttrHidden | kAttrSystem | kAttrDirectory)) return false;
    if (mask == kAttrVolume) return false;
    rec.attr = attr;
    rec.time = packedTime(st.st_mtime);
    rec.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
    rec.name = name;
    return true;
}

}  // namespace

void setIoChecking(bool on) { state().checking = on; }

int ioResult() {
    FileState& s = state();
    const int n = s.pending;
    s.pending = 0;
    return n;
}

void assignFile(DosFile& f, std::string_view name) {
    if (const size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    f.name = std::string(name);
}

void resetFile(DosFile& f, uint16_t recordSize) {
    if (blocked()) return;
    dropOpen(f);
    if (const int e = nameError(f.name)) return failIo(e);
    const dos::ResolvedName r = dos::resolveDosName(f.name, true);
    if (r.error) return failIo(r.error);
    int fd = -1;
    if (const int e = openExisting(r, f.name, false, fd)) return failIo(e);
    track(fd);
    f.handle = fd;
    f.recordSize = recordSize;
}

void rewriteFile(DosFile& f, uint16_t recordSize) {
    if (blocked()) return;
    dropOpen(f);
    if (const int e = nameError(f.name)) return failIo(e);
    const dos::ResolvedName r = dos::resolveDosName(f.name, false);
    if (r.error) return failIo(r.error);
    if (r.path == "." || r.name.empty()) return failIo(dos::kErrAccessDenied);  // the root itself
    int fd = -1;
    if (r.exists) {
        // An existing file is left as it is: only its writability is proved.
        if (const int e = openExisting(r, f.name, true, fd)) return failIo(e);
    } else {
        fd = ::open(r.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return failIo(dos::hostError(errno, dos::Op::Create, f.name));
    }
    track(fd);
    f.handle = fd;
    f.recordSize = recordSize;
}

void blockRead(DosFile& f, FarPtr buffer, uint16_t count, uint16_t* recordsRead) {
    if (recordsRead) *recordsRead = 0;
    if (blocked()) return;
    if (!isOpen(f.handle)) return failIo(dos::kErrFileNotOpen);
    if (f.recordSize == 0 || count == 0) return;
    const uint32_t want = uint32_t(count) * f.recordSize;
    uint8_t* dest = memBytes(buffer, want);
    uint32_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(f.handle, dest + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failIo(dos::hostError(errno, dos::Op::Read, f.name));
        }
        if (n == 0) break;  // end of the file
        got += uint32_t(n);
    }
    const uint16_t whole = uint16_t(got / f.recordSize);
    if (recordsRead)
        *recordsRead = whole;
    else if (whole < count)
        failIo(dos::kErrDiskRead);  // the run time's answer to a short read without a count
}

int64_t fileSize(DosFile& f) {
    if (blocked()) return 0;
    if (!isOpen(f.handle)) {
        failIo(dos::kErrFileNotOpen);
        return 0;
    }
    struct stat st {};
    if (::fstat(f.handle, &st) != 0) {
        failIo(dos::hostError(errno, dos::Op::Read, f.name));
        return 0;
    }
    return f.recordSize == 0 ? 0 : int64_t(st.st_size) / f.recordSize;
}

void closeFile(DosFile& f) {
    if (blocked()) return;
    if (!untrack(f.handle)) {
        f.handle = -1;
        return failIo(dos::kErrFileNotOpen);
    }
    const int fd = f.handle;
    f.handle = -1;
    if (::close(fd) != 0 && errno != EINTR) failIo(dos::hostError(errno, dos::Op::Close, f.name));
}

void findFirst(std::string_view path, uint8_t attrMask, SearchRec& rec) {
    FileState& s = state();
    rec = SearchRec{};
    if (const size_t nul = path.find('\0'); nul != std::string_view::npos) path = path.substr(0, nul);
    if (const int e = nameError(path)) {
        s.dosError = e;
        return;
    }
    const dos::SplitName split = dos::splitDosName(path);
    if (split.error) {
        s.dosError = split.error;
        return;
    }
    if (!dos::hasWildcards(split.last)) {
        const auto entry = dos::findEntry(split.dir, split.last);
        s.dosError =
            (entry && entryMatches(split.dir, *entry, attrMask, rec)) ? dos::kErrNone : dos::kErrFileNotFound;
        if (s.dosError) rec = SearchRec{};
        return;
    }
    std::vector<std::string> names;
    if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(split.dir.c_str()), ::closedir); d) {
        while (const dirent* e = ::readdir(d.get())) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && dos::wildcardMatch(split.last, n)) names.push_back(n);
        }
    } else {
        dos::hostError(errno, dos::Op::Search, path);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (entryMatches(split.dir, n, attrMask, rec)) {
            s.dosError = dos::kErrNone;
            return;
        }
    }
    rec = SearchRec{};
    s.dosError = dos::kErrNoMoreFiles;
}

void setFileAttr(DosFile& f, uint16_t attr) {
    FileState& s = state();
    if (const int e = nameError(f.name)) {
        s.dosError = e;
        return;
    }
    // Only read-only, hidden, system and archive can be set.
    if (attr & ~uint16_t(kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) {
        s.dosError = dos::kErrAccessDenied;
        return;
    }
    const dos::ResolvedName r = dos::resolveDosName(f.name, true);
    if (r.error) {
        s.dosError = r.error;
        return;
    }
    struct stat st {};
    if (::stat(r.path.c_str(), &st) != 0) {
        s.dosError = dos::hostError(errno, dos::Op::Attr, f.name);
        return;
    }
    s.dosError = dos::writeAttributes(r.path, st, r.name, uint8_t(attr));
}

int dosError() { return state().dosError; }

namespace dos {

int hostError(int err, Op op, std::string_view file) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST: break;  // what DOS says is what happened
    default: {
        const char* doing = op == Op::Open     ? "open"
                            : op == Op::Create ? "create"
                            : op == Op::Read   ? "read"
                            : op == Op::Close  ? "close"
                            : op == Op::Attr   ? "read the attributes of"
                                               : "look up";
        std::string line = std::string("quenda: the host could not ") + doing + " " + std::string(file) + ": " +
                           std::strerror(err);
        FileState& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (s.hostErrorsSeen.insert(line).second) s.hostErrors.push_back(std::move(line));
    }
    }
    return errnoToDos(err, op);
}

std::vector<std::string> takeHostErrors() {
    FileState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> lines;
    lines.swap(s.hostErrors);
    return lines;
}

void resetDosServices() {
    resetDeviceTables();
    forgetAttributeChanges();
    FileState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (int fd : s.open) ::close(fd);
        s.open.clear();
        s.hostErrors.clear();
        s.hostErrorsSeen.clear();
    }
    s.checking = true;
    s.pending = 0;
    s.dosError = 0;
}
}  // namespace dos

}  // namespace plat
