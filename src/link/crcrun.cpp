// crcrun.cpp: the CRC-8 of a long run of bytes. A 64 KiB block's CRC is on
// the path of every read and write, on both ends of the line, and on a fast
// line the table alone was a third of the server's time: where the processor
// multiplies without carries, the run is folded 64 bytes at a time and only
// its last 16 bytes go through the table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/link.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CRC_FOLDS 1
#endif

namespace {

// slice[k][x]: the CRC from x over k + 1 zero bytes. The CRC is linear, so
// eight bytes from c come to slice[7][c ^ b0] ^ slice[6][b1] ^ ... ^ slice[0][b7],
// eight lookups that do not wait on each other.
struct crcslices {
    uint8_t t[8][256];
};

// The table is made here from the reflected polynomial, as crc8's is, since
// crc8 cannot be read at compile time outside its own file.
constexpr crcslices makeslices()
{
    crcslices s{};
    for (int x = 0; x < 256; x++) {
        unsigned c = static_cast<unsigned>(x);
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ 0x8C : c >> 1;
        s.t[0][x] = static_cast<uint8_t>(c);
    }
    for (int k = 1; k < 8; k++)
        for (int x = 0; x < 256; x++)
            s.t[k][x] = s.t[0][s.t[k - 1][x]];
    return s;
}

constexpr crcslices slice = makeslices();

uint8_t bytable(uint8_t c, const uint8_t *p, size_t n)
{
    const auto &t = slice.t;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        c = static_cast<uint8_t>(t[7][c ^ p[i]] ^ t[6][p[i + 1]] ^ t[5][p[i + 2]] ^ t[4][p[i + 3]] ^
                                 t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]]);
    for (; i < n; i++)
        c = t[0][c ^ p[i]];
    return c;
}

#ifdef CRC_FOLDS

// The run as a polynomial over GF(2): the CRC is the remainder of the run
// times x^8 by P = x^8 + x^5 + x^4 + 1, and a start value is the same as that
// value XORed into the first byte. The CRC is reflected, so a 16-byte piece
// loaded little-endian holds the coefficient of x^(127-i) in bit i.
//
// Folding: a piece A followed by d bits of the run counts A * x^d, which has
// the same remainder as a short polynomial that can be XORed into the piece
// d bits on. With A = H * x^64 + L (H the piece's first eight bytes),
// A * x^d = H * x * x^(d+63) + L * x * x^(d-1); the carry-less products of H
// and L with x^(d+63) mod P and x^(d-1) mod P, held reflected in a 64-bit
// word, come out with the extra factor x already in place, and have at most
// 72 bits. So the remainder is unchanged while the run shrinks to its last
// 16 bytes, which the table finishes.

// x^n mod P as the ordinary bit pattern (bit k: the coefficient of x^k).
constexpr uint8_t xpowmod(unsigned n)
{
    unsigned r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x100)
            r ^= 0x131;
    }
    return static_cast<uint8_t>(r);
}

// A remainder held reflected in a 64-bit word: the coefficient of x^k in bit 63 - k.
constexpr uint64_t reflected(uint8_t r)
{
    uint64_t w = 0;
    for (int k = 0; k < 8; k++)
        if (r & (1u << k))
            w |= uint64_t{1} << (63 - k);
    return w;
}

// The two factors that move a piece d bits on, in one register (H's in the
// low half, L's in the high half, as the pieces hold them).
struct foldby {
    uint64_t h, l;
};

constexpr foldby factors(unsigned d) { return {reflected(xpowmod(d + 63)), reflected(xpowmod(d - 1))}; }

constexpr foldby BY512 = factors(512), BY384 = factors(384), BY256 = factors(256), BY128 = factors(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i factor(foldby f)
{
    return _mm_set_epi64x(static_cast<long long>(f.l), static_cast<long long>(f.h));
}

// The CRC from c over n >= 64 bytes.
__attribute__((target("pclmul,sse2"))) uint8_t folded(uint8_t c, const uint8_t *p, size_t n)
{
    __m128i a0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_cvtsi32_si128(c));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    size_t i = 64;
    const __m128i k512 = factor(BY512);
    for (; i + 64 <= n; i += 64) {
        a0 = _mm_xor_si128(fold(a0, k512), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
        a1 = _mm_xor_si128(fold(a1, k512), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16)));
        a2 = _mm_xor_si128(fold(a2, k512), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 32)));
        a3 = _mm_xor_si128(fold(a3, k512), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 48)));
    }
    __m128i a = _mm_xor_si128(_mm_xor_si128(fold(a0, factor(BY384)), fold(a1, factor(BY256))),
                              _mm_xor_si128(fold(a2, factor(BY128)), a3));
    const __m128i k128 = factor(BY128);
    for (; i + 16 <= n; i += 16)
        a = _mm_xor_si128(fold(a, k128), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), a);
    return bytable(bytable(0, last, sizeof last), p + i, n - i);
}

// Where the processor multiplies four pieces at once, four registers of
// four pieces each fold 256 bytes a step (every piece by 2048 bits); they
// come down to one register, then to the four pieces that folded() finishes.
constexpr foldby BY2048 = factors(2048), BY1536 = factors(1536), BY1024 = factors(1024);

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i widefold(__m512i a, __m512i k)
{
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11));
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i widefactor(foldby f)
{
    return _mm512_set_epi64(static_cast<long long>(f.l), static_cast<long long>(f.h), static_cast<long long>(f.l),
                            static_cast<long long>(f.h), static_cast<long long>(f.l), static_cast<long long>(f.h),
                            static_cast<long long>(f.l), static_cast<long long>(f.h));
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i wideload(const uint8_t *p)
{
    return _mm512_loadu_si512(reinterpret_cast<const void *>(p));
}

// The CRC from c over n >= 256 bytes.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse2"))) uint8_t widefolded(uint8_t c, const uint8_t *p, size_t n)
{
    __m512i a0 = _mm512_xor_si512(wideload(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(c)));
    __m512i a1 = wideload(p + 64), a2 = wideload(p + 128), a3 = wideload(p + 192);
    size_t i = 256;
    const __m512i k2048 = widefactor(BY2048);
    for (; i + 256 <= n; i += 256) {
        a0 = _mm512_xor_si512(widefold(a0, k2048), wideload(p + i));
        a1 = _mm512_xor_si512(widefold(a1, k2048), wideload(p + i + 64));
        a2 = _mm512_xor_si512(widefold(a2, k2048), wideload(p + i + 128));
        a3 = _mm512_xor_si512(widefold(a3, k2048), wideload(p + i + 192));
    }
    __m512i a = _mm512_xor_si512(_mm512_xor_si512(widefold(a0, widefactor(BY1536)), widefold(a1, widefactor(BY1024))),
                                 _mm512_xor_si512(widefold(a2, widefactor(BY512)), a3));
    // The register's four pieces lie side by side: stored, they are 64 bytes
    // with the remainder of everything so far, and the rest of the run
    // follows them (fewer than 256 bytes).
    uint8_t head[64];
    _mm512_storeu_si512(reinterpret_cast<void *>(head), a);
    uint8_t h = bytable(0, head, sizeof head);
    size_t rest = n - i;
    return rest >= 64 ? folded(h, p + i, rest) : bytable(h, p + i, rest);
}

// Runs shorter than this cost more to fold than to look up.
constexpr size_t FOLD_FROM = 128;
constexpr size_t WIDE_FROM = 256;

// Asked once, before main, which is why the features are read first.
const bool canfold = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
}();
const bool canwiden = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}();

#endif

} // namespace

uint8_t crcrun(uint8_t c, const uint8_t *p, size_t n)
{
#ifdef CRC_FOLDS
    if (n >= WIDE_FROM && canwiden)
        return widefolded(c, p, n);
    if (n >= FOLD_FROM && canfold)
        return folded(c, p, n);
#endif
    return bytable(c, p, n);
}
