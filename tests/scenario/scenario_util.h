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

namespace scenario {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "quenda-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // Make everything writable again so that read-only fixtures go too.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path file(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

struct RunResult {
    int exitCode = -1;     // the exit status; 128 + signal when killed by one
    bool timedOut = false; // killed after the time limit
    std::string out;       // standard output
    std::string err;       // standard error
};

struct RunOptions {
    fs::path cwd;                // where the program runs (default: the caller's directory)
    bool haveStdin = false;      // stdin from stdinText; otherwise /dev/null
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
    std::string time;    // HH:MM:SS.hh
    std::string reason;  // key, line or end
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
// JSON lines: one flat object per line.  String values are unescaped (to
// UTF-8); numbers, true/false/null and arrays are kept as their raw text
// ("[1,24,80,24]").
using JsonRecord = std::map<std::string, std::string>;

namespace detail {

inline void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

inline void skipBlanks(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

inline uint32_t hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size()) throw std::runtime_error("JSON: short \\u escape");
    return uint32_t(std::stoul(std::string(s.substr(at, 4)), nullptr, 16));
}

inline std::string parseString(std::string_view s, size_t& i) {
    if (s[i] != '"') throw std::runtime_error("JSON: string expected");
    ++i;
    std::string out;
    while (i < s.size() && s[i] != '"') {
        const char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) break;
        const char e = s[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                uint32_t cp = hex4(s, i);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    const uint32_t low = hex4(s, i + 2);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                appendUtf8(out, cp);
                break;
            }
            default: out += e; break;  // \" \\ \/
        }
    }
    if (i >= s.size()) throw std::runtime_error("JSON: unterminated string");
    ++i;
    return out;
}

// A value that is not a string: up to the comma or brace that ends it, with
// brackets balanced.
inline std::string rawValue(std::string_view s, size_t& i) {
    const size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) break;
    }
    std::string v(s.substr(start, i - start));
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

}  // namespace detail

inline JsonRecord parseJsonObject(std::string_view s) {
    JsonRecord rec;
    size_t i = 0;
    detail::skipBlanks(s, i);
    if (i >= s.size() || s[i] != '{') throw std::runtime_error("JSON: object expected");
    ++i;
    for (;;) {
        detail::skipBlanks(s, i);
        if (i < s.size() && s[i] == '}') break;
        const std::string key = detail::parseString(s, i);
        detail::skipBlanks(s, i);
        if (i >= s.size() || s[i] != ':') throw std::runtime_error("JSON: ':' expected");
        ++i;
        detail::skipBlanks(s, i);
        rec[key] = (i < s.size() && s[i] == '"') ? detail::parseString(s, i) : detail::rawValue(s, i);
        detail::skipBlanks(s, i);
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') break;
        throw std::runtime_error("JSON: ',' or '}' expected");
    }
    return rec;
}

inline std::vector<JsonRecord> readJsonLines(const fs::path& path) {
    std::vector<JsonRecord> records;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(parseJsonObject(line));
    return records;
}

inline bool has(const JsonRecord& rec, const std::string& key) { return rec.count(key) != 0; }

inline long long asInt(const JsonRecord& rec, const std::string& key, long long fallback = 0) {
    auto it = rec.find(key);
    return it == rec.end() || it->second.empty() ? fallback : std::stoll(it->second);
}

// A raw array of numbers, "[1,24,80,24]", as its values.
inline std::vector<long long> asIntList(const JsonRecord& rec, const std::string& key) {
    std::vector<long long> values;
    auto it = rec.find(key);
    if (it == rec.end()) return values;
    std::string text = it->second;
    for (char& c : text)
        if (c == '[' || c == ']' || c == ',') c = ' ';
    std::istringstream in(text);
    long long v = 0;
    while (in >> v) values.push_back(v);
    return values;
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
    long long at = 0;          // milliseconds of clock time since the run began
    std::string event;         // post, complete, withdraw, ...
    int command = -1;          // ASPI command: 0 inquiry, 2 SCSI command, 4 reset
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
// --transcript: every text written to the screen, every line end and every
// window clear, with the window, cursor and attribute at that moment.
struct TextRecord {
    enum Kind { Text, LineEnd, Clear };
    long long at = 0;
    Kind kind = Text;
    int window[4] = {1, 1, 80, 25};  // left, top, right, bottom
    int column = 1, row = 1;         // the cursor before the write
    int attr = 7;                    // blink << 7 | background << 4 | text colour
    std::string text;                // Kind Text only

    bool inWindow(int left, int top, int right, int bottom) const {
        return window[0] == left && window[1] == top && window[2] == right && window[3] == bottom;
    }
};

inline std::vector<TextRecord> readTranscript(const fs::path& path) {
    std::vector<TextRecord> records;
    for (const auto& rec : readJsonLines(path)) {
        TextRecord r;
        r.at = asInt(rec, "at");
        const auto w = asIntList(rec, "window");
        for (size_t i = 0; i < 4 && i < w.size(); ++i) r.window[i] = int(w[i]);
        const auto c = asIntList(rec, "cursor");
        if (c.size() == 2) {
            r.column = int(c[0]);
            r.row = int(c[1]);
        }
        r.attr = int(asInt(rec, "attr", 7));
        if (rec.count("clear")) r.kind = TextRecord::Clear;
        else if (rec.count("eol")) r.kind = TextRecord::LineEnd;
        else r.text = rec.count("text") ? rec.at("text") : "";
        records.push_back(std::move(r));
    }
    return records;
}

// The 80x25 screen rebuilt from transcript records, as the console writes
// it: text at the cursor, wrapping at the window's right edge, a line end or
// wrap on the window's last row scrolling the window up.  Glyphs are kept
// as the UTF-8 text the transcript gives, one per cell.
class ScreenReplay {
public:
    ScreenReplay() {
        for (auto& row : cells_)
            for (auto& cell : row) cell = Cell{" ", 7};
    }

    void apply(const TextRecord& r) {
        left_ = r.window[0];
        top_ = r.window[1];
        right_ = r.window[2];
        bottom_ = r.window[3];
        col_ = r.column;
        row_ = r.row;
        switch (r.kind) {
            case TextRecord::Clear:
                for (int y = top_; y <= bottom_; ++y)
                    for (int x = left_; x <= right_; ++x) at(x, y) = Cell{" ", r.attr};
                break;
            case TextRecord::LineEnd: lineFeed(r.attr); break;
            case TextRecord::Text:
                for (size_t i = 0; i < r.text.size();) {
                    size_t n = 1;
                    const auto lead = static_cast<unsigned char>(r.text[i]);
                    if (lead >= 0xF0) n = 4;
                    else if (lead >= 0xE0) n = 3;
                    else if (lead >= 0xC0) n = 2;
                    at(col_, row_) = Cell{r.text.substr(i, n), r.attr};
                    i += n;
                    if (++col_ > right_) lineFeed(r.attr);
                }
                break;
        }
    }

    // Screen row (1-25), columns first to last (inclusive), trailing blanks cut.
    std::string text(int row, int first = 1, int last = 80) const {
        std::string out;
        for (int x = first; x <= last; ++x) out += cells_[size_t(row - 1)][size_t(x - 1)].glyph;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    int attr(int column, int row) const { return cells_[size_t(row - 1)][size_t(column - 1)].attr; }

private:
    struct Cell {
        std::string glyph;
        int attr = 7;
    };
    Cell& at(int x, int y) { return cells_[size_t(y - 1)][size_t(x - 1)]; }
    void lineFeed(int attr) {
        col_ = left_;
        if (row_ < bottom_) {
            ++row_;
            return;
        }
        for (int y = top_; y < bottom_; ++y)
            for (int x = left_; x <= right_; ++x) at(x, y) = at(x, y + 1);
        for (int x = left_; x <= right_; ++x) at(x, bottom_) = Cell{" ", attr};
    }

    Cell cells_[25][80];
    int left_ = 1, top_ = 1, right_ = 80, bottom_ = 25, col_ = 1, row_ = 1;
};

// The screen after all records.
inline ScreenReplay replayAll(const std::vector<TextRecord>& records) {
    ScreenReplay screen;
    for (const auto& r : records) screen.apply(r);
    return screen;
}

// What one screen row (columns first to last) showed over the run: each
// distinct content in turn with the time it appeared, trailing blanks cut,
// without repeats.  A person watching the row saw these texts, in this
// order; a clear shows as a blank (or partly blank) state of its own.
struct RowState {
    long long at = 0;
    std::string text;
};

inline std::vector<RowState> rowTimeline(const std::vector<TextRecord>& records, int row, int first = 1,
                                         int last = 80) {
    std::vector<RowState> timeline;
    ScreenReplay screen;
    std::string shown = screen.text(row, first, last);
    for (const auto& r : records) {
        screen.apply(r);
        std::string now = screen.text(row, first, last);
        if (now != shown) {
            timeline.push_back(RowState{r.at, now});
            shown = std::move(now);
        }
    }
    return timeline;
}

inline std::vector<std::string> rowHistory(const std::vector<TextRecord>& records, int row, int first = 1,
                                           int last = 80) {
    std::vector<std::string> history;
    for (auto& state : rowTimeline(records, row, first, last)) history.push_back(std::move(state.text));
    return history;
}

// The first moment at or after index from at which the timeline shows text;
// timeline.size() when it never does.
inline size_t findState(const std::vector<RowState>& timeline, std::string_view text, size_t from = 0) {
    for (size_t i = from; i < timeline.size(); ++i)
        if (timeline[i].text == text) return i;
    return timeline.size();
}

// Whether the history of a row holds this exact text at some moment.
inline bool rowShowed(const std::vector<std::string>& history, std::string_view text) {
    for (const auto& h : history)
        if (h == text) return true;
    return false;
}

// The texts written, in order, without the line ends and clears.
inline std::vector<std::string> texts(const std::vector<TextRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.kind == TextRecord::Text) out.push_back(r.text);
    return out;
}

// The index of the first text record at or after from whose text equals
// text; records.size() when there is none.
inline size_t findText(const std::vector<TextRecord>& records, std::string_view text, size_t from = 0) {
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].kind == TextRecord::Text && records[i].text == text) return i;
    return records.size();
}

inline size_t countText(const std::vector<TextRecord>& records, std::string_view text) {
    size_t n = 0;
    for (const auto& r : records)
        if (r.kind == TextRecord::Text && r.text == text) ++n;
    return n;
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
    std::vector<std::string> args{"--family", std::to_string(family), "--revision", revision, "--output",
                                  path.string()};
    if (size > 0) {
        args.push_back("--size");
        args.push_back(std::to_string(size));
    }
    const RunResult r = runBinary(QUENDA_MKIMAGE, args);
    return r.exitCode == 0 && fs::exists(path);
}
#endif

}  // namespace scenario
