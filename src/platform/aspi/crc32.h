// SPDX-License-Identifier: MIT
// The CRC-32 of the trace's data_crc32 and of the run record's image: the
// IEEE 802.3 polynomial, reflected, starting from and ending with an xor of
// 0xFFFFFFFF, so the same value as zlib's crc32().  On x86-64 processors
// with carry-less multiplication it is folded 64 (or, with AVX-512, 256)
// bytes at a time; elsewhere, and for data under 16 bytes, zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::aspi {

// The ways to compute it.  crc32Update() takes the best this processor has;
// the way can also be named, so that each is checked on any machine that
// has it.
enum class Crc32Way {
    Zlib,
    CarrylessMultiply,        // PCLMULQDQ, four 128-bit lanes at a time
    CarrylessMultiplyAvx512,  // VPCLMULQDQ on 512-bit registers, sixteen lanes
};

// crc: the CRC-32 of the data before p (0 for none); returns that of the
// data up to p + n.
uint32_t crc32Update(uint32_t crc, const uint8_t* p, size_t n);
// Computes it the given way, which this processor must have (see
// crc32WayFor); in a build for a processor other than x86-64 every way is
// zlib's.
uint32_t crc32Update(Crc32Way way, uint32_t crc, const uint8_t* p, size_t n);

// What the ways other than zlib's need of the processor.
struct Crc32Cpu {
    bool carrylessMultiply = false;  // PCLMULQDQ
    bool avx512 = false;             // AVX-512 F and VL, and VPCLMULQDQ
};
Crc32Cpu hostCrc32Cpu();  // none of them on processors other than x86-64
// The way crc32Update() takes on such a processor.
Crc32Way crc32WayFor(Crc32Cpu cpu);

}  // namespace plat::aspi
