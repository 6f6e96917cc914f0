// SPDX-License-Identifier: MIT
// A run record (--record) read back line by line with the strict JSON
// reader, for the tests that check what a run recorded.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_tree.h"

namespace support {

// Every line of a record's text from line skip + 1 on, each read strictly:
// a line that is not one JSON value fails the test (and is left out), and so
// does a text whose last line has no end.
inline std::vector<json::Value> strictLines(const std::string& text, size_t skip = 0) {
    std::vector<json::Value> lines;
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "the record's last line is not whole";
    }
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (n++ < skip) continue;
        try {
            lines.push_back(json::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "record line " << n << " does not read (" << e.what() << "): " << line;
        }
    }
    return lines;
}

inline std::vector<json::Value> readRecord(const std::filesystem::path& path) {
    return strictLines(readFile(path));
}

// The lines of one kind ("run", "drive", "transport", "end"), in order.
inline std::vector<json::Value> linesOf(const std::vector<json::Value>& record, const std::string& kind) {
    std::vector<json::Value> out;
    for (const auto& l : record)
        if (l["record"].text == kind) out.push_back(l);
    return out;
}

}  // namespace support
