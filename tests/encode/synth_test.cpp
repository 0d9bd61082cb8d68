/*
 * Builds whole recordings in memory from a set of options and checks them by reading them back.
 * ReadAll is the usual way in: MemoryBlocks serves the bytes as blocks, the frame reader cuts them
 * into units, and a test hands the picture units to a VideoDecoder, where ParseFrame comes before
 * DecodeFrame. The results are compared with the plan made from the same options, with the drawn
 * source picture or with the expected tone. Other tests look at raw block headers, refused
 * options, single frames and the drawn pictures themselves.
 */
#include "encode/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decode/g711.h"
#include "decode/video_decoder.h"
#include "encode/block_packer.h"
#include "encode/test_picture.h"
#include "encode/video_encoder.h"
#include "encode_test_util.h"
#include "recording/frame_reader.h"
#include "recording/header_check.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::Psnr;

// Keeps a reference to the recording and hands out pointers straight into it, so the vector must
// outlive this object and must not be resized while a reader uses it. The second argument of
// ReadBlock is ignored because nothing has to be copied.
class MemoryBlocks : public BlockAccess {
public:
    explicit MemoryBlocks(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t*) override {
        // Only whole blocks are served. With a recording of two blocks, offset kBlockSize still
        // passes, while kBlockSize + 1 and 2 * kBlockSize run past the end and give nullptr.
        if (offset + kBlockSize > bytes_.size()) return nullptr;
        return bytes_.data() + offset;
    }
    std::uint64_t Size() const override { return bytes_.size(); }

private:
    const std::vector<std::uint8_t>& bytes_;
};

// A snapshot of one unit and of what the reader reported for it, taken before the reader moves on.
// ReadAll fills it by position, so a change in the order of the fields must be repeated there.
struct Unit {
    bool audio;
    int channel;
    std::vector<std::uint8_t> bytes;
    int pacing;
    std::uint16_t mask;
    DateTime time;
};

// Everything the frame reader hands out, reading forward to the end.
std::vector<Unit> ReadAll(const std::vector<std::uint8_t>& recording, int formatIndex) {
    MemoryBlocks blocks(recording);
    FrameReader reader(blocks);
    reader.SetFormatIndex(formatIndex);
    reader.SetTimeZoneOffset(0);
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    std::vector<Unit> units;
    // The same buffer receives every unit, so the first n bytes are copied out before the next
    // read overwrites them.
    test::ReadForwardToTheEnd(reader, buffer.data(), [&](std::uint32_t n) {
        units.push_back({reader.IsAudio(), reader.Channel(),
                         std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), reader.Pacing(),
                         reader.ChannelMask(), reader.BlockTime()});
    });
    return units;
}

// Fields not set here keep the defaults of SynthOptions; a test that depends on a certain height,
// rate or key interval has to set it itself.
SynthOptions ShortOptions(int formatIndex, int channels) {
    SynthOptions o;
    o.formatIndex = formatIndex;
    o.channels = channels;
    o.seconds = 1.0;
    return o;
}

// The plan and the recording come from the same options, so the plan supplies the expected values:
// samples per audio unit, pacing, number of picture streams, frames per stream and audio channels.
TEST(Synth, EveryFormatReadsBackWithItsChannelsKeysAndPacing) {
    struct Case {
        int format;
        int channels;
        int height;
    };
    // The odd count for KS_DOVE3 is deliberate: 3 channels give the pair 0 and 1 and then channel
    // 2 without a partner, which exercises both values of rightAbsent below.
    const Case cases[] = {{KS_WREN, 4, 224},  {KS_TERN, 3, 272},  {KS_LARK, 1, 224}, {KS_DOVE, 2, 224},
                          {KS_DOVE2, 5, 272}, {KS_DOVE3, 3, 224}, {KS_ROOK, 4, 224}, {KS_ROOK, 16, 272}};
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " channels " + std::to_string(c.channels));
        SynthOptions options = ShortOptions(c.format, c.channels);
        options.seconds = 0.4;
        options.height = c.height;
        options.keyInterval = 4;
        SynthPlan plan;
        std::string error;
        ASSERT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
        std::vector<std::uint8_t> recording;
        ASSERT_TRUE(SynthesizeRecordingBytes(options, &recording, &error)) << error;
        ASSERT_EQ(recording.size() % kBlockSize, 0u);

        const auto units = ReadAll(recording, c.format);
        VideoDecoder decoder;
        decoder.SetFormat(c.format);
        std::map<int, int> framesPerChannel;
        std::map<int, int> audioPerChannel;
        std::vector<std::uint8_t> frame(kFrameBufferSize);
        for (const auto& u : units) {
            if (u.audio) {
                // A start code inside the samples would cut the unit short.
                EXPECT_EQ(u.bytes.size(), static_cast<std::size_t>(plan.samplesPerAudioFrame));
                // KS_WREN sound is counted under -1 whatever channel the reader reports, and
                // plan.audioChannels has to name it the same way for the final comparison to hold.
                ++audioPerChannel[c.format == KS_WREN ? -1 : u.channel];
                continue;
            }
            EXPECT_EQ(u.pacing, plan.pacing);
            // One bit per channel from bit 0 up: 3 channels give 0x0007, and 16 give 0xFFFF, which
            // just fills the 16-bit mask.
            EXPECT_EQ(u.mask, (1u << c.channels) - 1);
            // The decoder works on the large frame buffer rather than on the unit itself. Bytes
            // behind the unit may be left from an earlier, longer one, so the length passed along
            // has to be the unit's own.
            std::memcpy(frame.data(), u.bytes.data(), u.bytes.size());
            ASSERT_NE(decoder.ParseFrame(frame.data(), static_cast<unsigned>(u.bytes.size())), 0u);
            ASSERT_EQ(decoder.Header().segmentCount, c.height / 16);
            // KS_DOVE3 puts two channels into one picture, so the left channel is halved to get
            // the stream: left 0 is stream 0, left 2 is stream 1.
            const int stream = decoder.GetChannel() / (c.format == KS_DOVE3 ? 2 : 1);
            // Counts per stream, not per recording, since the streams are interleaved. With a key
            // interval of 4, frames 0, 4, 8 and so on of each stream must be key frames.
            const int index = framesPerChannel[stream]++;
            EXPECT_EQ(decoder.Header().keyFrame, index % 4 == 0 ? 1 : 0)
                << "frame " << index << " of stream " << stream;
            if (c.format != KS_LARK) {
                EXPECT_EQ(u.channel, decoder.GetChannel());
            }
            if (c.format == KS_DOVE3) {
                EXPECT_EQ(decoder.Header().dual, 1);
                EXPECT_EQ(decoder.Header().leftChannel % 2, 0);
                // With 3 channels, left channel 0 has a right partner (1 < 3), but left channel 2
                // has none (3 < 3 is false).
                const bool rightPresent = decoder.Header().leftChannel + 1 < c.channels;
                EXPECT_EQ(decoder.Header().rightAbsent, rightPresent ? 0 : 1);
                if (rightPresent) {
                    EXPECT_EQ(decoder.Header().rightChannel, decoder.Header().leftChannel + 1);
                }
            }
            std::vector<std::uint8_t> picture(PictureBytes(640, c.height));
            EXPECT_EQ(decoder.DecodeFrame(frame.data(), static_cast<unsigned>(u.bytes.size()), picture.data()), 1);
        }
        // The map only holds streams that were seen, so the loop below could not notice a stream
        // without frames; this size check does.
        ASSERT_EQ(static_cast<int>(framesPerChannel.size()), plan.pictureStreams);
        for (const auto& [stream, count] : framesPerChannel) EXPECT_EQ(count, plan.framesPerStream) << stream;
        std::set<int> audioChannels;
        for (const auto& [channel, count] : audioPerChannel) audioChannels.insert(channel);
        EXPECT_EQ(audioChannels, std::set<int>(plan.audioChannels.begin(), plan.audioChannels.end()));
    }
}

// Forward reading supplies the expected bytes. A second reader placed behind the last byte then
// reads backward once and must return that same last unit. Sound is switched off so that the units
// are pictures.
TEST(Synth, LastUnitReadsBackFromTheEnd) {
    // The stream ends with a bare start code, so the last frame has an end both
    // for forward reading and for backward reading from the end of the file.
    for (int format : {KS_WREN, KS_DOVE, KS_ROOK}) {
        SynthOptions o = ShortOptions(format, 2);
        o.seconds = 0.3;
        o.audio = false;
        std::vector<std::uint8_t> rec;
        ASSERT_TRUE(SynthesizeRecordingBytes(o, &rec, nullptr));
        const auto units = ReadAll(rec, format);
        ASSERT_FALSE(units.empty());
        MemoryBlocks blocks(rec);
        FrameReader reader(blocks);
        reader.SetFormatIndex(format);
        reader.SetPosition(rec.size());
        std::vector<std::uint8_t> buffer(kFrameBufferSize);
        const std::uint32_t n = reader.ReadBackward(buffer.data());
        // The length has to match before the bytes are compared, because std::equal only looks at
        // as many bytes as the forward unit has.
        ASSERT_EQ(n, units.back().bytes.size()) << format;
        EXPECT_TRUE(std::equal(units.back().bytes.begin(), units.back().bytes.end(), buffer.begin())) << format;
    }
}

TEST(Synth, PacingPlaysInRealTime) {
    struct Case {
        int format, channels, height;
        double fps;
        int pacing;
    };
    // Frame interval 16666 us (index 6, 224 lines), 12500 (272 lines), 33333 (index 0).
    const Case cases[] = {{KS_ROOK, 4, 224, 15, 0}, {KS_ROOK, 1, 224, 15, 3}, {KS_ROOK, 16, 224, 15, 0},
                          {KS_ROOK, 4, 272, 10, 1}, {KS_WREN, 1, 224, 10, 2}, {KS_LARK, 1, 272, 5, 7}};
    // Pacing is the number of extra intervals a picture stays. One KS_ROOK channel at 15 fps needs
    // 66667 us per picture, or 4 intervals of 16666 us, hence pacing 3. Four channels need 60
    // pictures a second, one per interval, hence 0.
    for (const auto& c : cases) {
        SynthOptions o = ShortOptions(c.format, c.channels);
        o.height = c.height;
        o.fps = c.fps;
        SynthPlan plan;
        ASSERT_TRUE(PlanSynthesis(o, &plan, nullptr));
        EXPECT_EQ(plan.pacing, c.pacing) << c.format << " " << c.channels << " " << c.height;
        // Every picture lasts (pacing + 1) intervals; all channels together fill the second.
        const double secondsPerRound = (plan.pacing + 1) * plan.frameIntervalUs * 1e-6 * plan.pictureStreams;
        // The planned rate is the one really reached, not the one asked for. Sixteen channels at
        // pacing 0 take 16 * 16666 us per round, so each gets about 3.75 pictures a second instead
        // of 15.
        EXPECT_NEAR(plan.picturesPerSecond, 1.0 / secondsPerRound, 1e-9);
    }
}

TEST(Synth, BlockHeadersCarryTimeMaskAndCheck) {
    SynthOptions o = ShortOptions(KS_ROOK, 3);
    o.seconds = 3;
    o.fps = 2;
    o.startTime = UtcSeconds(2026, 1, 2, 3, 4, 5);
    std::vector<std::uint8_t> rec;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &rec, nullptr));
    std::uint32_t previous = 0;
    for (std::size_t b = 0; b < rec.size(); b += kBlockSize) {
        const std::uint8_t* h = rec.data() + b;
        // The eighth header byte is a check over the seven before it.
        ASSERT_EQ(h[7], HeaderCheck(h, 7)) << "block " << b / kBlockSize;
        // The top byte is widened to 32 bits unsigned before the shift, since a value of 0x80 or
        // more shifted by 24 would not fit a signed int. The other bytes stay small enough.
        const std::uint32_t t = (std::uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];  // big-endian under 6
        EXPECT_GE(t, previous);
        EXPECT_LE(t, o.startTime + 3);
        previous = t;
        EXPECT_EQ(h[4], 0x00);
        EXPECT_EQ(h[5], 0x07);
    }
    const std::uint32_t first = (std::uint32_t{rec[0]} << 24) | (rec[1] << 16) | (rec[2] << 8) | rec[3];
    EXPECT_EQ(first, static_cast<std::uint32_t>(o.startTime));
    EXPECT_EQ(previous, o.startTime + 2) << "the last block lies in the third second";

    // The calendar layout spells the same date out, and marks audio blocks.
    SynthOptions cal = ShortOptions(KS_WREN, 2);
    // The one second from ShortOptions keeps every block inside second 5, so the loop can expect
    // the same date and time in each header.
    cal.startTime = o.startTime;
    ASSERT_TRUE(SynthesizeRecordingBytes(cal, &rec, nullptr));
    int audioBlocks = 0;
    for (std::size_t b = 0; b < rec.size(); b += kBlockSize) {
        const std::uint8_t* h = rec.data() + b;
        // The year is stored as an offset from 2000. The month shares its byte with the audio mark
        // in bit 7, so it is masked before the comparison.
        EXPECT_EQ(h[0], 26);
        EXPECT_EQ(h[1] & 0x7F, 1);
        EXPECT_EQ(h[2], 2);
        EXPECT_EQ(h[3], 3);
        EXPECT_EQ(h[4], 4);
        EXPECT_EQ(h[5], 5);
        EXPECT_EQ(h[7], 0x03);
        if (h[1] & 0x80) ++audioBlocks;
    }
    // 1 s of 16 kHz sound in blocks of 4088 samples.
    EXPECT_EQ(audioBlocks, 4);
}

// Measures the pitch by counting sign changes in the decoded samples, after joining each channel's
// audio units in reading order.
TEST(Synth, AudioIsAToneOfTheChannelsPitch) {
    SynthOptions o = ShortOptions(KS_ROOK, 4);
    o.seconds = 2;
    o.fps = 1;
    std::vector<std::uint8_t> rec;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &rec, nullptr));
    std::map<int, std::vector<std::int16_t>> samples;
    for (const auto& u : ReadAll(rec, KS_ROOK)) {
        if (!u.audio) continue;
        for (std::uint8_t b : u.bytes) samples[u.channel].push_back(AlawToLinear(b));
    }
    ASSERT_EQ(samples.size(), 4u);
    for (const auto& [channel, s] : samples) {
        // Also guards the loop below, which reads exactly two seconds of samples.
        ASSERT_GE(s.size(), 2u * kBuildAudioRate);
        int crossings = 0;
        for (std::size_t i = 1; i < 2 * kBuildAudioRate; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
        // A tone changes sign twice per period and two seconds are counted, hence both divisions.
        // Channel 3 at 700 Hz gives about 2800 crossings, and 2800 / 2 / 2 = 700.
        const double hertz = crossings / 2.0 / 2.0;
        EXPECT_NEAR(hertz, 400 + 100 * channel, 2.0) << "channel " << channel;
    }
}

TEST(Synth, PicturesRoundTripWithoutDrift) {
    SynthOptions o = ShortOptions(KS_ROOK, 2);
    o.seconds = 4;
    o.fps = 30;
    o.keyInterval = 1000;  // one key frame, then only delta frames
    o.audio = false;
    std::vector<std::uint8_t> rec;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &rec, nullptr));
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    // The shown picture lives outside the loop because a delta frame only updates parts of it;
    // clearing it between frames would lose the rest.
    std::vector<std::uint8_t> frame(kFrameBufferSize), shown(PictureBytes(640, 224)), source(shown.size());
    const std::size_t luma = 640 * 224;
    int n = 0;
    double keyPsnr = 0, worst = 99;
    for (const auto& u : ReadAll(rec, KS_ROOK)) {
        // A delta frame builds on the previous picture of its own channel, so the decoder is fed
        // channel 1 alone.
        if (u.audio || u.channel != 1) continue;
        std::memcpy(frame.data(), u.bytes.data(), u.bytes.size());
        const auto len = static_cast<unsigned>(u.bytes.size());
        ASSERT_NE(decoder.ParseFrame(frame.data(), len), 0u);
        ASSERT_EQ(decoder.DecodeFrame(frame.data(), len, shown.data()), 1);
        // n is both the frame count and the picture number to redraw, so a lost or repeated frame
        // would compare against the wrong source. About 4 * 30 = 120 frames are expected.
        DrawTestPicture(1, n, 640, 224, source.data());
        const double psnr = Psnr(source.data(), shown.data(), luma);
        if (n == 0) keyPsnr = psnr;
        worst = std::min(worst, psnr);
        ++n;
    }
    EXPECT_GT(n, 100);
    EXPECT_GE(keyPsnr, 42.0);
    EXPECT_GE(worst, keyPsnr - 1.0);
}

TEST(Synth, OutputDependsOnlyOnTheOptions) {
    SynthOptions o = ShortOptions(KS_DOVE3, 4);
    o.fps = 5;
    std::vector<std::uint8_t> a, b, c;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &a, nullptr));
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &b, nullptr));
    EXPECT_EQ(a, b);
    // One second more changes the time in the block headers, which is enough to make the bytes
    // differ.
    o.startTime += 1;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &c, nullptr));
    EXPECT_NE(a, c);
}

// Each case spoils a copy of a KS_ROOK setup with 4 channels, and must be refused with a message.
TEST(Synth, RefusesOptionsTheFormatCannotCarry) {
    struct Case {
        const char* what;
        SynthOptions options;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change) {
        SynthOptions o = ShortOptions(KS_ROOK, 4);
        change(o);
        cases.push_back({what, o});
    };
    add("5 channels in the calendar layout", [](SynthOptions& o) {
        o.formatIndex = KS_WREN;
        o.channels = 5;
    });
    add("2 channels in the live format", [](SynthOptions& o) {
        o.formatIndex = KS_LARK;
        o.channels = 2;
    });
    add("17 channels", [](SynthOptions& o) { o.channels = 17; });
    add("no channel", [](SynthOptions& o) { o.channels = 0; });
    add("format 7", [](SynthOptions& o) { o.formatIndex = 7; });
    add("height 240", [](SynthOptions& o) { o.height = 240; });
    add("0 seconds", [](SynthOptions& o) { o.seconds = 0; });
    // NaN compares false with every number, so a plain test for seconds <= 0 would let it through.
    add("NaN seconds", [](SynthOptions& o) { o.seconds = std::nan(""); });
    add("scale 15", [](SynthOptions& o) { o.quantiserScale = 15; });
    add("key interval 0", [](SynthOptions& o) { o.keyInterval = 0; });
    add("0 fps", [](SynthOptions& o) { o.fps = 0; });
    add("calendar before 2000", [](SynthOptions& o) {
        o.formatIndex = KS_WREN;
        o.startTime = UtcSeconds(1999, 12, 31, 0, 0, 0);
    });
    // The start itself is the largest value of a 32-bit time field, but a recording of one second
    // runs beyond it.
    add("timestamp past 2106", [](SynthOptions& o) { o.startTime = 0xFFFFFFFFll; });
    for (const auto& c : cases) {
        std::string error;
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(SynthesizeRecordingBytes(c.options, &out, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(Synth, SingleFramesForOtherTests) {
    for (int format = 0; format <= 6; ++format) {
        std::vector<std::uint8_t> frame;
        std::string error;
        // KS_LARK takes channel 0 only, and 3 is the highest channel of KS_WREN; the others are
        // tried with 9.
        const int channel = format == KS_LARK ? 0 : format == KS_WREN ? 3 : 9;
        ASSERT_TRUE(SynthesizeFrame(channel, 42, format, 272, &frame, &error)) << error;
        // The decoder's buffer needs spare room behind the frame. The length handed over below
        // leaves it out again.
        frame.resize(frame.size() + kFrameBufferSpare);
        VideoDecoder decoder;
        decoder.SetFormat(format);
        const auto len = static_cast<unsigned>(frame.size() - kFrameBufferSpare);
        ASSERT_NE(decoder.ParseFrame(frame.data(), len), 0u) << format;
        EXPECT_EQ(decoder.Header().keyFrame, 1);
        EXPECT_EQ(decoder.GetChannel(), channel);
        EXPECT_EQ(decoder.GetHeight(), 272);
        std::vector<std::uint8_t> shown(PictureBytes(640, 272)), source(shown.size());
        ASSERT_EQ(decoder.DecodeFrame(frame.data(), len, shown.data()), 1);
        if (format != KS_DOVE3) {
            DrawTestPicture(channel, 42, 640, 272, source.data());
            EXPECT_GE(Psnr(source.data(), shown.data(), 640 * 272), 42.0) << format;
        }
    }
    std::vector<std::vector<std::uint8_t>> frames;
    ASSERT_TRUE(SynthesizeChannelFrames(2, 5, KS_ROOK, 224, 2, &frames, nullptr));
    ASSERT_EQ(frames.size(), 5u);
    // Byte 3 follows the three bytes of the start code. With a key interval of 2, frames 0, 2 and
    // 4 are key frames (0xF9) and frames 1 and 3 are delta frames (0xF8).
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i][3], i % 2 == 0 ? 0xF9 : 0xF8) << i;
    // Both channels lie one above the highest the format takes.
    EXPECT_FALSE(SynthesizeFrame(16, 0, KS_ROOK, 224, &frames[0], nullptr));
    EXPECT_FALSE(SynthesizeFrame(4, 0, KS_WREN, 224, &frames[0], nullptr));
}

// Tests that match a decoded frame to its source by channel and number rely on these differences;
// with equal pictures a mix-up would go unnoticed.
TEST(Synth, TestPicturesDifferPerChannelAndMove) {
    const std::size_t size = PictureBytes(640, 224);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int channel = 0; channel < 16; ++channel) {
        pictures.emplace_back(size);
        DrawTestPicture(channel, 0, 640, 224, pictures.back().data());
    }
    for (std::size_t a = 0; a < pictures.size(); ++a) {
        for (std::size_t b = a + 1; b < pictures.size(); ++b) EXPECT_NE(pictures[a], pictures[b]) << a << " " << b;
    }
    std::vector<std::uint8_t> later(size);
    DrawTestPicture(0, 1, 640, 224, later.data());
    EXPECT_NE(later, pictures[0]);
}

}  // namespace
}  // namespace kestrel
