// Shared helpers for the scenario tests: run the built binary in a fresh
// directory, capture its exit code and output, and read the records it
// writes (--snapshots screens, --transcript / --trace / --speaker=log: JSON
// lines).  Header only, standard library and POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

}  // namespace scenario
