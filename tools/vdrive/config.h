// SPDX-License-Identifier: MIT
// What quenda-vdrive serves: one device per BACKSTORE=DESCRIPTION text, from
// the command line or from a configuration file, the DESCRIPTION being the
// text of a --drive of the simulated bus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/aspi/sim/sim_config.h"

namespace vdrive {

struct DeviceConfig {
    std::string backstore;    // "user_1/drive4", "drive4" or "/dev/uio0"
    std::string description;  // "4:KMT-6000,rev=0100"
    plat::aspi::sim::DriveDescription drive;
};

// Parses "BACKSTORE=DESCRIPTION".  false: error is one line that names the
// bad part.
bool parseDevice(std::string_view text, DeviceConfig& out, std::string& error);

// Reads a configuration file: one BACKSTORE=DESCRIPTION a line; blank lines
// and lines that begin with '#' are skipped.  false: error names the file
// and, for a bad line, its number.
bool readConfigFile(const std::string& path, std::vector<DeviceConfig>& out, std::string& error);

// No backstore twice.  false: error names the one given twice.
bool checkDistinct(const std::vector<DeviceConfig>& devices, std::string& error);

}  // namespace vdrive
