// The "Export To AVI" dialog end to end: the controls at opening, the names
// of the files it will write, the compressor choice and its name, the export
// of the ticked channels with the preview of every frame and the progress
// text, the "Export Complete" summary with its files and "Open Folder", the
// files read back by ffprobe, and a cancel or a quit that leaves valid files
// named as incomplete.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <array>

#include "app/compressor_dialog.h"
#include "app/evidence_dialog.h"
#include "app/export_dialog.h"
#include "app/quit_signals.h"
#include "app/window_fixture.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::ModalDriver;
using test::PumpUntil;

std::string Synth(const test::TempDir& dir, const std::string& name, const std::string& options) {
    const std::string p = (dir / name).string();
    const auto r = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " synth " + test::ShellQuote(p) + " " +
                                    options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return p;
}

// What a rich-text label reads as.
std::string Shown(const QLabel* label) {
    return QTextDocumentFragment::fromHtml(label->text()).toPlainText().remove(QChar(0x2060)).toStdString();
}

void Type(QLineEdit* edit, const std::string& text) {
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromStdString(text));
}

int Frames(const std::string& probeLine) {
    const auto at = probeLine.rfind(',');
    return at == std::string::npos ? -1 : std::atoi(probeLine.c_str() + at + 1);
}

class ExportDialogTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
    }
};

TEST_F(ExportDialogTest, OpensWithFourTickedChannelsAudioAndOkOnceBothPathsAreGiven) {
    ExportDialog d(nullptr);
    d.show();
    test::SaveShot(d, "export_empty");
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Export To AVI"));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(d.Channel(i)->isChecked(), i < 4) << i;
        EXPECT_EQ(d.Channel(i)->isVisible(), i < 4) << i;
        EXPECT_EQ(d.Channel(i)->text(), QString::number(i + 1));
    }
    EXPECT_TRUE(d.Audio()->isChecked());
    EXPECT_TRUE(d.Compression()->isReadOnly());
    EXPECT_EQ(d.Percent()->text(), QStringLiteral("0%"));
    // The default compressor is named before "Select..." is used, and keeping it needs no "Select...".
    EXPECT_EQ(d.Compression()->text(), QStringLiteral("Full Frames (Uncompressed)"));
    EXPECT_FALSE(d.OkButton()->isEnabled());
    Type(d.Output(), "/tmp/x.AVI");
    EXPECT_FALSE(d.OkButton()->isEnabled()) << "no input yet";
    Type(d.Input(), "/tmp/in.KSR");
    EXPECT_TRUE(d.OkButton()->isEnabled());
    d.Output()->clear();
    EXPECT_FALSE(d.OkButton()->isEnabled());
    EXPECT_EQ(Shown(d.Names()), "");
    Type(d.Output(), "/tmp/x.AVI");
    EXPECT_TRUE(d.OkButton()->isEnabled());
    // The files are named per channel, and the dialog says so as the ticks change.
    struct Ticks {
        std::array<bool, 4> on;
        const char* names;
    };
    const Ticks ticks[] = {
        {{true, true, true, true}, "Writes x-CH1.AVI, x-CH2.AVI, x-CH3.AVI, x-CH4.AVI"},
        {{true, false, true, false}, "Writes x-CH1.AVI, x-CH3.AVI"},
        {{false, false, false, false}, "No channel is ticked."},
    };
    for (const Ticks& t : ticks) {
        for (int i = 0; i < 4; ++i) d.Channel(i)->setChecked(t.on[i]);
        EXPECT_EQ(Shown(d.Names()).rfind(t.names, 0), 0u) << Shown(d.Names());
    }
    for (int i = 0; i < 4; ++i) d.Channel(i)->setChecked(true);
    d.SetCompressorChooser([](CompressorOptions& o) {
        o = CompressorOptions::Uncompressed();
        return true;
    });
    // What was typed survives the refresh of a "Select...".
    Type(d.Input(), "/tmp/in.KSR");
    QTest::mouseClick(d.Select(), Qt::LeftButton);
    EXPECT_EQ(d.Input()->text(), QStringLiteral("/tmp/in.KSR"));
    EXPECT_EQ(d.Output()->text(), QStringLiteral("/tmp/x.AVI"));
    // A cancelled choice means uncompressed frames, and the field says so.
    d.SetCompressorChooser([](CompressorOptions&) { return false; });
    QTest::mouseClick(d.Select(), Qt::LeftButton);
    EXPECT_EQ(d.Compression()->text(), QStringLiteral("Full Frames (Uncompressed)"));
    EXPECT_TRUE(d.OkButton()->isEnabled());
}

TEST_F(ExportDialogTest, TheWindowOpensItOnTheOpenRecordingWithItsOutputProposed) {
    test::TempDir dir;
    const std::string input = Synth(dir, "CAM4.KSR", "--channels 4 --seconds 1");
    MainDialog& w = Start({input});
    std::string shownInput, shownOutput, names;
    bool ok = false;
    test::ModalDriver driver;
    driver.Then<ExportDialog>([&](ExportDialog& e) {
        shownInput = e.Input()->text().toStdString();
        shownOutput = e.Output()->text().toStdString();
        names = Shown(e.Names());
        ok = e.OkButton()->isEnabled();
        test::SaveShot(e, "export_before");
        e.reject();
    });
    w.RunCommand(kCmdExportAvi);
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(shownInput, input);
    EXPECT_EQ(shownOutput, (dir / "CAM4.AVI").string());
    EXPECT_EQ(names.rfind("Writes CAM4-CH1.AVI, CAM4-CH2.AVI, CAM4-CH3.AVI, CAM4-CH4.AVI", 0), 0u) << names;
    EXPECT_TRUE(ok) << "the default compressor and the proposed output are enough to start";
}

// A 16-channel recording brings a box for each of its channels (the first four
// ticked, as always), and the channels above the fourth export like the others.
TEST_F(ExportDialogTest, OffersEveryChannelOfTheInputAndExportsTheTickedOnes) {
    test::TempDir dir;
    const std::string sixteen = Synth(dir, "CAM16.KSR", "--channels 16 --seconds 2");
    const std::string four = Synth(dir, "CAM4.KSR", "--channels 4 --seconds 1");
    ExportDialog d(nullptr);
    d.show();
    d.SetInput(sixteen);
    EXPECT_EQ(d.OfferedChannels(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(d.Channel(i)->isVisible()) << i;
        EXPECT_EQ(d.Channel(i)->isChecked(), i < 4) << i;
    }
    // Two rows of eight: CH9 under CH1.
    EXPECT_EQ(d.Channel(8)->x(), d.Channel(0)->x());
    EXPECT_GT(d.Channel(8)->y(), d.Channel(0)->y());
    test::SaveShot(d, "export_16_channels");
    // Another input with four channels hides the others again, and an untouched input keeps them.
    d.SetInput(four);
    EXPECT_EQ(d.OfferedChannels(), 4);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d.Channel(i)->isVisible(), i < 4) << i;
    d.SetInput(sixteen);
    ASSERT_EQ(d.OfferedChannels(), 16);

    for (int i = 0; i < 4; ++i) d.Channel(i)->setChecked(false);
    d.Channel(11)->setChecked(true);
    d.Channel(15)->setChecked(true);
    d.Audio()->setChecked(false);
    Type(d.Output(), (dir / "out.avi").string());
    EXPECT_EQ(Shown(d.Names()).rfind("Writes out-CH12.avi, out-CH16.avi", 0), 0u) << Shown(d.Names());
    ModalDriver driver;
    driver.Then<QMessageBox>([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    ASSERT_TRUE(d.OkButton()->isEnabled());
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return d.isHidden(); }, 120000));
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    const std::vector<std::string> expected = {(dir / "out-CH12.avi").string(), (dir / "out-CH16.avi").string()};
    EXPECT_EQ(d.Files(), expected);
    for (int ch : {11, 15}) {
        EXPECT_GT(d.Job().FramesWritten(ch), 0) << ch;
        const auto streams = ProbeStreams(d.Job().OutputName(ch));
        ASSERT_EQ(streams.size(), 1u) << d.Job().OutputName(ch);
        EXPECT_EQ(Frames(streams[0]), d.Job().FramesWritten(ch));
    }
    EXPECT_FALSE(fs::exists(dir / "out-CH1.avi"));
}

// "Export Evidence..." beside OK opens the evidence dialog on the same input, its whole range and
// the channels ticked here.
TEST_F(ExportDialogTest, ExportEvidenceOpensThePackageDialogOnTheSameInput) {
    test::TempDir dir;
    const std::string input = Synth(dir, "yard.KSR", "--channels 4 --seconds 1");
    ExportDialog d(nullptr);
    d.show();
    EXPECT_EQ(d.EvidenceButton()->text(), QStringLiteral("Export Evidence..."));
    EXPECT_FALSE(d.EvidenceButton()->isEnabled());  // no input yet
    Type(d.Input(), input);
    d.Channel(1)->setChecked(false);
    ASSERT_TRUE(d.EvidenceButton()->isEnabled());
    test::SaveShot(d, "export-dialog-evidence-button");
    bool shown = false;
    std::string source, range;
    std::uint64_t from = 1, to = 0;
    std::vector<bool> ticked;
    d.SetEvidenceHook([&](EvidenceDialog& e) {
        shown = true;
        source = e.Request().source;
        from = e.Request().from;
        to = e.Request().to;
        range = e.Range()->text().toStdString();
        for (int i = 0; i < 4; ++i) ticked.push_back(e.Channel(i)->isChecked());
        e.show();
        test::SaveShot(e, "export-dialog-evidence-opened");
        QTimer::singleShot(0, e.CancelButton(), &QPushButton::click);
    });
    QTest::mouseClick(d.EvidenceButton(), Qt::LeftButton);
    ASSERT_TRUE(shown);
    EXPECT_EQ(source, input);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, UINT64_MAX);
    EXPECT_EQ(range, "the whole recording (no marks set)");
    EXPECT_EQ(ticked, (std::vector<bool>{true, false, true, true}));
    EXPECT_TRUE(d.isVisible());  // the AVI export dialog stays open
}

TEST_F(ExportDialogTest, TheCompressorDialogOffersTheEncodersOfThisBuild) {
    CompressorDialog c(0, nullptr);
    const auto& all = AvailableCompressors();
    ASSERT_EQ(c.List()->count(), static_cast<int>(all.size()));
    EXPECT_EQ(c.List()->itemText(0), QStringLiteral("Full Frames (Uncompressed)"));
    EXPECT_EQ(c.List()->currentIndex(), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        c.List()->setCurrentIndex(static_cast<int>(i));
        EXPECT_EQ(c.Chosen().handler, all[i].handler);
    }
}

TEST_F(ExportDialogTest, ExportsTheTickedChannelsWithAPreviewOfEveryFrameAndSaysExportComplete) {
    const CompressorInfo* mjpeg = FindCompressorByName("mjpeg");
    if (!mjpeg) GTEST_SKIP() << "no MJPEG encoder in this build";
    test::TempDir dir;
    // The export log goes into this test's folder.
    struct DataHome {
        std::string old;
        bool had = false;
        explicit DataHome(const std::string& dir) {
            if (const char* v = std::getenv("XDG_DATA_HOME")) old = v, had = true;
            ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        }
        ~DataHome() { had ? ::setenv("XDG_DATA_HOME", old.c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    } dataHome((dir / "share").string());
    const std::string input = Synth(dir, "in.KSR", "--channels 4 --seconds 2");
    const std::string output = (dir / "out" ).string();
    fs::create_directories(output);
    const std::string base = output + "/CAPTURE.AVI";

    ExportDialog d(nullptr);
    d.show();
    d.SetCompressorChooser([&](CompressorOptions& o) {
        o = CompressorOptions::Uncompressed();
        o.handler = mjpeg->handler;
        return true;
    });
    QTest::mouseClick(d.Select(), Qt::LeftButton);
    EXPECT_EQ(d.Compression()->text().toStdString(), mjpeg->description);
    Type(d.Input(), input);
    Type(d.Output(), base);
    d.Channel(1)->setChecked(false);
    std::vector<std::string> opened;
    d.SetFolderOpener([&](const std::string& folder) { opened.push_back(folder); });
    // The end summary: an information box that lists the files; "Open Folder" opens their folder.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString said, listed;
    ModalDriver driver;
    driver.Then<QMessageBox>([&](QMessageBox& box) {
        icon = box.icon();
        said = box.text();
        listed = box.informativeText();
        test::SaveShot(box, "export_summary");
        for (QAbstractButton* b : box.buttons())
            if (b->text() == QStringLiteral("Open Folder")) b->click();
    });
    ASSERT_TRUE(d.OkButton()->isEnabled());
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    EXPECT_FALSE(d.OkButton()->isEnabled());
    EXPECT_FALSE(d.Channel(0)->isEnabled());
    EXPECT_FALSE(d.Audio()->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return d.isHidden(); }, 120000));
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(said, QStringLiteral("Export Complete"));
    EXPECT_EQ(opened, std::vector<std::string>{output});
    EXPECT_FALSE(d.Interrupted());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[ 0-9]{2}[0-9]%$")).match(d.Percent()->text()).hasMatch())
        << d.Percent()->text().toStdString();

    const std::vector<std::string> expected = {output + "/CAPTURE-CH1.AVI", output + "/CAPTURE-CH3.AVI",
                                               output + "/CAPTURE-CH4.AVI"};
    EXPECT_EQ(d.Files(), expected);
    // The export log's line names the recording and the files with their hashes.
    const auto logLines = test::NonEmptyLines(test::ReadFileText(dir / "share/kestrel/exports.log"));
    ASSERT_EQ(logLines.size(), 1u);
    const auto sha = [](const std::string& f) {
        return test::RunCommand("sha256sum " + test::ShellQuote(f)).out.substr(0, 64);
    };
    EXPECT_NE(logLines[0].find("\tkind=avi\tsource=" + input + "\trange-sha256=" + sha(input) + "\toutput=" + expected[0] +
                               "," + expected[1] + "," + expected[2] + "\toutput-sha256=" + sha(expected[0]) + "," +
                               sha(expected[1]) + "," + sha(expected[2]) + "\t"),
              std::string::npos)
        << logLines[0];
    EXPECT_TRUE(listed.startsWith(QString::fromStdString("Files written in " + output + ":"))) << listed.toStdString();
    for (const char* f : {"CAPTURE-CH1.AVI", "CAPTURE-CH3.AVI", "CAPTURE-CH4.AVI"})
        EXPECT_TRUE(listed.contains(QString::fromLatin1(f))) << f;
    EXPECT_FALSE(fs::exists(output + "/CAPTURE-CH2.AVI"));
    std::int64_t written = 0;
    for (int ch : {0, 2, 3}) {
        written += d.Job().FramesWritten(ch);
        const auto streams = ProbeStreams(d.Job().OutputName(ch));
        ASSERT_EQ(streams.size(), 2u) << d.Job().OutputName(ch);
        EXPECT_EQ(streams[0].rfind("mjpeg,video,640,448,", 0), 0u) << streams[0];
        EXPECT_EQ(Frames(streams[0]), d.Job().FramesWritten(ch));
        EXPECT_EQ(streams[1].rfind("pcm_alaw,audio,16000,", 0), 0u) << streams[1];
    }
    EXPECT_GT(written, 50);
    // Every exported frame went through the preview; the last one is a stamped 640 x 448 picture.
    EXPECT_EQ(d.Preview()->FramesShown(), static_cast<std::uint64_t>(written));
    const QImage last = d.Preview()->Latest();
    ASSERT_EQ(last.size(), QSize(640, 448));
    int white = 0;  // the white stamp text at the top left
    for (int y = 8; y < 24; ++y)
        for (int x = 8; x < 160; ++x) white += last.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
    EXPECT_GT(white, 40);
}

// A started export of a 20-second, 2-channel recording into dir/cut.avi, without audio, uncompressed.
std::unique_ptr<ExportDialog> StartLongExport(const test::TempDir& dir, const std::string& seconds = "20") {
    const std::string input = Synth(dir, "long.KSR", "--channels 2 --seconds " + seconds);
    auto d = std::make_unique<ExportDialog>(nullptr);
    d->show();
    d->Audio()->setChecked(false);
    Type(d->Input(), input);
    Type(d->Output(), (dir / "cut.avi").string());
    QTest::mouseClick(d->OkButton(), Qt::LeftButton);
    return d;
}

TEST_F(ExportDialogTest, CancelEndsTheExportSaysSoAndLeavesValidFilesNamedAsIncomplete) {
    test::TempDir dir;
    auto d = StartLongExport(dir);
    ASSERT_TRUE(PumpUntil([&] { return d->Preview()->FramesShown() >= 20 && d->Progress()->value() > 0; }, 60000));
    test::SaveShot(*d, "export_during");
    EXPECT_TRUE(d->Exporting());
    EXPECT_FALSE(d->Input()->isEnabled());
    EXPECT_FALSE(d->Select()->isEnabled());
    EXPECT_TRUE(d->CancelButton()->isEnabled());
    EXPECT_GE(d->Progress()->value(), 0);
    QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_TRUE(d->Interrupted());
    const std::int64_t soFar = d->Job().FramesWritten(0);
    test::Pump(500);
    d.reset();
    const std::vector<std::string> kept = {(dir / "cut-CH1-incomplete.avi").string(),
                                           (dir / "cut-CH2-incomplete.avi").string()};
    ASSERT_EQ(messages_.size(), 1u) << "one word that the export was cancelled, never \"Export Complete\"";
    EXPECT_EQ(messages_[0].rfind("Export cancelled:", 0), 0u) << messages_[0];
    for (const std::string& name : kept) {
        EXPECT_NE(messages_[0].find(name), std::string::npos) << messages_[0];
        const auto streams = ProbeStreams(name);
        ASSERT_EQ(streams.size(), 1u) << name << ": no audio stream when Audio is unticked";
        EXPECT_EQ(streams[0].rfind("rawvideo,video,640,448,", 0), 0u) << streams[0];
        EXPECT_GT(Frames(streams[0]), 0);
        EXPECT_LT(Frames(streams[0]), 290) << "the export stopped early";
    }
    for (const char* whole : {"cut-CH1.avi", "cut-CH2.avi"})
        EXPECT_FALSE(fs::exists(dir / whole)) << "a cut-short file under the name of a whole one";
    EXPECT_GE(Frames(ProbeStreams(kept[0])[0]), soFar);
}

// The quit path closes the open dialogs with close(): the export ends without
// any box, also when the export had ended before the close was seen (a
// process stopped and continued with the quit signal waiting), and the end
// summary, when it is open, closes too.
TEST_F(ExportDialogTest, AQuitEndsTheExportWithoutABox) {
    enum class When { Running, EndedUnseen, SummaryOpen };
    struct Case {
        const char* name;
        When when;
        const char* file;  // of channel 1 afterwards
    };
    const Case cases[] = {
        {"while it runs", When::Running, "cut-CH1-incomplete.avi"},
        {"after its end", When::EndedUnseen, "cut-CH1.avi"},
        {"with the summary open", When::SummaryOpen, "cut-CH1.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto d = StartLongExport(dir, c.when == When::Running ? "20" : "2");
        bool boxShown = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // A box that came is noted and put away, so that the test goes on.
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                boxShown = true;
                box->reject();
            }
        });
        if (c.when == When::SummaryOpen) {
            bool stayedOpen = false;
            ModalDriver driver;
            driver.Then<QMessageBox>([&](QMessageBox& box) {
                CloseForQuit(*d);
                stayedOpen = box.isVisible();
                if (stayedOpen) box.button(QMessageBox::Ok)->click();  // so that the test goes on
            });
            ASSERT_TRUE(PumpUntil([&] { return driver.Done() && d->isHidden(); }, 60000));
            EXPECT_FALSE(stayedOpen) << "the summary refused the quit's close";
        } else {
            ASSERT_TRUE(PumpUntil([&] { return d->Exporting() || !messages_.empty(); }, 60000));
            if (c.when == When::EndedUnseen) {
                // No events meanwhile: the dialog's timer does not see the end before the close.
                ASSERT_TRUE(d->Job().DoneEvent().Wait(60000));
            } else {
                ASSERT_TRUE(PumpUntil([&] { return d->Preview()->FramesShown() >= 20; }, 60000));
            }
            watch.start(20);
            d->close();
        }
        // Long enough for several ticks of the dialog's timer.
        test::Pump(1000);
        EXPECT_FALSE(boxShown);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(messages_.empty()) << messages_.front();
        EXPECT_EQ(d->Interrupted(), c.when == When::Running);
        d.reset();
        EXPECT_TRUE(fs::exists(dir / c.file));
        EXPECT_GT(Frames(ProbeStreams(dir / c.file)[0]), 0);
        EXPECT_EQ(fs::exists(dir / "cut-CH1.avi"), c.when != When::Running);
        messages_.clear();
    }
}

}  // namespace
}  // namespace kestrel::app
