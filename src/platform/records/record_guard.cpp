// A record is never written over the firmware image: a record file that is
// the image file (the same file by device and inode, whatever name, letter
// case, path or link leads to it) refuses the run before any file is opened
// for writing.
#include <sys/stat.h>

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

}  // namespace

bool checkRecordFiles(const Options& o, std::string& error) {
    std::string imageName;
    struct stat image {};
    if (!imageFile(o, imageName, image)) return true;
    std::vector<std::pair<std::string, std::string>> records = {
        {"--snapshots", o.snapshotsFile},
        {"--transcript", o.transcriptFile},
        {"--trace", o.traceFile},
        {"--record", o.recordFile},
    };
    if (o.speaker == SpeakerKind::Wav) records.emplace_back("--speaker=wav", o.speakerFile);
    if (o.speaker == SpeakerKind::Log) records.emplace_back("--speaker=log", o.speakerFile);
    for (const auto& [option, path] : records) {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
        if (st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
            const bool speakerOption = option.rfind("--speaker", 0) == 0;
            error = "quenda: " + option + (speakerOption ? ":" : "=") + path +
                    " is the firmware image -f" + imageName +
                    "; give the record a file of its own";
            return false;
        }
    }
    return true;
}

}  // namespace plat::core
