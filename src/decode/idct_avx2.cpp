// The integer reference inverse DCT with 256-bit vectors: the same 32-bit
// wrap-around arithmetic on eight rows (then eight columns) at once, so its
// samples equal the scalar reference bit for bit. The scalar version's
// shortcuts for rows and columns of zeros give exactly what the full
// computation gives, so this version simply always computes.
#include "decode/idct.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace kestrel {

namespace {

#define KESTREL_AVX2 __attribute__((target("avx2")))

KESTREL_AVX2 inline __m256i Mul(__m256i a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
KESTREL_AVX2 inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KESTREL_AVX2 inline __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
KESTREL_AVX2 inline __m256i AddC(__m256i a, int c) { return _mm256_add_epi32(a, _mm256_set1_epi32(c)); }

// v[k] lane i becomes v[i] lane k.
KESTREL_AVX2 inline void Transpose(__m256i (&v)[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

template <bool rowPass>
KESTREL_AVX2 inline __m256i Scale(__m256i v) {
    return rowPass ? v : _mm256_srai_epi32(v, 3);
}

// One pass of the transform over a[0..7] (lane-wise), leaving the eight
// unshifted outputs in a. `rowPass` selects the constants of the two passes.
template <bool rowPass>
KESTREL_AVX2 inline void Pass(__m256i (&a)[8]) {
    constexpr int kRound = rowPass ? 0 : 4;
    __m256i x0 = rowPass ? AddC(_mm256_slli_epi32(a[0], 11), 128) : AddC(_mm256_slli_epi32(a[0], 8), 8192);
    __m256i x1 = _mm256_slli_epi32(a[4], rowPass ? 11 : 8);
    __m256i x2 = a[6], x3 = a[2], x4 = a[1], x5 = a[7], x6 = a[5], x7 = a[3];

    __m256i t = AddC(Mul(Add(x4, x5), 565), kRound);
    x4 = Scale<rowPass>(Add(t, Mul(x4, 2276)));
    x5 = Scale<rowPass>(Sub(t, Mul(x5, 3406)));
    t = AddC(Mul(Add(x6, x7), 2408), kRound);
    x6 = Scale<rowPass>(Sub(t, Mul(x6, 799)));
    x7 = Scale<rowPass>(Sub(t, Mul(x7, 4017)));

    __m256i s = Add(x0, x1);
    x0 = Sub(x0, x1);
    t = AddC(Mul(Add(x3, x2), 1108), kRound);
    x2 = Scale<rowPass>(Sub(t, Mul(x2, 3784)));
    x3 = Scale<rowPass>(Add(t, Mul(x3, 1568)));
    x1 = Add(x4, x6);
    x4 = Sub(x4, x6);
    x6 = Add(x5, x7);
    x5 = Sub(x5, x7);

    x7 = Add(s, x3);
    s = Sub(s, x3);
    x3 = Add(x0, x2);
    x0 = Sub(x0, x2);
    x2 = _mm256_srai_epi32(AddC(Mul(Add(x4, x5), 181), 128), 8);
    x4 = _mm256_srai_epi32(AddC(Mul(Sub(x4, x5), 181), 128), 8);

    a[0] = Add(x7, x1);
    a[1] = Add(x3, x2);
    a[2] = Add(x0, x4);
    a[3] = Add(s, x6);
    a[4] = Sub(s, x6);
    a[5] = Sub(x0, x4);
    a[6] = Sub(x3, x2);
    a[7] = Sub(x7, x1);
}

}  // namespace

KESTREL_AVX2 void ReferenceIdctPutAvx2(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
    // The block is transposed: its row k holds coefficient k of every row.
    __m256i v[8];
    const __m128i none = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        __m128i* row = reinterpret_cast<__m128i*>(block + 8 * k);
        v[k] = _mm256_cvtepi16_epi32(_mm_loadu_si128(row));
        _mm_storeu_si128(row, none);
    }
    Pass<true>(v);  // lane r: row r
    for (auto& x : v) {
        // >> 8, then kept to 16 bits as the row results are stored.
        x = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(x, 8), 16), 16);
    }
    Transpose(v);  // v[r] lane c: row r, column c
    Pass<false>(v);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i max = _mm256_set1_epi32(255);
    for (auto& x : v) x = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(x, 14), zero), max);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int half = 0; half < 2; ++half) {
        const __m256i* y = v + 4 * half;
        const __m256i words = _mm256_packus_epi16(_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(y[2], y[3]));
        const __m256i rows = _mm256_permutevar8x32_epi32(words, order);
        const __m128i lo = _mm256_castsi256_si128(rows);
        const __m128i hi = _mm256_extracti128_si256(rows, 1);
        std::uint8_t* d = dst + 4 * half * stride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(lo, lo));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * stride), _mm_unpackhi_epi64(hi, hi));
    }
}

}  // namespace kestrel

#endif
