#include "recording/format_detection.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "encode/synth.h"
#include "net/live_frames.h"
#include "recording/frame_reader.h"
#include "recording/recording_writer.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

std::vector<std::uint8_t> Synth(int formatIndex, double seconds, int channels) {
    SynthOptions o;
    o.formatIndex = formatIndex;
    o.seconds = seconds;
    o.channels = channels;
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(SynthesizeRecordingBytes(o, &bytes, &error)) << error;
    return bytes;
}

int ChannelsFor(int index) { return index == KS_WREN ? 4 : index == KS_LARK ? 1 : 4; }

std::string Write(const test::TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    test::WriteFileBytes(dir / name, bytes);
    return (dir / name).string();
}

// The index a recording of each index is detected as: itself, except that 3
// and 4 read exactly as 1 and are reported as 1.
TEST(FormatDetection, RecordingsOfEveryIndexAreDetected) {
    test::TempDir dir;
    for (double seconds : {1.0, 4.0}) {
        for (int index = 0; index < kVideoFormatCount; ++index) {
            SCOPED_TRACE("format index " + std::to_string(index) + ", " + std::to_string(seconds) + " s");
            const auto path = Write(dir, "rec.KSR", Synth(index, seconds, ChannelsFor(index)));
            const FormatDetection d = DetectVideoFormat(path, false);
            ASSERT_TRUE(d.anyValidBlock);
            EXPECT_EQ(d.start, 0u);
            EXPECT_TRUE(d.Fits(index)) << d.fits[index].misfit;
            const int expected = (index == KS_DOVE || index == KS_DOVE2) ? int(KS_TERN) : index;
            EXPECT_EQ(d.index, expected);
            EXPECT_TRUE(SameReading(d.index, index));
            // The other layouts and byte orders do not fit.
            for (int other = 0; other < kVideoFormatCount; ++other) {
                if (!SameReading(other, index)) {
                    EXPECT_FALSE(d.Fits(other)) << "index " << other << " fits too";
                }
            }
        }
    }
}

TEST(FormatDetection, WrongIndexesSayWhyTheyDoNotFit) {
    test::TempDir dir;
    const auto rook = Write(dir, "rook.KSR", Synth(KS_ROOK, 4.0, 4));
    const FormatDetection d = DetectVideoFormat(rook, false);
    EXPECT_EQ(d.index, KS_ROOK);
    // Little-endian times of a big-endian recording jump by years from second to second.
    EXPECT_EQ(d.fits[KS_DOVE].misfit, "its times jump by months or years from frame to frame");
    EXPECT_GE(d.fits[KS_DOVE].lastSeconds - d.fits[KS_DOVE].firstSeconds, 1ll << 24);
    EXPECT_LE(d.fits[KS_ROOK].lastSeconds - d.fits[KS_ROOK].firstSeconds, 5);
    // Calendar headers over timestamp blocks.
    EXPECT_NE(d.fits[KS_WREN].misfit.find("damaged"), std::string::npos) << d.fits[KS_WREN].misfit;
    // A frame header one or two bytes longer puts the segments in the wrong place.
    EXPECT_EQ(d.fits[KS_LARK].misfit, "no frame parses");
    EXPECT_EQ(d.fits[KS_DOVE3].misfit, "no frame parses");

    const auto wren = Write(dir, "wren.KSR", Synth(KS_WREN, 2.0, 4));
    const FormatDetection w = DetectVideoFormat(wren, false);
    EXPECT_EQ(w.index, KS_WREN);
    EXPECT_EQ(w.fits[KS_ROOK].misfit, "every block damaged");
}

// Local recordings of the live stream (the window's and `kestrel record`'s) keep
// the live frames' sequence word behind the header. They are detected as the
// index they were written with whatever second they were written in: read
// little-endian, some seconds are valid times of index 2, which then was
// chosen (no key frames, times of another year, a frame that did not decode).
TEST(FormatDetection, LocalRecordingsOfTheLiveStreamAreDetectedAsWritten) {
    test::TempDir dir;
    const auto live = test::LiveVideoFrames(Write(dir, "src.KSR", Synth(KS_ROOK, 1.0, 1)));
    ASSERT_GE(live.size(), 10u);
    const auto path = (dir / "local.KSR").string();
    for (const std::time_t when : {std::time_t(0x6B256428), std::time_t(0x6B256425), std::time_t(1767322800)}) {
        SCOPED_TRACE(when);
        RecordingWriter writer;
        writer.SetClock([when] { return when; });
        writer.Configure(2, KS_ROOK, 1);
        ASSERT_TRUE(writer.Open(path));
        for (auto frame : live) ASSERT_TRUE(writer.WriteVideo(frame.data(), frame.size()));
        ASSERT_TRUE(writer.Close());
        const FormatDetection d = DetectVideoFormat(path, false);
        EXPECT_TRUE(d.Fits(KS_ROOK)) << d.fits[KS_ROOK].misfit;
        EXPECT_EQ(d.index, KS_ROOK);
    }
}

TEST(FormatDetection, FindsTheRecordingBehindUnwrittenBlocksAndOnARawDisk) {
    test::TempDir dir;
    std::vector<std::uint8_t> bytes(40 * kBlockSize, 0);
    const auto recording = Synth(KS_DOVE3, 2.0, 4);
    bytes.insert(bytes.end(), recording.begin(), recording.end());
    const FormatDetection d = DetectVideoFormat(Write(dir, "late.KSR", bytes), false);
    EXPECT_EQ(d.start, 40 * kBlockSize);
    EXPECT_EQ(d.index, KS_DOVE3);

    // A disk stores every 16-bit word byte-swapped.
    std::vector<std::uint8_t> disk(bytes.size());
    SwapWords(bytes.data(), disk.data(), bytes.size());
    const auto image = Write(dir, "disk.img", disk);
    EXPECT_EQ(DetectVideoFormat(image, true).index, KS_DOVE3);
    EXPECT_EQ(DetectVideoFormat(image, false).index, -1);
}

TEST(FormatDetection, WhatIsNoRecordingFitsNothing) {
    test::TempDir dir;
    const std::string text(3 * kBlockSize + 100, 'x');
    const FormatDetection t = DetectVideoFormat(Write(dir, "a.txt", {text.begin(), text.end()}), false);
    EXPECT_FALSE(t.anyValidBlock);
    EXPECT_EQ(t.searched, 3u);  // the short last block is no block
    EXPECT_EQ(t.index, -1);

    // Random bytes hold a block that passes a header test now and then, but no frames.
    std::vector<std::uint8_t> noise(2 << 20);
    std::uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const FormatDetection r = DetectVideoFormat(Write(dir, "noise.bin", noise), false);
    EXPECT_EQ(r.index, -1);
    for (const FormatFit& f : r.fits) EXPECT_FALSE(f.fits) << "index " << f.index;

    EXPECT_EQ(DetectVideoFormat((dir / "missing").string(), false).index, -1);
}

}  // namespace
}  // namespace kestrel
