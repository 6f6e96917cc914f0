// SPDX-License-Identifier: MIT
// The records' JSON lines read back: one flat object per line.  Standard
// library only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/utf8.h"

namespace support {

// JSON lines: one flat object per line.  String values are unescaped (to
// UTF-8); numbers, true/false/null and arrays are kept as their raw text
// ("[1,24,80,24]").
using JsonRecord = std::map<std::string, std::string>;

namespace detail {

// The parsers here share one cursor, i, passed by reference. This moves it past blanks and may
// leave it at s.size(), so callers test the bound before they read s[i].
inline void skipBlanks(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

// Reads at a given place and leaves the cursor alone; parseString adds the 4 itself.
inline uint32_t hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size()) throw std::runtime_error("JSON: short \\u escape");
    return uint32_t(std::stoul(std::string(s.substr(at, 4)), nullptr, 16));
}

// On entry i is at the opening quote, on return just past the closing one. What is returned has no
// quotes and its escapes are resolved.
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
        // A backslash as the last character leaves i at the end, so the check after the loop
        // reports the string as unterminated.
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
            support::appendUtf8(out, cp);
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
    // In [1,24,80,24],"x":2 the inner commas are met at depth 1 and kept; the comma after the
    // bracket is at depth 0 and ends the value. Brackets and commas inside quotes do not count.
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            // This bracket closes the enclosing object, so it stays unread for parseJsonObject.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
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
        // The first character picks the parser. Since quotes are dropped, "1" and 1 are stored
        // alike, and a key that comes twice keeps its last value.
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

// Empty lines are skipped, and a malformed line throws, so no partial list is returned. A file
// that cannot be opened reads as empty text and gives no records.
inline std::vector<JsonRecord> readJsonLines(const fs::path& path) {
    std::vector<JsonRecord> records;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(parseJsonObject(line));
    return records;
}

inline bool has(const JsonRecord& rec, const std::string& key) { return rec.count(key) != 0; }

// The fallback serves a missing key and an empty value. Text that does not start as a number, such
// as null, makes std::stoll throw; 1.5 gives 1.
inline long long asInt(const JsonRecord& rec, const std::string& key, long long fallback = 0) {
    auto it = rec.find(key);
    return it == rec.end() || it->second.empty() ? fallback : std::stoll(it->second);
}

// A raw array of numbers, "[1,24,80,24]", as its values.
inline std::vector<long long> asIntList(const JsonRecord& rec, const std::string& key) {
    std::vector<long long> values;
    auto it = rec.find(key);
    if (it == rec.end()) return values;
    // Works on a copy, where brackets and commas become blanks for >> to split on. A missing key
    // and [] both give an empty list.
    std::string text = it->second;
    for (char& c : text)
        if (c == '[' || c == ']' || c == ',') c = ' ';
    std::istringstream in(text);
    long long v = 0;
    while (in >> v) values.push_back(v);
    return values;
}

}  // namespace support
