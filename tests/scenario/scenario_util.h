// SPDX-License-Identifier: MIT
// Shared helpers for the scenario tests: run the built binary in a fresh
// directory, capture its exit code and output, and read the records it
// writes (--snapshots screens, --transcript / --trace / --speaker=log: JSON
// lines).  Header only, standard library and POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/json_lines.h"
#include "support/transcript.h"

namespace scenario {

namespace fs = std::filesystem;
using namespace support;  // files, JSON lines, the transcript and its replay

struct RunResult {
    int exitCode = -1;      // the exit status; 128 + signal when killed by one
    bool timedOut = false;  // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunOptions {
    fs::path cwd;            // where the program runs (default: the caller's directory)
    bool haveStdin = false;  // stdin from stdinText; otherwise /dev/null
    std::string stdinText;
    int timeoutSeconds = 120;
};

// Runs binary with args; output is captured in files outside cwd, so that a
// test can compare cwd's contents before and after.
inline RunResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                           const RunOptions& options = {}) {
    TempDir capture;
    const fs::path outPath = capture.file("stdout"), errPath = capture.file("stderr"),
                   inPath = capture.file("stdin");
    if (options.haveStdin) writeFile(inPath, options.stdinText);

    std::vector<std::string> argvStore{binary};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        const int in = open(options.haveStdin ? inPath.c_str() : "/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }

    RunResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

#ifdef QUENDA_BINARY
// The built program, run in dir.
inline RunResult runQuenda(const std::vector<std::string>& args, const fs::path& dir, RunOptions options = {}) {
    options.cwd = dir;
    return runBinary(QUENDA_BINARY, args, options);
}
#endif

// ---------------------------------------------------------------------------
// --snapshots: a header line "=== <n> <HH:MM:SS.hh> <reason> ===" and the 25
// screen rows (UTF-8, trailing blanks cut), for every key wait and the end.
struct Screen {
    int number = 0;
    std::string time;               // HH:MM:SS.hh
    std::string reason;             // key, line or end
    std::vector<std::string> rows;  // rows[0] is screen row 1; always 25 entries

    const std::string& row(int screenRow) const { return rows.at(size_t(screenRow - 1)); }
};

inline std::vector<Screen> readSnapshots(const fs::path& path) {
    std::vector<Screen> screens;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) != 0) continue;
        Screen s;
        std::istringstream header(line.substr(4));
        header >> s.number >> s.time >> s.reason;
        for (int r = 0; r < 25; ++r) {
            std::string row;
            if (!std::getline(in, row)) row.clear();
            s.rows.push_back(row);
        }
        screens.push_back(std::move(s));
    }
    return screens;
}

// ---------------------------------------------------------------------------
// CRC-32 (the IEEE polynomial, as zlib computes it): the trace gives the
// data of every data-out request as its data_crc32.
inline uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Bytes of a hexadecimal text ("3B02000000") as numbers.
inline std::vector<uint8_t> bytesOfHex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// ---------------------------------------------------------------------------
// --trace: one record per ASPI request event.
struct TraceEvent {
    long long at = 0;   // milliseconds of clock time since the run began
    std::string event;  // post, complete, withdraw, ...
    int command = -1;   // ASPI command: 0 inquiry, 2 SCSI command, 4 reset
    int adapter = -1, target = -1;
    std::vector<uint8_t> cdb;  // empty for requests other than SCSI commands
    long long length = 0;      // data length (post)
    std::string direction;     // in, out, none (post)
    std::string dataCrc;       // data_crc32 of a data-out post, lower-case hex
    int status = -1;           // ASPI status (complete)
    std::string sense;         // sense bytes in hex (complete)

    int opcode() const { return cdb.empty() ? -1 : cdb[0]; }
    bool isPost() const { return event == "post"; }
    bool isComplete() const { return event == "complete"; }
    bool isScsi(int op) const { return command == 2 && opcode() == op; }
    // WRITE BUFFER (10): mode, 24-bit buffer offset and parameter list length.
    int writeBufferMode() const { return cdb.size() >= 10 && cdb[0] == 0x3B ? (cdb[1] & 0x1F) : -1; }
    long long writeBufferOffset() const {
        return cdb.size() >= 10 ? ((long long)cdb[3] << 16 | (long long)cdb[4] << 8 | cdb[5]) : -1;
    }
    long long writeBufferLength() const {
        return cdb.size() >= 10 ? ((long long)cdb[6] << 16 | (long long)cdb[7] << 8 | cdb[8]) : -1;
    }
};

inline std::vector<TraceEvent> readTrace(const fs::path& path) {
    std::vector<TraceEvent> events;
    for (const auto& rec : readJsonLines(path)) {
        TraceEvent e;
        e.at = asInt(rec, "at");
        e.event = rec.count("event") ? rec.at("event") : "";
        e.command = int(asInt(rec, "command", -1));
        e.adapter = int(asInt(rec, "adapter", -1));
        e.target = int(asInt(rec, "target", -1));
        if (rec.count("cdb")) e.cdb = bytesOfHex(rec.at("cdb"));
        e.length = asInt(rec, "length");
        e.direction = rec.count("direction") ? rec.at("direction") : "";
        e.dataCrc = rec.count("data_crc32") ? rec.at("data_crc32") : "";
        e.status = int(asInt(rec, "status", -1));
        e.sense = rec.count("sense") ? rec.at("sense") : "";
        events.push_back(std::move(e));
    }
    return events;
}

// The posts of SCSI commands (ASPI command 2) to one target, in order.
inline std::vector<TraceEvent> scsiPostsTo(const std::vector<TraceEvent>& trace, int target) {
    std::vector<TraceEvent> out;
    for (const auto& e : trace)
        if (e.isPost() && e.command == 2 && e.target == target) out.push_back(e);
    return out;
}

// ---------------------------------------------------------------------------
// --speaker=log:FILE: one record per tone.
struct Tone {
    long long at = 0;  // milliseconds since the run began
    int hz = 0;
    int ms = 0;
};

inline std::vector<Tone> readTones(const fs::path& path) {
    std::vector<Tone> tones;
    for (const auto& rec : readJsonLines(path))
        tones.push_back(Tone{asInt(rec, "at"), int(asInt(rec, "hz")), int(asInt(rec, "ms"))});
    return tones;
}

inline std::vector<int> frequencies(const std::vector<Tone>& tones) {
    std::vector<int> out;
    for (const auto& t : tones) out.push_back(t.hz);
    return out;
}

// ---------------------------------------------------------------------------
// The state of a directory: for every entry (recursively) its kind, mode,
// size, contents, DOS attribute extended attribute, and the mode, owner and
// times of the file it leads to (a link's target too, wherever it lies), so
// that a test can prove that a run changed nothing it should not.  The
// access time is left out: reading a file may move it.
struct EntryState {
    bool directory = false;
    fs::perms perms = fs::perms::none;
    std::string contents;  // files only
    std::string dosAttr;   // user.DOSATTRIB when set
    mode_t fileMode = 0;   // of the entry, links followed
    uid_t owner = 0;
    gid_t group = 0;
    long long modifiedNs = 0, changedNs = 0;  // modification and status change times
    bool operator==(const EntryState&) const = default;
};
using DirectoryState = std::map<std::string, EntryState>;

inline std::string readDosAttrXattr(const fs::path& path) {
    char buf[64];
    const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Gives a file an exact DOS attribute byte where the file system keeps user
// extended attributes (docs/dos-files.md); false where it cannot.
inline bool setDosAttrXattr(const fs::path& path, int attr) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "0x%x", attr);
    return setxattr(path.c_str(), "user.DOSATTRIB", text, size_t(n) + 1, 0) == 0;
}

inline DirectoryState captureDirectory(const fs::path& dir) {
    DirectoryState state;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        EntryState e;
        e.directory = entry.is_directory();
        e.perms = entry.symlink_status().permissions();
        if (entry.is_regular_file()) e.contents = readFile(entry.path());
        e.dosAttr = readDosAttrXattr(entry.path());
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0) {
            e.fileMode = st.st_mode;
            e.owner = st.st_uid;
            e.group = st.st_gid;
            e.modifiedNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            e.changedNs = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
        }
        state[entry.path().lexically_relative(dir).string()] = std::move(e);
    }
    return state;
}

// The names whose state differs between before and after (added, removed or
// changed), each with a short reason.
inline std::vector<std::string> directoryChanges(const DirectoryState& before, const DirectoryState& after) {
    std::vector<std::string> changes;
    for (const auto& [name, b] : before) {
        auto it = after.find(name);
        if (it == after.end()) {
            changes.push_back(name + ": removed");
            continue;
        }
        const auto& a = it->second;
        if (a.directory != b.directory) changes.push_back(name + ": kind changed");
        if (a.contents != b.contents) changes.push_back(name + ": contents changed");
        if (a.perms != b.perms || a.fileMode != b.fileMode) changes.push_back(name + ": mode changed");
        if (a.owner != b.owner || a.group != b.group) changes.push_back(name + ": owner changed");
        if (a.modifiedNs != b.modifiedNs || a.changedNs != b.changedNs)
            changes.push_back(name + ": times changed");
        if (a.dosAttr != b.dosAttr) changes.push_back(name + ": DOS attributes changed");
    }
    for (const auto& [name, a] : after)
        if (!before.count(name)) changes.push_back(name + ": added");
    return changes;
}

// ---------------------------------------------------------------------------
// Directory changes that a run made and that are not in allowed ("name:
// reason" texts as directoryChanges gives them).
inline std::vector<std::string> unexpectedChanges(const DirectoryState& before, const DirectoryState& after,
                                                  const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& change : directoryChanges(before, after)) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || a == change;
        if (!ok) out.push_back(change);
    }
    return out;
}

// ---------------------------------------------------------------------------
// A run with every record: the binary headless (--screen=none) on the
// virtual clock and the simulated bus, its snapshots, transcript, trace and
// tone log written outside the directory it runs in.
struct RecordedRun {
    RunResult result;
    std::vector<Screen> screens;
    std::vector<TextRecord> transcript;
    std::vector<TraceEvent> trace;
    std::vector<Tone> tones;

    // The last snapshot taken at a key wait (or at the end) whose row shows text.
    const Screen* lastScreenShowing(int screenRow, std::string_view text) const {
        for (auto it = screens.rbegin(); it != screens.rend(); ++it)
            if (it->row(screenRow).find(text) != std::string::npos) return &*it;
        return nullptr;
    }
};

#ifdef QUENDA_BINARY
inline RecordedRun runRecorded(const std::vector<std::string>& platformArgs,
                               const std::vector<std::string>& programArgs, const fs::path& dir,
                               int timeoutSeconds = 120) {
    TempDir records;
    const auto snapshots = records.file("snapshots.txt"), transcript = records.file("transcript.jsonl"),
               trace = records.file("trace.jsonl"), tones = records.file("tones.jsonl");
    std::vector<std::string> args{"--screen=none",
                                  "--clock=virtual",
                                  "--aspi=sim",
                                  "--snapshots=" + snapshots.string(),
                                  "--transcript=" + transcript.string(),
                                  "--trace=" + trace.string(),
                                  "--speaker=log:" + tones.string()};
    args.insert(args.end(), platformArgs.begin(), platformArgs.end());
    args.push_back("--");
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    RecordedRun run;
    run.result = runQuenda(args, dir, options);
    run.screens = readSnapshots(snapshots);
    run.transcript = readTranscript(transcript);
    run.trace = readTrace(trace);
    run.tones = readTones(tones);
    return run;
}
#endif

#ifdef QUENDA_MKIMAGE
// A firmware image made by quenda-mkimage (docs/image-format.md); size 0
// gives the family's full size.  false when the tool failed.
inline bool makeImage(const fs::path& path, int family, const std::string& revision, long long size = 0) {
    std::vector<std::string> args{"--family", std::to_string(family), "--revision", revision,
                                  "--output", path.string()};
    if (size > 0) {
        args.push_back("--size");
        args.push_back(std::to_string(size));
    }
    const RunResult r = runBinary(QUENDA_MKIMAGE, args);
    return r.exitCode == 0 && fs::exists(path);
}
#endif

}  // namespace scenario
