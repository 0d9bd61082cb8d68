// Display recording through the engine: the AVI button's command, the frame
// size and rate a start declares, and what each mode feeds into the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>

#include "decode/colour.h"
#include "encode/synth.h"
#include "engine/player_engine.h"
#include "engine_fakes.h"
#include "export/probe_support.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Answers the AVI button's questions; choose decides the file (nothing: cancelled).
struct ScriptedDialogs final : DisplayRecordingDialogs {
    bool lowSpeed = false;
    int lowSpeedAsked = 0;
    std::vector<std::string> offeredPaths;  // the file-name field of every save dialog
    std::function<std::optional<std::string>()> choose;

    bool AskLowSpeed() override {
        ++lowSpeedAsked;
        return lowSpeed;
    }
    std::optional<std::string> ChooseFile(const std::string& lastPath) override {
        offeredPaths.push_back(lastPath);
        return choose ? choose() : std::nullopt;
    }
};

// A pixel of the label's pale yellow in the top-left corner of a pane (top-down frame).
bool HasLabel(const std::vector<std::uint8_t>& frame, int frameWidth, int left, int top) {
    for (int y = top + 2; y < top + 22; ++y) {
        for (int x = left + 4; x < left + 80; ++x) {
            const std::uint8_t* p = &frame[(static_cast<std::size_t>(y) * frameWidth + x) * 3];
            if (p[0] == 128 && p[1] == 255 && p[2] == 255) return true;
        }
    }
    return false;
}

// Frames a recording gets from pictures of visible channels arriving in this
// order: a frame is complete when a channel already in it delivers again.
int CompletedFrames(const std::vector<test::Observer::ShownPicture>& shown) {
    std::uint32_t mask = 0;
    int frames = 0;
    for (const auto& s : shown) {
        const std::uint32_t bit = 1u << s.channel;
        if (mask & bit) {
            ++frames;
            mask = 0;
        }
        mask |= bit;
    }
    return frames;
}

// The raw bytes of every audio unit of one channel, in recording order.
std::vector<std::vector<std::uint8_t>> AudioUnitsOf(const std::string& path, int channel) {
    StreamSource source;
    source.SetFormatIndex(kBuildVideoFormat);
    EXPECT_TRUE(source.Open(path, false));
    std::vector<std::uint8_t> buffer(kFrameBufferSize);
    std::vector<std::vector<std::uint8_t>> units;
    test::ReadForwardToTheEnd(source, buffer.data(), [&](std::uint32_t n) {
        if (source.IsAudio() && source.Channel() == channel) units.emplace_back(buffer.begin(), buffer.begin() + n);
    });
    return units;
}

TEST(DisplayRecording, PlayerModeRecordsThePageWithLabelsAndTheSoundAsRead) {
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 0.6;
    SynthPlan plan;
    std::string error;
    ASSERT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
    ASSERT_EQ(plan.pacing, 0);  // 4 x 15 pictures a second at 16.7 ms each
    const std::string recording = (dir / "four.ksr").string();
    ASSERT_TRUE(SynthesizeRecording(recording, options, &error)) << error;
    const std::string avi = (dir / "page.avi").string();

    auto sink = std::make_unique<test::RecordingAudio>();
    test::RecordingAudio* audio = sink.get();
    test::Observer observer;  // outlives the engine's worker
    PlayerEngine engine(EngineParts{nullptr, nullptr, std::move(sink)});
    engine.Configure({0, 0, 640, 448}, KS_ROOK, KS_ALAW, 4, 16000, 4);
    ASSERT_TRUE(engine.SetMode(1, 4));
    ASSERT_TRUE(engine.SetSplit(4, 0));  // all four channels on the page
    observer.Attach(engine);

    ScriptedDialogs dialogs;
    std::size_t heardBefore = 0;
    dialogs.choose = [&]() -> std::optional<std::string> {
        // Playback waits while the dialog is open: what comes after is exactly what is recorded.
        EXPECT_TRUE(observer.WaitForState(test::kPause));
        heardBefore = audio->Writes().size();
        observer.Clear();
        return avi;
    };
    EXPECT_EQ(engine.ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Ignored);  // nothing is playing
    EXPECT_TRUE(dialogs.offeredPaths.empty());

    ASSERT_TRUE(engine.OpenAndPlay(recording, false));
    ASSERT_TRUE(observer.WaitUntil([&] { return !observer.Pictures().empty(); }));
    observer.Clear();
    ASSERT_EQ(engine.ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Started);
    EXPECT_EQ(dialogs.lowSpeedAsked, 0);  // a question of client mode only
    EXPECT_TRUE(engine.GetAviRecording());
    ASSERT_TRUE(observer.WaitForState(test::kPlayForward));
    ASSERT_TRUE(observer.WaitForState(test::kPause));  // the end of the recording
    EXPECT_EQ(engine.ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Stopped);
    EXPECT_FALSE(engine.GetAviRecording());
    EXPECT_EQ(engine.GetLastDisplayRecordingPath(), avi);

    const auto shown = observer.Pictures();
    const int frames = CompletedFrames(shown);
    ASSERT_GT(frames, 0);
    const auto streams = test::ProbeStreams(avi);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_type"), "video");
    EXPECT_EQ(streams[0].at("width"), "640");
    EXPECT_EQ(streams[0].at("height"), "448");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "15/1");  // min(30, 60 / (0 + 1) / 4 channels)
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(frames));
    EXPECT_EQ(streams[1].at("codec_name"), "pcm_alaw");
    EXPECT_EQ(streams[1].at("codec_tag"), "0x0006");
    EXPECT_EQ(streams[1].at("sample_rate"), "16000");

    // The sound is channel 0's units as read (split 4 hears channel 0 too): the
    // tail of its units, as long as what was heard after the start.
    const auto writes = audio->Writes();
    std::size_t heardBytes = 0;
    for (std::size_t i = heardBefore; i < writes.size(); ++i) heardBytes += writes[i].bytes.size();
    const std::vector<std::uint8_t> stored = test::ExtractAudio(avi);
    ASSERT_GT(stored.size(), 0u);
    EXPECT_EQ(stored.size() * 2, heardBytes);  // A-law codes expand to 16-bit samples
    std::vector<std::uint8_t> channel0;
    for (const auto& u : AudioUnitsOf(recording, 0)) channel0.insert(channel0.end(), u.begin(), u.end());
    ASSERT_GE(channel0.size(), stored.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), channel0.end() - static_cast<std::ptrdiff_t>(stored.size())));

    // Each frame shows the four panes with their labels and dated stamps.
    const auto first = test::DecodeVideoFrame(avi, 0);
    ASSERT_EQ(first.size(), 640u * 448 * 3);
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(HasLabel(first, 640, ch % 2 * 320, ch / 2 * 224)) << ch;
    EXPECT_NE(test::DecodeVideoFrame(avi, frames - 1), first);  // the pictures move
}

// A 16-channel recording in split 9, page 1, and in split 16: the recorded
// frame lays its panes out as the window does, each with its label, and the
// slots without a channel stay black.
TEST(DisplayRecording, TheFrameOfSplitNineAndSixteenHoldsEveryPaneOfThePageWithItsLabel) {
    TempDir dir;
    SynthOptions options;
    options.channels = 16;
    options.seconds = 1;
    std::string error;
    const std::string recording = (dir / "sixteen.ksr").string();
    ASSERT_TRUE(SynthesizeRecording(recording, options, &error)) << error;
    test::Observer observer;
    PlayerEngine engine(EngineParts{nullptr, nullptr, std::make_unique<test::RecordingAudio>()});
    engine.Configure({0, 0, 640, 448}, KS_ROOK, KS_ALAW, kBuildChannelCount, 16000, 4);
    ASSERT_TRUE(engine.SetMode(1, 0x7FFFFFFF));
    ASSERT_TRUE(engine.SetSplit(4, 0));
    observer.Attach(engine);
    engine.SetSpeed(8);
    ASSERT_TRUE(engine.OpenAndPlay(recording, false));
    ASSERT_TRUE(observer.WaitForState(test::kPause));  // the end
    ASSERT_EQ(engine.GetVideoWindow().GetChannelCount(), 16);

    struct Case {
        int mode, page;
        std::vector<int> channels;  // per slot; -1: none
    };
    const Case cases[] = {
        {9, 1, {9, 10, 11, 12, 13, 14, 15, -1, -1}},
        {16, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("split " + std::to_string(c.mode));
        ASSERT_TRUE(engine.SetSplit(c.mode, c.page));
        const std::string avi = (dir / ("split" + std::to_string(c.mode) + ".avi")).string();
        ASSERT_EQ(engine.StartDisplayRecording(avi), kAviOk);
        const DisplayRecorder& recorder = engine.GetDisplayRecorder();
        const int w = 640, h = recorder.FrameHeight();
        ASSERT_EQ(h, 448);
        // The composed frame is stored bottom-up; turned over for HasLabel.
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            std::memcpy(&frame[static_cast<std::size_t>(y) * w * 3],
                        recorder.ComposedFrame() + static_cast<std::size_t>(h - 1 - y) * w * 3,
                        static_cast<std::size_t>(w) * 3);
        PaneRect slots[16];
        bool visible[16] = {};
        LayoutPanes(c.mode, c.mode, 0, w, h, slots, visible);  // the slots of one page
        for (int k = 0; k < c.mode; ++k) {
            const int ch = c.channels[static_cast<std::size_t>(k)];
            const PaneRect& r = slots[k];
            EXPECT_EQ(HasLabel(frame, w, r.left, r.top), ch >= 0) << "slot " << k;
            const std::uint8_t* middle =
                &frame[(static_cast<std::size_t>((r.top + r.bottom) / 2) * w + (r.left + r.right) / 2) * 3];
            EXPECT_EQ(middle[0] != 0 || middle[1] != 0 || middle[2] != 0, ch >= 0) << "slot " << k;
            if (ch >= 0) {
                EXPECT_EQ(engine.GetVideoWindow().GetPaneRect(ch), r) << "CH" << ch + 1;
            }
        }
        engine.StopDisplayRecording();
    }
}

// A scripted recording whose block headers name the channels present.
class MaskedSource final : public test::ScriptedSource {
public:
    MaskedSource(std::vector<test::Unit> units, std::uint16_t mask) : ScriptedSource(std::move(units)), mask_(mask) {}
    std::uint16_t ChannelMask() const override { return mask_; }

private:
    std::uint16_t mask_;
};

struct ScriptedRig {
    test::Observer observer;
    std::unique_ptr<PlayerEngine> engine;

    ScriptedRig(std::vector<test::Unit> units, int format, std::uint16_t mask) {
        engine = std::make_unique<PlayerEngine>(EngineParts{std::make_unique<MaskedSource>(std::move(units), mask),
                                                            std::make_unique<test::StampingDecoder>(),
                                                            std::make_unique<test::RecordingAudio>()});
        engine->Configure({0, 0, 640, 448}, format, KS_ALAW, 4, 16000, 4);
        engine->SetMode(1, 4);
        engine->SetSplit(4, 0);
        observer.Attach(*engine);
    }
    ~ScriptedRig() { engine.reset(); }
};

TEST(DisplayRecording, StartDeclaresTheShownPictureSizeAndTheRateOfTheLastReadAndStopWithoutFramesLeavesNoFile) {
    struct Case {
        int format, height, pacing, channels;
        std::uint16_t mask;
        int rate;
    };
    const Case cases[] = {
        {KS_ROOK, 224, 0, 4, 0x000F, 15},   // 60 / 1 / 4
        {KS_WREN, 224, 1, 2, 0x0003, 7},    // 30 / 2 / 2 = 7.5
        {KS_ROOK, 272, 0, 1, 0x0001, 25},   // 50 / 1 / 1, capped at 25
        {KS_DOVE3, 224, 3, 2, 0x0003, 15},  // 120 / 4 / 2
        {KS_ROOK, 224, 0, 1, 0x0000, 30},   // no channel named: 30
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.height) + " lines");
        std::vector<test::Unit> units = test::VideoUnits(8, c.channels, c.pacing);
        for (auto& u : units) u.height = c.height;
        ScriptedRig rig(units, c.format, c.mask);
        const std::string avi = (dir / "rate.avi").string();
        EXPECT_EQ(rig.engine->StartDisplayRecording(avi), kAviBadSize);  // no picture yet: no size
        EXPECT_FALSE(fs::exists(avi));

        rig.engine->SetSpeed(8);
        ASSERT_TRUE(rig.engine->OpenAndPlay("scripted", false));
        ASSERT_TRUE(rig.observer.WaitForState(test::kPause));
        EXPECT_EQ(rig.engine->DisplayRecordingFrameRate(), c.rate);
        ASSERT_EQ(rig.engine->StartDisplayRecording(avi), kAviOk);
        EXPECT_EQ(rig.engine->GetAviWriter().GetFrameHeader(), MakeDib24Header(640, 2 * c.height));
        EXPECT_TRUE(fs::exists(avi));
        // The first frame begins with the pictures the window holds; panes without one stay black.
        const DisplayRecorder& recorder = rig.engine->GetDisplayRecorder();
        ASSERT_EQ(recorder.FrameHeight(), 2 * c.height);
        for (int ch = 0; ch < 4; ++ch) {
            const int x = ch % 2 * 320 + 160;
            const int y = ch / 2 * c.height + c.height / 2;
            const std::uint8_t* p =
                recorder.ComposedFrame() + (static_cast<std::size_t>(2 * c.height - 1 - y) * 640 + x) * 3;
            EXPECT_EQ(p[0] != 0 || p[1] != 0 || p[2] != 0, ch < c.channels) << "channel " << ch;
        }
        rig.engine->StopDisplayRecording();  // paused: not one frame arrived
        EXPECT_FALSE(fs::exists(avi));
        EXPECT_EQ(rig.engine->GetAviWriter().GetState(), AviWriter::kIdle);
    }
}

TEST(DisplayRecording, TheButtonPausesWhileAskingAndResumesForwardAtNormalSpeedWhateverTheAnswer) {
    TempDir dir;
    const std::string missing = (dir / "no" / "such.avi").string();
    enum class Before { Backward, Fast };
    for (Before before : {Before::Backward, Before::Fast}) {
        SCOPED_TRACE(before == Before::Backward ? "backward at 4" : "fast forward");
        ScriptedRig rig(test::VideoUnits(3000, 4), KS_ROOK, 0x000F);
        ASSERT_TRUE(rig.engine->OpenAndPlay("scripted", false));
        ASSERT_TRUE(rig.observer.WaitForState(test::kPlayForward));
        ASSERT_TRUE(rig.observer.WaitUntil([&] { return rig.observer.Pictures().size() > 4; }));
        if (before == Before::Backward) {
            rig.engine->PlayReverse(4);
            ASSERT_TRUE(rig.observer.WaitForState(test::kPlayBackward));
        } else {
            rig.engine->FastForward();
            EXPECT_EQ(rig.engine->GetSpeed(), 8.0);
        }

        ScriptedDialogs dialogs;
        bool pausedWhileAsked = false;
        std::size_t mark = rig.observer.StateCount();
        dialogs.choose = [&]() -> std::optional<std::string> {
            pausedWhileAsked = rig.observer.WaitForState(test::kPause, mark);
            mark = rig.observer.StateCount();
            return std::nullopt;
        };
        EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Cancelled);
        EXPECT_TRUE(pausedWhileAsked);
        EXPECT_TRUE(rig.observer.WaitForState(test::kPlayForward, mark));
        EXPECT_EQ(rig.engine->GetSpeed(), 1.0);
        EXPECT_FALSE(rig.engine->GetAviRecording());

        // A file the writer cannot create: nothing records, playback resumes, the path is offered next time.
        pausedWhileAsked = false;
        dialogs.choose = [&]() -> std::optional<std::string> {
            pausedWhileAsked = rig.observer.WaitForState(test::kPause, mark);
            mark = rig.observer.StateCount();
            return missing;
        };
        EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Failed);
        EXPECT_TRUE(pausedWhileAsked);
        EXPECT_TRUE(rig.observer.WaitForState(test::kPlayForward, mark));
        EXPECT_FALSE(rig.engine->GetAviRecording());
        EXPECT_FALSE(rig.engine->GetVideoWindow().GetAviCapture());
        EXPECT_EQ(dialogs.offeredPaths, (std::vector<std::string>{"", ""}));
        dialogs.choose = nullptr;
        EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Cancelled);
        EXPECT_EQ(dialogs.offeredPaths.back(), missing);
    }
}

// A live-loop engine in Client mode that waits for each picture it is given to
// be shown (so a recording knows its size).
struct LiveRig : test::LiveRig {
    // Pushes the picture of unit index and waits until it was shown.
    void ShowVideo(std::uint32_t index) {
        const std::size_t before = Shown();
        ASSERT_TRUE(PushVideo(index, DateTime{2026, 3, 2, 4, 5, 6, 7, 0}));
        ASSERT_TRUE(WaitShown(before + 1));
    }
    // Waits until the loop has finished with everything pushed so far: the
    // snapshot event comes last of all it waits for, and is reset when done.
    void Settle() {
        ManualResetEvent& snapshot = engine->GetAviSnapshotEvent();
        snapshot.Set();
        ASSERT_TRUE(test::PollUntil([&] { return !snapshot.IsSet(); }));
    }
    bool WaitFrames(std::int64_t n) {
        return test::PollUntil([&] { return engine->GetAviWriter().GetVideoIndex() >= n; });
    }
};

// The recording frame of a live picture as the scripted decoder leaves it: its
// unit index and the count of pictures decoded into the buffer, the rest 0.
std::vector<std::uint8_t> LiveFrame(std::uint32_t index, std::uint8_t decoded) {
    std::vector<std::uint8_t> picture(PictureBytes(640, 224), 0);
    std::memcpy(picture.data(), &index, 4);
    picture[4] = decoded;
    std::vector<std::uint8_t> doubled(640 * 448 * 3);
    ConvertToDib24Doubled(doubled.data(), picture.data(), 640, 224);
    return test::FlipRows(doubled.data(), 640, 448);
}

TEST(DisplayRecording, ClientModeWritesEveryLivePictureAndRepeatsItAfterEachSoundPacket) {
    TempDir dir;
    const std::string avi = (dir / "live.avi").string();
    LiveRig rig;
    ScriptedDialogs dialogs;
    dialogs.choose = [&] { return std::optional<std::string>(avi); };
    EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Ignored);  // no live stream yet
    ASSERT_TRUE(rig.engine->StartLiveLoop());
    rig.ShowVideo(7);
    rig.Settle();  // picture 7 is past before the recording starts

    ASSERT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Started);
    EXPECT_EQ(dialogs.lowSpeedAsked, 1);
    EXPECT_EQ(rig.engine->GetAviCaptureMode(), kCaptureEveryPicture);
    EXPECT_EQ(rig.engine->DisplayRecordingFrameRate(), 30);
    rig.ShowVideo(8);
    rig.ShowVideo(9);
    ASSERT_TRUE(rig.WaitFrames(2));
    const std::vector<std::uint8_t> packet(32, 0xD5);
    ASSERT_TRUE(rig.PushSound(packet));
    ASSERT_TRUE(rig.WaitFrames(3));
    EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Stopped);

    const auto streams = test::ProbeStreams(avi);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("width"), "640");
    EXPECT_EQ(streams[0].at("height"), "448");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "30/1");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "3");
    EXPECT_EQ(streams[1].at("codec_tag"), "0x0006");
    EXPECT_EQ(test::ExtractAudio(avi), packet);
    EXPECT_EQ(test::DecodeVideoFrame(avi, 0), LiveFrame(8, 2));
    EXPECT_EQ(test::DecodeVideoFrame(avi, 1), LiveFrame(9, 3));
    EXPECT_EQ(test::DecodeVideoFrame(avi, 2), LiveFrame(9, 3));  // repeated with the sound
    rig.engine->StopAll();
}

TEST(DisplayRecording, LowSpeedClientModeTakesPicturesAtTheSnapshotAndWritesOnlyWithSound) {
    TempDir dir;
    const std::string avi = (dir / "slow.avi").string();
    LiveRig rig;
    ASSERT_TRUE(rig.engine->StartLiveLoop());
    rig.ShowVideo(7);
    rig.Settle();
    ScriptedDialogs dialogs;
    dialogs.lowSpeed = true;
    dialogs.choose = [&] { return std::optional<std::string>(avi); };
    ASSERT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Started);
    EXPECT_EQ(rig.engine->GetAviCaptureMode(), kCaptureLowSpeed);
    EXPECT_EQ(rig.engine->DisplayRecordingFrameRate(), 25);

    const std::vector<std::uint8_t> first(40, 0x11), second(24, 0x22);
    ASSERT_TRUE(rig.PushSound(first));  // before any snapshot: the zeroed capture buffer
    ASSERT_TRUE(rig.WaitFrames(1));
    rig.ShowVideo(8);
    rig.Settle();      // the snapshot takes picture 8
    rig.ShowVideo(9);  // shown, but the snapshot holds picture 8
    ASSERT_TRUE(rig.PushSound(second));
    ASSERT_TRUE(rig.WaitFrames(2));
    EXPECT_EQ(rig.engine->ToggleDisplayRecording(dialogs), DisplayRecordingToggle::Stopped);
    EXPECT_EQ(rig.engine->GetAviCaptureMode(), kCaptureEveryPicture);  // back to 7 after a recording

    const auto streams = test::ProbeStreams(avi);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("r_frame_rate"), "25/1");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "2");  // pictures alone wrote nothing
    EXPECT_EQ(test::DecodeVideoFrame(avi, 0), std::vector<std::uint8_t>(640 * 448 * 3, 0));
    EXPECT_EQ(test::DecodeVideoFrame(avi, 1), LiveFrame(8, 2));
    auto sound = first;
    sound.insert(sound.end(), second.begin(), second.end());
    EXPECT_EQ(test::ExtractAudio(avi), sound);

    rig.engine->StopAll();
}

// Records what the window hands to its capture sink.
struct SinkLog final : VideoCaptureSink {
    int layouts = 0;
    SplitState lastSplit;
    std::vector<int> pictures;
    std::vector<bool> repaints;  // the clearing flag of each
    void CaptureLayout(const VideoWindow& window) override {
        ++layouts;
        lastSplit = window.GetSplit();
    }
    void CapturePicture(const VideoWindow&, int channel) override { pictures.push_back(channel); }
    void CaptureRepaint(const VideoWindow&, bool clearing) override { repaints.push_back(clearing); }
    // Commits, and those during which another thread could not take the window lock.
    const VideoWindow* shown = nullptr;
    int commits = 0;
    int commitsUnderLock = 0;
    void CaptureCommit() override {
        ++commits;
        const bool lockFree = std::async(std::launch::async, [this] {
                                  if (!shown->Lock().try_lock()) return false;
                                  shown->Lock().unlock();
                                  return true;
                              }).get();
        if (!lockFree) ++commitsUnderLock;
    }
};

TEST(DisplayRecording, TheWindowFeedsItsSinkOnlyWhileComposingInPlayerModeAndAlwaysTellsTheLayout) {
    VideoWindow window;
    SinkLog log;
    log.shown = &window;
    window.Create({0, 0, 640, 448});
    window.SetChannelCount(4);
    window.SetCaptureSink(&log);
    EXPECT_EQ(log.layouts, 1);
    ASSERT_TRUE(window.SetSplit(1, 2));
    window.SetShowTime(false);
    EXPECT_EQ(log.layouts, 3);
    EXPECT_EQ(log.lastSplit, (SplitState{1, 2}));

    const std::vector<std::uint8_t> picture(PictureBytes(640, 224), 90);
    const DateTime stamp{2026, 1, 5, 2, 3, 4, 5, 0};
    auto presentAll = [&] {
        for (int ch = 0; ch < 4; ++ch) window.PresentFrame(ch, stamp, picture.data(), 640, 224);
    };
    window.SetEngineMode(1);
    presentAll();  // not composing
    window.SetAviCapture(true);
    window.SetEngineMode(2);
    presentAll();  // client mode records the live pictures itself
    window.RepaintAll();
    EXPECT_TRUE(log.pictures.empty());
    EXPECT_TRUE(log.repaints.empty());

    window.SetEngineMode(1);
    presentAll();
    EXPECT_EQ(log.pictures, (std::vector<int>{2}));  // only the channel on the shown page
    EXPECT_EQ(log.commits, 1);                       // after the lock was released
    EXPECT_EQ(log.commitsUnderLock, 0);
    window.RepaintAll();
    window.ClearAll();
    EXPECT_EQ(log.repaints, (std::vector<bool>{false, true}));
    window.SetAviCapture(false);
    presentAll();
    window.RepaintAll();
    EXPECT_EQ(log.pictures.size(), 1u);
    EXPECT_EQ(log.repaints.size(), 2u);
    window.SetCaptureSink(nullptr);
}

// `kestrel play --record-avi`, read back with the ffprobe tool: the fields of each stream.
std::vector<std::map<std::string, std::string>> ProbeWithTool(const std::string& file) {
    const auto r = test::RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,"
                                    "codec_tag,width,height,r_frame_rate,sample_rate,nb_read_frames " +
                                    test::ShellQuote(file));
    std::vector<std::map<std::string, std::string>> streams;
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        if (line == "[STREAM]") streams.emplace_back();
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && !streams.empty()) streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return streams;
}

TEST(DisplayRecording, PlayCommandRecordsWhatTheHeadlessWindowShows) {
    if (test::RunCommand("command -v ffprobe").exitStatus != 0) GTEST_SKIP() << "ffprobe not installed";
    TempDir dir;
    SynthOptions options;
    options.channels = 2;
    // Long enough that the recording, which starts once the first picture is shown,
    // completes frames even when a loaded machine is slow to start it.
    options.seconds = 2;
    SynthPlan plan;
    std::string error;
    ASSERT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
    ASSERT_EQ(plan.pacing, 1);  // 2 x 15 pictures a second, two 16.7 ms intervals each
    const std::string recording = (dir / "two.ksr").string();
    ASSERT_TRUE(SynthesizeRecording(recording, options, &error)) << error;
    const std::string cli = test::ShellQuote(test::KestrelCli()) + " play " + test::ShellQuote(recording);
    const std::string avi = (dir / "shown.avi").string();

    const auto r = test::RunCommand(cli + " --no-audio --record-avi " + test::ShellQuote(avi));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string frames = std::to_string(plan.framesPerStream);
    // The summary is the one of a play without recording.
    const std::regex summary("\\{\"presented\": \\{\"1\": " + frames + ", \"2\": " + frames +
                             "\\}, \"audio_bytes\": 0, \"elapsed_ms\": [0-9]+, \"state\": \"PAUSE\"\\}\n");
    EXPECT_TRUE(std::regex_match(r.out, summary)) << r.out;
    auto streams = ProbeWithTool(avi);
    ASSERT_EQ(streams.size(), 2u) << r.err;
    auto& video = streams[0];
    EXPECT_EQ(video["codec_type"], "video");
    EXPECT_EQ(video["codec_name"], "rawvideo");
    EXPECT_EQ(video["width"], "640");
    EXPECT_EQ(video["height"], "448");
    EXPECT_EQ(video["r_frame_rate"], "15/1");  // min(30, 60 / (1 + 1) / 2 channels)
    // One frame per round over the two channels, after the first round; the
    // last round's frame is still being composed at the end.
    const int recorded = std::atoi(video["nb_read_frames"].c_str());
    EXPECT_GE(recorded, 1);
    EXPECT_LE(recorded, plan.framesPerStream - 1);
    auto& sound = streams[1];
    EXPECT_EQ(sound["codec_name"], "pcm_alaw");  // recorded as read, even with no device to hear it
    EXPECT_EQ(sound["codec_tag"], "0x0006");
    EXPECT_EQ(sound["sample_rate"], "16000");

    struct Bad {
        std::string args;
        int status;
    } bad[] = {
        {" --record-avi ''", 2},
        {" --no-audio --record-avi " + test::ShellQuote((dir / "no" / "x.avi").string()), 1},
    };
    for (const Bad& b : bad) {
        const auto e = test::RunCommand(cli + b.args);
        EXPECT_EQ(e.exitStatus, b.status) << b.args << "\n" << e.err;
        EXPECT_FALSE(e.err.empty()) << b.args;
    }
    EXPECT_FALSE(fs::exists(dir / "no"));
    const auto help = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " play --help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--record-avi FILE"), std::string::npos);
}

TEST(DisplayRecording, PlayCommandFailsWhenTheRecordingCannotBeWritten) {
    TempDir dir;
    SynthOptions options;
    options.channels = 2;
    options.seconds = 2;  // about 29 frames of 860 KB each
    std::string error;
    const std::string recording = (dir / "two.ksr").string();
    ASSERT_TRUE(SynthesizeRecording(recording, options, &error)) << error;
    const std::string avi = (dir / "shown.avi").string();
    // A file size limit of 2 or 4 MB (by the shell's block size): a few frames fit, the rest do not.
    const auto r = test::RunCommand("trap '' XFSZ; ulimit -f 4000; exec " + test::ShellQuote(test::KestrelCli()) +
                                    " play " + test::ShellQuote(recording) + " --no-audio --record-avi " +
                                    test::ShellQuote(avi));
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("recording into " + avi + " failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"presented\": {\"1\": "), std::string::npos) << r.out;  // the play itself went through
    EXPECT_TRUE(fs::exists(avi));  // kept with the frames it holds
}

}  // namespace
}  // namespace kestrel
