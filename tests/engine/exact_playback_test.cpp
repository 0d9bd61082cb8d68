// The player loop over real recordings: after steps back, reverse play and jumps
// every pane shows the picture forward decoding gives for its frame, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/video_decoder.h"
#include "encode/synth.h"
#include "engine/exact_pictures.h"
#include "engine/playback_notice.h"
#include "engine/player_engine.h"
#include "recording/stream_source.h"
#include "forward_decode.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

struct Picture {
    int channel = 0;
    std::uint64_t start = 0;
    DateTime time;
    std::vector<std::uint8_t> bytes;
};

bool SameTime(const DateTime& a, const DateTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every picture of every channel in reading order, each delta frame decoded over its channel's previous picture.
std::vector<Picture> ForwardPictures(const std::string& path, int format) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path, false));
    source.SetFormatIndex(format);
    std::vector<Picture> out;
    for (auto& p : test::DecodeForward(source, format)) out.push_back({p.channel, p.start, p.time, std::move(p.bytes)});
    return out;
}

// What the window stored, picture by picture.
class StoredPictures : public VideoWindowSurface {
public:
    void PictureStored(VideoWindow& window, int channel, bool) override {
        const std::uint8_t* p = window.GetPicture(channel);
        const auto bytes = static_cast<std::size_t>(window.GetPictureWidth(channel) *
                                                    window.GetPictureHeight(channel)) * 3 / 2;
        std::lock_guard lock(mutex_);
        shown_.push_back({channel, 0, window.GetStamp(channel), std::vector<std::uint8_t>(p, p + bytes)});
        changed_.notify_all();
    }
    void RepaintAll(VideoWindow&, bool) override {}

    std::vector<Picture> Shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }
    // Bounded only so that a fault fails instead of hanging.
    bool WaitForCount(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return shown_.size() >= n; });
    }

    // Waits until no picture has come for `quiet` (bounded): what a command shows after its
    // first pictures, on a loaded machine, is in before the next command clears the list.
    void WaitForQuiet(std::chrono::milliseconds quiet) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::unique_lock lock(mutex_);
        for (std::size_t seen = shown_.size(); std::chrono::steady_clock::now() < bound; seen = shown_.size()) {
            if (!changed_.wait_for(lock, quiet, [&] { return shown_.size() != seen; })) return;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Picture> shown_;
};

// The index in `forward` of the picture shown, or -1.
long Find(const std::vector<Picture>& forward, const Picture& shown) {
    for (std::size_t i = 0; i < forward.size(); ++i) {
        if (forward[i].channel == shown.channel && forward[i].bytes == shown.bytes) return static_cast<long>(i);
    }
    return -1;
}

struct Recording {
    test::TempDir dir;
    std::string path;
    std::vector<Picture> forward;
    int channels = 0;

    Recording(int channelCount, int keyInterval, double seconds) : channels(channelCount) {
        path = (dir.path() / "rec.ksr").string();
        SynthOptions o;
        o.channels = channelCount;
        o.keyInterval = keyInterval;
        o.seconds = seconds;
        std::string error;
        EXPECT_TRUE(SynthesizeRecording(path, o, &error)) << error;
        forward = ForwardPictures(path, o.formatIndex);
    }
};

class ExactPlayback : public testing::TestWithParam<int> {
protected:
    void Start(const Recording& rec) {
        engine = std::make_unique<PlayerEngine>(EngineParts{nullptr, nullptr, MakeSilentAudio()});
        engine->Configure({0, 0, 640, 448}, 6, 5, rec.channels, 16000, 4);
        const int split = rec.channels >= 10 ? 16 : rec.channels >= 5 ? 9 : rec.channels >= 2 ? 4 : 1;
        engine->SetMode(1, split);
        engine->SetSplit(split, 0);
        engine->GetVideoWindow().SetSurface(&stored);
        engine->Play(8);
        ASSERT_TRUE(engine->OpenAndPlay(rec.path, false));
        // Played to its end at x8; it then pauses.
        ASSERT_TRUE(WaitState(PlaybackState::Pause));
    }
    bool WaitState(PlaybackState s) {
        for (int i = 0; i < 3000; ++i) {
            if (engine->GetState() == static_cast<int>(s) && engine->GetEdge() != PlayerEngine::kEdgeNone) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sends a command and waits for `pictures` more pictures.
    std::vector<Picture> Command(const std::function<void()>& send, std::size_t pictures) {
        stored.Clear();
        send();
        EXPECT_TRUE(stored.WaitForCount(pictures));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return stored.Shown();
    }
    void TearDown() override { engine.reset(); }

    StoredPictures stored;
    std::unique_ptr<PlayerEngine> engine;
};

// Stepping back over more than a key interval: each picture is the forward picture of the frame before.
TEST_P(ExactPlayback, StepBackShowsTheForwardPictureOfEachFrame) {
    Recording rec(GetParam(), 30, 4);
    ASSERT_GT(rec.forward.size(), 50u);
    Start(rec);
    // Into the middle of an interval.
    const Picture& target = rec.forward[rec.forward.size() * 3 / 5];
    // The jump shows every channel; the steps start once it has.
    auto shown = Command([&] { engine->SeekTo(target.start + 100); }, static_cast<std::size_t>(rec.channels));
    ASSERT_FALSE(shown.empty());
    long at = Find(rec.forward, shown.front());
    ASSERT_GE(at, 0) << "the jump's first picture is no forward picture";
    const int steps = std::min<int>(static_cast<int>(at), 40 * rec.channels);
    ASSERT_GT(steps, 30);
    for (int i = 0; i < steps; ++i) {
        shown = Command([&] { engine->StepBack(); }, 1);
        ASSERT_EQ(shown.size(), 1u) << "step " << i;
        // Each step shows the frame before the one shown last.
        const long want = at - 1;
        const Picture& expected = rec.forward[static_cast<std::size_t>(want)];
        ASSERT_EQ(shown[0].channel, expected.channel) << "step " << i;
        ASSERT_TRUE(shown[0].bytes == expected.bytes) << "step " << i << " shows no forward picture of its frame";
        EXPECT_TRUE(SameTime(shown[0].time, expected.time)) << "step " << i;
        at = want;
    }
    // Forward again from there: each picture goes on exactly.
    for (int i = 0; i < 2 * rec.channels + 3; ++i) {
        shown = Command([&] { engine->StepForward(); }, 1);
        ASSERT_EQ(shown.size(), 1u);
        const Picture& expected = rec.forward[static_cast<std::size_t>(at + 1 + i)];
        ASSERT_TRUE(shown[0].channel == expected.channel && shown[0].bytes == expected.bytes) << "step forward " << i;
    }
}

// A jump shows every channel's picture at the target, each with its own time.
TEST_P(ExactPlayback, AJumpShowsEveryChannelAtTheTarget) {
    Recording rec(GetParam(), 30, 4);
    Start(rec);
    for (double part : {0.55, 0.2, 0.8}) {
        const Picture& target = rec.forward[static_cast<std::size_t>(static_cast<double>(rec.forward.size()) * part)];
        const auto shown = Command([&] { engine->SeekTo(target.start + 50); }, static_cast<std::size_t>(rec.channels));
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(rec.channels)) << part;
        const long first = Find(rec.forward, shown.front());
        ASSERT_GE(first, 0) << part;
        for (const Picture& p : shown) {
            // The channel's last forward picture at or before the jump's first frame.
            long want = first;
            while (want >= 0 && rec.forward[static_cast<std::size_t>(want)].channel != p.channel) --want;
            ASSERT_GE(want, 0);
            const Picture& expected = rec.forward[static_cast<std::size_t>(want)];
            EXPECT_TRUE(p.bytes == expected.bytes) << "CH" << p.channel + 1 << " after the jump to " << part;
            EXPECT_TRUE(SameTime(p.time, expected.time)) << "CH" << p.channel + 1;
        }
    }
    // A jump needs one picture per channel: it fills no channel's ring of pictures.
    EXPECT_EQ(engine->GetExactCacheHeld(), 0u);
    // A step back fills the ring of the one channel that moved back.
    Command([&] { engine->StepBack(); }, 1);
    EXPECT_EQ(engine->GetExactCacheHeld(),
              static_cast<std::uint64_t>(engine->GetExactCacheBound()) * kExactPictureBytes);
}

// Reverse play from the middle to the start shows every frame's forward picture, last first.
TEST_P(ExactPlayback, ReversePlayShowsTheForwardPicturesLastFirst) {
    Recording rec(GetParam(), 30, 3);
    Start(rec);
    const std::size_t middle = rec.forward.size() / 2;
    auto shown =
        Command([&] { engine->SeekTo(rec.forward[middle].start + 20); }, static_cast<std::size_t>(rec.channels));
    const long at = Find(rec.forward, shown.front());
    ASSERT_GE(at, 0);
    stored.Clear();
    engine->PlayReverse(8);
    // From the frame before the one shown down to the first.
    ASSERT_TRUE(stored.WaitForCount(static_cast<std::size_t>(at)));
    ASSERT_TRUE(WaitState(PlaybackState::Pause));
    shown = stored.Shown();
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(at));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Picture& expected = rec.forward[static_cast<std::size_t>(at) - 1 - i];
        ASSERT_TRUE(shown[i].channel == expected.channel && shown[i].bytes == expected.bytes)
            << "reverse picture " << i << " of " << shown.size();
    }
}

std::string ClockText(const DateTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
    return text;
}

// A jump into an unwritten stretch shows the first footage after it and says so; one
// into the unwritten end, or at the end itself, shows the last footage, never the first.
TEST_P(ExactPlayback, AJumpIntoNoFootageShowsTheNearestFootageAndTellsIt) {
    Recording rec(GetParam(), 1, 8);
    // Erased blocks in the middle, and an unwritten end.
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(rec.path);
    const std::size_t blocks = bytes.size() / kBlockSize;
    const std::size_t holeFrom = blocks * 2 / 5 * kBlockSize, holeTo = blocks * 3 / 5 * kBlockSize;
    std::fill(bytes.begin() + static_cast<long>(holeFrom), bytes.begin() + static_cast<long>(holeTo), 0);
    bytes.resize(bytes.size() + 64 * kBlockSize, 0);
    test::WriteFileBytes(rec.path, bytes);
    rec.forward = ForwardPictures(rec.path, 6);
    Start(rec);
    for (PlaybackNotice n; engine->TakeNotice(n);) {
    }
    const auto after = std::find_if(rec.forward.begin(), rec.forward.end(),
                                    [&](const Picture& p) { return p.start >= holeTo; });
    ASSERT_NE(after, rec.forward.end());
    // The last picture the forward decode gives, and the last frame's start.
    const Picture& last = rec.forward.back();

    struct Case {
        const char* what;
        std::uint64_t target;
        const Picture* expected;
        const char* notice;  // nullptr: none
    };
    const std::uint64_t size = engine->GetSize();
    const Case cases[] = {
        {"into the erased blocks", holeFrom + (holeTo - holeFrom) / 2, &*after, "no footage there: next from "},
        {"into the unwritten end", size - 20 * kBlockSize, &last, "no footage there: last at "},
        {"at the slider's right end", size, &last, "no footage there: last at "},
        {"at the last byte", size - 1, &last, "no footage there: last at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Away first, so a jump that does nothing shows the wrong picture.
        Command([&] { engine->SeekTo(rec.forward[rec.forward.size() / 4].start); }, static_cast<std::size_t>(rec.channels));
        stored.WaitForQuiet(std::chrono::milliseconds(300));
        for (PlaybackNotice n; engine->TakeNotice(n);) {
        }
        Command([&] { engine->SeekTo(c.target); }, 1);
        stored.WaitForQuiet(std::chrono::milliseconds(300));
        const auto shown = stored.Shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().channel, c.expected->channel);
        EXPECT_TRUE(shown.front().bytes == c.expected->bytes) << "the picture shown is not the expected footage";
        EXPECT_EQ(engine->GetState(), static_cast<int>(PlaybackState::Pause));
        std::vector<std::string> said;
        for (PlaybackNotice n; engine->TakeNotice(n);) said.push_back(NoticeText(n));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], c.notice + ClockText(shown.front().time));
    }
}

// The player set up for the build's four channels lays out as many as the
// recording it plays has, and the next recording starts again from four.
TEST(RecordingChannels, TheWindowLaysOutEveryChannelOfTheRecordingItPlays) {
    Recording sixteen(16, 30, 2);
    Recording four(4, 30, 2);
    StoredPictures stored;
    PlayerEngine engine(EngineParts{nullptr, nullptr, MakeSilentAudio()});
    engine.Configure({0, 0, 640, 448}, 6, 5, kBuildChannelCount, 16000, 4);
    engine.SetMode(1, 0x7FFFFFFF);
    ASSERT_TRUE(engine.SetSplit(4, 0));
    engine.GetVideoWindow().SetSurface(&stored);
    const VideoWindow& window = engine.GetVideoWindow();
    const auto playToEnd = [&](const Recording& rec) {
        stored.Clear();
        engine.Play(8);
        ASSERT_TRUE(engine.OpenAndPlay(rec.path, false));
        for (int i = 0; i < 3000 && !(engine.GetState() == static_cast<int>(PlaybackState::Pause) &&
                                       engine.GetEdge() != PlayerEngine::kEdgeNone);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(engine.GetState(), static_cast<int>(PlaybackState::Pause));
    };

    EXPECT_EQ(window.GetChannelCount(), 4);
    playToEnd(sixteen);
    EXPECT_EQ(window.GetChannelCount(), 16);
    EXPECT_EQ(engine.GetSplit(), (SplitState{4, 0}));  // what the user chose stays
    // Every channel's last picture in the window is its last forward picture.
    for (int ch = 0; ch < 16; ++ch) {
        long last = static_cast<long>(sixteen.forward.size()) - 1;
        while (last >= 0 && sixteen.forward[static_cast<std::size_t>(last)].channel != ch) --last;
        ASSERT_GE(last, 0) << ch;
        const Picture& expected = sixteen.forward[static_cast<std::size_t>(last)];
        ASSERT_TRUE(window.HasPicture(ch)) << "CH" << ch + 1;
        EXPECT_EQ(std::memcmp(window.GetPicture(ch), expected.bytes.data(), expected.bytes.size()), 0)
            << "CH" << ch + 1;
        EXPECT_TRUE(SameTime(window.GetStamp(ch), expected.time)) << "CH" << ch + 1;
    }
    // The headers name the channels: each one's every picture reached the window, its first too.
    std::array<int, 16> shownPerChannel{}, forwardPerChannel{};
    for (const Picture& p : stored.Shown()) ++shownPerChannel[static_cast<std::size_t>(p.channel)];
    for (const Picture& p : sixteen.forward) ++forwardPerChannel[static_cast<std::size_t>(p.channel)];
    EXPECT_EQ(shownPerChannel, forwardPerChannel);
    EXPECT_TRUE(engine.SetSplit(16, 0));

    playToEnd(four);
    EXPECT_EQ(window.GetChannelCount(), 4);
    EXPECT_EQ(engine.GetSplit(), (SplitState{4, 0}));  // split 16 cannot show four channels
    EXPECT_FALSE(engine.SetSplit(9, 0));
    EXPECT_FALSE(engine.SetSplit(16, 0));
    for (const Picture& p : stored.Shown()) EXPECT_LT(p.channel, 4);
    engine.GetVideoWindow().SetSurface(nullptr);
}

// Back below x16 after fast play, which left delta frames out: every picture is still the forward
// decode's, each channel's chain rebuilt from its key frame instead of going on from the picture
// fast play left behind.
TEST_P(ExactPlayback, ReturnFromFastPlayShowsOnlyForwardPictures) {
    // Key frames 6 s apart, so fast play ends well inside an interval of every channel.
    Recording rec(GetParam(), 90, 8);
    Start(rec);
    auto shown = Command([&] { engine->SeekTo(rec.forward[rec.forward.size() / 10].start + 20); },
                         static_cast<std::size_t>(rec.channels));
    ASSERT_GE(Find(rec.forward, shown.front()), 0);
    stored.Clear();
    engine->Play(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine->FastForward();  // x16: each channel's delta frames are left out until its next key frame
    ASSERT_EQ(engine->GetSpeed(), 16.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::size_t beforeReturn = stored.Shown().size();
    engine->Play(8);
    ASSERT_TRUE(WaitState(PlaybackState::Pause));
    shown = stored.Shown();
    ASSERT_GT(shown.size(), beforeReturn);
    std::array<int, kMaxChannels> inexact{};
    std::array<int, kMaxChannels> after{};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto ch = static_cast<std::size_t>(shown[i].channel);
        if (i >= beforeReturn) ++after[ch];
        if (Find(rec.forward, shown[i]) < 0) ++inexact[ch];
    }
    for (int ch = 0; ch < rec.channels; ++ch) {
        const auto index = static_cast<std::size_t>(ch);
        EXPECT_GT(after[index], 5) << "CH" << ch + 1 << ": too few pictures after the return to x8";
        EXPECT_EQ(inexact[index], 0) << "CH" << ch + 1 << " showed pictures forward decoding never gives";
    }
}

// Forward again after reverse play, which works ahead on its rings while it waits: every channel goes
// on from the picture it showed last, so every picture is still the forward decode's.
TEST_P(ExactPlayback, ForwardAfterReversePlayShowsOnlyForwardPictures) {
    // Short intervals, so that at any moment some ring has begun its next pass.
    Recording rec(GetParam(), 3, 6);
    Start(rec);
    auto shown = Command([&] { engine->SeekTo(rec.forward[rec.forward.size() / 2].start + 20); },
                         static_cast<std::size_t>(rec.channels));
    ASSERT_GE(Find(rec.forward, shown.front()), 0);
    for (int round = 0; round < 6; ++round) {
        stored.Clear();
        engine->PlayReverse(8);
        // Stopped after a different number of pictures and time each round, so at another point of the
        // rings' passes, which run while the loop waits.
        ASSERT_TRUE(stored.WaitForCount(static_cast<std::size_t>(3 + (rec.channels + 1) * round)));
        std::this_thread::sleep_for(std::chrono::milliseconds(4 + 5 * round));
        engine->Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t reversed = stored.Shown().size();
        engine->StepForward();
        ASSERT_TRUE(stored.WaitForCount(reversed + 1));
        engine->Play(8);
        ASSERT_TRUE(stored.WaitForCount(reversed + 1 + 2 * static_cast<std::size_t>(rec.channels)))
            << "round " << round << ": " << stored.Shown().size() << " pictures, state " << engine->GetState();
        engine->Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = stored.Shown();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            ASSERT_GE(Find(rec.forward, shown[i]), 0)
                << "round " << round << ": picture " << i << " of " << shown.size() << " (CH" << shown[i].channel + 1
                << (i < reversed ? ", in reverse" : ", forward again") << ") is no forward picture";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ExactPlayback, testing::Values(1, 4, 16),
                         [](const testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "Channels"; });

}  // namespace
}  // namespace kestrel
