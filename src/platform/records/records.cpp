// SPDX-License-Identifier: MIT
// The records tests read: screen snapshots at every key wait and at the end,
// and the transcript of every text written to the screen.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/pc/clock.h"
#include "platform/pc/cp437.h"
#include "platform/pc/video.h"
#include "platform/records/records.h"
#include "platform/services.h"
#include "platform/records/record_file.h"

namespace plat::core {
namespace {

// Keeps two optional run records: numbered text pictures of the screen, and a transcript with one
// JSON object per line. Transcript calls append to a shared buffer that flushRecords hands to the
// file, while snapshot writes its frame directly and then flushes. startRecords must come first,
// since without an open file the recording calls do nothing.
struct Records {
    std::unique_ptr<RecordFile> snapshots;
    std::unique_ptr<RecordFile> transcript;
    int snapshotCount = 0;
    std::string transcriptLines;  // not yet handed to the file
};
Records gRecords;

// {"time":..,"at":..,"window":[..],"cursor":[..],"attr":A,
std::string transcriptHead() {
    const ScreenState& s = screen();
    char buf[160];
    // The window origin is 1-based and the cursor 0-based inside it, so their sum is a 1-based
    // screen position: x1 = 10 with cx = 4 gives column 14.
    std::snprintf(buf, sizeof buf,
                  "{\"time\":\"%s\",\"at\":%lld,\"window\":[%d,%d,%d,%d],\"cursor\":[%d,%d],"
                  "\"attr\":%d,",
                  formatTimeOfDay(clock::timeOfDayMs()).c_str(), (long long)clock::nowMs(), s.x1, s.y1, s.x2, s.y2,
                  s.x1 + s.cx, s.y1 + s.cy, int(s.attr));
    return buf;
}

}  // namespace

bool startRecords(const std::string& snapshots, const std::string& transcript, std::string& error) {
    // Ends a previous run first, so its buffered lines reach the old file; the reset below then
    // restarts snapshot numbering at 1.
    stopRecords();
    gRecords = Records{};
    if (!snapshots.empty() &&
        !(gRecords.snapshots = RecordFile::open(snapshots, "--snapshots=" + snapshots, error)))
        return false;
    if (!transcript.empty() &&
        !(gRecords.transcript = RecordFile::open(transcript, "--transcript=" + transcript, error))) {
        // The snapshots file may already be open here, so a failed start closes it again.
        stopRecords();
        return false;
    }
    return true;
}

void stopRecords() {
    // Must precede the closes: buffered lines need a transcript that still accepts writes.
    flushRecords();
    if (gRecords.snapshots) gRecords.snapshots->close();
    if (gRecords.transcript) gRecords.transcript->close();
    gRecords.snapshots.reset();
    gRecords.transcript.reset();
}

void snapshot(const char* reason) {
    if (!gRecords.snapshots) return;
    std::string out = "=== " + std::to_string(++gRecords.snapshotCount) + " " +
                      formatTimeOfDay(clock::timeOfDayMs()) + " " + reason + " ===\n";
    for (auto& line : screenLines()) {
        out += line;
        out += '\n';
    }
    gRecords.snapshots->write(out);
    flushRecords();
}

void flushRecords() {
    if (gRecords.transcriptLines.empty()) return;
    if (gRecords.transcript) gRecords.transcript->write(gRecords.transcriptLines);
    gRecords.transcriptLines.clear();
}

void transcriptText(std::string_view codes) {
    if (!gRecords.transcript) return;
    // The head samples window, cursor and attribute now, so call this before the text moves the
    // cursor.
    gRecords.transcriptLines += transcriptHead() + "\"text\":" + jsonEscape(codes) + "}\n";
}

void transcriptEvent(const char* key) {
    if (!gRecords.transcript) return;
    gRecords.transcriptLines += transcriptHead() + "\"" + key + "\":true}\n";
}

}  // namespace plat::core

namespace plat {

std::string jsonEscape(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // Unsigned, because a negative char would pass the control-code test below.
        auto c = uint8_t(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += char(c);
        } else {
            core::appendUtf8(out, core::glyphOf(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace plat
