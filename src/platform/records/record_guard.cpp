// SPDX-License-Identifier: MIT
// A record is never written over the firmware image nor over another
// record: a record file that is the image file, or the file of another
// record option (the same file by device and inode, whatever name, letter
// case, path or link leads to it), refuses the run before any file is opened
// for writing.  A character device (/dev/null) may take several records.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/options.h"
#include "platform/pc/speaker.h"
#include "platform/records/records.h"
#include "platform/dos/dos_internal.h"

namespace plat::core {
namespace {

// The image file the program will read: the last "-f" argument, as the
// program takes it, resolved as the DOS file services resolve it.
bool imageFile(const Options& o, std::string& name, struct stat& st) {
    bool given = false;
    for (const std::string& arg : o.programArgs) {
        if (arg.rfind("-f", 0) == 0) {
            name = arg.substr(2);
            given = true;
        }
    }
    if (!given) return false;
    const dos::ResolvedName r = dos::resolveDosName(name, true);
    return r.error == dos::kErrNone && r.exists && ::stat(r.path.c_str(), &st) == 0;
}

// The file a record option names: the file itself when it is there, else
// the directory it would be made in and its name there.
struct Identity {
    bool known = false;
    bool device = false;  // a character device
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // of a file still to be made
    bool operator==(const Identity& o) const {
        return known && o.known && dev == o.dev && ino == o.ino && name == o.name;
    }
};

Identity identityOf(const std::string& path) {
    Identity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id = Identity{true, S_ISCHR(st.st_mode), st.st_dev, st.st_ino, {}};
        return id;
    }
    const std::filesystem::path p(path);
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (!p.has_filename() || ::stat(dir.c_str(), &st) != 0) return id;
    return Identity{true, false, st.st_dev, st.st_ino, p.filename().string()};
}

std::string shownOption(const std::string& option, const std::string& path) {
    const bool speakerOption = option.rfind("--speaker", 0) == 0;
    return option + (speakerOption ? ":" : "=") + path;
}

}  // namespace

bool checkRecordFiles(const Options& o, std::string& error) {
    std::vector<std::pair<std::string, std::string>> records = {
        {"--snapshots", o.snapshotsFile},
        {"--transcript", o.transcriptFile},
        {"--trace", o.traceFile},
        {"--record", o.recordFile},
    };
    if (o.speaker == SpeakerKind::Wav) records.emplace_back("--speaker=wav", o.speakerFile);
    if (o.speaker == SpeakerKind::Log) records.emplace_back("--speaker=log", o.speakerFile);
    std::erase_if(records, [](const auto& r) { return r.second.empty(); });

    std::vector<Identity> ids;
    for (const auto& r : records) ids.push_back(identityOf(r.second));
    for (size_t i = 0; i < records.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (ids[i].device || !(ids[i] == ids[j])) continue;
            error = "quenda: " + shownOption(records[j].first, records[j].second) + " and " +
                    shownOption(records[i].first, records[i].second) +
                    " name the same file; give each record a file of its own";
            return false;
        }
    }

    std::string imageName;
    struct stat image {};
    if (!imageFile(o, imageName, image)) return true;
    for (const auto& [option, path] : records) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
            error = "quenda: " + shownOption(option, path) + " is the firmware image -f" + imageName +
                    "; give the record a file of its own";
            return false;
        }
    }
    return true;
}

}  // namespace plat::core
