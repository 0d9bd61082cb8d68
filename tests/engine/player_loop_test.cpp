#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "decode/audio_decoder.h"
#include "decode/colour.h"
#include "encode/synth.h"
#include "engine/player_engine.h"
#include "sync/event.h"
#include "engine_fakes.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::AudioUnit;
using test::Rig;
using test::Unit;
using test::VideoUnits;

std::vector<std::uint8_t> Expanded(std::uint8_t fill, unsigned count) {
    AudioDecoder d;
    WaveFormat f;
    d.MakeWaveFormat(KS_ALAW, 16000, &f);
    std::vector<std::uint8_t> in(count, fill), out(2 * count);
    unsigned n = 0;
    d.ConvertSamples(in.data(), count, out.data(), n);
    out.resize(n);
    return out;
}

// Four channels in turn with one audio unit per channel after each round.
std::vector<Unit> MixedRecording(int rounds) {
    std::vector<Unit> units;
    for (int r = 0; r < rounds; ++r) {
        for (int ch = 0; ch < 4; ++ch) {
            Unit v;
            v.channel = ch;
            units.push_back(v);
        }
        for (int ch = 0; ch < 4; ++ch) units.push_back(AudioUnit(ch, static_cast<std::uint8_t>(0x20 + ch)));
    }
    return units;
}

TEST(PlayerLoop, EveryFramePlaysOnceInOrderAtNormalAndFasterSpeedsThenPauses) {
    for (double speed : {1.0, 2.0, 8.0}) {
        Rig rig(MixedRecording(4));
        rig.engine->SetSpeed(speed);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.WaitPaused()) << speed;  // the end: five reads found nothing
        std::vector<std::uint32_t> expected;
        for (std::uint32_t r = 0; r < 4; ++r)
            for (std::uint32_t ch = 0; ch < 4; ++ch) expected.push_back(r * 8 + ch);
        EXPECT_EQ(rig.observer.Units(), expected) << speed;
        std::array<int, 4> perChannel{};
        for (const auto& p : rig.observer.Pictures()) ++perChannel[static_cast<std::size_t>(p.channel)];
        EXPECT_EQ(perChannel, (std::array<int, 4>{4, 4, 4, 4})) << speed;
        EXPECT_EQ(rig.engine->GetFrameInterval(), 16666);
        EXPECT_EQ(rig.observer.States(), (std::vector<int>{test::kPlayForward, test::kPause}));

        // Sound only at exactly 1.0, and under this format with four panes only channel 0's.
        const auto writes = rig.audio->Writes();
        if (speed == 1.0) {
            ASSERT_EQ(writes.size(), 4u);
            for (const auto& w : writes) {
                EXPECT_FALSE(w.alaw);
                EXPECT_EQ(w.bytes, Expanded(0x20, 64));
            }
        } else {
            EXPECT_TRUE(writes.empty()) << speed;
        }
    }
}

TEST(PlayerLoop, TheHeardChannelFollowsTheFormatAndTheSinglePane) {
    struct Case {
        int format;
        int split;
        int page;
        std::vector<std::uint8_t> heardFills;
        bool alaw;
    } cases[] = {
        {6, 1, 2, {0x22, 0x22}, false},  // one pane showing channel 2: its sound
        {6, 4, 0, {0x20, 0x20}, false},  // several panes: channel 0
        {5, 1, 3, {0x23, 0x23}, false},
        {4, 4, 0, {0x20, 0x21, 0x22, 0x23, 0x20, 0x21, 0x22, 0x23}, false},  // every channel
        {3, 4, 0, {0x20, 0x21, 0x22, 0x23, 0x20, 0x21, 0x22, 0x23}, true},   // raw A-law codes
    };
    for (const auto& c : cases) {
        Rig rig(MixedRecording(2), c.format);
        ASSERT_TRUE(rig.engine->SetSplit(c.split, c.page));
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.WaitPaused());
        const auto writes = rig.audio->Writes();
        ASSERT_EQ(writes.size(), c.heardFills.size()) << "format " << c.format;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].alaw, c.alaw);
            if (c.alaw) EXPECT_EQ(writes[i].bytes, std::vector<std::uint8_t>(64, c.heardFills[i]));
            else EXPECT_EQ(writes[i].bytes, Expanded(c.heardFills[i], 64)) << "format " << c.format << " #" << i;
        }
    }
}

TEST(PlayerLoop, NoSoundAtSpeedsOtherThanExactlyOne) {
    Rig rig(MixedRecording(2));
    rig.engine->SetSpeed(1.0);
    rig.engine->SetSpeed(rig.engine->GetSpeed() + 0.1);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    EXPECT_TRUE(rig.audio->Writes().empty());
    EXPECT_EQ(rig.observer.Units().size(), 8u);  // the audio units were dropped
}

TEST(PlayerLoop, LongUnitsAreWrittenInPiecesTheRingCanTake) {
    // A calendar audio block of 4088 A-law codes needs 8176 bytes of ring: more than it can ever take at once.
    std::vector<Unit> units = {VideoUnits(1)[0], AudioUnit(0, 0x31, 4088), VideoUnits(1)[0]};
    Rig rig(units, 0);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    const auto writes = rig.audio->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes.size() + writes[1].bytes.size(), 4088u);
    for (const auto& w : writes) {
        EXPECT_TRUE(w.alaw);
        EXPECT_LE(w.bytes.size() * 2, 7168u);
    }
    EXPECT_EQ(rig.observer.Units().size(), 2u);
}

// After each jump exactly nine units are shown, then the next jump lands 80
// units further on; once a jump no longer fits, every remaining unit is shown.
void ExpectJumpPattern(const std::vector<std::uint32_t>& units, const std::vector<std::uint64_t>& jumps,
                       bool forward, std::uint32_t lastUnit) {
    ASSERT_GE(jumps.size(), 2u);
    std::vector<std::uint32_t> targets;
    for (std::uint64_t j : jumps) targets.push_back(static_cast<std::uint32_t>(j / test::kUnitSpacing));
    auto at = std::find(units.begin(), units.end(), forward ? targets[0] : targets[0] - 1);
    ASSERT_NE(at, units.end());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The nine units read after landing on target i.
        for (std::uint32_t k = 0; k < 9; ++k) {
            const std::uint32_t want = forward ? targets[i] + k : targets[i] - 1 - k;
            if (i + 1 == targets.size() && (forward ? want > lastUnit : want + 1 == 0)) break;
            ASSERT_NE(at, units.end());
            EXPECT_EQ(*at, want) << "jump " << i;
            ++at;
        }
        if (i + 1 < targets.size()) {
            const std::int64_t step = static_cast<std::int64_t>(targets[i + 1]) - static_cast<std::int64_t>(targets[i]);
            EXPECT_EQ(step, forward ? 89 : -89) << "jump " << i;
        }
    }
    // No jump fits any more: the rest is shown unit by unit to the end.
    std::vector<std::uint32_t> rest(at, units.end());
    std::uint32_t next = forward ? targets.back() + 9 : targets.back() - 10;
    for (std::uint32_t u : rest) {
        EXPECT_EQ(u, next);
        next = forward ? next + 1 : next - 1;
    }
    EXPECT_EQ(units.back(), lastUnit);
}

// A decode of 15 ms against a pace of about 1 ms per unit at x16: the loop falls behind
// by more than a jump's time in every nine units, so it jumps after each nine.
constexpr int kSlowDecodeMs = 15;

TEST(PlayerLoop, FromSpeedSixteenForwardALoopBehindItsPaceJumpsAfterEveryNineUnits) {
    Rig rig(VideoUnits(400));
    rig.decoder->decodeDelayMs = kSlowDecodeMs;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    rig.engine->FastForward();
    rig.engine->FastForward();
    ASSERT_EQ(rig.engine->GetSpeed(), 16.0);
    ASSERT_TRUE(rig.WaitPaused());
    const auto jumps = rig.source->Jumps();
    for (std::uint64_t j : jumps) EXPECT_LT(j, 400 * test::kUnitSpacing);
    ExpectJumpPattern(rig.observer.Units(), jumps, true, 399);
    // The last jump left less than a jump's length: its successor would pass the end.
    EXPECT_GE(jumps.back() / test::kUnitSpacing + 9 + 80, 400u);
}

TEST(PlayerLoop, FromSpeedSixteenBackwardALoopBehindItsPaceJumpsBackWhileThePositionIsBeyondAJump) {
    Rig rig(VideoUnits(400));
    rig.decoder->decodeDelayMs = kSlowDecodeMs;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    const std::size_t seen = rig.observer.StateCount();
    rig.engine->SeekTo(399 * test::kUnitSpacing);  // to the end
    ASSERT_TRUE(rig.WaitPaused(seen));
    rig.observer.Clear();
    rig.engine->FastRewind();
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward));
    rig.engine->FastRewind();
    ASSERT_EQ(rig.engine->GetSpeed(), 16.0);
    ASSERT_TRUE(rig.WaitPaused());
    const auto jumps = rig.source->Jumps();
    ExpectJumpPattern(rig.observer.Units(), jumps, false, 0);
    EXPECT_LE(jumps.back() / test::kUnitSpacing, 9u + 80u + 9u);
}

TEST(PlayerLoop, BackwardAtThirtyTwoNearTheStartDoesNotJump) {
    // 100000 bytes from the start is not beyond a jump of 655360 bytes.
    Rig rig(VideoUnits(40));
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    rig.observer.Clear();
    // Hold the first backward read so both further presses find the loop playing backward.
    rig.source->SetGate(39);
    rig.engine->FastRewind();
    ASSERT_TRUE(rig.source->WaitGateReached());
    rig.engine->FastRewind();
    rig.engine->FastRewind();
    ASSERT_EQ(rig.engine->GetSpeed(), 32.0);
    rig.source->ReleaseGate();
    ASSERT_TRUE(rig.WaitPaused());
    EXPECT_TRUE(rig.source->Jumps().empty());
    const auto units = rig.observer.Units();
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back(), 0u);
    for (std::size_t i = 1; i < units.size(); ++i) EXPECT_EQ(units[i] + 1, units[i - 1]);
}

TEST(PlayerLoop, FastPlayShowsOnlyExactPictures) {
    // One channel, a key frame every sixth unit.
    auto units = VideoUnits(120);
    for (std::size_t i = 0; i < units.size(); ++i) units[i].key = i % 6 == 0;
    Rig rig(units);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    rig.observer.Clear();
    rig.engine->FastForward();
    rig.engine->FastForward();
    ASSERT_EQ(rig.engine->GetSpeed(), 16.0);
    ASSERT_TRUE(rig.WaitPaused());
    // Forward: every key frame from the first one of the fast play on, and a delta
    // frame only right after the frame before it, so its chain back to the key frame is whole.
    std::vector<std::uint32_t> forward = rig.observer.Units();
    ASSERT_FALSE(forward.empty());
    std::uint32_t previous = UINT32_MAX;
    for (std::uint32_t u : forward) {
        if (u % 6 != 0) {
            EXPECT_EQ(u, previous + 1) << "delta frame " << u << " without its chain";
        }
        previous = u;
    }
    for (std::uint32_t k = (forward.front() + 5) / 6 * 6; k < 120; k += 6) {
        EXPECT_NE(std::find(forward.begin(), forward.end(), k), forward.end()) << "key frame " << k;
    }

    // Backward no delta frame has its chain: the key frames only, last first. The first
    // backward read is held until both presses are in, so all after it is fast play.
    rig.observer.Clear();
    rig.source->SetGate(119);
    rig.engine->FastRewind();
    ASSERT_TRUE(rig.source->WaitGateReached());
    rig.engine->FastRewind();
    ASSERT_EQ(rig.engine->GetSpeed(), 16.0);
    rig.source->ReleaseGate();
    ASSERT_TRUE(rig.WaitPaused());
    // The held read was x8's: it shows its frame; from there on only key frames.
    std::vector<std::uint32_t> keys{119};
    for (std::uint32_t k = 114 + 6; k >= 6; k -= 6) keys.push_back(k - 6);
    EXPECT_EQ(rig.observer.Units(), keys);
}

// Every picture a channel has when the recording is decoded forward, by a hash of its content.
using PictureSet = std::array<std::unordered_set<std::size_t>, kMaxChannels>;

std::size_t PictureHash(const std::uint8_t* picture, int width, int height) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(picture), PictureBytes(width, height)));
}

PictureSet ForwardPictures(const std::string& path) {
    PictureSet pictures;
    auto source = MakeStreamSource();
    auto decoder = MakeVideoDecoder();
    decoder->SetFormat(6);
    source->SetFormatIndex(6);
    EXPECT_TRUE(source->Open(path, false));
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    std::array<std::vector<std::uint8_t>, kMaxChannels> reference;
    for (auto& r : reference) r.assign(kEnginePictureBytes, 0);
    while (const std::uint32_t n = source->ReadForward(frame.data())) {
        if (source->IsAudio() || decoder->ParseFrame(frame.data(), n) == 0) continue;
        const auto ch = static_cast<std::size_t>(decoder->GetChannel());
        if (!decoder->DecodeFrame(frame.data(), n, reference[ch].data())) continue;
        pictures[ch].insert(PictureHash(reference[ch].data(), decoder->GetWidth(), decoder->GetHeight()));
    }
    return pictures;
}

// Tells whether every picture the window was given is one of its channel's forward pictures.
class ExactObserver : public test::Observer {
public:
    explicit ExactObserver(const PictureSet& forward) : forward_(forward) {}
    void PictureStored(VideoWindow& window, int channel, bool visible) override {
        const std::size_t h =
            PictureHash(window.GetPicture(channel), window.GetPictureWidth(channel), window.GetPictureHeight(channel));
        if (judging && !forward_[static_cast<std::size_t>(channel)].contains(h)) ++inexact;
        test::Observer::PictureStored(window, channel, visible);
    }
    std::atomic<bool> judging{false};
    std::atomic<int> inexact{0};

private:
    const PictureSet& forward_;
};

TEST(PlayerLoop, FastPlayCoversTheRecordingAtItsSpeedWithExactPictures) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 60;
    options.audio = false;
    options.keyInterval = 15;
    std::string error;
    const std::string path = (dir / "minute.KSR").string();
    ASSERT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    const auto forward = ForwardPictures(path);

    struct Case {
        bool forward;
        int presses;  // fast-play presses after the first: x16, x32
    };
    for (const Case c : {Case{true, 1}, Case{true, 2}, Case{false, 1}, Case{false, 2}}) {
        const double speed = 8.0 * (1 << c.presses);
        SCOPED_TRACE(std::string(c.forward ? "forward x" : "backward x") + std::to_string(int(speed)));
        ExactObserver observer(forward);  // outlives the engine
        PlayerEngine engine;
        engine.Configure({0, 0, 640, 448}, 6, KS_ALAW, 4, 16000, 4);
        engine.SetMode(1, 4);
        engine.SetSplit(4, 0);
        observer.Attach(engine);
        std::size_t seen = 0;
        ASSERT_TRUE(engine.OpenAndPlay(path, false));
        ASSERT_TRUE(observer.WaitForState(test::kPlayForward));
        if (!c.forward) {
            seen = observer.StateCount();
            engine.SeekTo(engine.GetSize() - 4 * kBlockSize);  // to the end
            ASSERT_TRUE(observer.WaitForState(test::kPause, seen));
        } else {
            seen = observer.StateCount();
            engine.Pause();
            ASSERT_TRUE(observer.WaitForState(test::kPause, seen));
            seen = observer.StateCount();
            engine.SeekTo(0);  // paused at the start, so all the timed play is fast play
            ASSERT_TRUE(observer.WaitForState(test::kPause, seen));
        }
        observer.Clear();
        const auto start = std::chrono::steady_clock::now();
        const int playing = c.forward ? test::kPlayForward : test::kPlayBackward;
        c.forward ? engine.FastForward() : engine.FastRewind();  // x8
        ASSERT_TRUE(observer.WaitForState(playing));
        for (int i = 0; i < c.presses; ++i) c.forward ? engine.FastForward() : engine.FastRewind();
        ASSERT_EQ(engine.GetSpeed(), speed);
        // A pass of x8 begun before the last press may still present; x8 backward is not judged here.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        observer.judging = true;
        ASSERT_TRUE(observer.WaitUntil([&] {
            const auto states = observer.States();
            return !states.empty() && states.back() == test::kPause;
        }));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A pace rule, not a benchmark: within half and twice the recording's time at that speed.
        const double target = options.seconds / speed;
        EXPECT_GT(seconds, 0.5 * target);
        EXPECT_LT(seconds, 2.0 * target);
        // Key frames at least, on every channel, and each picture the forward decode's.
        std::array<int, 4> perChannel{};
        for (const auto& p : observer.Pictures()) ++perChannel[static_cast<std::size_t>(p.channel)];
        for (int n : perChannel) EXPECT_GE(n, 60 * 15 / options.keyInterval / 2);
        EXPECT_EQ(observer.inexact.load(), 0);
    }
}

TEST(PlayerLoop, ReversePlayShowsFramesBackwardWithoutSound) {
    auto units = MixedRecording(3);
    Rig rig(units);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    rig.observer.Clear();
    rig.engine->PlayReverse(1);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward));
    ASSERT_TRUE(rig.WaitPaused());
    std::vector<std::uint32_t> expected;
    for (int r = 2; r >= 0; --r)
        for (int ch = 3; ch >= 0; --ch) expected.push_back(static_cast<std::uint32_t>(r * 8 + ch));
    EXPECT_EQ(rig.observer.Units(), expected);
    EXPECT_TRUE(rig.audio->Writes().empty());
}

TEST(PlayerLoop, AudioUnitsThatAreNeitherShownNorHeardCostNoPacingDelayInEitherDirection) {
    // 12 pictures and 12 audio units: only the pictures (and, forward, the
    // empty reads at the end before the fifth pauses) ask for a frame's delay,
    // so the play lasts the footage's length divided by the speed.
    const struct {
        double speed;
        bool reverse;
    } cases[] = {{0.5, false}, {2, false}, {4, false}, {1, true}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << (c.reverse ? " reverse" : " forward"));
        Rig rig(MixedRecording(3));
        const std::uint64_t frame = PacingDelayMs(0, 16666, c.speed);  // 224 lines under format 6
        if (!c.reverse) {
            rig.engine->Play(c.speed);
            ASSERT_TRUE(rig.Open());
            ASSERT_TRUE(rig.WaitPaused());
            EXPECT_EQ(rig.engine->GetPacingAsked(), (12 + 4) * frame);
            continue;
        }
        rig.engine->Play(8);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.WaitPaused());
        const std::uint64_t there = rig.engine->GetPacingAsked();
        const std::size_t seen = rig.observer.StateCount();
        rig.engine->PlayReverse(c.speed);
        ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward, seen));
        ASSERT_TRUE(rig.WaitPaused(seen + 1));
        EXPECT_EQ(rig.engine->GetPacingAsked() - there, 12 * frame);  // empty backward reads are not paced
        EXPECT_EQ(rig.observer.Units().size(), 24u);
    }
}

// Plays a recording file through the real source and decoder to its end at speed; returns the pacing asked.
std::uint64_t PacingOfWholePlay(const std::string& path, double speed, std::size_t* pictures) {
    test::Observer observer;  // outlives the engine, whose worker reports to it until it ends
    PlayerEngine engine;
    engine.Configure({0, 0, 640, 448}, 6, KS_ALAW, 1, 16000, 4);
    engine.SetMode(1, 1);
    observer.Attach(engine);
    engine.Play(speed);
    EXPECT_TRUE(engine.OpenAndPlay(path, false));
    EXPECT_TRUE(observer.WaitForState(test::kPause));
    *pictures = observer.Units().size();
    return engine.GetPacingAsked();
}

TEST(PlayerLoop, ADamagedBlockDoesNotHoldPlaybackBack) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 4;
    options.audio = false;
    SynthPlan plan;
    std::string error;
    ASSERT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
    const std::string clean = (dir / "clean.KSR").string();
    ASSERT_TRUE(SynthesizeRecording(clean, options, &error)) << error;
    // One block in the middle erased to 0xFF bytes (its header's pacing field reads 0x7F).
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(clean);
    const std::size_t blocks = bytes.size() / kBlockSize;
    ASSERT_GE(blocks, 8u);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(blocks / 2 * kBlockSize), kBlockSize, 0xFF);
    const std::string damaged = (dir / "damaged.KSR").string();
    test::WriteFileBytes(damaged, bytes);

    const double speed = 8;
    const std::uint64_t frame = PacingDelayMs(plan.pacing, plan.frameIntervalUs, speed);
    ASSERT_GT(frame, 0u);
    std::size_t cleanPictures = 0;
    std::size_t damagedPictures = 0;
    const std::uint64_t cleanPacing = PacingOfWholePlay(clean, speed, &cleanPictures);
    const std::uint64_t damagedPacing = PacingOfWholePlay(damaged, speed, &damagedPictures);
    EXPECT_EQ(cleanPictures, static_cast<std::size_t>(plan.framesPerStream));
    EXPECT_LT(damagedPictures, cleanPictures);  // the pictures in the erased block are lost
    EXPECT_GT(damagedPictures + 3, cleanPictures);
    // Within one frame's delay of the clean play: no frame waits 128 intervals.
    EXPECT_LE(damagedPacing, cleanPacing + frame);
    EXPECT_GE(damagedPacing + 3 * frame, cleanPacing);
}

TEST(PlayerLoop, StepsAndJumpsShowOneFrameAndPause) {
    // Unit 11 is audio and 13 is a dual picture with both halves absent: steps pass over both.
    auto units = VideoUnits(20);
    units[11] = AudioUnit(0, 0x40);
    units[13].dualFlags = 1 | 2 | 4;
    Rig rig(units, 5);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    rig.observer.Clear();

    auto command = [&](auto send) {
        const std::size_t before = rig.observer.Pictures().size();
        const std::size_t seen = rig.observer.StateCount();
        send();
        EXPECT_TRUE(rig.WaitPaused(seen));
        // The state turns to Pause just before the frame is handed to the window.
        EXPECT_TRUE(rig.observer.WaitUntil([&] { return rig.observer.Units().size() > before; }));
        const auto shown = rig.observer.Units();
        EXPECT_EQ(shown.size(), before + 1);
        return shown.empty() ? ~0u : shown.back();
    };
    EXPECT_EQ(command([&] { rig.engine->SeekTo(10 * test::kUnitSpacing + 100); }), 10u);
    EXPECT_EQ(command([&] { rig.engine->StepForward(); }), 12u);  // past the audio unit
    EXPECT_EQ(command([&] { rig.engine->StepForward(); }), 14u);  // past the empty dual picture
    EXPECT_EQ(command([&] { rig.engine->StepBack(); }), 14u);     // the unit before the position
    EXPECT_EQ(command([&] { rig.engine->StepBack(); }), 12u);
    EXPECT_EQ(command([&] { rig.engine->StepBack(); }), 10u);
    EXPECT_EQ(command([&] { rig.engine->SeekTo(11 * test::kUnitSpacing); }), 12u);  // first video frame from there
    EXPECT_TRUE(rig.audio->Writes().empty());
    EXPECT_EQ(rig.engine->GetState(), test::kPause);
}

TEST(PlayerLoop, PauseThenStepBeforeTheWorkerLooksCarriesOutOnlyTheStep) {
    Rig rig(VideoUnits(30));
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    rig.engine->Pause();
    ASSERT_TRUE(rig.WaitPaused());
    const std::size_t shown = rig.observer.Units().size();
    const std::size_t seen = rig.observer.StateCount();
    rig.engine->Pause();
    rig.engine->StepForward();
    ASSERT_TRUE(rig.observer.WaitForState(static_cast<int>(PlaybackState::StepForward), seen));
    ASSERT_TRUE(rig.WaitPaused(seen + 1));
    ASSERT_TRUE(rig.observer.WaitUntil([&] { return rig.observer.Units().size() > shown; }));
    EXPECT_EQ(rig.observer.Units().size(), shown + 1);
    EXPECT_EQ(rig.observer.States().size(), seen + 2);  // StepForward, then Pause: nothing else
    EXPECT_EQ(rig.engine->GetState(), test::kPause);
}

std::vector<std::string> Notices(PlayerEngine& engine) {
    std::vector<std::string> said;
    for (PlaybackNotice n; engine.TakeNotice(n);) said.push_back(NoticeText(n));
    return said;
}

TEST(PlayerLoop, DamagedStretchesArePlayedPastAndToldAndPlayAtTheEndStartsAgain) {
    auto units = VideoUnits(20);
    for (int i = 3; i < 7; ++i) units[static_cast<std::size_t>(i)].kind = 'E';
    for (int i = 10; i < 16; ++i) units[static_cast<std::size_t>(i)].kind = 'E';  // more than five reads
    Rig rig(units);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    EXPECT_EQ(rig.observer.Units(), (std::vector<std::uint32_t>{0, 1, 2, 7, 8, 9, 16, 17, 18, 19}));
    EXPECT_EQ(rig.observer.States(), (std::vector<int>{test::kPlayForward, test::kPause}));
    // The scripted recording's clock stands at 03:04:05.
    EXPECT_EQ(Notices(*rig.engine), (std::vector<std::string>{"damaged data skipped 03:04:05-03:04:05",
                                                             "damaged data skipped 03:04:05-03:04:05",
                                                             "end of the recording reached"}));
    EXPECT_EQ(rig.engine->GetEdge(), PlayerEngine::kEdgeEnd);

    // A pause at the end leaves it there; Play then starts again from the beginning.
    rig.observer.Clear();
    rig.engine->Pause();
    rig.engine->Play(8);
    ASSERT_TRUE(rig.observer.WaitUntil([&] {
        const auto states = rig.observer.States();
        const auto play = std::find(states.begin(), states.end(), test::kPlayForward);
        return play != states.end() && std::find(play, states.end(), test::kPause) != states.end();
    }));
    EXPECT_EQ(rig.observer.Units(), (std::vector<std::uint32_t>{0, 1, 2, 7, 8, 9, 16, 17, 18, 19}));
    EXPECT_EQ(Notices(*rig.engine).back(), "end of the recording reached");

    // Backward the start is told; a command that moves on clears the edge.
    std::size_t seen = rig.observer.StateCount();
    rig.engine->PlayReverse(8);
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward, seen));
    ASSERT_TRUE(rig.WaitPaused(seen));
    EXPECT_EQ(rig.engine->GetEdge(), PlayerEngine::kEdgeStart);
    EXPECT_EQ(Notices(*rig.engine).back(), "start of the recording reached");
    seen = rig.observer.StateCount();
    rig.engine->SeekTo(8 * test::kUnitSpacing);
    ASSERT_TRUE(rig.WaitPaused(seen));
    EXPECT_EQ(rig.engine->GetEdge(), PlayerEngine::kEdgeNone);
}

TEST(PlayerLoop, AStepGoesOnPastADamagedStretch) {
    auto units = VideoUnits(12);
    for (int i = 4; i < 11; ++i) units[static_cast<std::size_t>(i)].kind = 'E';
    Rig rig(units);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    // Each command pauses, then hands its picture to the window.
    auto command = [&](auto send) {
        const std::size_t before = rig.observer.Units().size();
        const std::size_t seen = rig.observer.StateCount();
        send();
        EXPECT_TRUE(rig.WaitPaused(seen));
        EXPECT_TRUE(rig.observer.WaitUntil([&] { return rig.observer.Units().size() > before; }));
        const auto shown = rig.observer.Units();
        return shown.empty() ? ~0u : shown.back();
    };
    EXPECT_EQ(command([&] { rig.engine->SeekTo(2 * test::kUnitSpacing); }), 2u);
    EXPECT_EQ(command([&] { rig.engine->StepForward(); }), 3u);
    EXPECT_EQ(command([&] { rig.engine->StepForward(); }), 11u);  // past the damaged units 4 to 10
}

TEST(PlayerLoop, AStrayFrameOfAnotherChannelShowsNoPicture) {
    // Forty frames of channel 0 with one of channel 3 among them, then channel 1, shown from its third frame.
    auto units = VideoUnits(46);
    units[35].channel = 3;
    for (int i = 40; i < 46; ++i) units[static_cast<std::size_t>(i)].channel = 1;
    Rig rig(units);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    std::array<int, 4> perChannel{};
    for (const auto& p : rig.observer.Pictures()) ++perChannel[static_cast<std::size_t>(p.channel)];
    EXPECT_EQ(perChannel, (std::array<int, 4>{39, 4, 0, 0}));
}

// A scripted recording whose block headers name the channels present.
class NamingSource final : public test::ScriptedSource {
public:
    NamingSource(std::vector<Unit> units, std::uint16_t mask) : ScriptedSource(std::move(units)), mask_(mask) {}
    std::uint16_t ChannelMask() const override { return mask_; }

private:
    std::uint16_t mask_;
};

// The player set up for four channels gives a channel above the fourth its
// pane once it counts: at once when the block header names it, from its third
// frame otherwise; a stray frame of a channel the header does not name adds none.
TEST(PlayerLoop, ChannelsAboveTheFourthGetTheirPanesOnceTheyCount) {
    std::vector<Unit> sixteen;
    for (int round = 0; round < 5; ++round)
        for (int ch = 0; ch < 16; ++ch) {
            Unit u;
            u.channel = ch;
            sixteen.push_back(u);
        }
    auto stray = VideoUnits(40);
    stray[35].channel = 12;
    struct Case {
        const char* name;
        std::vector<Unit> units;
        std::uint16_t mask;
        int laidOut;
        std::array<int, 16> pictures;
    };
    const Case cases[] = {
        {"named", sixteen, 0xFFFF, 16, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"not named", sixteen, 0, 16, {5, 5, 5, 5, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"a stray", stray, 0x0001, 4, {39}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Observer observer;
        PlayerEngine engine(EngineParts{std::make_unique<NamingSource>(c.units, c.mask),
                                        std::make_unique<test::StampingDecoder>(),
                                        std::make_unique<test::RecordingAudio>()});
        engine.Configure({0, 0, 640, 448}, 6, 5, kBuildChannelCount, 16000, 4);
        engine.SetMode(1, 0x7FFFFFFF);
        ASSERT_TRUE(engine.SetSplit(4, 0));
        observer.Attach(engine);
        engine.Play(8);
        ASSERT_TRUE(engine.OpenAndPlay("scripted", false));
        ASSERT_TRUE(observer.WaitForState(test::kPause));
        EXPECT_EQ(engine.GetVideoWindow().GetChannelCount(), c.laidOut);
        EXPECT_EQ(engine.GetSplit(), (SplitState{4, 0}));
        std::array<int, 16> perChannel{};
        for (const auto& p : observer.Pictures()) ++perChannel[static_cast<std::size_t>(p.channel)];
        EXPECT_EQ(perChannel, c.pictures);
    }
}

TEST(PlayerLoop, DualPicturesShowTheirPresentHalvesAtHalfWidth) {
    auto units = VideoUnits(3);
    units[0].dualFlags = 1;  // both halves: channels 0 and 1
    units[0].channel = 0;
    units[0].rightChannel = 1;
    units[1].dualFlags = 1 | 4;  // right half absent
    units[1].channel = 2;
    units[1].rightChannel = 3;
    units[2].dualFlags = 1 | 2;  // left half absent
    units[2].channel = 0;
    units[2].rightChannel = 3;
    Rig rig(units, 5);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    std::vector<std::pair<int, int>> shown;
    for (const auto& p : rig.observer.Pictures()) {
        shown.push_back({p.channel, p.width});
        EXPECT_EQ(p.height, 224);
    }
    EXPECT_EQ(shown, (std::vector<std::pair<int, int>>{{0, 320}, {1, 320}, {2, 320}, {3, 320}}));
}

TEST(PlayerLoop, EachChannelDecodesIntoItsOwnReferencePicture) {
    auto units = VideoUnits(12, 3);
    for (auto& u : units) u.key = false;
    Rig rig(units);
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    // Byte 4 counts the decodes into the buffer: 1, 2, 3, 4 for each channel, never a shared count.
    std::array<int, 3> count{};
    for (const auto& p : rig.observer.Pictures()) {
        const auto ch = static_cast<std::size_t>(p.channel);
        EXPECT_EQ(p.count, ++count[ch]) << "channel " << p.channel;
    }
    EXPECT_EQ(count, (std::array<int, 3>{4, 4, 4}));
}

TEST(PlayerLoop, TallPicturesSetTheShorterFrameInterval) {
    auto units = VideoUnits(2);
    for (auto& u : units) u.height = 272;
    for (auto [format, interval] : {std::pair{6, 12500}, {0, 25000}}) {
        Rig rig(units, format);
        rig.engine->Play(8);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.WaitPaused());
        EXPECT_EQ(rig.engine->GetFrameInterval(), interval);
    }
}

TEST(PlayerLoop, WithoutASoundDevicePlaybackGoesOnPastEveryAudioUnit) {
    Rig rig(MixedRecording(3), 6, 4, /*hasDevice=*/false);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    EXPECT_EQ(rig.observer.Units().size(), 12u);
    EXPECT_TRUE(rig.audio->Writes().empty());
}

TEST(PlayerLoop, AFullRingHoldsThePicturesBackUntilStopOrACommand) {
    for (bool stop : {true, false}) {
        Rig rig(MixedRecording(3));
        rig.audio->room = 0;  // the ring never empties
        ManualResetEvent retrying;
        rig.audio->onRefusal = [&] { retrying.Set(); };
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(retrying.Wait(20000));
        EXPECT_EQ(rig.observer.Units().size(), 4u);  // held at the first audio unit
        if (stop) {
            rig.engine->StopPlayback();  // must end the retry and return
            EXPECT_EQ(rig.engine->GetState(), test::kReady);
        } else {
            const std::size_t seen = rig.observer.StateCount();
            rig.engine->Pause();
            ASSERT_TRUE(rig.WaitPaused(seen));
            rig.engine->StopPlayback();
        }
    }
}

TEST(PlayerLoop, PausedLoopSleepsWithoutServicingAnIdleDevice) {
    Rig rig(VideoUnits(5));
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());
    // Let the last pass reach its wait; a polling loop never settles.
    int services = rig.audio->Services();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = rig.audio->Services();
        if (now == services) break;
        services = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.audio->Services(), services);
    rig.engine->StopPlayback();
}

TEST(PlayerLoop, CommandsFromAnotherThreadAtAnyRateNeverHangTheLoop) {
    Rig rig(MixedRecording(2000));
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> done{false};
    std::thread hammer([&] {
        PlayerEngine& e = *rig.engine;
        for (int i = 0; i < 20000; ++i) {
            switch (i % 9) {
                case 0: e.Play(i % 17 - 8); break;
                case 1: e.FastForward(); break;
                case 2: e.FastRewind(); break;
                case 3: e.StepForward(); break;
                case 4: e.StepBack(); break;
                case 5: e.SeekTo(static_cast<std::uint64_t>(i) * 977); break;
                case 6: e.SetSpeed(i % 3 == 0 ? 1.0 : 0.5); break;
                case 7: e.Pause(); break;
                default: e.SetSplit(i % 2 ? 1 : 4, -1); break;
            }
            (void)e.GetPosition();
            (void)e.GetState();
            DateTime t;
            (void)e.QueryCurrentTime(t);
        }
        done = true;
    });
    hammer.join();
    EXPECT_TRUE(done);
    rig.engine->StopPlayback();  // returns whatever the loop was doing
    EXPECT_EQ(rig.engine->GetState(), test::kReady);
    // And it can play again afterwards.
    rig.observer.Clear();
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
    rig.engine->StopPlayback();
}

}  // namespace
}  // namespace kestrel
