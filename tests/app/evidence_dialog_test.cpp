// The "Export Evidence" dialog: a package of the marks' range made on its own
// thread with the fields' case, operator and channels, the summary listing its
// files, and a cancel that leaves nothing behind.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/commands.h"
#include "app/evidence_dialog.h"
#include "app/window_fixture.h"
#include "export/export_log.h"
#include "recording/clock_correction.h"
#include "recording/time_text.h"
#include "gui/qt/video_widget.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;

// Runs the evidence export as a user would and judges it by what ends up on disk. Synth() has the
// command-line tool write a recording, SetSource() gives the dialog its byte range, and a click on
// Start begins the work. The tests then pump events until Running() turns false, because the click
// returns before the package is finished. Only after that are the summary, the package files and
// the log compared. The last test leaves the dialog aside and captures one pane through the main
// window.
std::string Synth(const test::TempDir& dir, const std::string& name, const std::string& options) {
    const std::string p = (dir / name).string();
    const auto r = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " synth " + test::ShellQuote(p) + " " +
                                    options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return p;
}

// Adds nothing to WindowTest. The dialog tests build their own EvidenceDialog, while the capture
// test uses the fixture's window, settings and collected messages.
class EvidenceDialogTest : public WindowTest {};

TEST_F(EvidenceDialogTest, MakesAPackageOfTheMarksAndListsItsFiles) {
    test::TempDir dir;
    const std::string recording = Synth(dir, "GATE.KSR", "--channels 4 --seconds 4");
    EvidenceDialog dialog(nullptr);
    std::string opened;
    dialog.SetFolderOpener([&](const std::string& folder) { opened = folder; });
    // The range is in bytes with an exclusive end: 10 to 60 blocks is shown as blocks 10 to 59 and
    // gives a master of 50 blocks.
    dialog.SetSource(recording, false, kBuildVideoFormat, 10 * kBlockSize, 60 * kBlockSize);
    EXPECT_EQ(dialog.Range()->text().toStdString(), "from the marks: blocks 10 to 59");
    // The preselected compressor depends on the encoders of the build: H.264 where there is one,
    // otherwise uncompressed frames.
    EXPECT_EQ(dialog.Compressor()->currentData().toString().toStdString(),
              FindCompressorByName("h264") ? "h264" : "uncompressed");
    const fs::path out = dir.path() / "package";
    dialog.Folder()->setText(QString::fromStdString(out.string()));
    QTest::keyClicks(dialog.CaseField(), "K-17");
    QTest::keyClicks(dialog.OperatorField(), "J. Smith");
    QTest::keyClicks(dialog.NoteField(), "north gate");
    // Channel() counts from 0, so this unticks CH3 and data/GATE-CH3.avi must be missing below.
    dialog.Channel(2)->setChecked(false);
    dialog.show();
    test::SaveShot(dialog, "evidence-dialog");
    QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.StartButton()->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Running(); }, 120000));
    ASSERT_TRUE(dialog.Succeeded()) << dialog.Result()->text().toStdString();
    test::SaveShot(dialog, "evidence-summary");
    // The summary lists every file of the package.
    ASSERT_TRUE(dialog.FileList()->isVisible());
    std::set<std::string> listed;
    for (int i = 0; i < dialog.FileList()->count(); ++i) {
        const std::string item = dialog.FileList()->item(i)->text().toStdString();
        // An item reads as the path, two spaces and a bracketed remark. Cutting at "  (" leaves
        // the path, and a text without a bracket is kept whole because find() then gives npos.
        listed.insert(item.substr(0, item.find("  (")));
    }
    std::set<std::string> onDisk;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        // Directories are skipped, and paths are taken relative to the package with forward
        // slashes, the form the list uses. Comparing the two sets catches a file missing from the
        // list as well as a listed file that doesn't exist.
        if (e.is_regular_file()) onDisk.insert(fs::relative(e.path(), out).generic_string());
    }
    EXPECT_EQ(listed, onDisk);
    EXPECT_EQ(onDisk.count("data/GATE-CH3.avi"), 0u);  // unticked
    EXPECT_EQ(onDisk.count("data/GATE-CH4.avi"), 1u);
    // The master is the marks' blocks.
    EXPECT_EQ(fs::file_size(out / "data/GATE.KSR"), 50 * kBlockSize);
    const std::string info = test::ReadFileText(out / "bag-info.txt");
    // The three fields are sought as one string, so their order and the absence of other lines
    // between them are checked too.
    EXPECT_NE(info.find("Case: K-17\nOperator: J. Smith\nNote: north gate\n"), std::string::npos) << info;
    // The package is checked by a separate process, which knows nothing of the dialog's state.
    const auto verify = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " verify " + test::ShellQuote(out.string()));
    EXPECT_EQ(verify.out, "valid\n") << verify.out << verify.err;
    ASSERT_TRUE(dialog.OpenFolderButton()->isVisible());
    QTest::mouseClick(dialog.OpenFolderButton(), Qt::LeftButton);
    EXPECT_EQ(opened, out.string());
}

// Mark In alone takes the recording from there to its end; the marks' times are the asked window,
// the correction kept for the recording fills the corrected times, and the package is logged.
TEST_F(EvidenceDialogTest, TakesTheMarksTimesAndTheKeptClockCorrection) {
    test::TempDir dir;
    // Points XDG_DATA_HOME into the test's folder and puts it back on leaving the scope, also when
    // an ASSERT returns early. It has to exist before the correction is saved and the dialog is
    // made.
    struct DataHome {
        std::string old;
        // Tells a variable that was unset from one set to an empty text, so the destructor knows
        // whether to restore or to unset.
        bool had = false;
        explicit DataHome(const std::string& d) {
            // The value is copied into a string first, because the setenv() that follows may
            // invalidate the pointer from getenv().
            if (const char* v = std::getenv("XDG_DATA_HOME")) old = v, had = true;
            ::setenv("XDG_DATA_HOME", d.c_str(), 1);
        }
        ~DataHome() { had ? ::setenv("XDG_DATA_HOME", old.c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    } dataHome((dir / "share").string());
    const std::string recording = Synth(dir, "DOCK.KSR", "--channels 1 --seconds 3 --start '2026-12-19 14:32:00'");
    std::string why;
    // 3605 seconds are the +01:00:05 expected in the dialog, the report and bag-info.txt.
    ASSERT_TRUE(SaveClockCorrection(recording, 3600 + 5, &why)) << why;
    DateTime in;
    in.year = 2026, in.month = 12, in.day = 19, in.hour = 14, in.minute = 32, in.second = 1;
    EvidenceDialog dialog(nullptr);
    const fs::path log = dir.path() / "exports.log";
    dialog.SetLogPath(log.string());
    // UINT64_MAX stands for an open end and nullopt for its missing time, so both lines of the
    // range text finish with "to the end".
    dialog.SetSource(recording, false, kBuildVideoFormat, 20 * kBlockSize, UINT64_MAX, ClockSeconds(in), std::nullopt);
    EXPECT_EQ(dialog.Range()->text().toStdString(), "from the marks: block 20 to the end\n2026-12-19 14:32:01 to the end");
    EXPECT_EQ(dialog.Clock()->text().toStdString(), "recorder's clock +01:00:05 (the report gives the corrected times)");
    const fs::path out = dir.path() / "package";
    dialog.Folder()->setText(QString::fromStdString(out.string()));
    // The entry is found by its data, the short compressor name, and not by the text the user
    // sees.
    dialog.Compressor()->setCurrentIndex(dialog.Compressor()->findData(QStringLiteral("mjpeg")));
    dialog.show();
    test::SaveShot(dialog, "evidence-dialog-mark-in-corrected");
    QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Running(); }, 120000));
    ASSERT_TRUE(dialog.Succeeded()) << dialog.Result()->text().toStdString();
    // The master lacks just the 20 blocks before the mark.
    EXPECT_EQ(fs::file_size(out / "data/DOCK.KSR"), fs::file_size(recording) - 20 * kBlockSize);
    const std::string report = test::ReadFileText(out / "data/report.txt");
    EXPECT_NE(report.find("Time asked:          2026-12-19 14:32:01 to its end (recorder's clock)\n"), std::string::npos)
        << report;
    // 14:32:01 plus 01:00:05 is 15:32:06. The last digit is left open because the first picture at
    // block 20 may carry a slightly different second than the mark.
    EXPECT_NE(report.find("Corrected time:      2026-12-19 15:32:0"), std::string::npos) << report;
    EXPECT_NE(report.find("(recorder's clock +01:00:05)\n"), std::string::npos) << report;
    EXPECT_NE(test::ReadFileText(out / "bag-info.txt").find("Clock-Correction: +01:00:05\n"), std::string::npos);
    const std::string logged = test::ReadFileText(log);
    EXPECT_NE(logged.find("\tkind=evidence\tsource=" + recording + "\trange-sha256=" + dialog.Summary().rangeSha256),
              std::string::npos)
        << logged;
    bool readable = false;
    int lines = 0;
    EXPECT_TRUE(VerifyExportLog(log.string(), &readable, &lines).empty());
    // The count shows that the log really held this export's line, so the empty result above
    // doesn't come from an empty log.
    EXPECT_EQ(lines, 1);
}

TEST_F(EvidenceDialogTest, CancelLeavesNoPackage) {
    test::TempDir dir;
    // Forty seconds of four channels keep the export busy long enough to be cancelled midway.
    const std::string recording = Synth(dir, "LONG.KSR", "--channels 4 --seconds 40");
    EvidenceDialog dialog(nullptr);
    // Both ends at 0 mean that no marks are set, which selects the whole recording and not an
    // empty range.
    dialog.SetSource(recording, false, kBuildVideoFormat, 0, 0);
    EXPECT_EQ(dialog.Range()->text().toStdString(), "the whole recording (no marks set)");
    const fs::path out = dir.path() / "package";
    dialog.Folder()->setText(QString::fromStdString(out.string()));
    dialog.Compressor()->setCurrentIndex(dialog.Compressor()->findData(QStringLiteral("ffv1")));
    dialog.show();
    QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return dialog.Progress()->value() > 200 || !dialog.Running(); }, 60000));
    // The wait also ends when the export finishes. This check makes a run that ended too soon fail
    // here, before Cancel is tried on it.
    ASSERT_TRUE(dialog.Running());
    QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    // No events are pumped after the click, so the export must have stopped by the time the click
    // returns.
    EXPECT_FALSE(dialog.Running());
    EXPECT_FALSE(dialog.Succeeded());
    EXPECT_NE(dialog.Result()->text().toStdString().find("cancelled"), std::string::npos);
    test::SaveShot(dialog, "evidence-cancelled");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    // The folder that would hold the package is listed, so a partial package or a temporary file
    // beside it would show up too.
    EXPECT_EQ(left, std::set<std::string>{"LONG.KSR"});
}

// The Capture menu's full-size item takes the channel of the pane where the menu opened; the
// default capture folder's parents are made on the way.
TEST_F(EvidenceDialogTest, TheCaptureMenuTakesThePaneUnderThePointerAtFullSize) {
    const fs::path capture = dir_ / "home" / "Videos" / "Kestrel" / "Capture";
    WriteSettings("Use DDraw=0\nCapture Path=" + capture.string() + "\n");
    const std::string& path = test::SynthesisedRecording("PANES.KSR", "--channels 4 --seconds 4");
    MainDialog& d = Start({path});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    const VideoWindow& window = d.Engine().GetVideoWindow();
    // The pane needs a picture and a place on screen before its rectangle can be used to aim the
    // pointer.
    ASSERT_TRUE(PumpUntil([&] { return window.HasPicture(1) && window.IsVisible(1); }, 20000));
    d.Engine().Pause();
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 6; }, 10000));
    const PaneRect pane = window.GetPaneRect(1);
    // The middle of the pane for index 1, turned into the screen coordinates that
    // ShowContextMenu() is given.
    const QPoint inside = d.Video()->mapToGlobal(QPoint((pane.left + pane.right) / 2, (pane.top + pane.bottom) / 2));
    d.ShowContextMenu(inside);
    test::Pump(50);
    d.ContextMenu(d.Mode())->hide();
    // The menu is already hidden here, so the command has to use the pane remembered from its
    // opening.
    d.RunCommand(kCmdCaptureChannel);
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code a missing folder gives an empty list and no exception, and the size
    // check then reports the last message.
    for (const auto& e : fs::directory_iterator(capture, ec)) files.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting puts the picture before its hash file, since a name
    // sorts ahead of the same name with ".sha256" added.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u) << (messages_.empty() ? "" : messages_.back());
    EXPECT_EQ(files[0].substr(0, 5), "CH02-");
    EXPECT_EQ(files[1], files[0] + ".sha256");
    // 54 bytes plus three for each pixel at the recording's own size, not the pane's: a height of
    // 448 would give 860160 + 54 = 860214.
    EXPECT_EQ(fs::file_size(capture / files[0]), 54u + 640u * window.GetPictureHeight(1) * 3);
}

}  // namespace
}  // namespace kestrel::app
