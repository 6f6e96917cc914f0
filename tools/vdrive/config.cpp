// SPDX-License-Identifier: MIT
// The device texts and the configuration file.
#include "config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace vdrive {

// Turns BACKSTORE=DESCRIPTION texts into device settings, from a single text or from a file with
// one per line. readConfigFile trims each line and hands it to parseDevice, which splits it and
// leaves the description to the simulator's drive parser; checkDistinct then works on a finished
// list. Each reports failure by returning false with a message in error.
bool parseDevice(std::string_view text, DeviceConfig& out, std::string& error) {
    const size_t eq = text.find('=');
    // A backstore's name has no ':' or ',': such a text lacks its backstore.
    if (eq == std::string_view::npos || eq == 0 ||
        text.substr(0, eq).find_first_of(":,") != std::string_view::npos) {
        error = "\"" + std::string(text) + "\": expected BACKSTORE=DESCRIPTION (e.g. user_1/drive4=4:KMT-6000)";
        return false;
    }
    out = DeviceConfig{};
    out.backstore = std::string(text.substr(0, eq));
    out.description = std::string(text.substr(eq + 1));
    std::string why;
    if (!plat::aspi::sim::parseDrive(out.description, out.drive, why)) {
        // The drive parser names the text as a --drive option; here it is a device's.
        const std::string prefix = "--drive=" + out.description + ": ";
        if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
        error = "\"" + std::string(text) + "\": " + why;
        return false;
    }
    return true;
}

bool readConfigFile(const std::string& path, std::vector<DeviceConfig>& out, std::string& error) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some systems and fail only on reading. With
    // ec nothing is thrown, and a missing path goes on to the open below.
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a directory, not a configuration file";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and comments are skipped, so that errors name the line an
        // editor shows.
        ++n;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        DeviceConfig d;
        std::string why;
        if (!parseDevice(std::string_view(line).substr(start), d, why)) {
            error = path + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        // Appends to what out already holds; entries before a bad line stay in it when the read
        // fails.
        out.push_back(std::move(d));
    }
    // getline ends the loop on end of file and on a read error alike; only bad() tells them apart.
    if (in.bad()) {
        error = path + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

// Compares backstore names exactly and stops at the first repeat; descriptions may be the same.
bool checkDistinct(const std::vector<DeviceConfig>& devices, std::string& error) {
    std::set<std::string> seen;
    for (const DeviceConfig& d : devices) {
        if (!seen.insert(d.backstore).second) {
            error = "backstore " + d.backstore + " is given twice";
            return false;
        }
    }
    return true;
}

}  // namespace vdrive
