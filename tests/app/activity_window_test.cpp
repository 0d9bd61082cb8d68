// The activity search and the bookmarks in the real window: a region drawn
// with Shift+drag on a recording with people crossing it at known seconds, the
// channel's activity lane filled by the search, "Next Activity" / "Previous
// Activity" landing on the crossings, and bookmarks kept across a restart.
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <ctime>
#include <optional>

#include "app/bookmark_dialog.h"
#include "app/window_fixture.h"
#include "encode/synth.h"
#include "encode/test_picture.h"
#include "gui/qt/video_widget.h"
#include "recording/block_time.h"
#include "recording/recording_notes.h"
#include "recording/time_text.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::Pump;
using test::PumpUntil;

constexpr int kBound = 30000;
// The region: 100 x 100 pixels in the middle of the picture.
constexpr int kRegionX = 300, kRegionY = 60, kRegionSide = 100;

class ActivityWindow : public WindowTest {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedData_ = data;
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        WindowTest::SetUp();
        // Two people cross the region on CH1: inside it from about 8.9 to 11.1 s and from
        // 20.9 to 23.1 s; CH2 stays still. Key frames twice a second.
        SynthOptions o;
        o.channels = 2;
        o.seconds = 30;
        o.audio = false;
        o.fps = 15;
        o.keyInterval = 8;
        SynthPlan plan;
        std::string error;
        ASSERT_TRUE(PlanSynthesis(o, &plan, &error)) << error;
        const double pps = plan.picturesPerSecond;
        ActivityScene scene;
        for (double start : {8.0, 20.0}) {
            SceneWalker w;
            w.fromFrame = static_cast<int>(std::lround(start * pps));
            w.toFrame = static_cast<int>(std::lround((start + 4) * pps));
            w.x0 = 200;
            w.x1 = 460;
            w.y0 = w.y1 = 70;
            scene.walkers.push_back(w);
        }
        o.draw = [scene](int channel, int frame, int w, int h, std::uint8_t* picture) {
            ActivityScene s = scene;
            if (channel != 0) s.walkers.clear();
            DrawActivityScene(s, channel, frame, w, h, picture);
        };
        ASSERT_TRUE(SynthesizeRecording(path_.string(), o, &error)) << error;
    }
    void TearDown() override {
        WindowTest::TearDown();
        if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
        if (savedData_) ::setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    MainDialog& StartOnRecording() {
        MainDialog& d = Start({path_.string()});
        EXPECT_TRUE(PumpUntil([&] { return d.IndexComplete(); }, kBound));
        return d;
    }
    // The engine's time on the recorder's clock once it is in [from, to].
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
    std::int64_t EngineTime(MainDialog& d) {
        DateTime t;
        return d.Engine().QueryCurrentTime(t) ? ClockSeconds(t) : -1;
    }
    // A picture point of channel's pane in widget coordinates.
    static QPoint OnPane(MainDialog& d, int channel, int x, int y) {
        const VideoWindow& w = d.Video()->Window();
        const PaneRect pane = w.GetPaneRect(channel);
        const int pw = w.GetPictureWidth(channel) > 0 ? w.GetPictureWidth(channel) : 640;
        const int ph = w.GetPictureHeight(channel) > 0 ? w.GetPictureHeight(channel) : 224;
        return QPoint(pane.left + x * pane.Width() / pw, pane.top + y * pane.Height() / ph);
    }
    static void Shot(const QImage& picture, const std::string& name) {
        const char* folder = std::getenv("KESTREL_SHOT_DIR");
        if (folder && *folder) picture.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
    static void Shot(QWidget& w, const std::string& name) { Shot(w.grab().toImage(), name); }

    fs::path path_ = dir_ / "STREET.KSR";
    std::optional<std::string> savedTz_, savedData_;
};

TEST_F(ActivityWindow, ShiftDragSetsTheRegionTheLaneFillsAndNextActivityLandsOnTheCrossings) {
    MainDialog& d = StartOnRecording();
    gui::VideoWidget& video = *d.Video();
    ASSERT_TRUE(PumpUntil([&] { return video.Window().HasPicture(0); }, kBound));
    const QPoint from = OnPane(d, 0, kRegionX, kRegionY), to = OnPane(d, 0, kRegionX + kRegionSide, kRegionY + kRegionSide);

    // A plain drag is the window's own: no region.
    QTest::mousePress(&video, Qt::LeftButton, {}, from);
    QTest::mouseRelease(&video, Qt::LeftButton, {}, to);
    EXPECT_FALSE(d.ActivityRegion(0));
    EXPECT_FALSE(d.Video()->Region(0));

    QTest::mousePress(&video, Qt::LeftButton, Qt::ShiftModifier, from);
    QTest::mouseRelease(&video, Qt::LeftButton, Qt::ShiftModifier, to);
    const auto region = d.ActivityRegion(0);
    ASSERT_TRUE(region);
    // Within the rounding of a pane smaller than the picture.
    EXPECT_NEAR(region->x, kRegionX, 3);
    EXPECT_NEAR(region->y, kRegionY, 3);
    EXPECT_NEAR(region->width, kRegionSide, 4);
    EXPECT_NEAR(region->height, kRegionSide, 4);
    EXPECT_FALSE(d.ActivityRegion(1));
    // The outline sits where the drag went, on CH1's pane only.
    const QRect outline = video.PictureRectOnPane(0, *video.Region(0));
    EXPECT_LE((outline.topLeft() - from).manhattanLength(), 3);
    EXPECT_LE((outline.bottomRight() - to).manhattanLength(), 4);
    Pump(50);
    const QImage picture = video.grab().toImage();
    Shot(picture, "activity-region-outline");
    EXPECT_EQ(picture.pixelColor(outline.left() + 1, outline.center().y()), QColor(255, 196, 48));
    EXPECT_NE(picture.pixelColor(outline.center()), QColor(255, 196, 48));

    // In the single split the outline follows CH1's pane to the whole video area.
    d.RunCommand(kIdSplit1);
    ASSERT_TRUE(PumpUntil([&] { return !video.Window().IsVisible(1); }, kBound));
    const QRect whole = video.PictureRectOnPane(0, *video.Region(0));
    EXPECT_NEAR(whole.width(), outline.width() * 2, 4);
    EXPECT_NEAR(whole.height(), outline.height() * 2, 4);
    Pump(50);
    Shot(video, "activity-region-split1");
    EXPECT_EQ(video.grab().toImage().pixelColor(whole.left() + 1, whole.center().y()), QColor(255, 196, 48));
    d.RunCommand(kIdSplit4);

    // The search fills CH1's activity lane with the two crossings.
    ASSERT_TRUE(PumpUntil([&] { return !d.ActivitySearching(0); }, kBound));
    const std::int64_t t0 = d.CurrentIndex()->earliest;
    const std::vector<ActivityEvent>& found = d.ActivityFound(0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0].from - t0, 8.9, 1.0);
    EXPECT_NEAR(found[1].from - t0, 20.9, 1.0);
    skin::Timeline& t = *d.TimelineControl();
    t.ShowWhole();
    ASSERT_FALSE(t.Channels().empty());
    ASSERT_EQ(t.Channels().front(), 0);
    const std::vector<QRect> lane = t.ActivityRects(0);
    ASSERT_EQ(lane.size(), 2u);
    EXPECT_NEAR(lane[0].left(), t.XAt(found[0].from), 1);
    EXPECT_NEAR(lane[1].left(), t.XAt(found[1].from), 1);
    EXPECT_TRUE(t.ActivityLaneRect(0).contains(lane[0]));
    EXPECT_TRUE(t.ActivityLaneRect(1).isEmpty()) << "CH2 has no region";
    Shot(t, "activity-lane");
    Shot(d, "activity-window");

    // From the start: the first crossing, then the second, then back to the first.
    ASSERT_TRUE(d.JumpToTime(t0, 0));
    ASSERT_TRUE(LandsIn(d, t0, t0 + 1));
    const auto landsOn = [&](const ActivityEvent& e) {
        const bool ok = LandsIn(d, static_cast<std::int64_t>(std::floor(e.from)) - 1,
                                static_cast<std::int64_t>(std::ceil(e.from)));
        return ok && std::abs(static_cast<double>(EngineTime(d)) - e.from) <= 1.0;
    };
    d.RunCommand(kCmdNextActivity);
    EXPECT_TRUE(landsOn(found[0])) << "at " << EngineTime(d) - t0;
    d.RunCommand(kCmdNextActivity);
    EXPECT_TRUE(landsOn(found[1])) << "at " << EngineTime(d) - t0;
    d.RunCommand(kCmdPreviousActivity);
    EXPECT_TRUE(landsOn(found[0])) << "at " << EngineTime(d) - t0;
    // The keys do the same.
    QTest::keyClick(&d, Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(landsOn(found[1])) << "at " << EngineTime(d) - t0;

    // Kept for the recording: the next window outlines it and searches again.
    d.Shutdown();
    MainDialog& again = StartOnRecording();
    ASSERT_EQ(again.ActivityRegion(0), region);
    EXPECT_EQ(again.Video()->Region(0), QRect(region->x, region->y, region->width, region->height));
    ASSERT_TRUE(PumpUntil([&] { return !again.ActivitySearching(0) && again.ActivityFound(0).size() == 2; }, kBound));
}

TEST_F(ActivityWindow, ABookmarkIsKeptAcrossARestartAndJumpedToFromTheList) {
    MainDialog& d = StartOnRecording();
    const std::int64_t t0 = d.CurrentIndex()->earliest;
    ASSERT_TRUE(d.JumpToTime(t0 + 17, 0));
    ASSERT_TRUE(LandsIn(d, t0 + 16, t0 + 17));
    const std::int64_t at = EngineTime(d);
    ASSERT_TRUE(d.AddBookmark("gate\topened"));
    ASSERT_TRUE(d.JumpToTime(t0 + 3, 0));
    ASSERT_TRUE(LandsIn(d, t0 + 2, t0 + 3));
    ASSERT_TRUE(d.AddBookmark(""));
    ASSERT_EQ(d.Bookmarks().size(), 2u);
    EXPECT_EQ(d.Bookmarks()[0].time, EngineTime(d)) << "in time order";

    d.Shutdown();
    MainDialog& again = StartOnRecording();
    ASSERT_EQ(again.Bookmarks().size(), 2u);
    EXPECT_EQ(again.Bookmarks()[1].time, at);
    EXPECT_EQ(again.Bookmarks()[1].note, "gate opened") << "a tab would split the kept line";
    EXPECT_EQ(again.Bookmarks()[1].channel, 0);

    // The list: a double-click jumps there and closes it; Delete removes one for good.
    std::optional<std::size_t> jumped;
    BookmarksDialog list(
        again.Bookmarks(), [&](std::size_t i) { jumped = i; }, [&](std::size_t i) { again.RemoveBookmark(i); },
        &again);
    list.show();
    ASSERT_EQ(list.List()->count(), 2);
    EXPECT_EQ(list.List()->item(1)->text(),
              QString::fromStdString(FormatDateTime(ClockDateTime(at))) + QStringLiteral("  CH1  gate opened"));
    Pump(50);
    Shot(list, "bookmark-list");
    QListWidgetItem* item = list.List()->item(1);
    // A double-click as a hand makes one: a press and release, then the second press.
    QTest::mouseClick(list.List()->viewport(), Qt::LeftButton, {}, list.List()->visualItemRect(item).center());
    QTest::mouseDClick(list.List()->viewport(), Qt::LeftButton, {}, list.List()->visualItemRect(item).center());
    ASSERT_EQ(jumped, std::optional<std::size_t>(1));
    EXPECT_FALSE(list.isVisible());
    ASSERT_TRUE(again.JumpToBookmark(*jumped));
    EXPECT_TRUE(LandsIn(again, at - 1, at));

    BookmarksDialog second(again.Bookmarks(), [](std::size_t) {}, [&](std::size_t i) { again.RemoveBookmark(i); },
                           &again);
    second.List()->setCurrentRow(0);
    second.DeleteButton()->click();
    EXPECT_EQ(second.List()->count(), 1);
    ASSERT_EQ(again.Bookmarks().size(), 1u);
    EXPECT_EQ(LoadBookmarks(path_.string()), again.Bookmarks());
}

}  // namespace
}  // namespace kestrel::app
