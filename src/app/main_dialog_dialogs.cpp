// The main window's dialog commands: "&Connect..." with the Login dialog, the
// two option dialogs, "Export To AVI" and the AVI button's questions, and the
// window's answers to the network client's notifications.
#include <QApplication>
#include <QFileDialog>
#include <algorithm>
#include <sys/stat.h>

#include "app/clock_correction_dialog.h"
#include "app/compressor_dialog.h"
#include "app/evidence_dialog.h"
#include "gui/qt/video_widget.h"
#include "app/export_dialog.h"
#include "app/login_dialog.h"
#include "app/main_dialog.h"
#include "app/options_dialog.h"
#include "app/quit_signals.h"
#include "base/message.h"
#include "net/net_client.h"

namespace kestrel::app {

namespace {

// Runs the window's modal dialogs and carries their answers into settings_ and the engine. A
// command typically fills a dialog with current values, runs it through ExecUnlessQuitting, and
// writes the results back only when it was accepted. The AVI button works the other way round: the
// engine drives the toggle and asks its questions through an object passed to it. Network
// notifications start on the client's thread and are queued to the window's thread, where they
// stop the engine and reset the connect button before a message is shown.
constexpr int kConnectPicture = 306;
constexpr int kDisconnectPicture = 333;
constexpr int kSaveAviPicture = 374;
constexpr int kStopAviPicture = 376;

// The questions of the AVI button. The save dialog starts in lastFolder and
// leaves there the folder of the file chosen.
class AviDialogs final : public DisplayRecordingDialogs {
public:
    // Holds a reference to the caller's folder string, so the string must outlive this object;
    // CmdSaveAvi passes a settings field and keeps the object only for one toggle.
    AviDialogs(QWidget* owner, std::string& lastFolder) : owner_(owner), lastFolder_(lastFolder) {}
    bool AskLowSpeed() override { return AskQuestion(kLowSpeedQuestion); }
    std::optional<std::string> ChooseFile(const std::string& lastPath) override {
        QFileDialog dialog(owner_, QString(), QString::fromStdString(DialogStartFolder(lastFolder_)),
                           QStringLiteral("AVI Files (*.avi);;All Files (*)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("avi"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        if (!lastPath.empty()) dialog.selectFile(QString::fromStdString(lastPath));
        // Cancelling returns nothing and leaves lastFolder_ as it was; only an accepted file moves
        // the starting folder.
        if (ExecUnlessQuitting(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        std::string chosen = dialog.selectedFiles().first().toStdString();
        lastFolder_ = FolderOf(chosen);
        return chosen;
    }

private:
    QWidget* owner_;
    std::string& lastFolder_;
};

// Clamps before narrowing, because a bare cast would wrap: 70000 becomes 65535 here instead of
// 4464, and -1 becomes 0 instead of 65535.
std::uint16_t Port(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 65535)); }

}  // namespace

void MainDialog::InstallDialogs() {
    // The client's thread only posts: the answers stop that very thread.
    engine_->GetNetClient().SetNotifyCallback([this](NetNotification n) {
        QMetaObject::invokeMethod(
            this, [this, n] { OnNetNotification(static_cast<int>(n)); }, Qt::QueuedConnection);
    });
    // Called directly rather than queued, since the caller needs the return value and the options
    // filled in through the reference.
    engine_->GetAviWriter().SetCompressorChooser(
        [this](CompressorOptions& options) { return ChooseCompressorDialog(this, options); });
}

// Changes only the button's look; callers stop or start the connection themselves. A missing
// button is tolerated.
void MainDialog::SetConnectButton(bool connected) {
    skin::SkinButton* b = Button(kIdConnect);
    if (!b) return;
    b->SetSkin(connected ? kDisconnectPicture : kConnectPicture, false, 0, false);
    b->SetTooltip(connected ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    b->update();
}

void MainDialog::OnNetNotification(int notification) {
    // A notification queued earlier can still be delivered after shutdown has begun, so it is
    // dropped before the engine is touched.
    if (shutDown_) return;
    PlayerEngine& e = *engine_;
    if (notification == static_cast<int>(NetNotification::ServerClose)) {
        // A close that arrives after the user disconnected says nothing.
        if (!e.IsLoggedIn()) return;
        e.StopAll();
        SetConnectButton(false);
        update();
        ShowMessage("Disconnected by server.");
    } else if (notification == static_cast<int>(NetNotification::LoginFailure)) {
        e.StopAll();
        SetConnectButton(false);
        // The DVR's own reason ("Incorrect password.", "Too many client.", ...) where one was recorded.
        const std::string why = e.GetNetClient().LastError();
        ShowMessage(why.empty() ? "Incorrect password." : why);
    }
    panel_->update();
}

// Works as a toggle: with a connection running it disconnects and returns, otherwise it asks for
// the login and connects.
void MainDialog::CmdConnect() {
    PlayerEngine& e = *engine_;
    // In Player mode the worker thread plays a recording: the command connects instead.
    if ((mode_ == kModeClient && e.HasThread()) || e.GetNetClient().HasThread()) {
        e.StopAll();
        SetConnectButton(false);
        panel_->update();
        return;
    }
    const LoginDialog::Values values{QString::fromStdString(settings_.ipAddress),
                                     QString::fromStdString(settings_.dvrName), settings_.port,
                                     settings_.dynamicIp != 0};
    LoginDialog login(values, this);
    // A cancelled login leaves the settings and the current mode untouched, so a playing recording
    // goes on.
    if (ExecUnlessQuitting(login) != QDialog::Accepted) {
        panel_->update();
        return;
    }
    const LoginDialog::Values& r = login.Result();
    // Stored before the attempt, so the next login dialog offers these values even if this
    // connection fails.
    settings_.ipAddress = r.addressValue.toStdString();
    settings_.port = r.port;
    settings_.dynamicIp = r.useDdns ? 1 : 0;
    settings_.dvrName = r.nameValue.toStdString();
    // The password goes to the network client (for its reconnections) and nowhere else.
    std::string password = login.TakePassword().toStdString();
    // From the player: the live view takes the window (the recording stops).
    if (mode_ != kModeClient) SetMode(kModeClient, 2);
    // Override cursors stack, so this needs exactly one matching restore; an early return added in
    // between would leave the wait cursor on.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // With DDNS, the configured DDNS server and the DVR's name are passed on; otherwise the typed
    // address is resolved first. The result decides between switching the button and showing the
    // client's error.
    const int ok = r.useDdns ? e.ConnectDynamic(settings_.ddnsIp, Port(settings_.ddnsPort), settings_.dvrName, password)
                             : e.ConnectDirect(NetClient::ResolveAddress(settings_.ipAddress), Port(settings_.port),
                                               password);
    std::fill(password.begin(), password.end(), '\0');
    if (ok) SetConnectButton(true);
    else ShowMessage(e.GetNetClient().LastError());
    QApplication::restoreOverrideCursor();
    panel_->update();
}

void MainDialog::CmdOptions() {
    PlayerEngine& e = *engine_;
    // Filled by position, so the order here must follow the fields of OptionsDialog::Values;
    // several neighbours are booleans and a swap would still compile.
    const OptionsDialog::Values values{settings_.alwaysOnTop != 0,
                                       e.GetShowTime(),
                                       e.GetRepeat() != 0,
                                       e.GetUseDDraw(),
                                       QString::fromStdString(e.GetTimeFormat()),
                                       QString::fromStdString(settings_.capturePath)};
    OptionsDialog dialog(values, this);
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return;
    const OptionsDialog::Values& r = dialog.Result();
    settings_.alwaysOnTop = r.alwaysOnTop ? 1 : 0;
    e.SetShowTime(r.showTime);
    e.SetRepeat(r.repeat ? 1 : 0);
    e.SetUseDDraw(r.useDDraw);
    e.SetTimeFormat(r.timeFormat.toStdString());
    settings_.capturePath = r.capturePath.toStdString();
    // Takes no argument, so it comes after alwaysOnTop has been stored.
    ApplyTopmost();
}

void MainDialog::CmdNetworkOptions() {
    PlayerEngine& e = *engine_;
    const NetworkOptionsDialog::Values values{settings_.alwaysOnTop != 0,
                                              e.GetUseDDraw(),
                                              e.GetAutoReconnect() != 0,
                                              static_cast<int>(e.GetTimeout() / 1000),
                                              QString::fromStdString(settings_.ddnsIp),
                                              settings_.ddnsPort,
                                              QString::fromStdString(settings_.localRecordingPath),
                                              MouseRemoteMode()};
    NetworkOptionsDialog dialog(values, this);
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return;
    const NetworkOptionsDialog::Values& r = dialog.Result();
    settings_.alwaysOnTop = r.alwaysOnTop ? 1 : 0;
    e.SetUseDDraw(r.useDDraw);
    e.SetAutoReconnect(r.autoReconnect ? 1 : 0);
    e.SetTimeout(static_cast<std::uint32_t>(r.timeoutSeconds) * 1000u);
    // The DDNS address and port are only stored here; CmdConnect reads them at the next dynamic
    // connection.
    settings_.ddnsIp = r.ddnsIp.toStdString();
    settings_.ddnsPort = r.ddnsPort;
    settings_.localRecordingPath = r.localRecordingPath.toStdString();
    SetMouseRemoteMode(r.mouseRemoteMode);
    ApplyTopmost();
}

void MainDialog::CmdClockCorrection() {
    if (!engine_->IsSourceOpen()) return;
    const QString name = QString::fromStdString(engine_->GetSourcePath());
    ClockCorrectionDialog dialog(name, clockCorrection_, this);
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return;
    SetClockCorrection(dialog.Result());
}

void MainDialog::CmdExportAvi() {
    ExportDialog dialog(this);
    // The open recording is what is exported unless another is chosen (a raw disk is not a file to export).
    const std::string path = engine_->IsSourceOpen() ? engine_->GetSourcePath() : std::string();
    struct stat st {};
    // With no source, a path that cannot be examined, or anything but a regular file, the dialog
    // still opens, just without a preset input.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) dialog.SetInput(path);
    ExecUnlessQuitting(dialog);
}

void MainDialog::CmdExportEvidence() {
    if (!engine_->IsSourceOpen()) return;
    EvidenceDialog dialog(this);
    const std::string path = engine_->GetSourcePath();
    struct stat st {};
    // If the path cannot be examined, the source is treated as a file, not a disk.
    const bool disk = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    // The marks give the range (Mark In alone: to the end; Mark Out alone: from the start);
    // marks that enclose nothing, or none, give the whole recording.
    const std::uint64_t from = markInSet_ ? markIn_ / kBlockSize * kBlockSize : 0;
    // Ends just past the block holding Mark Out, so that block is included: 2.5B gives 3B, and
    // exactly 3B gives 4B. Two marks in one block therefore still select that whole block.
    const std::uint64_t to = markOutSet_ ? markOut_ / kBlockSize * kBlockSize + kBlockSize
                             : markInSet_ ? UINT64_MAX
                                          : 0;
    // A clock time is passed only while its mark is set, so a value left from a cleared mark
    // cannot reach the dialog.
    dialog.SetSource(path, disk, engine_->GetVideoFormat(), from, to, markInSet_ ? markInClock_ : std::nullopt,
                     markOutSet_ ? markOutClock_ : std::nullopt);
    ExecUnlessQuitting(dialog);
}

void MainDialog::CmdCaptureChannel() {
    if (!video_) return;
    // Uses the position saved by ShowContextMenu, not the present pointer, which has moved to the
    // menu item by now.
    const int channel = video_->ChannelAt(video_->mapFromGlobal(menuPosition_));
    QString why = QStringLiteral("no channel's picture under the pointer");
    // A negative channel skips the capture and keeps the preset reason; otherwise CaptureChannel
    // can replace it with its own.
    if (channel < 0 || !video_->CaptureChannel(QString::fromStdString(settings_.capturePath), channel, nullptr, &why))
        ShowMessage("Still capture failed: " + why.toStdString());
}

void MainDialog::CmdSaveAvi() {
    AviDialogs dialogs(this, settings_.lastAviFolder);
    // The engine decides whether this press starts or stops a recording. Any result other than
    // Started or Stopped leaves the button's picture and tooltip alone.
    const DisplayRecordingToggle r = engine_->ToggleDisplayRecording(dialogs);
    skin::SkinButton* b = Button(kIdSaveAvi);
    if (r == DisplayRecordingToggle::Started) {
        b->SetSkin(kStopAviPicture, false, 0, false);
        b->SetTooltip(QStringLiteral("Stop AVI"));
    } else if (r == DisplayRecordingToggle::Stopped) {
        b->SetSkin(kSaveAviPicture, false, 0, false);
        b->SetTooltip(QStringLiteral("Save AVI"));
        // Recording errors are reported here, once the recording has stopped; an empty error text
        // means there is nothing to tell.
        if (const std::string why = engine_->GetDisplayRecordingError(); !why.empty())
            ShowMessage("Recording into " + engine_->GetLastDisplayRecordingPath() + " failed: " + why);
    }
    b->update();
}

}  // namespace kestrel::app
