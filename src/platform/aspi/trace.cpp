// SPDX-License-Identifier: MIT
// The request trace file.
#include "platform/aspi/trace.h"

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/aspi/crc32.h"
#include "platform/pc/clock.h"
#include "platform/records/record_file.h"
#include "platform/records/records.h"

namespace plat::aspi {
namespace {

std::mutex gTraceMutex;
std::unique_ptr<core::RecordFile> gTrace;
std::atomic<bool> gTraceOpen{false};
// Lines not yet written: a post or a completion only appends to them; they
// go to the file at the program's next wait (flushTrace), and at once when
// they grow past kTraceHeld.  A post's line is held in parts (gHeldPosts,
// each with the place in gTraceLines where its text belongs) and becomes
// text only then.
std::string gTraceLines;
struct HeldPost {
    size_t place;  // in gTraceLines
    int64_t at, msOfDay;
    PostLine line;
};
std::vector<HeldPost> gHeldPosts;
constexpr size_t kTraceHeld = 64 * 1024;
constexpr size_t kPostLineRoom = 256;  // about what a post's text takes, for the limit above
constexpr size_t kPostsHeld = kTraceHeld / kPostLineRoom;
std::string gScratch;  // the text a flush writes (under the lock)

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// The count low hex digits of value, the most significant first.
void appendHexDigits(std::string& out, uint32_t value, int count, const char* digits = kUpperDigits) {
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 15]);
}

void appendHex(std::string& out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) appendHexDigits(out, p[i], 2);
}

// ,"srb":"SSSS:OOOO"}
void appendSrbAndEnd(std::string& out, uint32_t srb) {
    out += ",\"srb\":\"";
    appendHexDigits(out, srb >> 4, 4);
    out.push_back(':');
    appendHexDigits(out, srb & 15, 4);
    out += "\"}\n";
}

// ,"name":value for each field.
struct Field {
    const char* name;  // ,"name":
    int64_t value;
};
void appendFields(std::string& out, std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        out += f.name;
        appendDecimal(out, f.value);
    }
}

// "event":"E","command":C,"adapter":A,"target":T,"lun":L,"cdb":"HEX"
void appendRequest(std::string& out, const char* event, uint8_t command, uint8_t adapter, uint8_t target,
                   uint8_t lun, const uint8_t* cdb, size_t cdbLength) {
    out += "\"event\":\"";
    out += event;
    out.push_back('"');
    appendFields(
        out,
        {{",\"command\":", command}, {",\"adapter\":", adapter}, {",\"target\":", target}, {",\"lun\":", lun}});
    out += ",\"cdb\":\"";
    appendHex(out, cdb, cdbLength);
    out.push_back('"');
}

void appendPost(std::string& out, const HeldPost& h) {
    const PostLine& l = h.line;
    appendLineStart(out, h.at, h.msOfDay);
    appendRequest(out, "post", l.command, l.adapter, l.target, l.lun, l.cdb, l.cdbLength);
    appendFields(out, {{",\"length\":", l.dataLength}});
    out += ",\"direction\":\"";
    out += l.direction;
    out.push_back('"');
    if (l.hasCrc) {
        out += ",\"data_crc32\":\"";
        appendHexDigits(out, l.crc, 8, kLowerDigits);
        out.push_back('"');
    }
    appendSrbAndEnd(out, l.srb);
}

void appendEnd(std::string& out, const EndLine& l) {
    appendRequest(out, l.event, l.command, l.adapter, l.target, l.lun, l.cdb, l.cdbLength);
    if (l.hasStatus) {
        appendFields(out, {{",\"status\":", l.status},
                           {",\"host_status\":", l.hostStatus},
                           {",\"target_status\":", l.targetStatus}});
        out += ",\"sense\":\"";
        appendHex(out, l.sense, l.senseLength);
        out.push_back('"');
    }
    appendSrbAndEnd(out, l.srb);
}

// The held lines as text, in order; empties what is held.  Under the lock.
const std::string& heldText() {
    if (gHeldPosts.empty()) return gTraceLines;
    gScratch.clear();
    size_t from = 0;
    for (const HeldPost& h : gHeldPosts) {
        gScratch.append(gTraceLines, from, h.place - from);
        appendPost(gScratch, h);
        from = h.place;
    }
    gScratch.append(gTraceLines, from, std::string::npos);
    gHeldPosts.clear();
    return gScratch;
}

// Writes what is held.  Under the lock, with a trace open.
void writeHeld() {
    const std::string& text = heldText();
    if (!text.empty()) gTrace->write(text);
    gTraceLines.clear();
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
    gTraceOpen.store(true, std::memory_order_release);
    gHeldPosts.reserve(kPostsHeld);
    return true;
}

void closeTrace() {
    std::unique_ptr<core::RecordFile> trace;
    std::string held;
    {
        std::lock_guard<std::mutex> g(gTraceMutex);
        gTraceOpen.store(false, std::memory_order_release);
        trace = std::move(gTrace);
        held = heldText();
        gTraceLines.clear();
    }
    // Outside the lock: writers on other threads never wait for the end.
    if (!trace) return;
    if (!held.empty()) trace->write(held);
    trace->close();
}

void flushTrace() {
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace || (gTraceLines.empty() && gHeldPosts.empty())) return;
    writeHeld();
}

bool traceOn() { return gTraceOpen.load(std::memory_order_acquire); }

void traceEnd(const EndLine& line) {
    // The clock is read without moving it (timeOfDay() would advance the
    // virtual clock).
    const int64_t at = clock::nowMs();
    const int64_t ofDay = clock::timeOfDayMs();
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace) return;
    appendLineStart(gTraceLines, at, ofDay);
    appendEnd(gTraceLines, line);
    if (gTraceLines.size() + gHeldPosts.size() * kPostLineRoom >= kTraceHeld) writeHeld();
}

void tracePost(const PostLine& line) {
    const int64_t at = clock::nowMs();
    const int64_t ofDay = clock::timeOfDayMs();
    std::lock_guard<std::mutex> g(gTraceMutex);
    if (!gTrace) return;
    gHeldPosts.push_back(HeldPost{gTraceLines.size(), at, ofDay, line});
    if (gTraceLines.size() + gHeldPosts.size() * kPostLineRoom >= kTraceHeld) writeHeld();
}

uint32_t crc32(const uint8_t* p, size_t n) { return crc32Update(0, p, n); }

}  // namespace plat::aspi
