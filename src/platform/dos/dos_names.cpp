// SPDX-License-Identifier: MIT
// DOS-style names on a host file system.
//
// The current drive is the tree below the current directory: the current
// directory is both the drive's root and its current directory.  A drive
// letter ("A:") is dropped, backslashes and slashes both separate
// components, a leading separator starts from that root (never from the
// host's "/"), and ".." never climbs above it.  Letter case does not matter:
// an exact spelling wins, otherwise a component must match exactly one entry
// ignoring the case of a-z.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos_internal.h"

namespace plat::dos {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    std::string p = dir;
    p.push_back('/');
    p.append(name);
    return p;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SplitName splitDosName(std::string_view dosName) {
    SplitName out;
    // DOS names end at their terminating zero.
    if (const size_t nul = dosName.find('\0'); nul != std::string_view::npos) dosName = dosName.substr(0, nul);
    if (dosName.empty()) {
        out.error = kErrFileNotFound;
        return out;
    }
    if (dosName.size() > kMaxNameLength) {
        out.error = kErrPathNotFound;
        return out;
    }
    if (dosName.size() >= 2 && dosName[1] == ':' &&
        ((dosName[0] >= 'A' && dosName[0] <= 'Z') || (dosName[0] >= 'a' && dosName[0] <= 'z')))
        dosName.remove_prefix(2);

    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= dosName.size()) {
        size_t end = dosName.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = dosName.size();
        const std::string_view part = dosName.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) {
                out.error = kErrPathNotFound;
                return out;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }

    out.dir = ".";
    if (parts.empty()) return out;  // the root itself
    out.last = parts.back();
    parts.pop_back();
    for (const std::string& part : parts) {
        const auto entry = findEntry(out.dir, part);
        if (!entry) {
            out.error = kErrPathNotFound;
            return out;
        }
        out.dir = joinPath(out.dir, *entry);
        if (!isDirectory(out.dir)) {
            out.error = kErrPathNotFound;
            return out;
        }
    }
    return out;
}

std::optional<std::string> findEntry(const std::string& dir, std::string_view name) {
    if (name.empty()) return std::nullopt;
    struct stat st {};
    if (::lstat(joinPath(dir, name).c_str(), &st) == 0) return std::string(name);

    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        hostError(errno, Op::Search, dir == "." ? std::string(name) : joinPath(dir, name));
        return std::nullopt;
    }
    std::optional<std::string> found;
    int matches = 0;
    while (const dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (equalIgnoringCase(e->d_name, name)) {
            found = e->d_name;
            ++matches;
        }
    }
    if (matches != 1) return std::nullopt;
    return found;
}

ResolvedName resolveDosName(std::string_view dosName, bool mustExist) {
    ResolvedName out;
    const SplitName split = splitDosName(dosName);
    if (split.error != kErrNone) {
        out.error = split.error;
        return out;
    }
    if (split.last.empty()) {
        out.path = split.dir;
        out.exists = true;
        return out;
    }
    if (const auto entry = findEntry(split.dir, split.last)) {
        out.path = joinPath(split.dir, *entry);
        out.name = *entry;
        out.exists = true;
        return out;
    }
    if (mustExist) {
        out.error = kErrFileNotFound;
        return out;
    }
    out.path = joinPath(split.dir, split.last);
    out.name = split.last;
    return out;
}

bool hasWildcards(std::string_view component) { return component.find_first_of("*?") != std::string_view::npos; }

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*") return true;
    // Iterative glob with one backtracking point (the last '*').
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || asciiLower(pattern[p]) == asciiLower(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace plat::dos
