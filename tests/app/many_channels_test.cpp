// A 16-channel recording through the main window on the software drawing
// path: split 16, split 9 and its second page, split 4 paged to CH5-CH8 and
// split 1 reached by a double-click. Every visible pane shows, pixel for
// pixel, the forward-decoded picture its label time names, with its own
// channel's label; a still capture holds what the window shows.
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/window_fixture.h"
#include "encode/synth.h"
#include "engine/forward_decode.h"
#include "gui/qt/video_widget.h"
#include "gui/skin/skin_button.h"
#include "qtview/qt_harness.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::PumpUntil;

struct Forward {
    int channel = 0;
    DateTime time;
    QImage image;  // as the conversion shows it
};

std::vector<Forward> ForwardPictures(const std::string& path) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path, false));
    const int format = SynthOptions{}.formatIndex;
    source.SetFormatIndex(format);
    std::vector<Forward> out;
    for (const auto& p : test::DecodeForward(source, format))
        out.push_back({p.channel, p.time, test::ExpectedImage(p.bytes.data(), p.width, p.height)});
    return out;
}

// The pixels of a pane's channel name ("CH12") that the text covers nearly
// whole: the label's pale yellow, at most a little darkened by its outline,
// relative to the pane. The outline keeps the picture under them out, so the
// same name gives the same set in every split.
std::set<std::pair<int, int>> NameGlyphs(const QImage& shot, const QRect& pane) {
    const QRect band(pane.topLeft(), QSize(48, test::kLabelArea.height()));
    std::set<std::pair<int, int>> glyphs;
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            const QRgb c = shot.pixel(x, y);
            if (qRed(c) >= 200 && qGreen(c) >= 200 && qBlue(c) >= 90 && qBlue(c) <= 140 && std::abs(qRed(c) - qGreen(c)) < 8)
                glyphs.insert({x - pane.left(), y - pane.top()});
        }
    }
    return glyphs;
}

class ManyChannels : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        path_ = test::SynthesisedRecording("SIXTEEN.KSR", "--channels 16 --seconds 3 --key-interval 10");
        forward_ = ForwardPictures(path_);
        ASSERT_GT(forward_.size(), 100u);
    }
    static void Keep(const QImage& shot, const std::string& name) {
        const QByteArray dir = qgetenv("KESTREL_APP_SHOTS");
        if (dir.isEmpty()) return;
        std::filesystem::create_directories(dir.toStdString());
        shot.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png");
    }
    QImage Shot() const { return dialog_->Video()->GrabPicture().convertToFormat(QImage::Format_RGB32); }
    const VideoWindow& Window() const { return dialog_->Engine().GetVideoWindow(); }
    // Whether the pane of ch shows, outside its label band, a forward picture of ch with the time it carries.
    bool PaneIsExact(const QImage& shot, int ch) const {
        const DateTime stamp = Window().GetStamp(ch);
        const QRect pane = test::PaneOf(Window(), ch);
        for (const Forward& f : forward_)
            if (f.channel == ch && f.time == stamp &&
                test::MaxDifference(shot, pane, f.image, test::kLabelArea.translated(pane.topLeft())) == 0)
                return true;
        return false;
    }
    std::vector<int> Visible() const {
        std::vector<int> channels;
        for (int ch = 0; ch < Window().GetChannelCount(); ++ch)
            if (Window().IsVisible(ch)) channels.push_back(ch);
        return channels;
    }
    // Every visible pane exact; the panes are where the split puts them. Returns the shot.
    QImage ExpectExactPanes(const std::vector<int>& channels, const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(Visible(), channels);
        QImage shot;
        const bool exact = PumpUntil(
            [&] {
                shot = Shot();
                return std::all_of(channels.begin(), channels.end(), [&](int ch) { return PaneIsExact(shot, ch); });
            },
            10000);
        for (int ch : channels) EXPECT_TRUE(PaneIsExact(shot, ch)) << "CH" << ch + 1;
        EXPECT_TRUE(exact);
        Keep(shot, step);
        return shot;
    }

    std::string path_;
    std::vector<Forward> forward_;
};

std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST_F(ManyChannels, EverySplitAndPageShowsEachChannelsPictureWithItsLabel) {
    MainDialog& d = Start({path_});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_FALSE(d.Video()->UsesAcceleratedPath());
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (Window().GetChannelCount() != 16) return false;
            for (int ch = 0; ch < 16; ++ch)
                if (!Window().HasPicture(ch)) return false;
            return true;
        },
        20000));
    d.Engine().Pause();
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, 10000));
    // The recording brings the buttons of the larger splits, in the row after Split 4.
    ASSERT_TRUE(PumpUntil([&] { return d.Control(kIdSplit16)->isVisible(); }, 5000));
    EXPECT_TRUE(d.Control(kIdSplit9)->isVisible());
    EXPECT_EQ(d.Control(kIdSplit9)->geometry().topLeft(), QPoint(398, 512));
    EXPECT_EQ(d.Control(kIdSplit16)->geometry().topLeft(), QPoint(429, 512));
    EXPECT_EQ(d.Control(kIdPlayerConnect)->geometry().topLeft(), QPoint(468, 512));
    EXPECT_FALSE(d.Control(kIdSplit16)->geometry().intersects(d.Control(kIdPlayerConnect)->geometry()));
    Keep(d.grab().toImage(), "window-16-channels");

    // Split 4 as the player starts it, then its button pages on: CH5-CH8.
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{4, 0}));
    const QImage split4page0 = ExpectExactPanes(Range(0, 4), "split4-page0");
    QTest::mouseClick(d.Button(kIdSplit4), Qt::LeftButton);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{4, 1}));
    const QImage split4page1 = ExpectExactPanes(Range(4, 8), "split4-page1");

    // Split 16 by its button: every channel at once.
    QTest::mouseClick(d.Button(kIdSplit16), Qt::LeftButton);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{16, 0}));
    const QImage split16 = ExpectExactPanes(Range(0, 16), "split16");
    EXPECT_EQ(test::PaneOf(Window(), 15), QRect(480, 336, 160, 112));
    Keep(d.grab().toImage(), "window-split16");

    // Each pane's label is its own channel's: the same text pixels as in the
    // split 4 page that shows the channel, and not the neighbour's.
    for (int ch = 0; ch < 8; ++ch) {
        const QImage& paged = ch < 4 ? split4page0 : split4page1;
        d.Engine().SetSplit(4, ch / 4);  // the panes of the shot taken then
        const auto inPaged = NameGlyphs(paged, test::PaneOf(Window(), ch));
        d.Engine().SetSplit(16, 0);
        const auto inSixteen = NameGlyphs(split16, test::PaneOf(Window(), ch));
        EXPECT_GT(inSixteen.size(), 40u) << "CH" << ch + 1 << " has no label";
        EXPECT_EQ(inSixteen, inPaged) << "CH" << ch + 1;
        const int other = ch ^ 1;
        EXPECT_NE(NameGlyphs(split16, test::PaneOf(Window(), other)), inSixteen) << "CH" << ch + 1;
    }

    // Split 9 by its key, then the same key for its second page (CH10-CH16; two slots stay empty).
    QTest::keyClick(&d, Qt::Key_9, Qt::ControlModifier);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{9, 0}));
    ExpectExactPanes(Range(0, 9), "split9-page0");
    QTest::keyClick(&d, Qt::Key_9, Qt::ControlModifier);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{9, 1}));
    const QImage split9page1 = ExpectExactPanes(Range(9, 16), "split9-page1");
    const QRect emptySlot(427, 299, 213, 149);  // slot 9 of the 3x3 grid
    const QRgb background = split9page1.pixel(emptySlot.topLeft());
    EXPECT_LT(qGray(background), 24);
    EXPECT_EQ(test::CountColour(split9page1, emptySlot, background), emptySlot.width() * emptySlot.height());

    // A still capture holds what the window shows in this page.
    const test::TempDir captures;
    QString written, why;
    ASSERT_TRUE(d.Video()->CaptureStill(QString::fromStdString(captures.path().string()), &written, &why))
        << why.toStdString();
    const QImage still = QImage(written).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(still.size(), split9page1.size());
    EXPECT_EQ(test::MaxDifference(still, still.rect(), Shot()), 0);

    // A double-click on CH14's pane (the middle one of page 1) shows it alone; the next brings page 1 back.
    QWidget* video = d.Video();
    QTest::mouseDClick(video, Qt::LeftButton, {}, QPoint(320, 224));
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetSplit() == SplitState{1, 13}; }, 5000));
    ExpectExactPanes({13}, "split1-ch14");
    QTest::mouseDClick(video, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetSplit() == SplitState{9, 1}; }, 5000));

    // The menu offers the larger splits for this recording; its Split 16 item shows every pane again.
    QMenu* menu = d.ContextMenu(kModePlayer);
    QAction* split16Item = nullptr;
    d.UpdateCommandStates();
    for (QAction* a : menu->actions())
        if (QMenu* sub = a->menu())
            for (QAction* item : sub->actions())
                if (item->data().toInt() == kIdSplit16) split16Item = item;
    ASSERT_NE(split16Item, nullptr);
    EXPECT_TRUE(split16Item->isVisible());
    split16Item->trigger();
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{16, 0}));
}

TEST_F(ManyChannels, AFourChannelRecordingAfterwardsKeepsTodaysFourPanes) {
    MainDialog& d = Start({path_});
    ASSERT_TRUE(PumpUntil([&] { return Window().GetChannelCount() == 16 && d.Control(kIdSplit16)->isVisible(); },
                          20000));
    QTest::keyClick(&d, Qt::Key_6, Qt::ControlModifier);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{16, 0}));
    const std::string& four = test::SynthesisedRecording("FOUR.KSR", "--channels 4 --seconds 2");
    d.OpenRecording(four);
    EXPECT_EQ(Window().GetChannelCount(), 4);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{4, 0}));
    ASSERT_TRUE(PumpUntil([&] { return Window().HasPicture(3); }, 20000));
    ASSERT_TRUE(PumpUntil([&] { return !d.Control(kIdSplit16)->isVisible(); }, 5000));
    EXPECT_FALSE(d.Control(kIdSplit9)->isVisible());
    EXPECT_EQ(d.Control(kIdPlayerConnect)->geometry().topLeft(), QPoint(406, 512));
    EXPECT_EQ(Window().GetChannelCount(), 4);
    // The keys of the larger splits do nothing here.
    QTest::keyClick(&d, Qt::Key_9, Qt::ControlModifier);
    QTest::keyClick(&d, Qt::Key_6, Qt::ControlModifier);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{4, 0}));
    QTest::keyClick(&d, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(d.Engine().GetSplit(), (SplitState{1, 0}));
}

}  // namespace
}  // namespace kestrel::app

namespace kestrel::app {
namespace {

// The timeline follows the split and page over all sixteen channels (not the build's four), and
// summed up it details the pane under the pointer.
TEST_F(ManyChannels, TheTimelineShowsTheChannelsOfEverySplitAndPage) {
    MainDialog& d = Start({path_});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_TRUE(PumpUntil([&] { return Window().GetChannelCount() == 16; }, 20000));
    skin::Timeline& line = *d.TimelineControl();
    const struct {
        SplitState split;
        std::vector<int> lanes;
    } cases[] = {
        {{4, 0}, Range(0, 4)}, {{4, 2}, Range(8, 12)}, {{9, 1}, Range(9, 16)}, {{16, 0}, Range(0, 16)}, {{1, 13}, {13}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(d.Engine().SetSplit(c.split.mode, c.split.page));
        EXPECT_TRUE(PumpUntil([&] { return line.Channels() == c.lanes; }, 5000))
            << "split " << c.split.mode << " page " << c.split.page << ": lane 0 is CH" << line.Channels().front() + 1;
    }
    ASSERT_TRUE(d.Engine().SetSplit(16, 0));
    ASSERT_TRUE(PumpUntil([&] { return line.Summed(); }, 5000));
    // The pointer over CH14's pane (row 4, column 2 of the 4x4 grid).
    QWidget* video = d.Video();
    QCursor::setPos(video->mapToGlobal(QPoint(video->width() * 3 / 8, video->height() * 7 / 8)));
    EXPECT_TRUE(PumpUntil([&] { return line.DetailChannel() == 13; }, 5000)) << "CH" << line.DetailChannel() + 1;
}

}  // namespace
}  // namespace kestrel::app
