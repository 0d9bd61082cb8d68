// The option dialogs, the folder browser and the Login dialog, driven as a
// user would: values shown, OK applying (and surviving a restart), Cancel
// changing nothing, the folder check and its three messages, the Login
// dialog's two forms.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeView>
#include <ctime>

#include "app/folder_browser.h"
#include "app/login_dialog.h"
#include "app/options_dialog.h"
#include "app/window_fixture.h"
#include "net/net_client.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::ModalDriver;
using test::PumpUntil;

// Drives the folder check, the folder browser, the option dialogs and the login dialog with key
// and mouse events and compares what they show, store and refuse. For dialogs opened by a command,
// a test first queues ModalDriver steps, then calls the command; the steps run during that call,
// and Done() confirms it afterwards. Replies to questions go into answers_ before the click that
// asks, while messages_ and questions_ collect what was shown. Retype selects the old text so that
// the keys replace it; an empty text sends no keys, so Backspace deletes the selection.
void Retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
    if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
}

// Runs the table with creation off, so a path can be valid here without existing.
TEST(CheckFolder, FollowsTheNameRulesOnLinuxPaths) {
    struct Case {
        const char* path;
        int result;
    };
    // Each name between slashes is judged by itself. "/srv//x" has an empty name in the middle and
    // is refused, while the root has no names and is valid. Blanks and dots are refused at the
    // edges of a name but allowed inside it, as in "two words" and "x.y".
    const Case cases[] = {
        {"/", kFolderValid},
        {"/home/user/Video/Night", kFolderValid},
        {"/srv/two words/x.y", kFolderValid},
        {"", kFolderInvalid},
        {"Video/Night", kFolderInvalid},      // not absolute
        {"~/Videos", kFolderInvalid},         // not expanded by anyone
        {"/srv/Video/", kFolderInvalid},      // empty last name
        {"//server/share", kFolderInvalid},   // empty first name
        {"/srv//x", kFolderInvalid},
        {"/srv/ lead", kFolderInvalid},
        {"/srv/trail ", kFolderInvalid},
        {"/srv/\ttab", kFolderInvalid},
        {"/srv/.hidden", kFolderInvalid},
        {"/srv/dot.", kFolderInvalid},
        {"/srv/..", kFolderInvalid},
        {"/srv/a?b", kFolderInvalid},
        {"/srv/a*b", kFolderInvalid},
        {"/srv/a:b", kFolderInvalid},
        {"/srv/a<b", kFolderInvalid},
        {"/srv/a>b", kFolderInvalid},
        {"/srv/a|b", kFolderInvalid},
        {"/srv/a\"b", kFolderInvalid},
        {"/srv/a\\b", kFolderInvalid},
        {"/srv/line\nbreak", kFolderInvalid},
    };
    // The quotes around the path make leading and trailing blanks visible in a failure.
    for (const Case& c : cases) EXPECT_EQ(CheckFolder(c.path, false), c.result) << '"' << c.path << '"';
}

// Moves from a path with several missing levels to paths that a plain file blocks, and tells a bad
// name apart from a folder that cannot be made.
TEST(CheckFolder, CreatesEveryMissingFolderOrSaysItCannot) {
    test::TempDir dir;
    const std::string deep = (dir / "a" / "b" / "c").string();
    EXPECT_EQ(CheckFolder(deep, false), kFolderValid);
    EXPECT_FALSE(fs::exists(deep));  // checking alone creates nothing
    EXPECT_EQ(CheckFolder(deep, true), kFolderValid);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(CheckFolder(deep, true), kFolderValid);  // existing folders are no error
    EXPECT_EQ(CheckFolder("/", true), kFolderValid);
    test::WriteFileBytes(dir / "file", {1});
    // The name itself is valid, but a regular file already holds it. The next check has the file
    // as a parent instead.
    EXPECT_EQ(CheckFolder((dir / "file").string(), true), kFolderUncreatable);
    EXPECT_EQ(CheckFolder((dir / "file" / "under").string(), true), kFolderUncreatable);
    // The parent is writable, so the result shows that the name rules are applied before anything
    // is created.
    EXPECT_EQ(CheckFolder((dir / "bad?").string(), true), kFolderInvalid);
    EXPECT_FALSE(fs::exists(dir / "bad?"));
}

// Adds nothing to the fixture; it gives these tests their own suite name while they use its
// messages_, questions_ and answers_.
class FolderBrowserTest : public WindowTest {};

// OK follows the text field, whether the text comes from a selection or from typing.
TEST_F(FolderBrowserTest, SelectionAndTypingDecideTheOkButton) {
    test::TempDir dir;
    fs::create_directories(dir / "one");
    FolderBrowser b(QString::fromStdString(dir.path().string()), nullptr);
    b.show();
    EXPECT_EQ(b.windowTitle(), QStringLiteral("Find Folder"));
    EXPECT_EQ(b.Edit()->text().toStdString(), dir.path().string());
    EXPECT_TRUE(b.OkButton()->isEnabled());
    // Selecting a folder in code has to fill the field too, as the field is what the user
    // confirms.
    b.SelectFolder(QString::fromStdString((dir / "one").string()));
    EXPECT_EQ(b.Edit()->text().toStdString(), (dir / "one").string());
    Retype(b.Edit(), QString());
    EXPECT_FALSE(b.OkButton()->isEnabled());
    // A single character is enough to enable OK again. The name rules are not applied until the
    // click, as the next test shows with a path that ends in a slash.
    QTest::keyClicks(b.Edit(), QStringLiteral("/"));
    EXPECT_TRUE(b.OkButton()->isEnabled());
    // An empty start is the current directory.
    FolderBrowser current(QString(), nullptr);
    EXPECT_EQ(current.Edit()->text().toStdString(), fs::current_path().string());
}

// One browser goes through four clicks on OK. The recorded messages and questions add up over the
// clicks, so the indexes and counts below depend on this order.
TEST_F(FolderBrowserTest, TheThreeMessagesKeepTheBrowserOpen) {
    test::TempDir dir;
    FolderBrowser b(QString::fromStdString(dir.path().string()), nullptr);
    b.show();
    // Invalid: the message, the browser stays with the focus in the field.
    const std::string invalid = (dir / "x").string() + "/";
    // The trailing slash leaves an empty last name, which CheckFolder reports as invalid. That is
    // decided before any question about creating the folder, so questions_ stays empty.
    Retype(b.Edit(), QString::fromStdString(invalid));
    QTest::mouseClick(b.OkButton(), Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "The folder:\n\n" + invalid + "\n\nis invalid. Please reenter.");
    EXPECT_TRUE(b.isVisible());
    // 0 is QDialog::Rejected, also the result of a dialog that has not finished, so isVisible() is
    // checked as well.
    EXPECT_EQ(b.result(), 0);
    EXPECT_TRUE(questions_.empty());

    // Missing, answered No: asked, nothing made, still open.
    const std::string missing = (dir / "new" / "night").string();
    Retype(b.Edit(), QString::fromStdString(missing));
    // One reply for the one question this click asks; false stands for No.
    answers_ = {false};
    QTest::mouseClick(b.OkButton(), Qt::LeftButton);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0],
              "The folder:\n\n" + missing + "\n\ndoes not exist. Do you want the folder to be created?");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(b.isVisible());

    // Missing under a file, answered Yes: it cannot be made.
    test::WriteFileBytes(dir / "plain", {1});
    const std::string blocked = (dir / "plain" / "sub").string();
    Retype(b.Edit(), QString::fromStdString(blocked));
    // Yes lets the creation be tried. It fails because "plain" is a file, and this adds the second
    // message.
    answers_ = {true};
    QTest::mouseClick(b.OkButton(), Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1], "The folder:\n\n" + blocked + "\n\ncan not be created. Please double check.");
    EXPECT_TRUE(b.isVisible());

    // Missing, answered Yes: made, and the browser closes with it.
    Retype(b.Edit(), QString::fromStdString(missing));
    answers_ = {true};
    QTest::mouseClick(b.OkButton(), Qt::LeftButton);
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_EQ(b.result(), QDialog::Accepted);
    EXPECT_EQ(b.Chosen().toStdString(), missing);
    // Still two, so the successful creation showed no message of its own.
    EXPECT_EQ(messages_.size(), 2u);
}

// Starts in the current directory and types another folder, so Chosen() must come from the text
// and not from the start folder.
TEST_F(FolderBrowserTest, AnExistingFolderClosesWithoutAQuestion) {
    test::TempDir dir;
    FolderBrowser b(QString(), nullptr);
    b.show();
    Retype(b.Edit(), QString::fromStdString(dir.path().string()));
    QTest::mouseClick(b.OkButton(), Qt::LeftButton);
    EXPECT_EQ(b.result(), QDialog::Accepted);
    EXPECT_EQ(b.Chosen().toStdString(), dir.path().string());
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(messages_.empty());
}

class OptionsTest : public WindowTest {};

// The settings are written before Start(), and the dialog must show those values. It is closed
// with reject(), so the formats tried here are not applied.
TEST_F(OptionsTest, ShowsTheValuesAndPreviewsEveryFormat) {
    WriteSettings("Use DDraw=0\nShow Time=0\nRepeat=1\nAlwaysOnTop=0\nTime Format=%H:%M\nCapture Path=/srv/cap\n");
    MainDialog& d = Start();
    // Set at the end of the step. A failing ASSERT inside the lambda leaves just the lambda, so
    // this flag tells the test that the step ran through.
    bool checked = false;
    ModalDriver driver;
    driver.Then<OptionsDialog>([&](OptionsDialog& o) {
        EXPECT_EQ(o.windowTitle(), QStringLiteral("Options"));
        EXPECT_FALSE(o.AlwaysOnTop()->isChecked());
        EXPECT_FALSE(o.ShowTime()->isChecked());
        EXPECT_TRUE(o.Repeat()->isChecked());
        EXPECT_FALSE(o.UseDDraw()->isChecked());
        EXPECT_EQ(o.TimeFormat()->currentText(), QStringLiteral("%H:%M"));
        EXPECT_EQ(o.CapturePath()->text(), QStringLiteral("/srv/cap"));
        // The saved "%H:%M" is the current text but not a list item: the list keeps its six fixed
        // formats.
        ASSERT_EQ(o.TimeFormat()->count(), 6);
        const char* expected[6] = {"%Y/%m/%d %H:%M:%S",    "%y/%m/%d %H:%M:%S",  "%Y/%m/%d %p %I:%M:%S",
                                   "%y/%m/%d %p %I:%M:%S", "%b %d %H:%M:%S %Y", "%b %d %p %I:%M:%S %Y"};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(o.TimeFormat()->itemText(i).toStdString(), expected[i]);
            o.TimeFormat()->setCurrentIndex(i);
            // The preview is this second's local time in the selected format (the second may turn).
            const std::time_t now = std::time(nullptr);
            const QString shown = o.Preview()->text();
            // The clock is read after the preview was made. If the preview shows 12:00:00 and the
            // clock has just turned to 12:00:01, the comparison with now - 1 still matches.
            EXPECT_TRUE(shown.toStdString() == FormatLocalTime(now, expected[i]) ||
                        shown.toStdString() == FormatLocalTime(now - 1, expected[i]))
                << shown.toStdString();
        }
        // A typed format previews as it is typed.
        o.TimeFormat()->lineEdit()->selectAll();
        // The format holds just the year, so a turning second cannot upset the exact comparison
        // below.
        QTest::keyClicks(o.TimeFormat()->lineEdit(), QStringLiteral("year %Y"));
        EXPECT_EQ(o.Preview()->text().toStdString(), FormatLocalTime(std::time(nullptr), "year %Y"));
        checked = true;
        o.reject();
    });
    d.CmdOptions();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(driver.Done());
}

// Runs the same dialog twice, first cancelled and then accepted, and then restarts to see that the
// accepted values were saved.
TEST_F(OptionsTest, OkAppliesAndTheValuesSurviveARestartCancelChangesNothing) {
    MainDialog& d = Start();
    // Kept from the engine, so the check after Cancel does not depend on what the default format
    // is.
    const std::string before = d.Engine().GetTimeFormat();
    // Cancel after changing everything: nothing moves.
    ModalDriver cancel;
    cancel.Then<OptionsDialog>([](OptionsDialog& o) {
        o.AlwaysOnTop()->setChecked(true);
        o.ShowTime()->setChecked(false);
        o.Repeat()->setChecked(true);
        Retype(o.CapturePath(), QStringLiteral("/srv/elsewhere"));
        o.TimeFormat()->setCurrentIndex(4);
        // Clicks the real button rather than calling reject(), so its connection is tested too.
        QTest::mouseClick(o.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    d.CmdOptions();
    ASSERT_TRUE(cancel.Done());
    // These are the values from before the dialog: on top off, time shown, repeat off. The steps
    // set the opposite of each, so a leak would show.
    EXPECT_EQ(d.CurrentSettings().alwaysOnTop, 0);
    EXPECT_TRUE(d.Engine().GetShowTime());
    EXPECT_EQ(d.Engine().GetRepeat(), 0);
    EXPECT_EQ(d.Engine().GetTimeFormat(), before);
    EXPECT_NE(d.CurrentSettings().capturePath, "/srv/elsewhere");
    EXPECT_FALSE(d.windowFlags() & Qt::WindowStaysOnTopHint);

    test::TempDir capture;
    const std::string folder = (capture / "stills").string();
    // Used by the browser's question, since "stills" does not exist yet under the temporary
    // folder.
    answers_ = {true};  // create the folder
    ModalDriver ok;
    // The steps follow the nesting of the dialogs: the options open the browser, the browser
    // closes with a folder, and the options are visited again to read the path and accept. A step
    // waits for its own dialog type, so their order matters.
    ok.Then<OptionsDialog>([](OptionsDialog& o) {
          o.AlwaysOnTop()->setChecked(true);
          o.ShowTime()->setChecked(false);
          o.Repeat()->setChecked(true);
          o.UseDDraw()->setChecked(false);
          // Index 2 is "%Y/%m/%d %p %I:%M:%S", the format checked in the engine after OK.
          o.TimeFormat()->setCurrentIndex(2);
          QTest::mouseClick(o.Browse(), Qt::LeftButton);  // the browser, driven below
      })
        .Then<FolderBrowser>([&](FolderBrowser& b) {
            Retype(b.Edit(), QString::fromStdString(folder));
            QTest::mouseClick(b.OkButton(), Qt::LeftButton);
        })
        .Then<OptionsDialog>([&](OptionsDialog& o) {
            EXPECT_EQ(o.CapturePath()->text().toStdString(), folder);  // the chosen folder replaced the text
            o.accept();
        });
    d.CmdOptions();
    ASSERT_TRUE(ok.Done());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(d.CurrentSettings().alwaysOnTop, 1);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);  // at once
    EXPECT_FALSE(d.Engine().GetShowTime());
    EXPECT_EQ(d.Engine().GetRepeat(), 1);
    EXPECT_FALSE(d.Engine().GetUseDDraw());
    EXPECT_EQ(d.Engine().GetTimeFormat(), "%Y/%m/%d %p %I:%M:%S");
    EXPECT_EQ(d.CurrentSettings().capturePath, folder);

    // Restart() returns the dialog of the new run, so the checks from here on go through again and
    // not d.
    MainDialog& again = Restart();
    EXPECT_EQ(again.CurrentSettings().alwaysOnTop, 1);
    EXPECT_FALSE(again.Engine().GetShowTime());
    EXPECT_EQ(again.Engine().GetRepeat(), 1);
    EXPECT_FALSE(again.Engine().GetUseDDraw());
    EXPECT_EQ(again.Engine().GetTimeFormat(), "%Y/%m/%d %p %I:%M:%S");
    EXPECT_EQ(again.CurrentSettings().capturePath, folder);
    // The line breaks on both sides make this match a whole line of the file. The format is stored
    // with its percent signs, not as a formatted time.
    EXPECT_NE(SettingsText().find("\nTime Format=%Y/%m/%d %p %I:%M:%S\n"), std::string::npos);
}

// Covers the values shown, two refused entries, the accepted ones, a restart and a cancelled
// change, in that order.
TEST_F(OptionsTest, NetworkOptionsBindTheirValuesAndRefuseWhatIsNotAWholeNumber) {
    // The last key is the label of the second mouse button, spelling included. Correcting the text
    // here would no longer match the key and the label compared below.
    WriteSettings("Use DDraw=1\nAuto Reconnection=1\nTimeout=7\nDdns Ip=10.1.2.3\nDdns Port=1800\n"
                  "Local Recording Path=/srv/rec\nEnable && Hidden cusor on DVR side=1\n");
    MainDialog& d = Start();
    d.SetMode(kModeClient, 1);
    // The engine counts in milliseconds: 7500 is shown as 7, so the half second is cut off, not
    // rounded up to 8.
    d.Engine().SetTimeout(7500);  // shown (and saved) as whole seconds
    test::TempDir rec;
    ModalDriver driver;
    driver.Then<NetworkOptionsDialog>([&](NetworkOptionsDialog& n) {
        EXPECT_EQ(n.windowTitle(), QStringLiteral("Network Options"));
        EXPECT_TRUE(n.UseDDraw()->isChecked());
        EXPECT_TRUE(n.AutoReconnect()->isChecked());
        EXPECT_FALSE(n.Repeat()->isChecked());
        EXPECT_EQ(n.Timeout()->text(), QStringLiteral("7"));
        EXPECT_EQ(n.DdnsIp()->text(), QStringLiteral("10.1.2.3"));
        EXPECT_EQ(n.DdnsPort()->text(), QStringLiteral("1800"));
        EXPECT_EQ(n.RecordingPath()->text(), QStringLiteral("/srv/rec"));
        EXPECT_TRUE(n.Mouse(1)->isChecked());
        EXPECT_EQ(n.Mouse(1)->text(), QStringLiteral("Enable && Hidden cusor on DVR side"));
        // Not a whole number: told, and the dialog stays.
        Retype(n.Timeout(), QStringLiteral("7.5"));
        // The first refusal. Each refused accept() adds one message, which is why exactly two are
        // expected after the dialog closes.
        n.accept();
        EXPECT_TRUE(n.isVisible());
        Retype(n.Timeout(), QStringLiteral("12"));
        Retype(n.DdnsPort(), QStringLiteral("port"));
        // The timeout is valid now, so this refusal comes from the port. The 12 stays in its field
        // and is applied by the last accept().
        n.accept();
        EXPECT_TRUE(n.isVisible());
        Retype(n.DdnsPort(), QStringLiteral("1900"));
        Retype(n.DdnsIp(), QStringLiteral("10.9.9.9"));
        Retype(n.RecordingPath(), QString::fromStdString(rec.path().string()));
        n.UseDDraw()->setChecked(false);
        n.AutoReconnect()->setChecked(false);
        n.Repeat()->setChecked(true);  // bound to nothing
        QTest::mouseClick(n.Mouse(2), Qt::LeftButton);
        n.accept();
    });
    d.CmdNetworkOptions();
    ASSERT_TRUE(driver.Done());
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0], "Please enter an integer between 1 and 3600.");
    EXPECT_EQ(messages_[1], "Please enter an integer between 1 and 65535.");
    // 12 seconds typed, 12000 milliseconds in the engine.
    EXPECT_EQ(d.Engine().GetTimeout(), 12000u);
    EXPECT_FALSE(d.Engine().GetUseDDraw());
    EXPECT_EQ(d.Engine().GetAutoReconnect(), 0);
    EXPECT_EQ(d.Engine().GetRepeat(), 0);
    // Read through a free function, not through d: this mode is not held per dialog.
    EXPECT_EQ(MouseRemoteMode(), 2);
    EXPECT_EQ(d.CurrentSettings().ddnsIp, "10.9.9.9");
    EXPECT_EQ(d.CurrentSettings().ddnsPort, 1900);

    MainDialog& again = Restart();
    EXPECT_EQ(again.Engine().GetTimeout(), 12000u);
    EXPECT_FALSE(again.Engine().GetUseDDraw());
    EXPECT_EQ(again.Engine().GetAutoReconnect(), 0);
    EXPECT_EQ(MouseRemoteMode(), 2);
    EXPECT_EQ(again.CurrentSettings().ddnsIp, "10.9.9.9");
    EXPECT_EQ(again.CurrentSettings().ddnsPort, 1900);
    EXPECT_EQ(again.CurrentSettings().localRecordingPath, rec.path().string());

    // Cancel after changes keeps all of it.
    ModalDriver cancel;
    cancel.Then<NetworkOptionsDialog>([](NetworkOptionsDialog& n) {
        // The values typed here would be accepted, so it is the cancelling and not a refused entry
        // that keeps the old ones.
        Retype(n.Timeout(), QStringLiteral("30"));
        Retype(n.DdnsIp(), QStringLiteral("10.0.0.1"));
        QTest::mouseClick(n.Mouse(0), Qt::LeftButton);
        n.AlwaysOnTop()->setChecked(true);
        n.reject();
    });
    again.CmdNetworkOptions();
    ASSERT_TRUE(cancel.Done());
    EXPECT_EQ(again.Engine().GetTimeout(), 12000u);
    EXPECT_EQ(MouseRemoteMode(), 2);
    EXPECT_EQ(again.CurrentSettings().ddnsIp, "10.9.9.9");
    EXPECT_EQ(again.CurrentSettings().alwaysOnTop, 0);
    // The mode outlives this test's windows, so set it back for the tests that run after this one.
    SetMouseRemoteMode(1);
}

// Both dialogs get the same address, name and port; the last flag alone picks the form.
TEST(LoginDialogForms, TheAddressFormAndTheNameForm) {
    LoginDialog direct({QStringLiteral("10.0.0.2"), QStringLiteral("DVR7"), 9000, false}, nullptr);
    EXPECT_EQ(direct.windowTitle(), QStringLiteral("Login"));
    EXPECT_EQ(direct.TargetLabel()->text(), QStringLiteral("IP address:"));
    EXPECT_EQ(direct.TargetEdit()->text(), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(direct.PortEdit()->text(), QStringLiteral("9000"));
    // isHidden() and not isVisible(), because the dialog has not been shown yet and isVisible()
    // would be false for all its fields.
    EXPECT_FALSE(direct.PortEdit()->isHidden());
    EXPECT_TRUE(direct.PasswordEdit()->text().isEmpty());
    EXPECT_EQ(direct.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(direct.DdnsBox()->isHidden());
    EXPECT_TRUE(direct.LoginButton()->isDefault());

    LoginDialog named({QStringLiteral("10.0.0.2"), QStringLiteral("DVR7"), 9000, true}, nullptr);
    EXPECT_EQ(named.TargetLabel()->text(), QStringLiteral("Select DVR"));
    EXPECT_EQ(named.TargetEdit()->text(), QStringLiteral("DVR7"));
    EXPECT_TRUE(named.PortEdit()->isHidden());
    EXPECT_TRUE(named.PortLabel()->isHidden());
    // Typed into the name form, the text is the DVR's name; the address stays.
    named.show();
    // Result() must put the text into the name, since the form decides which value the one target
    // field stands for.
    Retype(named.TargetEdit(), QStringLiteral("BACKYARD"));
    named.accept();
    EXPECT_EQ(named.Result().nameValue, QStringLiteral("BACKYARD"));
    EXPECT_EQ(named.Result().addressValue, QStringLiteral("10.0.0.2"));

    // The hidden box still switches the forms; what was typed before is not kept.
    direct.show();
    Retype(direct.TargetEdit(), QStringLiteral("typed"));
    direct.DdnsBox()->setChecked(true);
    EXPECT_EQ(direct.TargetLabel()->text(), QStringLiteral("Select DVR"));
    EXPECT_EQ(direct.TargetEdit()->text(), QStringLiteral("DVR7"));
    direct.DdnsBox()->setChecked(false);
    EXPECT_EQ(direct.TargetEdit()->text(), QStringLiteral("10.0.0.2"));
    EXPECT_FALSE(direct.PortEdit()->isHidden());
}

// Uses the window fixture, whose messages_ record the refusals.
class LoginTest : public WindowTest {};

TEST_F(LoginTest, APortThatIsNotAWholeNumberKeepsTheDialogOpen) {
    LoginDialog login({QStringLiteral("10.0.0.2"), QString(), 9000, false}, nullptr);
    login.show();
    // One entry with a letter, one empty, and the two numbers just outside the range 1 to 65535.
    // Each is refused with one message, which makes the four counted below.
    for (const char* bad : {"80x", "", "0", "65536"}) {
        Retype(login.PortEdit(), QString::fromLatin1(bad));
        login.accept();
        EXPECT_TRUE(login.isVisible()) << bad;
    }
    EXPECT_EQ(messages_.size(), 4u);
    // The same dialog accepts a valid port after the refusals, so they leave nothing behind that
    // blocks it.
    Retype(login.PortEdit(), QStringLiteral("8841"));
    login.accept();
    EXPECT_EQ(login.result(), QDialog::Accepted);
    EXPECT_EQ(login.Result().port, 8841);
}

// Fills in all three fields and then cancels, so any setting written while typing would show.
TEST_F(LoginTest, CancelLeavesEverySettingAndStartsNothing) {
    WriteSettings("Use DDraw=0\nIP Address=10.0.0.2\nPort=9000\nDvrName=DVR7\n");
    MainDialog& d = Start();
    d.SetMode(kModeClient, 1);
    ModalDriver driver;
    driver.Then<LoginDialog>([](LoginDialog& l) {
        Retype(l.TargetEdit(), QStringLiteral("10.9.9.9"));
        // 1 is a valid port, so the stored 9000 survives because of the cancelling and not because
        // the entry was refused.
        Retype(l.PortEdit(), QStringLiteral("1"));
        QTest::keyClicks(l.PasswordEdit(), QStringLiteral("secret"));
        l.reject();
    });
    d.CmdConnect();
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(d.CurrentSettings().ipAddress, "10.0.0.2");
    EXPECT_EQ(d.CurrentSettings().port, 9000);
    // Neither the engine nor its network client may have started a thread, and the button must
    // still offer to connect.
    EXPECT_FALSE(d.Engine().HasThread());
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
}

}  // namespace
}  // namespace kestrel::app
