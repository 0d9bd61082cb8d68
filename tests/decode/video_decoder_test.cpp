// Frame-header parsing and block decoding, driven by hand-built bit streams.
#include "decode/video_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/message.h"
#include "decode/bit_reader.h"
#include "decode/coefficient_lookup.h"
#include "decode/decoder_test_bits.h"
#include "decode/format_table.h"
#include "decode/idct.h"
#include "decode/tables.h"

namespace kestrel {
namespace {

using test::Ac;
using test::BitWriter;
using test::EmptyDeltaRow;
using test::FinishSegment;
using test::KeyRowOfDc;
using test::Layout2Header;
using test::MakeFrame;
using test::PutBlock;
using test::StartSegment;

// The shared picture is 640 by 224 luma samples with two quarter-size chroma planes after it:
// 143360 + 2 * 35840 = 215040 bytes, or 40 macroblocks across and 14 down. Tests with 17 rows need
// a larger buffer and size it themselves.
constexpr int kW = 640;
constexpr int kH = 224;
constexpr std::size_t kPictureSize = kW * kH * 3 / 2;
constexpr int kColumns = kW / 16;

// Segments that hold nothing but their start code and a filler byte.
std::vector<std::vector<std::uint8_t>> BareSegments(int n) {
    // Each segment is exactly five bytes, which the offset checks rely on. The row number sits in
    // the top five bits of the fourth byte, and i % 14 keeps that byte at 0x68 or below, so a
    // large n cannot produce one of the frame start codes from F8 up.
    std::vector<std::vector<std::uint8_t>> s;
    for (int i = 0; i < n; ++i) s.push_back({0, 0, 1, static_cast<std::uint8_t>((i % 14) << 3), 0xFF});
    return s;
}

// Rows 0..13 of a delta frame, all empty unless given.
std::vector<std::vector<std::uint8_t>> EmptyDeltaRows(int rows = 14) {
    // Each row carries its own number in its segment, so a test replaces rows[r] to code something
    // in row r. Pass 17 for the taller picture.
    std::vector<std::vector<std::uint8_t>> s;
    for (int r = 0; r < rows; ++r) s.push_back(EmptyDeltaRow(static_cast<unsigned>(r)));
    return s;
}

// With the one-byte layout 2 header, start code F8 is what marks the frame as a delta frame; the
// header byte itself carries only channel 0 and the scale.
std::vector<std::uint8_t> DeltaFrame(int scale, std::vector<std::vector<std::uint8_t>> rows) {
    return MakeFrame(0xF8, {Layout2Header(0, scale)}, rows);
}

// Y, Cb or Cr sample of a picture of width kW.
std::uint8_t& Sample(std::vector<std::uint8_t>& pic, int plane, int x, int y, int h = kH) {
    // x and y count in the samples of the chosen plane, so chroma coordinates are half the luma
    // ones. At the default height Cb starts at 143360 and Cr at 179200; the last Cr sample (319,
    // 111) is index 215039, the final byte. Pass h for any other height, since the chroma bases
    // depend on it.
    if (plane == 0) return pic[static_cast<std::size_t>(y * kW + x)];
    const std::size_t base = static_cast<std::size_t>(kW * h + (plane == 2 ? kW * h / 4 : 0));
    return pic[base + static_cast<std::size_t>(y * (kW / 2) + x)];
}

// Sets the 8x8 block b of macroblock (col, row) to value in `pic`.
void FillExpected(std::vector<std::uint8_t>& pic, int row, int col, int b, std::uint8_t value) {
    // Blocks 0 to 3 are the luma quarters in raster order, so bit 0 of b moves right and bit 1
    // moves down; 4 is Cb and 5 is Cr. For row 3, column 5, block 3 the luma area starts at x =
    // 88, y = 56. The height is left at its default, so this only suits 224-line pictures.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            if (b < 4)
                Sample(pic, 0, 16 * col + (b & 1) * 8 + x, 16 * row + (b >> 1) * 8 + y) = value;
            else
                Sample(pic, b == 4 ? 1 : 2, 8 * col + x, 8 * row + y) = value;
        }
    }
}

std::vector<std::uint8_t> PatternedPicture() {
    std::vector<std::uint8_t> pic(kPictureSize);
    // Neighbouring samples differ by 31, so a stray write is unlikely to go unnoticed. The i / 640
    // term matters too: 640 * 31 is 128 modulo 256, and without it every second luma row would be
    // identical and a write two rows off could match.
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 31 + i / 640);
    return pic;
}

// ---------------------------------------------------------------------------
// Frame header parsing

TEST(ParseFrame, RejectsShortFramesAndOtherStartCodes) {
    VideoDecoder d;
    d.SetFormat(KS_ROOK);
    // Start code and header are valid here (0x20 is channel 0, scale 2), and six bytes are enough
    // to be scanned. The refusal comes from finding no segments.
    const std::vector<std::uint8_t> six = {0, 0, 1, 0xF9, 0x20, 0x00};
    EXPECT_EQ(d.ParseFrame(six.data(), 6), 0u);
    EXPECT_EQ(d.Header().segmentCount, 0);

    // This frame must be accepted first, so that each later refusal can only come from the one
    // thing changed in its copy. F7 and FA lie just outside the accepted pair F8 and F9.
    auto good = MakeFrame(0xF9, {Layout2Header(0, 2)}, BareSegments(14));
    ASSERT_NE(d.ParseFrame(good.data(), static_cast<unsigned>(good.size())), 0u);
    for (std::uint8_t kind : {0xF7, 0xFA, 0xFE}) {
        auto f = good;
        f[3] = kind;
        EXPECT_EQ(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), 0u) << int(kind);
    }
    auto bad = good;
    bad[2] = 2;
    EXPECT_EQ(d.ParseFrame(bad.data(), static_cast<unsigned>(bad.size())), 0u);
    // The same good data with a length of 5 is refused, so the length argument decides and not the
    // bytes behind it.
    EXPECT_EQ(d.ParseFrame(good.data(), 5), 0u);
}

// The segment count selects the picture size, and only 14 and 17 segments are accepted, matching
// the 14 and 17 macroblock rows of 224 and 272 lines. The size and the count are stored even when
// the frame is refused, so callers must go by the return value and not by a nonzero width.
TEST(ParseFrame, SegmentCountDecidesGeometryAndAcceptance) {
    struct Case {
        int segments;
        bool accepted;
        int width, height;
    };
    // The cases sit on both sides of each change of size: 7 and 8, 9 and 10, 14 and 15.
    const Case cases[] = {
        {0, false, 320, 112},  {7, false, 320, 112},  {8, false, 320, 128}, {9, false, 320, 128},
        {10, false, 640, 224}, {13, false, 640, 224}, {14, true, 640, 224}, {15, false, 640, 272},
        {16, false, 640, 272}, {17, true, 640, 272},
    };
    for (const Case& c : cases) {
        VideoDecoder d;
        d.SetFormat(KS_ROOK);
        auto f = MakeFrame(0xF9, {Layout2Header(1, 3)}, BareSegments(c.segments));
        f.push_back(0xFF);  // a frame of at least 6 bytes even without segments
        const unsigned r = d.ParseFrame(f.data(), static_cast<unsigned>(f.size()));
        EXPECT_EQ(r != 0, c.accepted) << c.segments;
        if (c.accepted) {
            // With no further frame start code in the data, an accepted parse returns the whole
            // length.
            EXPECT_EQ(r, f.size());
        }
        EXPECT_EQ(d.Header().segmentCount, c.segments);
        EXPECT_EQ(d.GetWidth(), c.width) << c.segments;
        EXPECT_EQ(d.GetHeight(), c.height) << c.segments;
        // Offsets point at the first zero of a segment's start code. Four start code bytes and one
        // header byte put the first at 5, and the five-byte segments put number 2 at 15.
        for (int i = 0; i < c.segments; ++i) EXPECT_EQ(d.Header().segmentOffsets[i], 5 + 5 * i);
    }
}

// Counts of 18 and above select no size, so the one from the previous parse stays. The 17-segment
// frame is parsed first to make that earlier size a known 640 by 272.
TEST(ParseFrame, EighteenOrMoreSegmentsKeepGeometryAndOverflowNothing) {
    VideoDecoder d;
    d.SetFormat(KS_ROOK);
    auto f17 = MakeFrame(0xF9, {Layout2Header(1, 3)}, BareSegments(17));
    ASSERT_NE(d.ParseFrame(f17.data(), static_cast<unsigned>(f17.size())), 0u);
    for (int n : {18, 20, 21, 40}) {
        auto f = MakeFrame(0xF9, {Layout2Header(1, 3)}, BareSegments(n));
        EXPECT_EQ(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), 0u) << n;
        // The count goes on past the 20 offsets that are recorded, so code that walks the offsets
        // must limit itself to 20 and not trust segmentCount.
        EXPECT_EQ(d.Header().segmentCount, n);
        EXPECT_EQ(d.GetWidth(), 640);
        EXPECT_EQ(d.GetHeight(), 272);
    }
    // A frame that claims many segments must not be decoded beyond the 20 recorded offsets.
    std::vector<std::uint8_t> pic(640 * 272 * 3 / 2);
    auto f = MakeFrame(0xF9, {Layout2Header(1, 3)}, BareSegments(40));
    d.ParseFrame(f.data(), static_cast<unsigned>(f.size()));
    // The parse refused this frame but left a count of 40 in the header. Decoding anyway must
    // return 0, even though the width and height are still usable from before.
    EXPECT_EQ(d.DecodeFrame(f.data(), static_cast<unsigned>(f.size()), pic.data()), 0);
}

TEST(ParseFrame, FollowingFrameStartCodeEndsTheScan) {
    for (std::uint8_t next : {0xF8, 0xF9, 0xFA, 0xFD}) {
        VideoDecoder d;
        d.SetFormat(KS_ROOK);
        auto f = MakeFrame(0xF9, {Layout2Header(2, 3)}, BareSegments(14));
        // Taken before the insertion, so this is the index of the last byte of the following start
        // code. Here the first frame has 5 + 14 * 5 = 75 bytes and the parse returns 78; the next
        // frame begins three bytes earlier, at 75.
        const std::size_t stop = f.size() + 3;
        f.insert(f.end(), {0, 0, 1, next});
        // Three more segments would bring the count to 17, which is also accepted. Only the count
        // of 14 checked below shows that the scan really stopped at the start code.
        for (auto& s : BareSegments(3)) f.insert(f.end(), s.begin(), s.end());
        EXPECT_EQ(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), stop) << int(next);
        EXPECT_EQ(d.Header().segmentCount, 14);
        // The window holds the last four bytes read, so after 00 00 01 F8 it is 0x000001F8.
        EXPECT_EQ(d.Header().startCodeWindow, 0x00000100u | next);
    }
    // FE and FF are not frame start codes: they count as segments.
    VideoDecoder d;
    d.SetFormat(KS_ROOK);
    // Thirteen segments alone would be refused. The frame passes only if the FE start code is
    // counted as the fourteenth.
    auto f = MakeFrame(0xF9, {Layout2Header(2, 3)}, BareSegments(13));
    f.insert(f.end(), {0, 0, 1, 0xFE, 0xFF});
    EXPECT_EQ(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), f.size());
    EXPECT_EQ(d.Header().segmentCount, 14);
}

// The same parse must read three header layouts, chosen by the format set beforehand. In layout 2,
// 0x3A gives channel 10 from the low four bits and scale 3 from the high four. In layouts 1 and 3
// the key flag comes from bit 7, so the cases pair it with the start code that would say the
// opposite.
TEST(ParseFrame, HeaderLayoutsByFormat) {
    struct Case {
        int format;
        std::uint8_t kind;
        std::vector<std::uint8_t> header;
        int channel, scale, key;
    };
    const Case cases[] = {
        // Layout 1: channel bits 0-2 (4..7 read as 0), scale bits 3-6, key bit 7; the start code does not matter.
        {KS_WREN, 0xF8, {0b1'0011'101}, 0, 3, 1},
        {KS_WREN, 0xF9, {0b0'0011'011}, 3, 3, 0},
        {KS_WREN, 0xF9, {0b0'1110'111}, 0, 14, 0},
        // Layout 2: channel bits 0-3, scale bits 4-7, key from the start code.
        {KS_TERN, 0xF9, {0x3A}, 10, 3, 1},
        {KS_DOVE, 0xF8, {0x3A}, 10, 3, 0},
        {KS_DOVE2, 0xF9, {0xEF}, 15, 14, 1},
        {KS_ROOK, 0xF8, {0xEF}, 15, 14, 0},
        // Layout 3: channel always 0, scale bits 3-6, key bit 7.
        {KS_LARK, 0xF9, {0b0'0101'111, 0x12, 0x34}, 0, 5, 0},
        {KS_LARK, 0xF8, {0b1'0101'111, 0x12, 0x34}, 0, 5, 1},
    };
    for (const Case& c : cases) {
        VideoDecoder d;
        d.SetFormat(c.format);
        // All cases use 14 segments, so a wrong result can only come from the header bytes.
        // MakeFrame puts the segments after a header of one or three bytes, and the scan has to
        // find all 14 in either case.
        auto f = MakeFrame(c.kind, c.header, BareSegments(14));
        EXPECT_NE(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), 0u) << c.format;
        EXPECT_EQ(d.GetChannel(), c.channel) << c.format << " " << int(c.header[0]);
        EXPECT_EQ(d.Header().quantiserScale, c.scale) << c.format << " " << int(c.header[0]);
        EXPECT_EQ(d.Header().keyFrame, c.key) << c.format << " " << int(c.header[0]);
        EXPECT_EQ(d.Header().dual, 0);
        if (c.format == KS_LARK) {
            // The two bytes after the first are joined high byte first: 0x12, 0x34 give 0x1234.
            EXPECT_EQ(d.Header().headerWord, 0x1234);
            // Setting a format clears everything the last parse stored, even when the format is
            // the same one. A frame must therefore be parsed again before it can be decoded.
            d.SetFormat(KS_LARK);
            EXPECT_EQ(d.Header().headerWord, 0);
            EXPECT_EQ(d.GetWidth(), 0);
            EXPECT_EQ(d.Header().quantiserScale, 0);
        }
    }
}

TEST(ParseFrame, DualPictureFields) {
    VideoDecoder d;
    d.SetFormat(KS_DOVE3);
    // Byte 5: dual 1, right channel 10, left absent 1, right absent 0, bit 0 set (not read).
    auto f = MakeFrame(0xF9, {0x27, 0b1'1010'1'0'1}, BareSegments(17));
    ASSERT_NE(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), 0u);
    EXPECT_EQ(d.Header().dual, 1);
    EXPECT_EQ(d.GetChannel(), 7);
    EXPECT_EQ(d.Header().leftChannel, 7);
    EXPECT_EQ(d.Header().rightChannel, 10);
    EXPECT_EQ(d.Header().leftAbsent, 1);
    EXPECT_EQ(d.Header().rightAbsent, 0);
    EXPECT_EQ(d.Header().quantiserScale, 2);
    EXPECT_EQ(d.Header().keyFrame, 1);
    EXPECT_EQ(d.GetHeight(), 272);

    // With the dual bit clear the other fields of the second byte are still stored, as the right
    // absent flag shows. Code that uses them has to look at the dual field first. Start code F8
    // makes this a delta frame.
    auto single = MakeFrame(0xF8, {0x35, 0b0'0110'0'1'0}, BareSegments(14));
    ASSERT_NE(d.ParseFrame(single.data(), static_cast<unsigned>(single.size())), 0u);
    EXPECT_EQ(d.Header().dual, 0);
    EXPECT_EQ(d.GetChannel(), 5);
    EXPECT_EQ(d.Header().keyFrame, 0);
    EXPECT_EQ(d.Header().rightAbsent, 1);
}

// Scale 15 is refused as soon as the header byte is read, while scale 0 passes the parse and is
// only refused when decoding.
TEST(ParseFrame, ScaleFifteenRejectsBeforeTheScanAndZeroPasses) {
    VideoDecoder d;
    d.SetFormat(KS_ROOK);
    auto f17 = MakeFrame(0xF9, {Layout2Header(0, 1)}, BareSegments(17));
    ASSERT_NE(d.ParseFrame(f17.data(), static_cast<unsigned>(f17.size())), 0u);
    // This frame has 14 segments and the one before had 17. Had the scan run, the count would be
    // 14 and the height 224.
    auto f15 = MakeFrame(0xF9, {Layout2Header(0, 15)}, BareSegments(14));
    EXPECT_EQ(d.ParseFrame(f15.data(), static_cast<unsigned>(f15.size())), 0u);
    EXPECT_EQ(d.Header().segmentCount, 17);  // the scan did not run
    EXPECT_EQ(d.GetHeight(), 272);

    auto f0 = MakeFrame(0xF9, {Layout2Header(0, 0)}, BareSegments(14));
    EXPECT_NE(d.ParseFrame(f0.data(), static_cast<unsigned>(f0.size())), 0u);
    EXPECT_EQ(d.Header().quantiserScale, 0);

    d.SetFormat(KS_WREN);
    // Layout 1 keeps its scale in bits 3 to 6, so the limit has to apply to the value taken from
    // there and not to the high four bits of the byte.
    auto w15 = MakeFrame(0xF9, {0b1'1111'001}, BareSegments(14));
    EXPECT_EQ(d.ParseFrame(w15.data(), static_cast<unsigned>(w15.size())), 0u);
}

// The scan written out byte by byte, as a 32-bit window over bytes 5 on.
struct PlainScan {
    // Either the index of the last byte of a following frame start code or the whole length, the
    // same value ParseFrame returns for an accepted frame.
    unsigned result;
    int count;
    // Holds every segment found, without the limit of 20, so comparisons have to stop at 20.
    std::vector<int> offsets;
    std::uint32_t window;
};
PlainScan ScanByteByByte(const std::vector<std::uint8_t>& f) {
    // The window starts as all ones so that no start code can be completed by bits that were not
    // read. The earliest match is at i = 8, from bytes 5 to 8.
    PlainScan r{static_cast<unsigned>(f.size()), 0, {}, 0xFFFFFFFFu};
    for (unsigned i = 5; i < f.size(); ++i) {
        r.window = (r.window << 8) | f[i];
        // This test must come before the segment test, because a frame start code also has 1 in
        // its upper 24 bits and would otherwise be counted as a segment. FE and FF lie above the
        // range and fall through to the count.
        if (r.window >= 0x000001F8u && r.window <= 0x000001FDu) {
            r.result = i;
            break;
        }
        if ((r.window >> 8) == 1u) {
            ++r.count;
            // i is at the fourth byte of the start code, so 00 00 01 07 at bytes 5 to 8 is found
            // at i = 8 and recorded as 5.
            r.offsets.push_back(static_cast<int>(i - 3));
        }
    }
    return r;
}

// Random data is run through both the parser and the plain scan, and the count, window, offsets
// and result must agree. This covers overlaps that hand-made frames miss, such as runs of extra
// zeros or a start code cut off by the end.
TEST(ParseFrame, ScanFindsWhatAByteByByteWindowFinds) {
    std::mt19937 rng(99);
    // Zeros and ones are repeated to make 00 00 01 frequent, and the other values include bytes at
    // the edges of the frame start code range.
    const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0xF8, 0xFA, 0xFD, 0xFE, 0x07, 0x80};
    int accepted = 0;
    for (int n = 0; n < 20000; ++n) {
        std::vector<std::uint8_t> f = {0, 0, 1, 0xF9, Layout2Header(0, 2)};
        const std::size_t extra = 1 + rng() % 120;
        for (std::size_t i = 0; i < extra; ++i) f.push_back(alphabet[rng() % sizeof alphabet]);
        // Plant enough segment starts that some frames are accepted.
        for (int k = 0, m = static_cast<int>(rng() % 18); k < m; ++k) {
            // Positions run from 5, just after the header byte, up to the end of the data. A
            // planted start may split an earlier one, which is fine because the expected result is
            // computed from the finished bytes.
            const std::size_t at = 5 + rng() % (f.size() - 4);
            // The fourth byte stays below 0x88, so a planted start counts as a segment and does
            // not end the scan.
            const std::uint8_t seg[] = {0, 0, 1, static_cast<std::uint8_t>(rng() % 0x88)};
            f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), seg, seg + 4);
        }
        VideoDecoder d;
        d.SetFormat(KS_ROOK);
        const unsigned got = d.ParseFrame(f.data(), static_cast<unsigned>(f.size()));
        const PlainScan want = ScanByteByByte(f);
        const FrameHeader h = d.Header();
        ASSERT_EQ(h.segmentCount, want.count) << n;
        ASSERT_EQ(h.startCodeWindow, want.window) << n;
        for (int i = 0; i < std::min(want.count, 20); ++i) ASSERT_EQ(h.segmentOffsets[i], want.offsets[i]) << n;
        // The expected return repeats the acceptance rule: the scan's own result for 14 or 17
        // segments and 0 for any other count.
        ASSERT_EQ(got, want.count == 14 || want.count == 17 ? want.result : 0u) << n;
        if (got != 0) ++accepted;
    }
    EXPECT_GT(accepted, 100);  // the accepting path was exercised
}

TEST(ParseFrame, UnknownFormatIndexRejects) {
    VideoDecoder d;
    // The known formats have indexes 0 to 6, so 7 is the first one without a header layout. The
    // frame itself would pass with KS_ROOK.
    d.SetFormat(7);
    auto f = MakeFrame(0xF9, {Layout2Header(0, 2)}, BareSegments(14));
    EXPECT_EQ(d.ParseFrame(f.data(), static_cast<unsigned>(f.size())), 0u);
}

// ---------------------------------------------------------------------------
// Format selection

TEST(FormatTable, IdentifiersGiveIndexesAndUnknownOnesShowTheMessage) {
    std::vector<std::string> shown;
    // The handler refers to the local list, so the previous one has to be put back before the test
    // returns.
    auto previous = SetMessageHandler([&](const std::string& t) { shown.push_back(t); });
    const char* video[] = {"KS_WREN", "KS_TERN", "KS_LARK", "KS_DOVE", "KS_DOVE2", "KS_DOVE3", "KS_ROOK"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(SelectVideoFormat(video[i]), i);
        EXPECT_STREQ(VideoFormatName(i), video[i]);
    }
    const char* audio[] = {"KS_UPCM8", "KS_SPCM8", "KS_UPCM16", "KS_SPCM16", "KS_ALAW", "KS_MLAW"};
    // Audio indexes start at 1, which leaves 0 free to mean unknown.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(SelectAudioFormat(audio[i - 1]), i);
        EXPECT_STREQ(AudioFormatName(i), audio[i - 1]);
    }
    EXPECT_TRUE(shown.empty());

    // An unknown video name also gives 0, which is the index of KS_WREN, so only the message tells
    // the two apart. Names must match exactly: lower case, an extra digit or a trailing space is
    // enough to fail.
    EXPECT_EQ(SelectVideoFormat("ks_rook"), 0);
    EXPECT_EQ(SelectVideoFormat("KS_DOVE4"), 0);
    EXPECT_EQ(SelectAudioFormat("KS_ALAW "), 0);
    EXPECT_EQ(SelectAudioFormat("KS_ROOK"), 0);
    // One message per failed call, in call order: two for video and two for audio. A name from the
    // video list is unknown to the audio lookup.
    EXPECT_EQ(shown, (std::vector<std::string>{"Unkown Video Format", "Unkown Video Format", "Unkown Audio Format",
                                               "Unkown Audio Format"}));
    EXPECT_EQ(VideoFormatName(7), nullptr);
    EXPECT_EQ(AudioFormatName(0), nullptr);
    SetMessageHandler(previous);
}

// ---------------------------------------------------------------------------
// Bit reader and coefficient tables

TEST(BitReader, MatchesBitByBitReadingAndStopsAtTheEnd) {
    std::mt19937 rng(7);
    // The sizes include buffers shorter than eight bytes, exactly eight, and one more.
    for (std::size_t size : {1u, 3u, 8u, 9u, 17u, 100u}) {
        // Exactly sized heap buffer: any load past the end is caught by the address sanitizer.
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        for (std::size_t start = 0; start < std::min<std::size_t>(size, 3); ++start) {
            BitReader r(data.data(), start, size);
            std::size_t pos = start * 8;
            // Reading goes on for 40 bits past the end, so that reads which cross the end and
            // reads which start beyond it are both likely.
            while (pos < size * 8 + 40) {
                const int n = 1 + static_cast<int>(rng() % 32);
                std::uint32_t expected = 0;
                for (int i = 0; i < n; ++i) {
                    const std::size_t p = pos + static_cast<std::size_t>(i);
                    // Bits come highest first within a byte, and bits beyond the end read as zero.
                    // Bit 10, for example, is bit 5 of byte 1.
                    const unsigned bit = p < size * 8 ? (data[p / 8] >> (7 - p % 8)) & 1u : 0u;
                    expected = (expected << 1) | bit;
                }
                ASSERT_EQ(r.Get(n), expected) << size << " at bit " << pos;
                pos += static_cast<std::size_t>(n);
                // The position counts from the start of the buffer and not from the starting byte.
                // Overrun becomes true only once a read has passed the end, so using up exactly
                // the last bit is not an error.
                EXPECT_EQ(r.BitPosition(), pos);
                EXPECT_EQ(r.Overrun(), pos > size * 8);
            }
        }
    }
}

TEST(CoefficientTables, EveryLookaheadDecodesTheCodeItStartsWith) {
    const CoefficientTable* tables = CoefficientTablesByLeadingZeros();
    // Takes the leading bits of a 16-bit lookahead: with 0xC000 and length 2 the result is 0b11.
    auto prefix = [](std::uint32_t la, int length) { return la >> (16 - length); };
    // The longest code has 16 bits without its sign, so every possible lookahead can be tried and
    // each holds its code whole.
    for (std::uint32_t la = kMinCodeLookahead; la < 0x10000; ++la) {
        const CoefficientEntry& e = LookupCoefficient(tables, la);
        ASSERT_NE(e.run, kRunInvalid) << la;
        // The run field doubles as a marker for end of block and escape, so these must be
        // recognised before the entry is treated as a run and a level.
        if (e.run == kRunEndOfBlock) {
            ASSERT_EQ(e.length, kEndOfBlockLength);
            ASSERT_EQ(prefix(la, 2), kEndOfBlockBits) << la;
        } else if (e.run == kRunEscape) {
            ASSERT_EQ(e.length, kEscapeLength);
            ASSERT_EQ(prefix(la, 6), kEscapeBits) << la;
        } else {
            // The entry is checked against the code list itself, so a lookup table with the right
            // run and level but a wrong length is caught. The length leaves out the sign bit,
            // which the decoder has to read separately.
            const CoefficientCode* c = FindCoefficientCode(e.run, e.level);
            ASSERT_NE(c, nullptr) << la;
            ASSERT_EQ(e.length, c->length) << la;
            ASSERT_EQ(prefix(la, c->length), c->bits) << la;
        }
    }
}

// ---------------------------------------------------------------------------
// Block decoding

// A variant that records the coefficient blocks it is given.
std::vector<std::array<std::int16_t, 64>>& Captured() {
    // The variant holds a plain function pointer with no room for state, so the recorded blocks
    // have to live in a static list shared by all tests.
    static std::vector<std::array<std::int16_t, 64>> blocks;
    return blocks;
}
void CapturePut(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
    std::array<std::int16_t, 64> b;
    // Copied before the transform runs, because the block is not const and the transform may use
    // it as working space.
    std::memcpy(b.data(), block, sizeof(std::int16_t) * 64);
    Captured().push_back(b);
    ReferenceIdctPut(block, dst, stride);
}
// No coefficient order is given, so the pointer is null and the blocks arrive in raster order,
// which the expected arrays of the tests use.
const IdctVariant kCaptureVariant{IdctVariantKind::Reference, "capture", &CapturePut};

struct Fixture {
    VideoDecoder decoder;
    std::vector<std::uint8_t> picture = std::vector<std::uint8_t>(kPictureSize, 0);

    // Clears the shared record, so creating a second Fixture in a test also drops the blocks
    // captured through the first.
    Fixture() {
        decoder.SetFormat(KS_ROOK);
        decoder.UseVariant(kCaptureVariant);
        Captured().clear();
    }
    // Parses and decodes; the frame must parse.
    int Decode(const std::vector<std::uint8_t>& frame, unsigned length = 0) {
        // The parse sees the full frame even when a shorter length is given, so a shortened frame
        // still has its segment count and the failure has to come from DecodeFrame. A refused
        // parse returns -1, which matches neither 0 nor 1.
        if (decoder.ParseFrame(frame.data(), static_cast<unsigned>(frame.size())) == 0) {
            ADD_FAILURE() << "frame rejected by the parse";
            return -1;
        }
        return decoder.DecodeFrame(frame.data(), length ? length : static_cast<unsigned>(frame.size()), picture.data());
    }
};

// A delta frame whose row 0 holds one macroblock (column 0) coding luma block 0 with `acs`.
std::vector<std::uint8_t> OneBlockFrame(int scale, unsigned dc, const std::vector<Ac>& acs) {
    // An increment of 1 leads from before the row to column 0, and bit b of the four-bit pattern
    // marks luma block b as coded. The two chroma blocks have no bit and must follow even when
    // nothing else does. The increment 0 ends the segment.
    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(0);
    w.Put(1, 6);
    w.Put(0b0001, 4);
    PutBlock(w, dc, acs);
    PutBlock(w, 0);
    PutBlock(w, 0);
    w.Put(0, 6);
    rows[0] = FinishSegment(w);
    return DeltaFrame(scale, rows);
}

TEST(DecodeFrame, KeyFrameFillsEveryBlockOfEveryRow) {
    Fixture fx;
    // The factors give neighbouring rows, columns and blocks different values, so swapped blocks
    // show up. A block with only a DC value fills its 64 samples with exactly that value.
    auto dc = [](int row, int col, int b) { return static_cast<unsigned>((row * 37 + col * 5 + b * 41) & 255); };
    std::vector<std::vector<std::uint8_t>> rows;
    for (int r = 0; r < 14; ++r) {
        rows.push_back(KeyRowOfDc(static_cast<unsigned>(r), kColumns, [&](int col, int b) { return dc(r, col, b); }));
    }
    auto frame = MakeFrame(0xF9, {Layout2Header(0, 4)}, rows);
    // Starting from a value other than zero makes a block that was not written stand out where
    // zero is expected.
    fx.picture.assign(kPictureSize, 0x5A);
    ASSERT_EQ(fx.Decode(frame), 1);
    std::vector<std::uint8_t> expected(kPictureSize, 0);
    for (int r = 0; r < 14; ++r) {
        for (int col = 0; col < kColumns; ++col) {
            for (int b = 0; b < 6; ++b) FillExpected(expected, r, col, b, static_cast<std::uint8_t>(dc(r, col, b)));
        }
    }
    EXPECT_EQ(fx.picture, expected);
    EXPECT_TRUE(Captured().empty());  // DC-only blocks never need the transform
}

TEST(DecodeFrame, KeyRowOfSeventeenRowPicture) {
    Fixture fx;
    // The segments arrive in reverse order, row 16 first, since the row number in the segment and
    // not its position decides where it lands. The picture needs 640 * 272 * 3 / 2 = 261120 bytes,
    // more than the fixture provides.
    std::vector<std::vector<std::uint8_t>> rows;
    for (int r = 0; r < 17; ++r)
        rows.push_back(KeyRowOfDc(static_cast<unsigned>(16 - r), kColumns, [](int, int) { return 200u; }));
    auto frame = MakeFrame(0xF9, {Layout2Header(0, 4)}, rows);
    fx.picture.assign(640 * 272 * 3 / 2, 1);
    ASSERT_EQ(fx.Decode(frame), 1);
    EXPECT_EQ(fx.picture, std::vector<std::uint8_t>(640 * 272 * 3 / 2, 200));
}

TEST(DecodeFrame, DcOnlyAndTransformedBlocksAgree) {
    Fixture fx;
    // DC 128 with end of block, and DC 128 with an escaped zero coefficient that forces the transform.
    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(2);
    w.Put(1, 6);
    w.Put(0b0011, 4);
    PutBlock(w, 128);
    // The second block is written by hand: DC 128, an escape with run 0, then the two-byte level
    // form with both bytes zero. The coefficient is zero, yet its presence sends the block through
    // the transform.
    w.Put(128, 8);
    w.Put(kEscapeBits, kEscapeLength);
    w.Put(0, 6);
    w.Put(0, 8);
    w.Put(0, 8);
    test::PutEndOfBlock(w);
    PutBlock(w, 128);
    PutBlock(w, 128);
    w.Put(0, 6);
    rows[2] = FinishSegment(w);
    ASSERT_EQ(fx.Decode(DeltaFrame(3, rows)), 1);
    // Only the block with the escape was captured; the other three took the path for DC alone, and
    // both paths must store the same 128.
    ASSERT_EQ(Captured().size(), 1u);
    for (int b : {0, 1, 4, 5}) {
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            const std::uint8_t v =
                b < 4 ? Sample(fx.picture, 0, (b & 1) * 8 + x, 32 + y) : Sample(fx.picture, b - 3, x, 16 + y);
            ASSERT_EQ(v, 128) << "block " << b;
        }
    }
}

TEST(DecodeFrame, DeltaFrameUpdatesOnlyCodedBlocks) {
    Fixture fx;
    fx.picture = PatternedPicture();
    std::vector<std::uint8_t> expected = fx.picture;

    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(3);
    const int k = 5;
    // Increments count from column -1, so 6 addresses column 5. The 3 written further down then
    // leads from column 5 to column 8.
    w.Put(k + 1, 6);  // skips columns 0..k-1
    w.Put(0b1111, 4);
    for (unsigned b = 0; b < 6; ++b) PutBlock(w, 200 + b);
    w.Put(3, 6);  // skips k+1, k+2
    // Bits 0 and 2 code the two left luma blocks. With the chroma pair that makes four blocks, and
    // the right half of the macroblock must keep its old samples.
    w.Put(0b0101, 4);
    PutBlock(w, 50);
    PutBlock(w, 60);
    PutBlock(w, 70);
    PutBlock(w, 80);
    w.Put(0, 6);
    rows[3] = FinishSegment(w);
    // Row 5's first increment is 0: nothing changes there.
    ASSERT_EQ(fx.Decode(DeltaFrame(2, rows)), 1);

    for (int b = 0; b < 6; ++b) FillExpected(expected, 3, k, b, static_cast<std::uint8_t>(200 + b));
    FillExpected(expected, 3, k + 3, 0, 50);
    FillExpected(expected, 3, k + 3, 2, 60);
    FillExpected(expected, 3, k + 3, 4, 70);
    FillExpected(expected, 3, k + 3, 5, 80);
    EXPECT_EQ(fx.picture, expected);
}

// After the last column there is nowhere left to go, so the decoder ends the segment without
// reading an increment. A 63 placed there would fail the frame if it were read.
TEST(DecodeFrame, DeltaSegmentEndsAtTheLastColumnWithoutAnotherIncrement) {
    Fixture fx;
    fx.picture = PatternedPicture();
    std::vector<std::uint8_t> expected = fx.picture;
    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(1);
    w.Put(kColumns, 6);  // column 39
    w.Put(0b1000, 4);
    PutBlock(w, 9);
    PutBlock(w, 10);
    PutBlock(w, 11);
    w.Put(63, 6);  // would address no macroblock if it were read
    rows[1] = FinishSegment(w);
    ASSERT_EQ(fx.Decode(DeltaFrame(2, rows)), 1);
    FillExpected(expected, 1, kColumns - 1, 3, 9);
    FillExpected(expected, 1, kColumns - 1, 4, 10);
    FillExpected(expected, 1, kColumns - 1, 5, 11);
    EXPECT_EQ(fx.picture, expected);
}

TEST(DecodeFrame, IncrementBeyondTheRowFails) {
    // Increment 40 is the last valid one from the start of a row. 41 would be column 40, one too
    // far, and 63 is the largest value six bits can hold.
    for (unsigned first : {kColumns + 1u, 63u}) {
        Fixture fx;
        auto rows = EmptyDeltaRows();
        BitWriter w = StartSegment(0);
        w.Put(first, 6);
        // An empty pattern still needs the two chroma blocks, so the increment is the only thing
        // wrong with this segment.
        w.Put(0b0000, 4);
        PutBlock(w, 1);
        PutBlock(w, 1);
        w.Put(0, 6);
        rows[0] = FinishSegment(w);
        EXPECT_EQ(fx.Decode(DeltaFrame(2, rows)), 0) << first;
    }
    // Two macroblocks whose second increment passes the end of the row.
    Fixture fx;
    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(0);
    w.Put(30, 6);  // column 29
    w.Put(0, 4);
    PutBlock(w, 1);
    PutBlock(w, 1);
    // The limit applies to the column reached and not to the increment: 29 + 11 = 40, though 11
    // alone would be valid.
    w.Put(11, 6);  // column 40
    w.Put(0, 4);
    PutBlock(w, 1);
    PutBlock(w, 1);
    w.Put(0, 6);
    rows[0] = FinishSegment(w);
    EXPECT_EQ(fx.Decode(DeltaFrame(2, rows)), 0);
}

TEST(DecodeFrame, EscapesScanOrderAndDequantisation) {
    struct Case {
        const char* what;
        int scale;
        std::vector<Ac> acs;
        std::vector<std::pair<int, int>> expected;  // raster index, coefficient
    };
    // Matrix weights used below: raster 1 -> 16, raster 2 -> 19, raster 8 -> 16, raster 63 -> 83.
    const Case cases[] = {
        {"escape L=0 then 200", 1, {{0, 200, true}}, {{1, 800}}},
        {"escape L=128 then 56", 1, {{0, -200, true}}, {{1, -800}}},
        {"escape L=200", 1, {{0, -56, true}}, {{1, -224}}},
        {"escape L=5", 1, {{0, 5, true}}, {{1, 20}}},
        {"run moves the scan", 3, {{4, 1}}, {{2, 14}}},
        {"shift is of the magnitude", 1, {{4, -3}}, {{2, -14}}},
        {"two codes", 2, {{0, 2}, {0, -1}}, {{1, 16}, {8, -8}}},
        {"last scan position", 1, {{62, 1, true}}, {{63, 20}}},
        {"positive 2048 clips to 2047", 4, {{0, 128}}, {{1, 2047}}},
        {"positive 2032 stays", 4, {{0, 127}}, {{1, 2032}}},
        {"negative 2048 stays", 4, {{0, -128}}, {{1, -2048}}},
        {"negative 2064 clips to 2048", 4, {{0, -129}}, {{1, -2048}}},
        {"large product clips", 14, {{62, 255}}, {{63, 2047}}},
    };
    for (const Case& c : cases) {
        Fixture fx;
        ASSERT_EQ(fx.Decode(OneBlockFrame(c.scale, 17, c.acs)), 1) << c.what;
        ASSERT_EQ(Captured().size(), 1u) << c.what;
        std::array<std::int16_t, 64> expected{};
        // The DC value is multiplied by 8 and does not depend on the scale: 17 gives 136 in every
        // case.
        expected[0] = 8 * 17;
        for (auto [k, v] : c.expected) expected[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(v);
        EXPECT_EQ(Captured()[0], expected) << c.what;
    }
    // L=128 followed by 0: a magnitude of (256 - 0) mod 256 = 0.
    Fixture fx;
    auto rows = EmptyDeltaRows();
    BitWriter w = StartSegment(0);
    w.Put(1, 6);
    w.Put(0b0001, 4);
    w.Put(17, 8);
    w.Put(kEscapeBits, kEscapeLength);
    w.Put(0, 6);
    w.Put(128, 8);
    w.Put(0, 8);
    test::PutEndOfBlock(w);
    PutBlock(w, 0);
    PutBlock(w, 0);
    w.Put(0, 6);
    rows[0] = FinishSegment(w);
    ASSERT_EQ(fx.Decode(DeltaFrame(1, rows)), 1);
    ASSERT_EQ(Captured().size(), 1u);
    std::array<std::int16_t, 64> expected{};
    expected[0] = 8 * 17;
    EXPECT_EQ(Captured()[0], expected);
}

TEST(DecodeFrame, EveryCodeOfTheTableWithBothSigns) {
    Fixture fx;
    std::vector<Ac> all;
    for (const CoefficientCode& c : kCoefficientCodes) {
        // Each code is listed with both signs, since the sign is a separate bit after the code.
        all.push_back({c.run, c.level});
        all.push_back({c.run, -static_cast<int>(c.level)});
    }
    // Four coded luma blocks per macroblock, one code each, macroblocks side by side.
    auto rows = EmptyDeltaRows();
    std::size_t next = 0;
    for (int r = 0; r < 14 && next < all.size(); ++r) {
        BitWriter w = StartSegment(static_cast<unsigned>(r));
        for (int col = 0; col < kColumns && next < all.size(); ++col) {
            w.Put(1, 6);
            w.Put(0b1111, 4);
            for (int b = 0; b < 4; ++b) {
                // The list may run out inside a macroblock whose pattern already promises four
                // luma blocks, so the index wraps round to fill the rest. That is why more blocks
                // than codes may be captured.
                PutBlock(w, 3, {all[next % all.size()]});
                ++next;
            }
            PutBlock(w, 0);
            PutBlock(w, 0);
        }
        w.Put(0, 6);
        rows[static_cast<std::size_t>(r)] = FinishSegment(w);
    }
    ASSERT_EQ(fx.Decode(DeltaFrame(1, rows)), 1);
    ASSERT_GE(Captured().size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Position 0 of the scan is the DC, so the first coefficient of a block lands at position
        // 1 + run.
        const int k = kZigzagScan[static_cast<std::size_t>(1 + all[i].run)];
        const int magnitude = (std::abs(all[i].level) * kDefaultIntraMatrix[static_cast<std::size_t>(k)]) >> 2;
        std::array<std::int16_t, 64> expected{};
        expected[0] = 24;
        expected[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(all[i].level < 0 ? -magnitude : magnitude);
        ASSERT_EQ(Captured()[i], expected) << "run " << all[i].run << " level " << all[i].level;
    }
}

// Random blocks across three frames of different scales: every coefficient
// lands where the scan puts it, dequantised with the scale of its own frame.
TEST(DecodeFrame, RandomBlocksAcrossScaleChanges) {
    Fixture fx;
    std::mt19937 rng(1180);
    // The scale rises, stays the same and then falls, so weights kept from an earlier frame would
    // show up as wrong coefficients.
    for (int scale : {2, 9, 9, 1}) {
        Captured().clear();
        std::vector<std::array<std::int16_t, 64>> expected;
        auto rows = EmptyDeltaRows();
        for (int r = 0; r < 14; r += 3) {
            BitWriter w = StartSegment(static_cast<unsigned>(r));
            int col = -1;
            while (true) {
                const int step = 1 + static_cast<int>(rng() % 4);
                // Leaves before anything is written for a column past 39, so the row stays valid
                // and can be closed with increment 0.
                if (col + step >= kColumns) break;
                col += step;
                w.Put(static_cast<unsigned>(step), 6);
                w.Put(0b0001, 4);
                std::array<std::int16_t, 64> e{};
                const unsigned dc = rng() % 256;
                e[0] = static_cast<std::int16_t>(8 * dc);
                std::vector<Ac> acs;
                int p = 0;
                // The first run is at most 5, so every block has at least one coefficient beyond
                // the DC. Each one therefore goes through the transform, and the captured list
                // matches the expected one entry for entry.
                const int n = 1 + static_cast<int>(rng() % 12);
                for (int i = 0; i < n; ++i) {
                    const int run = static_cast<int>(rng() % 6);
                    // Position 63 is the last in a block, so generation stops before a run would
                    // pass it.
                    if (p + 1 + run >= 64) break;
                    p += 1 + run;
                    // About one level in four is drawn from up to 255, which reaches the escape
                    // codes and, at scale 9, the clipping.
                    int level = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 255 : 6));
                    if (rng() & 1) level = -level;
                    acs.push_back({run, level, rng() % 5 == 0});
                    const int k = kZigzagScan[static_cast<std::size_t>(p)];
                    const int v = (std::abs(level) * kDefaultIntraMatrix[static_cast<std::size_t>(k)] * scale) >> 2;
                    // The clip limits differ by sign: a product of 2500 becomes 2047 or -2048.
                    e[static_cast<std::size_t>(k)] =
                        static_cast<std::int16_t>(level < 0 ? -std::min(v, 2048) : std::min(v, 2047));
                }
                PutBlock(w, dc, acs);
                PutBlock(w, 0);
                PutBlock(w, 0);
                expected.push_back(e);
            }
            w.Put(0, 6);
            rows[static_cast<std::size_t>(r)] = FinishSegment(w);
        }
        ASSERT_EQ(fx.Decode(DeltaFrame(scale, rows)), 1) << scale;
        EXPECT_EQ(fx.decoder.CachedScale(), scale);
        ASSERT_EQ(Captured(), expected) << scale;
    }
}

TEST(DecodeFrame, RefusesWithoutTouchingThePicture) {
    Fixture fx;
    const auto before = PatternedPicture();
    fx.picture = before;
    // Scale 0 passes the parse, so the refusal has to come from DecodeFrame, before it writes a
    // sample or stores a scale; the cached scale stays at -1.
    auto zeroScale = OneBlockFrame(0, 17, {{0, 3}});
    EXPECT_EQ(fx.Decode(zeroScale), 0);
    EXPECT_EQ(fx.picture, before);
    EXPECT_EQ(fx.decoder.CachedScale(), -1);

    auto good = OneBlockFrame(3, 17, {{0, 3}});
    // A good parse comes first, so that the null data and the length of 4 are the only reasons
    // left to refuse.
    ASSERT_NE(fx.decoder.ParseFrame(good.data(), static_cast<unsigned>(good.size())), 0u);
    EXPECT_EQ(fx.decoder.DecodeFrame(nullptr, static_cast<unsigned>(good.size()), fx.picture.data()), 0);
    EXPECT_EQ(fx.decoder.DecodeFrame(good.data(), 4, fx.picture.data()), 0);
    EXPECT_EQ(fx.picture, before);

    // A fresh decoder has parsed nothing: width and height are 0.
    VideoDecoder fresh;
    EXPECT_EQ(fresh.DecodeFrame(good.data(), static_cast<unsigned>(good.size()), fx.picture.data()), 0);
    EXPECT_EQ(fx.picture, before);
}

TEST(DecodeFrame, CorruptCodesFailTheFrame) {
    struct Case {
        const char* what;
        // Each function writes only the first luma block, starting with its eight-bit DC; the loop
        // below supplies a valid segment around it.
        void (*write)(BitWriter&);
    };
    const Case cases[] = {
        {"twelve leading zeros",
         [](BitWriter& w) {
             w.Put(5, 8);
             // Twelve zeros begin no code, and the ones after them keep the run from growing
             // longer.
             w.Put(0, 12);
             w.Put(0xFFF, 12);
         }},
        {"escape run past the block",
         [](BitWriter& w) {
             w.Put(5, 8);
             w.Put(kEscapeBits, kEscapeLength);
             // Run 63 from the DC leads to position 64, one past the end of the block.
             w.Put(63, 6);
             w.Put(1, 8);
             test::PutEndOfBlock(w);
         }},
        {"sixty-four coefficients",
         [](BitWriter& w) {
             w.Put(5, 8);
             // The 63 positions after the DC are used up by the first 63 codes, so the 64th has no
             // place.
             for (int i = 0; i < 64; ++i) test::PutAc(w, {0, 1});
             test::PutEndOfBlock(w);
         }},
    };
    for (const Case& c : cases) {
        Fixture fx;
        auto rows = EmptyDeltaRows();
        BitWriter w = StartSegment(0);
        w.Put(1, 6);
        w.Put(0b0001, 4);
        c.write(w);
        PutBlock(w, 0);
        PutBlock(w, 0);
        w.Put(0, 6);
        rows[0] = FinishSegment(w);
        EXPECT_EQ(fx.Decode(DeltaFrame(1, rows)), 0) << c.what;
        // A block that fails while its codes are read must not reach the transform.
        EXPECT_TRUE(Captured().empty()) << c.what;
    }
    // Sixty-three coefficients fill the block exactly.
    Fixture fx;
    std::vector<Ac> full(63, Ac{0, 1});
    ASSERT_EQ(fx.Decode(OneBlockFrame(1, 5, full)), 1);
    ASSERT_EQ(Captured().size(), 1u);
    // Every level is 1 at scale 1, so each coefficient is a quarter of its weight: 83 gives 20 at
    // the last position.
    for (int k = 1; k < 64; ++k) EXPECT_EQ(Captured()[0][static_cast<std::size_t>(k)], kDefaultIntraMatrix[k] >> 2);
}

TEST(DecodeFrame, RowNumberMustLieInThePicture) {
    // Row 31 cannot occur: its byte F8 would end the frame.
    for (unsigned badRow : {14u, 30u}) {
        Fixture fx;
        auto rows = EmptyDeltaRows();
        rows[6] = EmptyDeltaRow(badRow);
        EXPECT_EQ(fx.Decode(DeltaFrame(2, rows)), 0) << badRow;
    }
    Fixture fx;
    auto rows = EmptyDeltaRows(17);
    // Row 16 exists in a 17-row picture. It now appears twice and row 6 not at all, which the
    // decoder accepts: rows need to be in range but not complete or unique.
    rows[6] = EmptyDeltaRow(16);
    EXPECT_EQ(fx.Decode(DeltaFrame(2, rows)), 1);
}

TEST(DecodeFrame, CodesRunningPastTheFrameEndFailEvenWithBytesBeyond) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (int r = 0; r < 14; ++r) {
        // Each row gets its own value, 10 to 23, so a single sample tells which rows were decoded
        // before the failure.
        rows.push_back(KeyRowOfDc(static_cast<unsigned>(r), kColumns, [r](int, int) { return 10u + r; }));
    }
    // The padding after a key row's last block is never read, so the full
    // length decodes and one byte less cuts into the last block.
    auto frame = MakeFrame(0xF9, {Layout2Header(0, 4)}, rows);
    const unsigned full = static_cast<unsigned>(frame.size());
    {
        Fixture fx;
        EXPECT_EQ(fx.Decode(frame, full), 1);
    }
    Fixture fx;
    fx.picture.assign(kPictureSize, 0);
    // The data stays readable beyond the given length; it must not be used.
    EXPECT_EQ(fx.Decode(frame, full - 1), 0);
    // Rows before the failure stay decoded.
    EXPECT_EQ(Sample(fx.picture, 0, 0, 0), 10);
    EXPECT_EQ(Sample(fx.picture, 0, 639, 16 * 12 + 15), 22);
    EXPECT_EQ(Sample(fx.picture, 0, 0, 16 * 13), 23);  // earlier blocks of the cut row
    EXPECT_EQ(Sample(fx.picture, 2, 319, 111), 0);     // its last block was not stored

    // A delta frame cut inside its final increment.
    auto delta = EmptyDeltaRows();
    auto frameD = DeltaFrame(2, delta);
    Fixture fd;
    EXPECT_EQ(fd.Decode(frameD), 1);
    // Last segment: 29 bits of start code and row, 6 bits of increment, padding.
    // Cutting its last byte leaves only 32 bits: the increment runs past the end.
    EXPECT_EQ(fd.Decode(frameD, static_cast<unsigned>(frameD.size() - 1)), 0);
}

// Every cut of a frame, held in a buffer of exactly that size so that any read
// past it is caught by the address sanitizer, fails unless nothing is cut.
TEST(DecodeFrame, EveryCutOfAFrameFailsWithoutReadingPastIt) {
    std::mt19937 rng(5);
    auto rows = EmptyDeltaRows();
    // Rows at the start, middle and end of the frame hold coded blocks, so cuts fall inside codes
    // as well as inside empty rows.
    for (unsigned r : {0u, 6u, 13u}) {
        BitWriter w = StartSegment(r);
        for (int col = 0; col < kColumns; col += 7) {
            w.Put(col == 0 ? 1 : 7, 6);
            w.Put(0b1111, 4);
            for (int b = 0; b < 6; ++b) {
                PutBlock(w, rng() % 256, {{0, 3}, {static_cast<int>(rng() % 5), -2}, {1, 300}, {2, 1}});
            }
        }
        w.Put(0, 6);
        rows[r] = FinishSegment(w);
    }
    const auto frame = DeltaFrame(5, rows);
    VideoDecoder d;
    d.SetFormat(KS_ROOK);
    // Parsed once at full length, so for the shorter copies the stored offsets can point past the
    // data. DecodeFrame has to check them against the length it is given.
    ASSERT_NE(d.ParseFrame(frame.data(), static_cast<unsigned>(frame.size())), 0u);
    std::vector<std::uint8_t> pic(kPictureSize);
    for (std::size_t cut = frame.size(); cut >= 5; --cut) {
        // The copy is made for each cut because a shorter length over the full buffer would hide a
        // read past the end.
        const std::vector<std::uint8_t> data(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(d.DecodeFrame(data.data(), static_cast<unsigned>(cut), pic.data()), cut == frame.size() ? 1 : 0)
            << cut;
    }
    // Corrupted bytes: whatever the codes say, decoding stays inside the data and the picture.
    for (int n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> bad = frame;
        // Only bytes from 5 on are changed, so the start code and header stay valid. The changes
        // can still add or remove segment starts, which is why a refused parse is skipped.
        for (int k = 0; k < 4; ++k) bad[5 + rng() % (bad.size() - 5)] = static_cast<std::uint8_t>(rng());
        if (d.ParseFrame(bad.data(), static_cast<unsigned>(bad.size())) == 0) continue;
        const int result = d.DecodeFrame(bad.data(), static_cast<unsigned>(bad.size()), pic.data());
        // Either result is fine, since a changed byte may still form valid codes.
        ASSERT_TRUE(result == 0 || result == 1);
    }
}

// Pairs the vector transform with no coefficient order, so it receives raster order. Its function
// needs AVX2, so it may only be used after the processor check.
const IdctVariant kWrongOrder{IdctVariantKind::Reference, "avx2-raster", &ReferenceIdctPutAvx2, nullptr};

// Every provided form of the transform stores its coefficients in its own
// order; the pictures must not depend on which one runs.
TEST(DecodeFrame, PicturesDoNotDependOnTheVariant) {
    std::mt19937 rng(17);
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < 14; ++r) {
        BitWriter w = StartSegment(r);
        // Key rows have no increments or patterns: all 40 macroblocks follow one another with six
        // blocks each.
        for (int col = 0; col < kColumns; ++col) {
            for (int b = 0; b < 6; ++b) {
                std::vector<Ac> acs;
                // At most eight coefficients with runs up to 3 reach scan position 32 at the
                // furthest, so the blocks are valid whatever the generator gives.
                for (int i = 0, n = static_cast<int>(rng() % 9); i < n; ++i) {
                    int level = 1 + static_cast<int>(rng() % (i == 0 ? 200 : 8));
                    acs.push_back({static_cast<int>(rng() % 4), rng() & 1 ? level : -level});
                }
                PutBlock(w, rng() % 256, acs);
            }
        }
        rows.push_back(FinishSegment(w));
    }
    const auto frame = MakeFrame(0xF9, {Layout2Header(0, 3)}, rows);
    // The first entry, chosen for a processor without features, is the plain reference transform
    // and serves as the base for the comparison. The second is whatever this machine selects.
    std::vector<IdctVariant> variants = {SelectIdctVariant(CpuFeatures{}), SelectIdctVariant(DetectCpuFeatures())};
    if (DetectCpuFeatures().avx2) {
        variants.push_back(
            {IdctVariantKind::Reference, "avx2", &ReferenceIdctPutAvx2, kVectorCoefficientOrder.data()});
    }
    std::vector<std::vector<std::uint8_t>> pictures;
    for (const IdctVariant& v : variants) {
        VideoDecoder d;
        d.SetFormat(KS_ROOK);
        d.UseVariant(v);
        std::vector<std::uint8_t> pic(kPictureSize, 0);
        ASSERT_NE(d.ParseFrame(frame.data(), static_cast<unsigned>(frame.size())), 0u);
        ASSERT_EQ(d.DecodeFrame(frame.data(), static_cast<unsigned>(frame.size()), pic.data()), 1) << v.name;
        pictures.push_back(pic);
    }
    for (std::size_t i = 1; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], pictures[0]) << variants[i].name;
    // The frame is sensitive to the order: the vector form fed raster order differs.
    if (DetectCpuFeatures().avx2) {
        VideoDecoder d;
        d.SetFormat(KS_ROOK);
        d.UseVariant(kWrongOrder);
        std::vector<std::uint8_t> pic(kPictureSize, 0);
        ASSERT_NE(d.ParseFrame(frame.data(), static_cast<unsigned>(frame.size())), 0u);
        ASSERT_EQ(d.DecodeFrame(frame.data(), static_cast<unsigned>(frame.size()), pic.data()), 1);
        // Without this check the comparison above could pass on a frame whose pictures look the
        // same in any coefficient order.
        EXPECT_NE(pic, pictures[0]);
    }
}

TEST(DecodeFrame, SegmentsBeyondTheGivenLengthFail) {
    auto frame = DeltaFrame(2, EmptyDeltaRows());
    Fixture fx;
    ASSERT_NE(fx.decoder.ParseFrame(frame.data(), static_cast<unsigned>(frame.size())), 0u);
    // A length equal to this offset ends the data exactly where row 13 begins, so the 13 segments
    // before it are whole and only the last lies outside.
    const auto lastSegment = static_cast<unsigned>(fx.decoder.Header().segmentOffsets[13]);
    EXPECT_EQ(fx.decoder.DecodeFrame(frame.data(), lastSegment, fx.picture.data()), 0);
}

// ---------------------------------------------------------------------------
// Variant selection

TEST(IdctVariant, ChosenFromProcessorFeatures) {
    struct Case {
        CpuFeatures f;
        IdctVariantKind kind;
    };
    // The flags stand for MMX, CMOV, SSE and SSE2 in that order. The highest usable set wins
    // without needing the lower ones: SSE2 is chosen without SSE, and SSE without MMX, as long as
    // CMOV is there.
    const Case cases[] = {
        {{false, false, false, false}, IdctVariantKind::Reference}, {{true, false, false, false}, IdctVariantKind::Mmx},
        {{true, false, true, true}, IdctVariantKind::Mmx},  // no CMOV: SSE and SSE2 are not used
        {{true, true, false, false}, IdctVariantKind::Mmx},         {{true, true, true, false}, IdctVariantKind::Sse},
        {{true, true, true, true}, IdctVariantKind::Sse2},          {{true, true, false, true}, IdctVariantKind::Sse2},
        {{false, true, true, false}, IdctVariantKind::Sse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseIdctVariant(c.f), c.kind);
        // Whatever this build provides, it never uses a variant the processor cannot run.
        EXPECT_LE(static_cast<int>(SelectIdctVariant(c.f).kind), static_cast<int>(c.kind));
    }
    EXPECT_EQ(SelectIdctVariant(CpuFeatures{}).put, &ReferenceIdctPut);
    VideoDecoder d;
    // A new decoder selects its transform from the detected processor by itself, so UseVariant is
    // only needed to override that choice.
    EXPECT_EQ(d.Variant().put, SelectIdctVariant(DetectCpuFeatures()).put);
}

}  // namespace
}  // namespace kestrel
