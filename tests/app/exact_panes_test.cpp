// Through the main window on the software drawing path: after steps back over
// key frames and a jump into the middle of a key interval, every pane shows,
// pixel for pixel, the picture forward decoding gives for the frame its label
// time names.
#include <QImage>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "encode/synth.h"
#include "engine/forward_decode.h"
#include "gui/qt/video_widget.h"
#include "qtview/qt_harness.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::PumpUntil;

struct Forward {
    int channel = 0;
    std::uint64_t start = 0;
    DateTime time;
    QImage image;  // as the conversion shows it
};

// Every picture of every channel in reading order, as the conversion shows it.
std::vector<Forward> ForwardPictures(const std::string& path) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path, false));
    const int format = SynthOptions{}.formatIndex;
    source.SetFormatIndex(format);
    std::vector<Forward> out;
    for (const auto& p : test::DecodeForward(source, format))
        out.push_back({p.channel, p.start, p.time, test::ExpectedImage(p.bytes.data(), p.width, p.height)});
    return out;
}

class ExactPanes : public WindowTest {
protected:
    // Saved as PNG under $KESTREL_APP_SHOTS, when it is set.
    static void Keep(const QImage& shot, const std::string& name) {
        const QByteArray dir = qgetenv("KESTREL_APP_SHOTS");
        if (dir.isEmpty()) return;
        std::filesystem::create_directories(dir.toStdString());
        shot.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png");
    }
    QImage Shot() const { return dialog_->Video()->GrabPicture().convertToFormat(QImage::Format_RGB32); }
    // Differs from 0 where the pane of ch in shot is not frame i's picture (its label band aside).
    int Difference(const QImage& shot, int ch, long i) const {
        const QRect pane = test::PaneOf(dialog_->Engine().GetVideoWindow(), ch);
        const Forward& f = forward[static_cast<std::size_t>(i)];
        return test::MaxDifference(shot, pane, f.image, test::kLabelArea.translated(pane.topLeft()));
    }
    // The frame of ch whose time the pane's label carries and whose picture the pane shows
    // exactly (the burnt-in counter tells frames of one second apart); -1: none.
    long FrameOfPane(const QImage& shot, int ch) const {
        const DateTime stamp = dialog_->Engine().GetVideoWindow().GetStamp(ch);
        for (long i = 0; i < static_cast<long>(forward.size()); ++i) {
            const Forward& f = forward[static_cast<std::size_t>(i)];
            if (f.channel == ch && f.time == stamp && Difference(shot, ch, i) == 0) return i;
        }
        return -1;
    }
    // Waits until the window shows these frames (index per channel), then compares every pane's
    // drawing with its forward picture, outside the label band.
    void ExpectPanes(const std::vector<long>& frames, const std::string& step) {
        SCOPED_TRACE(step);
        MainDialog& d = *dialog_;
        const VideoWindow& window = d.Engine().GetVideoWindow();
        QImage shot;
        const bool same = PumpUntil(
            [&] {
                shot = Shot();
                for (int ch = 0; ch < 4; ++ch) {
                    const long want = frames[static_cast<std::size_t>(ch)];
                    if (!(window.GetStamp(ch) == forward[static_cast<std::size_t>(want)].time) ||
                        Difference(shot, ch, want) != 0)
                        return false;
                }
                return true;
            },
            10000);
        Keep(shot, step);
        for (int ch = 0; ch < 4; ++ch) {
            const long want = frames[static_cast<std::size_t>(ch)];
            EXPECT_EQ(FrameOfPane(shot, ch), want) << "CH" << ch + 1 << " (-1: no forward picture with its time)";
            EXPECT_EQ(Difference(shot, ch, want), 0) << "CH" << ch + 1;
        }
        ASSERT_TRUE(same);
    }
    // Each channel's last picture at or before `at`.
    std::vector<long> LastAtOrBefore(long at) const {
        std::vector<long> frames(4, -1);
        for (long i = at; i >= 0; --i) {
            auto& slot = frames[static_cast<std::size_t>(forward[static_cast<std::size_t>(i)].channel)];
            if (slot < 0) slot = i;
        }
        return frames;
    }

    std::vector<Forward> forward;
};

TEST_F(ExactPanes, StepsBackAndAJumpShowTheForwardPictureInEveryPane) {
    // Key frames every 10 frames of a channel: 45 steps back cross one in every channel.
    const std::string& path = test::SynthesisedRecording("EXACT.KSR", "--channels 4 --seconds 8 --key-interval 10");
    forward = ForwardPictures(path);
    ASSERT_GT(forward.size(), 200u);
    MainDialog& d = Start({path});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_FALSE(d.Video()->UsesAcceleratedPath());
    const VideoWindow& window = d.Engine().GetVideoWindow();
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (int ch = 0; ch < 4; ++ch)
                if (!window.HasPicture(ch) || !window.IsVisible(ch)) return false;
            return true;
        },
        20000));
    d.Engine().Pause();
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, 10000));

    // (b) A jump into the middle of an interval: every pane at the target, each with its own time.
    const long target = static_cast<long>(forward.size() * 3 / 5) + 5;
    d.Engine().SeekTo(forward[static_cast<std::size_t>(target)].start + 50);
    // Once every pane shows a frame near the target, the latest of them is the jump's.
    const auto near = [&](long i) { return i >= target - 8 && i <= target + 8; };
    std::vector<long> shown(4, -1);
    EXPECT_TRUE(PumpUntil(
        [&] {
            const QImage shot = Shot();
            for (int ch = 0; ch < 4; ++ch) shown[static_cast<std::size_t>(ch)] = FrameOfPane(shot, ch);
            return std::all_of(shown.begin(), shown.end(), near);
        },
        10000));
    for (int ch = 0; ch < 4; ++ch) {
        const long i = shown[static_cast<std::size_t>(ch)];
        EXPECT_TRUE(near(i)) << "CH" << ch + 1 << " shows frame " << i << " (-1: no forward picture), not near " << target;
    }
    const long at = *std::max_element(shown.begin(), shown.end());
    ASSERT_TRUE(near(at));
    std::vector<long> frames = LastAtOrBefore(at);
    ExpectPanes(frames, "jump");

    // (a) Steps back, each to the frame before; only that frame's pane changes.
    long step = at;
    for (int i = 0; i < 45; ++i) {
        d.Engine().StepBack();
        --step;
        frames[static_cast<std::size_t>(forward[static_cast<std::size_t>(step)].channel)] = step;
        ExpectPanes(frames, "step-back-" + std::to_string(i + 1));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace kestrel::app
