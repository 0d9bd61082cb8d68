#include "decode/colour.h"

#include <cstring>

namespace kestrel {

namespace {

constexpr std::array<std::int32_t, 256> ChromaTable(std::int32_t factor) {
    std::array<std::int32_t, 256> table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = factor * (v - 128);
    return table;
}

constexpr std::array<std::uint8_t, kClampMax - kClampMin + 1> BuildClamp() {
    std::array<std::uint8_t, kClampMax - kClampMin + 1> table{};
    for (int v = kClampMin; v <= kClampMax; ++v) {
        const int clamped = v <= 0 ? 1 : (v > 255 ? 255 : v);
        table[static_cast<std::size_t>(v - kClampMin)] = static_cast<std::uint8_t>(clamped);
    }
    return table;
}

bool ValidSize(int w, int h) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0; }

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

// Converts the picture two rows at a time. Picture row y is written at
// firstRow + y * rowStride (the stride is negative for bottom-up bitmaps).
template <class Pack>
void ConvertPicture(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w, int h) {
    // Local copies: stores through byte pointers could otherwise alias the tables.
    const std::uint8_t* const clamp = ClampTable();
    const std::int32_t* const redFromCr = kRedFromCr.data();
    const std::int32_t* const greenFromCb = kGreenFromCb.data();
    const std::int32_t* const greenFromCr = kGreenFromCr.data();
    const std::int32_t* const blueFromCb = kBlueFromCb.data();
    const std::size_t width = static_cast<std::size_t>(w);
    const std::uint8_t* cbPlane = src + CbPlaneOffset(w, h);
    const std::uint8_t* crPlane = src + CrPlaneOffset(w, h);
    for (int j = 0; j < h / 2; ++j) {
        const std::uint8_t* y0 = src + static_cast<std::size_t>(2 * j) * width;
        const std::uint8_t* y1 = y0 + width;
        const std::uint8_t* cb = cbPlane + static_cast<std::size_t>(j) * (width / 2);
        const std::uint8_t* cr = crPlane + static_cast<std::size_t>(j) * (width / 2);
        std::uint8_t* d0 = firstRow + static_cast<std::ptrdiff_t>(2 * j) * rowStride;
        std::uint8_t* d1 = d0 + rowStride;
        for (std::size_t i = 0; i < width / 2; ++i) {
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
void ConvertTopDown(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    if (!ValidSize(w, h)) return;
    ConvertPicture<Pack>(dst, static_cast<std::ptrdiff_t>(w) * Pack::kBytes, src, w, h);
}

// Floor average of two rows, eight bytes at a time: (a & b) + ((a ^ b) >> 1)
// with the bit shifted across byte borders masked off.
void AverageRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        const std::uint64_t avg = (x & y) + (((x ^ y) >> 1) & kLow7);
        std::memcpy(out + k, &avg, 8);
    }
    for (; k < n; ++k) out[k] = static_cast<std::uint8_t>((a[k] + b[k]) >> 1);
}

}  // namespace

const std::array<std::int32_t, 256> kRedFromCr = ChromaTable(1436);
const std::array<std::int32_t, 256> kGreenFromCb = ChromaTable(352);
const std::array<std::int32_t, 256> kGreenFromCr = ChromaTable(731);
const std::array<std::int32_t, 256> kBlueFromCb = ChromaTable(1815);
const std::array<std::uint8_t, kClampMax - kClampMin + 1> kClampStorage = BuildClamp();

int PixelFormatBytes(int code) {
    switch (code) {
        case kPixelRgb555:
        case kPixelRgb565:
        case kPixelBgr565: return 2;
        case kPixelRgb24: return 3;
        case kPixelRgb32: return 4;
        default: return 0;
    }
}

void ConvertToRgb555(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertTopDown<PackRgb555>(dst, src, w, h);
}
void ConvertToRgb565(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertTopDown<PackRgb565>(dst, src, w, h);
}
void ConvertToBgr565(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertTopDown<PackBgr565>(dst, src, w, h);
}
void ConvertToRgb24(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertTopDown<PackBgr24>(dst, src, w, h);
}
void ConvertToRgb32(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertTopDown<PackRgb32>(dst, src, w, h);
}

void ConvertToDib24(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    if (!ValidSize(w, h)) return;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
    ConvertPicture<PackBgr24>(dst + (h - 1) * row, -row, src, w, h);
}

void ConvertToDib24Doubled(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    if (!ValidSize(w, h)) return;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
    const int rows = 2 * h;
    ConvertPicture<PackBgr24>(dst + 2 * (h - 1) * row, -2 * row, src, w, h);
    for (int m = 1; m <= rows - 3; m += 2) {
        AverageRows(dst + m * row, dst + (m - 1) * row, dst + (m + 1) * row, static_cast<std::size_t>(row));
    }
    std::memcpy(dst + (rows - 1) * row, dst + (rows - 2) * row, static_cast<std::size_t>(row));
}

namespace {

template <class Unpack>
void UnpackSurface(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    const std::size_t dstRow = static_cast<std::size_t>(w) * 3;
    const std::size_t srcRow = static_cast<std::size_t>(w) * Unpack::kBytes;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + static_cast<std::size_t>(y) * srcRow;
        std::uint8_t* d = dst + static_cast<std::size_t>(h - 1 - y) * dstRow;
        for (int x = 0; x < w; ++x, s += Unpack::kBytes, d += 3) Unpack::Load(d, s);
    }
}

inline unsigned Load16(const std::uint8_t* src) {
    std::uint16_t p;
    std::memcpy(&p, src, sizeof p);
    return p;
}

inline void StoreBgr(std::uint8_t* dst, unsigned b, unsigned g, unsigned r) {
    dst[0] = static_cast<std::uint8_t>(b);
    dst[1] = static_cast<std::uint8_t>(g);
    dst[2] = static_cast<std::uint8_t>(r);
}

struct UnpackRgb555 {
    static constexpr int kBytes = 2;
    static void Load(std::uint8_t* d, const std::uint8_t* s) {
        const unsigned p = Load16(s);
        StoreBgr(d, (p & 0x1F) << 3, ((p >> 5) & 0x1F) << 3, ((p >> 10) & 0x1F) << 3);
    }
};
struct UnpackRgb565 {
    static constexpr int kBytes = 2;
    static void Load(std::uint8_t* d, const std::uint8_t* s) {
        const unsigned p = Load16(s);
        StoreBgr(d, (p & 0x1F) << 3, ((p >> 5) & 0x3F) << 2, (p >> 11) << 3);
    }
};
struct UnpackBgr565 {
    static constexpr int kBytes = 2;
    static void Load(std::uint8_t* d, const std::uint8_t* s) {
        const unsigned p = Load16(s);
        StoreBgr(d, (p >> 11) << 3, ((p >> 5) & 0x3F) << 2, (p & 0x1F) << 3);
    }
};
struct UnpackRgb32 {
    static constexpr int kBytes = 4;
    static void Load(std::uint8_t* d, const std::uint8_t* s) {
        std::uint32_t p;
        std::memcpy(&p, s, sizeof p);
        StoreBgr(d, p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
    }
};

}  // namespace

void SurfaceToDib24(int code, std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    if (w <= 0 || h <= 0) return;
    switch (code) {
        case kPixelRgb555: UnpackSurface<UnpackRgb555>(dst, src, w, h); break;
        case kPixelRgb565: UnpackSurface<UnpackRgb565>(dst, src, w, h); break;
        case kPixelBgr565: UnpackSurface<UnpackBgr565>(dst, src, w, h); break;
        case kPixelRgb24: {
            const std::size_t row = static_cast<std::size_t>(w) * 3;
            for (int y = 0; y < h; ++y) {
                std::memcpy(dst + static_cast<std::size_t>(h - 1 - y) * row, src + static_cast<std::size_t>(y) * row,
                            row);
            }
            break;
        }
        case kPixelRgb32: UnpackSurface<UnpackRgb32>(dst, src, w, h); break;
        default: break;
    }
}

ColourConversion ConversionForCode(int code) {
    switch (code) {
        case kPixelRgb555: return ConvertToRgb555;
        case kPixelRgb565: return ConvertToRgb565;
        case kPixelBgr565: return ConvertToBgr565;
        case kPixelRgb24: return ConvertToRgb24;
        case kPixelRgb32: return ConvertToRgb32;
        default: return nullptr;
    }
}

void SplitPicture(int w, const std::uint8_t* src, int h, std::uint8_t* left, std::uint8_t* right) {
    if (w <= 0 || h <= 0 || w % 4 != 0 || h % 2 != 0) return;
    const std::size_t full = static_cast<std::size_t>(w);
    const std::size_t half = full / 2;
    const std::size_t rows = static_cast<std::size_t>(h);
    for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(left + y * half, src + y * full, half);
        std::memcpy(right + y * half, src + y * full + half, half);
    }
    // Both chroma planes of the source are contiguous rows of w/2 bytes, as
    // are those of each half (rows of w/4), so one loop covers Cb and Cr.
    const std::size_t chromaRows = rows;  // h/2 rows of Cb followed by h/2 rows of Cr
    const std::uint8_t* s = src + full * rows;
    std::uint8_t* l = left + half * rows;
    std::uint8_t* r = right + half * rows;
    for (std::size_t y = 0; y < chromaRows; ++y) {
        std::memcpy(l + y * (half / 2), s + y * half, half / 2);
        std::memcpy(r + y * (half / 2), s + y * half + half / 2, half / 2);
    }
}

}  // namespace kestrel
