// SPDX-License-Identifier: MIT
// The records tests read: screen snapshots at every key wait and at the end,
// and the transcript of every text written to the screen.
#include <charconv>
#include <cstdio>
#include <iterator>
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

// {"time":..,"at":..,"window":[..],"cursor":[..],"attr":A,  onto out.  Made
// piece by piece: the program writes thousands of texts a run, many of them
// one character long.
void appendTranscriptHead(std::string& out) {
    const ScreenState& s = screen();
    appendLineStart(out, clock::nowMs(), clock::timeOfDayMs());
    const int numbers[] = {s.x1, s.y1, s.x2, s.y2, s.x1 + s.cx, s.y1 + s.cy, int(s.attr)};
    const char* before[] = {"\"window\":[", ",", ",", ",", "],\"cursor\":[", ",", "],\"attr\":"};
    for (size_t i = 0; i < std::size(numbers); ++i) {
        out += before[i];
        appendDecimal(out, numbers[i]);
    }
    out += ',';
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
    std::string& out = gRecords.transcriptLines;
    appendTranscriptHead(out);
    out += "\"text\":";
    appendJsonEscaped(out, codes);
    out += "}\n";
}

void transcriptEvent(const char* key) {
    if (!gRecords.transcript) return;
    std::string& out = gRecords.transcriptLines;
    appendTranscriptHead(out);
    out += '"';
    out += key;
    out += "\":true}\n";
}

}  // namespace plat::core

namespace plat {

std::string jsonEscape(std::string_view bytes) {
    std::string out;
    appendJsonEscaped(out, bytes);
    return out;
}

void appendJsonEscaped(std::string& out, std::string_view bytes) {
    out += '"';
    size_t plain = 0;  // start of the run of bytes that stand for themselves
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = uint8_t(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
        out.append(bytes.data() + plain, i - plain);
        plain = i + 1;
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x80) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            core::appendUtf8(out, core::glyphOf(c));
        }
    }
    out.append(bytes.data() + plain, bytes.size() - plain);
    out += '"';
}

void appendLineStart(std::string& out, int64_t at, int64_t msOfDay) {
    out += "{\"time\":\"";
    core::appendTimeOfDay(out, msOfDay);
    out += "\",\"at\":";
    appendDecimal(out, at);
    out += ',';
}

void appendDecimal(std::string& out, int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, size_t(end - digits));
}

}  // namespace plat
