// SPDX-License-Identifier: MIT
// The run record and the summary at the end; run_record.h says what each
// line holds.
#include "platform/records/run_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/aspi/factory.h"
#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/run_state.h"
#include "platform/aspi/manager.h"
#include "platform/aspi/sim/image_format.h"
#include "platform/aspi/trace.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/cp437.h"
#include "platform/pc/hooks.h"
#include "platform/records/records.h"
#include "platform/services.h"
#include "platform/dos/dos_internal.h"
#include "platform/records/record_file.h"
#include "platform/records/result_reasons.h"

namespace plat::record {
namespace {

// One phase of a drive: consecutive requests of the same kind and outcome
// are one phase with a count (20 WRITE BUFFERs of a download, the TEST UNIT
// READY polls while a cartridge loads).
struct DrivePhase {
    std::string name;
    std::string outcome;  // status, host and target status, sense summary as JSON fields
    int count = 0;
    int64_t firstPostedMs = 0, lastEndedMs = 0;  // the phase took the time between
};

struct Result {
    int id = 0;
    std::string before, after, result, why;
    bool haveAfter = false;
    bool notable = false;  // the reason tells more than the result word
};

struct Record {
    std::unique_ptr<core::RecordFile> file;
    std::string path;
    std::map<std::pair<int, int>, std::string> serials;  // (-a number, ID) -> serial, from the run line
    std::string runId;                                   // on every line
    bool runWritten = false;
    int adapter = 0;  // the program's -a number; 0 until it tells
    bool haveSettings = false;
    std::string imageFile;
    std::vector<std::string> passedOver;  // program words the command line did not know, once each
    int cycle = 0;                        // the current cycle; 0 before the first
    std::map<int, std::string> found;     // id -> identity, this cycle's scan
    bool scanEnded = false;               // this cycle's scan has ended
    std::vector<Result> results;          // this cycle's, in the order decided
    int lastCycleWithResults = 0;
    std::vector<Result> lastResults;                                // of that cycle
    std::map<std::pair<int, int>, std::vector<DrivePhase>> phases;  // (adapter, target)
    std::vector<std::string> heldLines;                             // transport failures before the run line
    bool declined = false;                                          // at the confirmation
    // The same requests one by one, for the reasons; and the one still out.
    std::map<std::pair<int, int>, std::vector<RequestSeen>> requests;
    std::map<std::pair<int, int>, RequestSeen> outstanding;
    bool tapeMode = false, scsiMode = false;
};

std::mutex gMutex;
Record gRecord;
std::vector<aspi::TransportFailure> gNotedFailures;  // of the whole process, under gMutex

std::string quoted(std::string_view s) { return jsonEscape(s); }

std::string hostTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string s = buf;
    if (s.size() > 2) s.insert(s.size() - 2, ":");  // +0100 -> +01:00
    return s;
}

// A fresh run's identifier: 128 random bits in the form of a UUID
// (version 4); the clock and the process where the system gives no random
// bytes.
std::string newRunId() {
    uint8_t b[16] = {};
    if (::getrandom(b, sizeof b, GRND_NONBLOCK) != ssize_t(sizeof b)) {
        const uint64_t t = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        const uint64_t pid = uint64_t(::getpid());
        for (int i = 0; i < 8; ++i) {
            b[i] = uint8_t(t >> (8 * i));
            b[8 + i] = uint8_t(pid >> (8 * i));
        }
    }
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The name of the user the run is made as (its numeric ID when the system
// has no name for it).
std::string userName() {
    const uid_t uid = ::getuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// The file's absolute path with every link followed (the path itself, made
// absolute, when that cannot be done).
std::string absolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

std::string stamp(const char* kind) {
    return std::string("{\"record\":\"") + kind + "\",\"run_id\":" + quoted(gRecord.runId) +
           ",\"time\":" + quoted(hostTime()) + ",\"clock\":" + quoted(core::formatTimeOfDay(clock::timeOfDayMs()));
}

// Writes one line whole and, in a regular file, to the disk; the record is
// opened for appending, so concurrent runs keep their lines apart.  A pipe or
// FIFO that nobody reads never holds the run up (core::RecordFile).
void writeLine(const std::string& body) {
    if (gRecord.file) gRecord.file->write(body + "}\n");
}

// host[:port] of an iSCSI URL (iscsi://[user[%password]@]host[:port]/iqn/lun):
// the record never holds the credentials.
// The host (and port) of an iSCSI URL, never its credentials.
std::string hostOfUrl(std::string_view text) {
    const std::string shown = aspi::iscsi::shownIscsiUrl(text);
    std::string_view url = shown;
    if (url.rfind("iscsi://", 0) == 0) url.remove_prefix(8);
    url = url.substr(0, url.find('/'));
    const size_t at = url.rfind('@');
    if (at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

// A device's place as a transport tells it, an iSCSI URL without its user
// and password.
std::string withoutCredentials(std::string_view where) {
    const size_t scheme = where.find("://");
    if (scheme == std::string_view::npos) return std::string(where);
    const size_t hostStart = scheme + 3;
    const size_t slash = where.find('/', hostStart);
    const size_t at = where.substr(0, slash).rfind('@');
    if (at == std::string_view::npos || at < hostStart) return std::string(where);
    return std::string(where.substr(0, hostStart)) + std::string(where.substr(at + 1));
}

// The devices presented to the program: adapter as -a numbers it, SCSI ID,
// where they are, their nodes and INQUIRY fields.
// serials gets each device's serial number for the drive lines.
std::string deviceFields(std::map<std::pair<int, int>, std::string>& serials) {
    std::string out = ",\"devices\":[";
    bool first = true;
    for (const aspi::FoundDevice& d : aspi::presentedDevices()) {
        out += std::string(first ? "" : ",") + "{\"adapter\":" + std::to_string(d.adapter + 1) +
               ",\"id\":" + std::to_string(d.target) + ",\"where\":" + quoted(withoutCredentials(d.where));
        if (!d.nodes.empty()) out += ",\"nodes\":" + quoted(d.nodes);
        out += ",\"vendor\":" + quoted(d.vendor) + ",\"product\":" + quoted(d.product) +
               ",\"revision\":" + quoted(d.revision);
        if (!d.serial.empty()) out += ",\"serial\":" + quoted(d.serial);
        out += "}";
        if (!d.serial.empty()) serials[{d.adapter + 1, d.target}] = d.serial;
        first = false;
    }
    return out + "]";
}

std::string transportFields() {
    const Options& o = options();
    const bool iscsi = o.aspi.rfind("iscsi:", 0) == 0;
    const std::string chosen = o.aspi == "none"                   ? "none"
                               : aspi::meansSimulatedBus(o)       ? "sim"
                               : o.aspi.empty() || o.aspi == "sg" ? "sg"
                               : iscsi                            ? "iscsi"
                                                                  : aspi::iscsi::shownAspiValue(o.aspi);
    std::string out = ",\"transport\":" + quoted(chosen);
    if (iscsi) {
        out += ",\"hosts\":[";
        bool first = true;
        for (std::string_view url : aspi::iscsi::splitIscsiList(std::string_view(o.aspi).substr(6))) {
            out += (first ? "" : ",") + quoted(hostOfUrl(url));
            first = false;
        }
        out += "]";
    }
    return out;
}

// The image file as the program will open it: size, CRC-32 and what its
// header tells.  Only a regular file is read (a FIFO would lose its data).
std::string imageFields(const std::string& dosName) {
    std::string out = ",\"image\":{\"name\":" + quoted(dosName);
    const dos::ResolvedName where = dos::resolveDosName(dosName, true);
    int fd = where.error == 0 ? ::open(where.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) : -1;
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return out + ",\"found\":false}";
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", unsigned(aspi::crc32(data.data(), data.size())));
    out += ",\"found\":true,\"path\":" + quoted(absolutePath(where.path)) +
           ",\"size\":" + std::to_string(data.size()) + ",\"crc32\":" + quoted(crc) +
           ",\"sha256\":" + quoted(sha256Hex(data.data(), data.size()));
    namespace img = aspi::image;
    if (data.size() >= img::kHeaderLength && std::memcmp(data.data(), img::kMark.data(), img::kMark.size()) == 0) {
        const uint8_t family = data[img::kFamilyAt];
        if (family >= '1' && family <= '3') out += ",\"family\":" + std::to_string(family - '0');
        out += ",\"revision\":" +
               quoted(std::string_view(reinterpret_cast<const char*>(data.data()) + img::kRevisionAt,
                                       img::kRevisionLength));
    }
    return out + "}";
}

std::string failureLine(const aspi::TransportFailure& f) {
    std::string line = stamp("transport") + ",\"kind\":" + quoted(f.kind);
    if (f.adapter >= 0) line += ",\"adapter\":" + std::to_string(f.adapter + 1);
    if (!f.host.empty()) line += ",\"host\":" + quoted(f.host);
    if (!f.target.empty()) line += ",\"target\":" + quoted(f.target);
    line += ",\"reason\":" + quoted(f.reason);
    if (!f.detail.empty()) line += ",\"detail\":" + quoted(f.detail);
    return line;
}

// devices: the "devices" field, asked of the transport before the record's
// lock is taken (the transport may wait for its own threads meanwhile).
// false when the run line was written before, or there is no record; else
// whether the record took it whole.
bool writeRunLine(const std::string& devices) {
    if (gRecord.runWritten || !gRecord.file) return true;
    gRecord.runWritten = true;
    std::string line = stamp("run") + ",\"version\":" + quoted(QUENDA_PACKAGE_VERSION) +
                       ",\"host\":" + quoted(hostName()) + ",\"user\":" + quoted(userName()) + ",\"arguments\":[";
    const auto& args = options().programArgs;
    for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + quoted(args[i]);
    line += "]" + transportFields() + devices;
    if (!gRecord.passedOver.empty()) {
        line += ",\"passed_over\":[";
        for (size_t i = 0; i < gRecord.passedOver.size(); ++i)
            line += (i ? "," : "") + quoted(gRecord.passedOver[i]);
        line += "]";
    }
    if (options().yes) line += ",\"unattended\":true";
    if (gRecord.haveSettings) {
        line += ",\"adapter\":" + std::to_string(gRecord.adapter);
        line += imageFields(gRecord.imageFile);
    }
    writeLine(line);
    if (!gRecord.file->settle()) return false;
    for (const std::string& held : gRecord.heldLines) writeLine(held);
    gRecord.heldLines.clear();
    return true;
}

// The run line could not be written: one line, and the record says nothing
// more of it.
void refuseRun() {
    const int err = gRecord.file->error();
    core::reportLine("quenda: cannot write the record " + gRecord.path + ": " +
                     (err ? std::strerror(err) : "its reader did not take the first line") +
                     "; the run is refused, and nothing but INQUIRY was sent to any drive");
    gRecord.file->reported();
}

// "05-24:00-00": sense key with its flags, ASC, ASCQ and the second byte of
// the sense-key-specific field, as the program's screens show a failure.
std::string senseSummary(const std::vector<uint8_t>& sense) {
    auto at = [&](size_t i) { return i < sense.size() ? sense[i] : uint8_t(0); };
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X-%02X:%02X-%02X", at(2), at(12), at(13), at(16));
    return buf;
}

std::string phaseName(const Phase& p) {
    if (p.command == 4) return "Bus_device_reset";
    if (p.command != 2 || p.cdb.empty()) return "ASPI command " + std::to_string(p.command);
    switch (p.cdb[0]) {
    case 0x00: return "Test_Unit_Ready";
    case 0x01: return "Rewind";
    case 0x12: return "Inquiry";
    case 0x1B: return "Unloading";
    case 0xE0: return "Reprogram start";
    case 0x3B: return p.cdb.size() > 1 && (p.cdb[1] & 0x1F) == 5 ? "Reprogram start" : "Write_Buffer";
    default: {
        char buf[24];
        std::snprintf(buf, sizeof buf, "SCSI_command %02X", p.cdb[0]);
        return buf;
    }
    }
}

std::string phaseOutcome(const Phase& p) {
    if (p.withdrawn) return "\"status\":0,\"withdrawn\":true";
    std::string out = "\"status\":" + std::to_string(p.status);
    if (p.status != aspi::kDone) {
        out += ",\"host_status\":" + std::to_string(p.hostStatus) +
               ",\"target_status\":" + std::to_string(p.targetStatus);
        if (!p.sense.empty()) out += ",\"sense\":" + quoted(senseSummary(p.sense));
    }
    return out;
}

std::string phasesJson(int adapter, int id) {
    std::string out = "[";
    auto it = gRecord.phases.find({adapter - 1, id});
    if (it != gRecord.phases.end()) {
        bool first = true;
        for (const DrivePhase& p : it->second) {
            out += (first ? "{" : ",{") + std::string("\"phase\":") + quoted(p.name) +
                   ",\"count\":" + std::to_string(p.count) + "," + p.outcome +
                   ",\"ms\":" + std::to_string(std::max<int64_t>(0, p.lastEndedMs - p.firstPostedMs)) + "}";
            first = false;
        }
    }
    return out + "]";
}

// The serial number of the drive at ID id of the program's adapter, as the
// run line's devices tell it; empty when not known.
std::string serialOf(int id) {
    auto it = gRecord.serials.find({gRecord.adapter, id});
    return it == gRecord.serials.end() ? std::string() : it->second;
}

void writeDriveLine(const Result& r) {
    if (!gRecord.file) return;
    std::string line = stamp("drive") + ",\"cycle\":" + std::to_string(gRecord.cycle) +
                       ",\"adapter\":" + std::to_string(gRecord.adapter) + ",\"id\":" + std::to_string(r.id);
    if (const std::string serial = serialOf(r.id); !serial.empty()) line += ",\"serial\":" + quoted(serial);
    line += ",\"before\":" + quoted(r.before);
    if (r.haveAfter) line += ",\"after\":" + quoted(r.after);
    line += ",\"phases\":" + phasesJson(gRecord.adapter, r.id) + ",\"result\":" + quoted(r.result) +
            ",\"why\":" + quoted(r.why);
    writeLine(line);
}

// A drive's identity for a line on the terminal: code page 437 glyphs.
std::string glyphs(std::string_view codes) {
    std::string out;
    for (char c : codes) core::appendUtf8(out, core::glyphOf(uint8_t(c)));
    return out;
}

const char* endName(EndKind how) {
    switch (how) {
    case EndKind::Quit: return "quit";
    case EndKind::Program: return gRecord.declined ? "declined" : "early end";
    case EndKind::CtrlBreak: return "Ctrl-Break";
    case EndKind::Signal: return "signal";
    case EndKind::RuntimeError: return "run-time error";
    case EndKind::KeysRanOut: return "keys ran out";
    case EndKind::InternalError: return "internal error";
    case EndKind::NotStarted: return "not started";
    }
    return "unknown";
}

std::string signalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
    }
}

RequestSeen requestSeen(const Phase& p) {
    RequestSeen r;
    r.kind = requestKind(p.command, p.cdb);
    r.opcode = p.cdb.empty() ? 0 : p.cdb[0];
    r.variant = p.cdb.size() > 1 ? p.cdb[1] : 0;
    if (p.cdb.size() >= 6) r.offset = (long long)p.cdb[3] << 16 | (long long)p.cdb[4] << 8 | p.cdb[5];
    r.withdrawn = p.withdrawn;
    r.status = p.status;
    r.hostStatus = p.hostStatus;
    r.targetStatus = p.targetStatus;
    if (!p.withdrawn && !p.sense.empty()) r.sense = senseSummary(p.sense);
    return r;
}

// The reason of a drive's result in this cycle, from its requests.
Reason reasonOf(int id, const std::string& result, ResultBasis basis, const std::string& runEnd) {
    ReasonFacts f;
    f.id = id;
    f.result = result;
    f.basis = basis;
    f.tapeMode = gRecord.tapeMode;
    f.scsiMode = gRecord.scsiMode;
    f.iscsi = options().aspi.rfind("iscsi:", 0) == 0 && !options().rehearse;
    f.runEnd = runEnd;
    f.sessionLost = std::any_of(gNotedFailures.begin(), gNotedFailures.end(), [](const aspi::TransportFailure& t) {
        return t.kind == "session lost" && t.adapter == gRecord.adapter - 1;
    });
    const std::pair<int, int> key{gRecord.adapter - 1, id};
    if (auto it = gRecord.requests.find(key); it != gRecord.requests.end()) f.requests = it->second;
    if (auto it = gRecord.outstanding.find(key); it != gRecord.outstanding.end()) f.requests.push_back(it->second);
    return reasonFor(f);
}

}  // namespace

std::string sha256Hex(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

bool start(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gRecord.file) gRecord.file->close();
    gRecord = Record{};
    gRecord.runId = newRunId();
    if (path.empty()) return true;
    std::string why;
    gRecord.file = core::RecordFile::open(path, "--record=" + path, why, core::RecordFile::Mode::AppendDurable);
    if (!gRecord.file) {
        error = "quenda: cannot write the record " + path + ": " + std::strerror(errno);
        return false;
    }
    gRecord.path = path;
    return true;
}

std::vector<aspi::TransportFailure> notedFailures() {
    std::lock_guard<std::mutex> g(gMutex);
    return gNotedFailures;
}

void noteTransportFailure(const aspi::TransportFailure& failure) {
    std::lock_guard<std::mutex> g(gMutex);
    gNotedFailures.push_back(failure);
    if (!gRecord.file) return;
    const std::string line = failureLine(failure);
    if (gRecord.runWritten)
        writeLine(line);
    else
        gRecord.heldLines.push_back(line);
}

void notePhase(const Phase& phase) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gRecord.cycle == 0) return;  // before the first cycle: nothing to tell
    gRecord.outstanding.erase({phase.adapter, phase.target});
    gRecord.requests[{phase.adapter, phase.target}].push_back(requestSeen(phase));
    auto& list = gRecord.phases[{phase.adapter, phase.target}];
    const std::string name = phaseName(phase), outcome = phaseOutcome(phase);
    if (!list.empty() && list.back().name == name && list.back().outcome == outcome) {
        ++list.back().count;
        list.back().lastEndedMs = phase.endedMs;
        return;
    }
    list.push_back(DrivePhase{name, outcome, 1, phase.postedMs, phase.endedMs});
}

void notePosted(const Phase& phase) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gRecord.cycle == 0) return;
    RequestSeen r = requestSeen(phase);
    r.pending = true;
    gRecord.outstanding[{phase.adapter, phase.target}] = r;
}

std::string summaryLine(int adapter, int id, const std::string& before, bool haveAfter, const std::string& after,
                        const std::string& result, const std::string& why, const std::string& serial) {
    std::string line = "quenda: -a" + std::to_string(adapter) + " ID " + std::to_string(id) + " ";
    if (!serial.empty()) line += "serial " + glyphs(serial) + " ";
    line += before.empty() ? "(not found before)" : glyphs(before);
    if (haveAfter) line += " -> " + (after.empty() ? std::string("(no answer)") : glyphs(after));
    line += ": " + result;
    if (!why.empty()) line += " (" + why + ")";
    return line;
}

int finish(int code, EndKind how, int signal) {
    std::lock_guard<std::mutex> g(gMutex);
    // Only the program's own ends become the result code; every other end
    // keeps its code.
    const bool orderly = how == EndKind::Quit || how == EndKind::Program;
    if (!writeRunLine(",\"devices\":[]")) {  // the manager has stopped
        // Nothing was sent before the settings were known: the run is
        // refused as at the start.
        refuseRun();
        if (orderly) code = 2;
    }
    // Drives the cycle found that got no result: the run ended first.
    for (const auto& [id, identity] : gRecord.found) {
        bool decided = false;
        for (const Result& r : gRecord.results) decided = decided || r.id == id;
        if (decided) continue;
        Result r;
        r.id = id;
        r.before = identity;
        r.result = "unfinished";
        std::string ended = endName(how);
        if (how == EndKind::Signal) ended += " (" + signalName(signal) + ")";
        const Reason reason = reasonOf(id, r.result, ResultBasis::IdentitySame, ended);
        r.why = reason.text;
        r.notable = reason.notable;
        gRecord.results.push_back(r);
        writeDriveLine(r);
    }
    if (!gRecord.results.empty()) {
        gRecord.lastCycleWithResults = gRecord.cycle;
        gRecord.lastResults = gRecord.results;
    }

    // Under --exit-status=results a record not written whole is no good end
    // either: the site's evidence is missing.
    const bool results = orderly && code != 2 && options().exitStatus == ExitStatus::Results;
    std::vector<std::string> notWhole = core::recordsNotWhole();
    if (results) {
        bool allGood = gRecord.cycle > 0 && !gRecord.results.empty();
        for (const Result& r : gRecord.results) allGood = allGood && r.result == "Good";
        if (gRecord.file && !gRecord.file->whole()) allGood = false;
        code = allGood && notWhole.empty() ? 0 : 1;
    }

    std::string end = stamp("end") + ",\"exit_code\":" + std::to_string(code) + ",\"how\":" + quoted(endName(how));
    if (how == EndKind::Signal) end += ",\"signal\":" + quoted(signalName(signal));
    end += ",\"cycles\":" + std::to_string(gRecord.cycle);
    writeLine(end);

    // The summary: the words passed over, then the drives of the last
    // cycle, or of the last one that gave results when a later one ended
    // before any.
    for (const std::string& word : gRecord.passedOver) core::reportLine("quenda: passed over: " + word);
    if (how == EndKind::Program && gRecord.declined)
        std::fprintf(stderr, "quenda: declined at the confirmation: nothing was sent to any drive\n");
    if (gRecord.cycle > 0 && gRecord.results.empty()) {
        if (gRecord.scanEnded)
            std::fprintf(stderr, "quenda: cycle %d: no drive found\n", gRecord.cycle);
        else
            std::fprintf(stderr, "quenda: cycle %d: the run ended during the scan, before any drive took part\n",
                         gRecord.cycle);
    }
    if (gRecord.lastCycleWithResults && gRecord.lastCycleWithResults != gRecord.cycle)
        std::fprintf(stderr, "quenda: cycle %d:\n", gRecord.lastCycleWithResults);
    std::vector<Result> shown = gRecord.lastResults;
    std::stable_sort(shown.begin(), shown.end(), [](const Result& a, const Result& b) { return a.id < b.id; });
    for (const Result& r : shown) {
        // Good and Changeless say enough unless the reason tells of more.
        const bool plain = (r.result == "Good" || r.result == "Changeless") && !r.notable;
        std::fprintf(stderr, "%s\n",
                     core::shownText(summaryLine(gRecord.adapter, r.id, r.before, r.haveAfter, r.after, r.result,
                                                 plain ? std::string() : r.why, serialOf(r.id)))
                         .c_str());
    }
    if (gRecord.file) {
        std::fprintf(stderr, "quenda: run record: %s\n", core::shownText(gRecord.path).c_str());
        std::fflush(stderr);
        gRecord.file->close();  // a record not written whole: one more line
        if (!gRecord.file->whole()) {
            notWhole.push_back("--record=" + gRecord.path);
            if (results) code = 1;
        }
        gRecord.file.reset();
    }
    if (results && !notWhole.empty()) {
        std::string files;
        for (const std::string& option : notWhole) files += (files.empty() ? "" : ", ") + option;
        std::fprintf(stderr, "quenda: exit code 1: not written whole: %s\n", core::shownText(files).c_str());
    }
    std::fflush(stderr);
    return code;
}

}  // namespace plat::record

namespace plat {

void noteRunSettings(int adapter, std::string_view imageFile) {
    bool wanted, recorded;
    {
        std::lock_guard<std::mutex> g(record::gMutex);
        recorded = record::gRecord.file != nullptr;
        wanted = recorded && !record::gRecord.runWritten;
    }
    std::map<std::pair<int, int>, std::string> serials;
    const std::string devices = wanted ? record::deviceFields(serials) : std::string();
    // Without a record the summary still names the drives' serial numbers
    // where the transport knows them without asking.
    for (int id = 0; !recorded && id <= 6; ++id)
        if (std::string serial = aspi::knownSerial(adapter - 1, id); !serial.empty())
            serials[{adapter, id}] = std::move(serial);
    std::lock_guard<std::mutex> g(record::gMutex);
    if (wanted || !recorded) record::gRecord.serials = std::move(serials);
    record::gRecord.adapter = adapter;
    record::gRecord.imageFile = std::string(imageFile);
    record::gRecord.haveSettings = true;
    if (!record::writeRunLine(devices)) {
        // The record is the site's evidence: without it nothing is sent.
        record::refuseRun();
        throw ProgramExit{2, EndKind::NotStarted};
    }
}

void noteDeclined() {
    std::lock_guard<std::mutex> g(record::gMutex);
    record::gRecord.declined = true;
}

void notePassedOver(std::string_view word) {
    std::lock_guard<std::mutex> g(record::gMutex);
    auto& words = record::gRecord.passedOver;
    if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
}

void noteRunModes(bool tapeMode, bool scsiMode) {
    std::lock_guard<std::mutex> g(record::gMutex);
    record::gRecord.tapeMode = tapeMode;
    record::gRecord.scsiMode = scsiMode;
}

void noteCycle(int cycle) {
    std::lock_guard<std::mutex> g(record::gMutex);
    auto& r = record::gRecord;
    if (!r.results.empty()) {
        r.lastCycleWithResults = r.cycle;
        r.lastResults = r.results;
    }
    r.cycle = cycle;
    r.found.clear();
    r.scanEnded = false;
    r.results.clear();
    r.phases.clear();
    r.requests.clear();
    r.outstanding.clear();
}

void noteDriveFound(int id, std::string_view identity) {
    std::lock_guard<std::mutex> g(record::gMutex);
    record::gRecord.found[id] = std::string(identity);
}

void noteScanEnded() {
    std::lock_guard<std::mutex> g(record::gMutex);
    record::gRecord.scanEnded = true;
}

void noteDriveResult(const DriveResult& result) {
    std::lock_guard<std::mutex> g(record::gMutex);
    record::Result r;
    r.id = result.id;
    r.before = std::string(result.before);
    r.haveAfter = result.haveAfter;
    r.after = std::string(result.after);
    r.result = std::string(result.result);
    const record::Reason reason = record::reasonOf(result.id, r.result, result.basis, "");
    r.why = reason.text;
    r.notable = reason.notable;
    record::gRecord.results.push_back(r);
    record::writeDriveLine(r);
}

}  // namespace plat
