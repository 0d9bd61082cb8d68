/*
 * Turns planar pictures into packed pixels, turns packed surfaces back into bottom-up bitmaps, and
 * cuts a picture into two halves. The forward functions all go through ConvertWith, which checks
 * the size and maps the layout to a row function, first row and stride; the row function comes
 * from a variant picked once per process. Bottom-up output needs no kernels of its own, as a
 * negative stride does the flipping. The scalar kernels read the chroma and clamp tables defined
 * here. The reverse conversion and the split use neither variants nor tables.
 */
#include "decode/colour.h"

#include <cstring>

#include "decode/colour_kernels.h"

namespace kestrel {

namespace {

// Entries stay scaled by 1024 until the kernel has added the luma. For factor 1436 and v = 255 the
// entry is 1436 * 127 = 182372, which adds 178 after the shift by 10.
constexpr std::array<std::int32_t, 256> ChromaTable(std::int32_t factor) {
    std::array<std::int32_t, 256> table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = factor * (v - 128);
    return table;
}

// Entry 0 stands for kClampMin, so value 0 sits at index 320 and yields 1, while value 480 sits at
// index 800 and yields 255.
constexpr std::array<std::uint8_t, kClampMax - kClampMin + 1> BuildClamp() {
    std::array<std::uint8_t, kClampMax - kClampMin + 1> table{};
    for (int v = kClampMin; v <= kClampMax; ++v) {
        const int clamped = v <= 0 ? 1 : (v > 255 ? 255 : v);
        table[static_cast<std::size_t>(v - kClampMin)] = static_cast<std::uint8_t>(clamped);
    }
    return table;
}

// Each chroma sample serves a 2 x 2 group, so an odd width or height would leave pixels without a
// complete group.
bool ValidSize(int w, int h) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0; }

using namespace colour_detail;

// The order of the row functions is a contract with ConvertWith, which picks them by fixed index;
// other variants must list theirs in the same order.
constexpr ColourVariant kScalarVariant{
    ColourVariantKind::Scalar,
    "scalar",
    {&ConvertRowsScalar<PackRgb555>, &ConvertRowsScalar<PackRgb565>, &ConvertRowsScalar<PackBgr565>,
     &ConvertRowsScalar<PackBgr24>, &ConvertRowsScalar<PackRgb32>},
    &ConvertSampledRowScalar};

constexpr int kPackBgr24 = 3;  // index of the blue-green-red packing in ColourVariant::rows

// Floor average of two rows, eight bytes at a time: (a & b) + ((a ^ b) >> 1)
// with the bit shifted across byte borders masked off.
void AverageRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        // The shared bits plus half the differing bits give the average without a ninth bit: for 5
        // and 8 that is 0 + (13 >> 1) = 6. No byte sum exceeds 255, so nothing carries into a
        // neighbour.
        const std::uint64_t avg = (x & y) + (((x ^ y) >> 1) & kLow7);
        std::memcpy(out + k, &avg, 8);
    }
    // Handles the last n % 8 bytes with the same rounding down; a row of two pixels is 6 bytes and
    // runs entirely here.
    for (; k < n; ++k) out[k] = static_cast<std::uint8_t>((a[k] + b[k]) >> 1);
}

}  // namespace

// The arguments are constants, so these tables are initialised at compile time and are ready
// before any dynamic initialiser runs.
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

// A null variant means the build lacks that form, so the choice falls through to the next one and
// ends at the scalar form, which is always present.
const ColourVariant& SelectColourVariant(const CpuFeatures& features) {
    if (features.avx2) {
        if (const ColourVariant* v = Avx2ColourVariant()) return *v;
    }
    if (features.sse2) {
        if (const ColourVariant* v = Sse2ColourVariant()) return *v;
    }
    return kScalarVariant;
}

const ColourVariant& ActiveColourVariant() {
    // The initialiser runs once, even when several threads make the first call together; later
    // calls skip the processor detection.
    static const ColourVariant& active = SelectColourVariant(DetectCpuFeatures());
    return active;
}

void ConvertWith(const ColourVariant& variant, ColourLayout layout, std::uint8_t* dst, const std::uint8_t* src, int w,
                 int h) {
    if (!ValidSize(w, h)) return;
    // Signed, because the bitmap layouts negate it to step upwards through memory.
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * 3;
    switch (layout) {
        case ColourLayout::Rgb555: variant.rows[0](dst, static_cast<std::ptrdiff_t>(w) * 2, src, w, h); break;
        case ColourLayout::Rgb565: variant.rows[1](dst, static_cast<std::ptrdiff_t>(w) * 2, src, w, h); break;
        case ColourLayout::Bgr565: variant.rows[2](dst, static_cast<std::ptrdiff_t>(w) * 2, src, w, h); break;
        case ColourLayout::Rgb24: variant.rows[kPackBgr24](dst, row, src, w, h); break;
        case ColourLayout::Rgb32: variant.rows[4](dst, static_cast<std::ptrdiff_t>(w) * 4, src, w, h); break;
        // Picture row 0 goes to the last memory row and each further row one stride lower, so the
        // last picture row lands at dst.
        case ColourLayout::Dib24: variant.rows[kPackBgr24](dst + (h - 1) * row, -row, src, w, h); break;
        case ColourLayout::Dib24Doubled: {
            const int rows = 2 * h;
            // Converted rows take the even memory rows, and they must all be there before the
            // averages are formed. With h = 2, picture row 0 goes to memory row 2 and row 1 to row
            // 0; row 1 then averages them and row 3 copies row 2.
            variant.rows[kPackBgr24](dst + 2 * (h - 1) * row, -2 * row, src, w, h);
            // The last m is 2h - 3, whose upper neighbour 2h - 2 is the highest converted row.
            for (int m = 1; m <= rows - 3; m += 2) {
                AverageRows(dst + m * row, dst + (m - 1) * row, dst + (m + 1) * row, static_cast<std::size_t>(row));
            }
            std::memcpy(dst + (rows - 1) * row, dst + (rows - 2) * row, static_cast<std::size_t>(row));
            break;
        }
    }
}

// This and the next six functions only fix the layout, which gives them the common signature that
// ConversionForCode returns.
void ConvertToRgb555(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Rgb555, dst, src, w, h);
}
void ConvertToRgb565(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Rgb565, dst, src, w, h);
}
void ConvertToBgr565(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Bgr565, dst, src, w, h);
}
void ConvertToRgb24(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Rgb24, dst, src, w, h);
}
void ConvertToRgb32(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Rgb32, dst, src, w, h);
}
void ConvertToDib24(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Dib24, dst, src, w, h);
}
void ConvertToDib24Doubled(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    ConvertWith(ActiveColourVariant(), ColourLayout::Dib24Doubled, dst, src, w, h);
}

namespace {

// Unpack supplies the pixel size and a Load that writes three bytes. Rows are taken as tightly
// packed on both sides, and the buffers must not overlap because rows change places.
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
    // Copying the bytes avoids an alignment requirement on src; the value is in the processor's
    // byte order, matching how the scalar packers store it.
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
        // Bit 15 is ignored. A full component of 31 expands to 248, not 255, since the low bits
        // are not filled.
        StoreBgr(d, (p & 0x1F) << 3, ((p >> 5) & 0x1F) << 3, ((p >> 10) & 0x1F) << 3);
    }
};
struct UnpackRgb565 {
    static constexpr int kBytes = 2;
    static void Load(std::uint8_t* d, const std::uint8_t* s) {
        const unsigned p = Load16(s);
        // Green has six bits, so its maximum is 63 << 2 = 252. Red needs no mask, as p holds only
        // 16 bits.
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
        // The top byte of the pixel is dropped, whatever it holds.
        StoreBgr(d, p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
    }
};

}  // namespace

void SurfaceToDib24(int code, std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    // Odd sizes are accepted here, unlike in ConvertWith, because every pixel is unpacked on its
    // own.
    if (w <= 0 || h <= 0) return;
    switch (code) {
        case kPixelRgb555: UnpackSurface<UnpackRgb555>(dst, src, w, h); break;
        case kPixelRgb565: UnpackSurface<UnpackRgb565>(dst, src, w, h); break;
        case kPixelBgr565: UnpackSurface<UnpackBgr565>(dst, src, w, h); break;
        // The bytes are already in bitmap order, so only the row order is reversed.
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

// Callers must check for nullptr. The two bitmap layouts have no code and are never returned.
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
    // The width must divide by 4 because each half has chroma rows of w/4 bytes and must itself
    // have an even width.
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
    // For w = 8 and h = 4 the source chroma starts at byte 32 and that of each half at byte 16.
    // Four chroma rows of 2 bytes then bring each half to 24 bytes, the size of a 4 x 4 picture.
    const std::uint8_t* s = src + full * rows;
    std::uint8_t* l = left + half * rows;
    std::uint8_t* r = right + half * rows;
    for (std::size_t y = 0; y < chromaRows; ++y) {
        std::memcpy(l + y * (half / 2), s + y * half, half / 2);
        std::memcpy(r + y * (half / 2), s + y * half + half / 2, half / 2);
    }
}

}  // namespace kestrel
