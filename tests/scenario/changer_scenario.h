// SPDX-License-Identifier: MIT
// The fixture of the whole-run scenarios of the firmware changer: a fresh
// directory with an image made by quenda-mkimage, one recorded run of the
// binary in it, and the data-safety check after every run (the image's
// bytes, and nothing in the directory changed but what the test allows).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_util.h"

namespace changer {

using namespace scenario;

constexpr long long kChunk = 31658;
// Buffer offsets of the header group and groups 1-5 of a reprogramming tape.
constexpr long long kGroupOffsets[6] = {0, 126632, 264960, 391592, 524288, 650920};

// Chunk c of an image's bytes, zero-filled where the file has ended.
inline std::string chunkOf(const std::string& image, long long c) {
    std::string out(size_t(kChunk), '\0');
    const long long from = c * kChunk;
    if (from < (long long)image.size())
        out.replace(0, size_t(std::min<long long>(kChunk, (long long)image.size() - from)),
                    image.substr(size_t(from), size_t(kChunk)));
    return out;
}

inline std::string crcOf(const std::string& data) { return hex8(crc32(data)); }

// "--drive=ID:MODEL[,KEYS]".
inline std::string drive(int id, const std::string& model, const std::string& keys = "") {
    return "--drive=" + std::to_string(id) + ":" + model + (keys.empty() ? "" : "," + keys);
}

// Columns 4-77 of a row inside the work box, trailing blanks cut.
inline std::string boxText(const Screen& s, int row) {
    const std::string& r = s.row(row);
    std::string t = r.size() > 3 ? r.substr(3, 74) : "";
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// The posts of one opcode (SCSI command posts) to a target.
inline std::vector<TraceEvent> postsOf(const std::vector<TraceEvent>& trace, int target, int opcode) {
    std::vector<TraceEvent> out;
    for (const auto& e : scsiPostsTo(trace, target))
        if (e.opcode() == opcode) out.push_back(e);
    return out;
}

inline std::vector<int> opcodesTo(const std::vector<TraceEvent>& trace, int target) {
    std::vector<int> out;
    for (const auto& e : scsiPostsTo(trace, target)) out.push_back(e.opcode());
    return out;
}

// The tones of sweepDown(start, step, stop): start - step down to the first
// below stop.
inline std::vector<int> sweepDown(int start, int step, int stop) {
    std::vector<int> out;
    int f = start;
    do {
        f -= step;
        out.push_back(f);
    } while (f >= stop);
    return out;
}

class ChangerScenario : public ::testing::Test {
protected:
    // An image of the family made by quenda-mkimage in the run's directory.
    void makeImage(const std::string& name, int family, const std::string& revision, long long size = 0) {
        ASSERT_TRUE(scenario::makeImage(work_.file(name), family, revision, size)) << "quenda-mkimage failed";
        imageName_ = name;
        image_ = readFile(work_.file(name));
    }

    // One run in the directory; its state is taken just before.
    void runChanger(const std::vector<std::string>& platformArgs, const std::vector<std::string>& programArgs) {
        before_ = captureDirectory(work_.path());
        run_ = runRecorded(platformArgs, programArgs, work_.path());
        ran_ = true;
        ASSERT_FALSE(run_.result.timedOut) << "the run did not end";
        // Standard error holds nothing but the summary of the drives.
        EXPECT_EQ(withoutSummary(run_.result.err), "");
    }

    // Standard error without the summary lines ("quenda: passed over: W",
    // "quenda: -a1 ID 4 ...", "quenda: cycle N: ...", "quenda: run record: FILE",
    // "quenda: declined at the confirmation: ...").
    static std::string withoutSummary(const std::string& err) {
        std::string rest;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("quenda: -a", 0) != 0 && line.rfind("quenda: cycle ", 0) != 0 &&
                line.rfind("quenda: passed over: ", 0) != 0 && line.rfind("quenda: run record: ", 0) != 0 &&
                line.rfind("quenda: declined at the confirmation: ", 0) != 0)
                rest += line + "\n";
        return rest;
    }

    // Data safety, after every run: the image's bytes are what they were, and
    // the directory shows no change but the allowed ones.
    void TearDown() override {
        if (!ran_) return;
        if (!imageName_.empty()) {
            EXPECT_EQ(readFile(work_.file(imageName_)), image_) << "the image file " << imageName_ << " changed";
        }
        EXPECT_EQ(unexpectedChanges(before_, captureDirectory(work_.path()), allowedChanges_),
                  std::vector<std::string>{})
            << "the run changed the directory";
    }

    const Screen* screenShowing(int row, const std::string& text) const {
        return run_.lastScreenShowing(row, text);
    }

    TempDir work_;
    std::string imageName_, image_;
    DirectoryState before_;
    std::vector<std::string> allowedChanges_;
    RecordedRun run_;
    bool ran_ = false;
};

}  // namespace changer
