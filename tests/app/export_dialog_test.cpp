// The "Export To AVI" dialog end to end: the controls at opening, the
// compressor choice and its name, the export of the ticked channels with the
// preview of every frame and the progress text, "Export Complete", the files
// read back by ffprobe, and a cancel that leaves valid files.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app/compressor_dialog.h"
#include "app/export_dialog.h"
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

TEST_F(ExportDialogTest, OpensWithFourTickedChannelsAudioAndOkDisabledUntilACompressorIsChosen) {
    ExportDialog d(nullptr);
    d.show();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Export To AVI"));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(d.Channel(i)->isChecked(), i < 4) << i;
        EXPECT_EQ(d.Channel(i)->isVisible(), i < 4) << i;
        EXPECT_EQ(d.Channel(i)->text(), QString::number(i + 1));
    }
    EXPECT_TRUE(d.Audio()->isChecked());
    EXPECT_TRUE(d.Compression()->isReadOnly());
    EXPECT_EQ(d.Percent()->text(), QStringLiteral("0%"));
    EXPECT_FALSE(d.OkButton()->isEnabled());
    // OK waits for "Select..." and for an output path.
    d.SetCompressorChooser([](CompressorOptions& o) {
        o = CompressorOptions::Uncompressed();
        return true;
    });
    Type(d.Output(), "/tmp/x.AVI");
    EXPECT_FALSE(d.OkButton()->isEnabled());
    d.Output()->clear();
    QTest::mouseClick(d.Select(), Qt::LeftButton);
    EXPECT_EQ(d.Compression()->text(), QStringLiteral("Full Frames (Uncompressed)"));
    EXPECT_FALSE(d.OkButton()->isEnabled());
    Type(d.Output(), "/tmp/x.AVI");
    EXPECT_TRUE(d.OkButton()->isEnabled());
    // What was typed survives the refresh of another "Select...".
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
    ASSERT_TRUE(d.OkButton()->isEnabled());
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    EXPECT_FALSE(d.OkButton()->isEnabled());
    EXPECT_FALSE(d.Channel(0)->isEnabled());
    EXPECT_FALSE(d.Audio()->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return !messages_.empty() || d.isHidden(); }, 120000));
    ASSERT_EQ(messages_, std::vector<std::string>{"Export Complete"});
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[ 0-9]{2}[0-9]%$")).match(d.Percent()->text()).hasMatch())
        << d.Percent()->text().toStdString();

    const std::vector<std::string> expected = {output + "/CAPTURE-CH1.AVI", output + "/CAPTURE-CH3.AVI",
                                               output + "/CAPTURE-CH4.AVI"};
    EXPECT_EQ(d.Files(), expected);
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

TEST_F(ExportDialogTest, CancelEndsTheExportAndLeavesValidFiles) {
    test::TempDir dir;
    const std::string input = Synth(dir, "long.KSR", "--channels 2 --seconds 20");
    const std::string base = (dir / "cut.avi").string();
    auto d = std::make_unique<ExportDialog>(nullptr);
    d->show();
    d->SetCompressorChooser([](CompressorOptions& o) {
        o = CompressorOptions::Uncompressed();
        return true;
    });
    d->Audio()->setChecked(false);
    Type(d->Input(), input);
    Type(d->Output(), base);
    QTest::mouseClick(d->Select(), Qt::LeftButton);
    QTest::mouseClick(d->OkButton(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return d->Preview()->FramesShown() >= 20; }, 60000));
    EXPECT_TRUE(d->Exporting());
    EXPECT_FALSE(d->Input()->isEnabled());
    EXPECT_FALSE(d->Select()->isEnabled());
    EXPECT_TRUE(d->CancelButton()->isEnabled());
    EXPECT_GE(d->Progress()->value(), 0);
    QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    const std::int64_t soFar = d->Job().FramesWritten(0);
    d.reset();  // completes the files
    EXPECT_TRUE(messages_.empty());
    for (const char* name : {"cut-CH1.avi", "cut-CH2.avi"}) {
        const auto streams = ProbeStreams(dir / name);
        ASSERT_EQ(streams.size(), 1u) << name << ": no audio stream when Audio is unticked";
        EXPECT_EQ(streams[0].rfind("rawvideo,video,640,448,", 0), 0u) << streams[0];
        EXPECT_GT(Frames(streams[0]), 0);
        EXPECT_LT(Frames(streams[0]), 290) << "the export stopped early";
    }
    EXPECT_GE(Frames(ProbeStreams(dir / "cut-CH1.avi")[0]), soFar);
}

}  // namespace
}  // namespace kestrel::app
