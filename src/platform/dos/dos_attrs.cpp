// SPDX-License-Identifier: MIT
// DOS file attributes on a host file system, and DOS error numbers for
// failed host calls.
//
// Attributes come from where a file system keeps them: FAT (the attribute
// ioctls), NTFS (the ntfs_attrib extended attributes), an SMB client mount
// (user.cifs.dosattrib) or a directory that a Samba server keeps
// (user.DOSATTRIB).  Elsewhere they are derived: read-only = the owner may
// not write, directory = a directory, hidden = a name starting with '.',
// archive = a file that is not a directory; system and volume never.
//
// Setting attributes never changes the host file: the new attributes are
// kept by the machine, for the file (device and inode) whatever name leads
// to it, and every later read sees them until the machine is reset.  The
// host's mode, owner, times, extended attributes and contents stay.

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dos/dos_internal.h"
#include "platform/services.h"

namespace plat::dos {
namespace {

constexpr uint8_t kSettable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kDosBits = 0x3F;

const char* const kNtfsNative = "system.ntfs_attrib";
const char* const kNtfsBigEndian = "system.ntfs_attrib_be";
const char* const kCifsClient = "user.cifs.dosattrib";
const char* const kSamba = "user.DOSATTRIB";

bool onFat(const std::string& path, int fd) {
    struct statfs fs {};
    const int rc = fd >= 0 ? ::fstatfs(fd, &fs) : ::statfs(path.c_str(), &fs);
    return rc == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// Opens path for an attribute ioctl; -1 on failure (errno set).
int openForIoctl(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool readU32Xattr(const std::string& path, const char* name, uint32_t& value, bool bigEndian) {
    uint8_t b[4];
    if (::getxattr(path.c_str(), name, b, sizeof b) != ssize_t(sizeof b)) return false;
    if (bigEndian)
        value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    else
        std::memcpy(&value, b, sizeof value);  // native order
    return true;
}

// Samba keeps the attributes as text "0x<hex>" at the start of the value
// (alone in the old form, followed by binary fields in the newer ones).
bool readSambaXattr(const std::string& path, uint32_t& value) {
    char buf[256];
    const ssize_t n = ::getxattr(path.c_str(), kSamba, buf, sizeof buf - 1);
    if (n < 3) return false;
    buf[n] = 0;
    if (buf[0] != '0' || (buf[1] != 'x' && buf[1] != 'X')) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(buf + 2, &end, 16);
    if (end == buf + 2) return false;
    value = uint32_t(v);
    return true;
}

// Attributes set during this run, by file.
struct ChangedAttributes {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, uint8_t> byFile;
};
ChangedAttributes& changed() {
    static ChangedAttributes c;
    return c;
}

bool changedAttribute(const struct stat& st, uint8_t& attr) {
    ChangedAttributes& c = changed();
    std::lock_guard<std::mutex> g(c.lock);
    const auto it = c.byFile.find({st.st_dev, st.st_ino});
    if (it == c.byFile.end()) return false;
    attr = it->second;
    return true;
}

uint8_t withDirectoryBit(uint32_t raw, const struct stat& st) {
    uint8_t a = uint8_t(raw & kDosBits & ~kAttrDirectory);
    if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
    return a;
}

}  // namespace

uint8_t plainAttributes(const struct stat& st, std::string_view name) {
    uint8_t a = 0;
    if (S_ISDIR(st.st_mode)) {
        a |= kAttrDirectory;
    } else {
        a |= kAttrArchive;
        if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
    }
    if (!name.empty() && name[0] == '.') a |= kAttrHidden;
    return a;
}

HostAttributes readAttributes(const std::string& path, const struct stat& st, std::string_view name, int fd) {
    HostAttributes h;
    if (uint8_t kept = 0; changedAttribute(st, kept)) {
        h.attr = withDirectoryBit(kept, st);
        return h;
    }
    if (onFat(path, fd)) {
        const int f = fd >= 0 ? fd : openForIoctl(path);
        uint32_t raw = 0;
        const bool ok = f >= 0 && ::ioctl(f, FAT_IOCTL_GET_ATTRIBUTES, &raw) == 0;
        if (f >= 0 && f != fd) ::close(f);
        if (ok) {
            h.source = AttrSource::Fat;
            h.raw = raw;
            h.attr = withDirectoryBit(raw, st);
            return h;
        }
    }
    uint32_t raw = 0;
    if (readU32Xattr(path, kNtfsNative, raw, false)) {
        h.source = AttrSource::NtfsNative;
    } else if (readU32Xattr(path, kNtfsBigEndian, raw, true)) {
        h.source = AttrSource::NtfsBigEndian;
    } else if (readU32Xattr(path, kCifsClient, raw, false)) {
        h.source = AttrSource::CifsClient;
    } else if (readSambaXattr(path, raw)) {
        h.source = AttrSource::Samba;
    } else {
        h.attr = plainAttributes(st, name);
        return h;
    }
    h.raw = raw;
    h.attr = withDirectoryBit(raw, st);
    return h;
}

int writeAttributes(const std::string& path, const struct stat& st, std::string_view, uint8_t attr) {
    // Refused where the host would refuse to change the file: on a
    // read-only file system, and for anyone but its owner (or root).
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return kErrWriteProtected;
    const uid_t user = ::geteuid();
    if (user != 0 && user != st.st_uid) return kErrAccessDenied;
    // A directory's attributes are not kept.
    if (S_ISDIR(st.st_mode)) return kErrNone;
    ChangedAttributes& c = changed();
    std::lock_guard<std::mutex> g(c.lock);
    c.byFile[{st.st_dev, st.st_ino}] = uint8_t(attr & kSettable);
    return kErrNone;
}

void forgetAttributeChanges() {
    ChangedAttributes& c = changed();
    std::lock_guard<std::mutex> g(c.lock);
    c.byFile.clear();
}

int errnoToDos(int err, Op op) {
    switch (err) {
    case ENOENT: return op == Op::Create ? kErrPathNotFound : kErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
    case EEXIST: return kErrAccessDenied;
    case EROFS: return kErrWriteProtected;
    case EMFILE:
    case ENFILE: return kErrTooManyOpen;
    case EBADF: return op == Op::Read ? kErrAccessDenied : kErrInvalidHandle;  // a handle not open for reading
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return kErrDriveNotReady;
    case EIO:
        if (op == Op::Read) return kErrDiskRead;
        if (op == Op::Close) return kErrDiskWrite;
        return kErrHardwareFailure;
    case ENOSPC:
    case EDQUOT: return op == Op::Read ? kErrDiskRead : kErrDiskWrite;
    default:
        if (op == Op::Read) return kErrDiskRead;
        if (op == Op::Close) return kErrDiskWrite;
        return kErrAccessDenied;
    }
}

}  // namespace plat::dos
