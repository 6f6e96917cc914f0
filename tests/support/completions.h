// SPDX-License-Identifier: MIT
// The completions a transport hands back, collected from whatever thread
// delivers them, by a name the test gives each request; a test waits for
// one by its name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi/transport.h"

namespace support {

class Completions {
public:
    // The completion function for one request, filed under name.
    plat::aspi::CompletionFn expect(const std::string& name) {
        return [this, name](plat::aspi::ScsiCompletion c) {
            std::lock_guard l(m_);
            got_[name].push_back(std::move(c));
            cv_.notify_all();
        };
    }
    // The first completion filed under name, waiting up to seconds (a guard
    // against a hang only); nullopt when none came.
    std::optional<plat::aspi::ScsiCompletion> wait(const std::string& name, int seconds = 30) {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return got_.count(name) > 0; }))
            return std::nullopt;
        return got_[name].front();
    }
    // How many completions came under name: a request completes once.
    size_t count(const std::string& name) {
        std::lock_guard l(m_);
        return got_.count(name) ? got_[name].size() : 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<plat::aspi::ScsiCompletion>> got_;
};

}  // namespace support
