// The window's file dialogs: the open dialog offers recordings first and the
// AVI button's save dialog AVI files first, each with "All Files" after it,
// and each starts in the folder it was last used in, across restarts.
#include <QFileDialog>
#include <QTest>

#include "app/commands.h"
#include "app/compressor_dialog.h"
#include "app/window_fixture.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::ModalDriver;
using test::PumpUntil;

const std::string& Recording() { return test::SynthesisedRecording("TEN.KSR", "--channels 4 --seconds 10"); }

TEST(DialogStartFolder, TheRememberedFolderOrTheNearestOneLeft) {
    test::TempDir dir;
    fs::create_directories(dir / "cases" / "A");
    test::WriteFileBytes(dir / "cases" / "file", {1});
    const std::string cases = (dir / "cases").string();
    struct Case {
        std::string remembered, start;
    };
    const Case table[] = {
        {cases + "/A", cases + "/A"},
        {cases + "/A/", cases + "/A/"},
        {cases + "/gone/deeper", cases},  // a folder removed since: its nearest parent left
        {cases + "/file", cases},         // not a folder
        {"", ""},                         // nothing remembered: the current folder
        {"no-such-relative/x", ""},
    };
    for (const Case& c : table) EXPECT_EQ(DialogStartFolder(c.remembered), c.start) << c.remembered;
    EXPECT_EQ(FolderOf(cases + "/A/CAM4.KSR"), cases + "/A");
}

// What a file dialog offered when it opened.
struct Offered {
    QStringList filters;
    QString folder;
};

// A step that notes what the dialog offers, then types path and presses Enter (cancels when path is empty).
void Answer(ModalDriver& driver, Offered& offered, const fs::path& path) {
    driver.Then<QFileDialog>([&offered, path](QFileDialog& f) {
        offered = {f.nameFilters(), f.directory().absolutePath()};
        if (path.empty()) {
            f.reject();
            return;
        }
        auto* name = f.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(path.string()));
        QTest::keyClick(name, Qt::Key_Return);
    });
}

class FileDialogs : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        fs::create_directories(first_);
        fs::create_directories(second_);
    }
    fs::path first_ = dir_ / "cases" / "first";
    fs::path second_ = dir_ / "cases" / "second";
};

TEST_F(FileDialogs, TheOpenDialogOffersRecordingsFirstAndStartsInTheLastFolderUsed) {
    const fs::path copy = second_ / "CAM4.KSR";
    fs::copy_file(Recording(), copy);
    WriteSettings("Use DDraw=0\nLast Open Folder=" + first_.string() + "\n");
    MainDialog& d = Start();
    ModalDriver driver;
    Offered offered;
    Answer(driver, offered, copy);
    d.RunCommand(kIdOpen);
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(offered.filters, (QStringList{QStringLiteral("Recordings (*.KSR *.ksr)"), QStringLiteral("All Files (*)")}));
    EXPECT_EQ(offered.folder.toStdString(), first_.string());
    EXPECT_EQ(d.Engine().GetSourcePath(), copy.string());
    EXPECT_EQ(d.CurrentSettings().lastOpenFolder, second_.string());

    // The next start opens where the last recording came from.
    MainDialog& again = Restart();
    ModalDriver next;
    Answer(next, offered, {});
    again.RunCommand(kIdOpen);
    ASSERT_TRUE(next.Done());
    EXPECT_EQ(offered.folder.toStdString(), second_.string());
}

TEST_F(FileDialogs, TheAviDialogOffersAviFilesFirstAndStartsInTheLastFolderUsed) {
    WriteSettings("Use DDraw=0\nLast AVI Folder=" + first_.string() + "\n");
    MainDialog& d = Start({Recording()});
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().IsShowingStream(); }, 30000));
    ModalDriver driver;
    Offered offered;
    const fs::path avi = second_ / "shown.avi";
    Answer(driver, offered, avi);
    driver.Then<CompressorDialog>([](CompressorDialog& c) { c.reject(); });
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(offered.filters, (QStringList{QStringLiteral("AVI Files (*.avi)"), QStringLiteral("All Files (*)")}));
    EXPECT_EQ(offered.folder.toStdString(), first_.string());
    EXPECT_FALSE(d.Engine().GetAviRecording());
    EXPECT_FALSE(fs::exists(avi)) << "a cancelled compressor choice leaves no file";

    Restart();
    EXPECT_NE(SettingsText().find("\nLast AVI Folder=" + second_.string() + "\n"), std::string::npos) << SettingsText();
    EXPECT_EQ(dialog_->CurrentSettings().lastAviFolder, second_.string());
}

}  // namespace
}  // namespace kestrel::app
