// SPDX-License-Identifier: MIT
// A small in-process test machine for the program's SCSI layer, discovery,
// image and transfer parts: boots the platform headless on the simulated bus
// under the virtual clock, takes the heap blocks and prepares the ASPI link,
// templates and request blocks as the run sequence does, and reads back the
// screen and the trace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "discovery/discovery.h"
#include "state/state.h"
#include "platform/options.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/files.h"
#include "support/machine_options.h"
#include "support/program_state.h"
#include "scsi/scsi.h"
#include "timing/timing.h"

namespace quenda_test {

struct Rig {
    std::vector<std::string> drives;  // --drive texts
    std::string keys;                 // --keys script
    int adapters = 1;
    std::string aspi = "sim";
    std::string aspiFault;
    int64_t heapGap = 0;
};

// One request block event of the --trace file.
struct TraceEvent {
    std::string event;  // post, complete, withdraw, stale
    int command = -1;
    int adapter = -1;
    int target = -1;
    std::string cdb;
    long length = -1;
    int status = -1;
    std::string crc;  // data_crc32 of the data sent
};

// CRC-32 (the common reflected polynomial 0xEDB88320), as hex digits.
inline std::string crc32Hex(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

inline std::string jsonField(const std::string& line, const std::string& key) {
    const std::string head = "\"" + key + "\":";
    const size_t at = line.find(head);
    if (at == std::string::npos) return "";
    size_t i = at + head.size();
    if (i < line.size() && line[i] == '"') {
        const size_t end = line.find('"', i + 1);
        return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
    }
    const size_t start = i;
    while (i < line.size() && (line[i] == '-' || (line[i] >= '0' && line[i] <= '9'))) ++i;
    return line.substr(start, i - start);
}

inline Rig withDrives(std::vector<std::string> drives) {
    Rig r;
    r.drives = std::move(drives);
    return r;
}

class ProgramTest : public ::testing::Test {
public:
    void SetUp() override {
        dir_ = tmp_.path();
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        plat::testing::shutdownMachine();
        std::filesystem::current_path(oldDir_);
    }

    // Boots the machine and sets Settings to the command line's defaults.
    void boot(const Rig& rig = Rig{}) {
        support::MachineOptions o;
        o.bus(rig.aspi, rig.drives, rig.adapters)
            .aspiFault(rig.aspiFault)
            .heap(-1, rig.heapGap)
            .trace((dir_ / "trace.jsonl").string())
            .snapshots((dir_ / "snapshots.txt").string());
        if (!rig.keys.empty()) o.keys(rig.keys);
        o.boot();
        support::defaultSettings();
        calibrationCount = 5;
    }

    // The heap blocks, in the order the run sequence takes them.
    static void takeBlocks() { support::takeBlocks(); }

    static void clearScreen() { paintWindow(1, 1, 80, 24, 0, 7, 0, 1, ""); }

    // Blocks, ASPI link, adapter report, templates, request blocks and the
    // identity strings, as the run sequence prepares them; then a cleared
    // screen so that what the test runs starts on row 1.
    static void startUp() {
        takeBlocks();
        linkAspi();
        reportAdapters();
        buildAllTemplates();
        resetAllSrbs();
        clearIdentities(1);
        clearScreen();
    }

    // Runs body after startUp; returns the exit code.
    static int runPrepared(const std::function<void()>& body) {
        return plat::testing::runProgram([&] {
            startUp();
            body();
        });
    }

    static std::string screen() {
        std::string s;
        for (int r = 1; r <= 25; ++r) s += plat::testing::rowText(r) + "\n";
        return s;
    }
    static std::string row(int r) { return plat::testing::rowText(r); }
    // Columns 4 to 77 of a row (the work box's text area), trailing blanks cut.
    static std::string boxLine(int r) {
        std::string s = plat::testing::rowCodes(r).substr(3, 74);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    // The screens recorded at every key wait so far, each as 25 rows.
    std::vector<std::vector<std::string>> keyWaitScreens() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / "snapshots.txt");
        bool keep = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("=== ", 0) == 0) {
                // "=== N HH:MM:SS.hh REASON ===": keep the key and line waits
                keep = line.find(" key ===") != std::string::npos || line.find(" line ===") != std::string::npos;
                if (keep) out.emplace_back();
            } else if (keep) {
                out.back().push_back(line);
            }
        }
        return out;
    }

    // Ends the machine (which flushes the trace) and reads the trace.
    std::vector<TraceEvent> finishTrace() {
        plat::testing::shutdownMachine();
        std::vector<TraceEvent> out;
        std::ifstream in(dir_ / "trace.jsonl");
        for (std::string line; std::getline(in, line);) {
            TraceEvent e;
            e.event = jsonField(line, "event");
            const std::string command = jsonField(line, "command");
            const std::string target = jsonField(line, "target");
            const std::string adapter = jsonField(line, "adapter");
            if (!adapter.empty()) e.adapter = std::stoi(adapter);
            const std::string length = jsonField(line, "length");
            const std::string status = jsonField(line, "status");
            if (!command.empty()) e.command = std::stoi(command);
            if (!target.empty()) e.target = std::stoi(target);
            if (!length.empty()) e.length = std::stol(length);
            if (!status.empty()) e.status = std::stoi(status);
            e.cdb = jsonField(line, "cdb");
            e.crc = jsonField(line, "data_crc32");
            out.push_back(e);
        }
        return out;
    }

    // The SCSI commands posted to target, in order.
    static std::vector<TraceEvent> posts(const std::vector<TraceEvent>& trace, int target) {
        std::vector<TraceEvent> out;
        for (const auto& e : trace) {
            if (e.event == "post" && e.command == 2 && e.target == target) out.push_back(e);
        }
        return out;
    }

    // The CDBs of the SCSI commands posted to target, in order.
    static std::vector<std::string> postedCdbs(const std::vector<TraceEvent>& trace, int target) {
        std::vector<std::string> out;
        for (const auto& e : trace) {
            if (e.event == "post" && e.command == 2 && e.target == target) out.push_back(e.cdb);
        }
        return out;
    }

    static std::vector<uint8_t> bytesAt(plat::FarPtr p, uint32_t n) {
        const uint8_t* b = plat::memBytes(p, n);
        return std::vector<uint8_t>(b, b + n);
    }

    support::TempDir tmp_;
    std::filesystem::path dir_;
    std::filesystem::path oldDir_;
};

}  // namespace quenda_test

namespace quenda_test {

// Marks the given IDs present, in order, as a first scan finds them, and
// every other ID absent.
inline void markPresent(std::initializer_list<int> ids, uint8_t modelCode = 255) {
    for (int i = 0; i < kTargets; ++i) {
        TargetTable.status[i] = 255;
        TargetTable.order[i] = 255;
        TargetTable.modelCode[i] = 255;
    }
    uint8_t order = 0;
    for (int id : ids) {
        TargetTable.status[id] = uint8_t(id);
        TargetTable.order[id] = ++order;
        TargetTable.modelCode[id] = modelCode;
    }
}

inline size_t countHz(const std::vector<plat::testing::Tone>& tones, unsigned hz) {
    size_t n = 0;
    for (const auto& t : tones) n += t.hz == hz ? 1 : 0;
    return n;
}

}  // namespace quenda_test
