// Mouse input into the core's mouse state and split toggle, the queued
// split-toggle notice, still captures (clipboard and BMP file), and the
// widget fed by the real engine playing a synthetic recording.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>

#include "decode/colour.h"
#include "encode/synth.h"
#include "engine/player_engine.h"
#include "support/test_support.h"
#include "widget_rig.h"

namespace kestrel::test {
namespace {

// Puts four bytes together, lowest first, as BMP headers store them: 80 02 00 00 gives 640. Each
// char passes through uint8_t because a signed char of 0x80 or more would widen with its upper
// bits set and spoil the OR. The caller must already have checked that at + 3 lies inside the
// array.
std::uint32_t U32(const QByteArray& b, int at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// Sends one event at a time and takes the state before the next, so each check sees its own event.
// The codes expected are 1 for left down, 2 for right down, 0 for a release and 4 for a right
// double-click. The window size travels with the position.
TEST(VideoWidgetInput, ButtonsAndMovesReachTheMouseState) {
    WidgetRig rig(640, 448, 4, 4, false);
    QWidget* w = rig.widget.get();
    MouseRemoteState& mouse = rig.window.Mouse();
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(100, 50));
    MouseEvent e;
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 1);
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 50);
    EXPECT_EQ(e.width, 640);
    EXPECT_EQ(e.height, 448);
    // A move changes no button, so Qt wants NoButton as the button and the held left one in the
    // buttons set. The state must still report 1, or a drag would look like a release.
    QMouseEvent move(QEvent::MouseMove, QPointF(120, 60), QPointF(120, 60), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 1);
    EXPECT_EQ(e.x, 120);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(130, 70));
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 0);
    QTest::mousePress(w, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 2);
    QTest::mouseRelease(w, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    ASSERT_TRUE(mouse.Take(e));
    EXPECT_EQ(e.button, 0);
    QTest::mouseDClick(w, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
    Settle();
    EXPECT_EQ(mouse.Peek().button, 4);  // the up after a double-click keeps it
}

TEST(VideoWidgetInput, DoubleClickTogglesTheSplitAndNotifiesQueued) {
    WidgetRig rig(640, 448, 4, 4, false);
    // Connected before the first click, and counting at the moment of emission: a count of 0
    // straight after sendEvent shows that the signal waits for the event loop.
    QSignalSpy toggled(rig.widget.get(), &gui::VideoWidget::splitToggled);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch));
    // Channel 2's pane (bottom left) fills the window.
    QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(100, 300), QPointF(100, 300), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(rig.widget.get(), &click);
    EXPECT_EQ(rig.window.GetSplit(), (SplitState{1, 2}));
    EXPECT_EQ(rig.window.Mouse().Peek().button, 3);
    EXPECT_EQ(toggled.count(), 0) << "the notice is posted, not sent";
    ASSERT_TRUE(WaitUntil([&] { return toggled.count() == 1; }));
    const QImage single = rig.Shot();
    // The 224 picture lines are stretched over 448 window rows, two rows to a line. Margin 2
    // leaves out samples within two pixels of a block edge, where the drawing may pick the
    // neighbour, so the rest can be held to an exact match.
    EXPECT_EQ(MaxDifference(single, QRect(0, 0, 640, 448), ExpectedImage(rig.pictures[2], 640, 224), {}, 2), 0);

    // sendEvent takes no ownership, so the event on the stack can be sent again. The same point
    // now lies in the single pane, and the split goes back to four.
    QCoreApplication::sendEvent(rig.widget.get(), &click);
    EXPECT_EQ(rig.window.GetSplit(), (SplitState{4, 0}));
    ASSERT_TRUE(WaitUntil([&] { return toggled.count() == 2; }));
    const QImage four = rig.Shot();
    EXPECT_EQ(MaxDifference(four, PaneOf(rig.window, 3), ExpectedImage(rig.pictures[3], 640, 224), {}, 2), 0);
}

TEST(StillCapture, ClipboardAndBmpFileHoldWhatTheWindowShows) {
    TempDir dir;
    WidgetRig rig(640, 448, 4, 4, false);
    rig.window.SetOsdEnabled(true);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, false, LabelStamp()));
    // Taken before the capture as the one reference for both the file and the clipboard.
    const QImage shown = rig.Shot();
    const QString folder = QString::fromStdString((dir.path() / "Snap").string());
    QString path;
    ASSERT_TRUE(rig.widget->CaptureStill(folder, &path));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Snap"));
    EXPECT_TRUE(path.startsWith(folder + "/"));
    // The time of the capture is not under the test's control, so only the shape of the name is
    // checked. No number follows the time, because the folder is new and the name cannot be taken.
    EXPECT_TRUE(QRegularExpression("/\\d{8}-\\d{6}\\.bmp$").match(path).hasMatch()) << path.toStdString();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bmp = file.readAll();
    // Stops the test on a short file, since the header reads below index up to byte 33 unchecked.
    ASSERT_GE(bmp.size(), 54);
    EXPECT_EQ(bmp.left(2), "BM");
    EXPECT_EQ(U32(bmp, 2), static_cast<std::uint32_t>(bmp.size()));
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(U32(bmp, 14), 40u);
    EXPECT_EQ(U32(bmp, 18), 640u);
    EXPECT_EQ(U32(bmp, 22), 448u);
    // The bit count is two bytes wide; the mask drops the first half of the compression field that
    // follows at offset 30.
    EXPECT_EQ(U32(bmp, 28) & 0xFFFF, 32u);  // the display's 32-bit pixels
    EXPECT_EQ(U32(bmp, 30), 0u);
    // 54 header bytes and 1,146,880 pixel bytes. Four bytes a pixel need no row padding. It is an
    // ASSERT because the loop below reads up to the last byte.
    ASSERT_EQ(bmp.size(), 54 + 640 * 448 * 4);
    // Every pixel, bottom-up, equals the window's picture (labels included).
    int mismatches = 0;
    for (int y = 0; y < 448; ++y) {
        // Window row y is file row 447 - y: the top row, y = 0, starts at 54 + 447 * 2560 =
        // 1,144,374, the last row in the file.
        const char* row = bmp.constData() + 54 + static_cast<qsizetype>(447 - y) * 640 * 4;
        for (int x = 0; x < 640; ++x) {
            const QRgb c = shown.pixel(x, y);
            // A pixel's bytes lie blue, green, red; the fourth is not compared.
            if (static_cast<std::uint8_t>(row[4 * x]) != qBlue(c) || static_cast<std::uint8_t>(row[4 * x + 1]) != qGreen(c) ||
                static_cast<std::uint8_t>(row[4 * x + 2]) != qRed(c)) {
                ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // QImage equality also looks at the format, so the clipboard's image is brought to the format
    // of the shot first.
    const QImage clip = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(clip, shown);

    // The default folder of a fresh install lies below folders that do not exist yet: all are
    // made. An existing folder is fine; a folder that cannot be made gives no file.
    QString nested;
    const QString deep = QString::fromStdString((dir.path() / "Videos" / "Kestrel" / "Capture").string());
    EXPECT_TRUE(rig.widget->CaptureStill(deep, &nested));
    EXPECT_TRUE(nested.startsWith(deep + "/")) << nested.toStdString();
    EXPECT_TRUE(QFile::exists(nested));
    EXPECT_TRUE(rig.widget->CaptureStill(folder + "/"));
    {
        // A plain file standing where a folder is needed makes the path below it impossible
        // whatever the permissions are. The inner scope closes it before the capture tries.
        QFile blocker(folder + "/file");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    QString none;
    EXPECT_FALSE(rig.widget->CaptureStill(folder + "/file/below", &none));
    EXPECT_FALSE(QFile::exists(none));
}

// One channel at full size: the stored picture as decoded, not its pane; named by the picture's
// recording time and channel, with its SHA-256 beside it.
TEST(StillCapture, OneChannelAtFullSizeIsThePictureAsDecodedWithItsHash) {
    TempDir dir;
    WidgetRig rig(640, 448, 4, 4, false);
    DateTime stamp{};
    stamp.year = 2026;
    stamp.month = 3;
    stamp.day = 5;
    stamp.hour = 14;
    stamp.minute = 32;
    stamp.second = 10;
    // All four pictures carry the same time, so only the channel number can tell their file names
    // apart.
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch, 640, 224, false, stamp));
    // The pane under a point: the four-pane split puts CH3 bottom left.
    EXPECT_EQ(rig.widget->ChannelAt(QPoint(10, 300)), 2);
    EXPECT_EQ(rig.widget->ChannelAt(QPoint(600, 10)), 1);
    const QString folder = QString::fromStdString((dir.path() / "new" / "folder").string());
    QString path, error;
    ASSERT_TRUE(rig.widget->CaptureChannel(folder, 2, &path, &error)) << error.toStdString();
    // Channels count from 0 in calls and from 1 in names: index 2 becomes CH03. The time is the
    // picture's stamp, not the clock's.
    EXPECT_EQ(path, folder + "/CH03-20260305-143210.bmp");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bmp = file.readAll();
    // Three bytes a pixel at the stored 640 x 224, not the pane's size. A row of 1920 bytes is
    // already a multiple of 4, so it has no padding and a tightly packed buffer can be compared in
    // one go below.
    ASSERT_EQ(bmp.size(), 54 + 640 * 224 * 3);
    EXPECT_EQ(U32(bmp, 18), 640u);
    EXPECT_EQ(U32(bmp, 22), 224u);
    EXPECT_EQ(U32(bmp, 28) & 0xFFFF, 24u);
    // The pixels are the stored picture converted, row for row.
    std::vector<std::uint8_t> expected(640 * 224 * 3);
    {
        // The window's lock is held while its stored picture is read, so no new picture can
        // replace it during the conversion.
        std::lock_guard<std::recursive_mutex> lock(rig.window.Lock());
        ConvertToDib24(expected.data(), rig.window.GetPicture(2), 640, 224);
    }
    EXPECT_EQ(std::memcmp(bmp.constData() + 54, expected.data(), expected.size()), 0);
    // The hash file checks with sha256sum.
    const auto sum = test::RunCommand("cd " + test::ShellQuote(folder.toStdString()) +
                                      " && sha256sum -c CH03-20260305-143210.bmp.sha256");
    EXPECT_EQ(sum.exitStatus, 0) << sum.out << sum.err;
    // A second capture of the same picture gets the next number; a channel without a picture gives no file.
    ASSERT_TRUE(rig.widget->CaptureChannel(folder, 2, &path));
    EXPECT_EQ(path, folder + "/CH03-20260305-143210-2.bmp");
    // Index 7: only channels 0 to 3 were given a picture.
    EXPECT_FALSE(rig.widget->CaptureChannel(folder, 3 + 4, &path, &error));
}

TEST(StillCapture, CapturesInOneSecondGetNumberedNamesAndNoFileIsReplaced) {
    TempDir dir;
    WidgetRig rig(640, 448, 4, 4, false);
    for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(rig.Present(ch));
    const QString folder = QString::fromStdString(dir.path().string());
    // A fixed time gives all four captures the same base name, which the real clock could not
    // promise.
    const QDateTime when(QDate(2009, 1, 2), QTime(9, 8, 7));
    const QString base = folder + "/20090102-090807";
    // Somebody else's file on the fourth name stays as it is.
    {
        QFile other(base + "-4.bmp");
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("keep");
    }
    QStringList written;
    for (int i = 0; i < 4; ++i) {
        QString path;
        ASSERT_TRUE(rig.widget->CaptureStillAt(folder, when, &path)) << i;
        written << path;
    }
    // The first capture gets the plain name, the next two get -2 and -3, and the fourth finds -4
    // taken and moves on to -5.
    EXPECT_EQ(written, (QStringList{base + ".bmp", base + "-2.bmp", base + "-3.bmp", base + "-5.bmp"}));
    for (const QString& path : written) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        // The full size shows that each name holds a whole bitmap and not just a reserved, empty
        // file.
        EXPECT_EQ(file.size(), 54 + 640 * 448 * 4) << path.toStdString();
    }
    QFile other(base + "-4.bmp");
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("keep"));
    // Nothing is left aside.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 5);
}

TEST(VideoWidgetEngine, PlaysASyntheticRecordingIntoFourPanes) {
    TempDir dir;
    const std::string recording = (dir.path() / "demo.ksr").string();
    SynthOptions options;
    options.channels = 4;
    options.seconds = 4;
    options.audio = false;
    std::string error;
    ASSERT_TRUE(SynthesizeRecording(recording, options, &error)) << error;

    // No WidgetRig is built here, so the application has to be created explicitly before the first
    // widget.
    EnsureApp();
    PlayerEngine engine(EngineParts{nullptr, nullptr, MakeSilentAudio()});
    engine.Configure({0, 0, 1280, 448}, KS_ROOK, KS_ALAW, 4, 16000, 4);
    ASSERT_TRUE(engine.SetMode(1, 4));
    // The widget works on the engine's own window. Declared after the engine, it is destroyed
    // before it.
    gui::VideoWidget widget(engine.GetVideoWindow());
    widget.resize(1280, 448);
    widget.show();
    VideoWindow& window = engine.GetVideoWindow();
    ASSERT_TRUE(window.SetSplit(4, 0));
    ASSERT_TRUE(engine.OpenAndPlay(recording, false));
    // All four channels must have a picture before the pause, or a pane would have nothing to
    // compare.
    ASSERT_TRUE(WaitUntil([&] {
        return window.HasPicture(0) && window.HasPicture(1) && window.HasPicture(2) && window.HasPicture(3);
    }));
    // Playback must stand still before the grab: the shot is compared with the pictures stored
    // afterwards, and a frame arriving in between would differ. Settle then lets the last repaint
    // run.
    engine.Pause();
    ASSERT_TRUE(WaitUntil([&] { return engine.GetState() == 6; }));
    Settle();
    const QImage shot = widget.GrabPicture().convertToFormat(QImage::Format_RGB32);
    WidgetRig::Keep(shot, "engine-four-channels");
    for (int ch = 0; ch < 4; ++ch) {
        // Held for the whole round, because GetPicture gives a pointer to the window's picture and
        // ExpectedImage reads through it.
        std::lock_guard lock(window.Lock());
        const QRect pane = PaneOf(window, ch);
        // At this size each pane row shows one of the 224 picture lines, so the comparison below
        // can do without a margin and ask for a difference of 0.
        ASSERT_EQ(pane.size(), QSize(640, 224));
        const QImage expected = ExpectedImage(window.GetPicture(ch), window.GetPictureWidth(ch), 224);
        // Player mode shows the labels; the rest of the pane is the stored picture, exactly.
        EXPECT_EQ(MaxDifference(shot, pane, expected, QRect(pane.left(), pane.top(), 300, 24)), 0) << ch;
        // The area skipped above is checked here instead: more than 40 pixels in this colour show
        // that a label was drawn.
        EXPECT_GT(CountColour(shot, QRect(pane.left(), pane.top(), 300, 24), qRgb(255, 255, 128)), 40) << ch;
    }
    engine.StopAll();
}

}  // namespace
}  // namespace kestrel::test
