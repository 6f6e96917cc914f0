// SPDX-License-Identifier: MIT
// Inside the DOS services: how DOS-style names become host paths and where
// DOS attributes come from.  Shared by the dos_*.cpp files and their tests;
// the rest of the platform and the program do not include it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::dos {

// DOS error numbers as DOS and the run time give them.
enum DosErr : int {
    kErrNone = 0,
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpen = 4,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrInvalidAccess = 12,
    kErrNoMoreFiles = 18,
    kErrDiskRead = 100,
    kErrDiskWrite = 101,
    kErrFileNotOpen = 103,
    kErrWriteProtected = 150,
    kErrDriveNotReady = 152,
    kErrHardwareFailure = 162,
};

// The longest name DOS takes (the run time's name field holds 79 characters).
constexpr size_t kMaxNameLength = 79;

// A DOS name split into its resolved directory and its last component.
//   error 0: dir is the host path of the directory (always starting with "."
//            for the current directory, which is also the drive's root);
//            last is the final component as typed ("" when the name denotes
//            that root itself).
//   error 2: the name is empty; 3: too long, a directory on the way does not
//            exist (or is not a directory), or ".." would leave the root.
struct SplitName {
    int error = kErrNone;
    std::string dir;
    std::string last;
};
SplitName splitDosName(std::string_view dosName);

// The entry of dir whose name equals name ignoring the case of a-z: an exact
// match wins; otherwise exactly one entry must match.  nullopt when none or
// several (an ambiguous name counts as not found).
std::optional<std::string> findEntry(const std::string& dir, std::string_view name);

// Where a DOS name points: the host path, and whether the entry exists.
//   error as for splitDosName; with mustExist, a missing last component is 2.
struct ResolvedName {
    int error = kErrNone;
    std::string path;  // host path (the existing spelling when found)
    std::string name;  // last component as found (or as typed when missing)
    bool exists = false;
};
ResolvedName resolveDosName(std::string_view dosName, bool mustExist);

// DOS wildcard match of one name component, ignoring the case of a-z:
// '?' matches one character, '*' any run of characters; "*.*" matches
// every name, with or without a dot.
bool hasWildcards(std::string_view component);
bool wildcardMatch(std::string_view pattern, std::string_view name);

// DOS attributes of the file system entry at path (st is its stat, name its
// last component).  fd, when not -1, is an open descriptor of the same entry.
enum class AttrSource { Fat, NtfsNative, NtfsBigEndian, CifsClient, Samba, Plain };
struct HostAttributes {
    uint8_t attr = 0;
    AttrSource source = AttrSource::Plain;
    uint32_t raw = 0;  // the stored value where a file system keeps one
};
HostAttributes readAttributes(const std::string& path, const struct stat& st, std::string_view name, int fd = -1);
// The attributes as a plain POSIX file system shows them (no stored value).
uint8_t plainAttributes(const struct stat& st, std::string_view name);
// Sets the read-only, hidden, system and archive bits of the entry at path to
// those of attr for the rest of the machine's run: every later readAttributes
// of the same file (device and inode) gives them.  The host file is never
// changed.  Returns 0 or the DOS error: 150 on a read-only file system, 5 when
// the caller does not own the file.  A directory's attributes are not kept.
int writeAttributes(const std::string& path, const struct stat& st, std::string_view name, uint8_t attr);
// Forgets every attribute set by writeAttributes (a new machine).
void forgetAttributeChanges();

// The DOS error for a failed host call.
enum class Op { Open, Create, Read, Close, Attr, Search };
int errnoToDos(int err, Op op);
// errnoToDos for a failed host call on file (the name as the program gave
// it).  A host error that the DOS numbers have no word for (anything but a
// missing file or directory, a refused access and a read-only file system:
// too many open files, an I/O error, a loop of links ...) is also kept, once
// per file and error, so that the run can name it: the program's own
// messages give only what the DOS number means.
int hostError(int err, Op op, std::string_view file);
// The lines that name them, in the order they came ("quenda: the host could
// not open fw.img: Too many open files"); taking them clears the list.
std::vector<std::string> takeHostErrors();

// A new machine: forgets every character device, far entry and open device
// handle, closes the files the file services opened, turns I/O checking on
// and clears the pending I/O result and the DOS error.  Call it before
// anything registers devices or far entries for the new machine.
void resetDosServices();
void resetDeviceTables();  // the device and far-entry part of it

}  // namespace plat::dos
