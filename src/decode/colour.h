// Colour conversion of decoded planar YCbCr 4:2:0 pictures into the packed
// RGB layouts of display surfaces and bitmaps, the reverse conversion of a
// rendered surface into a 24-bit bitmap, and the split of a dual picture.
//
// Pictures are one contiguous buffer: the Y plane (W x H, stride W), then Cb
// and Cr (W/2 x H/2 each, stride W/2). Y has the full range 0..255; Cb and Cr
// are centred on 128. The conversion is table driven integer arithmetic with
// 10 fractional bits; the four pixels of a 2 x 2 group share one Cb and Cr.
// No colour component of a converted pixel is ever 0 (the clamp maps 0 to 1).
//
// All conversions are free of state, read only constant tables and may run on
// any number of threads at once. They require W and H to be positive and even;
// for any other size they write nothing.
//
// The forward conversions run in the fastest form the processor offers
// (scalar, SSE2 or AVX2), chosen once; every form writes the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "decode/idct.h"

namespace kestrel {

// Surface layout codes of the renderer.
enum PixelFormatCode : int {
    kPixelRgb555 = 1,  // 15 bits: red 10-14, green 5-9, blue 0-4
    kPixelRgb565 = 2,  // 16 bits: red 11-15, green 5-10, blue 0-4
    kPixelBgr565 = 3,  // 16 bits: blue 11-15, green 5-10, red 0-4
    kPixelRgb24 = 4,   // bytes blue, green, red
    kPixelRgb32 = 5,   // red * 65536 + green * 256 + blue
};

// Bytes per pixel of a layout code; 0 for an unknown code.
int PixelFormatBytes(int code);

// Geometry of a planar 4:2:0 picture of w x h samples.
constexpr std::size_t PictureBytes(int w, int h) { return static_cast<std::size_t>(w) * h * 3 / 2; }
constexpr std::size_t CbPlaneOffset(int w, int h) { return static_cast<std::size_t>(w) * h; }
constexpr std::size_t CrPlaneOffset(int w, int h) { return static_cast<std::size_t>(w) * h * 5 / 4; }

// Chroma terms, index = the 8-bit chroma sample v: factor * (v - 128) with
// the factors 1.402, 0.344, 0.714 and 1.772 scaled by 1024.
extern const std::array<std::int32_t, 256> kRedFromCr;
extern const std::array<std::int32_t, 256> kGreenFromCb;
extern const std::array<std::int32_t, 256> kGreenFromCr;
extern const std::array<std::int32_t, 256> kBlueFromCb;

// Colour clamp over the indexes kClampMin..kClampMax: 1 for 0 and below, the
// value for 1..255, 255 above. Every value the conversion formulas produce
// (-227..480) lies inside.
inline constexpr int kClampMin = -320;
inline constexpr int kClampMax = 575;
extern const std::array<std::uint8_t, kClampMax - kClampMin + 1> kClampStorage;
// The clamp table addressed by value: ClampTable()[v] for kClampMin <= v <= kClampMax.
inline const std::uint8_t* ClampTable() { return kClampStorage.data() - kClampMin; }

// Picture (src) to a packed surface (dst, exactly w pixels per row, top-down).
void ConvertToRgb555(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
void ConvertToRgb565(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
void ConvertToBgr565(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
void ConvertToRgb24(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
void ConvertToRgb32(std::uint8_t* dst, const std::uint8_t* src, int w, int h);

// Picture to a bottom-up 24-bit bitmap (3w bytes per row): picture row y is
// memory row h - 1 - y.
void ConvertToDib24(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
// Picture to a bottom-up 24-bit bitmap of w x 2h: picture row y is memory row
// 2(h - 1 - y), each odd memory row between two converted rows is their
// byte-wise average (rounded down), and the top memory row repeats the one
// below it. dst holds w * 2h * 3 bytes.
void ConvertToDib24Doubled(std::uint8_t* dst, const std::uint8_t* src, int w, int h);

// A top-down surface of w x h pixels in the layout of code to a bottom-up
// 24-bit bitmap. Expanded components keep their low bits 0. An unknown code
// or an invalid size writes nothing.
void SurfaceToDib24(int code, std::uint8_t* dst, const std::uint8_t* src, int w, int h);

// The conversion that serves a layout code; nullptr for an unknown code.
using ColourConversion = void (*)(std::uint8_t* dst, const std::uint8_t* src, int w, int h);
ColourConversion ConversionForCode(int code);

// The destination layouts of the forward conversions: the five surface
// layouts (top-down) and the two bitmap forms (bottom-up).
enum class ColourLayout { Rgb555, Rgb565, Bgr565, Rgb24, Rgb32, Dib24, Dib24Doubled };

enum class ColourVariantKind { Scalar, Sse2, Avx2 };

// The forward conversions in one processor-dependent form. Each entry
// converts the picture (w, h even and positive) into rows of exactly w
// pixels, picture row y at firstRow + y * rowStride (negative strides write
// bottom-up).
using ColourRowsFn = void (*)(std::uint8_t* firstRow, std::ptrdiff_t rowStride, const std::uint8_t* src, int w,
                              int h);
// Converts only the pixels of one picture row that a stretch samples: out[i]
// is the pixel at column columns[i] (each below w) of picture row y, as the
// opaque 32-bit value 0xFF000000 + red * 65536 + green * 256 + blue: the
// same pixel the whole picture's conversion gives there. w and h even and
// positive, 0 <= y < h.
using ConvertSampledRowFn = void (*)(std::uint32_t* out, const std::uint8_t* src, int w, int h, int y,
                                     const std::uint32_t* columns, int count);
struct ColourVariant {
    ColourVariantKind kind;
    const char* name;
    // By packing: 1-5-5-5, 5-6-5, reversed 5-6-5, blue-green-red bytes, 32 bits.
    std::array<ColourRowsFn, 5> rows;
    ConvertSampledRowFn convertSampledRow;
};

// The fastest form this build provides that the processor runs: AVX2, then
// SSE2, else the scalar one.
const ColourVariant& SelectColourVariant(const CpuFeatures& features);
// The form the conversions above use: SelectColourVariant of this processor,
// chosen on first use.
const ColourVariant& ActiveColourVariant();
// One conversion in a given form (for comparisons of the forms).
void ConvertWith(const ColourVariant& variant, ColourLayout layout, std::uint8_t* dst, const std::uint8_t* src, int w,
                 int h);

// Splits a w x h picture into its left and right halves, each a (w/2) x h
// picture of (w/2) * h * 3/2 bytes. Needs w to be a positive multiple of 4
// and h positive and even; otherwise nothing is written.
void SplitPicture(int w, const std::uint8_t* src, int h, std::uint8_t* left, std::uint8_t* right);

}  // namespace kestrel
