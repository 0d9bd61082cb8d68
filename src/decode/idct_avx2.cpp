// The integer reference inverse DCT with 256-bit vectors, equal bit for bit to
// the scalar form.
//
// Each pass does eight rows (then eight columns) at once in 32-bit lanes. The
// first stage of a pass multiplies pairs of inputs by constant pairs: since
// every input is a 16-bit value, (c0 + c1) * (a + b) style products are
// formed exactly by one multiply-add of 16-bit pairs (x4 = 565 (a1 + a7) +
// 2276 a1 = 2841 a1 + 565 a7, and so on), and everything after it is 32-bit
// arithmetic with wrap-around like the scalar form. The coefficients arrive
// already paired (the block decoder stores them in kVectorCoefficientOrder),
// and the row results are truncated to 16 bits and re-paired for the column
// pass with a few shuffles. The scalar form's shortcuts for rows and columns of
// zeros give exactly what the full computation gives, so this form always
// computes.
#include "decode/idct.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>

namespace kestrel {

namespace {

// Lane j of a pass holds row (or column) kLaneRow[j]; this order puts the
// pairs the column pass needs, (0, 4), (2, 6), (1, 7) and (5, 3), side by side.
constexpr int kLaneRow[8] = {0, 4, 2, 6, 1, 7, 5, 3};

constexpr std::array<std::uint8_t, 64> MakeVectorOrder() {
    // Pair vector v holds columns (0, 4), (2, 6), (1, 7) and (5, 3): 16 values,
    // lane j's pair at 2j and 2j + 1.
    constexpr int kPairOf[8] = {0, 2, 1, 3, 0, 3, 1, 2};  // column -> pair vector
    constexpr int kSecond[8] = {0, 0, 0, 1, 1, 0, 1, 1};  // column -> place in its pair
    std::array<std::uint8_t, 64> index{};
    for (int row = 0; row < 8; ++row) {
        int lane = 0;
        while (kLaneRow[lane] != row) ++lane;
        for (int col = 0; col < 8; ++col) {
            index[static_cast<std::size_t>(row * 8 + col)] =
                static_cast<std::uint8_t>(16 * kPairOf[col] + 2 * lane + kSecond[col]);
        }
    }
    return index;
}

#define KESTREL_AVX2 __attribute__((target("avx2")))

KESTREL_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(b) << 16) | (static_cast<std::uint32_t>(a) & 0xFFFFu)));
}
KESTREL_AVX2 inline __m256i Madd(__m256i pairs, int a, int b) { return _mm256_madd_epi16(pairs, Pair(a, b)); }
KESTREL_AVX2 inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KESTREL_AVX2 inline __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
KESTREL_AVX2 inline __m256i AddC(__m256i a, int c) { return _mm256_add_epi32(a, _mm256_set1_epi32(c)); }

// One pass over the pair vectors p04 (x0, x1 sources), p26 (x3, x2), p17
// (x4, x5) and p53 (x6, x7), leaving the eight unshifted outputs in out.
struct Outputs {
    __m256i o0, o1, o2, o3, o4, o5, o6, o7;
};

template <bool rowPass>
KESTREL_AVX2 inline Outputs Pass(__m256i p04, __m256i p26, __m256i p17, __m256i p53) {
    // Row pass: x0 = 2048 a0 + 128, x1 = 2048 a4, no rounding of t, no >> 3.
    // Column pass: x0 = 256 c0 + 8192, x1 = 256 c4, t + 4 and >> 3.
    constexpr int kUnit = rowPass ? 2048 : 256;
    constexpr int kBias = rowPass ? 128 : 8192;
    __m256i s = AddC(Madd(p04, kUnit, kUnit), kBias);  // x0 + x1
    __m256i x0 = AddC(Madd(p04, kUnit, -kUnit), kBias);  // x0 - x1
    __m256i x3 = Madd(p26, 2676, 1108);   // 1108 (a2 + a6) + 1568 a2
    __m256i x2 = Madd(p26, 1108, -2676);  // 1108 (a2 + a6) - 3784 a6
    __m256i x4 = Madd(p17, 2841, 565);    // 565 (a1 + a7) + 2276 a1
    __m256i x5 = Madd(p17, 565, -2841);   // 565 (a1 + a7) - 3406 a7
    __m256i x6 = Madd(p53, 1609, 2408);   // 2408 (a5 + a3) - 799 a5
    __m256i x7 = Madd(p53, 2408, -1609);  // 2408 (a5 + a3) - 4017 a3
    if (!rowPass) {
        x3 = _mm256_srai_epi32(AddC(x3, 4), 3);
        x2 = _mm256_srai_epi32(AddC(x2, 4), 3);
        x4 = _mm256_srai_epi32(AddC(x4, 4), 3);
        x5 = _mm256_srai_epi32(AddC(x5, 4), 3);
        x6 = _mm256_srai_epi32(AddC(x6, 4), 3);
        x7 = _mm256_srai_epi32(AddC(x7, 4), 3);
    }
    const __m256i x1 = Add(x4, x6);
    x4 = Sub(x4, x6);
    x6 = Add(x5, x7);
    x5 = Sub(x5, x7);

    x7 = Add(s, x3);
    s = Sub(s, x3);
    x3 = Add(x0, x2);
    x0 = Sub(x0, x2);
    const __m256i k181 = _mm256_set1_epi32(181);
    x2 = _mm256_srai_epi32(AddC(_mm256_mullo_epi32(Add(x4, x5), k181), 128), 8);
    x4 = _mm256_srai_epi32(AddC(_mm256_mullo_epi32(Sub(x4, x5), k181), 128), 8);

    return {Add(x7, x1), Add(x3, x2), Add(x0, x4), Add(s, x6), Sub(s, x6), Sub(x0, x4), Sub(x3, x2), Sub(x7, x1)};
}

// The row results (>> 8, kept to 16 bits as the scalar form stores them) of
// outputs a and b, packed: per 128-bit half, a's lanes then b's.
KESTREL_AVX2 inline __m256i RowWords(__m256i a, __m256i b) {
    // (x << 8) >> 16 is x >> 8 sign-extended from 16 bits, so the saturating pack is exact.
    const __m256i ta = _mm256_srai_epi32(_mm256_slli_epi32(a, 8), 16);
    const __m256i tb = _mm256_srai_epi32(_mm256_slli_epi32(b, 8), 16);
    return _mm256_packs_epi32(ta, tb);
}

// Stores four rows of samples from their values before >> 14. Saturating to
// 16 and then to 8 bits is the clamp to 0..255.
KESTREL_AVX2 inline void StoreRows(std::uint8_t* d, std::ptrdiff_t stride, __m256i a, __m256i b, __m256i c,
                                   __m256i e) {
    const __m256i ab = _mm256_packs_epi32(_mm256_srai_epi32(a, 14), _mm256_srai_epi32(b, 14));
    const __m256i ce = _mm256_packs_epi32(_mm256_srai_epi32(c, 14), _mm256_srai_epi32(e, 14));
    // Per half the four rows' first four columns, then (high half) their last four: put each row together.
    const __m256i v =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, ce), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
    _mm_storeh_pd(reinterpret_cast<double*>(d + stride), _mm_castsi128_pd(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), hi);
    _mm_storeh_pd(reinterpret_cast<double*>(d + 3 * stride), _mm_castsi128_pd(hi));
}

}  // namespace

const std::array<std::uint8_t, 64> kVectorCoefficientOrder = MakeVectorOrder();

KESTREL_AVX2 void ReferenceIdctPutAvx2(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
    __m256i* in = reinterpret_cast<__m256i*>(block);
    const __m256i p04 = _mm256_loadu_si256(in);
    const __m256i p26 = _mm256_loadu_si256(in + 1);
    const __m256i p17 = _mm256_loadu_si256(in + 2);
    const __m256i p53 = _mm256_loadu_si256(in + 3);
    const __m256i none = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(in + k, none);

    // r.oc lane j: output c of row kLaneRow[j].
    const Outputs r = Pass<true>(p04, p26, p17, p53);

    // Output c's 32-bit word pairs are (row 0, 4), (2, 6) in the low half and
    // (1, 7), (5, 3) in the high half: the column pass's pairs for column c.
    // Gather each pair kind over the eight columns, column c in lane c. Per
    // half, [c, c, c', c'] becomes [04 c, 04 c', 26 c, 26 c'] and [17 c, 17 c', 53 c, 53 c'].
    constexpr int kUnits = _MM_SHUFFLE(3, 1, 2, 0);
    const __m256i z0 = _mm256_shuffle_epi32(RowWords(r.o0, r.o1), kUnits);
    const __m256i z1 = _mm256_shuffle_epi32(RowWords(r.o2, r.o3), kUnits);
    const __m256i z2 = _mm256_shuffle_epi32(RowWords(r.o4, r.o5), kUnits);
    const __m256i z3 = _mm256_shuffle_epi32(RowWords(r.o6, r.o7), kUnits);
    const __m256i a0 = _mm256_unpacklo_epi64(z0, z1);  // [04 c0..c3 | 17 c0..c3]
    const __m256i b0 = _mm256_unpackhi_epi64(z0, z1);  // [26 c0..c3 | 53 c0..c3]
    const __m256i a1 = _mm256_unpacklo_epi64(z2, z3);  // [04 c4..c7 | 17 c4..c7]
    const __m256i b1 = _mm256_unpackhi_epi64(z2, z3);
    const __m256i q04 = _mm256_permute2x128_si256(a0, a1, 0x20);
    const __m256i q17 = _mm256_permute2x128_si256(a0, a1, 0x31);
    const __m256i q26 = _mm256_permute2x128_si256(b0, b1, 0x20);
    const __m256i q53 = _mm256_permute2x128_si256(b0, b1, 0x31);

    // y.oR lane c: the sample of row R, column c before >> 14.
    const Outputs y = Pass<false>(q04, q26, q17, q53);

    StoreRows(dst, stride, y.o0, y.o1, y.o2, y.o3);
    StoreRows(dst + 4 * stride, stride, y.o4, y.o5, y.o6, y.o7);
}

}  // namespace kestrel

#endif
