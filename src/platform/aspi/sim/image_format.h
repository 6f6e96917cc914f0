// SPDX-License-Identifier: MIT
// The firmware image format that the simulated drives accept, and the
// reprogramming-tape header group they check.  Shared by the simulated bus and
// the sample image generator (tools/mkimage), which does not link the rest of
// the platform; docs/image-format.md describes both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat::aspi::image {

// A firmware image: bytes 0-7 the mark, byte 8 the family digit, bytes 9-12
// the revision (four printable characters), then the body.
constexpr std::string_view kMark = "QFWIMAGE";
constexpr size_t kFamilyAt = 8;
constexpr size_t kRevisionAt = 9;
constexpr size_t kRevisionLength = 4;
constexpr size_t kHeaderLength = 13;

// The unit of image data and the sizes of a whole image.
constexpr uint32_t kChunk = 31658;
constexpr uint32_t kGroup = 4 * kChunk;  // 126,632: one DDS basic group
constexpr uint32_t chunksOfFamily(int family) { return family == 3 ? 20 : 12; }
constexpr uint32_t imageBytesOfFamily(int family) { return chunksOfFamily(family) * kChunk; }

// The reprogramming-tape header group at buffer offset 0.
constexpr size_t kSignatureAt = 484;                // 32-bit, most significant byte first
constexpr size_t kTargetKindAt = 488;               // 32-bit, most significant byte first
constexpr uint32_t kSignatureFamily1 = 0x50454C31;  // "PEL1"
constexpr uint32_t kSignatureFamily2 = 0x56494D32;  // "VIM2"
constexpr uint32_t kSignatureFamily3 = 0x5A415233;  // "ZAR3"
constexpr uint32_t kKindDrive = 0x01000000;         // families 2 and 3
constexpr uint32_t kKindAutoloader = 0x02000000;
constexpr uint32_t signatureOfFamily(int family) {
    return family == 1 ? kSignatureFamily1 : family == 2 ? kSignatureFamily2 : family == 3 ? kSignatureFamily3 : 0;
}
// 0 when the signature names no family.
constexpr int familyOfSignature(uint32_t signature) {
    return signature == kSignatureFamily1   ? 1
           : signature == kSignatureFamily2 ? 2
           : signature == kSignatureFamily3 ? 3
                                            : 0;
}

// Where the groups of a reprogramming tape lie in the drive's buffer: the
// header group, then groups 1 to 5 (groups 4 and 5 for 20-chunk images only).
constexpr uint32_t kGroupOffsets[6] = {0, 126632, 264960, 391592, 524288, 650920};
constexpr int groupsOfFamily(int family) { return family == 3 ? 5 : 3; }

// The deterministic pseudo-random body byte at image offset i (i at or after
// kHeaderLength), so that images and what lands on a tape can be checked.
constexpr uint8_t bodyByte(uint32_t seed, uint32_t i) {
    uint32_t x = seed ^ (i * 0x9E3779B1u);
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    return uint8_t(x);
}
// The seed of a family and revision.
constexpr uint32_t seedOf(int family, std::string_view revision) {
    uint32_t s = 2166136261u ^ uint32_t(family);
    for (char c : revision) s = (s ^ uint8_t(c)) * 16777619u;
    return s;
}

}  // namespace plat::aspi::image
