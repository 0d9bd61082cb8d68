// The activity search on recordings made by the project's encoder: scenes with
// people crossing in and outside a region at known seconds, a blinking spot,
// sensor noise, key frames in the middle of a movement, damaged blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "encode/synth.h"
#include "encode/test_picture.h"
#include "engine/activity_search.h"
#include "recording/stream_source.h"
#include "recording/time_index.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

constexpr int kFps = 15;

// The search's region: 100 x 100 pixels in the middle of a 640 x 224 picture.
constexpr ActivityRect kRegion{300, 60, 100, 100};

struct SceneRecording {
    std::string path;
    double picturesPerSecond = 0;
};

int FrameAt(double seconds, double pps) { return static_cast<int>(std::lround(seconds * pps)); }

// A walker that crosses from x0 to x1 between two seconds.
SceneWalker Crossing(double from, double to, double pps, int x0, int x1, int y) {
    SceneWalker w;
    w.fromFrame = FrameAt(from, pps);
    w.toFrame = FrameAt(to, pps);
    w.x0 = x0;
    w.x1 = x1;
    w.y0 = w.y1 = y;
    return w;
}

SceneRecording MakeScene(const test::TempDir& dir, const std::string& name, double seconds,
                         const std::function<ActivityScene(double pps)>& build, int channels = 2,
                         int keyInterval = 30) {
    SynthOptions o;
    o.channels = channels;
    o.seconds = seconds;
    o.audio = false;
    o.fps = kFps;
    o.keyInterval = keyInterval;
    SynthPlan plan;
    std::string error;
    EXPECT_TRUE(PlanSynthesis(o, &plan, &error)) << error;
    const ActivityScene scene = build(plan.picturesPerSecond);
    o.draw = [scene](int channel, int frame, int w, int h, std::uint8_t* picture) {
        // Only CH1 shows the scene's people; the other channels stay still with their noise.
        ActivityScene s = scene;
        if (channel != 0) {
            s.walkers.clear();
            s.blinkers.clear();
        }
        DrawActivityScene(s, channel, frame, w, h, picture);
    };
    SceneRecording r;
    r.path = (dir / name).string();
    r.picturesPerSecond = plan.picturesPerSecond;
    EXPECT_TRUE(SynthesizeRecording(r.path, o, &error)) << error;
    return r;
}

ActivitySearchResult Search(const std::string& path, ActivitySearchOptions options = {}) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path, false));
    source.SetFormatIndex(KS_ROOK);
    ActivitySearchResult result;
    std::string error;
    EXPECT_TRUE(SearchActivity(source, options, &result, &error)) << error;
    return result;
}

ActivitySearchOptions InRegion(int channel = 0) {
    ActivitySearchOptions o;
    o.channel = channel;
    o.region = kRegion;
    return o;
}

// Seconds from the channel's first block time.
struct Found {
    double from, to;
};
std::vector<Found> Relative(const ActivitySearchResult& r) {
    std::vector<Found> out;
    for (const ActivityEvent& e : r.events) out.push_back({e.from - r.firstSecond, e.to - r.firstSecond});
    return out;
}

void ExpectStretches(const std::vector<Found>& found, const std::vector<Found>& expected, const std::string& what) {
    ASSERT_EQ(found.size(), expected.size()) << what;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_NEAR(found[i].from, expected[i].from, 1.0) << what << ", stretch " << i;
        EXPECT_NEAR(found[i].to, expected[i].to, 1.0) << what << ", stretch " << i;
    }
}

// People at known seconds: one crosses the region (10 to 14 s across x 200..460,
// so inside it from 10.9 to 13.1 s, over the key frame at 12 s), one walks outside
// it (20 to 24 s, x 10..200); a 12 x 12 spot blinks inside the region all along.
ActivityScene StreetScene(double pps, int noise) {
    ActivityScene s;
    s.noise = noise;
    s.walkers.push_back(Crossing(10, 14, pps, 200, 460, 70));
    s.walkers.push_back(Crossing(20, 24, pps, 10, 200, 70));
    SceneBlinker b;
    b.x = 342;
    b.y = 118;
    b.size = 12;
    s.blinkers.push_back(b);
    return s;
}

// Noise from none to strong: every block of every delta frame is resent above 8. One test
// per level, so the three recordings are made side by side.
class SensorNoise : public testing::TestWithParam<int> {};

TEST_P(SensorNoise, TheCrossingInTheRegionIsFound) {
    test::TempDir dir;
    const int noise = GetParam();
    const SceneRecording r = MakeScene(dir, "street" + std::to_string(noise) + ".KSR", 30,
                                       [noise](double pps) { return StreetScene(pps, noise); });
    const std::string what = "noise " + std::to_string(noise);
    const ActivitySearchResult region = Search(r.path, InRegion());
    EXPECT_GT(region.keyFrames, 10u) << what;
    EXPECT_EQ(region.damagedFrames, 0u) << what;
    ExpectStretches(Relative(region), {{10.9, 13.1}}, what + ", region");
    ASSERT_EQ(region.events.size(), 1u);
    EXPECT_GE(region.events[0].peak, region.events[0].mean);
    EXPECT_GT(region.events[0].mean, kDefaultActivityThreshold);
    // The whole picture: both people, the blinking spot still left out.
    ActivitySearchOptions whole;
    ExpectStretches(Relative(Search(r.path, whole)), {{10, 14}, {20, 24}}, what + ", whole picture");
    // CH2 shows the same still scene with nobody in it.
    EXPECT_TRUE(Search(r.path, InRegion(1)).events.empty()) << what;
}

INSTANTIATE_TEST_SUITE_P(ActivitySearch, SensorNoise, testing::Values(0, 6, 12),
                         [](const testing::TestParamInfo<int>& p) { return "Noise" + std::to_string(p.param); });

TEST(ActivitySearch, ReadingEveryFrameWholeFindsTheSameAsSkippingByLength) {
    test::TempDir dir;
    const SceneRecording r = MakeScene(dir, "still.KSR", 24, [](double pps) {
        ActivityScene s;
        s.walkers.push_back(Crossing(8, 12, pps, 200, 460, 70));
        return s;
    });
    ActivitySearchOptions skim = InRegion();
    ActivitySearchOptions whole = InRegion();
    whole.readWhole = true;
    const ActivitySearchResult a = Search(r.path, skim);
    const ActivitySearchResult b = Search(r.path, whole);
    // Without noise most delta frames code nothing in the region and are passed by their lengths.
    EXPECT_GT(a.skippedFrames, a.deltaFrames / 2);
    EXPECT_EQ(b.skippedFrames, 0u);
    EXPECT_EQ(a.deltaFrames, b.deltaFrames);
    ASSERT_EQ(a.events.size(), b.events.size());
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_DOUBLE_EQ(a.events[i].from, b.events[i].from);
        EXPECT_DOUBLE_EQ(a.events[i].to, b.events[i].to);
        EXPECT_DOUBLE_EQ(a.events[i].peak, b.events[i].peak);
    }
    ExpectStretches(Relative(a), {{8.9, 11.1}}, "skimmed");
}

TEST(ActivitySearch, DamagedBlocksNeitherStopTheSearchNorMakeMovement) {
    test::TempDir dir;
    const SceneRecording r = MakeScene(dir, "damaged.KSR", 30, [](double pps) { return StreetScene(pps, 6); });
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(r.path);
    // Blocks with their header wiped, and blocks whose payload is overwritten
    // with bytes that are no valid codes, before, during and after the movement.
    const std::size_t blocks = bytes.size() / kBlockSize;
    std::uint32_t seed = 12345;
    for (std::size_t b = 5; b < blocks; b += 37) {
        std::uint8_t* block = bytes.data() + b * kBlockSize;
        if ((b / 37) % 2 == 0) {
            std::memset(block, 0, kBlockHeaderSize);
        } else {
            for (std::size_t i = kBlockHeaderSize + 200; i < kBlockSize; ++i) {
                seed = seed * 1103515245u + 12345u;
                block[i] = static_cast<std::uint8_t>((seed >> 16) | 0x10);  // never a zero byte: no start codes
            }
        }
    }
    const std::string damaged = (dir / "damaged-blocks.KSR").string();
    test::WriteFileBytes(damaged, bytes);
    const ActivitySearchResult result = Search(damaged, InRegion());
    EXPECT_GT(result.deltaFrames, 300u);
    ExpectStretches(Relative(result), {{10.9, 13.1}}, "damaged blocks");
}

TEST(ActivityMeter, ADeltaFrameCutShortInsideTheRegionIsRefused) {
    // The moving test picture: its delta frames code the box in most rows.
    std::vector<std::vector<std::uint8_t>> frames;
    std::string error;
    ASSERT_TRUE(SynthesizeChannelFrames(0, 4, KS_ROOK, 224, 30, &frames, &error)) << error;
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    ActivityMeter meter;
    ASSERT_NE(decoder.ParseFrame(frames[0].data(), static_cast<unsigned>(frames[0].size())), 0u);
    ASSERT_TRUE(meter.NoteKey(frames[0].data(), static_cast<unsigned>(frames[0].size()), decoder.Header()));
    std::vector<std::uint8_t>& delta = frames[1];
    const unsigned length = static_cast<unsigned>(delta.size());
    ASSERT_NE(decoder.ParseFrame(delta.data(), length), 0u);
    const FrameHeader header = decoder.Header();
    ASSERT_EQ(header.keyFrame, 0);
    FrameActivity whole;
    ASSERT_TRUE(meter.MeasureDelta(delta.data(), length, header, &whole));
    ASSERT_GT(whole.codedMacroblocks, 0);
    // The same frame ending in the middle of its last coded row.
    int last = header.segmentCount - 1;
    while (last > 0 && (last + 1 < header.segmentCount ? header.segmentOffsets[last + 1] : int(length)) -
                               header.segmentOffsets[last] <= 8) {
        --last;
    }
    const int rowEnd = last + 1 < header.segmentCount ? header.segmentOffsets[last + 1] : int(length);
    const unsigned cut = static_cast<unsigned>(header.segmentOffsets[last] + (rowEnd - header.segmentOffsets[last]) / 2);
    FrameHeader cutHeader = header;
    cutHeader.segmentCount = last + 1;
    FrameActivity partial;
    EXPECT_FALSE(meter.MeasureDelta(delta.data(), cut, cutHeader, &partial));
}

TEST(ActivitySearch, AWindowInsideAMovementReadFromTheKeyFrameBeforeItStartsAtTheWindow) {
    test::TempDir dir;
    const SceneRecording r = MakeScene(dir, "window.KSR", 20, [](double pps) {
        ActivityScene s;
        s.noise = 4;
        // In the region from 10.9 to 13.1 s.
        s.walkers.push_back(Crossing(10, 14, pps, 200, 460, 70));
        return s;
    });
    TimeIndex index;
    std::string error;
    ASSERT_TRUE(BuildTimeIndex(r.path, IndexOptions{}, &index, &error)) << error;
    const std::vector<IndexKeyFrame>& keys = index.keyFrames[0];
    // The key frames at about 10 and 12 s; the window begins in a block between them, near 11.5 s.
    const auto near = [&](double seconds) {
        IndexKeyFrame k;
        EXPECT_TRUE(index.KeyFrameAtOrBefore(0, index.earliest + static_cast<std::int64_t>(seconds), &k));
        return k;
    };
    const IndexKeyFrame before = near(10.5);
    const IndexKeyFrame after = near(12.5);
    ASSERT_LT(before.offset, after.offset);
    ASSERT_GT(keys.size(), 5u);
    const std::uint64_t from = (before.offset + 3 * after.offset) / 4 / kBlockSize * kBlockSize;
    double late[2] = {0, 0};  // after the window's start, cold and warm
    for (bool warm : {false, true}) {
        ActivitySearchOptions o = InRegion();
        o.from = from;
        if (warm) o.warmFrom = before.offset;
        const ActivitySearchResult result = Search(r.path, o);
        ASSERT_EQ(result.events.size(), 1u) << "warm " << warm;
        const double windowStart = static_cast<double>(result.firstSecond);
        const ActivityEvent& e = result.events[0];
        // Nothing before the window is in the output.
        EXPECT_GE(e.from, windowStart) << "warm " << warm;
        EXPECT_NEAR(e.to - static_cast<double>(index.earliest), 13.1, 1.0) << "warm " << warm;
        late[warm] = e.from - windowStart;
    }
    // With the blocks' values from before the window its first frames already
    // count; read cold they only give the blocks their values.
    EXPECT_LT(late[1], 0.25);
    EXPECT_GT(late[0], late[1]);
}

TEST(ActivitySearch, StopsWhenCancelled) {
    test::TempDir dir;
    const SceneRecording r = MakeScene(dir, "cancel.KSR", 6, [](double) { return ActivityScene{}; });
    StreamSource source;
    ASSERT_TRUE(source.Open(r.path, false));
    source.SetFormatIndex(KS_ROOK);
    std::atomic<bool> cancel{true};
    ActivitySearchOptions o;
    o.cancel = &cancel;
    ActivitySearchResult result;
    std::string error;
    EXPECT_FALSE(SearchActivity(source, o, &result, &error));
    EXPECT_EQ(error, "cancelled");
}

// Levels at 10 frames a second (NaN: a bridged key frame) and the stretches made of them.
struct StretchCase {
    const char* what;
    std::vector<double> levels;
    std::vector<Found> expected;
};

TEST(ActivityStretches, MergesPausesBridgesKeyFramesAndDropsFlashes) {
    const double nan = std::nan("");
    const auto repeat = [](double v, int n) { return std::vector<double>(static_cast<std::size_t>(n), v); };
    const auto join = [](std::initializer_list<std::vector<double>> parts) {
        std::vector<double> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<StretchCase> cases = {
        {"one movement", join({repeat(0, 10), repeat(20, 15), repeat(0, 10)}), {{1.0, 2.5}}},
        {"a pause of 1.5 s is merged", join({repeat(20, 10), repeat(0, 15), repeat(20, 10), repeat(0, 5)}),
         {{0.0, 3.5}}},
        {"a pause of 3 s is not", join({repeat(20, 10), repeat(0, 30), repeat(20, 10), repeat(0, 5)}),
         {{0.0, 1.0}, {4.0, 5.0}}},
        {"a key frame inside a movement", join({repeat(20, 10), {nan}, repeat(20, 10), repeat(0, 5)}), {{0.0, 2.1}}},
        {"a flash of two frames is dropped", join({repeat(0, 10), repeat(60, 2), repeat(0, 30)}), {}},
        {"below the threshold", join({repeat(4, 50)}), {}},
        {"open at the end", join({repeat(0, 10), repeat(20, 10)}), {{1.0, 2.0}}},
    };
    for (const StretchCase& c : cases) {
        ActivityStretches s(5.0, 0.5, 2.0);
        int closed = 0;
        s.onEvent = [&closed](const ActivityEvent&) { ++closed; };
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            const double t = 0.1 * static_cast<double>(i);
            if (std::isnan(c.levels[i])) {
                s.Bridge(t);
            } else {
                s.Add(t, c.levels[i]);
            }
        }
        s.Finish();
        std::vector<Found> found;
        for (const ActivityEvent& e : s.Events()) found.push_back({e.from, e.to});
        ASSERT_EQ(found.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].from, c.expected[i].from, 1e-6) << c.what;
            EXPECT_NEAR(found[i].to, c.expected[i].to, 1e-6) << c.what;
        }
        EXPECT_EQ(closed, static_cast<int>(found.size())) << c.what;
    }
}

TEST(ActivityStretches, PeakAndMeanCoverTheFramesFromFirstToLastActive) {
    ActivityStretches s(5.0, 0.0, 2.0);
    const double levels[] = {0, 10, 2, 30, 0};
    for (int i = 0; i < 5; ++i) s.Add(0.1 * i, levels[i]);
    s.Finish();
    ASSERT_EQ(s.Events().size(), 1u);
    EXPECT_DOUBLE_EQ(s.Events()[0].peak, 30.0);
    EXPECT_DOUBLE_EQ(s.Events()[0].mean, 14.0);  // 10, 2 and 30
    EXPECT_EQ(s.Events()[0].frames, 3);
}

}  // namespace
}  // namespace kestrel
