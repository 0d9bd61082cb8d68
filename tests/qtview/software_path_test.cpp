// The software path under Qt's offscreen platform: pictures converted to the
// bottom-up bitmap and stretched into their panes, black panes, the
// background, labels, the repaint from the worker thread, and the quiet
// fall-back where no OpenGL context can be made.
#include <gtest/gtest.h>

#include <QEvent>

#include "gui/qt/gl_view.h"
#include "widget_rig.h"

namespace kestrel::test {
namespace {

constexpr QRgb kTextColour = qRgb(255, 255, 128);
constexpr QRgb kOutlineColour = qRgb(5, 5, 5);

// The right-most column of label text colour in a pane's label band; -1 when none.
int LabelExtent(const QImage& shot, const QRect& pane) {
    int right = -1;
    const QRect band = kLabelArea.translated(pane.topLeft()).intersected(shot.rect());
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            if ((shot.pixel(x, y) & 0xFFFFFF) == (kTextColour & 0xFFFFFF)) right = std::max(right, x - pane.left());
        }
    }
    return right;
}

TEST(SoftwarePath, FourPanesFromTheWorkerMatchTheConvertedPicturesExactly) {
    WidgetRig rig(1280, 448, 4, 4, false);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, true));
    const QImage shot = rig.Shot();
    WidgetRig::Keep(shot, "software-four-panes");
    EXPECT_FALSE(rig.widget->UsesAcceleratedPath());
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(PaneOf(rig.window, ch).size(), QSize(640, 224));
        EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, ch), ExpectedImage(rig.pictures[ch], 640, 224)), 0)
            << "channel " << ch;
    }
}

TEST(SoftwarePath, StretchedPanesHalfPicturesAndBlackPanes) {
    WidgetRig rig(641, 449, 4, 4, false);
    ASSERT_TRUE(rig.Present(0, 640, 224));
    ASSERT_TRUE(rig.Present(1, 320, 224));  // a dual picture's half
    ASSERT_TRUE(rig.Present(3, 640, 272));
    const QImage shot = rig.Shot();
    EXPECT_EQ(PaneOf(rig.window, 0), QRect(0, 0, 321, 225));
    EXPECT_EQ(PaneOf(rig.window, 3), QRect(321, 225, 320, 224));
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224), {}, 2), 0);
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 1), ExpectedImage(rig.pictures[1], 320, 224), {}, 2), 0);
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 3), ExpectedImage(rig.pictures[3], 640, 272), {}, 2), 0);
    // Channel 2 has no picture: its pane is black.
    const QRect empty = PaneOf(rig.window, 2);
    EXPECT_EQ(CountColour(shot, empty, qRgb(0, 0, 0)), empty.width() * empty.height());

    // Refused pictures change nothing.
    EXPECT_FALSE(rig.window.PresentFrame(2, {}, rig.pictures[0].data(), 704, 224));
    EXPECT_FALSE(rig.window.PresentFrame(4, {}, rig.pictures[0].data(), 640, 224));

    rig.window.ClearAll();
    const QImage cleared = rig.Shot();
    for (int ch = 0; ch < 4; ++ch) {
        const QRect pane = PaneOf(rig.window, ch);
        EXPECT_EQ(CountColour(cleared, pane, qRgb(0, 0, 0)), pane.width() * pane.height()) << ch;
    }
}

TEST(SoftwarePath, EmptySlotsOfTheLastPageShowTheBackground) {
    WidgetRig rig(640, 448, 16, 9, false);
    ASSERT_TRUE(rig.window.SetSplit(9, 1));
    ASSERT_TRUE(rig.Present(9));
    const QImage shot = rig.Shot();
    WidgetRig::Keep(shot, "software-split9-page1");
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 9), ExpectedImage(rig.pictures[9], 640, 224), {}, 2), 0);
    const QRect pictureless = PaneOf(rig.window, 10);
    EXPECT_EQ(CountColour(shot, pictureless, qRgb(0, 0, 0)), pictureless.width() * pictureless.height());
    // Slots 8 and 9 of page 1 (right of channel 15's pane) have no channel.
    const QRect free(214, 299, 640 - 214, 448 - 299);
    EXPECT_EQ(CountColour(shot, free, qRgb(10, 10, 10)), free.width() * free.height());
}

TEST(SoftwarePath, LabelsByModeAndTimeSetting) {
    WidgetRig rig(1280, 448, 4, 4, false);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, false, LabelStamp()));
    EXPECT_EQ(LabelExtent(rig.Shot(), PaneOf(rig.window, 0)), -1) << "labels are off until the mode enables them";

    rig.window.SetOsdEnabled(true);
    rig.window.RepaintAll();
    const QImage shot = rig.Shot();
    WidgetRig::Keep(shot, "software-labels");
    for (int ch = 0; ch < 4; ++ch) {
        const QRect pane = PaneOf(rig.window, ch);
        const QRect band = kLabelArea.translated(pane.topLeft());
        EXPECT_GT(CountColour(shot, band, kTextColour), 40) << ch;
        EXPECT_GT(CountColour(shot, band, kOutlineColour), 40) << ch;
        // Channel name and stamp: well over a hundred pixels long, starting at left + 4.
        EXPECT_GT(LabelExtent(shot, pane), 120) << ch;
        // Outside the label the picture is untouched.
        EXPECT_EQ(MaxDifference(shot, pane, ExpectedImage(rig.pictures[ch], 640, 224), band), 0) << ch;
    }

    rig.window.SetShowTime(false);
    rig.window.RepaintAll();
    const int nameOnly = LabelExtent(rig.Shot(), PaneOf(rig.window, 1));
    EXPECT_GT(nameOnly, 10);
    EXPECT_LT(nameOnly, 60);

    // A channel without a picture carries its name on a black pane.
    rig.window.SetShowTime(true);
    rig.window.ClearAll();
    const QImage cleared = rig.Shot();
    const int bare = LabelExtent(cleared, PaneOf(rig.window, 2));
    EXPECT_GT(bare, 10);
    EXPECT_LT(bare, 60);

    rig.window.SetOsdEnabled(false);  // client mode
    rig.window.RepaintAll();
    EXPECT_EQ(LabelExtent(rig.Shot(), PaneOf(rig.window, 0)), -1);
}

TEST(SoftwarePath, NoOpenGlMeansSoftwareWithoutAWord) {
    if (gui::OpenGlAvailable()) GTEST_SKIP() << "this platform makes GL contexts";
    WidgetRig rig(1280, 448, 4, 4, true);
    ASSERT_TRUE(rig.Present(0));
    const QImage shot = rig.Shot();
    EXPECT_FALSE(rig.widget->UsesAcceleratedPath());
    EXPECT_TRUE(rig.messages.isEmpty());
    EXPECT_TRUE(rig.widget->lastError().isEmpty());
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224)), 0);
}

TEST(SoftwarePath, RepaintsFromTheWorkerAreCoalesced) {
    WidgetRig rig(1280, 448, 4, 4, false);
    int paints = 0;
    struct Counter : QObject {
        int* n;
        explicit Counter(int* c) : n(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++*n;
            return false;
        }
    } counter(&paints);
    rig.widget->installEventFilter(&counter);
    // Many pictures before the GUI thread runs: one queued repaint serves them all.
    for (int round = 0; round < 25; ++round) {
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, true));
    }
    Settle();
    EXPECT_GE(paints, 1);
    EXPECT_LE(paints, 3);
    const QImage shot = rig.Shot();
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 2), ExpectedImage(rig.pictures[2], 640, 224)), 0);
}

}  // namespace
}  // namespace kestrel::test
