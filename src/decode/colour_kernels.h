// Inside the colour conversion: the scalar pixel packers and the scalar
// conversion of a column range, shared by the scalar form and by the vector
// forms (which hand the columns their vectors do not cover to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/colour.h"

namespace kestrel::colour_detail {

// One converted pixel: the three clamped components.
struct Rgb {
    std::uint8_t r, g, b;
};

// Chroma terms of one 2 x 2 group, looked up once for its four pixels.
struct ChromaTerms {
    std::int32_t red, green, blue;
};

inline Rgb ToRgb(const std::uint8_t* clamp, int y, const ChromaTerms& c) {
    const std::int32_t luma = y << 10;
    return Rgb{clamp[(luma + c.red) >> 10], clamp[(luma - c.green) >> 10], clamp[(luma + c.blue) >> 10]};
}

inline void Store16(std::uint8_t* dst, unsigned value) {
    const auto pixel = static_cast<std::uint16_t>(value);
    std::memcpy(dst, &pixel, sizeof pixel);
}

struct PackRgb555 {
    static constexpr int kBytes = 2;
    static void Store(std::uint8_t* dst, Rgb p) { Store16(dst, (p.r >> 3) << 10 | (p.g >> 3) << 5 | (p.b >> 3)); }
};
struct PackRgb565 {
    static constexpr int kBytes = 2;
    static void Store(std::uint8_t* dst, Rgb p) { Store16(dst, (p.r >> 3) << 11 | (p.g >> 2) << 5 | (p.b >> 3)); }
};
struct PackBgr565 {
    static constexpr int kBytes = 2;
    static void Store(std::uint8_t* dst, Rgb p) { Store16(dst, (p.b >> 3) << 11 | (p.g >> 2) << 5 | (p.r >> 3)); }
};
struct PackBgr24 {
    static constexpr int kBytes = 3;
    static void Store(std::uint8_t* dst, Rgb p) {
        dst[0] = p.b;
        dst[1] = p.g;
        dst[2] = p.r;
    }
};
struct PackRgb32 {
    static constexpr int kBytes = 4;
    static void Store(std::uint8_t* dst, Rgb p) {
        const std::uint32_t pixel = static_cast<std::uint32_t>(p.r) << 16 | static_cast<std::uint32_t>(p.g) << 8 | p.b;
        std::memcpy(dst, &pixel, sizeof pixel);
    }
};

// Converts columns firstColumn..w-1 (firstColumn even) of the picture, two
// rows at a time. Picture row y is written at firstRow + y * rowStride (the
// stride is negative for bottom-up bitmaps).
// The two picture rows 2j and 2j+1, the chroma row they share, and the two
// destination rows they become: every row loop of the conversions walks these.
struct RowPair {
    const std::uint8_t* y0;
    const std::uint8_t* y1;
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    std::uint8_t* d0;
    std::uint8_t* d1;
};

inline RowPair RowPairAt(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w, int h,
                         int j) {
    const std::size_t width = static_cast<std::size_t>(w);
    const std::uint8_t* y0 = src + static_cast<std::size_t>(2 * j) * width;
    std::uint8_t* d0 = firstRow + static_cast<std::ptrdiff_t>(2 * j) * rowStride;
    return RowPair{y0,
                   y0 + width,
                   src + CbPlaneOffset(w, h) + static_cast<std::size_t>(j) * (width / 2),
                   src + CrPlaneOffset(w, h) + static_cast<std::size_t>(j) * (width / 2),
                   d0,
                   d0 + rowStride};
}

template <class Pack>
void ConvertColumns(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w, int h,
                    int firstColumn) {
    // Local copies: stores through byte pointers could otherwise alias the tables.
    const std::uint8_t* const clamp = ClampTable();
    const std::int32_t* const redFromCr = kRedFromCr.data();
    const std::int32_t* const greenFromCb = kGreenFromCb.data();
    const std::int32_t* const greenFromCr = kGreenFromCr.data();
    const std::int32_t* const blueFromCb = kBlueFromCb.data();
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t first = static_cast<std::size_t>(firstColumn);
    for (int j = 0; j < h / 2; ++j) {
        const auto [y0, y1, cb, cr, row0, row1] = RowPairAt(firstRow, rowStride, src, w, h, j);
        std::uint8_t* d0 = row0 + static_cast<std::ptrdiff_t>(first) * Pack::kBytes;
        std::uint8_t* d1 = row1 + static_cast<std::ptrdiff_t>(first) * Pack::kBytes;
        for (std::size_t i = first / 2; i < width / 2; ++i) {
            const ChromaTerms c{redFromCr[cr[i]], greenFromCb[cb[i]] + greenFromCr[cr[i]], blueFromCb[cb[i]]};
            Pack::Store(d0, ToRgb(clamp, y0[2 * i], c));
            Pack::Store(d0 + Pack::kBytes, ToRgb(clamp, y0[2 * i + 1], c));
            Pack::Store(d1, ToRgb(clamp, y1[2 * i], c));
            Pack::Store(d1 + Pack::kBytes, ToRgb(clamp, y1[2 * i + 1], c));
            d0 += 2 * Pack::kBytes;
            d1 += 2 * Pack::kBytes;
        }
    }
}

template <class Pack>
void ConvertRowsScalar(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w, int h) {
    ConvertColumns<Pack>(firstRow, rowStride, src, w, h, 0);
}

// ConvertSampledRowFn for entries first..count-1, one pixel at a time.
inline void ConvertSampledScalar(std::uint32_t* out, const std::uint8_t* src, int w, int h, int y,
                                 const std::uint32_t* columns, int first, int count) {
    const std::uint8_t* const clamp = ClampTable();
    const std::size_t width = static_cast<std::size_t>(w);
    const std::uint8_t* luma = src + static_cast<std::size_t>(y) * width;
    const std::size_t chromaRow = static_cast<std::size_t>(y / 2) * (width / 2);
    const std::uint8_t* cb = src + CbPlaneOffset(w, h) + chromaRow;
    const std::uint8_t* cr = src + CrPlaneOffset(w, h) + chromaRow;
    for (int i = first; i < count; ++i) {
        const std::uint32_t x = columns[i];
        const std::uint32_t c = x / 2;
        const ChromaTerms t{kRedFromCr[cr[c]], kGreenFromCb[cb[c]] + kGreenFromCr[cr[c]], kBlueFromCb[cb[c]]};
        const Rgb p = ToRgb(clamp, luma[x], t);
        out[i] = 0xFF000000u | static_cast<std::uint32_t>(p.r) << 16 | static_cast<std::uint32_t>(p.g) << 8 | p.b;
    }
}

inline void ConvertSampledRowScalar(std::uint32_t* out, const std::uint8_t* src, int w, int h, int y,
                                    const std::uint32_t* columns, int count) {
    ConvertSampledScalar(out, src, w, h, y, columns, 0, count);
}

// The vector forms this build provides; nullptr where the build has none.
const ColourVariant* Sse2ColourVariant();
const ColourVariant* Avx2ColourVariant();

}  // namespace kestrel::colour_detail
