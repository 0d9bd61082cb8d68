// The timeline in the real window on a recording with a gap: the index is
// built while it plays, and click, drag, wheel, the tool tip, Ctrl+G and the
// gap and end commands land where the time says.
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <chrono>
#include <ctime>
#include <thread>
#include <optional>

#include "app/go_to_time_dialog.h"
#include "app/timeline_thumbnail.h"
#include "app/window_fixture.h"
#include "encode/synth.h"
#include "recording/block_time.h"
#include "recording/time_text.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::Pump;
using test::PumpUntil;

constexpr int kBound = 20000;
// Ten seconds, a minute without footage, ten seconds more.
constexpr std::int64_t kPause = 60;

class TimelineWindow : public WindowTest {
protected:
    void SetUp() override {
        // The index counts the recorder's clock with no zone in it; the engine's times are to
        // read the same on any machine, which this test does not set out to check.
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        WindowTest::SetUp();
        std::vector<std::uint8_t> first, second;
        std::string error;
        SynthOptions o;
        o.seconds = 10;
        ASSERT_TRUE(SynthesizeRecordingBytes(o, &first, &error)) << error;
        o.startTime += 10 + kPause;
        ASSERT_TRUE(SynthesizeRecordingBytes(o, &second, &error)) << error;
        first.insert(first.end(), second.begin(), second.end());
        test::WriteFileBytes(path_, first);
    }
    // The engine's time on the recorder's clock once it stops changing (the jump has landed).
    std::int64_t SettledTime(MainDialog& d) {
        std::int64_t last = -1;
        int same = 0;
        PumpUntil(
            [&] {
                DateTime t;
                const std::int64_t now = d.Engine().QueryCurrentTime(t) ? ClockSeconds(t) : -1;
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 10;
            },
            kBound);
        return last;
    }
    // Waits until the engine's time lies in [from, to].
    bool LandsIn(MainDialog& d, std::int64_t from, std::int64_t to) {
        return PumpUntil(
            [&] {
                DateTime t;
                if (!d.Engine().QueryCurrentTime(t)) return false;
                const std::int64_t s = ClockSeconds(t);
                return s >= from && s <= to;
            },
            kBound);
    }
    // A jump to target from channel's lane lands on the key frame at or before it (two seconds
    // apart in these recordings): the engine then shows that frame's time, or the next second
    // when the frame runs on into a block of the next one.
    ::testing::AssertionResult LandsAt(MainDialog& d, int channel, std::int64_t target) {
        const std::int64_t t0 = d.CurrentIndex()->earliest;
        IndexKeyFrame k;
        if (!skin::TimelineJumpTarget(*d.CurrentIndex(), channel, target, &k))
            return ::testing::AssertionFailure() << "no key frame for " << target - t0;
        if (k.time > target || target - k.time > 2)
            return ::testing::AssertionFailure() << "key frame at " << k.time - t0 << " for " << target - t0;
        if (!LandsIn(d, k.time, k.time + 1))
            return ::testing::AssertionFailure() << "landed at " << SettledTime(d) - t0 << " for the key frame at "
                                                 << k.time - t0;
        return ::testing::AssertionSuccess();
    }
    // Saved where KESTREL_SHOT_DIR names (nothing when unset), as the other window pictures are.
    static void Shot(const QImage& picture, const std::string& name) {
        const char* folder = std::getenv("KESTREL_SHOT_DIR");
        if (folder && *folder) picture.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
    static void Shot(QWidget& w, const std::string& name) { Shot(w.grab().toImage(), name); }
    void TearDown() override {
        WindowTest::TearDown();
        if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> savedTz_;
    fs::path path_ = dir_ / "GAP.KSR";
};

TEST_F(TimelineWindow, ClickDragWheelAndGoToTimeJumpByTime) {
    MainDialog& d = Start({path_.string()});
    skin::Timeline& t = *d.TimelineControl();
    EXPECT_EQ(t.geometry(), QRect(13, 494, 619, 18)) << "between the status panel and the buttons";
    ASSERT_TRUE(PumpUntil([&] { return d.IndexComplete(); }, kBound));
    const TimeIndex& index = *d.CurrentIndex();
    ASSERT_TRUE(t.ByTime());
    ASSERT_EQ(index.gaps.size(), 1u);
    const IndexGap gap = index.gaps[0];
    const std::int64_t t0 = index.earliest;
    EXPECT_GE(gap.to - gap.from, kPause);
    EXPECT_EQ(t.GapRects().size(), 1u);
    EXPECT_EQ(t.Channels(), (std::vector<int>{0, 1, 2, 3}));
    for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(t.StretchRects(lane).size(), 2u) << lane;
    EXPECT_TRUE(t.EndText().endsWith(QStringLiteral("(%1)").arg(skin::TimelineSpanText(index.latest - t0 + 1))))
        << t.EndText().toStdString();
    // The gap is most of the width: 60 of 80 seconds.
    EXPECT_NEAR(double(t.GapRects()[0].width()) / t.LanesRect().width(), double(gap.to - gap.from) / (index.latest - t0 + 1),
                0.03);
    Pump(300);
    Shot(d, "window-whole-recording");

    QTest::mouseClick(d.Button(kIdPause), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, kBound));
    // A click in CH2's lane, in the footage after the gap.
    const std::int64_t target = gap.to + 5;
    QTest::mouseClick(&t, Qt::LeftButton, {}, QPoint(t.XAt(target + 0.5), t.LaneRect(1).center().y()));
    ASSERT_TRUE(LandsAt(d, 1, target));
    EXPECT_EQ(d.Engine().GetState(), 6) << "a jump keeps the pause";
    // The panel shows the time jumped to.
    const DateTime shown = ClockDateTime(SettledTime(d));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text2().startsWith(QString::asprintf("%04d/%02d/%02d %02d:%02d:%02d",
                                      shown.year, shown.month, shown.day, shown.hour, shown.minute, shown.second)); },
                          kBound))
        << d.Panel()->Text2().toStdString();
    // Mark In sits at the time it was set at; Close forgets it with the index.
    d.RunCommand(kCmdMarkIn);
    EXPECT_EQ(t.MarkFromTime(), SettledTime(d));
    EXPECT_EQ(t.MarkToTime(), std::nullopt);
    // A drag that ends before the gap.
    QTest::mousePress(&t, Qt::LeftButton, {}, QPoint(t.XAt(gap.to + 8.5), 4));
    QTest::mouseMove(&t, QPoint(t.XAt(gap.to - 20.5), 4));
    QTest::mouseMove(&t, QPoint(t.XAt(t0 + 7.5), 4));
    QTest::mouseRelease(&t, Qt::LeftButton, {}, QPoint(t.XAt(t0 + 7.5), 4));
    ASSERT_TRUE(LandsAt(d, 0, t0 + 7));

    // The wheel zooms about the pointer; the play line stays on the time.
    const int x = t.XAt(t0 + 7.5);
    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(QPointF(x, 9), t.mapToGlobal(QPointF(x, 9)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&t, &wheel);
    }
    const double whole = index.latest + 1.0 - t0;
    EXPECT_NEAR(t.ViewTo() - t.ViewFrom(), whole / (1.5 * 1.5 * 1.5), 1e-6);
    EXPECT_LE(t.ViewFrom(), t0 + 7.5);
    EXPECT_GE(t.ViewTo(), t0 + 7.5);
    EXPECT_TRUE(t.EndText().contains(QLatin1Char('['))) << "the length shown, not the whole";
    Pump(200);
    Shot(d, "window-zoomed");

    // The tool tip names the time under the pointer.
    const QPoint over(t.XAt(t0 + 9.5), t.LaneRect(0).center().y());
    QHelpEvent help(QEvent::ToolTip, over, t.mapToGlobal(over));
    QApplication::sendEvent(&t, &help);
    ASSERT_TRUE(PumpUntil([] { return QToolTip::isVisible(); }, kBound));
    EXPECT_TRUE(QToolTip::text().startsWith(QString::fromStdString(FormatDateTime(ClockDateTime(t0 + 9))) +
                                            QStringLiteral("  CH1")))
        << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("\nNow: "))) << QToolTip::text().toStdString();
    // Above it, CH1's picture at that time: its colour bars, grey then yellow, along the top.
    auto* thumbnail = qobject_cast<QLabel*>(t.ThumbnailPopup());
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_TRUE(thumbnail->isVisible());
    const QImage small = thumbnail->pixmap().toImage();
    ASSERT_EQ(small.width(), TimelineThumbnails::kWidth);
    const QColor grey = small.pixelColor(10, 5), yellow = small.pixelColor(30, 5);
    EXPECT_TRUE(grey.red() > 150 && std::abs(grey.red() - grey.blue()) < 30) << grey.name().toStdString();
    EXPECT_TRUE(yellow.red() > 150 && yellow.green() > 150 && yellow.blue() < 100) << yellow.name().toStdString();
    EXPECT_LT(thumbnail->geometry().bottom(), t.mapToGlobal(QPoint(0, 0)).y()) << "above the timeline";
    {
        // The window with its tip drawn over it, as the user sees them.
        QImage picture = d.grab().toImage();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (w->inherits("QTipLabel") || w == thumbnail)) {
                QPainter p(&picture);
                p.drawPixmap(d.mapFromGlobal(w->pos()), w->grab());
            }
        Shot(picture, "window-tooltip");
    }
    // Over the gap there is no picture.
    t.ShowWhole();
    const QPoint inFootage(t.XAt(t0 + 5.5), t.LaneRect(0).center().y());
    QHelpEvent helpFootage(QEvent::ToolTip, inFootage, t.mapToGlobal(inFootage));
    QApplication::sendEvent(&t, &helpFootage);
    EXPECT_TRUE(thumbnail->isVisible());
    const QPoint inGap(t.XAt(gap.from + 20.5), t.LaneRect(0).center().y());
    QHelpEvent helpGap(QEvent::ToolTip, inGap, t.mapToGlobal(inGap));
    QApplication::sendEvent(&t, &helpGap);
    EXPECT_FALSE(thumbnail->isVisible());
    QToolTip::hideText();
    t.ShowWhole();

    // Ctrl+G: "+1m12s" after the start is in the footage after the gap.
    test::ModalDriver driver;
    driver.Then<GoToTimeDialog>([&](GoToTimeDialog& g) {
        EXPECT_EQ(g.windowTitle(), QStringLiteral("Go to Time"));
        g.TimeEdit()->setText(QStringLiteral("+1m12s"));
        Pump(100);
        Shot(g, "go-to-time-dialog");
        QTest::keyClick(g.TimeEdit(), Qt::Key_Return);
    });
    QTest::keyClick(&d, Qt::Key_G, Qt::ControlModifier);
    ASSERT_TRUE(PumpUntil([&] { return driver.Done(); }, kBound));
    ASSERT_TRUE(LandsAt(d, 0, t0 + 72));

    // Over the gap and back, and to the ends.
    QTest::keyClick(&d, Qt::Key_Left, Qt::ControlModifier);
    ASSERT_TRUE(LandsAt(d, 0, gap.from)) << "Previous Gap: the footage before it";
    QTest::keyClick(&d, Qt::Key_Right, Qt::ControlModifier);
    ASSERT_TRUE(LandsAt(d, 0, gap.to)) << "Next Gap: the footage after it";
    QTest::keyClick(&d, Qt::Key_End, Qt::ControlModifier);
    ASSERT_TRUE(LandsAt(d, 0, index.latest));
    QTest::keyClick(&d, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_TRUE(LandsAt(d, 0, t0));
    EXPECT_TRUE(messages_.empty());

    // Closing forgets the index; the timeline is the empty slider again.
    d.RunCommand(kCmdCloseRecording);
    EXPECT_EQ(d.CurrentIndex(), nullptr);
    EXPECT_FALSE(t.ByTime());
    EXPECT_EQ(t.MarkFromTime(), std::nullopt);
    EXPECT_FALSE(d.StateOf(kCmdGoToTime).enabled);
}

}  // namespace
}  // namespace kestrel::app

namespace kestrel::app {
namespace {

class TimelineClose : public WindowTest {};

TEST_F(TimelineClose, ClosingWhileTheIndexIsBuiltDropsItAndWhatItHadPosted) {
    // Long enough that the index thread has told something before the close.
    const std::string& path = test::SynthesisedRecording("LONG.KSR", "--channels 4 --seconds 120 --no-audio");
    MainDialog& d = Start({path});
    ASSERT_TRUE(d.Engine().IsSourceOpen());
    // The index thread runs on and posts while this thread handles no events.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.RunCommand(kCmdCloseRecording);
    EXPECT_EQ(d.CurrentIndex(), nullptr);
    // Whatever the stopped thread had queued arrives now and must change nothing.
    Pump(500);
    EXPECT_EQ(d.CurrentIndex(), nullptr);
    EXPECT_FALSE(d.TimelineControl()->ByTime());
    EXPECT_FALSE(d.StateOf(kCmdGoToTime).enabled);
    // Opened again, it is indexed whole.
    d.OpenRecording(path);
    ASSERT_TRUE(PumpUntil([&] { return d.IndexComplete(); }, kBound));
    EXPECT_TRUE(d.TimelineControl()->ByTime());
    EXPECT_GE(d.CurrentIndex()->latest - d.CurrentIndex()->earliest, 118);
    EXPECT_TRUE(d.StateOf(kCmdGoToTime).enabled);
}

}  // namespace
}  // namespace kestrel::app
