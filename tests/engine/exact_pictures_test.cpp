// Pictures handed out last first against the forward decode of the same recording, byte for byte.
#include "engine/exact_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/video_decoder.h"
#include "encode/synth.h"
#include "recording/stream_source.h"
#include "forward_decode.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

struct Picture {
    std::uint64_t start = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

bool operator==(const Picture& a, const Picture& b) {
    return a.start == b.start && a.width == b.width && a.height == b.height && a.bytes == b.bytes;
}

// The channel's forward pictures whose frames begin in [from, to).
std::vector<Picture> Forward(StreamSource& source, int format, int channel, std::uint64_t from, std::uint64_t to) {
    std::vector<Picture> out;
    for (auto& p : test::DecodeForward(source, format)) {
        if (p.channel == channel && p.start >= from && p.start < to)
            out.push_back({p.start, p.width, p.height, std::move(p.bytes)});
    }
    return out;
}

std::vector<Picture> Reverse(ReversePictures& reverse, std::uint64_t from, std::uint64_t to) {
    reverse.Restart(from, to);
    std::vector<Picture> out;
    ExactPicture p;
    while (reverse.Next(p)) {
        const std::size_t bytes = static_cast<std::size_t>(p.width * p.height) * 3 / 2;
        out.push_back({p.start, p.width, p.height, std::vector<std::uint8_t>(p.data, p.data + bytes)});
    }
    return out;
}

struct Case {
    const char* name;
    int channels;
    int keyInterval;
    double seconds;
    int bound;        // pictures the ring keeps
    int channel;      // 0-based
    double fromPart;  // the window, as parts of the recording's size
    double toPart;
};

class ReversePicturesTest : public testing::TestWithParam<Case> {};

TEST_P(ReversePicturesTest, EqualsTheForwardDecodeLastFirst) {
    const Case& c = GetParam();
    test::TempDir dir;
    const std::string path = (dir.path() / "rec.ksr").string();
    SynthOptions options;
    options.channels = c.channels;
    options.keyInterval = c.keyInterval;
    options.seconds = c.seconds;
    options.audio = true;
    std::string error;
    ASSERT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    StreamSource source;
    ASSERT_TRUE(source.Open(path, false));
    std::unique_ptr<PlaybackSource> backward = MakeStreamSource();
    ASSERT_TRUE(backward->Open(path, false));
    backward->SetFormatIndex(options.formatIndex);
    source.SetFormatIndex(options.formatIndex);
    const auto size = static_cast<double>(source.GetSize());
    const auto from = static_cast<std::uint64_t>(size * c.fromPart);
    const std::uint64_t to = c.toPart >= 1 ? UINT64_MAX : static_cast<std::uint64_t>(size * c.toPart);

    std::vector<Picture> expected = Forward(source, options.formatIndex, c.channel, from, to);
    ASSERT_GT(expected.size(), 2u);
    std::reverse(expected.begin(), expected.end());
    ReversePictures reverse(*backward, options.formatIndex, c.channel, c.bound);
    const std::vector<Picture> got = Reverse(reverse, from, to);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i] == expected[i]) << "picture " << i << " of " << got.size() << " (frame at "
                                           << expected[i].start << ", got " << got[i].start << ")";
    }
    EXPECT_EQ(reverse.LeftOut(), 0u);
    // A ring smaller than the interval decodes the interval's earlier part again, and no more.
    const double passes = static_cast<double>(c.keyInterval) / c.bound;
    EXPECT_LE(static_cast<double>(reverse.Decoded()),
              static_cast<double>(got.size()) * (passes > 1 ? passes + 1 : 1) + 2.0 * c.keyInterval);

    // A second run over the same object gives the same pictures.
    EXPECT_TRUE(Reverse(reverse, from, to) == got);

    // Worked ahead between the pictures, the same pictures, and then each is there without a decode.
    reverse.Restart(from, to);
    std::vector<Picture> ahead;
    int decodedByNext = 0;
    for (;;) {
        while (reverse.ReadAhead()) {
        }
        const std::uint64_t decoded = reverse.Decoded();
        ExactPicture p;
        if (!reverse.Next(p)) break;
        if (reverse.Decoded() != decoded) ++decodedByNext;
        const std::size_t bytes = static_cast<std::size_t>(p.width * p.height) * 3 / 2;
        ahead.push_back({p.start, p.width, p.height, std::vector<std::uint8_t>(p.data, p.data + bytes)});
    }
    EXPECT_TRUE(ahead == got);
    EXPECT_EQ(decodedByNext, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ReversePicturesTest,
    testing::Values(Case{"OneChannel", 1, 30, 6, 60, 0, 0, 1}, Case{"FourChannels", 4, 30, 6, 60, 2, 0, 1},
                    Case{"SixteenChannels", 16, 30, 4, 60, 15, 0, 1},
                    Case{"RingSmallerThanInterval", 4, 30, 6, 7, 1, 0, 1},
                    Case{"LongKeyInterval", 1, 300, 24, 60, 0, 0, 1},
                    Case{"WindowInsideIntervals", 4, 30, 10, 60, 3, 0.31, 0.77}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// One picture at a time, for any channel and any position, without a ring: each is the channel's last
// forward picture before the position, and a position before a channel's first frame has none.
TEST(ExactPictureAt, GivesTheLastForwardPictureBeforeAnyPosition) {
    test::TempDir dir;
    const std::string path = (dir.path() / "rec.ksr").string();
    SynthOptions options;
    options.channels = 4;
    options.keyInterval = 30;
    options.seconds = 5;
    options.audio = true;
    std::string error;
    ASSERT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    StreamSource source;
    ASSERT_TRUE(source.Open(path, false));
    source.SetFormatIndex(options.formatIndex);
    const std::vector<test::ForwardPicture> forward = test::DecodeForward(source, options.formatIndex);
    ASSERT_GT(forward.size(), 200u);
    std::unique_ptr<PlaybackSource> reader = MakeStreamSource();
    ASSERT_TRUE(reader->Open(path, false));
    reader->SetFormatIndex(options.formatIndex);
    ExactPictureAt one(*reader, options.formatIndex);

    // Frame starts, the bytes just after them and positions between, from the first frame to past the end.
    std::vector<std::uint64_t> targets{0, 1, forward.front().start, forward.front().start + 1, reader->GetSize(),
                                       UINT64_MAX};
    for (std::size_t i = 0; i < forward.size(); i += 13) {
        targets.push_back(forward[i].start);
        targets.push_back(forward[i].start + 1);
        targets.push_back(forward[i].start + 3000);
    }
    std::uint64_t asked = 0;
    for (const std::uint64_t to : targets) {
        for (int ch = 0; ch < options.channels; ++ch) {
            const test::ForwardPicture* want = nullptr;
            for (const auto& p : forward) {
                if (p.channel == ch && p.start < to) want = &p;
            }
            ExactPicture got;
            const bool found = one.Find(ch, to, got);
            ++asked;
            ASSERT_EQ(found, want != nullptr) << "CH" << ch + 1 << " before " << to;
            if (!found) continue;
            ASSERT_EQ(got.start, want->start) << "CH" << ch + 1 << " before " << to;
            ASSERT_EQ(got.width, want->width);
            ASSERT_EQ(got.height, want->height);
            ASSERT_EQ(std::memcmp(got.data, want->bytes.data(), want->bytes.size()), 0)
                << "CH" << ch + 1 << " before " << to << " is not the forward picture of its frame";
            EXPECT_EQ(std::memcmp(&got.time, &want->time, sizeof got.time), 0);
        }
    }
    // Each picture costs its interval at most, never a pass over the recording.
    EXPECT_LE(one.Decoded(), asked * static_cast<std::uint64_t>(options.keyInterval));
}

}  // namespace
}  // namespace kestrel
