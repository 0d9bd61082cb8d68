/*
 * Encodes pictures with VideoEncoder and checks the result through a separate VideoDecoder, as a
 * player would see it. A test configures the encoder for a format and height, encodes a key frame
 * and perhaps delta frames after it, and passes the bytes on through PlayerDecode or directly to
 * ParseFrame. The encoder carries its reference picture from frame to frame, and the decoder's
 * output buffer has to persist in the same way, so the order of the frames matters. Further tests
 * scan the bits for false start codes, check header fields and refusals, and compose dual
 * pictures.
 */
#include "encode/video_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/video_decoder.h"
#include "encode/test_picture.h"
#include "encode_test_util.h"

namespace kestrel {
namespace {

using test::LongestZeroRun;
using test::NoiseBytes;
using test::Psnr;

// Literals further down, such as 40 macroblocks per row or x positions 319 and 320, hold only for
// a width of 640.
constexpr int kW = VideoEncoder::kWidth;

// The buffer holds the luma plane followed by the two chroma planes, each a quarter of its size.
std::vector<std::uint8_t> TestPicture(int channel, int frame, int height) {
    std::vector<std::uint8_t> p(PictureBytes(kW, height));
    DrawTestPicture(channel, frame, kW, height, p.data());
    return p;
}

// Decodes a frame with a decoder of its own (as a player would) into picture.
bool PlayerDecode(VideoDecoder& decoder, const std::uint8_t* data, std::size_t length, std::uint8_t* picture) {
    // The decoder gets a copy with spare zero bytes behind the frame, while the length passed on
    // stays that of the frame alone.
    std::vector<std::uint8_t> buffer(length + kFrameBufferSpare, 0);
    std::memcpy(buffer.data(), data, length);
    const auto n = static_cast<unsigned>(length);
    // Parsing has to succeed before decoding is tried. Decoder and picture belong to the caller,
    // so a run of delta frames can build on what earlier calls left there.
    return decoder.ParseFrame(buffer.data(), n) != 0 && decoder.DecodeFrame(buffer.data(), n, picture) == 1;
}

// Every segment found by the parse, from just after its start code to the next
// segment: no run of zero bits may come near the 23 that a start code needs.
void ExpectNoStartCodeEmulation(const VideoEncoder& encoder, int formatIndex) {
    // A failed ASSERT in this helper only leaves the helper; the calling test carries on with its
    // next case.
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> buffer(encoder.FrameData(), encoder.FrameData() + encoder.FrameLength());
    buffer.resize(buffer.size() + kFrameBufferSpare, 0);
    ASSERT_NE(decoder.ParseFrame(buffer.data(), static_cast<unsigned>(encoder.FrameLength())), 0u);
    const FrameHeader h = decoder.Header();
    // One segment per row of 16 lines, so 14 or 17. A false start code that the parser took for a
    // segment would already show up here.
    ASSERT_EQ(h.segmentCount, encoder.Height() / 16);
    for (int s = 0; s < h.segmentCount; ++s) {
        // Skips the three bytes of the start code itself, whose 23 zero bits would otherwise break
        // the limit.
        const std::size_t from = static_cast<std::size_t>(h.segmentOffsets[s]) + 3;
        // The last segment ends with the frame and not with the buffer, because the zero padding
        // behind it would count as a long run.
        const std::size_t to = s + 1 < h.segmentCount ? static_cast<std::size_t>(h.segmentOffsets[s + 1])
                                                      : encoder.FrameLength();
        EXPECT_LE(LongestZeroRun(buffer.data(), from, to), 18) << "segment " << s;
    }
}

TEST(VideoEncoder, KeyFramesRoundTripAtGoodQuality) {
    for (int height : {224, 272}) {
        for (int channel = 0; channel < 4; ++channel) {
            SCOPED_TRACE("height " + std::to_string(height) + " channel " + std::to_string(channel));
            VideoEncoder encoder;
            ASSERT_TRUE(encoder.Configure(KS_ROOK, height, nullptr));
            const auto source = TestPicture(channel, 7, height);
            FrameSettings settings;
            settings.channel = channel;
            settings.quantiserScale = 4;
            std::string error;
            ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, &error)) << error;
            EXPECT_TRUE(encoder.LastWasKey());
            // A key frame sends every macroblock: 40 * 224 / 16 = 560, or 680 at 272 lines.
            EXPECT_EQ(encoder.CodedMacroblocks(), 40 * height / 16);

            VideoDecoder decoder;
            decoder.SetFormat(KS_ROOK);
            // Starts out black, so a macroblock that the key frame failed to deliver would spoil
            // the comparison.
            std::vector<std::uint8_t> shown(source.size(), 0);
            ASSERT_TRUE(PlayerDecode(decoder, encoder.FrameData(), encoder.FrameLength(), shown.data()));
            EXPECT_EQ(decoder.GetWidth(), kW);
            EXPECT_EQ(decoder.GetHeight(), height);
            EXPECT_EQ(decoder.GetChannel(), channel);
            const std::size_t luma = static_cast<std::size_t>(kW) * height;
            // 42 dB corresponds to a mean squared error of about 4.1, or an error of roughly 2
            // levels per sample.
            EXPECT_GE(Psnr(source.data(), shown.data(), luma), 42.0);
            // Both chroma planes are measured together; they follow the luma and take half its
            // size.
            EXPECT_GE(Psnr(source.data() + luma, shown.data() + luma, luma / 2), 42.0);
            // Byte equality is needed, not just similarity: delta frames are coded against this
            // reference, so any difference from the player's picture would carry over into later
            // frames.
            EXPECT_EQ(0, std::memcmp(shown.data(), encoder.Reference(), shown.size()))
                << "the encoder's reference must be exactly what a player shows";
        }
    }
}

// Sends one key frame and 99 delta frames through a single encoder and decoder. An error left
// behind by one delta frame would stay in the picture, so quality is held against the key frame
// all the way and not just at the end.
TEST(VideoEncoder, LongDeltaRunDoesNotDrift) {
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_ROOK, 224, nullptr));
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    const std::size_t luma = static_cast<std::size_t>(kW) * 224;
    // Shared by all frames, since a delta frame leaves the macroblocks it does not send as they
    // were.
    std::vector<std::uint8_t> shown(PictureBytes(kW, 224), 0);
    double keyPsnr = 0, lastPsnr = 0;
    std::size_t keyLength = 0, deltaLength = 0;
    constexpr int kFrames = 100;
    for (int f = 0; f < kFrames; ++f) {
        const auto source = TestPicture(1, f, 224);
        FrameSettings settings;
        settings.channel = 1;
        settings.key = f == 0;
        std::string error;
        ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, &error)) << error;
        ASSERT_EQ(encoder.LastWasKey(), f == 0);
        ASSERT_TRUE(PlayerDecode(decoder, encoder.FrameData(), encoder.FrameLength(), shown.data())) << "frame " << f;
        ASSERT_EQ(decoder.Header().keyFrame, f == 0 ? 1 : 0);
        const double psnr = Psnr(source.data(), shown.data(), luma);
        if (f == 0) {
            keyPsnr = psnr;
            keyLength = encoder.FrameLength();
        } else {
            deltaLength += encoder.FrameLength();
            // A 224-line picture has 560 macroblocks, and fewer than half of them may be sent.
            EXPECT_LT(encoder.CodedMacroblocks(), 560 / 2) << "frame " << f;
            EXPECT_GE(psnr, keyPsnr - 1.0) << "frame " << f;
        }
        lastPsnr = psnr;
    }
    EXPECT_GE(lastPsnr, keyPsnr - 1.0);
    EXPECT_EQ(0, std::memcmp(shown.data(), encoder.Reference(), shown.size()));
    // The average over the 99 delta frames has to stay below a quarter of the key frame's length.
    EXPECT_LT(deltaLength / (kFrames - 1), keyLength / 4) << "delta frames should send only what moved";
}

TEST(VideoEncoder, UnchangedPictureSendsNoMacroblock) {
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_TERN, 272, nullptr));
    const auto source = TestPicture(3, 0, 272);
    FrameSettings settings;
    ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, nullptr));
    // Copied, because Reference() points at the encoder's own picture, which the next EncodeFrame
    // may change.
    const std::vector<std::uint8_t> before(encoder.Reference(), encoder.Reference() + encoder.PictureSize());
    settings.key = false;
    ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, nullptr));
    EXPECT_FALSE(encoder.LastWasKey());
    // The reference differs slightly from the source through quantisation, yet that loss alone
    // must not cause a macroblock to be sent again.
    EXPECT_EQ(encoder.CodedMacroblocks(), 0);
    // Header, then per row a start code, the row and increment 0 (35 bits): 5 bytes each.
    EXPECT_EQ(encoder.FrameLength(), 5u + 17u * 5u);
    EXPECT_EQ(0, std::memcmp(before.data(), encoder.Reference(), before.size()));
}

TEST(VideoEncoder, DeltaFrameSendsOnlyChangedBlocks) {
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_ROOK, 224, nullptr));
    std::vector<std::uint8_t> picture(PictureBytes(kW, 224), 100);
    FrameSettings settings;
    ASSERT_TRUE(encoder.EncodeFrame(picture.data(), settings, nullptr));
    // Change luma block 2 (lower left) of the macroblock at row 3, column 20,
    // and the chroma of the macroblock at row 5, column 39 (the row's last).
    for (int y = 56; y < 64; ++y) std::memset(picture.data() + y * kW + 320, 200, 8);
    const std::size_t luma = static_cast<std::size_t>(kW) * 224;
    for (int y = 40; y < 48; ++y) std::memset(picture.data() + luma + y * (kW / 2) + 312, 60, 8);
    settings.key = false;
    ASSERT_TRUE(encoder.EncodeFrame(picture.data(), settings, nullptr));
    EXPECT_EQ(encoder.CodedMacroblocks(), 2);
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    // Filled with 100 to stand for the key frame, which this decoder never receives.
    std::vector<std::uint8_t> shown(picture.size(), 100);
    ASSERT_TRUE(PlayerDecode(decoder, encoder.FrameData(), encoder.FrameLength(), shown.data()));
    // The rest of the picture keeps the decoder's previous content (here 100 everywhere).
    EXPECT_GE(Psnr(picture.data(), shown.data(), picture.size()), 40.0);
    EXPECT_EQ(shown[57 * kW + 323], 200);
    EXPECT_EQ(shown[48 * kW + 323], 100) << "luma block 0 of the changed macroblock is not sent";
}

TEST(VideoEncoder, NoStartCodeEmulationOnHostilePictures) {
    const std::size_t size = PictureBytes(kW, 224);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> picture;
        int scale;
    };
    std::vector<Case> cases;
    cases.push_back({"black", std::vector<std::uint8_t>(size, 0), 1});
    cases.push_back({"white", std::vector<std::uint8_t>(size, 255), 14});
    // The fixed seeds make the noise the same in every run, so a failure can be repeated.
    cases.push_back({"noise q1", NoiseBytes(size, 7), 1});
    cases.push_back({"noise q6", NoiseBytes(size, 8), 6});
    {
        // Single bright pixels on black: lone high-frequency coefficients after long zero runs.
        std::vector<std::uint8_t> p(size, 0);
        // A step of 61 shifts the dot's place inside the 8-pixel blocks: x = 0, 61, 122 and 183
        // fall on columns 0, 5, 2 and 7. The dots thus excite different mixtures of frequencies.
        for (std::size_t i = 0; i < static_cast<std::size_t>(kW) * 224; i += 61) p[i] = 255;
        cases.push_back({"sparse dots", p, 1});
    }
    {
        std::vector<std::uint8_t> p(size, 0);
        // A line holds 80 groups of 8 pixels, an even number, so the parity depends only on the
        // block column and block row. In the chroma planes, half as wide, the same formula gives
        // cells 8 wide and 16 high.
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((i / 8 + i / (kW * 8)) % 2 ? 255 : 0);
        cases.push_back({"block checkerboard", p, 2});
    }
    for (const auto& c : cases) {
        for (int format : {KS_LARK, KS_ROOK}) {  // headers of three and one byte
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            // A new encoder for each case has no earlier picture to refer to, and the default
            // settings ask for a key frame.
            VideoEncoder encoder;
            ASSERT_TRUE(encoder.Configure(format, 224, nullptr));
            FrameSettings settings;
            settings.quantiserScale = c.scale;
            std::string error;
            ASSERT_TRUE(encoder.EncodeFrame(c.picture.data(), settings, &error)) << error;
            ExpectNoStartCodeEmulation(encoder, format);
        }
    }
}

TEST(VideoEncoder, DeltaFramesOfDarkChromaChangesStayFreeOfStartCodes) {
    // Macroblocks sent with an empty luma pattern and near-black chroma put the
    // increment, the pattern and a DC byte of zeros next to each other.
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_ROOK, 224, nullptr));
    std::vector<std::uint8_t> picture(PictureBytes(kW, 224), 0);
    FrameSettings settings;
    ASSERT_TRUE(encoder.EncodeFrame(picture.data(), settings, nullptr));
    settings.key = false;
    const std::size_t luma = static_cast<std::size_t>(kW) * 224;
    for (int f = 1; f <= 4; ++f) {
        // Chroma lines are 320 samples long and each step is a multiple of 8, so the dots sit on
        // the left edge of a block. Rounds 1 to 4 write 40, 80, 120 and 160 over what earlier
        // rounds left, and luma stays unchanged.
        for (std::size_t i = luma; i < picture.size(); i += 8 * f) picture[i] = static_cast<std::uint8_t>(40 * f);
        ASSERT_TRUE(encoder.EncodeFrame(picture.data(), settings, nullptr));
        EXPECT_FALSE(encoder.LastWasKey());
        // Without a coded macroblock the scan below would pass without testing anything of
        // interest.
        EXPECT_GT(encoder.CodedMacroblocks(), 0);
        ExpectNoStartCodeEmulation(encoder, KS_ROOK);
    }
}

TEST(VideoEncoder, EscapedLevelsDecodeToTheirValues) {
    // Every luma block is one strong cosine of a different frequency and sign:
    // one large coefficient per block, beyond the code table, in every escape
    // form (positive and negative, below and above 128). Any form decoded
    // wrongly would ruin the blocks that use it.
    const double pi = std::acos(-1.0);
    std::vector<std::uint8_t> picture(PictureBytes(kW, 224), 128);
    for (int by = 0; by < 224 / 8; ++by) {
        for (int bx = 0; bx < kW / 8; ++bx) {
            // u and v are the horizontal and vertical frequency, 0 to 2. The pair 0, 0 would be a
            // flat block without a cosine, so v becomes 1 there: bx = 3, by = 3 gives u = 0, v =
            // 1.
            const int u = bx % 3, v = by % 3 == 0 && u == 0 ? 1 : by % 3;
            // The sign flips with each group of three block columns and with each block row, so
            // frequencies appear with both signs. For bx = 4, by = 1 the sum is 1 + 1 = 2, which
            // gives a positive cosine.
            const double sign = (bx / 3 + by) % 2 ? -1.0 : 1.0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    const double c = std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                    // The product of the cosines stays within -1 and 1, so samples run from 8 to
                    // 248 and the cast never wraps.
                    picture[static_cast<std::size_t>(by * 8 + y) * kW + bx * 8 + x] =
                        static_cast<std::uint8_t>(std::lround(128 + sign * 120 * c));
                }
            }
        }
    }
    FrameSettings settings;
    settings.quantiserScale = 1;
    std::string error;
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_ROOK, 224, nullptr));
    ASSERT_TRUE(encoder.EncodeFrame(picture.data(), settings, &error)) << error;
    // A scale raised to save space would shrink the levels and with them the number of escapes, so
    // it has to stay at 1.
    EXPECT_EQ(encoder.LastQuantiserScale(), 1);
    // 40 * 14 macroblocks with 4 luma blocks each make 2240 blocks; more than half that number of
    // escapes shows that the picture really exercises them.
    EXPECT_GT(encoder.EscapeCount(), 40 * 14 * 4 / 2);
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    std::vector<std::uint8_t> shown(picture.size(), 0);
    ASSERT_TRUE(PlayerDecode(decoder, encoder.FrameData(), encoder.FrameLength(), shown.data()));
    // 50 dB allows a mean squared error of only about 0.65, so even a few wrongly decoded blocks
    // would fail.
    EXPECT_GE(Psnr(picture.data(), shown.data(), static_cast<std::size_t>(kW) * 224), 50.0);
}

// Noise at scale 1 is too long for one frame. The encoder must not fail but encode it with a
// coarser scale, report that scale and write the same one into the header.
TEST(VideoEncoder, OversizedFrameIsRequantisedToFit) {
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.Configure(KS_ROOK, 272, nullptr));
    const auto noise = NoiseBytes(PictureBytes(kW, 272), 5);
    FrameSettings settings;
    settings.quantiserScale = 1;
    std::string error;
    ASSERT_TRUE(encoder.EncodeFrame(noise.data(), settings, &error)) << error;
    EXPECT_GT(encoder.LastQuantiserScale(), 1);
    EXPECT_LE(encoder.FrameLength(), VideoEncoder::kMaxEncodedLength);
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    std::vector<std::uint8_t> shown(noise.size(), 0);
    ASSERT_TRUE(PlayerDecode(decoder, encoder.FrameData(), encoder.FrameLength(), shown.data()));
    // The decoder takes the scale from the header, so the header has to carry the scale finally
    // used and not the one requested.
    EXPECT_EQ(decoder.Header().quantiserScale, encoder.LastQuantiserScale());
}

TEST(VideoEncoder, HeaderFieldsPerFormat) {
    struct Case {
        int format;
        int channel;
        bool key;
        int scale;
        DualPictureFields dual;
        std::uint16_t word;
    };
    // The two KS_DOVE3 cases with a dual picture set opposite absent flags, so swapping left and
    // right would be noticed. The header word is compared for KS_LARK only.
    const Case cases[] = {
        {KS_WREN, 3, true, 14, {}, 0},
        {KS_WREN, 2, false, 1, {}, 0},
        {KS_TERN, 15, true, 5, {}, 0},
        {KS_TERN, 9, false, 7, {}, 0},
        {KS_LARK, 0, true, 3, {}, 0x1234},
        {KS_LARK, 0, false, 9, {}, 0xFFFF},
        {KS_DOVE, 4, false, 2, {}, 0},
        {KS_DOVE2, 12, true, 11, {}, 0},
        {KS_DOVE3, 6, true, 4, {true, 7, false, true}, 0},
        {KS_DOVE3, 0, false, 4, {true, 15, true, false}, 0},
        {KS_DOVE3, 5, true, 8, {false, 0, false, false}, 0},
        {KS_ROOK, 10, false, 13, {}, 0},
    };
    const auto source = TestPicture(0, 0, 224);
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " channel " + std::to_string(c.channel));
        VideoEncoder encoder;
        ASSERT_TRUE(encoder.Configure(c.format, 224, nullptr));
        FrameSettings settings;
        settings.channel = c.channel;
        settings.quantiserScale = c.scale;
        settings.dualFields = c.dual;
        settings.headerWord = c.word;
        // A delta frame needs a reference, so a key frame is encoded first; settings.key still has
        // its default there.
        if (!c.key) {
            ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, nullptr));
        }
        settings.key = c.key;
        ASSERT_TRUE(encoder.EncodeFrame(source.data(), settings, nullptr));
        VideoDecoder decoder;
        decoder.SetFormat(c.format);
        std::vector<std::uint8_t> frame(encoder.FrameData(), encoder.FrameData() + encoder.FrameLength());
        frame.resize(frame.size() + kFrameBufferSpare);
        ASSERT_NE(decoder.ParseFrame(frame.data(), static_cast<unsigned>(encoder.FrameLength())), 0u);
        EXPECT_EQ(decoder.Header().keyFrame, c.key ? 1 : 0);
        EXPECT_EQ(decoder.Header().quantiserScale, c.scale);
        EXPECT_EQ(decoder.GetChannel(), c.channel);
        // Key and delta frames differ in the lowest bit of the byte after the start code.
        EXPECT_EQ(frame[3], c.key ? 0xF9 : 0xF8);
        if (c.format == KS_LARK) {
            EXPECT_EQ(decoder.Header().headerWord, c.word);
        }
        if (c.format == KS_DOVE3) {
            EXPECT_EQ(decoder.Header().dual, c.dual.dual ? 1 : 0);
            // For a KS_DOVE3 picture that is not dual, the left and right fields are not compared.
            if (c.dual.dual) {
                EXPECT_EQ(decoder.Header().leftChannel, c.channel);
                EXPECT_EQ(decoder.Header().rightChannel, c.dual.rightChannel);
                EXPECT_EQ(decoder.Header().leftAbsent, c.dual.leftAbsent ? 1 : 0);
                EXPECT_EQ(decoder.Header().rightAbsent, c.dual.rightAbsent ? 1 : 0);
            }
        }
    }
}

TEST(VideoEncoder, RefusesWhatTheFormatCannotCarry) {
    VideoEncoder encoder;
    std::string error;
    EXPECT_FALSE(encoder.Configure(7, 224, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(encoder.Configure(KS_ROOK, 240, &error));
    struct Case {
        int format;
        int channel;
        int scale;
    };
    // Each case is just outside a limit: channel 4, 1 or 16 is one too many for its format, -1 is
    // below the first channel, and the scales 0 and 15 enclose the valid range of 1 to 14.
    const Case cases[] = {{KS_WREN, 4, 4},  {KS_LARK, 1, 4}, {KS_ROOK, 16, 4},
                          {KS_ROOK, -1, 4}, {KS_ROOK, 0, 0}, {KS_ROOK, 0, 15}};
    const auto source = TestPicture(0, 0, 224);
    for (const auto& c : cases) {
        ASSERT_TRUE(encoder.Configure(c.format, 224, nullptr));
        FrameSettings settings;
        settings.channel = c.channel;
        settings.quantiserScale = c.scale;
        error.clear();
        EXPECT_FALSE(encoder.EncodeFrame(source.data(), settings, &error))
            << "format " << c.format << " channel " << c.channel << " scale " << c.scale;
        EXPECT_FALSE(error.empty());
        // A refused first frame must not leave a reference behind, or a later delta frame could
        // build on a picture that no player has received.
        EXPECT_FALSE(encoder.HasReference());
    }
    // The encoder is still configured for KS_ROOK and the settings are the defaults, so the null
    // picture is the only thing to refuse.
    EXPECT_FALSE(encoder.EncodeFrame(nullptr, FrameSettings{}, &error));
}

TEST(VideoEncoder, ComposeDualPicturePlacesHalves) {
    const int h = 224;
    std::vector<std::uint8_t> left(PictureBytes(kW / 2, h)), right(left.size()), out(PictureBytes(kW, h));
    // A half is 320 * 224 = 71680 luma bytes, then 17920 bytes for each chroma plane. Cr therefore
    // starts at 71680 * 5 / 4 = 89600.
    const std::size_t halfLuma = static_cast<std::size_t>(kW / 2) * h;
    std::memset(left.data(), 50, halfLuma);
    std::memset(right.data(), 200, halfLuma);
    std::memset(left.data() + halfLuma, 60, halfLuma / 4);  // Cb
    std::memset(right.data() + halfLuma, 190, halfLuma / 4);
    std::memset(left.data() + halfLuma * 5 / 4, 70, halfLuma / 4);  // Cr
    std::memset(right.data() + halfLuma * 5 / 4, 180, halfLuma / 4);
    ComposeDualPicture(left.data(), right.data(), h, out.data());
    const std::size_t luma = static_cast<std::size_t>(kW) * h;
    for (int y : {0, h - 1}) {
        EXPECT_EQ(out[y * kW + 319], 50);
        EXPECT_EQ(out[y * kW + 320], 200);
    }
    for (int y : {0, h / 2 - 1}) {
        // A chroma line has 320 samples, so the seam lies between 159 and 160. Cr follows Cb at
        // 5/4 of the full luma size.
        EXPECT_EQ(out[luma + y * kW / 2 + 159], 60);
        EXPECT_EQ(out[luma + y * kW / 2 + 160], 190);
        EXPECT_EQ(out[luma * 5 / 4 + y * kW / 2 + 159], 70);
        EXPECT_EQ(out[luma * 5 / 4 + y * kW / 2 + 160], 180);
    }
}

}  // namespace
}  // namespace kestrel
