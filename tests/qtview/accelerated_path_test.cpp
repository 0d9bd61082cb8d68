// The accelerated path under a virtual X server with Mesa's software
// rasteriser, and the software path drawing into a real window's backing
// store. XServer.DrawingTestsUnderAVirtualDisplay starts the server and runs
// the GlPath and XSoftwarePath tests of this binary in a child process on it;
// run directly (without that server) those tests skip.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QTest>
#include <QWindow>
#include <QPaintEvent>
#include <QPalette>
#include <QPixmap>
#include <QRegion>
#include <QScreen>

#include <cstdlib>
#include <vector>

#include "gui/qt/gl_view.h"
#include "gui/qt/surface_rules.h"
#include "support/test_support.h"
#include "widget_rig.h"

namespace kestrel::test {
namespace {

#define REQUIRE_X()                                                         \
    do {                                                                    \
        if (!UnderVirtualX()) {                                             \
            GTEST_SKIP() << "runs under the virtual X server";              \
        }                                                                   \
    } while (0)

gui::GlView* FindGlView() {
    for (QWindow* w : QGuiApplication::allWindows()) {
        if (auto* view = qobject_cast<gui::GlView*>(w)) return view;
    }
    return nullptr;
}

bool WaitAccelerated(WidgetRig& rig) {
    return WaitUntil([&] { return rig.widget->UsesAcceleratedPath(); }, std::chrono::seconds(30));
}

TEST(XServer, DrawingTestsUnderAVirtualDisplay) {
    if (UnderVirtualX()) GTEST_SKIP() << "already the child";
    VirtualX x;
    ASSERT_TRUE(x.Running()) << "Xvfb did not start";
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string command = "env DISPLAY=:" + std::to_string(x.Display()) + " " + kUnderXVariable +
                                "=1 LIBGL_ALWAYS_SOFTWARE=1 " + ShellQuote(exe) + " --gtest_filter='GlPath.*:GlPath/*:XSoftwarePath.*'";
    const CommandResult r = RunCommand(command);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out;
}

// Mesa's software rasteriser: the panes stretched by the conversion and
// uploaded (chosen by the renderer), and stretched by GL as on a graphics card.
class GlStretch : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { gui::testing::StretchWithGl(false); }
};

TEST_P(GlStretch, FourPanesOnTheAcceleratedPathWithinTolerance) {
    REQUIRE_X();
    EnsureApp();
    ASSERT_TRUE(gui::OpenGlAvailable());
    const bool withGl = GetParam();
    gui::testing::StretchWithGl(withGl);
    WidgetRig rig(1280, 448, 4, 4, true);
    ASSERT_TRUE(WaitAccelerated(rig)) << rig.widget->lastError().toStdString();
    EXPECT_EQ(rig.widget->DisplayPixelFormatCode(), 5);
    const gui::GlView* gl = FindGlView();
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->StretchesOnProcessor(), !withGl);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, true));
    const QImage shot = rig.Shot();
    WidgetRig::Keep(shot, withGl ? "accelerated-four-panes-gl" : "accelerated-four-panes");
    EXPECT_TRUE(rig.messages.isEmpty()) << rig.messages.join(";").toStdString();
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, ch), ExpectedImage(rig.pictures[ch], 640, 224)), 2) << ch;
    }
    // The 32-bit layout leaves each pixel's fourth byte 0; the window's picture stays opaque.
    const QImage raw = rig.widget->GrabPicture();
    int transparent = 0;
    for (int y = 0; y < raw.height(); ++y) {
        for (int x = 0; x < raw.width(); ++x) transparent += qAlpha(raw.pixel(x, y)) != 255;
    }
    EXPECT_EQ(transparent, 0);
    // A stretched layout and a picture size change re-create the video surface and still show.
    rig.widget->resize(641, 449);
    ASSERT_TRUE(rig.Present(1, 320, 224));
    ASSERT_TRUE(rig.Present(2, 640, 272));
    const QImage stretched = rig.Shot();
    EXPECT_TRUE(rig.widget->UsesAcceleratedPath());
    EXPECT_LE(MaxDifference(stretched, PaneOf(rig.window, 1), ExpectedImage(rig.pictures[1], 320, 224), {}, 2), 2);
    EXPECT_LE(MaxDifference(stretched, PaneOf(rig.window, 2), ExpectedImage(rig.pictures[2], 640, 272), {}, 2), 2);
    EXPECT_LE(MaxDifference(stretched, PaneOf(rig.window, 3), ExpectedImage(rig.pictures[3], 640, 224), {}, 2), 2);

    rig.window.ClearAll();
    const QImage cleared = rig.Shot();
    for (int ch = 0; ch < 4; ++ch) {
        const QRect pane = PaneOf(rig.window, ch);
        EXPECT_EQ(CountColour(cleared, pane, qRgb(0, 0, 0)), pane.width() * pane.height()) << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(GlPath, GlStretch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ByGl" : "ByConversion"; });

TEST(GlPath, EveryDisplayLayoutFillsTheVideoSurface) {
    REQUIRE_X();
    struct Case {
        gui::DisplayFormat format;
        int code;
        int tolerance;
    };
    const Case cases[] = {
        {{true, false, 15, 0x7C00}, 1, 8},  {{true, false, 16, 0xF800}, 2, 8}, {{true, false, 16, 0x001F}, 3, 8},
        {{true, false, 24, 0xFF0000}, 4, 1}, {{true, false, 32, 0xFF0000}, 5, 1},
    };
    for (const Case& c : cases) {
        WidgetRig rig(1280, 448, 4, 4, false);
        rig.widget->SetDisplayFormatOverride(c.format);
        rig.window.SetUseDDraw(true);
        ASSERT_TRUE(WaitAccelerated(rig)) << c.code << rig.widget->lastError().toStdString();
        EXPECT_EQ(rig.widget->DisplayPixelFormatCode(), c.code);
        ASSERT_TRUE(rig.Present(0));
        ASSERT_TRUE(rig.Present(3));
        const QImage shot = rig.Shot();
        EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224)), c.tolerance)
            << "code " << c.code;
        EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, 3), ExpectedImage(rig.pictures[3], 640, 224)), c.tolerance)
            << "code " << c.code;
        // Panes that never had a picture keep the back surface's dark grey.
        EXPECT_EQ(shot.pixel(PaneOf(rig.window, 1).center()) & 0xFFFFFF, qRgb(10, 10, 10) & 0xFFFFFF);
    }
}

TEST(GlPath, UnusableDisplayLayoutsFallBackWithTheirTexts) {
    REQUIRE_X();
    struct Case {
        gui::DisplayFormat format;
        const char* text;
    };
    const Case cases[] = {
        {{false, true, 8, 0}, "Not support palette mode."},
        {{true, false, 24, 0x0000FF}, "Unknown pixel format"},
    };
    for (const Case& c : cases) {
        WidgetRig rig(1280, 448, 4, 4, false);
        rig.widget->SetDisplayFormatOverride(c.format);
        rig.window.SetUseDDraw(true);
        ASSERT_TRUE(rig.Present(0));
        ASSERT_TRUE(WaitUntil([&] { return !rig.widget->lastError().isEmpty(); }));
        EXPECT_EQ(rig.widget->lastError().toStdString(), c.text);
        const QImage shot = rig.Shot();
        EXPECT_FALSE(rig.widget->UsesAcceleratedPath());
        EXPECT_TRUE(rig.messages.isEmpty());
        // The software path shows the picture exactly.
        EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224)), 0);
    }
}

TEST(GlPath, AFailedBlitCheckShowsItsMessageOnceAndTheSoftwarePathDraws) {
    REQUIRE_X();
    gui::testing::ForgetBlitCheck();
    gui::testing::FailNextBlitCheck();
    WidgetRig rig(1280, 448, 4, 4, true);
    ASSERT_TRUE(rig.Present(2));
    ASSERT_TRUE(WaitUntil([&] { return !rig.messages.isEmpty(); }));
    Settle();
    EXPECT_EQ(rig.messages, QStringList{"Display error|Your graphic card does not fully support DirectDraw."});
    const QImage shot = rig.Shot();
    EXPECT_FALSE(rig.widget->UsesAcceleratedPath());
    EXPECT_EQ(MaxDifference(shot, PaneOf(rig.window, 2), ExpectedImage(rig.pictures[2], 640, 224)), 0);

    // Asking again sets the surfaces up; the check has compared once and does not run again.
    rig.window.SetUseDDraw(false);
    Settle();
    rig.window.SetUseDDraw(true);
    ASSERT_TRUE(WaitAccelerated(rig)) << rig.widget->lastError().toStdString();
    EXPECT_EQ(rig.messages.size(), 1);
    const QImage again = rig.Shot();
    EXPECT_LE(MaxDifference(again, PaneOf(rig.window, 2), ExpectedImage(rig.pictures[2], 640, 224)), 2);
}

TEST(GlPath, LabelsOnTheAcceleratedPathMatchTheSoftwarePath) {
    REQUIRE_X();
    QImage shots[2];
    for (const bool accelerated : {false, true}) {
        WidgetRig rig(1280, 448, 4, 4, accelerated);
        if (accelerated) {
            ASSERT_TRUE(WaitAccelerated(rig));
        }
        rig.window.SetOsdEnabled(true);
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, true, LabelStamp()));
        shots[accelerated] = rig.Shot();
        EXPECT_EQ(rig.widget->UsesAcceleratedPath(), accelerated);
        WidgetRig::Keep(shots[accelerated], accelerated ? "accelerated-labels" : "software-labels-x");
        const QRect band(4, 2, 240, 20);
        EXPECT_GT(CountColour(shots[accelerated], band, qRgb(255, 255, 128)), 40);
        EXPECT_GT(CountColour(shots[accelerated], band, qRgb(5, 5, 5)), 40);

        rig.window.SetOsdEnabled(false);
        rig.window.RepaintAll();
        EXPECT_EQ(CountColour(rig.Shot(), band, qRgb(255, 255, 128)), 0);
    }
    const QRect band(0, 0, 300, 24);
    int worst = 0;
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            const QRgb a = shots[0].pixel(x, y);
            const QRgb b = shots[1].pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    }
    EXPECT_LE(worst, 3);
}

TEST(GlPath, ANewContextIsALostSurfaceThatIsMadeAgain) {
    REQUIRE_X();
    WidgetRig rig(640, 448, 4, 4, true);
    ASSERT_TRUE(WaitAccelerated(rig));
    ASSERT_TRUE(rig.Present(0));
    // Moving the widget into another top level gives its GL child a new context.
    QMainWindow other;
    other.resize(700, 500);
    other.show();
    rig.widget->setParent(&other);
    rig.widget->setGeometry(0, 0, 640, 448);
    rig.widget->show();
    Settle();
    ASSERT_TRUE(WaitAccelerated(rig)) << rig.widget->lastError().toStdString();
    ASSERT_TRUE(rig.Present(1));
    const QImage shot = rig.Shot();
    EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224), {}, 2), 2);
    EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, 1), ExpectedImage(rig.pictures[1], 640, 224), {}, 2), 2);
    rig.widget->setParent(nullptr);
}

// What a widget was asked to paint.
class PaintRecorder : public QObject {
public:
    QRegion painted;
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(event)->region();
            ++paints;
        }
        return false;
    }
};

// The window's pixels as the X server has them (the widget is a top level).
QImage ScreenCopy(QWidget& widget) {
    QScreen* screen = widget.screen();
    if (!screen) return QImage();
    return screen->grabWindow(widget.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// On a real window the software path samples the bitmap straight into the
// backing store; the capture goes through an image. Both must give the same
// pixels: each pane pixel the picture pixel it falls on, without any margin.
TEST(XSoftwarePath, TheScreenGetsTheCapturedPixelsAndEachPaneTheStretchedPicture) {
    REQUIRE_X();
    for (const QSize size : {QSize(1280, 448), QSize(641, 449), QSize(500, 301)}) {
        SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
        WidgetRig rig(size.width(), size.height(), 4, 4, false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.widget.get()));
        ASSERT_TRUE(rig.Present(0, 640, 224, true));
        ASSERT_TRUE(rig.Present(1, 320, 224, true));
        ASSERT_TRUE(rig.Present(3, 640, 272, true));
        const QImage shot = rig.Shot();
        const QImage screen = ScreenCopy(*rig.widget);
        ASSERT_EQ(screen.size(), size);
        EXPECT_EQ(screen, shot);
        EXPECT_EQ(MaxDifference(screen, PaneOf(rig.window, 0), ExpectedImage(rig.pictures[0], 640, 224)), 0);
        EXPECT_EQ(MaxDifference(screen, PaneOf(rig.window, 1), ExpectedImage(rig.pictures[1], 320, 224)), 0);
        EXPECT_EQ(MaxDifference(screen, PaneOf(rig.window, 3), ExpectedImage(rig.pictures[3], 640, 272)), 0);
        const QRect empty = PaneOf(rig.window, 2);
        EXPECT_EQ(CountColour(screen, empty, qRgb(0, 0, 0)), empty.width() * empty.height());
    }
}

// A new picture repaints its pane only, and the other panes keep their pixels.
TEST(XSoftwarePath, ANewPictureRepaintsOnlyItsPane) {
    REQUIRE_X();
    WidgetRig rig(641, 449, 4, 4, false);
    // The window's first exposure paints everything; it must be over before recording.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.widget.get()));
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, true));
    ASSERT_TRUE(WaitUntil([&] { return rig.widget->Counts().paints > 0; }, std::chrono::seconds(30)));
    Settle();
    PaintRecorder recorder;
    rig.widget->installEventFilter(&recorder);
    ASSERT_TRUE(rig.Present(2, 640, 224, true));
    Settle();
    rig.widget->removeEventFilter(&recorder);
    EXPECT_GE(recorder.paints, 1);
    EXPECT_EQ(recorder.painted, QRegion(PaneOf(rig.window, 2)));
    const QImage screen = ScreenCopy(*rig.widget);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(MaxDifference(screen, PaneOf(rig.window, ch), ExpectedImage(rig.pictures[ch], 640, 224)), 0) << ch;
    }
}

// The accelerated path paints at most once per display refresh: pictures
// that arrive before the next paint share it, and the last of each pane shows.
TEST(GlPath, PicturesBeforeTheNextPaintShareIt) {
    REQUIRE_X();
    WidgetRig rig(640, 448, 4, 4, true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.widget.get()));
    ASSERT_TRUE(WaitAccelerated(rig));
    Settle();
    const gui::VideoWidget::DrawingCounts before = rig.widget->Counts();
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int round = 0; round < 5; ++round) {
        for (int ch = 0; ch < 4; ++ch) pictures.push_back(BlockPicture(ch + 4 * round, 640, 224));
    }
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        ASSERT_TRUE(rig.window.PresentFrame(static_cast<int>(k % 4), {}, pictures[k].data(), 640, 224));
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.widget->Counts().paints > before.paints; }, std::chrono::seconds(30)));
    Settle();
    const gui::VideoWidget::DrawingCounts after = rig.widget->Counts();
    EXPECT_EQ(after.pictures - before.pictures, 20u);
    EXPECT_LE(after.paints - before.paints, 4u);  // one for the pictures; an exposure may add one
    const QImage shot = rig.Shot();
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_LE(MaxDifference(shot, PaneOf(rig.window, ch), ExpectedImage(pictures[16 + ch], 640, 224), {}, 2), 2)
            << ch;
    }
}

// Where the window system copies part of the window to the screen, a paint
// copies only the panes it drew. The screen must still show every pane as the
// back surface has it, labels included, and an exposure must copy everything.
TEST(GlPath, APartialPresentKeepsEveryPaneOnTheScreenAndAnExposureRedrawsAll) {
    REQUIRE_X();
    // Panes narrower than a label with the time.
    WidgetRig rig(320, 240, 4, 4, true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.widget.get()));
    ASSERT_TRUE(WaitAccelerated(rig));
    gui::GlView* gl = FindGlView();
    ASSERT_NE(gl, nullptr);
    ASSERT_TRUE(gl->PresentsPartially()) << "Mesa's GLX lists the copy of a sub buffer";
    // A picture for the channel, and the paint that shows it.
    const auto show = [&](int channel, int seed, const DateTime& stamp = DateTime{}) {
        const std::uint64_t paints = rig.widget->Counts().paints;
        rig.pictures[static_cast<std::size_t>(channel)] = BlockPicture(seed, 640, 224);
        EXPECT_TRUE(
            rig.window.PresentFrame(channel, stamp, rig.pictures[static_cast<std::size_t>(channel)].data(), 640, 224));
        EXPECT_TRUE(WaitUntil([&] { return rig.widget->Counts().paints > paints; }, std::chrono::seconds(30)));
        Settle();
    };
    const auto matchesEveryPane = [&](const QImage& screen) {
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_LE(MaxDifference(screen, PaneOf(rig.window, ch), ExpectedImage(rig.pictures[ch], 640, 224), {}, 2), 2)
                << ch;
        }
    };
    for (int ch = 0; ch < 4; ++ch) show(ch, ch);
    matchesEveryPane(ScreenCopy(*rig.widget));

    // New pictures for panes 2 and 1, one paint each: only those panes are copied.
    const std::uint64_t full = gl->FullPresents();
    const std::uint64_t partial = gl->PartialPresents();
    show(2, 10);
    show(1, 9);
    EXPECT_EQ(gl->FullPresents(), full);
    EXPECT_EQ(gl->PartialPresents(), partial + 2);
    const QImage partly = ScreenCopy(*rig.widget);
    WidgetRig::Keep(partly, "accelerated-partial-present");
    matchesEveryPane(partly);

    // Labels that change with every picture and may reach past their pane:
    // the screen is the back surface, pixel for pixel.
    rig.window.SetOsdEnabled(true);
    rig.window.RepaintAll();
    Settle();
    // The last label drawn runs into the pane on its right, which is not drawn again.
    DateTime stamp = LabelStamp();
    for (int k = 0; k < 7; ++k) {
        stamp.second = k;
        show(k % 4, k + 20, stamp);
    }
    const QImage labelled = ScreenCopy(*rig.widget);
    WidgetRig::Keep(labelled, "accelerated-partial-labels");
    ASSERT_EQ(labelled.size(), rig.widget->size());
    EXPECT_EQ(MaxDifference(labelled, labelled.rect(), rig.Shot()), 0);

    // Another window over the pictures, then gone: the uncovered part is shown again.
    rig.window.SetOsdEnabled(false);
    rig.window.RepaintAll();
    Settle();
    QWidget cover(nullptr, Qt::ToolTip);
    cover.setAutoFillBackground(true);
    QPalette palette = cover.palette();
    palette.setColor(QPalette::Window, Qt::white);
    cover.setPalette(palette);
    cover.setGeometry(QRect(rig.widget->mapToGlobal(QPoint(0, 0)), rig.widget->size()));
    cover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
    Settle();
    const QImage covered = ScreenCopy(*rig.widget);
    EXPECT_GT(CountColour(covered, covered.rect(), qRgb(255, 255, 255)), covered.width() * covered.height() / 2);
    const std::uint64_t fullBeforeExposure = gl->FullPresents();
    cover.hide();
    ASSERT_TRUE(WaitUntil([&] { return gl->FullPresents() > fullBeforeExposure; }, std::chrono::seconds(30)));
    Settle();
    matchesEveryPane(ScreenCopy(*rig.widget));
}

// Without the copy of part of a window every paint swaps the whole window:
// the screen shows every pane all the same.
TEST(GlPath, WithoutPartialPresentsEveryPaintShowsTheWholeWindow) {
    REQUIRE_X();
    gui::testing::SwapWholeWindows(true);
    struct Restore {
        ~Restore() { gui::testing::SwapWholeWindows(false); }
    } restore;
    WidgetRig rig(640, 448, 4, 4, true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.widget.get()));
    ASSERT_TRUE(WaitAccelerated(rig));
    gui::GlView* gl = FindGlView();
    ASSERT_NE(gl, nullptr);
    EXPECT_FALSE(gl->PresentsPartially());
    for (int ch = 0; ch < 4; ++ch) {
        const std::uint64_t paints = rig.widget->Counts().paints;
        ASSERT_TRUE(rig.Present(ch, 640, 224, true));
        ASSERT_TRUE(WaitUntil([&] { return rig.widget->Counts().paints > paints; }, std::chrono::seconds(30)));
    }
    Settle();
    const QImage screen = ScreenCopy(*rig.widget);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_LE(MaxDifference(screen, PaneOf(rig.window, ch), ExpectedImage(rig.pictures[ch], 640, 224), {}, 2), 2)
            << ch;
    }
    EXPECT_EQ(gl->PartialPresents(), 0u);
    EXPECT_GE(gl->FullPresents(), 4u);
}

// The GL window on top of the widget passes the mouse to the core's mouse
// state and the keys on to the widget's parents (the main window's keys).
TEST(GlPath, TheGlWindowPassesMouseAndKeysOn) {
    REQUIRE_X();
    EnsureApp();
    QWidget parent;
    parent.resize(640, 448);
    WidgetRig rig(640, 448, 4, 4, true);
    rig.widget->setParent(&parent);
    rig.widget->setGeometry(0, 0, 640, 448);
    parent.show();
    rig.widget->show();
    ASSERT_TRUE(WaitAccelerated(rig));
    ASSERT_TRUE(rig.Present(0));
    Settle();
    gui::GlView* gl = FindGlView();
    ASSERT_NE(gl, nullptr);
    MouseRemoteState& mouse = rig.window.Mouse();
    QTest::mousePress(gl, Qt::LeftButton, Qt::NoModifier, QPoint(100, 50));
    MouseEvent e;
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 1);
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 50);
    QTest::mouseRelease(gl, Qt::LeftButton, Qt::NoModifier, QPoint(100, 50));
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 0);

    struct KeyRecorder : QObject {
        int escapes = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) ++escapes;
            return false;
        }
    } keys;
    parent.installEventFilter(&keys);
    QTest::keyClick(gl, Qt::Key_Escape);
    parent.removeEventFilter(&keys);
    EXPECT_EQ(keys.escapes, 1);
    rig.widget->setParent(nullptr);
}

}  // namespace
}  // namespace kestrel::test
