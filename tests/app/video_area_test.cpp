// The main window's video area on a real X server (Mesa's software
// rasteriser for the accelerated path), on both drawing paths: after a drag of
// the resize corner, a maximise and a restore the screen shows every pane laid
// out over the new area and goes on with new pictures; a right-click over the
// pictures opens the context menu; a recording dropped on the pictures opens.
// Input goes to the window the pointer is over, as the window system would
// deliver it: on the accelerated path that is the GL window over the video
// widget. OnScreenArea.UnderAVirtualDisplay starts the server and runs the
// OnScreen tests of this binary in a child process on it; run directly, they
// skip.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/commands.h"
#include "app/virtual_display.h"
#include "app/window_fixture.h"
#include "gui/qt/video_widget.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::PumpUntil;

constexpr const char* kUnderX = "KESTREL_APP_UNDER_X";

bool UnderX() { return std::getenv(kUnderX) != nullptr; }

TEST(OnScreenArea, UnderAVirtualDisplay) {
    if (UnderX()) GTEST_SKIP() << "already the child";
    if (!test::HaveTool("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt)";
    test::VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual X server could be started";
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string command = "env DISPLAY=" + display.Name() + " " + kUnderX +
                                "=1 QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 " + test::ShellQuote(exe) +
                                " --gtest_filter='OnScreen/*'";
    const test::CommandResult r = test::RunCommand(command);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out;
}

// Saved as PNG under $KESTREL_APP_SHOTS, when it is set.
void Keep(const QImage& shot, const std::string& name) {
    const QByteArray dir = qgetenv("KESTREL_APP_SHOTS");
    if (dir.isEmpty()) return;
    std::filesystem::create_directories(dir.toStdString());
    shot.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png");
}

// The innermost window at a point of the screen: the one the window system gives the input to.
QWindow* WindowAt(const QPoint& global) {
    QWindow* found = nullptr;
    int foundDepth = -1;
    for (QWindow* w : QGuiApplication::allWindows()) {
        if (!w->isVisible() || !QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(global)) continue;
        int depth = 0;
        for (QWindow* p = w->parent(); p; p = p->parent()) ++depth;
        if (depth > foundDepth) {
            found = w;
            foundDepth = depth;
        }
    }
    return found;
}

// The largest difference of one colour component between the two images (same size).
int MaxDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            worst = std::max({worst, std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                              std::abs(qBlue(pa[x]) - qBlue(pb[x]))});
        }
    }
    return worst;
}

class OnScreen : public WindowTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Accelerated() const { return GetParam(); }
    std::string Tag(const std::string& what) const {
        return std::string(Accelerated() ? "accelerated-" : "software-") + what;
    }
    // The main window playing a 4-channel recording on the path asked for, all four panes drawn.
    MainDialog& StartPlaying() {
        WriteSettings(Accelerated() ? "Use DDraw=1\n" : "Use DDraw=0\n");
        MainDialog& d = Start({Recording()});
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
        VideoWindow& window = d.Engine().GetVideoWindow();
        EXPECT_TRUE(PumpUntil(
            [&] {
                for (int ch = 0; ch < 4; ++ch)
                    if (!window.HasPicture(ch)) return false;
                return d.Video()->UsesAcceleratedPath() == Accelerated();
            },
            30000))
            << "accelerated: " << d.Video()->UsesAcceleratedPath();
        return d;
    }
    static const std::string& Recording() {
        return test::SynthesisedRecording("AREA.KSR", "--channels 4 --seconds 60");
    }
    // What the X server shows of the video area.
    static QImage ScreenOfVideo(MainDialog& d) {
        const QRect area(d.Video()->mapTo(&d, QPoint(0, 0)), d.Video()->size());
        return d.screen()
            ->grabWindow(d.winId(), area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
    // The screen shows the whole video area as the window draws it: each pane laid out over the
    // area's size, nothing left of an earlier size.
    void ExpectScreenIsTheVideoArea(MainDialog& d, const std::string& step) {
        SCOPED_TRACE(step);
        const QSize area = d.Video()->size();
        EXPECT_EQ(area, QSize(d.width() - 5, d.height() - 102));
        const VideoWindow& window = d.Engine().GetVideoWindow();
        EXPECT_EQ(window.GetPaneRect(3).right, area.width());
        EXPECT_EQ(window.GetPaneRect(3).bottom, area.height());
        // Paused, so that what the window drew and what the screen shows are the same pictures.
        d.Engine().Pause();
        EXPECT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, 10000));
        test::Pump(200);
        QImage drawn;
        QImage screen;
        const bool same = PumpUntil(
            [&] {
                drawn = d.Video()->GrabPicture().convertToFormat(QImage::Format_RGB32);
                screen = ScreenOfVideo(d);
                return drawn.size() == area && screen.size() == area && MaxDifference(drawn, screen) <= 2;
            },
            20000);
        Keep(screen, Tag(step));
        ASSERT_EQ(drawn.size(), area);
        ASSERT_EQ(screen.size(), area);
        EXPECT_TRUE(same) << "largest difference " << MaxDifference(drawn, screen);
        EXPECT_EQ(d.Video()->UsesAcceleratedPath(), Accelerated());
        // Playing again, the screen goes on with new pictures (it once froze after a maximise).
        d.Engine().Play(1);
        EXPECT_TRUE(PumpUntil([&] { return MaxDifference(ScreenOfVideo(d), screen) > 16; }, 20000));
    }
};

TEST_P(OnScreen, ResizeMaximiseAndRestoreFillTheNewVideoArea) {
    if (!UnderX()) GTEST_SKIP() << "runs under the virtual X server";
    MainDialog& d = StartPlaying();
    // In the screen's corner, so that the grown window stays on the screen.
    d.move(d.screen()->availableGeometry().topLeft());
    test::Pump(200);
    ExpectScreenIsTheVideoArea(d, "start");
    // The resize corner dragged 260 x 150 further.
    const QPoint corner(d.width() - 4, d.height() - 4);
    QTest::mousePress(&d, Qt::LeftButton, {}, corner);
    for (const QPoint step : {QPoint(100, 50), QPoint(260, 150)}) {
        QMouseEvent move(QEvent::MouseMove, QPointF(corner + step), d.mapToGlobal(QPointF(corner + step)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&d, &move);
        test::Pump(100);
    }
    QTest::mouseRelease(&d, Qt::LeftButton, {}, corner + QPoint(260, 150));
    EXPECT_EQ(d.size(), QSize(645 + 260, 550 + 150));
    ExpectScreenIsTheVideoArea(d, "corner-drag");
    // Maximise and restore: a double-click on the frame, then the menu's commands.
    const QRect normal = d.geometry();
    const QRect whole = d.screen()->availableGeometry();
    const auto doubleClick = [&d] { QTest::mouseDClick(&d, Qt::LeftButton, {}, QPoint(450, 10)); };
    struct Step {
        const char* name;
        std::function<void()> act;
        QRect geometry;
    };
    for (const Step& step : {Step{"maximised", doubleClick, whole}, Step{"restored", doubleClick, normal},
                             Step{"menu-maximize", [&d] { d.RunCommand(kCmdMaximize); }, whole},
                             Step{"menu-normal", [&d] { d.RunCommand(kCmdNormal); }, normal}}) {
        step.act();
        EXPECT_EQ(d.geometry(), step.geometry) << step.name;
        ExpectScreenIsTheVideoArea(d, step.name);
    }
}

TEST_P(OnScreen, ARightClickOverThePicturesOpensTheContextMenu) {
    if (!UnderX()) GTEST_SKIP() << "runs under the virtual X server";
    MainDialog& d = StartPlaying();
    QMenu* menu = d.ContextMenu(kModePlayer);
    ASSERT_NE(menu, nullptr);
    const QPoint global = d.Video()->mapToGlobal(QPoint(200, 150));
    QWindow* target = WindowAt(global);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::RightButton, {}, target->mapFromGlobal(global));
    EXPECT_TRUE(PumpUntil([&] { return menu->isVisible(); }, 5000));
    test::Pump(300);
    Keep(d.screen()->grabWindow(0).toImage(), Tag("context-menu"));
    menu->hide();
}

TEST_P(OnScreen, ARecordingDroppedOnThePicturesOpens) {
    if (!UnderX()) GTEST_SKIP() << "runs under the virtual X server";
    MainDialog& d = StartPlaying();
    const std::string other = test::SynthesisedRecording("DROPPED.KSR", "--channels 4 --seconds 8");
    const QPoint global = d.Video()->mapToGlobal(QPoint(300, 200));
    QWindow* target = WindowAt(global);
    ASSERT_NE(target, nullptr);
    const QPointF at = target->mapFromGlobal(QPointF(global));
    // What the window system's drop delivers to the window under the pointer.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(other))});
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(d.Engine().GetSourcePath(), other);
    EXPECT_EQ(d.Title()->Text(), QString::fromStdString(other));
    EXPECT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, 20000));
    test::Pump(500);
    Keep(d.screen()->grabWindow(d.winId()).toImage(), Tag("after-drop"));
}

INSTANTIATE_TEST_SUITE_P(OnScreen, OnScreen, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Accelerated" : "Software");
                         });

}  // namespace
}  // namespace kestrel::app
