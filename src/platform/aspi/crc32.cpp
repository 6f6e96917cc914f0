// SPDX-License-Identifier: MIT
// CRC-32 by carry-less multiplication, with zlib for the rest.
//
// The arithmetic.  A CRC-32 register is M(x)·x^32 mod P(x) over GF(2), where
// M is the message (each byte least significant bit first, the first bit
// the highest power) with its first 32 bits inverted (the initial value
// 0xFFFFFFFF), and the result is inverted again.  Reflected, as here, the
// register's bit i is the coefficient of x^(31-i).
//
// Sixteen bytes loaded little-endian into a 128-bit lane v are, with bit k
// the coefficient of x^(127-k), the polynomial
//     ρ(v) = ρ(lo)·x^64 + ρ(hi)      (ρ of a 64-bit word: bit i ↔ x^(63-i)).
// The carry-less product of two such words a and b has bit i+j from bits i
// and j, the coefficient of x^(126-i-j) in ρ(a)·ρ(b); as a lane it is
//     ρ(clmul(a, b)) = ρ(a)·ρ(b)·x.                                    (1)
//
// Folding.  A lane D bits ahead of the data that follows it counts, mod P,
// as ρ(v)·x^D added to that data.  ρ(v)·x^D = ρ(lo)·x^(64+D) + ρ(hi)·x^D,
// and with the key words k_lo, k_hi holding x^(D+31) mod P and x^(D-33)
// mod P reflected in their low 32 bits (ρ(k) = (x^E mod P)·x^32), (1) gives
//     ρ(clmul(lo, k_lo) ^ clmul(hi, k_hi)) ≡ ρ(v)·x^D   (mod P)
// in a lane of at most 95 bits: the two products are added to the lane D
// bits on.  Four lanes run side by side (D = 512), then fold into one
// (D = 128), which takes the rest 16 bytes at a time.  With AVX-512 four
// registers of four lanes each run side by side (D = 2048), then fold into
// one register (D = 512), which takes the rest 64 bytes at a time before its
// four lanes fold into one.
//
// Reduction of the last lane v: the register is ρ(v)·x^32 mod P.
//  - 128 to 96 bits: Y = ρ(lo)·(x^96 mod P) + ρ(hi)·x^32 ≡ ρ(v)·x^32;
//    the key holds x^96 mod P reflected one bit up (ρ = (x^96 mod P)·x^31),
//    so the product is Y·x^32 as a lane, and ρ(hi)·x^64 is hi put in the
//    lane's low word.
//  - 96 to 64 bits: the top 32 coefficients of Y (the lane's bits 0-31)
//    times x^64 mod P (reflected one bit up again), added to the rest:
//    Z ≡ Y, again as Z·x^32, in bits 32-95.
//  - 64 to 32 bits, Barrett's way: with Z = Z1·x^32 + Z0 and
//    μ = floor(x^64 / P), q = floor(Z1·μ / x^32) is floor(Z / P) exactly
//    (no correction over GF(2)), and Z mod P = Z0 + (q·P mod x^32).  μ and
//    P, of degree 32, are multiplied reflected over 33 bits (ρ = μ·x^31,
//    P·x^31), which puts Z1·μ and q·P in the low word of the product.
// Every key is computed below from the polynomial.
#include "platform/aspi/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUENDA_CRC32_CLMUL 1
#endif

namespace plat::aspi {
namespace {

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) { return uint32_t(::crc32_z(crc, p, n)); }

#ifdef QUENDA_CRC32_CLMUL

// The low `bits` bits of v in the reverse order.
constexpr uint64_t reflect(uint64_t v, int bits) {
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

// P with bit i the coefficient of x^i: x^32 and the low terms, which are
// usually written reflected (bit 31-i the coefficient of x^i) as 0xEDB88320.
constexpr uint64_t kPoly = (uint64_t(1) << 32) | reflect(0xEDB88320u, 32);

// x^e mod P, bit i the coefficient of x^i.
constexpr uint64_t xPowerMod(int e) {
    uint64_t r = 1;
    for (int i = 0; i < e; ++i) {
        r <<= 1;
        if (r >> 32) r ^= kPoly;
    }
    return r;
}

// floor(x^64 / P) by long division, bit i the coefficient of x^i.
constexpr uint64_t quotientOfX64() {
    uint64_t rest = 0, q = 0;
    for (int d = 64; d >= 0; --d) {
        rest = (rest << 1) | (d == 64 ? 1 : 0);
        q <<= 1;
        if (rest >> 32) {
            rest ^= kPoly;
            q |= 1;
        }
    }
    return q;
}

// A key word: x^e mod P reflected in the low 32 bits (ρ = (x^e mod P)·x^32).
constexpr uint64_t key(int e) { return reflect(xPowerMod(e), 32); }

struct FoldKeys {
    uint64_t lo, hi;  // the lane's low and high words are multiplied by
};
constexpr FoldKeys foldKeys(int bits) { return {key(bits + 31), key(bits - 33)}; }

constexpr FoldKeys kFold1 = foldKeys(128), kFold4 = foldKeys(4 * 128), kFold16 = foldKeys(16 * 128);
constexpr uint64_t kTo96 = key(96) << 1, kTo64 = key(64) << 1;
constexpr uint64_t kMu = reflect(quotientOfX64(), 33), kGen = reflect(kPoly, 33);
constexpr uint64_t kLow32 = 0xFFFFFFFFu;
// Shorter data is zlib's: there is not one lane to fold.
constexpr size_t kFoldFrom = 16;

#define QUENDA_CLMUL __attribute__((target("pclmul,sse2")))
#define QUENDA_CLMUL512 __attribute__((target("pclmul,sse2,avx512f,avx512vl,vpclmulqdq")))

QUENDA_CLMUL inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
QUENDA_CLMUL inline __m128i keys(FoldKeys k) { return _mm_set_epi64x(int64_t(k.hi), int64_t(k.lo)); }

// v moved on by the distance its keys were made for.
QUENDA_CLMUL inline __m128i fold(__m128i v, __m128i keys) {
    return _mm_xor_si128(_mm_clmulepi64_si128(v, keys, 0x00), _mm_clmulepi64_si128(v, keys, 0x11));
}

QUENDA_CLMUL inline __m128i clmul(uint64_t a, uint64_t b) {
    return _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0x00);
}
QUENDA_CLMUL inline uint64_t lowWord(__m128i v) { return uint64_t(_mm_cvtsi128_si64(v)); }
QUENDA_CLMUL inline uint64_t highWord(__m128i v) { return uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))); }

// The CRC-32 of the data up to p + n, where v is the lane just before p
// with everything before it folded in.
QUENDA_CLMUL uint32_t finish(__m128i v, const uint8_t* p, size_t n) {
    const __m128i by1 = keys(kFold1);
    for (; n >= 16; p += 16, n -= 16) v = _mm_xor_si128(fold(v, by1), load(p));
    const __m128i y = _mm_xor_si128(clmul(lowWord(v), kTo96), _mm_cvtsi64_si128(int64_t(highWord(v))));
    const uint64_t yLow = lowWord(y);
    const __m128i z =
        _mm_xor_si128(clmul(yLow << 32, kTo64), _mm_set_epi64x(int64_t(highWord(y)), int64_t(yLow & ~kLow32)));
    const uint64_t q = lowWord(clmul(lowWord(z) >> 32, kMu)) & kLow32;
    const uint32_t reg = uint32_t(highWord(z)) ^ uint32_t(lowWord(clmul(q, kGen)) >> 32);
    return n ? zlibCrc(~reg, p, n) : ~reg;
}

// The first lane, with the register before it (the inverted crc) added.
QUENDA_CLMUL inline __m128i firstLane(uint32_t crc, const uint8_t* p) {
    return _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~crc)));
}

QUENDA_CLMUL uint32_t clmulCrc(uint32_t crc, const uint8_t* p, size_t n) {
    if (n < kFoldFrom) return zlibCrc(crc, p, n);
    __m128i v = firstLane(crc, p);
    if (n < 64) return finish(v, p + 16, n - 16);
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    const __m128i by4 = keys(kFold4);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        v = _mm_xor_si128(fold(v, by4), load(p));
        x1 = _mm_xor_si128(fold(x1, by4), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, by4), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, by4), load(p + 48));
    }
    const __m128i by1 = keys(kFold1);
    x1 = _mm_xor_si128(fold(v, by1), x1);
    x2 = _mm_xor_si128(fold(x1, by1), x2);
    return finish(_mm_xor_si128(fold(x2, by1), x3), p, n);
}

// 512-bit registers of four lanes each.
QUENDA_CLMUL512 inline __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }
QUENDA_CLMUL512 inline __m512i keys512(FoldKeys k) {
    return _mm512_set4_epi64(int64_t(k.hi), int64_t(k.lo), int64_t(k.hi), int64_t(k.lo));
}

// v moved on by its keys, with d added (0x96: the xor of all three).
QUENDA_CLMUL512 inline __m512i foldAdd(__m512i v, __m512i keys, __m512i d) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(v, keys, 0x00),
                                     _mm512_clmulepi64_epi128(v, keys, 0x11), d, 0x96);
}

QUENDA_CLMUL512 uint32_t clmul512Crc(uint32_t crc, const uint8_t* p, size_t n) {
    if (n < 256) return clmulCrc(crc, p, n);
    __m512i v = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(~crc))));
    __m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
    const __m512i by16 = keys512(kFold16);
    for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
        v = foldAdd(v, by16, load512(p));
        x1 = foldAdd(x1, by16, load512(p + 64));
        x2 = foldAdd(x2, by16, load512(p + 128));
        x3 = foldAdd(x3, by16, load512(p + 192));
    }
    const __m512i by4 = keys512(kFold4);
    v = foldAdd(foldAdd(foldAdd(v, by4, x1), by4, x2), by4, x3);
    for (; n >= 64; p += 64, n -= 64) v = foldAdd(v, by4, load512(p));
    const __m128i by1 = keys(kFold1);
    __m128i lanes[4];
    _mm512_storeu_si512(lanes, v);
    __m128i last = lanes[0];
    for (int i = 1; i < 4; ++i) last = _mm_xor_si128(fold(last, by1), lanes[i]);
    return finish(last, p, n);
}

#endif  // QUENDA_CRC32_CLMUL

}  // namespace

Crc32Cpu hostCrc32Cpu() {
    Crc32Cpu cpu;
#ifdef QUENDA_CRC32_CLMUL
    __builtin_cpu_init();
    cpu.carrylessMultiply = __builtin_cpu_supports("pclmul");
    cpu.avx512 = cpu.carrylessMultiply && __builtin_cpu_supports("avx512f") &&
                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
#endif
    return cpu;
}

Crc32Way crc32WayFor([[maybe_unused]] Crc32Cpu cpu) {
#ifdef QUENDA_CRC32_CLMUL
    if (cpu.avx512 && cpu.carrylessMultiply) return Crc32Way::CarrylessMultiplyAvx512;
    if (cpu.carrylessMultiply) return Crc32Way::CarrylessMultiply;
#endif
    return Crc32Way::Zlib;
}

uint32_t crc32Update([[maybe_unused]] Crc32Way way, uint32_t crc, const uint8_t* p, size_t n) {
#ifdef QUENDA_CRC32_CLMUL
    switch (way) {
    case Crc32Way::CarrylessMultiply: return clmulCrc(crc, p, n);
    case Crc32Way::CarrylessMultiplyAvx512: return clmul512Crc(crc, p, n);
    case Crc32Way::Zlib: break;
    }
#endif
    return zlibCrc(crc, p, n);
}

uint32_t crc32Update(uint32_t crc, const uint8_t* p, size_t n) {
    static const Crc32Way way = crc32WayFor(hostCrc32Cpu());
    return crc32Update(way, crc, p, n);
}

}  // namespace plat::aspi
