// SPDX-License-Identifier: MIT
// quenda_json_paths: reads one JSON document from standard input with the
// strict reader of json_tree.h and prints every value as PATH=VALUE, one a
// line, for the script tests (tests/system/drive_list_json.bash):
//   drives.0.serial=beaf11     a string, as it is
//   drives.0.id=1              a number
//   drives.0.adapter=null      null, true, false
//   drives.#=2                 the length of an array, then its items
// A document the reader refuses (anything after the value included): one
// line on standard error and exit code 1.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "support/json_tree.h"

namespace {

void print(const std::string& path, const json::Value& v) {
    switch (v.kind) {
    case json::Value::Null: std::cout << path << "=null\n"; break;
    case json::Value::Bool: std::cout << path << "=" << (v.boolean ? "true" : "false") << "\n"; break;
    case json::Value::Number:
        if (std::floor(v.number) == v.number && std::fabs(v.number) < 1e15)
            std::cout << path << "=" << (long long)v.number << "\n";
        else
            std::cout << path << "=" << v.number << "\n";
        break;
    case json::Value::String: std::cout << path << "=" << v.text << "\n"; break;
    case json::Value::Array:
        std::cout << path << ".#=" << v.items.size() << "\n";
        for (size_t i = 0; i < v.items.size(); ++i) print(path + "." + std::to_string(i), v.items[i]);
        break;
    case json::Value::Object:
        for (const auto& [key, member] : v.members) print(path.empty() ? key : path + "." + key, member);
        break;
    }
}

}  // namespace

int main() {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    try {
        print("", json::parse(text));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quenda_json_paths: %s\n", e.what());
        return 1;
    }
    return 0;
}
