// SPDX-License-Identifier: MIT
// The request trace file.
#include "platform/aspi/trace.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/aspi/crc32.h"
#include "platform/pc/clock.h"
#include "platform/records/record_file.h"

namespace plat::aspi {
namespace {

std::mutex gTraceMutex;
std::unique_ptr<core::RecordFile> gTrace;
// Lines not yet written: a post or a completion only appends to them; they
// go to the file at the program's next wait (flushTrace), and at once when
// they grow past kTraceHeld.
std::string gTraceLines;
constexpr size_t kTraceHeld = 64 * 1024;

std::string clockTime(int64_t msOfDay) {
    msOfDay %= 86400000;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", int(msOfDay / 3600000), int(msOfDay / 60000 % 60),
                  int(msOfDay / 1000 % 60), int(msOfDay / 10 % 100));
    return buf;
}

}  // namespace

bool openTrace(const std::string& path, std::string& error) {
    closeTrace();
    if (path.empty()) return true;
    std::string why;
    auto trace = core::RecordFile::open(path, "--trace=" + path, why);
    if (!trace) {
        error = "quenda: --trace=" + path + ": cannot create the file";
        return false;
    }
    std::lock_guard<std::mutex> g(gTraceMutex);
    gTrace = std::move(trace);
    return true;
}

void closeTrace() {
    std::unique_ptr<core::RecordFile> trace;
    std::string held;
    {
        std::lock_guard<std::mutex> g(gTraceMutex);
        trace = std::move(gTrace);
        held.swap(gTraceLines);
    }
    // Outside the lock: writers on other threads never wait for the end.
    if (!trace) return;
    if (!held.empty()) trace->write(held);
    trace->close();
}

void flushTrace() {
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace || gTraceLines.empty()) return;
    gTrace->write(gTraceLines);
    gTraceLines.clear();
}

bool traceOn() {
    std::lock_guard<std::mutex> g(gTraceMutex);
    return gTrace != nullptr;
}

void traceLine(const std::string& fields) {
    // The clock is read without moving it (timeOfDay() would advance the
    // virtual clock).
    const int64_t at = clock::nowMs();
    const int64_t ofDay = clock::timeOfDayMs();
    std::string line =
        "{\"time\":\"" + clockTime(ofDay) + "\",\"at\":" + std::to_string(at) + "," + fields + "}\n";
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace) return;
    gTraceLines += line;
    if (gTraceLines.size() >= kTraceHeld) {
        gTrace->write(gTraceLines);
        gTraceLines.clear();
    }
}

std::string hexBytes(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

uint32_t crc32(const uint8_t* p, size_t n) { return crc32Update(0, p, n); }

}  // namespace plat::aspi
