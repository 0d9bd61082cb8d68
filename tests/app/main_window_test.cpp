// The main window on Qt's offscreen platform: start-up size and layout at the
// default and the minimum size, mode-dependent visibility, the resize corner,
// a recording played from the command line with the status panel's texts,
// the sliders wired to the engine, and the settings saved at shutdown.
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <cstdlib>

#include "app/login_dialog.h"
#include "app/main_dialog.h"
#include "app/modal_driver.h"
#include "app/window_fixture.h"
#include "recording/time_text.h"
#include "app/qt_environment.h"
#include "base/message.h"
#include "base/types.h"
#include "encode/synth.h"
#include "gui/qt/video_widget.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::Pump;
using test::PumpUntil;

// Several tests play this recording under the same name, so none may change it. The damage test
// below writes a file of its own into dir_ instead.
const std::string& DemoRecording() { return test::SynthesisedRecording("DEMO.KSR", "--channels 4 --seconds 6"); }

// Adds nothing to WindowTest. It gives the tests that need a live window their suite name, while
// the pure layout checks use plain TEST and no window.
class MainWindow : public WindowTest {};

// Position and size within the dialog, so the expected values below are window coordinates and do
// not depend on where the window stands on the screen.
QRect Geometry(MainDialog& d, int id) { return d.Control(id)->geometry(); }

// The expected places tie the window's size to its margins: the picture takes the width less 5 and
// the height less 102, so 645 x 550 leaves 640 x 448. A change to the start size or to either
// margin has to be followed through all the coordinates here.
TEST_F(MainWindow, StartsAt645By550WithTheVideoAreaAndEveryAnchor) {
    MainDialog& d = Start();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Kestrel Player"));
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(d.size(), QSize(645, 550));
    EXPECT_EQ(d.Video()->geometry(), QRect(2, 27, 640, 448));
    EXPECT_EQ(d.VideoArea().size(), QSize(640, 448));
    EXPECT_EQ(d.Mode(), kModePlayer);
    EXPECT_EQ(d.Title()->Text(), QString::fromLatin1(kTitleText));
    struct Case {
        int id;
        QPoint at;
    };
    // The row at y 512 hangs from the bottom edge, 38 above a height of 550, and the close button
    // from the right edge, 26 short of a width of 645. The later tests check the same distances at
    // other sizes.
    for (const Case c : {Case{kIdWindowIcon, {5, 5}}, Case{kIdTitle, {22, 4}}, Case{kIdMinimize, {597, 2}},
                         Case{kIdClose, {619, 2}}, Case{kIdSaveAvi, {360, 2}}, Case{kIdOpen, {10, 512}},
                         Case{kIdFastRewind, {49, 512}}, Case{kIdPlay, {204, 512}}, Case{kIdStillCapture, {274, 512}},
                         Case{kIdSplit4, {367, 512}}, Case{kIdMute, {537, 512}}, Case{kIdVolume, {569, 519}}}) {
        EXPECT_EQ(Geometry(d, c.id).topLeft(), c.at) << c.id;
        EXPECT_TRUE(d.Control(c.id)->isVisible()) << c.id;
    }
    EXPECT_EQ(Geometry(d, kIdStatusPanel), QRect(13, 476, 529, 17));
    EXPECT_EQ(Geometry(d, kIdPosition), QRect(13, 494, 619, 18));
    for (int id : std::initializer_list<int>{kIdSplit9, kIdSplit16, kIdPlayer, kIdClient, kIdConnect, 32848, 32859})
        EXPECT_FALSE(d.Control(id)->isVisible()) << id;
    // Every control stays inside the window.
    for (const LayoutRow& row : kLayoutTable) {
        QWidget* w = d.Control(row.id);
        // A hidden control is passed over, because its geometry need not lie within the window.
        if (w->isVisible()) {
            EXPECT_TRUE(d.rect().contains(w->geometry())) << row.id;
        }
    }
}

// Calls PlaceControl directly with the button sizes and the window size, so no dialog is needed.
// Every shown split button pushes the connect button 31 to the right: 406 with neither, 437 with
// the nine split, 468 with both.
TEST(MainWindowLayout, SplitNineAndSixteenShowBeforeTheConnectButtonOnlyWhereTheRecordingFillsThem) {
    const auto rowOf = [](int id) {
        for (const LayoutRow& row : kLayoutTable)
            if (row.id == id) return row;
        // An id missing from the table gives an empty row and no failure here; it would show up in
        // the placements checked below.
        return LayoutRow{};
    };
    struct Case {
        int largestSplit;
        bool split9, split16;
        int connectX;
    };
    for (const Case c : {Case{4, false, false, 406}, Case{9, true, false, 437}, Case{16, true, true, 468}}) {
        const Placement s9 = PlaceControl(rowOf(kIdSplit9), QSize(29, 28), 645, 550, kModePlayer, c.largestSplit);
        const Placement s16 = PlaceControl(rowOf(kIdSplit16), QSize(29, 28), 645, 550, kModePlayer, c.largestSplit);
        const Placement connect =
            PlaceControl(rowOf(kIdPlayerConnect), QSize(34, 28), 645, 550, kModePlayer, c.largestSplit);
        EXPECT_EQ(s9.visible, c.split9) << c.largestSplit;
        EXPECT_EQ(s16.visible, c.split16) << c.largestSplit;
        EXPECT_EQ(connect.rect.topLeft(), QPoint(c.connectX, 512)) << c.largestSplit;
        // The place is checked only where the button shows. The nine split starts at 398 and is 29
        // wide, so it ends before the connect button at 437; the sixteen split at 429 ends
        // likewise before 468.
        if (c.split9) {
            EXPECT_EQ(s9.rect.topLeft(), QPoint(398, 512));
            EXPECT_FALSE(s9.rect.intersects(connect.rect));
        }
        if (c.split16) {
            EXPECT_EQ(s16.rect.topLeft(), QPoint(429, 512));
            EXPECT_FALSE(s16.rect.intersects(connect.rect));
        }
        // Never in the viewer, whatever the recording had.
        EXPECT_FALSE(PlaceControl(rowOf(kIdSplit16), QSize(29, 28), 645, 550, kModeClient, c.largestSplit).visible);
        // In a narrow window the sound controls give way rather than cover the connect button.
        for (int W : {kMinWidth, 600, 645}) {
            const Placement mute = PlaceControl(rowOf(kIdMute), QSize(29, 28), W, 550, kModePlayer, c.largestSplit);
            const Placement moved =
                PlaceControl(rowOf(kIdPlayerConnect), QSize(34, 28), W, 550, kModePlayer, c.largestSplit);
            if (mute.visible) {
                EXPECT_GE(mute.rect.left(), moved.rect.left() + 4) << W << " " << c.largestSplit;
            }
        }
    }
}

// Goes through client mode at the start size, client mode at the minimum size and then player mode
// at that same size, so a control left over from an earlier mode or width would be noticed.
TEST_F(MainWindow, ClientModeShowsTheDvrControlsAndHidesTheVolumeAtTheMinimumWidth) {
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    EXPECT_EQ(d.Panel()->panelMode, 2);
    for (int id : std::initializer_list<int>{kIdConnect, 32848, 32853, 32855, 32858, 32854, 32859, 32862, kIdMute, kIdVolume, kIdSaveAvi})
        EXPECT_TRUE(d.Control(id)->isVisible()) << id;
    for (int id : std::initializer_list<int>{kIdPosition, kIdOpen, kIdPlay, kIdSplit1, kIdStillCapture, 32876, 32882})
        EXPECT_FALSE(d.Control(id)->isVisible()) << id;
    EXPECT_EQ(Geometry(d, 32862).topLeft(), QPoint(499, 512));
    d.resize(kMinWidth, kMinHeight);
    // The minimum is 578 x 486, as the picture's 573 x 384 shows once the margins of 5 and 102 are
    // added. The layout has to be in place for that size before the positions are read.
    d.Layout(false, 0, 0);
    EXPECT_EQ(d.Video()->geometry(), QRect(2, 27, 573, 384));
    EXPECT_FALSE(d.Control(kIdMute)->isVisible());
    EXPECT_FALSE(d.Control(kIdVolume)->isVisible());
    EXPECT_EQ(Geometry(d, kIdClose).topLeft(), QPoint(552, 2));
    EXPECT_EQ(Geometry(d, kIdConnect).topLeft(), QPoint(10, 448));
    // The same width gives the opposite answer in the two modes: 578 is below the client's limit
    // of 635 but above the player's 517. The mute button keeps its distance from the right edge,
    // 537 - 67 = 470, as the window is 67 narrower than at the start.
    d.SetMode(kModePlayer, 2);
    EXPECT_TRUE(d.Control(kIdMute)->isVisible()) << "the player's limit is 517";
    EXPECT_EQ(Geometry(d, kIdMute).topLeft(), QPoint(470, 448));
    EXPECT_EQ(Geometry(d, kIdPosition), QRect(13, 430, 552, 18));
}

// Pictures of the window for a look by eye, when KESTREL_SHOTS names a folder.
void SaveShot(QWidget& w, const char* name) {
    // Unset and empty both mean no pictures, so an ordinary run writes nothing. The outcome of the
    // save is not checked, but a folder that cannot be created throws and fails the test.
    const char* folder = std::getenv("KESTREL_SHOTS");
    if (!folder || !*folder) return;
    fs::create_directories(folder);
    w.grab().save(QString::fromStdString((fs::path(folder) / name).string()));
}

// Makes a clean recording, blanks a stretch in its middle and follows the panel through the skip,
// the end and a second start. The waits are on the panel's own texts, so their order matters: the
// notice has to be seen before the wait for the end begins.
TEST_F(MainWindow, PlayGoesOnPastDamagedDataSayingSoAndPlayAtTheEndStartsAgain) {
    SynthOptions options;
    options.channels = 4;
    options.seconds = 5;
    const std::string clean = (dir_ / "clean.KSR").string();
    std::string error;
    ASSERT_TRUE(SynthesizeRecording(clean, options, &error)) << error;
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(clean);
    const std::size_t blocks = bytes.size() / kBlockSize;
    // Multiplying before dividing keeps the integer arithmetic from dropping to zero, and scaling
    // by kBlockSize last keeps both ends on block boundaries. With 1000 blocks, blocks 400 to 599
    // become zeros and the rest stay as they were.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(blocks * 4 / 10 * kBlockSize),
              bytes.begin() + static_cast<std::ptrdiff_t>(blocks * 6 / 10 * kBlockSize), 0);
    const std::string path = (dir_ / "hole.KSR").string();
    test::WriteFileBytes(path, bytes);

    MainDialog& d = Start({"\"" + path + "\""});
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1().startsWith(QStringLiteral("PLAY")); }, 20000));
    d.Engine().Play(2);
    // The time, then the notice: "damaged data skipped HH:MM:SS-HH:MM:SS".
    const QRegularExpression skipped(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d   "
                                                    "damaged data skipped \\d\\d:\\d\\d:\\d\\d-\\d\\d:\\d\\d:\\d\\d$"));
    // The pattern is anchored at both ends, so the notice must follow the time after exactly three
    // spaces with nothing behind it.
    ASSERT_TRUE(PumpUntil([&] { return skipped.match(d.Panel()->Text2()).hasMatch(); }, 30000))
        << d.Panel()->Text2().toStdString();
    EXPECT_TRUE(d.Panel()->Text1().startsWith(QStringLiteral("PLAY"))) << "it plays on";
    SaveShot(d, "damage-skipped.png");
    // The end of the recording shows as PAUSE in the first text; the second text tells it apart
    // from a pause the user asked for.
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1() == QStringLiteral("PAUSE"); }, 30000));
    EXPECT_TRUE(d.Panel()->Text2().endsWith(QStringLiteral("   end of the recording reached")))
        << d.Panel()->Text2().toStdString();
    // The position counts bytes of the file. Nine tenths lies well past the hole, which ends at
    // six tenths, so playback cannot have stopped at the damage.
    EXPECT_GT(d.Engine().GetPosition(), bytes.size() * 9 / 10);
    SaveShot(d, "end-reached.png");
    // Play at the end plays again from the beginning, and the end is no longer said.
    QTest::mouseClick(d.Button(kIdPlay), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1().startsWith(QStringLiteral("PLAY")); }, 20000));
    // A third of the file lies before the hole at four tenths, so this also shows that playback
    // restarted at the front and did not resume after the damage.
    EXPECT_LT(d.Engine().GetPosition(), bytes.size() / 3);
    // A text that must be absent cannot be waited for, so the panel gets a fixed time to refresh
    // before it is read.
    Pump(400);
    EXPECT_FALSE(d.Panel()->Text2().contains(QStringLiteral("end of the recording")))
        << d.Panel()->Text2().toStdString();
    QTest::keyClick(&d, Qt::Key_Escape);
}

// Checks both sides of each limit: the player hides the sound controls up to 517 and the client up
// to 635, and one more pixel shows them.
TEST(Layout, TheVolumeShowsOnlyAboveEachModesWidth) {
    // The row is taken by its index, so the assertion on its id stops the test if rows are added
    // or moved, before another control's limits are measured by mistake.
    const LayoutRow mute = kLayoutTable[22];
    ASSERT_EQ(mute.id, kIdMute);
    struct Case {
        int W, mode;
        bool shown;
    };
    for (const Case c : {Case{517, kModePlayer, false}, Case{518, kModePlayer, true}, Case{635, kModeClient, false},
                         Case{636, kModeClient, true}}) {
        EXPECT_EQ(PlaceControl(mute, QSize(29, 28), c.W, 550, c.mode).visible, c.shown) << c.W;
    }
}

// "Picture Cache" bounds the decoded pictures kept per channel for steps back;
// a stored number out of range is held to it.
TEST_F(MainWindow, ThePictureCacheSettingBoundsTheEnginesCache) {
    // The empty text leaves the key out and so expects the default. 120 lies within the range and
    // is kept, 0 is raised to the minimum and 100000 is lowered to the maximum.
    const struct {
        const char* stored;
        int bound;
    } cases[] = {{"", kDefaultPictureCache}, {"Picture Cache=120\n", 120}, {"Picture Cache=0\n", kMinPictureCache},
                 {"Picture Cache=100000\n", kMaxPictureCache}};
    for (const auto& c : cases) {
        // The dialog of the previous pass is gone before its settings file is replaced, so every
        // pass starts a window that reads the new text.
        dialog_.reset();
        WriteSettings(std::string("Use DDraw=0\n") + c.stored);
        MainDialog& d = Start();
        EXPECT_EQ(d.Engine().GetExactCacheBound(), c.bound) << c.stored;
    }
}

TEST_F(MainWindow, TheResizeCornerStopsAtTheMinimumSize) {
    MainDialog& d = Start();
    // The press lands 5 in from the right and bottom edges of the 645 x 550 window, and the drag
    // keeps that distance: a pointer at (700, 600) later gives 705 x 605. At (100, 100) the result
    // would be 105 x 105, so the minimum takes over.
    QTest::mousePress(&d, Qt::LeftButton, {}, QPoint(640, 545));
    // The event names no button as its cause but the left one as held, which is the form a move
    // has during a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 100), d.mapToGlobal(QPointF(100, 100)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &move);
    EXPECT_EQ(d.size(), QSize(kMinWidth, kMinHeight));
    EXPECT_EQ(d.Video()->size(), QSize(kMinWidth - 5, kMinHeight - 102));
    QMouseEvent grow(QEvent::MouseMove, QPointF(700, 600), d.mapToGlobal(QPointF(700, 600)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &grow);
    EXPECT_EQ(d.size(), QSize(705, 605));
    QTest::mouseRelease(&d, Qt::LeftButton, {}, QPoint(700, 600));
    // The close button follows the right edge: 582 + 705 - 608 = 679, again 26 short of the width.
    EXPECT_EQ(Geometry(d, kIdClose).topLeft(), QPoint(582 + 705 - 608, 2));
}

// Follows one recording through the whole window: opening, playing, pausing, a jump on the
// timeline, volume and mute, then the settings written at the end. The steps build on each other,
// for the values saved last are those set by the clicks before.
TEST_F(MainWindow, ARecordingOnTheCommandLinePlaysAndThePanelFollowsTheEngine) {
    const std::string path = DemoRecording();
    // The path is handed over in quotation marks and has to come out without them, as the title
    // shows.
    MainDialog& d = Start({"\"" + path + "\""});
    EXPECT_EQ(d.Title()->Text(), QString::fromStdString(path));
    // The slider counts blocks of 4096 bytes, not bytes or seconds; a file of 10,000,000 bytes
    // would give 2441, the remainder dropped.
    EXPECT_EQ(d.PositionSlider()->GetMax(), static_cast<int>(fs::file_size(path) / 4096));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1().startsWith(QStringLiteral("PLAY  x 1.0")); }, 20000))
        << d.Panel()->Text1().toStdString();
    EXPECT_EQ(d.Panel()->playState, 2);
    EXPECT_EQ(d.Engine().GetSplit().mode, 4);
    // Labels in pale yellow with a near-black outline, in Arial 16, weight 500.
    const OsdSettings osd = d.Engine().GetVideoWindow().GetOsd();
    EXPECT_EQ(osd.textColour, 0xFFFF80u);
    EXPECT_EQ(osd.outlineColour, 0x050505u);
    EXPECT_EQ(osd.fontFace, "Arial");
    EXPECT_EQ(osd.fontHeight, 16);
    EXPECT_EQ(osd.fontWeight, 500);
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text2().size() == 19; }, 20000));  // "YYYY/MM/DD HH:MM:SS"
    QTest::mouseClick(d.Button(kIdPause), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->Text1() == QStringLiteral("PAUSE"); }, 20000));
    // Compared only once the panel says PAUSE, so the time is not running on between the two
    // reads.
    EXPECT_EQ(d.PositionSlider()->toolTip(), d.Panel()->Text2());
    // The timeline jumps by time (to the key frame at or before it, 2 s apart; the engine
    // shows the time of the block the frame ends in);
    // the volume slider sets the volume.
    ASSERT_TRUE(PumpUntil([&] { return d.IndexComplete(); }, 20000));
    skin::Timeline& timeline = *d.TimelineControl();
    // The midpoint needs the earliest and latest times of the finished index, hence the wait
    // above. Half a second is added for the click, aiming at the middle of the target second so
    // that rounding to a pixel does not easily slip into the one before.
    const std::int64_t target = (d.CurrentIndex()->earliest + d.CurrentIndex()->latest) / 2;
    QTest::mouseClick(&timeline, Qt::LeftButton, {}, QPoint(timeline.XAt(target + 0.5), 7));
    // Gives -1 while the engine has no time to tell, which the range below does not accept, so the
    // wait goes on.
    const auto now = [&] {
        DateTime t;
        return d.Engine().QueryCurrentTime(t) ? ClockSeconds(t) : -1;
    };
    ASSERT_TRUE(PumpUntil([&] { return now() >= target - 2 && now() <= target + 1; }, 20000))
        << now() << " vs " << target;
    QTest::mouseClick(d.VolumeSlider(), Qt::LeftButton, {}, QPoint(d.VolumeSlider()->width() - 5, 4));
    Pump(50);
    EXPECT_EQ(d.Engine().GetVolume(), d.VolumeSlider()->GetPos());
    EXPECT_GT(d.Engine().GetVolume(), 0xF000);
    QTest::mouseClick(d.Button(kIdMute), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(d.Engine().GetMute());
    EXPECT_TRUE(d.Button(kIdMute)->GetCheck());
    // Escape saves and ends.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.IsShutDown());
    EXPECT_FALSE(d.isVisible());
    const std::string text = SettingsText();
    EXPECT_NE(text.find("\nMute=1\n"), std::string::npos) << text;
    // The volume is asked from the engine after the shutdown, so the engine must still answer with
    // the value that was saved.
    EXPECT_NE(text.find("\nVolume=" + std::to_string(d.Engine().GetVolume()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nUse DDraw=0\n"), std::string::npos) << text;
}

TEST_F(MainWindow, TheDvrOptionsSwitchToClientModeAndOpenTheLoginDialogAtTheFirstTick) {
    // The Login dialog that the first tick opens, filled with the options; cancelled.
    QString shownAddress, shownPort;
    int modeWhenShown = 0;
    test::ModalDriver driver;
    // The step is queued before the window starts, because the first tick opens the dialog by
    // itself. It reads the mode through dialog_, as the reference d does not exist yet when the
    // step is written.
    driver.Then<LoginDialog>([&](LoginDialog& login) {
        shownAddress = login.TargetEdit()->text();
        shownPort = login.PortEdit()->text();
        modeWhenShown = dialog_->Mode();
        login.reject();
    });
    MainDialog& d = Start({"/IP:10.0.0.2", "/PORT:9000"});
    // Start returns before the first tick has run, so the window is still in player mode here; the
    // switch happens while PumpUntil runs the events.
    EXPECT_EQ(d.Mode(), kModePlayer);
    EXPECT_EQ(d.Title()->Text(), QString::fromLatin1(kTitleText)) << "the options are not a recording";
    ASSERT_TRUE(PumpUntil([&] { return driver.Done(); }, 10000));
    EXPECT_EQ(modeWhenShown, kModeClient);
    EXPECT_EQ(shownAddress, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(shownPort, QStringLiteral("9000"));
    // Address and port reach the settings from the options although the Login dialog was
    // cancelled.
    EXPECT_EQ(d.CurrentSettings().ipAddress, "10.0.0.2");
    EXPECT_EQ(d.CurrentSettings().port, 9000);
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread()) << "a cancelled Login connects nothing";
}

TEST_F(MainWindow, OnlyOneDvrOptionConnectsNothing) {
    MainDialog& d = Start({"/IP:10.0.0.2"});
    // Leaves time for the first tick, at which a complete pair of options would have switched the
    // mode.
    Pump(400);
    EXPECT_EQ(d.Mode(), kModePlayer);
}

TEST_F(MainWindow, ADamagedSettingsFileStartsWithTheDefaultsAndIsRewrittenAtShutdown) {
    std::ofstream(settingsPath_, std::ios::trunc) << "\x01\x02 garbage\n[Kestrel Player]\n";
    MainDialog& d = Start();
    EXPECT_EQ(d.Engine().GetVolume(), kDefaultVolume);
    EXPECT_TRUE(d.Engine().GetShowTime());
    EXPECT_EQ(d.Engine().GetTimeout(), 7000u);
    // The file keeps whole seconds while the engine counts milliseconds, so 7500 loses its half
    // second and the next start would read 7.
    d.Engine().SetTimeout(7500);
    d.close();
    EXPECT_TRUE(d.IsShutDown());
    const std::string text = SettingsText();
    // Searching backwards from position 0 can match only at the very start, so this also proves
    // that the garbage ahead of the section name is gone.
    EXPECT_EQ(text.rfind("[Kestrel Player]\nCapture Path=", 0), 0u) << text;
    EXPECT_NE(text.find("\nTimeout=7\n"), std::string::npos) << "7500 ms is saved as 7";
}

TEST_F(MainWindow, ADroppedRecordingPlaysInPlayerMode) {
    MainDialog& d = Start();
    // Starts from client mode, so that the drop itself has to bring the player back.
    d.SetMode(kModeClient, 2);
    const std::string path = DemoRecording();
    // The drag and drop events hold a pointer to this object and do not own it, so it has to
    // outlive the last of them, including the drop sent a second time.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &drop);
    EXPECT_EQ(d.Mode(), kModePlayer);
    EXPECT_EQ(d.Title()->Text(), QString::fromStdString(path));
    EXPECT_GT(d.PositionSlider()->GetMax(), 0);
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, 20000));
    // A second drop closes the first recording and opens the new one.
    QApplication::sendEvent(&d, &drop);
    // Checked without pumping: the new recording is open by the time the drop event returns, and
    // only playing takes longer.
    EXPECT_TRUE(d.Engine().IsSourceOpen());
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, 20000));
}

// A failed open gives exactly one message, with the path and the system's reason. The title is
// then empty and does not go back to the program's name, and the slider has no range left.
TEST_F(MainWindow, ARecordingThatCannotBeOpenedLeavesAnEmptyTitleLine) {
    MainDialog& d = Start({(dir_ / "missing.KSR").string()});
    EXPECT_EQ(messages_,
              std::vector<std::string>{"Open Error: " + (dir_ / "missing.KSR").string() + ": No such file or directory"});
    EXPECT_EQ(d.Title()->Text(), QString());
    EXPECT_EQ(d.PositionSlider()->GetMax(), 0);
    Pump(100);
    EXPECT_EQ(d.Panel()->Text1(), QStringLiteral("READY"));
    EXPECT_EQ(d.Panel()->Text2(), QStringLiteral(" "));
}

// Both changes of size are checked straight after the double click, without running events in
// between, so the layout has to follow within the click's own handling. The second click must
// restore the position as well as the size.
TEST_F(MainWindow, ADoubleClickMaximisesAndASecondRestores) {
    MainDialog& d = Start();
    const QRect normal = d.geometry();
    const QRect screen = d.screen()->availableGeometry();
    QTest::mouseDClick(&d, Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_EQ(d.size(), screen.size());
    EXPECT_EQ(d.Video()->size(), QSize(screen.width() - 5, screen.height() - 102));
    EXPECT_EQ(Geometry(d, kIdClose).topLeft(), QPoint(582 + screen.width() - 608, 2));
    QTest::mouseDClick(&d, Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_EQ(d.geometry(), normal);
    EXPECT_EQ(d.Video()->size(), QSize(640, 448));
}

TEST_F(MainWindow, TheCloseButtonSavesAndEnds) {
    MainDialog& d = Start();
    d.Engine().SetVolume(1234);
    QTest::mouseClick(d.Button(kIdClose), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(d.IsShutDown());
    EXPECT_NE(SettingsText().find("\nVolume=1234\n"), std::string::npos);
}

TEST_F(MainWindow, ADoubleClickOnTheWindowIconSavesAndEnds) {
    MainDialog& d = Start();
    d.Engine().SetMute(true);
    QTest::mouseDClick(d.Button(kIdWindowIcon), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(d.IsShutDown());
    EXPECT_NE(SettingsText().find("\nMute=1\n"), std::string::npos);
}

TEST_F(MainWindow, TheAboutBoxAndTheTitleShowTheVersionOfTheKestrelCommand) {
    // One version for the build: what `kestrel --version` prints ("kestrel 0.1.0").
    const auto cli = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " --version");
    ASSERT_EQ(cli.exitStatus, 0);
    // Keeps everything after the first space, so "kestrel 0.1.0" and its line end become "0.1.0".
    const QString version = QString::fromStdString(cli.out).trimmed().section(QLatin1Char(' '), 1);
    ASSERT_FALSE(version.isEmpty()) << cli.out;
    MainDialog& d = Start();
    EXPECT_EQ(d.Title()->Text(), QStringLiteral("Kestrel Player ") + version);
    QStringList texts;
    // ShowAbout does not return until the box is closed, so the reading and closing are set up
    // beforehand and run inside its event loop.
    QTimer::singleShot(100, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        for (const char* name : {"1717", "1661", "1662"}) {
            auto* label = box->findChild<QLabel*>(QString::fromLatin1(name));
            // A label that is not found adds an empty text, so the list keeps its three places and
            // the comparison shows which one is missing.
            texts << (label ? label->text() : QString());
        }
        box->close();
    });
    d.ShowAbout();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Kestrel Player ") + version, version, QStringLiteral("Lib: ") + version}));
}

TEST(Layout, ASavedPlaceIsFittedOntoTheScreensAttachedNow) {
    const QRect left(0, 0, 1280, 1024), right(1280, 0, 1920, 1080);
    const QSize minimum(kMinWidth, kMinHeight);
    struct Case {
        QRect saved;
        QList<QRect> screens;
        QRect placed;
    };
    // The screen that shares the most area with the window wins, and the first one when none does.
    // For {1000, 900} the left screen shares 280 x 124 and the right 420 x 180, so the window goes
    // right, to x 1280 and y 1080 - 600 = 480. A screen smaller than the minimum size wins over
    // the minimum.
    for (const Case& c : {
             Case{{100, 80, 700, 600}, {left, right}, {100, 80, 700, 600}},      // where it was
             Case{{1500, 200, 700, 600}, {left, right}, {1500, 200, 700, 600}},  // on the second screen
             Case{{1500, 200, 700, 600}, {left}, {580, 200, 700, 600}},          // that screen is gone
             Case{{5000, 4000, 700, 600}, {left, right}, {580, 424, 700, 600}},  // beyond every screen
             Case{{-300, -50, 700, 600}, {left}, {0, 0, 700, 600}},
             Case{{1000, 900, 700, 600}, {left, right}, {1280, 480, 700, 600}},  // mostly on the second
             Case{{10, 10, 3000, 2000}, {left}, {0, 0, 1280, 1024}},             // larger than the screen
             Case{{10, 10, 200, 100}, {left}, {10, 10, kMinWidth, kMinHeight}},  // below the minimum
             Case{{10, 10, 700, 600}, {QRect(0, 0, 500, 400)}, {0, 0, 500, 400}},
         }) {
        EXPECT_EQ(FitOnScreens(c.saved, c.screens, minimum), c.placed) << c.saved.x() << "," << c.saved.y();
    }
}

TEST_F(MainWindow, TheWindowsPlaceSizeAndMaximizeAreRememberedOnScreen) {
    MainDialog& d = Start();
    const QRect screen = d.screen()->availableGeometry();
    const QRect place(screen.x() + 37, screen.y() + 41, 700, 520);
    ASSERT_TRUE(screen.contains(place)) << "the test screen is too small";
    // The place is an offset of an odd size, unlike the start size or the screen, so a restart
    // that fell back to a default could not pass.
    d.setGeometry(place);
    d.Layout(false, 0, 0);
    MainDialog& again = Restart();
    EXPECT_EQ(again.geometry(), place);
    EXPECT_EQ(again.VideoArea().size(), QSize(695, 418));
    EXPECT_EQ(again.Video()->size(), QSize(695, 418));
    // Maximised: it starts maximised, and "Normal" goes back to the place before.
    again.RunCommand(kCmdMaximize);
    MainDialog& maximised = Restart();
    EXPECT_EQ(maximised.geometry(), screen);
    EXPECT_TRUE(maximised.StateOf(kCmdMaximize).checked);
    maximised.RunCommand(kCmdNormal);
    EXPECT_EQ(maximised.geometry(), place);
    // A place on a display that is gone comes back onto this one.
    maximised.Shutdown();
    // Written after the shutdown, which saves settings of its own and would otherwise replace
    // these.
    WriteSettings("Use DDraw=0\nWindow X=" + std::to_string(screen.right() + 3000) + "\nWindow Y=" +
                  std::to_string(screen.bottom() + 2000) + "\nWindow Width=700\nWindow Height=520\n");
    MainDialog& moved = Start();
    // QRect's right() and bottom() name the last pixel inside, so 1 is added before the size is
    // taken off. On a screen 800 wide starting at 0, right() is 799 and the window lands at x 100,
    // flush with the edge.
    EXPECT_EQ(moved.geometry(), QRect(screen.right() + 1 - 700, screen.bottom() + 1 - 520, 700, 520));
    // Numbers no screen can have: the window still lands on this one, as large as it is.
    moved.Shutdown();
    WriteSettings("Use DDraw=0\nWindow X=2147483000\nWindow Y=-2147483000\nWindow Width=2147483647\n"
                  "Window Height=2147483647\n");
    // Adding this X and this width goes beyond a 32-bit int, so the fitting must not rely on the
    // plain sum. The size is cut to the screen, which leaves the screen's corner as the only
    // place.
    EXPECT_EQ(Start().geometry(), screen);
}

TEST_F(MainWindow, StillCapturesInQuickSuccessionAreAllKept) {
    const fs::path folder = dir_ / "Snap";
    WriteSettings("Use DDraw=0\nCapture Path=" + folder.string() + "\n");
    MainDialog& d = Start();
    // No events are run between the captures, so they normally fall within one second and compete
    // for the same name.
    for (int i = 0; i < 3; ++i) d.RunCommand(kIdStillCapture);
    EXPECT_TRUE(messages_.empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u) << "a capture in the same second took another's name";
    // The first file of a second has the plain name and later ones get -2 and -3. If the second
    // turns over midway, fewer suffixes appear, which the pattern allows as well.
    const QRegularExpression name(QStringLiteral("^\\d{8}-\\d{6}(-[23])?\\.bmp$"));
    for (const std::string& n : names) {
        EXPECT_TRUE(name.match(QString::fromStdString(n)).hasMatch()) << n;
        // A bitmap's two headers take 14 + 40 = 54 bytes, so a larger file holds some picture data
        // too.
        EXPECT_GT(fs::file_size(folder / n), 54u) << n;
    }
}

// The mode has to reach the engine as well as the window, and the split becomes a single picture.
// The panel is read after a short run of events, with no connection made.
TEST_F(MainWindow, ClientModeShowsTheConnectionStatusInThePanel) {
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    EXPECT_EQ(d.Engine().GetMode(), kModeClient);
    EXPECT_EQ(d.Engine().GetSplit().mode, 1);
    Pump(100);
    EXPECT_EQ(d.Panel()->panelMode, 2);
    EXPECT_EQ(d.Panel()->linkState, 0);
}

}  // namespace
}  // namespace kestrel::app
