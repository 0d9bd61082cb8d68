/*
 * Checks the conversion of planar YCbCr pictures, with one chroma pair per 2 x 2 pixels, into
 * packed RGB surfaces and bottom-up 24-bit bitmaps. A slow per-pixel model gives the expected
 * colours for random and extreme pictures, and hand-worked values pin the tables and layouts. The
 * scalar form then serves as the yardstick for the SSE2 and AVX2 forms, both for whole pictures
 * and for single sampled rows. Prefilled buffers and guard areas reveal writes that should not
 * happen. Pictures come from fixed seeds, so a failure repeats.
 */
#include "decode/colour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace kestrel {
namespace {

// The components are ints, so they can be masked, shifted and compared without narrowing. The
// defaulted equality lets EXPECT_EQ compare whole pixels.
struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The planes lie in the order luma, Cb, Cr with no gap, so each fill ends where the next plane
// begins and the last runs to the end of the buffer.
std::vector<std::uint8_t> UniformPicture(int w, int h, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
    std::vector<std::uint8_t> pic(PictureBytes(w, h));
    std::fill_n(pic.begin(), CbPlaneOffset(w, h), y);
    std::fill(pic.begin() + static_cast<std::ptrdiff_t>(CbPlaneOffset(w, h)),
              pic.begin() + static_cast<std::ptrdiff_t>(CrPlaneOffset(w, h)), cb);
    std::fill(pic.begin() + static_cast<std::ptrdiff_t>(CrPlaneOffset(w, h)), pic.end(), cr);
    return pic;
}

// A given seed yields the same bytes on every run, since the mt19937 sequence is fixed by the
// standard. Each sample keeps the low eight bits of one draw.
std::vector<std::uint8_t> RandomPicture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> pic(PictureBytes(w, h));
    for (auto& b : pic) b = static_cast<std::uint8_t>(rng());
    return pic;
}

// Straightforward per-pixel model of the conversion, with multiplications and
// a floor division in place of the tables.
int FloorDiv1024(int v) { return v >= 0 ? v / 1024 : -((-v + 1023) / 1024); }
// Zero and below become 1, not 0, so no converted component is ever 0. The doubled-bitmap test
// relies on this when it uses 0 to mark unwritten bytes.
int Clamp(int v) { return v <= 0 ? 1 : std::min(v, 255); }
// Works in units of 1/1024 and rounds down once, after the terms are summed. For Y 100, Cb 200, Cr
// 50 the offsets are 72 and -78: red is (102400 - 112008) / 1024, which floors to -10 and clamps
// to 1; green is 134074 / 1024, giving 130; blue is 233080 / 1024, giving 227.
Rgb ReferencePixel(const std::vector<std::uint8_t>& pic, int w, int h, int x, int y) {
    const int luma = pic[static_cast<std::size_t>(y * w + x)];
    // Halving both coordinates makes each 2 x 2 block share one chroma pair. Chroma rows are w / 2
    // samples long.
    const std::size_t c = static_cast<std::size_t>((y / 2) * (w / 2) + x / 2);
    const int cb = pic[CbPlaneOffset(w, h) + c] - 128;
    const int cr = pic[CrPlaneOffset(w, h) + c] - 128;
    return Rgb{Clamp(FloorDiv1024(1024 * luma + 1436 * cr)), Clamp(FloorDiv1024(1024 * luma - 352 * cb - 731 * cr)),
               Clamp(FloorDiv1024(1024 * luma + 1815 * cb))};
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The value is read in the machine's own byte order.
unsigned Read16(const std::vector<std::uint8_t>& buf, std::size_t pixel) {
    std::uint16_t v;
    std::memcpy(&v, buf.data() + 2 * pixel, 2);
    return v;
}
std::uint32_t Read32(const std::vector<std::uint8_t>& buf, std::size_t pixel) {
    std::uint32_t v;
    std::memcpy(&v, buf.data() + 4 * pixel, 4);
    return v;
}
// Bytes are stored blue, green, red, so the order is reversed to fill Rgb.
Rgb ReadBgr(const std::vector<std::uint8_t>& buf, std::size_t pixel) {
    return Rgb{buf[3 * pixel + 2], buf[3 * pixel + 1], buf[3 * pixel]};
}

// Allocates exactly w * h pixels with no row padding, so it does not suit the doubled bitmap,
// which needs twice the rows.
std::vector<std::uint8_t> Convert(ColourConversion fn, int bytesPerPixel, const std::vector<std::uint8_t>& pic, int w,
                                  int h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * bytesPerPixel);
    fn(out.data(), pic.data(), w, h);
    return out;
}

// The tables are indexed by the raw chroma byte and hold the products around 128: entry 0 of the
// red table is -128 * 1436 = -183808. Both green tables rise with the index, so their terms have
// to be subtracted from luma.
TEST(ColourTables, ChromaTermsAndClamp) {
    EXPECT_EQ(kRedFromCr[0], -183808);
    EXPECT_EQ(kGreenFromCb[0], -45056);
    EXPECT_EQ(kGreenFromCr[0], -93568);
    EXPECT_EQ(kBlueFromCb[0], -232320);
    EXPECT_EQ(kRedFromCr[128], 0);
    EXPECT_EQ(kRedFromCr[255] - kRedFromCr[254], 1436);
    EXPECT_EQ(kGreenFromCb[255] - kGreenFromCb[254], 352);
    EXPECT_EQ(kGreenFromCr[255] - kGreenFromCr[254], 731);
    EXPECT_EQ(kBlueFromCb[255] - kBlueFromCb[254], 1815);

    ASSERT_EQ(kClampStorage.size(), 896u);
    // The pointer lies inside the storage, so negative indices are valid: -320 to 575 makes 896
    // entries. The lowest index a pixel needs is -227, from luma 0 with -232320 / 1024 rounded
    // down.
    const std::uint8_t* clamp = ClampTable();
    const struct {
        int index, value;
    } cases[] = {{-320, 1}, {-227, 1}, {-1, 1}, {0, 1}, {1, 1}, {2, 2}, {128, 128}, {255, 255}, {256, 255}, {575, 255}};
    for (const auto& c : cases) EXPECT_EQ(clamp[c.index], c.value) << "index " << c.index;
}

// The row with Cr 127 pins the rounding: (204800 - 1436) / 1024 is 198.6 and must give 198,
// whereas cutting the chroma term towards zero on its own would give 199.
TEST(ColourConversion, KnownPixelsInEveryLayout) {
    const struct {
        std::uint8_t y, cb, cr;
        Rgb rgb;
    } cases[] = {
        {0, 128, 128, {1, 1, 1}},        // black never has a zero component
        {255, 128, 128, {255, 255, 255}},
        {100, 200, 50, {1, 130, 227}},
        {200, 128, 127, {198, 200, 200}},  // the negative red term rounds down
        {255, 0, 255, {255, 208, 28}},
        {0, 255, 0, {1, 47, 225}},
    };
    constexpr int w = 4, h = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y " << int(c.y) << " Cb " << int(c.cb) << " Cr " << int(c.cr));
        // Every pixel is the same, so the bottom-up bitmap can be compared at the same index as
        // the top-down layouts.
        const auto pic = UniformPicture(w, h, c.y, c.cb, c.cr);
        const auto rgb24 = Convert(ConvertToRgb24, 3, pic, w, h);
        const auto dib24 = Convert(ConvertToDib24, 3, pic, w, h);
        const auto rgb32 = Convert(ConvertToRgb32, 4, pic, w, h);
        for (std::size_t p = 0; p < w * h; ++p) {
            EXPECT_EQ(ReadBgr(rgb24, p), c.rgb);
            EXPECT_EQ(ReadBgr(dib24, p), c.rgb);
            EXPECT_EQ(Read32(rgb32, p), static_cast<std::uint32_t>(c.rgb.r << 16 | c.rgb.g << 8 | c.rgb.b));
        }
    }

    // Packed layouts of Y 100, Cb 200, Cr 50 (R 1, G 130, B 227).
    const auto pic = UniformPicture(w, h, 100, 200, 50);
    // Dropping low bits leaves R 0, G 16, B 28 for 555, and 16 << 5 | 28 is 0x021C. In 565 green
    // keeps six bits, 32, giving 0x041C. With blue on top, 28 << 11 | 32 << 5 is 0xE400.
    const auto c555 = Convert(ConvertToRgb555, 2, pic, w, h);
    const auto c565 = Convert(ConvertToRgb565, 2, pic, w, h);
    const auto b565 = Convert(ConvertToBgr565, 2, pic, w, h);
    const auto c32 = Convert(ConvertToRgb32, 4, pic, w, h);
    for (std::size_t p = 0; p < w * h; ++p) {
        EXPECT_EQ(Read16(c555, p), 0x021Cu);
        EXPECT_EQ(Read16(c565, p), 0x041Cu);
        EXPECT_EQ(Read16(b565, p), 0xE400u);
        EXPECT_EQ(Read32(c32, p), 0x000182E3u);
        // The fourth byte of this layout is 0, unlike the sampled row conversion further down,
        // which sets it to 0xFF.
        EXPECT_EQ(c32[4 * p + 3], 0);
    }
}

// Every pixel of a random picture against the per-pixel model: catches a wrong
// chroma pair, a swapped row of a pair or a wrong stride.
TEST(ColourConversion, RandomPictureMatchesModelInEveryLayout) {
    // Twenty columns make one 16-column block and a remainder of four, and six rows make three
    // chroma row pairs, so both block and leftover handling are reached.
    constexpr int w = 20, h = 6;
    const auto pic = RandomPicture(w, h, 7);
    const auto c555 = Convert(ConvertToRgb555, 2, pic, w, h);
    const auto c565 = Convert(ConvertToRgb565, 2, pic, w, h);
    const auto b565 = Convert(ConvertToBgr565, 2, pic, w, h);
    const auto rgb24 = Convert(ConvertToRgb24, 3, pic, w, h);
    const auto rgb32 = Convert(ConvertToRgb32, 4, pic, w, h);
    const auto dib24 = Convert(ConvertToDib24, 3, pic, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
            const Rgb e = ReferencePixel(pic, w, h, x, y);
            const auto r = static_cast<unsigned>(e.r), g = static_cast<unsigned>(e.g), b = static_cast<unsigned>(e.b);
            const std::size_t p = static_cast<std::size_t>(y * w + x);
            EXPECT_EQ(Read16(c555, p), (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
            EXPECT_EQ(Read16(c565, p), (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            EXPECT_EQ(Read16(b565, p), (b >> 3) << 11 | (g >> 2) << 5 | (r >> 3));
            EXPECT_EQ(ReadBgr(rgb24, p), e);
            EXPECT_EQ(Read32(rgb32, p), r << 16 | g << 8 | b);
            // The bitmap is bottom-up, so picture row y is looked up at row h - 1 - y.
            EXPECT_EQ(ReadBgr(dib24, static_cast<std::size_t>((h - 1 - y) * w + x)), e);
        }
    }
}

// Compares the two 24-bit conversions with each other, so only the row order is at stake here; the
// colours are checked against the model elsewhere.
TEST(ColourConversion, Dib24IsBottomUp) {
    constexpr int w = 640, h = 224;
    const auto pic = RandomPicture(w, h, 11);
    const auto topDown = Convert(ConvertToRgb24, 3, pic, w, h);
    const auto dib = Convert(ConvertToDib24, 3, pic, w, h);
    ASSERT_EQ(dib.size(), 430080u);
    constexpr std::size_t row = 3 * w;
    // The picture's top row is the last 1920 bytes.
    EXPECT_TRUE(std::equal(topDown.begin(), topDown.begin() + row, dib.end() - row));
    for (std::size_t y = 0; y < h; ++y) {
        ASSERT_TRUE(std::equal(topDown.begin() + static_cast<std::ptrdiff_t>(y * row),
                               topDown.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                               dib.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row)))
            << "picture row " << y;
    }
}

// Each picture row fills an even memory row, and the odd row after it is the byte-wise average of
// its two neighbours, rounded down. The final memory row has no neighbour after it and repeats the
// one before.
TEST(ColourConversion, Dib24DoubledInterpolatesOddRows) {
    constexpr int w = 640, h = 224;
    constexpr std::size_t row = 3 * w;
    const auto pic = RandomPicture(w, h, 13);
    const auto dib = Convert(ConvertToDib24, 3, pic, w, h);
    std::vector<std::uint8_t> doubled(row * 2 * h, 0);  // 0 never appears in a converted row
    ConvertToDib24Doubled(doubled.data(), pic.data(), w, h);

    // Returns single bytes, which are promoted to int when added, so a sum of up to 510 does not
    // wrap before it is halved.
    auto at = [&](std::size_t memoryRow, std::size_t k) { return doubled[memoryRow * row + k]; };
    EXPECT_EQ(std::find(doubled.begin(), doubled.end(), 0), doubled.end()) << "a row was left unwritten";
    for (std::size_t y = 0; y < h; ++y) {
        // Picture row y sits at memory row 2(h-1-y); in the plain bitmap at h-1-y.
        const std::size_t m = 2 * (h - 1 - y);
        ASSERT_TRUE(std::equal(dib.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row),
                               dib.begin() + static_cast<std::ptrdiff_t>((h - y) * row),
                               doubled.begin() + static_cast<std::ptrdiff_t>(m * row)))
            << "picture row " << y;
    }
    // Stops at row 2h - 3, here 445, because row 447 has no following row to average with and is
    // checked separately below.
    for (std::size_t m = 1; m <= 2 * h - 3; m += 2) {
        for (std::size_t k = 0; k < row; ++k) {
            ASSERT_EQ(at(m, k), (at(m - 1, k) + at(m + 1, k)) >> 1) << "memory row " << m << " byte " << k;
        }
    }
    EXPECT_TRUE(std::equal(doubled.end() - row, doubled.end(), doubled.end() - 2 * row));  // row 447 == row 446
}

// Narrow components are widened by shifting only, without repeating the high bits: a full five-bit
// value gives 31 << 3 = 248 and a full six-bit one 63 << 2 = 252. The bytes 1C 02 form 0x021C, so
// green is 16 << 3 = 128 and blue 28 << 3 = 224. The fourth byte of a 32-bit pixel is ignored.
TEST(ColourConversion, SurfaceToDib24KnownPixels) {
    const struct {
        int code;
        std::vector<std::uint8_t> pixel;
        Rgb rgb;
    } cases[] = {
        {kPixelRgb565, {0xFF, 0xFF}, {248, 252, 248}},
        {kPixelRgb555, {0xFF, 0x7F}, {248, 248, 248}},
        {kPixelRgb555, {0x1C, 0x02}, {0, 128, 224}},
        {kPixelRgb565, {0x1C, 0x04}, {0, 128, 224}},
        {kPixelBgr565, {0x00, 0xE4}, {0, 128, 224}},
        {kPixelRgb24, {0xE3, 0x82, 0x01}, {1, 130, 227}},
        {kPixelRgb32, {0xE3, 0x82, 0x01, 0x77}, {1, 130, 227}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        std::vector<std::uint8_t> out(3, 0xAA);
        // A 1 x 1 surface is accepted here, although the picture conversions refuse odd sizes.
        SurfaceToDib24(c.code, out.data(), c.pixel.data(), 1, 1);
        EXPECT_EQ(ReadBgr(out, 0), c.rgb);
    }
}

// A converted surface read back gives the 24-bit bitmap with the bits that the
// layout drops cleared: checks each layout's pixel order and the row flip.
TEST(ColourConversion, SurfaceRoundTripMatchesDib24) {
    constexpr int w = 24, h = 10;
    const auto pic = RandomPicture(w, h, 17);
    const auto dib = Convert(ConvertToDib24, 3, pic, w, h);
    // Each mask keeps the bits its layout stores: five bits leave 0xF8, six leave 0xFC. Blue 227,
    // for example, comes back as 224.
    const struct {
        int code;
        int maskR, maskG, maskB;
    } layouts[] = {
        {kPixelRgb555, 0xF8, 0xF8, 0xF8}, {kPixelRgb565, 0xF8, 0xFC, 0xF8}, {kPixelBgr565, 0xF8, 0xFC, 0xF8},
        {kPixelRgb24, 0xFF, 0xFF, 0xFF},  {kPixelRgb32, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(testing::Message() << "code " << l.code);
        // Fatal on null, because the next line calls through the pointer.
        ASSERT_NE(ConversionForCode(l.code), nullptr);
        const auto surface = Convert(ConversionForCode(l.code), PixelFormatBytes(l.code), pic, w, h);
        std::vector<std::uint8_t> back(dib.size(), 0xAA);
        // The surface is top-down and this call flips it, so the result can be compared with the
        // bitmap at the same pixel index.
        SurfaceToDib24(l.code, back.data(), surface.data(), w, h);
        for (std::size_t p = 0; p < w * h; ++p) {
            const Rgb e = ReadBgr(dib, p);
            ASSERT_EQ(ReadBgr(back, p), (Rgb{e.r & l.maskR, e.g & l.maskG, e.b & l.maskB})) << "pixel " << p;
        }
    }
    // An unknown code yields a null pointer, which a caller has to check before calling it.
    EXPECT_EQ(ConversionForCode(0), nullptr);
    EXPECT_EQ(ConversionForCode(6), nullptr);
}

// Splits a 640-wide picture into two complete 320-wide pictures, each with its own three planes:
// 320 * 224 * 3 / 2 = 107520 bytes. All three planes must be cut down the middle.
TEST(ColourConversion, SplitPictureHalves) {
    constexpr int w = 640, h = 224, hw = w / 2;
    const auto pic = RandomPicture(w, h, 19);
    std::vector<std::uint8_t> left(PictureBytes(hw, h)), right(PictureBytes(hw, h));
    ASSERT_EQ(left.size(), 107520u);
    SplitPicture(w, pic.data(), h, left.data(), right.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < hw; ++x) {
            ASSERT_EQ(left[static_cast<std::size_t>(y * hw + x)], pic[static_cast<std::size_t>(y * w + x)]);
            ASSERT_EQ(right[static_cast<std::size_t>(y * hw + x)], pic[static_cast<std::size_t>(y * w + hw + x)]);
        }
    }
    for (std::size_t plane : {CbPlaneOffset(w, h), CrPlaneOffset(w, h)}) {
        // The chroma planes start at other offsets in a half than in the whole picture, so the
        // start is worked out again for the narrower width.
        const std::size_t half = plane == CbPlaneOffset(w, h) ? CbPlaneOffset(hw, h) : CrPlaneOffset(hw, h);
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < hw / 2; ++x) {
                const std::size_t d = half + static_cast<std::size_t>(y * (hw / 2) + x);
                const std::size_t s = plane + static_cast<std::size_t>(y * (w / 2) + x);
                ASSERT_EQ(left[d], pic[s]) << "plane at " << plane << " x " << x << " y " << y;
                // Chroma rows hold w / 2 = 320 samples, so the right half begins hw / 2 = 160
                // samples in.
                ASSERT_EQ(right[d], pic[s + hw / 2]) << "plane at " << plane << " x " << x << " y " << y;
            }
        }
    }
}

// Zero, negative and odd dimensions must leave the destination untouched. Odd ones cannot be
// shared out into 2 x 2 chroma blocks.
TEST(ColourConversion, InvalidSizesWriteNothing) {
    const auto pic = UniformPicture(8, 8, 100, 100, 100);
    const struct {
        int w, h;
    } sizes[] = {{0, 8}, {8, 0}, {-8, 8}, {7, 8}, {8, 7}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        // 384 bytes is what the doubled 24-bit bitmap of an 8 x 8 picture needs, so a conversion
        // that wrongly accepts one of these sizes would leave its traces inside this buffer.
        std::vector<std::uint8_t> out(8 * 16 * 3, 0xAA);
        ConvertToRgb32(out.data(), pic.data(), s.w, s.h);
        ConvertToDib24(out.data(), pic.data(), s.w, s.h);
        ConvertToDib24Doubled(out.data(), pic.data(), s.w, s.h);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; }));
    }
    std::vector<std::uint8_t> out(300, 0xAA);
    SurfaceToDib24(9, out.data(), pic.data(), 4, 4);  // unknown layout code
    SurfaceToDib24(kPixelRgb24, out.data(), pic.data(), 0, 4);
    SurfaceToDib24(kPixelRgb24, out.data(), pic.data(), 4, -1);
    // Half of 6 is 3 columns, which has no whole number of chroma samples; hence the width must be
    // a multiple of 4, not just even.
    SplitPicture(6, pic.data(), 4, out.data(), out.data() + 100);  // width not a multiple of 4
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; }));
}

// Every form the processor runs writes exactly the scalar form's bytes, for
// every layout, at sizes around the vector widths (16 and 32 columns) and at
// the picture sizes, and nothing past the destination.
TEST(ColourVariants, EveryFormEqualsTheScalarFormByteForByte) {
    // A feature set with no flags selects the scalar form, the yardstick for all the others.
    const ColourVariant& scalar = SelectColourVariant(CpuFeatures{});
    ASSERT_EQ(scalar.kind, ColourVariantKind::Scalar);
    const CpuFeatures cpu = DetectCpuFeatures();
    CpuFeatures sse2Only;
    // Copies the detected flag and does not simply set it, so a processor without SSE2 is never
    // asked to run SSE2 code. The list below may then name the same form more than once, which
    // does no harm.
    sse2Only.sse2 = cpu.sse2;
    std::vector<const ColourVariant*> forms{&SelectColourVariant(sse2Only), &SelectColourVariant(cpu),
                                            &ActiveColourVariant()};
    const struct {
        ColourLayout layout;
        // rowFactor is the number of output rows per picture row; the buffer size depends on it,
        // and it is 2 for the doubled bitmap.
        int bytes, rowFactor;
    } layouts[] = {{ColourLayout::Rgb555, 2, 1}, {ColourLayout::Rgb565, 2, 1}, {ColourLayout::Bgr565, 2, 1},
                   {ColourLayout::Rgb24, 3, 1},  {ColourLayout::Rgb32, 4, 1},  {ColourLayout::Dib24, 3, 1},
                   {ColourLayout::Dib24Doubled, 3, 2}};
    const struct {
        int w, h;
    } sizes[] = {{2, 2},   {6, 4},   {14, 2},  {16, 2},  {18, 6},   {30, 4},   {32, 2},    {34, 8},
                 {46, 2},  {48, 6},  {50, 4},  {62, 10}, {64, 2},   {66, 4},   {78, 2},    {320, 112},
                 {320, 224}, {640, 136}, {640, 272}};
    // The guard is wider than a 32-byte vector, so one whole store past the end still lands inside
    // the buffer and is noticed.
    constexpr std::size_t kGuard = 64;
    unsigned seed = 100;
    for (const auto& size : sizes) {
        const auto pic = RandomPicture(size.w, size.h, ++seed);
        for (const auto& l : layouts) {
            const std::size_t bytes = static_cast<std::size_t>(size.w) * size.h * l.bytes * l.rowFactor;
            // Both buffers start with the same fill and the comparison covers the guard as well,
            // so a stray write in either shows as a difference unless it happens to match.
            std::vector<std::uint8_t> expected(bytes + kGuard, 0xAA);
            ConvertWith(scalar, l.layout, expected.data(), pic.data(), size.w, size.h);
            for (const ColourVariant* form : forms) {
                SCOPED_TRACE(testing::Message() << form->name << " layout " << static_cast<int>(l.layout) << " "
                                                << size.w << " x " << size.h);
                std::vector<std::uint8_t> out(bytes + kGuard, 0xAA);
                ConvertWith(*form, l.layout, out.data(), pic.data(), size.w, size.h);
                const auto diff = std::mismatch(out.begin(), out.end(), expected.begin());
                EXPECT_TRUE(diff.first == out.end()) << "first difference at byte " << (diff.first - out.begin());
            }
        }
    }
}

// A picture of the clamp edges and the extreme chroma terms, vector-wide.
std::vector<std::uint8_t> ExtremeSamplesPicture(int w, int h) {
    std::vector<std::uint8_t> pic(PictureBytes(w, h));
    const std::uint8_t luma[] = {0, 1, 2, 100, 127, 128, 200, 254, 255};
    const std::uint8_t chroma[] = {0, 1, 50, 127, 128, 129, 200, 254, 255};
    for (std::size_t i = 0; i < CbPlaneOffset(w, h); ++i) pic[i] = luma[i % std::size(luma)];
    for (std::size_t i = 0; i < PictureBytes(w, h) - CbPlaneOffset(w, h); ++i) {
        // Stepping by 7 through nine values visits each once in every run of nine, and i / 9
        // shifts the start by one per run: the first run begins at entry 0, the second at entry 1.
        // The chroma is therefore not locked to the luma, which simply repeats every nine samples.
        // One counter covers both chroma planes.
        pic[CbPlaneOffset(w, h) + i] = chroma[(i * 7 + i / 9) % std::size(chroma)];
    }
    return pic;
}

// The clamp edges and the extreme chroma terms in a vector-wide picture.
TEST(ColourVariants, ExtremeSamplesInEveryForm) {
    constexpr int w = 64, h = 4;
    const std::vector<std::uint8_t> pic = ExtremeSamplesPicture(w, h);
    std::vector<const ColourVariant*> forms{&SelectColourVariant(CpuFeatures{}), &ActiveColourVariant()};
    // The SSE2 form is added only where the processor has it; the scalar and the active form are
    // tested in any case.
    if (DetectCpuFeatures().sse2) {
        CpuFeatures sse2Only;
        sse2Only.sse2 = true;
        forms.push_back(&SelectColourVariant(sse2Only));
    }
    for (const ColourVariant* form : forms) {
        SCOPED_TRACE(form->name);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
        // The 32-bit layout keeps all eight bits of each component, so nothing is masked. The
        // results are held against the model, which tests the scalar form as well.
        ConvertWith(*form, ColourLayout::Rgb32, out.data(), pic.data(), w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Rgb e = ReferencePixel(pic, w, h, x, y);
                const auto r = static_cast<unsigned>(e.r), g = static_cast<unsigned>(e.g),
                           b = static_cast<unsigned>(e.b);
                ASSERT_EQ(Read32(out, static_cast<std::size_t>(y * w + x)), r << 16 | g << 8 | b) << x << ", " << y;
            }
        }
    }
}

// The software path's stretch converts only the sampled pixels: in every
// form, each pane row equals the whole picture converted to its bottom-up
// bitmap and then stretched colour-on-colour (pane pixel (x, y) takes picture
// pixel (x * w / paneW, y * h / paneH)), at panes smaller and larger than the
// picture, odd widths and 1 x 1, with nothing written past the row.
TEST(ColourVariants, SampledConversionEqualsConvertThenStretch) {
    const CpuFeatures cpu = DetectCpuFeatures();
    CpuFeatures sse2Only;
    sse2Only.sse2 = cpu.sse2;
    // The scalar form must stay first, since forms.front() builds the reference bitmap below.
    const std::vector<const ColourVariant*> forms{&SelectColourVariant(CpuFeatures{}), &SelectColourVariant(sse2Only),
                                                  &SelectColourVariant(cpu)};
    const struct {
        int w, h;
    } pictures[] = {{2, 2}, {4, 2}, {6, 4}, {18, 6}, {34, 8}, {66, 4}, {320, 112}, {640, 224}, {640, 272}};
    const struct {
        int w, h;
    } panes[] = {{1, 1},     {2, 1},     {7, 3},     {9, 9},    {17, 5}, {33, 17},
                 {320, 224}, {321, 225}, {641, 449}, {1283, 3}, {5, 550}, {640, 448}, {160, 120}};
    // Converted pixels have 0xFF in the top byte, so none can equal this marker.
    constexpr std::uint32_t kGuard = 0xDEADBEEF;
    unsigned seed = 300;
    for (const auto& pic : pictures) {
        // Exactly the picture's bytes, so a read past its end is a read outside the buffer.
        const auto src = RandomPicture(pic.w, pic.h, ++seed);
        const std::size_t bitmapRow = static_cast<std::size_t>(pic.w) * 3;
        std::vector<std::uint8_t> bitmap(bitmapRow * static_cast<std::size_t>(pic.h));
        ConvertWith(*forms.front(), ColourLayout::Dib24, bitmap.data(), src.data(), pic.w, pic.h);
        for (const auto& pane : panes) {
            std::vector<std::uint32_t> columns(static_cast<std::size_t>(pane.w));
            for (int x = 0; x < pane.w; ++x) {
                // Integer division rounds down, so a wider pane repeats columns: a 2-wide picture
                // in a 7-wide pane gives 0, 0, 0, 0, 1, 1, 1. A narrower pane skips some, and the
                // result always stays below the picture width.
                columns[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x * pic.w / pane.w);
            }
            std::vector<std::uint32_t> expected(columns.size());
            // One extra element holds the guard after the longest row.
            std::vector<std::uint32_t> out(columns.size() + 1);
            for (int y = 0; y < pane.h; ++y) {
                const int sy = y * pic.h / pane.h;
                // The reference bitmap is bottom-up, so picture row sy is found at row h - 1 - sy.
                // The sampled conversion further down takes sy itself, counted from the top.
                const std::uint8_t* row = bitmap.data() + static_cast<std::size_t>(pic.h - 1 - sy) * bitmapRow;
                for (std::size_t x = 0; x < columns.size(); ++x) {
                    const std::uint8_t* p = row + 3 * columns[x];
                    // The expected pixel is opaque, with 0xFF in the top byte, while the bitmap
                    // contributes only its three colour bytes.
                    expected[x] = 0xFF000000u | static_cast<std::uint32_t>(p[2]) << 16 |
                                  static_cast<std::uint32_t>(p[1]) << 8 | p[0];
                }
                // From the first column, and from the second (a repaint of part of a pane starts anywhere).
                for (const ColourVariant* form : forms) {
                    for (const int from : {0, 1}) {
                        // A pane one column wide has no second column to start from.
                        if (from >= pane.w) continue;
                        const int n = pane.w - from;
                        // Refilled before each call, so that pixels left by the previous form
                        // cannot hide one this form failed to write.
                        std::fill(out.begin(), out.end(), kGuard);
                        form->convertSampledRow(out.data(), src.data(), pic.w, pic.h, sy, columns.data() + from, n);
                        // The output starts at element 0 whatever the first column is, so only the
                        // expected side is shifted by from.
                        const auto diff = std::mismatch(expected.begin() + from, expected.end(), out.begin());
                        ASSERT_TRUE(diff.first == expected.end())
                            << form->name << ": picture " << pic.w << " x " << pic.h << ", pane " << pane.w << " x "
                            << pane.h << " from column " << from << ", row " << y << ", column "
                            << (diff.first - expected.begin());
                        // Element n comes straight after the n requested pixels and must still
                        // hold the marker.
                        ASSERT_EQ(out[static_cast<std::size_t>(n)], kGuard) << form->name << " wrote past the row";
                    }
                }
            }
        }
    }
}

// The clamp edges and the extreme chroma terms through the sampled conversion.
TEST(ColourVariants, SampledConversionAtTheExtremes) {
    constexpr int w = 64, h = 4;
    const std::vector<std::uint8_t> pic = ExtremeSamplesPicture(w, h);
    const CpuFeatures cpu = DetectCpuFeatures();
    CpuFeatures sse2Only;
    sse2Only.sse2 = cpu.sse2;
    // Every column, then every column in reverse (the vector forms see unordered columns too), then
    // every other column (the runs taken one by one and every other one have loads of their own).
    std::vector<std::uint32_t> columns(2 * w + w / 2);
    for (int x = 0; x < w; ++x) {
        columns[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x);
        // Fills the second part from its far end, so column 0 lands at entry 127 and column 63 at
        // entry 64.
        columns[static_cast<std::size_t>(2 * w - 1 - x)] = static_cast<std::uint32_t>(x);
    }
    for (int x = 0; x < w / 2; ++x) columns[static_cast<std::size_t>(2 * w + x)] = static_cast<std::uint32_t>(2 * x);
    for (const ColourVariant* form :
         {&SelectColourVariant(CpuFeatures{}), &SelectColourVariant(sse2Only), &SelectColourVariant(cpu)}) {
        SCOPED_TRACE(form->name);
        for (int y = 0; y < h; ++y) {
            std::vector<std::uint32_t> out(columns.size());
            form->convertSampledRow(out.data(), pic.data(), w, h, y, columns.data(), static_cast<int>(columns.size()));
            for (std::size_t i = 0; i < columns.size(); ++i) {
                // The model is asked for the picture column named by the list, not for the output
                // position i.
                const Rgb e = ReferencePixel(pic, w, h, static_cast<int>(columns[i]), y);
                const auto r = static_cast<unsigned>(e.r), g = static_cast<unsigned>(e.g),
                           b = static_cast<unsigned>(e.b);
                ASSERT_EQ(out[i], 0xFF000000u | r << 16 | g << 8 | b) << i << ", " << y;
            }
        }
    }
}

// With both flags set AVX2 must win over SSE2, and with none the scalar form is chosen on any
// platform. The vector expectations hold only for x86-64 builds, hence the condition.
TEST(ColourVariants, ChosenFromTheProcessorFeatures) {
    EXPECT_EQ(SelectColourVariant(CpuFeatures{}).kind, ColourVariantKind::Scalar);
#if defined(__x86_64__)
    CpuFeatures f;
    f.sse2 = true;
    EXPECT_EQ(SelectColourVariant(f).kind, ColourVariantKind::Sse2);
    f.avx2 = true;
    EXPECT_EQ(SelectColourVariant(f).kind, ColourVariantKind::Avx2);
    const CpuFeatures cpu = DetectCpuFeatures();
    // The active form must be the one that the detected features call for, in the same order of
    // preference.
    EXPECT_EQ(ActiveColourVariant().kind,
              cpu.avx2 ? ColourVariantKind::Avx2 : (cpu.sse2 ? ColourVariantKind::Sse2 : ColourVariantKind::Scalar));
#endif
}

}  // namespace
}  // namespace kestrel
