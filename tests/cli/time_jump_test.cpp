// The time options find their window by the block times and decode it from the
// key frames before it: the pictures are exactly those of decoding the whole
// recording, cut to the window, wherever it lies; a wrapped ring is taken in
// time order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/video_decoder.h"
#include "encode/synth.h"
#include "export/export_job.h"
#include "engine/forward_decode.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

test::CommandResult Kestrel(const std::string& args) {
    return test::RunCommand("TZ=UTC SDL_AUDIODRIVER=dummy " + ShellQuote(test::KestrelCli()) + " " + args);
}

// Block times (seconds, format index 6: big-endian) of a recording's bytes.
std::vector<std::int64_t> BlockTimes(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int64_t> times;
    for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
        times.push_back(std::int64_t(bytes[at]) << 24 | std::int64_t(bytes[at + 1]) << 16 |
                        std::int64_t(bytes[at + 2]) << 8 | bytes[at + 3]);
    }
    return times;
}

class TimeJump : public ::testing::Test {
protected:
    void SetUp() override {
        SynthOptions o;
        o.channels = 4;
        o.seconds = 40;
        o.keyInterval = 30;  // delta frames between: a window's first pictures need the key frame before it
        std::string error;
        ASSERT_TRUE(SynthesizeRecording(rec.string(), o, &error)) << error;
        bytes = test::ReadFileBytes(rec);
        times = BlockTimes(bytes);
        StreamSource source;
        ASSERT_TRUE(source.Open(rec.string(), false));
        source.SetFormatIndex(o.formatIndex);
        forward = test::DecodeForward(source, o.formatIndex);
    }
    // The pictures of channel (0..15) whose frames begin in the blocks from the first dated
    // at or after `from` to the last dated before `to`, as decoding from the start gives them.
    std::vector<std::uint8_t> Expected(int channel, std::int64_t from, std::int64_t to) const {
        std::size_t first = times.size(), last = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (times[i] < from || times[i] >= to) continue;
            first = std::min(first, i);
            last = i;
        }
        std::vector<std::uint8_t> out;
        for (const auto& p : forward) {
            if (p.channel != channel || p.start < first * kBlockSize || p.start >= (last + 1) * kBlockSize) continue;
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        }
        return out;
    }
    std::vector<std::uint8_t> Frames(const fs::path& path, int channel, const std::string& options) {
        const fs::path out = dir / "out.yuv";
        fs::remove(out);
        const auto r = Kestrel("frames " + ShellQuote(path.string()) + " --channel " + std::to_string(channel + 1) +
                               " --yuv " + ShellQuote(out.string()) + " " + options);
        EXPECT_EQ(r.exitStatus, 0) << options << "\n" << r.err;
        return fs::exists(out) ? test::ReadFileBytes(out) : std::vector<std::uint8_t>{};
    }

    test::TempDir dir;
    const fs::path rec = dir / "rec.KSR";
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> times;
    std::vector<test::ForwardPicture> forward;
};

// Windows at the start, in the middle, and at the end, each beginning between key
// frames: the pictures are those of the whole decode, byte for byte.
TEST_F(TimeJump, AWindowAnywhereHoldsThePicturesOfTheWholeDecode) {
    const std::int64_t t0 = kSynthDefaultStart;
    const struct {
        int channel;
        int from, to;  // seconds after the recording's start
    } cases[] = {{0, 0, 3}, {1, 17, 21}, {3, 36, 39}, {2, 38, 1000}, {0, 39, 40}};
    for (const auto& c : cases) {
        const std::string options = "--start +" + std::to_string(c.from) + "s" +
                                    (c.to < 1000 ? " --end +" + std::to_string(c.to) + "s" : std::string());
        SCOPED_TRACE(options + " CH" + std::to_string(c.channel + 1));
        const auto expected = Expected(c.channel, t0 + c.from, c.to < 1000 ? t0 + c.to : INT64_MAX);
        ASSERT_FALSE(expected.empty());
        const auto got = Frames(rec, c.channel, options);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the window's pictures differ from the whole decode's";
    }
}

// A recorder disk that has wrapped: its newest footage first, then the oldest. A
// window found in time order starts at its time in the older part and runs on into
// the newer part at the disk's start.
TEST_F(TimeJump, AWrappedRingIsReadInTimeOrder) {
    const std::size_t split = times.size() * 3 / 5 * kBlockSize;
    std::vector<std::uint8_t> ring(bytes.begin() + static_cast<long>(split), bytes.end());
    ring.insert(ring.end(), bytes.begin(), bytes.begin() + static_cast<long>(split));
    const fs::path disk = dir / "ring.KSR";
    test::WriteFileBytes(disk, ring);

    // --start alone: from the time in the older part to the end of the newer part.
    for (const char* options : {"--start +5s", "--start +5s --end +30s", "--start +3s --duration 5s"}) {
        SCOPED_TRACE(options);
        const fs::path linear = dir / "linear.KSR", wrapped = dir / "wrapped.KSR";
        const auto a = Kestrel("clip " + ShellQuote(rec.string()) + " " + options + " " + ShellQuote(linear.string()));
        const auto b = Kestrel("clip " + ShellQuote(disk.string()) + " " + options + " " + ShellQuote(wrapped.string()));
        ASSERT_EQ(a.exitStatus, 0) << a.err;
        ASSERT_EQ(b.exitStatus, 0) << b.err;
        EXPECT_TRUE(test::ReadFileBytes(wrapped) == test::ReadFileBytes(linear)) << b.out;
    }
    // The pictures too: those of the older part first, exact; the frame cut by the wrap is lost.
    const std::int64_t from = kSynthDefaultStart + 5;
    const auto expected = Expected(0, from, INT64_MAX);
    const auto got = Frames(disk, 0, "--start +5s");
    const std::size_t picture = 640 * 224 * 3 / 2;
    ASSERT_GE(got.size() + picture, expected.size());
    ASSERT_LE(got.size(), expected.size());
    std::size_t before = 0;  // pictures of the older part
    for (const auto& p : forward) {
        if (p.channel == 0 && p.start < split && p.start >= kBlockSize * std::size_t(std::find_if(times.begin(), times.end(), [&](std::int64_t t) { return t >= from; }) - times.begin()))
            ++before;
    }
    ASSERT_GT(before, 2u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>((before - 1) * picture), expected.begin()));
}

// The export pass begun at the key frames before the window writes the same files,
// byte for byte, as one that decodes the recording from its start.
TEST_F(TimeJump, AnExportDecodedFromTheKeyFramesBeforeItsWindowWritesTheSameFiles) {
    std::size_t from = times.size(), to = times.size();
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (from == times.size() && times[i] >= kSynthDefaultStart + 25) from = i;
        if (to == times.size() && times[i] >= kSynthDefaultStart + 29) to = i;
    }
    ASSERT_LT(to, times.size());
    // The latest key frame of each of CH1 and CH3 before the window; decoding starts at the earlier.
    std::uint64_t keyStart = 0;
    {
        StreamSource source;
        ASSERT_TRUE(source.Open(rec.string(), false));
        source.SetFormatIndex(6);
        VideoDecoder decoder;
        decoder.SetFormat(6);
        std::vector<std::uint8_t> frame(kFrameBufferSize);
        std::uint64_t key[2] = {0, 0};
        for (;;) {
            const std::uint64_t before = source.GetPosition();
            if (before >= from * kBlockSize) break;
            const std::uint32_t n = source.ReadForward(frame.data());
            if (n == 0) break;
            if (source.IsAudio() || decoder.ParseFrame(frame.data(), n) == 0 || !decoder.Header().keyFrame) continue;
            if (decoder.GetChannel() == 0) key[0] = before;
            if (decoder.GetChannel() == 2) key[1] = before;
        }
        keyStart = std::min(key[0], key[1]);
    }
    ASSERT_GT(keyStart, 0u);
    ASSERT_LT(keyStart, from * kBlockSize);
    std::vector<std::vector<std::uint8_t>> files[2];
    for (int k = 0; k < 2; ++k) {
        ExportJob job;
        job.Configure(6, KS_ALAW, 4, 16000, 4);
        job.SetByteRange(from * kBlockSize, to * kBlockSize);
        if (k == 1) job.SetDecodeFrom(keyStart);
        job.SetChannelMask(0b0101);
        job.SetAudio(true);
        ASSERT_TRUE(job.OpenInput(rec.string()));
        const std::string base = (dir / ("x" + std::to_string(k) + ".avi")).string();
        ASSERT_TRUE(job.Prepare(base)) << job.LastError();
        ASSERT_TRUE(job.Start());
        ASSERT_TRUE(job.DoneEvent().Wait(60000));
        job.StopThread();
        ASSERT_TRUE(job.CloseOutputs()) << job.LastError();
        for (int ch : {0, 2}) {
            EXPECT_GT(job.FramesWritten(ch), 30);
            files[k].push_back(test::ReadFileBytes(job.OutputName(ch)));
        }
    }
    for (std::size_t i = 0; i < files[0].size(); ++i) {
        EXPECT_EQ(files[0][i].size(), files[1][i].size());
        EXPECT_TRUE(files[0][i] == files[1][i]) << "file " << i << " differs";
    }
}

}  // namespace
}  // namespace kestrel
