// The drawing layer's rules that need no window: pixel-format rule, result
// texts, BMP header offsets and the still-capture path rule.
#include <gtest/gtest.h>

#include <QDateTime>

#include "gui/qt/bmp_file.h"
#include "gui/qt/surface_rules.h"
#include "gui/qt/video_widget.h"

namespace kestrel::gui {
namespace {

// Lists display formats with the expected verdict. In these rows a format qualifies just when the
// first flag is set and the second is not. Code 0 with qualifies true marks a format that is
// accepted but has no code of its own, such as 16 bits with red mask 0x7C00. At 15 bits both masks
// give 1, while at 16 bits the mask decides between 2 and 3.
TEST(PixelFormatRule, CodesByBitCountAndRedMask) {
    struct Case {
        DisplayFormat format;
        bool qualifies;
        int code;
    };
    const Case cases[] = {
        {{true, false, 15, 0x7C00}, true, 1},   {{true, false, 15, 0x001F}, true, 1},
        {{true, false, 16, 0xF800}, true, 2},   {{true, false, 16, 0x001F}, true, 3},
        {{true, false, 16, 0x7C00}, true, 0},   {{true, false, 24, 0xFF0000}, true, 4},
        {{true, false, 24, 0x0000FF}, true, 0}, {{true, false, 32, 0xFF0000}, true, 5},
        {{true, false, 32, 0x0000FF}, true, 0}, {{true, false, 8, 0xE0}, true, 0},
        {{false, true, 8, 0}, false, 0},        {{true, true, 16, 0xF800}, false, 0},
        {{false, false, 32, 0xFF0000}, false, 0},
    };
    for (const Case& c : cases) {
        const PixelFormatVerdict v = ApplyPixelFormatRule(c.format);
        // The bit count is written before std::hex and so appears in decimal, the mask after it in
        // hexadecimal.
        EXPECT_EQ(v.qualifies, c.qualifies) << c.format.bitCount << " " << std::hex << c.format.redMask;
        EXPECT_EQ(v.code, c.code) << c.format.bitCount << " " << std::hex << c.format.redMask;
    }
}

// Chains the two functions: channel sizes and depth make a format, and the rule gives its code.
// Depth 24 with 8-bit channels yields 5, the code the table above has for 32-bit pixels, not the 4
// of packed 24-bit ones. Ten bits a channel find no code, and a depth of 8 does not qualify at
// all.
TEST(PixelFormatRule, DisplayLayoutsFromChannelSizes) {
    EXPECT_EQ(ApplyPixelFormatRule(DisplayFormatFor(8, 8, 8, 24)).code, 5);
    EXPECT_EQ(ApplyPixelFormatRule(DisplayFormatFor(5, 6, 5, 16)).code, 2);
    EXPECT_EQ(ApplyPixelFormatRule(DisplayFormatFor(5, 5, 5, 15)).code, 1);
    EXPECT_EQ(ApplyPixelFormatRule(DisplayFormatFor(10, 10, 10, 30)).code, 0);
    EXPECT_FALSE(ApplyPixelFormatRule(DisplayFormatFor(8, 8, 8, 8)).qualifies);
}

TEST(SurfaceResults, OneTableWithTheFallbackText) {
    EXPECT_EQ(SurfaceResultText(SurfaceResult::Ok), "The request completed successfully.");
    EXPECT_EQ(SurfaceResultText(SurfaceResult::Generic), "There is an undefined error condition.");
    EXPECT_EQ(SurfaceResultText(SurfaceResult::NotImplemented), "The operation is not supported.");
    EXPECT_EQ(SurfaceResultText(SurfaceResult::OutOfMemory),
              "DirectDraw does not have enough memory to perform the operation.");
    EXPECT_EQ(SurfaceResultText(SurfaceResult::InvalidArguments),
              "One or more of the parameters passed to the method are incorrect.");
    EXPECT_EQ(SurfaceResultText(SurfaceResult::InvalidRect), "The provided rectangle was invalid.");
    // Only the start of this text is pinned down; the other texts are compared in full.
    EXPECT_TRUE(SurfaceResultText(SurfaceResult::SurfaceLost).startsWith("Access to the surface is refused"));
    EXPECT_EQ(SurfaceResultText(0x12345678u), "Recieved an error not part of DirectX 5");
    // GL errors map onto the table; one without a counterpart keeps its own code.
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0x0505)),
              "DirectDraw does not have enough memory to perform the operation.");
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0x0501)),
              "One or more of the parameters passed to the method are incorrect.");
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0x0507)), SurfaceResultText(SurfaceResult::SurfaceLost));
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0x8CDD)), "The operation is not supported.");
    // This code has no counterpart and passes through unchanged. As the table does not know it
    // either, the fallback text comes out, the same as for 0x12345678 above.
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0x0503)), "Recieved an error not part of DirectX 5");
    EXPECT_EQ(SurfaceResultText(SurfaceResultFromGl(0)), "The request completed successfully.");
}

// The offset is 14 + 40 = 54 header bytes plus what lies between header and pixels. Colour table
// entries take 4 bytes: 8 bits with used 0 means all 256, so 54 + 1024, while used 16 gives 54 +
// 64. A table also counts at 24 bits: 3 entries make 66. Bit fields add three masks of 4 bytes, so
// 32 bits with 2 entries gives 54 + 12 + 8 = 74. The unknown compression 7 gets the bare 54,
// whatever used says.
TEST(BmpHeader, PixelOffsetsByCompressionAndTable) {
    struct Case {
        std::uint32_t compression;
        int bits;
        std::uint32_t used;
        std::uint32_t offset;
    };
    const Case cases[] = {
        {kBmpCompressionNone, 32, 0, 54},       {kBmpCompressionNone, 24, 0, 54},
        {kBmpCompressionNone, 24, 3, 66},       {kBmpCompressionNone, 8, 0, 54 + 1024},
        {kBmpCompressionNone, 8, 16, 54 + 64},  {kBmpCompressionNone, 1, 0, 62},
        {kBmpCompressionRle8, 8, 0, 54 + 1024}, {kBmpCompressionRle4, 4, 0, 54 + 64},
        {kBmpCompressionRle4, 4, 5, 54 + 20},   {kBmpCompressionBitFields, 16, 0, 66},
        {kBmpCompressionBitFields, 32, 2, 74},  {7, 24, 9, 54},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BmpPixelOffset(c.compression, c.bits, c.used), c.offset)
            << c.compression << " " << c.bits << " " << c.used;
    }
}

TEST(BmpHeader, FileHeaderFollowsTheBlock) {
    // Three pixels a row make padding necessary at 24 and 16 bits, and two rows are enough to tell
    // top from bottom.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    // One pixel differs from the fill, with three different components, so a wrong row or byte
    // order shows up.
    image.setPixel(0, 0, qRgb(200, 100, 50));  // top left
    for (const int bits : {32, 24, 16}) {
        const QByteArray dib = EncodeDib(image, bits);
        const QByteArray file = BmpFileFromDib(dib);
        // The file is the block with a 14-byte file header in front, so every block offset moves
        // up by 14.
        ASSERT_EQ(file.size(), dib.size() + 14);
        auto u32 = [&](int at) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at])) |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[at + 3])) << 24;
        };
        EXPECT_EQ(file.left(2), "BM");
        EXPECT_EQ(u32(2), static_cast<std::uint32_t>(file.size()));
        EXPECT_EQ(u32(6), 0u);
        // At 16 bits the three colour masks stand between header and pixels: 54 + 12 = 66. The
        // compression field checked below is then 3 instead of 0.
        EXPECT_EQ(u32(10), bits == 16 ? 66u : 54u);
        EXPECT_EQ(u32(14), 40u);
        EXPECT_EQ(u32(18), 3u);
        EXPECT_EQ(u32(22), 2u);  // positive: bottom-up
        EXPECT_EQ(u32(30), bits == 16 ? 3u : 0u);
        // The top-left pixel is in the last row of the bits.
        const int rowBytes = ((3 * bits + 31) / 32) * 4;
        // With two rows stored bottom-up, the top one begins one row after the start of the
        // pixels.
        const int top = static_cast<int>(u32(10)) + rowBytes;
        if (bits == 16) {
            const int v = static_cast<std::uint8_t>(file[top]) | static_cast<std::uint8_t>(file[top + 1]) << 8;
            // Five bits of red, six of green, five of blue: 25 << 11 | 25 << 5 | 6 = 0xCB26,
            // stored low byte first.
            EXPECT_EQ(v, (200 >> 3) << 11 | (100 >> 2) << 5 | (50 >> 3));
        } else {
            EXPECT_EQ(static_cast<std::uint8_t>(file[top]), 50);
            EXPECT_EQ(static_cast<std::uint8_t>(file[top + 1]), 100);
            EXPECT_EQ(static_cast<std::uint8_t>(file[top + 2]), 200);
        }
    }
    EXPECT_TRUE(EncodeDib(image, 8).isEmpty());
    // 39 bytes are one short of the 40-byte header, so there is nothing to build a file from.
    EXPECT_TRUE(BmpFileFromDib(QByteArray(39, '\0')).isEmpty());
}

// Each part of the time is padded with zeros to a fixed width, so names sort by time. A slash is
// added to the folder only if it does not end in one.
TEST(StillCapturePath, NameFromTheLocalTimeAndThePathRule) {
    const QDateTime when(QDate(2009, 1, 2), QTime(9, 8, 7));
    EXPECT_EQ(VideoWidget::StillCaptureFileName(when), "20090102-090807.bmp");
    EXPECT_EQ(VideoWidget::StillCaptureFileName(QDateTime(QDate(2008, 3, 7), QTime(14, 5, 9))),
              "20080307-140509.bmp");
    EXPECT_EQ(VideoWidget::StillCapturePath("/home/u/Snap", when), "/home/u/Snap/20090102-090807.bmp");
    EXPECT_EQ(VideoWidget::StillCapturePath("/home/u/Snap/", when), "/home/u/Snap/20090102-090807.bmp");
    // Folders of fewer than two characters are dropped and the bare file name is left, both for an
    // empty one and for "x". From two characters on, as with "ab", the folder counts.
    EXPECT_EQ(VideoWidget::StillCapturePath("", when), "20090102-090807.bmp");
    EXPECT_EQ(VideoWidget::StillCapturePath("x", when), "20090102-090807.bmp");
    EXPECT_EQ(VideoWidget::StillCapturePath("ab", when), "ab/20090102-090807.bmp");
}

}  // namespace
}  // namespace kestrel::gui
