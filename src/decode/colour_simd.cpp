// The forward colour conversions on 128-bit (SSE2) and 256-bit (AVX2)
// vectors, equal byte for byte to the scalar form.
//
// The luma term 1024 * Y is a multiple of 1024, so (1024 * Y + t) >> 10 is
// Y + (t >> 10): each chroma sample gives three small offsets (red, green,
// blue), and a component is Y plus its offset, clamped by max(v, 1) and the
// unsigned saturation of the pack to bytes (0 and below give 1, above 255
// gives 255). The red and blue offsets are the high halves of 16-bit products
// ((c << 6) * factor >> 16 = c * factor >> 10, exactly); the green one needs
// both chroma samples and is summed in 32 bits. Columns the vectors do not
// cover go through the scalar form.
#include "decode/colour.h"

#include "decode/colour_kernels.h"

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))

#include <immintrin.h>

namespace kestrel::colour_detail {

namespace {

// Sixteen converted pixels of one row: the clamped components as bytes.
struct Pixels16 {
    __m128i r, g, b;
};

// --- Stores of sixteen pixels (SSE2) ---

inline void Store555(std::uint8_t* d, const Pixels16& p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top5 = _mm_set1_epi16(0xF8);
    for (int half = 0; half < 2; ++half) {
        const __m128i r = half ? _mm_unpackhi_epi8(p.r, zero) : _mm_unpacklo_epi8(p.r, zero);
        const __m128i g = half ? _mm_unpackhi_epi8(p.g, zero) : _mm_unpacklo_epi8(p.g, zero);
        const __m128i b = half ? _mm_unpackhi_epi8(p.b, zero) : _mm_unpacklo_epi8(p.b, zero);
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, top5), 7),
                                                    _mm_slli_epi16(_mm_and_si128(g, top5), 2)),
                                       _mm_srli_epi16(b, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * half), v);
    }
}

// 5-6-5 with the first component in the top bits.
inline void Store565(std::uint8_t* d, __m128i high, __m128i green, __m128i low) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top5 = _mm_set1_epi16(0xF8);
    const __m128i top6 = _mm_set1_epi16(0xFC);
    for (int half = 0; half < 2; ++half) {
        const __m128i h = half ? _mm_unpackhi_epi8(high, zero) : _mm_unpacklo_epi8(high, zero);
        const __m128i g = half ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero);
        const __m128i l = half ? _mm_unpackhi_epi8(low, zero) : _mm_unpacklo_epi8(low, zero);
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(h, top5), 8),
                                                    _mm_slli_epi16(_mm_and_si128(g, top6), 3)),
                                       _mm_srli_epi16(l, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * half), v);
    }
}

// The sixteen pixels as 32-bit values red * 65536 + green * 256 + blue.
inline void Widen32(const Pixels16& p, __m128i (&q)[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLow = _mm_unpacklo_epi8(p.b, p.g);
    const __m128i bgHigh = _mm_unpackhi_epi8(p.b, p.g);
    const __m128i rLow = _mm_unpacklo_epi8(p.r, zero);
    const __m128i rHigh = _mm_unpackhi_epi8(p.r, zero);
    q[0] = _mm_unpacklo_epi16(bgLow, rLow);
    q[1] = _mm_unpackhi_epi16(bgLow, rLow);
    q[2] = _mm_unpacklo_epi16(bgHigh, rHigh);
    q[3] = _mm_unpackhi_epi16(bgHigh, rHigh);
}

inline void Store32(std::uint8_t* d, const Pixels16& p) {
    __m128i q[4];
    Widen32(p, q);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), q[k]);
}

// Four 32-bit pixels (top byte 0) to their twelve low bytes, packed at the
// start of the register.
inline __m128i Narrow12(__m128i q) {
    const __m128i low3 = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i next3 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    // Each 64-bit half: its first pixel in bytes 0-2, its second in bytes 3-5.
    const __m128i six = _mm_or_si128(_mm_and_si128(q, low3), _mm_and_si128(_mm_srli_epi64(q, 8), next3));
    return _mm_or_si128(_mm_move_epi64(six), _mm_slli_si128(_mm_srli_si128(six, 8), 6));
}

inline void Store24(std::uint8_t* d, const Pixels16& p) {
    __m128i q[4];
    Widen32(p, q);
    const __m128i a = Narrow12(q[0]);
    const __m128i b = Narrow12(q[1]);
    const __m128i c = Narrow12(q[2]);
    const __m128i e = Narrow12(q[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

struct VecRgb555 {
    static constexpr int kBytes = 2;
    using Scalar = PackRgb555;
    static void Store(std::uint8_t* d, const Pixels16& p) { Store555(d, p); }
};
struct VecRgb565 {
    static constexpr int kBytes = 2;
    using Scalar = PackRgb565;
    static void Store(std::uint8_t* d, const Pixels16& p) { Store565(d, p.r, p.g, p.b); }
};
struct VecBgr565 {
    static constexpr int kBytes = 2;
    using Scalar = PackBgr565;
    static void Store(std::uint8_t* d, const Pixels16& p) { Store565(d, p.b, p.g, p.r); }
};
struct VecBgr24 {
    static constexpr int kBytes = 3;
    using Scalar = PackBgr24;
    static void Store(std::uint8_t* d, const Pixels16& p) { Store24(d, p); }
};
struct VecRgb32 {
    static constexpr int kBytes = 4;
    using Scalar = PackRgb32;
    static void Store(std::uint8_t* d, const Pixels16& p) { Store32(d, p); }
};

// --- SSE2: sixteen columns of two rows per step ---

// The three offsets of eight chroma samples (16-bit lanes).
struct Offsets8 {
    __m128i red, green, blue;
};

inline Offsets8 ChromaOffsets(const std::uint8_t* cb, const std::uint8_t* cr) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre = _mm_set1_epi16(128);
    const __m128i b = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero),
                                    centre);
    const __m128i r = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero),
                                    centre);
    const __m128i greenFactors = _mm_setr_epi16(-352, -731, -352, -731, -352, -731, -352, -731);
    const __m128i gLow = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, r), greenFactors), 10);
    const __m128i gHigh = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, r), greenFactors), 10);
    return Offsets8{_mm_mulhi_epi16(_mm_slli_epi16(r, 6), _mm_set1_epi16(1436)), _mm_packs_epi32(gLow, gHigh),
                    _mm_mulhi_epi16(_mm_slli_epi16(b, 6), _mm_set1_epi16(1815))};
}

// One component of sixteen pixels: luma (two halves of 16-bit lanes) plus
// the offsets of their chroma samples, each used for two neighbours.
inline __m128i Component(__m128i yLow, __m128i yHigh, __m128i offset) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i low = _mm_max_epi16(_mm_add_epi16(yLow, _mm_unpacklo_epi16(offset, offset)), one);
    const __m128i high = _mm_max_epi16(_mm_add_epi16(yHigh, _mm_unpackhi_epi16(offset, offset)), one);
    return _mm_packus_epi16(low, high);
}

inline Pixels16 Row16(const std::uint8_t* y, const Offsets8& o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i low = _mm_unpacklo_epi8(luma, zero);
    const __m128i high = _mm_unpackhi_epi8(luma, zero);
    return Pixels16{Component(low, high, o.red), Component(low, high, o.green), Component(low, high, o.blue)};
}

template <class Vec>
void ConvertRowsSse2(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w, int h) {
    const int vectorColumns = w & ~15;
    for (int j = 0; j < h / 2; ++j) {
        const auto [y0, y1, cb, cr, d0, d1] = RowPairAt(firstRow, rowStride, src, w, h, j);
        for (int x = 0; x < vectorColumns; x += 16) {
            const Offsets8 o = ChromaOffsets(cb + x / 2, cr + x / 2);
            Vec::Store(d0 + x * Vec::kBytes, Row16(y0 + x, o));
            Vec::Store(d1 + x * Vec::kBytes, Row16(y1 + x, o));
        }
    }
    if (vectorColumns < w) ConvertColumns<typename Vec::Scalar>(firstRow, rowStride, src, w, h, vectorColumns);
}

// --- Sampled rows (the software path's stretch), SSE2: eight pixels per step ---

// Eight sampled bytes gathered into the low half of a register.
inline __m128i Gather8(const std::uint8_t* plane, const std::uint32_t* columns, int shift) {
    std::uint64_t bytes = 0;
    for (int k = 0; k < 8; ++k) bytes |= static_cast<std::uint64_t>(plane[columns[k] >> shift]) << (8 * k);
    return _mm_cvtsi64_si128(static_cast<long long>(bytes));
}

void ConvertSampledRowSse2(std::uint32_t* out, const std::uint8_t* src, int w, int h, int y,
                           const std::uint32_t* columns, int count) {
    const std::size_t width = static_cast<std::size_t>(w);
    const std::uint8_t* luma = src + static_cast<std::size_t>(y) * width;
    const std::size_t chromaRow = static_cast<std::size_t>(y / 2) * (width / 2);
    const std::uint8_t* cbRow = src + CbPlaneOffset(w, h) + chromaRow;
    const std::uint8_t* crRow = src + CrPlaneOffset(w, h) + chromaRow;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i centre = _mm_set1_epi16(128);
    const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i greenFactors = _mm_setr_epi16(-352, -731, -352, -731, -352, -731, -352, -731);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i yv = _mm_unpacklo_epi8(Gather8(luma, columns + i, 0), zero);
        const __m128i b = _mm_sub_epi16(_mm_unpacklo_epi8(Gather8(cbRow, columns + i, 1), zero), centre);
        const __m128i r = _mm_sub_epi16(_mm_unpacklo_epi8(Gather8(crRow, columns + i, 1), zero), centre);
        // Each pixel has its own chroma sample here, so the offsets are per lane.
        const __m128i red = _mm_mulhi_epi16(_mm_slli_epi16(r, 6), _mm_set1_epi16(1436));
        const __m128i blue = _mm_mulhi_epi16(_mm_slli_epi16(b, 6), _mm_set1_epi16(1815));
        const __m128i gLow = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, r), greenFactors), 10);
        const __m128i gHigh = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, r), greenFactors), 10);
        const __m128i green = _mm_packs_epi32(gLow, gHigh);
        const __m128i r8 = _mm_packus_epi16(_mm_max_epi16(_mm_add_epi16(yv, red), one), zero);
        const __m128i g8 = _mm_packus_epi16(_mm_max_epi16(_mm_add_epi16(yv, green), one), zero);
        const __m128i b8 = _mm_packus_epi16(_mm_max_epi16(_mm_add_epi16(yv, blue), one), zero);
        const __m128i bg = _mm_unpacklo_epi8(b8, g8);
        const __m128i ra = _mm_unpacklo_epi8(r8, opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(bg, ra));
    }
    ConvertSampledScalar(out, src, w, h, y, columns, i, count);
}

// --- AVX2: thirty-two columns of two rows per step ---

#define KESTREL_AVX2 __attribute__((target("avx2")))

struct Offsets16 {
    __m256i red, green, blue;
};

KESTREL_AVX2 inline Offsets16 ChromaOffsetsAvx2(const std::uint8_t* cb, const std::uint8_t* cr) {
    const __m256i centre = _mm256_set1_epi16(128);
    const __m256i b =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb))), centre);
    const __m256i r =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr))), centre);
    const __m256i greenFactors = _mm256_set1_epi32(static_cast<int>(0xFD25FEA0u));  // pairs (-352, -731)
    // In-lane unpacks and packs keep the samples in order.
    const __m256i gLow = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), greenFactors), 10);
    const __m256i gHigh = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), greenFactors), 10);
    return Offsets16{_mm256_mulhi_epi16(_mm256_slli_epi16(r, 6), _mm256_set1_epi16(1436)),
                     _mm256_packs_epi32(gLow, gHigh),
                     _mm256_mulhi_epi16(_mm256_slli_epi16(b, 6), _mm256_set1_epi16(1815))};
}

// The in-lane unpacks pair luma bytes 0-7 and 16-23 with the low chroma
// offsets doubled (samples 0-3 and 8-11), bytes 8-15 and 24-31 with the
// high ones; the in-lane pack puts the 32 bytes back in order.
KESTREL_AVX2 inline __m256i ComponentAvx2(__m256i yLow, __m256i yHigh, __m256i offset) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i low = _mm256_max_epi16(_mm256_add_epi16(yLow, _mm256_unpacklo_epi16(offset, offset)), one);
    const __m256i high = _mm256_max_epi16(_mm256_add_epi16(yHigh, _mm256_unpackhi_epi16(offset, offset)), one);
    return _mm256_packus_epi16(low, high);
}

// Blue-green-red bytes of sixteen pixels with byte shuffles.
KESTREL_AVX2 inline void Store24Shuffled(std::uint8_t* d, const Pixels16& p) {
    __m128i q[4];
    Widen32(p, q);
    const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i a = _mm_shuffle_epi8(q[0], drop);
    const __m128i b = _mm_shuffle_epi8(q[1], drop);
    const __m128i c = _mm_shuffle_epi8(q[2], drop);
    const __m128i e = _mm_shuffle_epi8(q[3], drop);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

template <class Vec>
struct AvxStore {
    KESTREL_AVX2 static void Store(std::uint8_t* d, const Pixels16& p) { Vec::Store(d, p); }
};
template <>
struct AvxStore<VecBgr24> {
    KESTREL_AVX2 static void Store(std::uint8_t* d, const Pixels16& p) { Store24Shuffled(d, p); }
};

template <class Vec>
KESTREL_AVX2 inline void StoreRow32(std::uint8_t* d, const std::uint8_t* y, const Offsets16& o) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    const __m256i low = _mm256_unpacklo_epi8(luma, zero);
    const __m256i high = _mm256_unpackhi_epi8(luma, zero);
    const __m256i r = ComponentAvx2(low, high, o.red);
    const __m256i g = ComponentAvx2(low, high, o.green);
    const __m256i b = ComponentAvx2(low, high, o.blue);
    AvxStore<Vec>::Store(d, Pixels16{_mm256_castsi256_si128(r), _mm256_castsi256_si128(g), _mm256_castsi256_si128(b)});
    AvxStore<Vec>::Store(d + 16 * Vec::kBytes, Pixels16{_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
                                                        _mm256_extracti128_si256(b, 1)});
}

template <class Vec>
KESTREL_AVX2 void ConvertRowsAvx2(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w,
                                  int h) {
    const int vectorColumns = w & ~31;
    for (int j = 0; j < h / 2; ++j) {
        const auto [y0, y1, cb, cr, d0, d1] = RowPairAt(firstRow, rowStride, src, w, h, j);
        for (int x = 0; x < vectorColumns; x += 32) {
            const Offsets16 o = ChromaOffsetsAvx2(cb + x / 2, cr + x / 2);
            StoreRow32<Vec>(d0 + x * Vec::kBytes, y0 + x, o);
            StoreRow32<Vec>(d1 + x * Vec::kBytes, y1 + x, o);
        }
    }
    // Sixteen more columns fit the 128-bit step; the last few are scalar.
    if (vectorColumns < w) {
        const int rest = w - vectorColumns;
        if (rest >= 16) {
            for (int j = 0; j < h / 2; ++j) {
                const auto [y0, y1, cb, cr, d0, d1] = RowPairAt(firstRow, rowStride, src, w, h, j);
                const Offsets8 o = ChromaOffsets(cb + vectorColumns / 2, cr + vectorColumns / 2);
                AvxStore<Vec>::Store(d0 + vectorColumns * Vec::kBytes, Row16(y0 + vectorColumns, o));
                AvxStore<Vec>::Store(d1 + vectorColumns * Vec::kBytes, Row16(y1 + vectorColumns, o));
            }
        }
        const int scalarFrom = vectorColumns + (rest >= 16 ? 16 : 0);
        if (scalarFrom < w) ConvertColumns<typename Vec::Scalar>(firstRow, rowStride, src, w, h, scalarFrom);
    }
}

// One component of eight pixels: luma plus the chroma pair's offset, clamped to 1..255.
KESTREL_AVX2 inline __m256i SampledComponent(__m256i luma, __m256i pair, __m256i factors, __m256i one, __m256i top) {
    const __m256i v = _mm256_add_epi32(luma, _mm256_srai_epi32(_mm256_madd_epi16(pair, factors), 10));
    return _mm256_min_epi32(_mm256_max_epi32(v, one), top);
}

KESTREL_AVX2 inline __m256i Clamp16(__m256i v, __m256i one, __m256i top) {
    return _mm256_min_epi16(_mm256_max_epi16(v, one), top);
}

// Sixteen pixels from their luma and chroma samples as 16-bit lanes, in order.
KESTREL_AVX2 inline void StoreSampled16(std::uint32_t* out, __m256i luma, __m256i cb, __m256i cr) {
    const __m256i centre = _mm256_set1_epi16(128);
    const __m256i b = _mm256_sub_epi16(cb, centre);
    const __m256i r = _mm256_sub_epi16(cr, centre);
    const __m256i greenFactors = _mm256_set1_epi32(static_cast<int>(0xFD25FEA0u));  // pairs (-352, -731)
    const __m256i gLow = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), greenFactors), 10);
    const __m256i gHigh = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), greenFactors), 10);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i top = _mm256_set1_epi16(255);
    const __m256i red =
        Clamp16(_mm256_add_epi16(luma, _mm256_mulhi_epi16(_mm256_slli_epi16(r, 6), _mm256_set1_epi16(1436))), one, top);
    const __m256i green = Clamp16(_mm256_add_epi16(luma, _mm256_packs_epi32(gLow, gHigh)), one, top);
    const __m256i blue =
        Clamp16(_mm256_add_epi16(luma, _mm256_mulhi_epi16(_mm256_slli_epi16(b, 6), _mm256_set1_epi16(1815))), one, top);
    const __m256i bg = _mm256_or_si256(blue, _mm256_slli_epi16(green, 8));
    const __m256i ra = _mm256_or_si256(red, _mm256_set1_epi16(static_cast<short>(0xFF00)));
    // In-lane interleaves: pixels 0-3 and 8-11 in the first, 4-7 and 12-15 in the second.
    const __m256i low = _mm256_unpacklo_epi16(bg, ra);
    const __m256i high = _mm256_unpackhi_epi16(bg, ra);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(low, high, 0x31));
}

// Whether the eight columns at columns are first, first + step, ... (a run taken one by one or every other one).
KESTREL_AVX2 inline bool RunsOn(const std::uint32_t* columns, __m256i expected) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(x, expected)) == -1;
}

// Sampled rows, AVX2: eight pixels per step. Where the step's eight columns
// lie within 16 luma bytes (a stretch to half the width or wider), one load
// and a byte shuffle per plane fetch them; otherwise one gather of 32-bit
// words per plane. Every read stays inside the picture once it has at least
// 64 luma samples: luma reads (and the blue-difference gathers) run at most
// 15 bytes past their samples, into the plane that follows; chroma loads end
// at their last sample and start at most 15 bytes before it, the
// red-difference gathers 3, within the plane before.
KESTREL_AVX2 void ConvertSampledRowAvx2(std::uint32_t* out, const std::uint8_t* src, int w, int h, int y,
                                        const std::uint32_t* columns, int count) {
    int i = 0;
    if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) >= 64) {
        const std::size_t width = static_cast<std::size_t>(w);
        const std::uint8_t* luma = src + static_cast<std::size_t>(y) * width;
        const std::size_t chromaRow = static_cast<std::size_t>(y / 2) * (width / 2);
        const std::uint8_t* cbRow = src + CbPlaneOffset(w, h) + chromaRow;
        const std::uint8_t* crRow = src + CrPlaneOffset(w, h) + chromaRow;
        const __m256i low8 = _mm256_set1_epi32(0xFF);
        const __m256i centre = _mm256_set1_epi16(128);
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i top = _mm256_set1_epi32(255);
        // Per 32-bit lane the pair (blue difference, red difference) as 16-bit values.
        const __m256i redFactors = _mm256_set1_epi32(1436 << 16);
        const __m256i greenFactors = _mm256_set1_epi32(static_cast<int>(0xFD25FEA0u));  // pairs (-352, -731)
        const __m256i blueFactors = _mm256_set1_epi32(1815);
        const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
        const __m256i ones = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i twos = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
        const __m256i lowBytes = _mm256_set1_epi16(0xFF);
        while (i + 8 <= count) {
            const std::uint32_t first = columns[i];
            if (i + 16 <= count) {
                // A pane as wide as the picture, or half as wide (the usual layouts): whole loads of
                // consecutive samples. Reads end at the last sample (luma every other: one byte after it).
                const __m256i at = _mm256_set1_epi32(static_cast<int>(first));
                const __m256i eight = _mm256_set1_epi32(8);
                if (!(first & 1) && RunsOn(columns + i, _mm256_add_epi32(at, ones)) &&
                    RunsOn(columns + i + 8, _mm256_add_epi32(at, _mm256_add_epi32(ones, eight)))) {
                    const __m128i cb8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cbRow + first / 2));
                    const __m128i cr8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(crRow + first / 2));
                    StoreSampled16(out + i,
                                   _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + first))),
                                   _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(cb8, cb8)),
                                   _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(cr8, cr8)));
                    i += 16;
                    continue;
                }
                if (RunsOn(columns + i, _mm256_add_epi32(at, twos)) &&
                    RunsOn(columns + i + 8, _mm256_add_epi32(at, _mm256_add_epi32(twos, _mm256_add_epi32(eight, eight))))) {
                    StoreSampled16(
                        out + i,
                        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + first)), lowBytes),
                        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cbRow + first / 2))),
                        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(crRow + first / 2))));
                    i += 16;
                    continue;
                }
            }
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + i));
            const std::uint32_t last = columns[i + 7];
            __m256i yv, cb, cr;
            if (last >= first && last - first <= 15 && (last >> 1) - (first >> 1) <= 7) {
                // Shuffle indexes: luma relative to the first column, chroma to 15
                // before the last sample (so the chroma loads end at it).
                const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(last >> 1) - 15;
                const __m256i lumaAt = _mm256_sub_epi32(x, _mm256_set1_epi32(static_cast<int>(first)));
                const __m256i chroma =
                    _mm256_sub_epi32(_mm256_srli_epi32(x, 1), _mm256_set1_epi32(static_cast<int>(c)));
                const __m128i lumaIndexes =
                    _mm_packus_epi32(_mm256_castsi256_si128(lumaAt), _mm256_extracti128_si256(lumaAt, 1));
                const __m128i indexes = _mm_packus_epi16(
                    lumaIndexes, _mm_packus_epi32(_mm256_castsi256_si128(chroma), _mm256_extracti128_si256(chroma, 1)));
                const __m128i chromaIndexes = _mm_srli_si128(indexes, 8);
                yv = _mm256_cvtepu8_epi32(
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + first)), indexes));
                cb = _mm256_cvtepu8_epi32(
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cbRow + c)), chromaIndexes));
                cr = _mm256_cvtepu8_epi32(
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(crRow + c)), chromaIndexes));
            } else {
                const __m256i half = _mm256_srli_epi32(x, 1);
                yv = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(luma), x, 1), low8);
                cb = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(cbRow), half, 1), low8);
                cr = _mm256_srli_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(crRow - 3), half, 1), 24);
            }
            const __m256i pair = _mm256_sub_epi16(_mm256_or_si256(cb, _mm256_slli_epi32(cr, 16)), centre);
            const __m256i red = SampledComponent(yv, pair, redFactors, one, top);
            const __m256i green = SampledComponent(yv, pair, greenFactors, one, top);
            const __m256i blue = SampledComponent(yv, pair, blueFactors, one, top);
            const __m256i rgb =
                _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(red, 16), _mm256_slli_epi32(green, 8)), blue);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(rgb, opaque));
            i += 8;
        }
    }
    ConvertSampledScalar(out, src, w, h, y, columns, i, count);
}

constexpr ColourVariant kSse2Variant{
    ColourVariantKind::Sse2,
    "sse2",
    {&ConvertRowsSse2<VecRgb555>, &ConvertRowsSse2<VecRgb565>, &ConvertRowsSse2<VecBgr565>,
     &ConvertRowsSse2<VecBgr24>, &ConvertRowsSse2<VecRgb32>},
    &ConvertSampledRowSse2};

constexpr ColourVariant kAvx2Variant{
    ColourVariantKind::Avx2,
    "avx2",
    {&ConvertRowsAvx2<VecRgb555>, &ConvertRowsAvx2<VecRgb565>, &ConvertRowsAvx2<VecBgr565>,
     &ConvertRowsAvx2<VecBgr24>, &ConvertRowsAvx2<VecRgb32>},
    &ConvertSampledRowAvx2};

}  // namespace

const ColourVariant* Sse2ColourVariant() { return &kSse2Variant; }
const ColourVariant* Avx2ColourVariant() { return &kAvx2Variant; }

}  // namespace kestrel::colour_detail

#else

namespace kestrel::colour_detail {
const ColourVariant* Sse2ColourVariant() { return nullptr; }
const ColourVariant* Avx2ColourVariant() { return nullptr; }
}  // namespace kestrel::colour_detail

#endif
