// SPDX-License-Identifier: MIT
// The options of a machine booted in process (plat::testing::bootMachine):
// headless, on the virtual clock, silent and without a bus until a setter
// says otherwise.  Each setter returns the builder, so a test names only
// what it needs:
//   support::MachineOptions().keys("y\\r").bus("sim", {"4:KMT-6000"}).boot();
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/options.h"
#include "platform/pc/speaker.h"
#include "platform/testing.h"

namespace support {

class MachineOptions {
public:
    MachineOptions() {
        o_.screen = plat::ScreenMode::None;
        o_.clock = plat::ClockMode::Virtual;
        o_.speaker = plat::SpeakerKind::Off;
    }

    MachineOptions& realClock() {
        o_.clock = plat::ClockMode::Real;
        return *this;
    }
    MachineOptions& startTime(std::string hhmmss) {
        o_.startTime = std::move(hhmmss);
        return *this;
    }
    // A --keys script; running out of it ends the run as it does the binary's.
    MachineOptions& keys(std::string script) {
        o_.keys = std::move(script);
        o_.haveKeys = true;
        return *this;
    }
    // A --speaker value ("log:FILE", "off", ...); a bad one is thrown.
    MachineOptions& speaker(std::string_view desc) {
        if (!plat::parseSpeaker(desc, o_.speaker, o_.speakerFile))
            throw std::invalid_argument("not a --speaker value: " + std::string(desc));
        return *this;
    }
    // The ASPI manager's transport (--aspi), the simulated drives and host
    // adapters.
    MachineOptions& bus(std::string aspi, std::vector<std::string> drives = {}, int adapters = 1) {
        o_.aspi = std::move(aspi);
        o_.aspiGiven = true;
        o_.drives = std::move(drives);
        o_.adapters = adapters;
        return *this;
    }
    MachineOptions& aspiFault(std::string fault) {
        o_.aspiFault = std::move(fault);
        return *this;
    }
    MachineOptions& heap(int64_t bytes, int64_t gap = 0) {
        o_.heapBytes = bytes;
        o_.heapGap = gap;
        return *this;
    }
    MachineOptions& snapshots(std::string file) {
        o_.snapshotsFile = std::move(file);
        return *this;
    }
    MachineOptions& transcript(std::string file) {
        o_.transcriptFile = std::move(file);
        return *this;
    }
    MachineOptions& trace(std::string file) {
        o_.traceFile = std::move(file);
        return *this;
    }
    MachineOptions& programArgs(std::vector<std::string> args) {
        o_.programArgs = std::move(args);
        return *this;
    }

    const plat::Options& options() const { return o_; }
    // Boots the machine with these options (a running one is shut down first).
    void boot() const { plat::testing::bootMachine(o_); }

private:
    plat::Options o_;
};

}  // namespace support
