// The records tests read: screen snapshots at every key wait and at the end,
// and the transcript of every text written to the screen.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core.h"

namespace plat::core {
namespace {

struct Records {
    FILE* snapshots = nullptr;
    FILE* transcript = nullptr;
    int snapshotCount = 0;
};
Records gRecords;

FILE* openRecord(const std::string& name, std::string& error) {
    FILE* f = std::fopen(name.c_str(), "w");
    if (!f) error = "quenda: cannot write " + name + ": " + std::strerror(errno);
    return f;
}

// {"time":..,"at":..,"window":[..],"cursor":[..],"attr":A,
std::string transcriptHead() {
    const ScreenState& s = screen();
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "{\"time\":\"%s\",\"at\":%lld,\"window\":[%d,%d,%d,%d],\"cursor\":[%d,%d],"
                  "\"attr\":%d,",
                  formatTimeOfDay(clock::timeOfDayMs()).c_str(), (long long)clock::nowMs(), s.x1,
                  s.y1, s.x2, s.y2, s.x1 + s.cx, s.y1 + s.cy, int(s.attr));
    return buf;
}

}  // namespace

bool startRecords(const std::string& snapshots, const std::string& transcript,
                  std::string& error) {
    stopRecords();
    gRecords = Records{};
    if (!snapshots.empty() && !(gRecords.snapshots = openRecord(snapshots, error))) return false;
    if (!transcript.empty() && !(gRecords.transcript = openRecord(transcript, error))) {
        stopRecords();
        return false;
    }
    return true;
}

void stopRecords() {
    if (gRecords.snapshots) std::fclose(gRecords.snapshots);
    if (gRecords.transcript) std::fclose(gRecords.transcript);
    gRecords.snapshots = gRecords.transcript = nullptr;
}

void snapshot(const char* reason) {
    if (!gRecords.snapshots) return;
    std::string out = "=== " + std::to_string(++gRecords.snapshotCount) + " " +
                      formatTimeOfDay(clock::timeOfDayMs()) + " " + reason + " ===\n";
    for (auto& line : screenLines()) {
        out += line;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), gRecords.snapshots);
    std::fflush(gRecords.snapshots);
}

void transcriptText(std::string_view codes) {
    if (!gRecords.transcript) return;
    std::string line = transcriptHead() + "\"text\":" + jsonEscape(codes) + "}\n";
    std::fwrite(line.data(), 1, line.size(), gRecords.transcript);
    std::fflush(gRecords.transcript);
}

void transcriptEvent(const char* key) {
    if (!gRecords.transcript) return;
    std::string line = transcriptHead() + "\"" + key + "\":true}\n";
    std::fwrite(line.data(), 1, line.size(), gRecords.transcript);
    std::fflush(gRecords.transcript);
}

}  // namespace plat::core

namespace plat {

std::string jsonEscape(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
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
