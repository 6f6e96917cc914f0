// SPDX-License-Identifier: MIT
// A strict JSON reader for the tests that check a record line by line:
// a whole line must be one JSON value (objects, arrays, strings, numbers,
// true, false, null) with nothing after it, or it is refused.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace json {

// One node of the parsed tree. kind tells which of the other fields holds the value; the rest keep
// their defaults. A node owns its children, so copying one copies the whole subtree.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;              // Array
    std::map<std::string, Value> members;  // Object

    // True also for a member whose value is null, which operator[] alone cannot tell from a
    // missing one.
    bool has(const std::string& key) const { return kind == Object && members.count(key) != 0; }
    // The member key; a Null value when there is none.
    const Value& operator[](const std::string& key) const {
        // Static, so the reference returned stays valid after the call. As a Null value has no
        // members, a chained lookup such as v["a"]["b"] also ends here when "a" is missing.
        static const Value none;
        auto it = members.find(key);
        return it == members.end() ? none : it->second;
    }
    // Cuts toward zero: 2.9 gives 2. A parsed value of another kind gives 0, the default of
    // number.
    long long integer() const { return (long long)number; }
};

namespace detail {

// A recursive descent reader for one document. Its methods share the cursor i_, and each leaves it
// just past what it has consumed, so the next can go on from there. Errors leave by exception,
// with no partial tree returned.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Blanks may follow the value, but nothing else. The cursor is not reset, so a reader serves
    // for one call.
    Value document() {
        Value v = value();
        blanks();
        if (i_ != s_.size()) fail("text after the value");
        return v;
    }

private:
    // The place is the cursor's offset from 0, which is often one past the offending character
    // because many reads advance first.
    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error("JSON at " + std::to_string(i_) + ": " + why);
    }
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Moves the cursor only on a match, so value() can try one word after another at the same
    // place. It does not look at what follows: truex matches true, and the x is refused later.
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Consumes the four digits, either case. The length check up front lets the loop read without
    // testing the bound; each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9.
    unsigned hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }
    std::string string() {
        if (i_ >= s_.size() || s_[i_] != '"') fail("string expected");
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            const char c = s_[i_++];
            if (c == '"') return out;
            // Where char is signed, bytes of 0x80 and above are negative; without the cast, UTF-8
            // text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated escape");
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (!word("\\u")) fail("lone surrogate");
                    const unsigned low = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                support::appendUtf8(out, cp);
                break;
            }
            default: fail("bad escape");
            }
        }
    }
    // Calls itself for every member and item, so the call stack grows with the nesting of the
    // document.
    Value value() {
        blanks();
        if (i_ >= s_.size()) fail("value expected");
        Value v;
        const char c = s_[i_];
        if (c == '{') {
            v.kind = Value::Object;
            ++i_;
            blanks();
            // The empty object is handled before the loop, which demands a key each time round.
            // That is why {"a":1,} is refused: after the comma, string() finds no quote.
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return v;
            }
            for (;;) {
                blanks();
                std::string key = string();
                blanks();
                if (i_ >= s_.size() || s_[i_] != ':') fail("':' expected");
                ++i_;
                // Tested before the value is read, since the assignment below would silently
                // replace the first one.
                if (v.members.count(key)) fail("key \"" + key + "\" twice");
                v.members[key] = value();
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == '}') {
                    ++i_;
                    return v;
                }
                fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++i_;
            blanks();
            // As with objects, only an empty array may close here; in [1,] the value() call after
            // the comma meets the bracket and fails.
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == ']') {
                    ++i_;
                    return v;
                }
                fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            v.text = string();
            return v;
        }
        if (word("true")) {
            v.kind = Value::Bool;
            v.boolean = true;
            return v;
        }
        if (word("false")) {
            v.kind = Value::Bool;
            return v;
        }
        // A new Value is Null already, so there is nothing to set.
        if (word("null")) return v;
        // A number: -?digits[.digits][e[+-]digits]
        const size_t start = i_;
        // The cursor is still on the character checked at the top, as a failed word() does not
        // move it. Anything that is no other kind of value gets here too and ends as "digits
        // expected".
        if (s_[i_] == '-') ++i_;
        auto digits = [&] {
            const size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            // At least one digit is required in each part, which refuses a lone minus sign, 1. and
            // 1e as well as .5.
            if (i_ == from) fail("digits expected");
        };
        digits();
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            digits();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            digits();
        }
        v.kind = Value::Number;
        // std::strtod needs a terminated string, which a view does not promise, hence the copy.
        // The syntax has been checked above, so no end pointer is asked for.
        v.number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
        return v;
    }

    // Only a view: the text must outlive the reader. The finished Value holds its own copies of
    // the strings.
    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace detail

// Throws std::runtime_error naming the place when text is not one JSON value.
inline Value parse(std::string_view text) { return detail::Reader(text).document(); }

}  // namespace json
