// SPDX-License-Identifier: MIT
// The buffer a simulated drive's WRITE BUFFER fills: zeros where nothing was
// written.  It is held in pages, and a page holding the same bytes at the
// same place as a page of another drive's buffer (of any bus in this
// process) is that page: drives sent the same firmware keep one copy of it
// between them, and only the first of them takes fresh memory for it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace plat::aspi::sim {

class DriveBuffer {
public:
    static constexpr uint32_t kPageBytes = 4096;

    explicit DriveBuffer(uint32_t bytes);

    uint32_t size() const { return size_; }
    // Stores length bytes at offset; offset + length must not pass size().
    void write(uint32_t offset, const uint8_t* data, uint32_t length);
    // The length bytes at offset; zeros where nothing was written and
    // beyond the end.
    void read(uint32_t offset, uint8_t* out, uint32_t length) const;
    std::vector<uint8_t> bytes(uint32_t offset, uint32_t length) const;

    // Pages this buffer holds (written to at least once).
    size_t pagesHeld() const;
    // Whether page index of this buffer is the very page other's holds.
    bool sharesPage(const DriveBuffer& other, uint32_t index) const;

private:
    using Page = std::array<uint8_t, kPageBytes>;
    uint32_t size_;
    std::vector<std::shared_ptr<const Page>> pages_;  // null: zeros
};

}  // namespace plat::aspi::sim
