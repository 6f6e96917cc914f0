// SPDX-License-Identifier: MIT
// The platform options: every argument before the program's own that begins
// with "--", parsed once (options.cpp) and read by the platform's pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/speaker.h"

namespace plat {

// --screen: the terminal when standard output is one (Auto), the terminal
// (Tty), or no screen shown (None).
enum class ScreenMode { Auto, Tty, None };
// --clock: the host's time, or the virtual clock.
enum class ClockMode { Real, Virtual };
// --exit-status: every orderly end exits 0 (Orderly), or the drives' results
// choose 0 or 1 (Results).
enum class ExitStatus { Orderly, Results };

struct Options {
    ScreenMode screen = ScreenMode::Auto;
    std::string keys;  // --keys script
    bool haveKeys = false;
    ClockMode clock = ClockMode::Real;
    std::string startTime = "12:00:00.00";
    int64_t heapBytes = -1;  // -1: default
    int64_t heapGap = 0;     // --heap-gap: bytes left free between heap blocks
    std::string snapshotsFile, transcriptFile, traceFile;
    std::string recordFile;  // --record: the run record, appended to
    SpeakerKind speaker = SpeakerKind::Auto;
    std::string speakerFile;  // SpeakerKind::Wav and Log: the file
    std::string aspi;         // "" (default) | none | sim | sg | iscsi:URL[,URL...]
    bool aspiGiven = false;
    int adapters = 1;  // simulated host adapters
    bool adaptersGiven = false;
    std::vector<std::string> drives;  // raw --drive texts, checked by the simulated bus
    std::string aspiFault;            // --aspi-fault=open|ioctl|close|hang-inquiry (tests)
    std::string iscsiInitiator = "iqn.2026-12.local.quenda:initiator";
    std::string iscsiChapFile;  // --iscsi-chap-file: CHAP credentials for iSCSI (read at start)
    bool listDrives = false;    // --list-drives: list the transport's devices, run nothing
    bool listJson = false;      // --list-drives=json: the list as one JSON document
    bool rehearse = false;      // --rehearse: the real bus's drives, simulated
    bool yes = false;           // --yes: every question answered, one cycle, unattended
    ExitStatus exitStatus = ExitStatus::Orderly;
    std::vector<std::string> programArgs;
};
Options& options();

// Parses argv (without argv[0]).  On a bad option writes one line to stderr
// and returns false (the caller exits with code 2).  --help prints the list,
// --version the name and version; both set helpShown (the caller exits 0).
bool parseOptions(int argc, char** argv, bool& helpShown);

// A --speaker value: auto, pcspkr, wav:FILE, log:FILE or off (FILE not
// empty).  false when it is none of them.
bool parseSpeaker(std::string_view text, SpeakerKind& kind, std::string& file);
}  // namespace plat
