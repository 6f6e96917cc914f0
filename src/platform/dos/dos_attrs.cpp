// DOS file attributes on a host file system, and DOS error numbers for
// failed host calls.
//
// Attributes come from where a file system keeps them: FAT (the attribute
// ioctls), NTFS (the ntfs_attrib extended attributes), an SMB client mount
// (user.cifs.dosattrib) or a directory that a Samba server keeps
// (user.DOSATTRIB).  Elsewhere they are derived: read-only = the owner may
// not write, directory = a directory, hidden = a name starting with '.',
// archive = a file that is not a directory; system and volume never.

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

int writeU32Xattr(const std::string& path, const char* name, uint32_t value, bool bigEndian) {
    uint8_t b[4];
    if (bigEndian) {
        b[0] = uint8_t(value >> 24);
        b[1] = uint8_t(value >> 16);
        b[2] = uint8_t(value >> 8);
        b[3] = uint8_t(value);
    } else {
        std::memcpy(b, &value, sizeof value);
    }
    if (::setxattr(path.c_str(), name, b, sizeof b, XATTR_REPLACE) != 0) return errnoToDos(errno, Op::Attr);
    return kErrNone;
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

int writeAttributes(const std::string& path, const struct stat& st, std::string_view name, uint8_t attr) {
    attr &= kSettable;
    const HostAttributes h = readAttributes(path, st, name);
    const uint32_t stored = (h.raw & ~uint32_t(kSettable)) | attr;
    switch (h.source) {
    case AttrSource::Fat: {
        const int f = openForIoctl(path);
        if (f < 0) return errnoToDos(errno, Op::Attr);
        uint32_t v = stored;
        const int rc = ::ioctl(f, FAT_IOCTL_SET_ATTRIBUTES, &v);
        const int err = errno;
        ::close(f);
        return rc == 0 ? kErrNone : errnoToDos(err, Op::Attr);
    }
    case AttrSource::NtfsNative: return writeU32Xattr(path, kNtfsNative, stored, false);
    case AttrSource::NtfsBigEndian: return writeU32Xattr(path, kNtfsBigEndian, stored, true);
    case AttrSource::CifsClient: return writeU32Xattr(path, kCifsClient, stored, false);
    case AttrSource::Samba: {
        // Written in the old text-only form, which Samba also reads.
        char buf[16];
        const int n = std::snprintf(buf, sizeof buf, "0x%x", unsigned(stored));
        if (::setxattr(path.c_str(), kSamba, buf, size_t(n) + 1, XATTR_REPLACE) != 0)
            return errnoToDos(errno, Op::Attr);
        return kErrNone;
    }
    case AttrSource::Plain: break;
    }
    // A plain file system stores only read-only, as the write permission;
    // a directory's attributes are not stored at all.
    if (S_ISDIR(st.st_mode)) return kErrNone;
    mode_t mode = st.st_mode & 07777;
    if (attr & kAttrReadOnly)
        mode &= mode_t(~0222);
    else
        mode |= S_IWUSR;
    if (mode == (st.st_mode & 07777)) return kErrNone;
    if (::chmod(path.c_str(), mode) != 0) return errnoToDos(errno, Op::Attr);
    return kErrNone;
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
