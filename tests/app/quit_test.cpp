// Once a quit has been asked, no modal step is left to hold the program open:
// questions answer No and messages reach stderr without a box, the window's
// file, option, connection, compressor and About dialogs count as cancelled
// without being shown, and any other modal dialog closes as soon as it opens.
#include <QDialog>
#include <QMessageBox>
#include <functional>

#include "app/compressor_dialog.h"
#include "app/folder_browser.h"
#include "app/message_boxes.h"
#include "app/quit_signals.h"
#include "app/window_fixture.h"
#include "net/net_client.h"

namespace kestrel::app {
namespace {

using test::ModalWatch;

class AfterAQuit : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        InstallMessageBoxes();  // the real boxes: they are what must not appear
    }
    void TearDown() override {
        SetQuitAsked(false);
        WindowTest::TearDown();
    }
};

TEST_F(AfterAQuit, NoModalStepOfTheWindowIsShown) {
    MainDialog& d = Start();
    SetQuitAsked(true);
    ModalWatch watch;
    struct Step {
        const char* name;
        std::function<bool()> endsCancelled;
    };
    const Step steps[] = {
        {"question", [] { return !AskQuestion("Internet low speed?"); }},
        {"message",
         [] {
             testing::internal::CaptureStderr();
             ShowMessage("Disconnected by server.");
             return testing::internal::GetCapturedStderr() == "kestrel-player: Disconnected by server.\n";
         }},
        {"open file", [&] { d.RunCommand(kIdOpen); return !d.Engine().IsSourceOpen(); }},
        {"about", [&] { d.RunCommand(kIdAbout); return true; }},
        {"options", [&] { d.CmdOptions(); return true; }},
        {"network options", [&] { d.CmdNetworkOptions(); return true; }},
        {"connect", [&] { d.CmdConnect(); return !d.Engine().GetNetClient().HasThread(); }},
        {"export", [&] { d.CmdExportAvi(); return true; }},
        {"compressor", [&] { CompressorOptions o = CompressorOptions::Uncompressed(); return !ChooseCompressorDialog(&d, o); }},
        {"folder browser", [&] { return !FolderBrowser::Browse(QString::fromStdString(dir_.path().string()), &d); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = watch.Shown().size();
        EXPECT_TRUE(step.endsCancelled());
        EXPECT_EQ(watch.Shown().size(), before) << watch.Shown().back();
    }
    EXPECT_TRUE(questions_.empty());
}

TEST_F(AfterAQuit, ADialogOpenedAnywayClosesAsSoonAsItRuns) {
    QuitModalGuard guard;
    QDialog plain;
    {
        SetQuitAsked(true);
        ModalWatch watch;
        QMessageBox question(QMessageBox::Question, QStringLiteral("Kestrel Player"), QStringLiteral("Keep?"),
                             QMessageBox::Yes | QMessageBox::No);
        QMessageBox notice(QMessageBox::Warning, QStringLiteral("Kestrel Player"), QStringLiteral("Done."),
                           QMessageBox::Ok);
        EXPECT_EQ(plain.exec(), QDialog::Rejected);
        EXPECT_NE(question.exec(), QMessageBox::Yes);
        notice.exec();
        EXPECT_EQ(watch.Shown().size(), 3u);
        EXPECT_EQ(watch.Dismissed(), 0) << "the guard, not the test's watch, closed them";
    }
    // Before a quit the guard leaves dialogs alone.
    SetQuitAsked(false);
    QTimer::singleShot(300, &plain, [&] { plain.accept(); });
    EXPECT_EQ(plain.exec(), QDialog::Accepted);
}

}  // namespace
}  // namespace kestrel::app
