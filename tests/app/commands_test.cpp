// The main window's commands on Qt's offscreen platform: the enable and check
// rules in each state, both context menus, the accelerators, opening files and
// drives, the clip export read back by `kestrel info`, and the local recording
// and key forwarding against `kestrel serve`.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

#include "app/dialog_style.h"
#include "app/main_dialog.h"
#include "app/window_fixture.h"
#include "app/qt_environment.h"
#include "base/message.h"
#include "engine/playback_state.h"
#include "gui/qt/video_widget.h"
#include "net/live_frames.h"
#include "net/test_peer.h"
#include "net/wire_protocol.h"
#include "recording/frame_reader.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::Pump;
using test::PumpUntil;

constexpr int kBound = 20000;  // ms: a hang check on a loaded machine

// The tests only read, copy or serve this recording and write their changed variants under dir_,
// so the same path can be used by every test here. Its four channels and ten seconds matter to the
// checks on the served channel and on the marks at a quarter, half and three quarters of the file.
const std::string& Recording() { return test::SynthesisedRecording("TEN.KSR", "--channels 4 --seconds 10"); }

// Answers the commands' dialogs and counts them.
struct FakeDialogs final : CommandDialogs {
    // An answer left at nullopt is a cancelled dialog. For disk that differs from an empty string,
    // which stands for a list without a drive: the first changes nothing, the second still goes
    // through the opening path. A test sets the answer before it runs the command.
    std::optional<std::string> openFile, disk, saveFile;
    int openCalls = 0, diskCalls = 0, saveCalls = 0;
    // Holds the path suggested by the latest save request, so a test can check what the user would
    // see prefilled.
    std::string offered;
    std::optional<std::string> OpenRecordingFile() override {
        ++openCalls;
        return openFile;
    }
    std::optional<std::string> ChooseDisk() override {
        ++diskCalls;
        return disk;
    }
    std::optional<std::string> SaveClipFile(const std::string& initialPath) override {
        ++saveCalls;
        offered = initialPath;
        return saveFile;
    }
};

// Searches depth first through the submenus. The action that carries a submenu is never matched
// itself, only what lies inside it, and hidden actions are found too, unlike in Describe.
// Separators are passed over because an action without data reads as id 0.
QAction* FindAction(QMenu* menu, int id) {
    for (QAction* a : menu->actions()) {
        if (QMenu* sub = a->menu()) {
            if (QAction* found = FindAction(sub, id)) return found;
        } else if (!a->isSeparator() && a->data().toInt() == id) {
            return a;
        }
    }
    // Enabled and Checked turn this null into a test failure. The tests that call FindAction
    // directly use the result at once, so they need an id that the menu really holds.
    return nullptr;
}

// The menu as text: "—" for separators, submenus as "Title{...}".
QString Describe(QMenu* menu) {
    // The texts keep their ampersands and the shortcut after the tab, so an expected string fixes
    // wording, mnemonics, shortcuts, order and nesting together. An audio submenu, for example,
    // reads "Audio{Volume &Up|Volume &Down|Mute On/Off}".
    QStringList parts;
    for (QAction* a : menu->actions()) {
        if (!a->isVisible()) continue;  // not offered, as the user sees it
        if (a->isSeparator()) parts << QStringLiteral("—");
        else if (a->menu()) parts << a->text() + QLatin1Char('{') + Describe(a->menu()) + QLatin1Char('}');
        else parts << a->text();
    }
    return parts.join(QLatin1Char('|'));
}

// Fixture for the tests that need a real window. Settings are written in SetUp, before a test
// calls Start; BeforeStart then puts the scripted dialogs in place, so commands that would ask the
// user get their answers from dialogs_. The texts shown to the user are checked through messages_,
// which a test clears between steps when it expects an exact list.
class Commands : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The folder is named in the settings but deliberately not created here: the clip export
        // test expects the bare default name while it is absent, and the local recording test
        // expects it to be made on demand.
        WriteSettings("Use DDraw=0\nLocal Recording Path=" + recordings_.string() + "\n");
    }
    void TearDown() override {
        // An assertion that ends a test early can leave a popup open, or can come before a window
        // exists at all, hence the null check. The comma keeps both hide calls under the one
        // condition.
        if (dialog_) dialog_->ContextMenu(kModePlayer)->hide(), dialog_->ContextMenu(kModeClient)->hide();
        WindowTest::TearDown();
    }
    void BeforeStart(MainDialog& d) override {
        auto fake = std::make_unique<FakeDialogs>();
        // The raw pointer has to be taken before the move, since the unique_ptr is null
        // afterwards. The window owns the object from then on, so dialogs_ must not be used once
        // that window is gone.
        dialogs_ = fake.get();
        d.SetCommandDialogs(std::move(fake));
    }
    // Opens the recording through "&Open File..." and waits until it plays.
    void OpenAndWaitForPlay(MainDialog& d, const std::string& path) {
        // The answer is set first because the command asks for the file while it runs.
        dialogs_->openFile = path;
        d.RunCommand(kIdOpen);
        // State 2 is playing, the same number the rule tests feed to EvaluateCommand. A failed
        // ASSERT here returns from this helper only; the calling test goes on with its next line.
        ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, kBound));
    }
    // Jumps to the first frame from offset's block on; the jump ends paused there.
    void PauseAt(MainDialog& d, std::uint64_t offset) {
        d.Engine().SeekTo(offset);
        // Clearing the low 12 bits rounds down to the start of a 4096-byte block: offset 10000
        // gives 8192. The position is then accepted in a window of 131072 bytes, 32 blocks,
        // because the next frame may begin some blocks further on.
        const std::uint64_t block = offset & ~std::uint64_t(4095);
        ASSERT_TRUE(PumpUntil(
            [&] {
                const std::uint64_t at = d.Engine().GetPosition();
                // State and position are tested together. Right after SeekTo the engine may still
                // report the old place, or the new one before it has settled into the pause, and
                // neither alone shows that the jump is over.
                return d.Engine().GetState() == static_cast<int>(PlaybackState::Pause) && at >= block &&
                       at < block + 131072;
            },
            kBound))
            << d.Engine().GetPosition() << " for " << offset;
        // A disabled command is ignored without a word, so a mark set too early would simply be
        // lost. Waiting for the rule to allow marking makes the RunCommand that follows take
        // effect.
        ASSERT_TRUE(PumpUntil([&] { return d.StateOf(kCmdMarkIn).enabled; }, kBound));
    }
    // Reads the action in the current mode's menu, not the rule behind it, so it shows what the
    // last update left there; wait for that update first when the state has just changed. An entry
    // that is missing fails the test even inside EXPECT_FALSE, so absent is not mistaken for
    // disabled.
    bool Enabled(MainDialog& d, int id) {
        QAction* a = FindAction(d.ContextMenu(d.Mode()), id);
        EXPECT_NE(a, nullptr) << id;
        return a && a->isEnabled();
    }
    bool Checked(MainDialog& d, int id) {
        QAction* a = FindAction(d.ContextMenu(d.Mode()), id);
        EXPECT_NE(a, nullptr) << id;
        return a && a->isChecked();
    }

    // Several levels deep on purpose, so that starting a local recording has to create more than
    // the last folder.
    fs::path recordings_ = dir_ / "Videos" / "Kestrel" / "Capture";
    // Null until a window has been started. Not owned: BeforeStart points it at the fake that the
    // newest window holds.
    FakeDialogs* dialogs_ = nullptr;
};

TEST(CommandRules, EachStateEnablesItsCommands) {
    const int transport[] = {kIdPlay, kIdPlayReverse, kIdPause, kIdFastForward, kIdFastRewind, kIdNextFrame,
                             kIdPreviousFrame};
    // EvaluateCommand takes its whole input from this struct, so the rule tests need no window,
    // engine or event loop; the defaults describe a player with nothing open.
    CommandInputs none;  // no recording
    CommandInputs playing;
    playing.sourceOpen = true;
    playing.state = 2;
    // Copied from the playing inputs, so the two differ in the state number alone and a differing
    // result can only come from that.
    CommandInputs paused = playing;
    paused.state = 6;
    for (int id : transport) {
        EXPECT_FALSE(EvaluateCommand(id, none).enabled) << id;
        EXPECT_TRUE(EvaluateCommand(id, playing).enabled) << id;
        EXPECT_TRUE(EvaluateCommand(id, paused).enabled) << id;
    }
    EXPECT_FALSE(EvaluateCommand(kCmdCloseRecording, none).enabled);
    EXPECT_TRUE(EvaluateCommand(kCmdCloseRecording, playing).enabled);
    // Marks need more than an open source: they are refused while playing and allowed only in the
    // paused state, where the position stands still.
    for (int id : {kCmdMarkIn, kCmdMarkOut}) {
        EXPECT_FALSE(EvaluateCommand(id, none).enabled);
        EXPECT_FALSE(EvaluateCommand(id, playing).enabled);
        EXPECT_TRUE(EvaluateCommand(id, paused).enabled);
    }
    // Commands that are always there.
    for (int id : {int(kIdOpen), int(kCmdOpenDisk), int(kCmdExportAvi), int(kCmdSpeedUp), int(kCmdSpeedDown),
                   int(kCmdSpeedNormal), int(kCmdVolumeUp), int(kCmdVolumeDown), int(kIdSplit1), int(kIdSplit4),
                   int(kCmdOptions), int(kCmdNetworkOptions), int(kIdConnect), int(kIdAbout), int(kCmdExit)})
        EXPECT_TRUE(EvaluateCommand(id, none).enabled) << id;
}

TEST(CommandRules, TheLargerSplitsAreOfferedWhereTheRecordingFillsThem) {
    struct Case {
        int largestSplit;
        bool split9, split16;
    };
    // A split is offered once the recording can fill it: with largestSplit 9 the nine-pane split
    // is enabled and the sixteen-pane one is not, and with 16 both are. The four-pane split stays
    // enabled even when the largest is 1.
    for (const Case c : {Case{1, false, false}, Case{4, false, false}, Case{9, true, false}, Case{16, true, true}}) {
        CommandInputs in;
        in.largestSplit = c.largestSplit;
        EXPECT_EQ(EvaluateCommand(kIdSplit9, in).enabled, c.split9) << c.largestSplit;
        EXPECT_EQ(EvaluateCommand(kIdSplit16, in).enabled, c.split16) << c.largestSplit;
        EXPECT_TRUE(EvaluateCommand(kIdSplit4, in).enabled) << c.largestSplit;
    }
    // Their keys: the same key again shows the next page.
    for (const auto& [keys, id] : {std::pair{Qt::CTRL | Qt::Key_1, int(kIdSplit1)}, std::pair{Qt::CTRL | Qt::Key_4, int(kIdSplit4)},
                                   std::pair{Qt::CTRL | Qt::Key_9, int(kIdSplit9)}, std::pair{Qt::CTRL | Qt::Key_6, int(kIdSplit16)}})
        EXPECT_EQ(AcceleratorCommand(keys), id);
}

TEST(CommandRules, TheClipExportNeedsAPausedRangeShorterThan650MiB) {
    CommandInputs in;
    in.sourceOpen = true;
    in.state = 6;
    struct Case {
        std::uint64_t in, out;
        int state;
        bool open, enabled;
    };
    // After the first valid range, the rows probe one condition at a time: reversed marks, an
    // empty range, the size limit from both sides, a playing engine and a closed source. The limit
    // is exclusive, so a range of kClipLimit - 1 bytes passes and one of exactly kClipLimit does
    // not.
    for (const Case c : {Case{4096, 8192, 6, true, true}, Case{8192, 4096, 6, true, false},
                         Case{4096, 4096, 6, true, false}, Case{0, kClipLimit - 1, 6, true, true},
                         Case{0, kClipLimit, 6, true, false}, Case{4096, 8192, 2, true, false},
                         Case{4096, 8192, 6, false, false}}) {
        // The same inputs object serves all rows, so each turn must set all four fields or a value
        // from the previous row would leak into the next.
        in.markIn = c.in;
        in.markOut = c.out;
        in.state = c.state;
        in.sourceOpen = c.open;
        EXPECT_EQ(EvaluateCommand(kCmdExportClip, in).enabled, c.enabled) << c.in << ".." << c.out;
    }
}

TEST(CommandRules, ClientCommandsFollowTheLoginAndTheLocalRecording) {
    CommandInputs in;
    in.mode = kModeClient;
    // The numbered ids are commands for the connected recorder, so each of them depends on the
    // login. The same numbers find the window's buttons in the client menu test.
    for (int id : {32848, 32853, 32855, 32858, 32854, 32859, 32862, 32876, 32881, 32882})
        EXPECT_FALSE(EvaluateCommand(id, in).enabled) << id;
    EXPECT_FALSE(EvaluateCommand(kCmdStartLocalRecording, in).enabled);
    EXPECT_FALSE(EvaluateCommand(kCmdStopLocalRecording, in).enabled);
    in.loggedIn = true;
    EXPECT_TRUE(EvaluateCommand(32848, in).enabled);
    EXPECT_TRUE(EvaluateCommand(kCmdStartLocalRecording, in).enabled);
    // Once logged in, start and stop exclude each other: exactly one of the two is enabled,
    // depending on whether a local recording runs. Without a login both are disabled.
    in.localRecording = true;
    EXPECT_FALSE(EvaluateCommand(kCmdStartLocalRecording, in).enabled);
    EXPECT_TRUE(EvaluateCommand(kCmdStopLocalRecording, in).enabled);
    EXPECT_TRUE(EvaluateCommand(kIdClient, in).checked);
    EXPECT_FALSE(EvaluateCommand(kIdPlayer, in).checked);
}

TEST(LocalRecording, ThePathRule) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 11 is December. With the zero
    // padding of the time fields, 9:05:07 on that day becomes "090507" and the name is
    // 20261218-090507.KSR.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 18;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(LocalRecordingFileName(t), "20261218-090507.KSR");
    EXPECT_EQ(LocalRecordingPath("/srv/rec", t), "/srv/rec/20261218-090507.KSR");
    // A trailing slash is not doubled, and the root keeps its single one. An empty folder and "."
    // both give the bare file name, so the result never starts with "./".
    EXPECT_EQ(LocalRecordingPath("/srv/rec/", t), "/srv/rec/20261218-090507.KSR");
    EXPECT_EQ(LocalRecordingPath("", t), "20261218-090507.KSR");
    EXPECT_EQ(LocalRecordingPath(".", t), "20261218-090507.KSR");
    EXPECT_EQ(LocalRecordingPath("/", t), "/20261218-090507.KSR");
}

TEST(Accelerators, TheTable) {
    struct Case {
        QKeyCombination keys;
        std::optional<int> command;
    };
    // The modifiers must match exactly. C alone maps to nothing, Ctrl+C closes the recording,
    // Shift+C speeds up, and Ctrl+Shift+C is neither of them. A match on the key alone, or on
    // "contains Ctrl", would fail the last rows.
    for (const Case c : {Case{Qt::CTRL | Qt::Key_C, kCmdCloseRecording}, Case{Qt::CTRL | Qt::Key_F, kCmdNormal},
                         Case{Qt::CTRL | Qt::Key_N, kIdNextFrame}, Case{Qt::CTRL | Qt::Key_O, kIdOpen},
                         Case{Qt::CTRL | Qt::Key_V, kIdPreviousFrame}, Case{Qt::CTRL | Qt::Key_P, kIdPause},
                         Case{Qt::SHIFT | Qt::Key_X, kCmdSpeedDown}, Case{Qt::SHIFT | Qt::Key_Z, kCmdSpeedNormal},
                         Case{Qt::SHIFT | Qt::Key_C, kCmdSpeedUp}, Case{QKeyCombination(Qt::Key_F10), kIdAbout},
                         Case{QKeyCombination(Qt::Key_C), std::nullopt},
                         Case{Qt::CTRL | Qt::SHIFT | Qt::Key_C, std::nullopt},
                         Case{Qt::ALT | Qt::Key_O, std::nullopt}}) {
        EXPECT_EQ(AcceleratorCommand(c.keys), c.command) << c.keys.toCombined();
    }
}

TEST_F(Commands, WithoutARecordingThePlaybackCommandsAndCloseAreDisabled) {
    MainDialog& d = Start();
    // A timer tick applies the rules to the buttons and the menus.
    ASSERT_TRUE(PumpUntil([&] { return !d.Button(kIdPlay)->isEnabled(); }, kBound));
    // The menu entry and the button are updated separately from the same rules, so both are
    // checked for each id.
    for (int id : {kIdPlay, kIdPause, kIdFastForward, kIdFastRewind, kIdNextFrame, kIdPreviousFrame, kIdPlayReverse}) {
        EXPECT_FALSE(Enabled(d, id)) << id;
        EXPECT_FALSE(d.Button(id)->isEnabled()) << id;
    }
    for (int id : {int(kCmdCloseRecording), int(kCmdMarkIn), int(kCmdMarkOut), int(kCmdExportClip)})
        EXPECT_FALSE(Enabled(d, id)) << id;
    for (int id : {int(kIdOpen), int(kCmdOpenDisk), int(kCmdExportAvi), int(kCmdSpeedUp), int(kCmdVolumeUp)})
        EXPECT_TRUE(Enabled(d, id)) << id;
    EXPECT_TRUE(d.Button(kIdOpen)->isEnabled());
    EXPECT_TRUE(d.Button(kIdStillCapture)->isEnabled());
    // A disabled command does nothing, from any source.
    d.RunCommand(kIdPlay);
    QTest::keyClick(&d, Qt::Key_N, Qt::ControlModifier);
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // wrongly accepted command time to start the engine before the state is read.
    Pump(100);
    EXPECT_EQ(d.Engine().GetState(), 0);
}

TEST_F(Commands, PlayingAndPausedStatesEnableTheirCommands) {
    MainDialog& d = Start();
    OpenAndWaitForPlay(d, Recording());
    // The engine reaches its state before the timer tick has carried it to the buttons, so the
    // widgets need a wait of their own even though playback has already begun. The same holds for
    // the menu after the pause below.
    ASSERT_TRUE(PumpUntil([&] { return d.Button(kIdPlay)->isEnabled(); }, kBound));
    EXPECT_EQ(d.Title()->Text(), QString::fromStdString(Recording()));
    for (int id : {kIdPlay, kIdPause, kIdFastForward, kIdNextFrame, kIdPreviousFrame}) EXPECT_TRUE(Enabled(d, id)) << id;
    EXPECT_TRUE(Enabled(d, kCmdCloseRecording));
    EXPECT_FALSE(Enabled(d, kCmdMarkIn)) << "marks are set while paused";
    // Pause from its accelerator.
    QTest::keyClick(&d, Qt::Key_P, Qt::ControlModifier);
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, kBound));
    ASSERT_TRUE(PumpUntil([&] { return FindAction(d.ContextMenu(kModePlayer), kCmdMarkIn)->isEnabled(); }, kBound));
    EXPECT_TRUE(Enabled(d, kCmdMarkIn));
    EXPECT_TRUE(Enabled(d, kCmdMarkOut));
    EXPECT_FALSE(Enabled(d, kCmdExportClip)) << "no range is marked";
    // Single steps from their accelerators.
    const std::uint64_t paused = d.Engine().GetPosition();
    QTest::keyClick(&d, Qt::Key_N, Qt::ControlModifier);
    // A step counts only when the position has moved and the engine is paused again. Testing the
    // position alone could let the next key arrive while the step is still under way.
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetPosition() > paused && d.Engine().GetState() == 6; }, kBound));
    const std::uint64_t stepped = d.Engine().GetPosition();
    QTest::keyClick(&d, Qt::Key_V, Qt::ControlModifier);
    // Compared with the stepped position, not with the original one: the step back has to land
    // before the frame just shown, wherever exactly that is.
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetPosition() < stepped && d.Engine().GetState() == 6; }, kBound));
    // "Close" stops playback and gives the title line back.
    QTest::keyClick(&d, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 0; }, kBound));
    EXPECT_EQ(d.Title()->Text(), QString::fromLatin1(kTitleText));
    EXPECT_EQ(d.PositionSlider()->GetPos(), 0);
    EXPECT_TRUE(PumpUntil([&] { return !d.Button(kIdPlay)->isEnabled(); }, kBound));
}

TEST_F(Commands, SpeedAcceleratorsStayWithinTheEnginesLimits) {
    MainDialog& d = Start();
    QTest::keyClick(&d, Qt::Key_C, Qt::ShiftModifier);
    EXPECT_NEAR(d.Engine().GetSpeed(), 1.1, 1e-9);
    // From 1.1, eighty more steps of 0.1 would give 9.1, so the exact 8.0 shows that the speed is
    // held at its upper limit.
    for (int i = 0; i < 80; ++i) QTest::keyClick(&d, Qt::Key_C, Qt::ShiftModifier);
    EXPECT_DOUBLE_EQ(d.Engine().GetSpeed(), 8.0);
    QTest::keyClick(&d, Qt::Key_Z, Qt::ShiftModifier);
    EXPECT_DOUBLE_EQ(d.Engine().GetSpeed(), 1.0);
    // Twenty steps of 0.1 down from 1.0 would pass zero and end at -1.0; the speed has to stop at
    // 0.1. The comparison allows a tiny error because repeated steps of 0.1 are not exact in
    // binary.
    for (int i = 0; i < 20; ++i) QTest::keyClick(&d, Qt::Key_X, Qt::ShiftModifier);
    EXPECT_NEAR(d.Engine().GetSpeed(), 0.1, 1e-9);
    // The keys that are not in the table pass on to the window.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.IsShutDown());
}

TEST_F(Commands, TheOpenAndAboutAcceleratorsOpenTheirDialogs) {
    MainDialog& d = Start();
    // openFile is still nullopt here, so the dialog is asked once and answers as cancelled.
    QTest::keyClick(&d, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(dialogs_->openCalls, 1);
    EXPECT_FALSE(d.Engine().IsSourceOpen()) << "a cancelled dialog changes nothing";
    QString title;
    // The timer is armed before the key press because the About box holds the test inside keyClick
    // until it is closed; the callback runs from the box's own event loop, notes the title and
    // closes it. If no box is up, the title stays empty and the check below fails.
    QTimer::singleShot(100, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            title = box->windowTitle();
            box->close();
        }
    });
    QTest::keyClick(&d, Qt::Key_F10);
    EXPECT_EQ(title, QStringLiteral("About Kestrel Player"));
}

TEST_F(Commands, ThePlayerMenuOpensOnTheRightButtonWithItsEntriesAndCheckMarks) {
    MainDialog& d = Start();
    QTest::mousePress(&d, Qt::RightButton, {}, QPoint(300, 12));
    QMenu* menu = d.ContextMenu(kModePlayer);
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, kBound));
    EXPECT_EQ(QApplication::activePopupWidget(), menu);
    // One string for the whole menu, so a moved separator, a changed shortcut or an entry in the
    // wrong submenu shows up as well as a missing one. With no recording open only Split 1 and
    // Split 4 appear.
    EXPECT_EQ(Describe(menu),
              QStringLiteral("&Open File...\tCtrl+O|Open &Disk...|&Connect...|&Export{AVI (Audio-Video Interleaved Files)|Export Evidence...}|Close|—|"
                             "Show &Time|Clock Correction...|Always on top|—|Playback{Play|Play Reverse|Pause|Fast Forward|Fast Rewind|"
                             "Next Frame|Previous Frame|—|Speed Normal|Speed Up|Speed Down}|"
                             "Go to Time...\tCtrl+G|Jump{Next Gap\tCtrl+Right|Previous Gap\tCtrl+Left|"
                             "Next Activity\tCtrl+Shift+Right|Previous Activity\tCtrl+Shift+Left|—|"
                             "Add Bookmark...\tCtrl+B|Bookmarks...\tCtrl+Shift+B|—|"
                             "First Time\tCtrl+Home|Last Time\tCtrl+End}|"
                             "Capture{Mark &In|Mark &Out|&Export|Capture This Channel at &Full Size}|Audio{Volume &Up|Volume &Down|Mute On/Off}|—|"
                             "Normal|Maximize|Aspect Ratio{640 x 448|640 x 544}|Split Mode{Split 1|Split 4}|—|"
                             "O&ptions...|&About Viewer\tF10|—|E&xit\tAlt+F4"));
    // The defaults: time shown, normal window, 640 x 448, not on top, not muted.
    EXPECT_TRUE(Checked(d, kCmdShowTime));
    EXPECT_TRUE(Checked(d, kCmdNormal));
    EXPECT_FALSE(Checked(d, kCmdMaximize));
    EXPECT_TRUE(Checked(d, kCmd640x448));
    EXPECT_FALSE(Checked(d, kCmd640x544));
    EXPECT_FALSE(Checked(d, kCmdAlwaysOnTop));
    EXPECT_FALSE(Checked(d, kIdMute));
    // A chosen item runs its command and the marks follow at the next opening.
    FindAction(menu, kCmdShowTime)->trigger();
    EXPECT_FALSE(d.Engine().GetShowTime());
    // The menu action has to reach the engine and also press in the mute button, since both show
    // the same setting.
    FindAction(menu, kIdMute)->trigger();
    EXPECT_TRUE(d.Engine().GetMute());
    EXPECT_TRUE(d.Button(kIdMute)->GetCheck());
    // The menu must be closed before it is asked for again: its marks are brought up to date when
    // it opens, and the wait for isVisible below would otherwise succeed at once on the old popup.
    menu->hide();
    FindAction(menu, kCmd640x544)->trigger();
    EXPECT_EQ(d.size(), QSize(645, 646));
    QTest::mousePress(d.Video(), Qt::RightButton, {}, QPoint(100, 100));
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, kBound)) << "the video area opens it in Player mode";
    EXPECT_FALSE(Checked(d, kCmdShowTime));
    EXPECT_TRUE(Checked(d, kIdMute));
    EXPECT_FALSE(Checked(d, kCmd640x448));
    EXPECT_TRUE(Checked(d, kCmd640x544));
    menu->hide();
}

TEST_F(Commands, TheClientMenuOffersBothModesAndFollowsTheLogin) {
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    ASSERT_TRUE(PumpUntil([&] { return !d.Button(32848)->isEnabled(); }, kBound));
    QTest::mousePress(&d, Qt::RightButton, {}, QPoint(300, 12));
    QMenu* menu = d.ContextMenu(kModeClient);
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, kBound));
    EXPECT_FALSE(d.ContextMenu(kModePlayer)->isVisible());
    EXPECT_EQ(Describe(menu),
              QStringLiteral("Player(&P)|Client(&L)|—|&Connect...|—|Dvr Control{Pause|Rewind|Play|Fast Forward|Stop|"
                             "Record|—|Channel 1|Channel 2|Channel 3|Channel 4|Split 4|—|Menu|Up|Down|Select}|"
                             "Audio{Volume &Up|Volume &Down|Mute On/Off}|"
                             "Local Recording{Start Local Recording|Stop Local Recording}|—|Always on top|Normal|"
                             "Maximize|Aspect Ratio{640 x 448|640 x 544}|—|O&ptions...|&About Viewer\tF10|—|"
                             "E&xit\tAlt+F4"));
    EXPECT_TRUE(Checked(d, kIdClient));
    EXPECT_FALSE(Checked(d, kIdPlayer));
    // Logged out: no DVR command, no local recording; the buttons follow.
    for (int id : {32848, 32849, 32850, 32851, 32852, 32853, 32854, 32855, 32858, 32859, 32860, 32861, 32862}) {
        // The menu entry and the window's button share the command id, so one list covers both.
        EXPECT_FALSE(Enabled(d, id)) << id;
        EXPECT_FALSE(d.Button(id)->isEnabled()) << id;
    }
    EXPECT_FALSE(Enabled(d, kCmdStartLocalRecording));
    EXPECT_FALSE(Enabled(d, kCmdStopLocalRecording));
    EXPECT_TRUE(Enabled(d, kIdConnect));
    EXPECT_TRUE(d.Button(kIdConnect)->isEnabled());
    // While a connection thread runs the item reads "Disconnect".
    d.Engine().ConnectDirect("127.0.0.1", 1, "");
    menu->hide();
    QTest::mousePress(&d, Qt::RightButton, {}, QPoint(300, 12));
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, kBound));
    EXPECT_EQ(FindAction(menu, kIdConnect)->text(), QStringLiteral("Disconnect"));
    menu->hide();
    // Ends the connection before the menu is opened again, so the label has to return to
    // "&Connect...".
    d.Engine().StopAll();
    QTest::mousePress(&d, Qt::RightButton, {}, QPoint(300, 12));
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }, kBound));
    EXPECT_EQ(FindAction(menu, kIdConnect)->text(), QStringLiteral("&Connect..."));
    // "Player(&P)" goes back to Player mode; there the video's right button opens the player's menu.
    FindAction(menu, kIdPlayer)->trigger();
    EXPECT_EQ(d.Mode(), kModePlayer);
    menu->hide();
    d.SetMode(kModeClient, 2);
    QTest::mousePress(d.Video(), Qt::RightButton, {}, QPoint(100, 100));
    // A check that something does not appear needs a fixed wait: a popup opened by mistake gets
    // this long to show itself.
    Pump(100);
    EXPECT_FALSE(menu->isVisible()) << "in Client mode the video's right button is the DVR's";
    // Completes the press above so the right button is not left held down in the video widget.
    QTest::mouseRelease(d.Video(), Qt::RightButton, {}, QPoint(100, 100));
}

TEST_F(Commands, WindowSizesAlwaysOnTopAndMaximizeCarryTheirMarks) {
    MainDialog& d = Start();
    d.RunCommand(kCmd640x544);
    // The window adds 5 pixels in width and 102 in height to the picture: 640 x 544 gives 645 x
    // 646, and 640 x 448 gives 645 x 550.
    EXPECT_EQ(d.size(), QSize(645, 646));
    EXPECT_EQ(d.VideoArea().size(), QSize(640, 544));
    EXPECT_TRUE(d.StateOf(kCmd640x544).checked);
    EXPECT_FALSE(d.StateOf(kCmd640x448).checked);
    d.RunCommand(kCmd640x448);
    EXPECT_EQ(d.size(), QSize(645, 550));
    // Taken before maximizing, since "Normal" has to restore the position as well as the size.
    const QRect normal = d.geometry();
    d.RunCommand(kCmdMaximize);
    EXPECT_EQ(d.size(), d.screen()->availableGeometry().size());
    EXPECT_TRUE(d.StateOf(kCmdMaximize).checked);
    EXPECT_FALSE(d.StateOf(kCmdNormal).checked);
    EXPECT_FALSE(d.StateOf(kCmd640x448).checked);
    QTest::keyClick(&d, Qt::Key_F, Qt::ControlModifier);  // "Normal"
    EXPECT_EQ(d.geometry(), normal);
    EXPECT_TRUE(d.StateOf(kCmdNormal).checked);
    d.RunCommand(kCmdAlwaysOnTop);
    EXPECT_TRUE(d.StateOf(kCmdAlwaysOnTop).checked);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
    d.RunCommand(kCmdExit);
    EXPECT_TRUE(d.IsShutDown());
    // Leaving through the exit command has to save the setting. The newlines on both sides make
    // the search match a whole line, so a longer key or another value such as 10 does not count.
    EXPECT_NE(test::ReadFileText(settingsPath_).find("\nAlwaysOnTop=1\n"), std::string::npos);
}

TEST_F(Commands, TheClipBetweenTheMarksIsAValidRecording) {
    MainDialog& d = Start();
    OpenAndWaitForPlay(d, Recording());
    const std::uint64_t size = fs::file_size(Recording());
    // The three stops at a half, a quarter and three quarters of the file are in this order so
    // that the first mark out lies before the mark in, and the second one after it.
    PauseAt(d, size / 2);
    d.RunCommand(kCmdMarkIn);
    const std::uint64_t from = d.MarkIn();
    EXPECT_GT(from, 0u);
    // The mark shows on the position slider, its time in the slider's tool tip under the current time.
    skin::SkinSlider* slider = d.PositionSlider();
    // The slider counts in blocks of 4096 bytes, not in bytes: a mark at byte 40960 is shown at
    // 10.
    EXPECT_EQ(slider->MarkFrom(), static_cast<int>(from / 4096));
    EXPECT_EQ(slider->MarkTo(), skin::SkinSlider::kNoMark);
    ASSERT_TRUE(PumpUntil([&] { return slider->toolTip().contains(QStringLiteral("\nMark In: ")); }, kBound))
        << slider->toolTip().toStdString();
    const QString tipTime = slider->toolTip().section(QLatin1Char('\n'), 0, 0);
    // The engine still stands where the mark was set, so the current time on the first line and
    // the marked time must be the same text.
    EXPECT_EQ(slider->toolTip(), tipTime + QStringLiteral("\nMark In: ") + tipTime);
    // A mark out before the mark in keeps the export disabled.
    PauseAt(d, size / 4);
    d.RunCommand(kCmdMarkOut);
    ASSERT_LT(d.MarkOut(), from);
    EXPECT_TRUE(PumpUntil([&] { return slider->toolTip().endsWith(QStringLiteral(" (not after Mark In)")); }, kBound))
        << slider->toolTip().toStdString();
    EXPECT_FALSE(d.StateOf(kCmdExportClip).enabled);
    // Running the command while it is disabled must not even open the save dialog.
    d.RunCommand(kCmdExportClip);
    EXPECT_EQ(dialogs_->saveCalls, 0);
    PauseAt(d, size * 3 / 4);
    d.RunCommand(kCmdMarkOut);
    const std::uint64_t to = d.MarkOut();
    ASSERT_GT(to, from);
    EXPECT_TRUE(Enabled(d, kCmdExportClip));
    EXPECT_EQ(slider->MarkTo(), static_cast<int>(to / 4096));
    // The tool tip is refreshed with a delay. The closing bracket belongs to the earlier "(not
    // after Mark In)" note, so its absence shows that the text now describes the new mark.
    ASSERT_TRUE(PumpUntil(
        [&] { return slider->toolTip().contains(QStringLiteral("\nMark Out: ")) && !slider->toolTip().endsWith(QLatin1Char(')')); },
        kBound));
    const QStringList tip = slider->toolTip().split(QLatin1Char('\n'));
    ASSERT_EQ(tip.size(), 3) << slider->toolTip().toStdString();
    EXPECT_EQ(tip[2], QStringLiteral("Mark Out: ") + tip[0]) << "marked where it stands";
    // "Mark In: " is 9 characters long and "Mark Out: " 10, so the two calls leave just the times.
    // The message check below cuts the lines the same way.
    EXPECT_NE(tip[1].mid(9), tip[2].mid(10)) << "the marks are at different times";
    const fs::path clip = dir_ / "clip" / "CAPTURE.KSR";
    fs::create_directories(clip.parent_path());
    dialogs_->saveFile = clip.string();
    d.RunCommand(kCmdExportClip);
    EXPECT_EQ(dialogs_->saveCalls, 1);
    // An offered path in a folder that is not there would be of no use, so just the file name is
    // suggested.
    EXPECT_EQ(dialogs_->offered, kClipDefaultName) << "the recordings folder does not exist yet";
    ASSERT_TRUE(fs::exists(clip));
    // Whole blocks, byte for byte those of the recording.
    const std::uint64_t start = from / 4096 * 4096, end = (to + 4095) / 4096 * 4096;
    // The start is rounded down and the end up to whole blocks. Marks at 10000 and 20000 would
    // give 8192 to 20480, a clip of 12288 bytes or 3 blocks, so the clip can be slightly longer
    // than the marked range.
    EXPECT_EQ(fs::file_size(clip), end - start);
    const auto source = test::ReadFileBytes(Recording());
    const auto copy = test::ReadFileBytes(clip);
    // The sizes must agree before the comparison below, which takes its length from the clip and
    // reads that many bytes from the recording.
    ASSERT_EQ(copy.size(), end - start);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), source.begin() + static_cast<std::ptrdiff_t>(start)));
    // It says where the clip went.
    EXPECT_EQ(messages_, std::vector<std::string>{"The clip from " + tip[1].mid(9).toStdString() + " to " +
                                                  tip[2].mid(10).toStdString() + " (" + std::to_string(end - start) +
                                                  " bytes) was written to\n" + clip.string()});
    messages_.clear();
    // The clip is read back by the command line tool in a process of its own, so the check does
    // not lean on state in the window that wrote it.
    const auto info = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " info --json " +
                                       test::ShellQuote(clip.string()));
    ASSERT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("\"damaged_blocks\": 0"), std::string::npos) << info.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("\"video_frames\": ([0-9]+)"))) << info.out;
    EXPECT_GT(std::stoi(m[1]), 0);
    // A target that cannot be written says so.
    dialogs_->saveFile = (dir_ / "no" / "such" / "folder" / "X.KSR").string();
    d.RunCommand(kCmdExportClip);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("could not be written"), std::string::npos) << messages_[0];
}

TEST_F(Commands, OpenDiskOpensTheChosenDriveAndSaysWhenItCannot) {
    MainDialog& d = Start();
    // A disk image stands in for a drive: a recording with the drive's word order.
    const fs::path image = dir_ / "disk.img";
    const std::vector<std::uint8_t> file = test::ReadFileBytes(Recording());
    std::vector<std::uint8_t> disk(file.size());
    // Swapping the words turns the recording's byte order into that of a recorder's drive, so the
    // image goes through the same reading path as a real disk.
    SwapWords(file.data(), disk.data(), file.size());
    test::WriteFileBytes(image, disk);
    dialogs_->disk = std::nullopt;
    d.RunCommand(kCmdOpenDisk);
    EXPECT_EQ(dialogs_->diskCalls, 1);
    EXPECT_FALSE(d.Engine().IsSourceOpen()) << "cancel changes nothing";
    dialogs_->disk = image.string();
    d.RunCommand(kCmdOpenDisk);
    EXPECT_TRUE(d.Engine().IsSourceOpen());
    EXPECT_EQ(d.Title()->Text(), QString::fromStdString(image.string()));
    // The slider's range is the number of blocks in the image, which confirms that its whole
    // length was taken as the source.
    EXPECT_EQ(d.PositionSlider()->GetMax(), static_cast<int>(file.size() / 4096));
    EXPECT_TRUE(messages_.empty());
    // No drive listed: the empty path fails without a word.
    dialogs_->disk = std::string();
    d.RunCommand(kCmdOpenDisk);
    EXPECT_TRUE(messages_.empty());
    // Unlike a cancel, this attempt does replace what was open: the title that showed the image is
    // now empty.
    EXPECT_EQ(d.Title()->Text(), QString());
    // A drive that does not open, and one that holds no recording.
    dialogs_->disk = (dir_ / "gone").string();
    d.RunCommand(kCmdOpenDisk);
    EXPECT_EQ(messages_, std::vector<std::string>{"Open Error: " + (dir_ / "gone").string() + ": No such file or directory"});
    EXPECT_FALSE(d.Engine().IsSourceOpen());
    messages_.clear();
    const fs::path blank = dir_ / "blank.img";
    // This one can be opened and read, but its 8 zeroed blocks hold nothing valid. It therefore
    // fails later than the missing path does, and the message counts the blocks searched.
    test::WriteFileBytes(blank, std::vector<std::uint8_t>(8 * 4096, 0));
    dialogs_->disk = blank.string();
    d.RunCommand(kCmdOpenDisk);
    EXPECT_EQ(messages_, std::vector<std::string>{"Open Error: " + blank.string() +
                                                  ": not a recording (no valid block in 8 blocks)"});
    EXPECT_FALSE(d.Engine().IsSourceOpen());
}

// A file that cannot be read as a recording is refused with the reason, by each
// way of opening one, and the recording that plays goes on.
TEST_F(Commands, AFileThatIsNoRecordingIsRefusedWithTheReasonAndPlaybackGoesOn) {
    const fs::path folder = dir_ / "folder.KSR";
    fs::create_directories(folder);
    const fs::path empty = dir_ / "empty.KSR";
    test::WriteFileBytes(empty, {});
    const fs::path text = dir_ / "notes.KSR";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // anything opens it. 6000 bytes are one full block and part of a second, which is why the
    // reason below speaks of 2 blocks.
    std::ofstream(text) << std::string(6000, 'x');
    // A recorder's disk copied into a file: its words in the drive's order.
    const fs::path image = dir_ / "disk.KSR";
    const std::vector<std::uint8_t> file = test::ReadFileBytes(Recording());
    std::vector<std::uint8_t> swapped(file.size());
    SwapWords(file.data(), swapped.data(), file.size());
    // The same content that Open Disk accepts is refused when opened as a file, and the reason
    // then adds that it reads as a recorder's disk.
    test::WriteFileBytes(image, swapped);
    struct Case {
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {{dir_ / "missing.KSR", "No such file or directory"},
                          {folder, "is a directory, not a recording"},
                          {empty, "is empty"},
                          {text, "not a recording (no valid block in 2 blocks)"},
                          {image, "not a recording (no valid block in " + std::to_string(file.size() / 4096) +
                                      " blocks); it reads as a recorder's disk"}};
    enum class Way { OpenFile, Drop };
    MainDialog& d = Start();
    // Sends the enter event and then the drop, as a real drag does. Both events only point at the
    // QMimeData, which lives until the lambda returns; sendEvent delivers at once, so the events
    // are finished with it by then.
    const auto drop = [&d](const fs::path& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&d, &enter);
        QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&d, &event);
    };
    OpenAndWaitForPlay(d, Recording());
    for (const Case& c : cases) {
        for (const Way way : {Way::OpenFile, Way::Drop}) {
            messages_.clear();
            if (way == Way::OpenFile) {
                dialogs_->openFile = c.path.string();
                d.RunCommand(kIdOpen);
            } else {
                drop(c.path);
            }
            // The whole list is compared, so a second message for the same file fails as well as a
            // wrong one.
            EXPECT_EQ(messages_, std::vector<std::string>{"Open Error: " + c.path.string() + ": " + c.reason})
                << c.path << (way == Way::Drop ? " dropped" : " opened");
            // The refused file must not replace the source: path and state still belong to the
            // recording opened before the loop, after each kind of failure.
            EXPECT_EQ(d.Engine().GetSourcePath(), Recording());
            EXPECT_EQ(d.Engine().GetState(), 2) << "the recording plays on";
        }
    }
    // Dropped on the viewer: it stays the viewer.
    d.SetMode(kModeClient, 2);
    messages_.clear();
    drop(text);
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_EQ(d.Mode(), kModeClient);
    // At start-up: the window starts without a recording and says why.
    messages_.clear();
    // The reference d names the first window, so the check on the engine below goes through
    // dialog_ instead.
    Start({(dir_ / "missing.KSR").string()});
    EXPECT_EQ(messages_,
              std::vector<std::string>{"Open Error: " + (dir_ / "missing.KSR").string() + ": No such file or directory"});
    EXPECT_FALSE(dialog_->Engine().IsSourceOpen());
}

TEST_F(Commands, ADroppedRecordingOpensByItsWholePathHoweverLong) {
    // 289 bytes, a two-byte character across byte 260.
    std::string path = dir_.path().string() + "/";
    // The padding below subtracts the path length from 200 in unsigned arithmetic; a longer
    // temporary folder would wrap around to a huge count.
    ASSERT_LT(path.size(), 200u);
    path += std::string(200 - path.size(), 'd') + "/";
    // The folder part is now 201 bytes with its slash, so 58 letters bring the path to 259. The
    // two-byte character then takes the 260th and 261st byte, and a cut after 260 bytes would
    // split it.
    std::string name(259 - path.size(), 'n');
    name += "\xC3\xA9";
    // The name has 60 bytes so far, so 289 - 4 - 201 - 60 gives 24 letters before the extension.
    // Folder and file names each stay under the 255-byte limit for a single name, though the whole
    // path is longer than that.
    name += std::string(289 - 4 - path.size() - name.size(), 'x') + ".KSR";
    path += name;
    ASSERT_EQ(path.size(), 289u);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(Recording(), path);
    MainDialog& d = Start();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &enter);
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &drop);
    EXPECT_EQ(messages_, std::vector<std::string>{});
    // Comparing the full string shows that no byte was dropped and that the two-byte character
    // survived the way from the URL to the engine.
    EXPECT_EQ(d.Engine().GetSourcePath(), path);
    EXPECT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, kBound));
}

// --- Against `kestrel serve` ---

class ServedCommands : public Commands {
protected:
    // The tests find the keys in the server's verbose log, so a caller that passes its own
    // arguments has to repeat "--verbose"; the default is replaced, not extended.
    void StartServer(std::vector<std::string> args = {"--verbose"}) {
        serve_ = std::make_unique<test::BackgroundServe>(Recording(), std::move(args),
                                                         std::vector<std::string>{}, dir_.path());
        // Port 0 means that the server did not come up; its error output is then the useful part
        // of the failure.
        ASSERT_NE(serve_->Port(), 0) << serve_->Err();
        port_ = static_cast<std::uint16_t>(serve_->Port());
    }
    void TearDown() override {
        // The base teardown comes first so that the window is dealt with while the server is still
        // there; only then is the server ended.
        Commands::TearDown();
        serve_.reset();
    }
    // Searches all that the server has written since its start. A text matched once keeps
    // matching, so each action to be proved needs a text of its own, as with the two different key
    // codes below.
    bool ServerSaid(const std::string& text) { return serve_->Err().find(text) != std::string::npos; }

    std::unique_ptr<test::BackgroundServe> serve_;
    std::uint16_t port_ = 0;
};

TEST_F(ServedCommands, LocalRecordingDvrCommandsAndKeysFromTheWindow) {
    StartServer({"--verbose", "--channel", "3"});
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    d.Engine().ConnectDirect("127.0.0.1", port_, "");
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().IsLoggedIn(); }, kBound));
    ASSERT_TRUE(PumpUntil([&] { return d.Button(32853)->isEnabled(); }, kBound));
    // A "Dvr Control" button and a key press both reach the DVR.
    QTest::mouseClick(d.Button(32853), Qt::LeftButton, {}, QPoint(5, 5));  // "Record"
    ASSERT_TRUE(PumpUntil([&] { return ServerSaid("key 0x06"); }, kBound)) << serve_->Err();
    QTest::keyClick(&d, Qt::Key_Home);  // the DVR's "Stop"
    ASSERT_TRUE(PumpUntil([&] { return ServerSaid("key 0x08"); }, kBound)) << serve_->Err();
    // Both keys have reached the server, so none may still be waiting to be sent.
    EXPECT_EQ(d.PendingKey(), 0);
    // Local recording into the settings' folder, created with its missing levels.
    QAction* start = FindAction(d.ContextMenu(kModeClient), kCmdStartLocalRecording);
    ASSERT_TRUE(PumpUntil([&] { return d.StateOf(kCmdStartLocalRecording).enabled; }, kBound));
    start->trigger();
    ASSERT_TRUE(d.Engine().IsLocalRecording()) << (messages_.empty() ? "" : messages_[0]);
    EXPECT_FALSE(d.StateOf(kCmdStartLocalRecording).enabled);
    EXPECT_TRUE(d.StateOf(kCmdStopLocalRecording).enabled);
    // Waits for recorded pictures rather than for a time, so a slow machine still ends up with a
    // file that has something in it to check.
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetLocalRecordingStatus().videoFrames >= 20; }, kBound));
    FindAction(d.ContextMenu(kModeClient), kCmdStopLocalRecording)->trigger();
    EXPECT_FALSE(d.Engine().IsLocalRecording());
    // The text after the check is evaluated only when it fails, and then the list has at least one
    // entry, so the index is valid.
    EXPECT_TRUE(messages_.empty()) << messages_[0];
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(recordings_)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // The name comes from the clock at the start of the recording, so only its shape can be
    // checked: eight digits, a dash, six digits and the extension.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9]{8}-[0-9]{6}\\.KSR")))
        << files[0];
    const auto info = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " info --json " +
                                       test::ShellQuote(files[0].string()));
    ASSERT_EQ(info.exitStatus, 0) << info.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("\"video_frames\": ([0-9]+)"))) << info.out;
    EXPECT_GE(std::stoi(m[1]), 10) << info.out;
    // The channel served, alone, at the recorder's times (within the source's), not this machine's.
    EXPECT_TRUE(std::regex_search(info.out, std::regex("\"channels\": \\[\\s*\\{\"channel\": 3,[^\\]]*\\]")))
        << info.out;
    // The comma after the number makes the search end with it, so channel 1 is not found inside a
    // longer number.
    for (const char* other : {"1", "2", "4"})  // neither among the pictures nor the sound
        EXPECT_EQ(info.out.find(std::string("{\"channel\": ") + other + ","), std::string::npos) << info.out;
    const auto source = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " info --json " +
                                         test::ShellQuote(Recording()));
    // Returns the field's text, or an empty string when the field is absent. The times are
    // compared as text, which follows their order in time only as long as the fields have a fixed
    // width and run from the largest unit to the smallest.
    const auto time = [](const std::string& json, const char* field) {
        std::smatch t;
        std::regex_search(json, t, std::regex(std::string("\"") + field + "\": \"([^\"]+)\""));
        return t.size() > 1 ? t[1].str() : std::string();
    };
    EXPECT_GE(time(info.out, "first_time"), time(source.out, "first_time")) << info.out;
    EXPECT_LE(time(info.out, "last_time"), time(source.out, "last_time")) << info.out;
    // Two empty strings would satisfy the first comparison above, so this makes sure that a time
    // was really found.
    EXPECT_FALSE(time(info.out, "first_time").empty()) << info.out;
}

// A local recording that gets no picture (a recorder that sends garbage, or a
// byte at a time, or nothing before the stop) leaves no file and says why,
// whether the user stops it or the connection ends it.
TEST_F(Commands, ALocalRecordingWithoutAPictureLeavesNoFileAndSaysWhy) {
    test::Bytes garbage(20000);
    // A fixed start value gives the same bytes on every run. The byte is taken from bits 16 to 23
    // because the lowest bits of such a generator repeat after very few steps.
    std::uint32_t x = 2468;
    for (auto& b : garbage) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    const auto frames = test::LiveVideoFrames(Recording(), 1);
    // The second case sends frames[0], so the table below needs at least one real frame.
    ASSERT_GE(frames.size(), 1u);
    const struct {
        const char* name;
        test::Bytes stream;
        bool byteByByte;
        bool disconnect;  // the connection ends the recording, not the Stop command
    } cases[] = {
        {"garbage", garbage, false, false},
        {"a byte at a time", frames[0], true, false},
        {"nothing before the stop", {}, false, false},
        {"garbage, then a disconnect", garbage, false, true},
    };
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        // Plays the recorder for one case: reads the login request, accepts it, sends the case's
        // bytes and then holds the connection open. It captures the case by reference, so it has
        // to be finished before the loop moves on, which dvr.Finish sees to.
        test::TestPeer dvr([&](int fd, int) {
            if (test::ReadBytes(fd, kLoginRequestSize).size() != kLoginRequestSize) return;
            test::SendBytes(fd, BuildLoginReply(kLoginAccepted, 0));
            // The flag in the loop condition skips the loop for the other cases, whose bytes go
            // out in one piece further down.
            for (std::size_t i = 0; c.byteByByte && i < c.stream.size(); ++i) {
                pollfd p{fd, POLLIN, 0};
                // The 5 ms poll is both the gap between two bytes and a watch on the other side:
                // it returns 0 only on a timeout, so incoming data or a closed connection ends the
                // sending. In the 300 ms before the stop about 60 bytes go out, and the case
                // counts on the frame not being complete by then.
                if (!test::SendBytes(fd, test::Bytes{c.stream[i]}) || poll(&p, 1, 5) != 0) return;
            }
            if (!c.byteByByte) test::SendBytes(fd, c.stream);
            // Keeps the connection up after the last byte, so the recording is ended by the
            // window's stop or StopAll and not by the recorder going away.
            test::WaitForClose(fd, kBound);
        });
        d.Engine().ConnectDirect("127.0.0.1", std::uint16_t(dvr.Port()), "");
        ASSERT_TRUE(PumpUntil([&] { return d.StateOf(kCmdStartLocalRecording).enabled; }, kBound));
        d.RunCommand(kCmdStartLocalRecording);
        ASSERT_TRUE(d.Engine().IsLocalRecording()) << (messages_.empty() ? "" : messages_[0]);
        // The path is read while the recording runs, because the file is expected to be gone by
        // the time the message is checked.
        const std::string path = d.Engine().GetLocalRecordingStatus().path;
        EXPECT_TRUE(fs::exists(path));
        Pump(300);
        if (c.disconnect) d.Engine().StopAll();
        else d.RunCommand(kCmdStopLocalRecording);
        // When the connection ends the recording, the message may come later than the call, so
        // both ways wait for it.
        ASSERT_TRUE(PumpUntil([&] { return !messages_.empty(); }, kBound));
        EXPECT_EQ(messages_, std::vector<std::string>{"Nothing was recorded: no picture came from the recorder, so " +
                                                      path + " held no picture and was removed."});
        EXPECT_FALSE(fs::exists(path));
        // Only the file is removed; the folder made for it stays and is empty again for the next
        // case.
        EXPECT_TRUE(fs::is_empty(recordings_));
        // Pictures are saved only when the variable names a folder, and only for the first case,
        // since the message is the same apart from the path.
        if (std::getenv("KESTREL_APP_SHOTS") && !c.disconnect && c.stream == garbage) {
            // The message as the window shows it, for a look.
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrel Player"),
                            QString::fromStdString(messages_[0]), QMessageBox::Ok, &d);
            ApplyDialogStyle(box);
            box.show();
            Pump(100);
            fs::create_directories(std::getenv("KESTREL_APP_SHOTS"));
            box.grab().save(QString::fromUtf8(std::getenv("KESTREL_APP_SHOTS")) + "/no-picture-message.png");
            d.grab().save(QString::fromUtf8(std::getenv("KESTREL_APP_SHOTS")) + "/window-after-stop.png");
        }
        // Closing the connection lets the handler's WaitForClose return, so Finish below does not
        // have to sit out its limit. In the disconnect case this is a second call.
        d.Engine().StopAll();
        Pump(50);
        dvr.Finish();
    }
}

TEST_F(ServedCommands, ALocalRecordingThatCannotStartSaysWhy) {
    // The folder's place is taken by a file.
    fs::create_directories(recordings_.parent_path());
    // A plain file where the folder should be makes creating the folder fail for every user,
    // including root, for whom missing write permission would not.
    std::ofstream(recordings_) << "x";
    StartServer();
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    d.Engine().ConnectDirect("127.0.0.1", port_, "");
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().IsLoggedIn(); }, kBound));
    // The login has been awaited first; without it the command would be disabled and would do
    // nothing instead of failing with a message.
    d.RunCommand(kCmdStartLocalRecording);
    EXPECT_FALSE(d.Engine().IsLocalRecording());
    ASSERT_EQ(messages_.size(), 1u);
    // rfind with position 0 can match only at the very start, so this tests the prefix; the rest
    // is the reason and is left open.
    EXPECT_EQ(messages_[0].rfind("Local recording failed: ", 0), 0u) << messages_[0];
}

}  // namespace
}  // namespace kestrel::app
