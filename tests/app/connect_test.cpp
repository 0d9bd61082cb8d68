// "&Connect..." against `kestrel serve` on 127.0.0.1: the Login dialog, the
// live picture, the connect button's two states, the status panel's
// connection pictures, the disconnect, a refused password, a server close,
// the dynamic-address form, and the AVI button in client mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/compressor_dialog.h"
#include "app/login_dialog.h"
#include "app/message_boxes.h"
#include "app/quit_signals.h"
#include "app/window_fixture.h"
#include "net/wire_protocol.h"
#include "gui/qt/video_widget.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::ModalDriver;
using test::Pump;
using test::PumpUntil;

// The tests rely on both numbers: one serves channel 2 alone, and the --once test waits for the
// two seconds to run out.
const std::string& LiveSource() { return test::SynthesisedRecording("LIVE.KSR", "--channels 2 --seconds 2"); }

// `kestrel serve` of the live source with password, in the test's folder.
test::BackgroundServe Serve(const test::TempDir& dir, const std::string& password,
                            const std::vector<std::string>& extra = {}) {
    // The password reaches the server through its environment, so it stays off the command line.
    // The returned object stands for the running server, so each test keeps it in a local for as
    // long as it needs the connection.
    return test::BackgroundServe(LiveSource(), extra, {"KESTREL_PASSWORD=" + password}, dir.path());
}

// The Login dialog's step: checks the address form and logs in with password (Enter in its field).
void LogIn(ModalDriver& driver, const QString& password, int port, bool* checked = nullptr) {
    // The step runs when the dialog opens, after this function has returned, so it captures by
    // copy. Only the pointer in checked is copied: the bool it points to must outlive the dialog.
    driver.Then<LoginDialog>([=](LoginDialog& login) {
        EXPECT_EQ(login.TargetLabel()->text(), QStringLiteral("IP address:"));
        EXPECT_EQ(login.TargetEdit()->text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(login.PortEdit()->text(), QString::number(port));
        EXPECT_TRUE(login.PasswordEdit()->text().isEmpty());
        EXPECT_TRUE(login.PasswordEdit()->hasFocus());
        QTest::keyClicks(login.PasswordEdit(), password);
        // The expected text is the first displayed character repeated once per typed character, so
        // "pw" must show as two equal characters whatever the style's mask is. This needs a
        // password that is not empty and not one repeated letter.
        EXPECT_EQ(login.PasswordEdit()->displayText(), QString(password.size(), login.PasswordEdit()->displayText().at(0)))
            << "the password is masked";
        QTest::keyClick(login.PasswordEdit(), Qt::Key_Return);
        if (checked) *checked = true;
    });
}

class Connect : public WindowTest {
protected:
    MainDialog& StartClient(int port, const std::string& more = "") {
        // The settings are written before Start() so that the window comes up with them. Each line
        // in more must carry its own newline, as it is appended as it stands.
        WriteSettings("Use DDraw=0\nIP Address=127.0.0.1\nPort=" + std::to_string(port) + "\n" + more);
        MainDialog& d = Start();
        d.SetMode(kModeClient, 2);
        return d;
    }
};

TEST_F(Connect, LogsInShowsTheChannelLiveRecordsTheDisplayAndDisconnects) {
    // This check comes first, so that a machine without ffprobe starts neither server nor window.
    if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
    const std::string password = "s3cr3t-pw";
    auto server = Serve(dir_, password, {"--channel", "2"});
    ASSERT_NE(server.Port(), 0);
    MainDialog& d = StartClient(server.Port());
    // Rendered before the connection, as the picture that the logged-in panel must differ from.
    QImage offline = test::Render(*d.Panel());
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));

    ModalDriver driver;
    bool loggedIn = false;
    LogIn(driver, QString::fromStdString(password), server.Port(), &loggedIn);
    // The dialog runs inside this click, so the driver has to be armed beforehand, and loggedIn
    // can be checked as soon as the click returns.
    QTest::mouseClick(d.Button(kIdConnect), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(loggedIn);
    // The button changes once the dialog is accepted. The login itself still needs the event loop,
    // hence the separate wait for the link state.
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Disconnect"));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->linkState == kNetLoggedIn; }, 30000)) << d.Panel()->linkState;
    EXPECT_NE(test::Render(*d.Panel()), offline) << "the panel shows the logged-in picture";

    // The served channel fills the single pane.
    VideoWindow& window = d.Engine().GetVideoWindow();
    ASSERT_TRUE(PumpUntil([&] { return window.HasPicture(0); }, 30000));
    // Having a picture in the window object does not yet mean that the widget has painted it, so
    // events are pumped a little longer before the render.
    Pump(200);
    const QImage shown = test::Render(*d.Video());
    int lit = 0;
    // Samples a grid of every 16th pixel inside a 20-pixel margin. A 640 by 448 widget would give
    // 38 by 26, or 988 points, so the check asks for roughly a tenth of them to be brighter than
    // 40.
    for (int y = 20; y < shown.height() - 20; y += 16)
        for (int x = 20; x < shown.width() - 20; x += 16) lit += qGray(shown.pixel(x, y)) > 40 ? 1 : 0;
    EXPECT_GT(lit, 100) << "the live picture is on screen";

    // The AVI button in client mode: asked about the line's speed first, then the file and the compressor.
    const fs::path avi = dir_ / "live.avi";
    // One prepared answer for the one question expected, set before the click because the question
    // is asked inside it.
    answers_ = {false};
    ModalDriver record;
    // The steps are queued in the order in which the dialogs must appear; Done() below then tells
    // that both were reached.
    record
        .ThenFileName(avi.string())
        .Then<CompressorDialog>([](CompressorDialog& c) { c.accept(); });
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(record.Done());
    ASSERT_EQ(questions_.size(), 1u);
    // The question, then what each answer does.
    const std::string& q = questions_[0];
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. The other rfind checks with 0 work the same way.
    ASSERT_EQ(q.rfind("Internet low speed?\n", 0), 0u) << q;
    // Takes all that follows the first newline. Finding no further newline in it proves that the
    // question has exactly two lines.
    const std::string second = q.substr(q.find('\n') + 1);
    EXPECT_EQ(second.find('\n'), std::string::npos) << q;
    EXPECT_NE(second.find("Yes"), std::string::npos) << q;
    EXPECT_NE(second.find("No"), std::string::npos) << q;
    EXPECT_EQ(d.Button(kIdSaveAvi)->toolTip(), QStringLiteral("Stop AVI"));
    ASSERT_TRUE(d.Engine().GetAviRecording());
    // Waits until the writer's video index reaches 10, so that the file holds real video when it
    // is stopped and probed.
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetAviWriter().GetVideoIndex() >= 10; }, 30000));
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(d.Button(kIdSaveAvi)->toolTip(), QStringLiteral("Save AVI"));
    EXPECT_FALSE(d.Engine().GetAviRecording());
    const auto streams = ProbeStreams(avi);
    ASSERT_FALSE(streams.empty()) << "ffprobe cannot read " << avi;
    // Codec, type, width and height of the first stream. The comma after 448 keeps a longer number
    // such as 4480 from matching, and the fields after it are left open.
    EXPECT_EQ(streams[0].rfind("rawvideo,video,640,448,", 0), 0u) << streams[0];

    // The same button disconnects.
    QTest::mouseClick(d.Button(kIdConnect), Qt::LeftButton, {}, QPoint(5, 5));
    // The client's thread must be gone when the click returns, while the panel's state and the log
    // of the server, a separate process, follow later and are waited for.
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->linkState == kNetIdle; }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return server.Err().find("client logged out") != std::string::npos; }, 10000))
        << server.Err();
    EXPECT_TRUE(messages_.empty()) << messages_.front();

    // The password, and the digest that stands for it on the wire, are in neither the settings
    // (the login's remembered values) nor the server's log.
    d.Shutdown();
    const auto request = BuildLoginRequest(password);
    // The digest is what follows the first 12 bytes of the request. Building the string from
    // iterators keeps zero bytes, which a C string would cut off.
    const std::string digest(request.begin() + 12, request.end());
    for (const std::string& secret : {password, digest}) {
        EXPECT_EQ(SettingsText().find(secret), std::string::npos) << secret;
        EXPECT_EQ(server.Err().find(secret), std::string::npos) << secret;
    }
    // The searches above would also pass on empty settings; this one shows that there was text to
    // search.
    EXPECT_NE(SettingsText().find("IP Address=127.0.0.1\n"), std::string::npos) << "the target is remembered";
}

TEST_F(Connect, ThePlayerReachesARecorderByItsButtonAndItsMenu) {
    auto server = Serve(dir_, "pw");
    ASSERT_NE(server.Port(), 0);
    WriteSettings("Use DDraw=0\nIP Address=127.0.0.1\nPort=" + std::to_string(server.Port()) + "\n");
    MainDialog& d = Start({LiveSource()});
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().GetState() == 2; }, 20000));
    ASSERT_EQ(d.Mode(), kModePlayer);
    skin::SkinButton* button = d.Button(kIdPlayerConnect);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->toolTip(), QStringLiteral("Connect..."));
    QAction* item = nullptr;
    // Menu entries are told apart by the command id in their data, not by their text, since the
    // text changes with the connection state.
    for (QAction* a : d.ContextMenu(kModePlayer)->actions())
        if (a->data().toInt() == kIdConnect) item = a;
    ASSERT_NE(item, nullptr) << "the player's menu offers the connection";
    // Brings the menu's texts and enabled states up to date before they are checked.
    d.UpdateCommandStates();
    EXPECT_EQ(item->text(), QStringLiteral("&Connect...")) << "a recording that plays is no connection";
    EXPECT_TRUE(item->isEnabled());
    // The button's Login dialog, cancelled: the recording plays on in the player.
    {
        // The inner block ends this driver before the next one is armed for the second Login
        // dialog.
        ModalDriver driver;
        driver.Then<LoginDialog>([](LoginDialog& login) { login.reject(); });
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
        ASSERT_TRUE(driver.Done());
    }
    EXPECT_EQ(d.Mode(), kModePlayer);
    EXPECT_EQ(d.Engine().GetState(), 2);
    // The menu's, answered: the window becomes the viewer of that recorder.
    ModalDriver driver;
    LogIn(driver, QStringLiteral("pw"), server.Port());
    item->trigger();
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(d.Mode(), kModeClient);
    EXPECT_TRUE(d.Button(kIdConnect)->isVisible());
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Disconnect"));
    ASSERT_TRUE(PumpUntil([&] { return d.Engine().IsLoggedIn(); }, 30000));
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// A quit signal while "Internet low speed?" is open ends that question and every step that would
// have followed it: no save dialog, no compressor dialog, no file; the window shuts down in order.
TEST_F(Connect, AQuitWhileTheLowSpeedQuestionIsOpenEndsEveryStepAfterIt) {
    auto server = Serve(dir_, "pw");
    ASSERT_NE(server.Port(), 0);
    // The test's own folder is the last AVI folder, so the scan for .avi files below covers it,
    // and the saved setting has a known value to compare.
    MainDialog& d = StartClient(server.Port(), "Last AVI Folder=" + dir_.path().string() + "\n");
    ModalDriver driver;
    LogIn(driver, QStringLiteral("pw"), server.Port());
    QTest::mouseClick(d.Button(kIdConnect), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->linkState == kNetLoggedIn; }, 30000)) << d.Panel()->linkState;

    InstallMessageBoxes();  // the real question box
    // The handler must be in place before the signal is raised: by default SIGTERM would end the
    // whole test process. Hence the check of Active() first.
    QuitSignals quit([&d] { CloseForQuit(d); });
    ASSERT_TRUE(quit.Active());
    test::ModalWatch watch;
    ModalDriver ask;
    QString asked;
    ask.Then<QMessageBox>([&](QMessageBox& box) {
        // The text is copied before the signal is raised, because the box does not outlive the
        // click.
        asked = box.text();
        ::raise(SIGTERM);
    });
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    // Cleared before the checks, since a failing ASSERT below returns at once and would leave the
    // flag set for later tests.
    SetQuitAsked(false);
    EXPECT_TRUE(ask.Done());
    EXPECT_TRUE(asked.startsWith(QStringLiteral("Internet low speed?\n"))) << asked.toStdString();
    EXPECT_TRUE(d.IsShutDown());
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
    EXPECT_FALSE(d.Engine().GetAviRecording());
    // Exactly one modal window, the question itself: a save or compressor dialog would raise the
    // count.
    ASSERT_EQ(watch.Shown().size(), 1u) << watch.Shown().back();
    EXPECT_EQ(watch.Shown()[0].rfind("QMessageBox", 0), 0u) << watch.Shown()[0];
    EXPECT_EQ(watch.Dismissed(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_NE(entry.path().extension(), ".avi") << entry.path();
    // The leading newline ties the key to the start of a line, so a longer key with the same
    // ending cannot match.
    EXPECT_NE(SettingsText().find("\nLast AVI Folder=" + dir_.path().string() + "\n"), std::string::npos)
        << "the settings were saved";
}

TEST_F(Connect, AWrongPasswordIsToldAndTheButtonSaysConnectAgain) {
    auto server = Serve(dir_, "right");
    ASSERT_NE(server.Port(), 0);
    MainDialog& d = StartClient(server.Port());
    // A host name typed into the address field is resolved, and becomes the "IP Address" setting.
    ModalDriver driver;
    // LogIn() is not used here because the address is retyped. Selecting everything first makes
    // "localhost" replace the old address instead of being added to it.
    driver.Then<LoginDialog>([](LoginDialog& login) {
        login.TargetEdit()->selectAll();
        QTest::keyClicks(login.TargetEdit(), QStringLiteral("localhost"));
        QTest::keyClicks(login.PasswordEdit(), QStringLiteral("wrong"));
        QTest::keyClick(login.PasswordEdit(), Qt::Key_Return);
    });
    d.CmdConnect();
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(d.CurrentSettings().ipAddress, "localhost");
    // A wrong password still gives "Disconnect" at first, because the refusal arrives from the
    // server only while events are pumped.
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Disconnect"));
    ASSERT_TRUE(PumpUntil([&] { return !messages_.empty(); }, 30000));
    // Comparing the whole list also proves that the user is told once and not repeatedly.
    EXPECT_EQ(messages_, std::vector<std::string>{"Incorrect password."});
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
    EXPECT_FALSE(d.Engine().HasThread());
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->linkState == kNetIdle; }, 5000));
}

TEST_F(Connect, ARefusedLoginShowsTheRecordersOwnReason) {
    auto server = Serve(dir_, "pw");
    ASSERT_NE(server.Port(), 0);
    // Another viewer holds the recorder.
    test::BackgroundCommand other({test::KestrelCli(), "record", "--host", "127.0.0.1", "--port",
                                   std::to_string(server.Port()), "--out", (dir_ / "other.KSR").string(), "--seconds",
                                   "60"},
                                  {"KESTREL_PASSWORD=pw"}, dir_ / "other.out", dir_ / "other.err");
    // Without this wait the window could log in before the other viewer and would not be refused.
    ASSERT_TRUE(PumpUntil([&] { return server.Err().find("client logged in") != std::string::npos; }, 30000));
    MainDialog& d = StartClient(server.Port());
    ModalDriver driver;
    LogIn(driver, QStringLiteral("pw"), server.Port());
    d.CmdConnect();
    ASSERT_TRUE(driver.Done());
    ASSERT_TRUE(PumpUntil([&] { return !messages_.empty(); }, 30000));
    EXPECT_EQ(messages_, std::vector<std::string>{"Too many client."});
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
}

TEST_F(Connect, AServerCloseDisconnectsWithItsNotice) {
    auto server = Serve(dir_, "pw", {"--once"});
    ASSERT_NE(server.Port(), 0);
    MainDialog& d = StartClient(server.Port());
    ModalDriver driver;
    LogIn(driver, QStringLiteral("pw"), server.Port());
    d.CmdConnect();
    ASSERT_TRUE(driver.Done());
    // The two-second recording plays once, then the server closes.
    ASSERT_TRUE(PumpUntil([&] { return !messages_.empty(); }, 60000));
    EXPECT_EQ(messages_, std::vector<std::string>{"Disconnected by server."});
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
}

// A dynamic-address server that only listens: it takes the query and never answers.
class SilentDdns {
public:
    // The port in the zeroed address is 0, so the system picks a free one and getsockname() reads
    // it back. If any call fails, port_ stays 0, which the test checks before using it.
    SilentDdns() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    // A descriptor of -1 was never opened and is skipped.
    ~SilentDdns() {
        if (peer_ >= 0) close(peer_);
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }
    // Accepts the client and reads what it sent, pumping the window's events meanwhile.
    std::vector<std::uint8_t> Query(std::size_t bytes) {
        std::vector<std::uint8_t> got;
        PumpUntil(
            [&] {
                // Polls the listening socket until a client is accepted, then the client's. The
                // zero timeout keeps the window's events flowing, as both run on this thread.
                pollfd p{peer_ >= 0 ? peer_ : fd_, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) return false;
                if (peer_ < 0) {
                    peer_ = accept(fd_, nullptr, nullptr);
                    // Accepting ends this round; the next one polls the new connection for data.
                    return false;
                }
                std::uint8_t b[64];
                const ssize_t n = read(peer_, b, sizeof b);
                if (n > 0) got.insert(got.end(), b, b + n);
                // TCP may deliver the query in pieces, so reads add up: for 100 bytes, a read of
                // 64 goes on and a further 36 ends it. A closed connection or an error ends it
                // too, and the caller gets what had arrived.
                return n <= 0 || got.size() >= bytes;
            },
            20000);
        return got;
    }

private:
    int fd_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

TEST_F(Connect, TheNameFormAsksTheDynamicAddressServerForThatName) {
    SilentDdns ddns;
    ASSERT_NE(ddns.Port(), 0);
    WriteSettings("Use DDraw=0\nDynamicIp=1\nIP Address=10.0.0.2\nDvrName=DVR7\nDdns Ip=127.0.0.1\nDdns Port=" +
                  std::to_string(ddns.Port()) + "\n");
    MainDialog& d = Start();
    d.SetMode(kModeClient, 2);
    ModalDriver driver;
    driver.Then<LoginDialog>([](LoginDialog& login) {
        EXPECT_EQ(login.TargetLabel()->text(), QStringLiteral("Select DVR"));
        EXPECT_EQ(login.TargetEdit()->text(), QStringLiteral("DVR7"));
        EXPECT_TRUE(login.PortEdit()->isHidden());
        login.TargetEdit()->selectAll();
        QTest::keyClicks(login.TargetEdit(), QStringLiteral("BACKYARD"));
        QTest::keyClicks(login.PasswordEdit(), QStringLiteral("pw"));
        QTest::keyClick(login.PasswordEdit(), Qt::Key_Return);
    });
    d.CmdConnect();
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(d.CurrentSettings().dvrName, "BACKYARD");
    EXPECT_EQ(d.CurrentSettings().ipAddress, "10.0.0.2");
    EXPECT_EQ(d.CurrentSettings().dynamicIp, 1);
    // The client can send its query only while events are pumped, which Query() does as it waits.
    const auto query = ddns.Query(kDdnsQuerySize);
    const auto expected = BuildDdnsQuery("BACKYARD");
    EXPECT_EQ(query, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    ASSERT_TRUE(PumpUntil([&] { return d.Panel()->linkState == kNetQueryingDdns; }, 10000)) << d.Panel()->linkState;
    d.CmdConnect();  // disconnects without a dialog
    // The disconnect must end the client's thread even though the query is still unanswered.
    EXPECT_FALSE(d.Engine().GetNetClient().HasThread());
    EXPECT_EQ(d.Button(kIdConnect)->toolTip(), QStringLiteral("Connect"));
}

}  // namespace
}  // namespace kestrel::app
