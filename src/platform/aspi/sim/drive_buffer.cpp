// SPDX-License-Identifier: MIT
#include "platform/aspi/sim/drive_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace plat::aspi::sim {
namespace {

using Page = std::array<uint8_t, DriveBuffer::kPageBytes>;

// Every page a buffer holds, by its index in the buffer.  Weak: a page goes
// when the last buffer holding it lets it go, and its entry when it is next
// looked at.  Made once and never destroyed, so that a drive still at work
// on another thread while the process exits never finds it gone.
struct PagePool {
    std::mutex m;
    std::unordered_map<uint32_t, std::vector<std::weak_ptr<const Page>>> byIndex;
};

PagePool& pool() {
    static PagePool* const p = new PagePool;
    return *p;
}

// The page of these bytes at this index: one that a buffer already holds,
// or a new one.
std::shared_ptr<const Page> pageOf(uint32_t index, const uint8_t* bytes) {
    PagePool& p = pool();
    std::lock_guard<std::mutex> g(p.m);
    auto& held = p.byIndex[index];
    for (auto it = held.begin(); it != held.end();) {
        if (auto page = it->lock()) {
            if (std::memcmp(page->data(), bytes, DriveBuffer::kPageBytes) == 0) return page;
            ++it;
        } else {
            it = held.erase(it);
        }
    }
    // Not make_shared: a page's memory goes back when the last buffer lets
    // it go, not only once this entry is gone too.
    std::shared_ptr<Page> page(new Page);
    std::memcpy(page->data(), bytes, DriveBuffer::kPageBytes);
    held.push_back(page);
    return page;
}

}  // namespace

DriveBuffer::DriveBuffer(uint32_t bytes) : size_(bytes), pages_((uint64_t(bytes) + kPageBytes - 1) / kPageBytes) {}

void DriveBuffer::write(uint32_t offset, const uint8_t* data, uint32_t length) {
    thread_local Page scratch;
    const uint64_t end = std::min<uint64_t>(uint64_t(offset) + length, size_);
    for (uint64_t at = offset; at < end;) {
        const auto index = uint32_t(at / kPageBytes);
        const uint64_t pageStart = uint64_t(index) * kPageBytes;
        const uint64_t upTo = std::min<uint64_t>(pageStart + kPageBytes, end);
        const uint8_t* source = data + (at - offset);
        const Page* old = pages_[index].get();
        const uint8_t* content;  // the page as it is to be
        if (at == pageStart && upTo == pageStart + kPageBytes) {
            content = source;
        } else {
            if (old)
                scratch = *old;
            else
                scratch.fill(0);
            std::memcpy(scratch.data() + (at - pageStart), source, size_t(upTo - at));
            content = scratch.data();
        }
        if (!old || std::memcmp(old->data(), content, kPageBytes) != 0) pages_[index] = pageOf(index, content);
        at = upTo;
    }
}

void DriveBuffer::read(uint32_t offset, uint8_t* out, uint32_t length) const {
    if (length == 0) return;
    std::memset(out, 0, length);
    const uint64_t end = std::min<uint64_t>(uint64_t(offset) + length, size_);
    for (uint64_t at = offset; at < end;) {
        const auto index = uint32_t(at / kPageBytes);
        const uint64_t pageStart = uint64_t(index) * kPageBytes;
        const uint64_t upTo = std::min<uint64_t>(pageStart + kPageBytes, end);
        if (const Page* page = pages_[index].get())
            std::memcpy(out + (at - offset), page->data() + (at - pageStart), size_t(upTo - at));
        at = upTo;
    }
}

std::vector<uint8_t> DriveBuffer::bytes(uint32_t offset, uint32_t length) const {
    std::vector<uint8_t> out(length);
    read(offset, out.data(), length);
    return out;
}

size_t DriveBuffer::pagesHeld() const {
    return size_t(std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return p != nullptr; }));
}

bool DriveBuffer::sharesPage(const DriveBuffer& other, uint32_t index) const {
    return index < pages_.size() && index < other.pages_.size() && pages_[index] &&
           pages_[index] == other.pages_[index];
}

}  // namespace plat::aspi::sim
