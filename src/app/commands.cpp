/*
 * Holds the menu and shortcut tables, the rules for when a command is enabled or checked, and the
 * main window's actions behind them. GatherCommandInputs takes a snapshot of window and engine,
 * EvaluateCommand turns it into a state without touching either, and UpdateCommandStates carries
 * the states to menus and buttons. TickCommands refreshes them when a new snapshot differs from
 * the kept one. Key presses come in through the event filter, which runs shortcuts at once and
 * leaves the key for a later tick to send to the DVR.
 */
#include "app/commands.h"

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <cstring>
#include <filesystem>

#include "app/disk_select_dialog.h"
#include "app/main_dialog.h"
#include "app/quit_signals.h"
#include "base/message.h"
#include "engine/playback_state.h"
#include "net/key_map.h"
#include "gui/qt/video_widget.h"

namespace kestrel::app {

namespace {

// Both ends of each range are included. The first range covers the ids written as plain numbers in
// the "Dvr Control" submenu of ClientMenuItems; an id outside the ranges would not be tied to the
// login.
bool IsDvrControl(int id) { return (id >= 32848 && id <= 32862) || (id >= 32876 && id <= 32882); }

bool IsTransport(int id) {
    switch (id) {
    case kIdPlay:
    case kIdPlayReverse:
    case kIdPause:
    case kIdFastForward:
    case kIdFastRewind:
    case kIdNextFrame:
    case kIdPreviousFrame: return true;
    default: return false;
    }
}

// Holds a reference to the remembered folder, not a copy: a chosen file changes the caller's
// string, which must outlive this object.
class QtCommandDialogs final : public CommandDialogs {
public:
    QtCommandDialogs(QWidget* owner, std::string& lastOpenFolder) : owner_(owner), lastOpenFolder_(lastOpenFolder) {}
    std::optional<std::string> OpenRecordingFile() override {
        QFileDialog dialog(owner_, QString(), QString::fromStdString(DialogStartFolder(lastOpenFolder_)),
                           QString::fromLatin1(kOpenFileFilter));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // A cancelled dialog returns before lastOpenFolder_ is written, so only a real choice
        // moves the remembered folder.
        if (ExecUnlessQuitting(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        std::string chosen = dialog.selectedFiles().first().toStdString();
        lastOpenFolder_ = FolderOf(chosen);
        return chosen;
    }
    // A cancel gives nullopt, which differs from an accepted empty path: CmdOpenDisk stops at the
    // first and passes the second on to OpenChosenSource.
    std::optional<std::string> ChooseDisk() override {
        DiskSelectDialog dialog(ScanDisks(), owner_);
        if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return std::nullopt;
        return dialog.ChosenPath();
    }
    std::optional<std::string> SaveClipFile(const std::string& initialPath) override {
        // getSaveFileName is static and runs its own dialog, so there is no dialog object to hand
        // to ExecUnlessQuitting. The quit request is asked for beforehand instead.
        if (QuitAsked()) return std::nullopt;
        const QString f = QFileDialog::getSaveFileName(owner_, QString(), QString::fromStdString(initialPath),
                                                       QString::fromLatin1(kClipFileFilter));
        if (f.isEmpty()) return std::nullopt;
        return f.toStdString();
    }

private:
    QWidget* owner_;
    std::string& lastOpenFolder_;
};

// The wait cursor for the length of a scope.
struct WaitCursor {
    // Qt stacks override cursors, so each one set needs its own restore. The destructor gives it
    // on every way out of the scope.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// Works from the snapshot alone, so equal inputs give equal states; TickCommands relies on this
// when it skips a refresh. The first value returned is enabled, the second checked. Transport and
// DVR ids are answered before the switch, so a case added below for one of them would not be
// reached.
CommandState EvaluateCommand(int id, const CommandInputs& in) {
    const bool paused = in.state == static_cast<int>(PlaybackState::Pause);
    if (IsTransport(id)) return {in.state != static_cast<int>(PlaybackState::Ready), false};
    if (IsDvrControl(id)) return {in.loggedIn, false};
    switch (id) {
    case kCmdCloseRecording: return {in.sourceOpen, false};
    case kCmdGoToTime:
    case kCmdNextGap:
    case kCmdPreviousGap:
    case kCmdFirstTime:
    case kCmdLastTime:
    case kCmdNextActivity:
    case kCmdPreviousActivity:
    case kCmdAddBookmark:
    case kCmdBookmarks: return {in.mode == kModePlayer && in.sourceOpen && in.timeKnown, false};
    case kCmdClockCorrection: return {in.sourceOpen, false};
    case kCmdExportEvidence: return {in.sourceOpen, false};
    case kCmdCaptureChannel: return {in.sourceOpen, false};
    case kCmdShowTime: return {true, in.showTime};
    case kCmdAlwaysOnTop: return {true, in.alwaysOnTop};
    case kCmdMarkIn:
    case kCmdMarkOut: return {in.sourceOpen && paused, false};
    case kCmdExportClip:
        // Out must lie after In, and the span must stay below kClipLimit: equal marks fail, and so
        // does a span of exactly the limit. The order is tested before the subtraction, so no
        // difference is taken for marks such as In 8192 and Out 4096.
        return {in.sourceOpen && paused && in.markOut > in.markIn && in.markOut - in.markIn < kClipLimit, false};
    case kIdMute: return {true, in.mute};
    // With a largestSplit of 9, Split 9 is enabled and Split 16 is not.
    case kIdSplit9: return {in.largestSplit >= 9, false};
    case kIdSplit16: return {in.largestSplit >= 16, false};
    case kCmdNormal: return {true, in.isNormal};
    case kCmdMaximize: return {true, in.isMaximized};
    case kCmd640x448: return {true, in.videoWidth == 640 && in.videoHeight == 448};
    case kCmd640x544: return {true, in.videoWidth == 640 && in.videoHeight == 544};
    case kIdPlayer: return {true, in.mode == kModePlayer};
    case kIdClient: return {true, in.mode != kModePlayer};
    // Start and Stop exclude each other. Stop does not ask for a login, so a local recording still
    // running can be stopped without one.
    case kCmdStartLocalRecording: return {in.loggedIn && !in.localRecording, false};
    case kCmdStopLocalRecording: return {in.localRecording, false};
    default: return {};
    }
}

// Names the ids whose check mark EvaluateCommand works out from its inputs. The two switches must
// be kept in step when a command with a check mark is added.
bool HasCheckRule(int id) {
    switch (id) {
    case kCmdShowTime:
    case kCmdAlwaysOnTop:
    case kIdMute:
    case kCmdNormal:
    case kCmdMaximize:
    case kCmd640x448:
    case kCmd640x544:
    case kIdPlayer:
    case kIdClient: return true;
    default: return false;
    }
}

// The table is built on the first call and shared afterwards. AcceleratorCommand takes the first
// entry that matches, so a key combination should stand here only once.
const std::vector<Accelerator>& Accelerators() {
    static const std::vector<Accelerator> table = {
        {Qt::CTRL | Qt::Key_C, kCmdCloseRecording}, {Qt::CTRL | Qt::Key_F, kCmdNormal},
        {Qt::CTRL | Qt::Key_N, kIdNextFrame},       {Qt::CTRL | Qt::Key_O, kIdOpen},
        {Qt::CTRL | Qt::Key_V, kIdPreviousFrame},   {Qt::CTRL | Qt::Key_P, kIdPause},
        {Qt::SHIFT | Qt::Key_X, kCmdSpeedDown},     {Qt::SHIFT | Qt::Key_Z, kCmdSpeedNormal},
        {Qt::SHIFT | Qt::Key_C, kCmdSpeedUp},       {QKeyCombination(Qt::Key_F10), kIdAbout},
        {Qt::CTRL | Qt::Key_G, kCmdGoToTime},       {Qt::CTRL | Qt::Key_Right, kCmdNextGap},
        {Qt::CTRL | Qt::Key_Left, kCmdPreviousGap}, {Qt::CTRL | Qt::Key_Home, kCmdFirstTime},
        {Qt::CTRL | Qt::Key_End, kCmdLastTime},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Right, kCmdNextActivity},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Left, kCmdPreviousActivity},
        {Qt::CTRL | Qt::Key_B, kCmdAddBookmark},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_B, kCmdBookmarks},
        // The splits: each press of the same one shows the next page.
        {Qt::CTRL | Qt::Key_1, kIdSplit1},          {Qt::CTRL | Qt::Key_4, kIdSplit4},
        {Qt::CTRL | Qt::Key_9, kIdSplit9},          {Qt::CTRL | Qt::Key_6, kIdSplit16},
    };
    return table;
}

// Ctrl with the keypad's 6 carries an extra keypad flag; without it the keys equal Ctrl+6 and give
// kIdSplit16. The other modifiers must match exactly, so Ctrl+Shift+G finds nothing although
// Ctrl+G does.
std::optional<int> AcceleratorCommand(QKeyCombination keys) {
    // The keypad flag does not make another key.
    const QKeyCombination plain(keys.keyboardModifiers() & ~Qt::KeypadModifier, keys.key());
    for (const Accelerator& a : Accelerators())
        if (a.keys == plain) return a.command;
    return std::nullopt;
}

// Each entry is a label, a command id and its children. A heading with children has id 0, and
// empty entries stand between groups. The text after a tab only names a shortcut: keys such as
// Ctrl+G are bound in Accelerators, so a change has to be made in both places.
const std::vector<MenuItem>& PlayerMenuItems() {
    static const std::vector<MenuItem> items = {
        {"&Open File...\tCtrl+O", kIdOpen, {}},
        {"Open &Disk...", kCmdOpenDisk, {}},
        {kConnectLabel, kIdConnect, {}},
        {"&Export", 0, {{"AVI (Audio-Video Interleaved Files)", kCmdExportAvi, {}}, {"Export Evidence...", kCmdExportEvidence, {}}}},
        {"Close", kCmdCloseRecording, {}},
        {},
        {"Show &Time", kCmdShowTime, {}},
        {"Clock Correction...", kCmdClockCorrection, {}},
        {"Always on top", kCmdAlwaysOnTop, {}},
        {},
        {"Playback",
         0,
         {{"Play", kIdPlay, {}},
          {"Play Reverse", kIdPlayReverse, {}},
          {"Pause", kIdPause, {}},
          {"Fast Forward", kIdFastForward, {}},
          {"Fast Rewind", kIdFastRewind, {}},
          {"Next Frame", kIdNextFrame, {}},
          {"Previous Frame", kIdPreviousFrame, {}},
          {},
          {"Speed Normal", kCmdSpeedNormal, {}},
          {"Speed Up", kCmdSpeedUp, {}},
          {"Speed Down", kCmdSpeedDown, {}}}},
        {"Go to Time...\tCtrl+G", kCmdGoToTime, {}},
        {"Jump",
         0,
         {{"Next Gap\tCtrl+Right", kCmdNextGap, {}},
          {"Previous Gap\tCtrl+Left", kCmdPreviousGap, {}},
          {"Next Activity\tCtrl+Shift+Right", kCmdNextActivity, {}},
          {"Previous Activity\tCtrl+Shift+Left", kCmdPreviousActivity, {}},
          {},
          {"Add Bookmark...\tCtrl+B", kCmdAddBookmark, {}},
          {"Bookmarks...\tCtrl+Shift+B", kCmdBookmarks, {}},
          {},
          {"First Time\tCtrl+Home", kCmdFirstTime, {}},
          {"Last Time\tCtrl+End", kCmdLastTime, {}}}},
        {"Capture", 0, {{"Mark &In", kCmdMarkIn, {}}, {"Mark &Out", kCmdMarkOut, {}}, {"&Export", kCmdExportClip, {}}, {"Capture This Channel at &Full Size", kCmdCaptureChannel, {}}}},
        {"Audio",
         0,
         {{"Volume &Up", kCmdVolumeUp, {}}, {"Volume &Down", kCmdVolumeDown, {}}, {"Mute On/Off", kIdMute, {}}}},
        {},
        {"Normal", kCmdNormal, {}},
        {"Maximize", kCmdMaximize, {}},
        {"Aspect Ratio", 0, {{"640 x 448", kCmd640x448, {}}, {"640 x 544", kCmd640x544, {}}}},
        {"Split Mode",
         0,
         {{"Split 1", kIdSplit1, {}},
          {"Split 4", kIdSplit4, {}},
          {"Split 9\tCtrl+9", kIdSplit9, {}},
          {"Split 16\tCtrl+6", kIdSplit16, {}}}},
        {},
        {"O&ptions...", kCmdOptions, {}},
        {"&About Viewer\tF10", kIdAbout, {}},
        {},
        {"E&xit\tAlt+F4", kCmdExit, {}},
    };
    return items;
}

// The ids in "Dvr Control" are the ones IsDvrControl enables after a login. TableCommand names
// none of these numbers; its default branch looks up their key code. "Split 4" has 32854, out of
// sequence with its neighbours, so the ids cannot be counted off from the order of the entries.
const std::vector<MenuItem>& ClientMenuItems() {
    static const std::vector<MenuItem> items = {
        {"Player(&P)", kIdPlayer, {}},
        {"Client(&L)", kIdClient, {}},
        {},
        {kConnectLabel, kIdConnect, {}},
        {},
        {"Dvr Control",
         0,
         {{"Pause", 32848, {}},
          {"Rewind", 32849, {}},
          {"Play", 32850, {}},
          {"Fast Forward", 32851, {}},
          {"Stop", 32852, {}},
          {"Record", 32853, {}},
          {},
          {"Channel 1", 32855, {}},
          {"Channel 2", 32856, {}},
          {"Channel 3", 32857, {}},
          {"Channel 4", 32858, {}},
          {"Split 4", 32854, {}},
          {},
          {"Menu", 32859, {}},
          {"Up", 32860, {}},
          {"Down", 32861, {}},
          {"Select", 32862, {}}}},
        {"Audio",
         0,
         {{"Volume &Up", kCmdVolumeUp, {}}, {"Volume &Down", kCmdVolumeDown, {}}, {"Mute On/Off", kIdMute, {}}}},
        {"Local Recording",
         0,
         {{"Start Local Recording", kCmdStartLocalRecording, {}}, {"Stop Local Recording", kCmdStopLocalRecording, {}}}},
        {},
        {"Always on top", kCmdAlwaysOnTop, {}},
        {"Normal", kCmdNormal, {}},
        {"Maximize", kCmdMaximize, {}},
        {"Aspect Ratio", 0, {{"640 x 448", kCmd640x448, {}}, {"640 x 544", kCmd640x544, {}}}},
        {},
        {"O&ptions...", kCmdNetworkOptions, {}},
        {"&About Viewer\tF10", kIdAbout, {}},
        {},
        {"E&xit\tAlt+F4", kCmdExit, {}},
    };
    return items;
}

// 5 March 2026 at 14:32:10 gives "20260305-143210.KSR". With the largest unit first, names sorted
// as text are also in order of time.
std::string LocalRecordingFileName(const std::tm& now) {
    char name[64];
    const std::size_t n = std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &now);
    return std::string(name, n) + ".KSR";
}

// The slash is added only where it is lacking: "/rec" and "/rec/" both give "/rec/" plus the name,
// and "/" gives "/" plus the name.
std::string LocalRecordingPath(const std::string& folder, const std::tm& now) {
    const std::string name = LocalRecordingFileName(now);
    // An empty folder means the current one; the root is a folder of one character.
    if (folder.size() < 2 && folder != "/") return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::unique_ptr<CommandDialogs> MakeCommandDialogs(QWidget* owner, std::string& lastOpenFolder) {
    return std::make_unique<QtCommandDialogs>(owner, lastOpenFolder);
}

// Walks up from the remembered folder to the first one that exists. With "/media/stick/case"
// remembered and the stick gone, "/media/stick" is tried next and then "/media", which is returned
// if it is there. The error code overload keeps an unreadable path from throwing; it simply counts
// as no folder.
std::string DialogStartFolder(const std::string& remembered) {
    namespace fs = std::filesystem;
    if (remembered.empty()) return {};
    std::error_code ec;
    fs::path folder = fs::path(remembered).lexically_normal();
    // A folder that went away (a removed stick, a renamed case folder): the nearest one left.
    while (!folder.empty()) {
        if (fs::is_directory(folder, ec)) return folder.string();
        // The root is its own parent, so without this stop the loop would not end if the root were
        // not found to be a directory. A relative path ends the loop by becoming empty.
        if (!folder.has_relative_path()) break;
        folder = folder.parent_path();
    }
    return {};
}

// A file directly in the root gives "/", a bare file name gives an empty string.
std::string FolderOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// --- The window's side of the commands ---

void MainDialog::SetCommandDialogs(std::unique_ptr<CommandDialogs> dialogs) { commandDialogs_ = std::move(dialogs); }

// The Qt dialogs are made at first use, so a set given earlier through SetCommandDialogs is kept.
// They get a reference to settings_.lastOpenFolder, which is how a chosen folder lands in the
// settings.
CommandDialogs& MainDialog::Dialogs() {
    if (!commandDialogs_) commandDialogs_ = MakeCommandDialogs(this, settings_.lastOpenFolder);
    return *commandDialogs_;
}

// What EvaluateCommand reads must be filled in here. TickCommands compares these snapshots too, so
// an input left out would neither steer a command nor cause a refresh when it changes.
CommandInputs MainDialog::GatherCommandInputs() const {
    CommandInputs in;
    in.mode = mode_;
    in.state = engine_->GetState();
    in.sourceOpen = engine_->IsSourceOpen();
    in.markIn = markIn_;
    in.markOut = markOut_;
    in.loggedIn = engine_->IsLoggedIn();
    in.localRecording = engine_->IsLocalRecording();
    // Without an index the time counts as unknown, which disables the time, gap, activity and
    // bookmark commands.
    in.timeKnown = index_ && index_->haveTime;
    in.showTime = engine_->GetShowTime();
    in.alwaysOnTop = settings_.alwaysOnTop != 0;
    in.mute = engine_->GetMute();
    in.isNormal = isNormal_;
    in.isMaximized = isMaximized_;
    in.videoWidth = videoArea_.width();
    in.videoHeight = videoArea_.height();
    in.largestSplit = LargestSplitFor(engine_->GetVideoWindow().GetChannelCount());
    return in;
}

CommandState MainDialog::StateOf(int id) const { return EvaluateCommand(id, GatherCommandInputs()); }

void MainDialog::RunCommand(int id) { Command(id); }

void MainDialog::UpdateCommandStates() {
    const CommandInputs in = GatherCommandInputs();
    // The snapshot is kept for TickCommands to compare with. The menus and buttons below are set
    // from this same snapshot, so they agree with each other.
    statesCurrent_ = true;
    statesInputs_ = in;
    statesHasThread_ = engine_->HasThread();
    for (QMenu* menu : {playerMenu_, clientMenu_})
        if (menu) RefreshMenu(menu, in);
    // A recording with more channels brings the larger splits' buttons.
    if (layoutDone_ && in.largestSplit != laidOutSplit_) Layout(false, 0, 0);
    // The buttons follow after the layout, so that those it brings get their state in the same
    // pass. Controls that are not skin buttons are passed over.
    for (const auto& [id, widget] : controls_) {
        auto* button = qobject_cast<skin::SkinButton*>(widget);
        if (!button) continue;
        const CommandState s = EvaluateCommand(id, in);
        // Setters are called only for a real change, so a refresh with the same result leaves the
        // button alone.
        if (button->isEnabled() != s.enabled) button->setEnabled(s.enabled);
        if (button->GetKind() == skin::SkinButton::CheckBox && button->GetCheck() != s.checked) button->SetCheck(s.checked);
    }
}

// True means that the id was dealt with here, which also holds for the volume entries that do
// nothing; false leaves it to the caller. An id without a case gets one more chance as a DVR key
// through KeyCodeForCommand.
bool MainDialog::TableCommand(int id) {
    PlayerEngine& e = *engine_;
    switch (id) {
    case kIdAbout: ShowAbout(); return true;
    case kCmdOpenDisk: CmdOpenDisk(); return true;
    case kCmdCloseRecording: CmdCloseRecording(); return true;
    case kCmdExit: Shutdown(); return true;
    case kCmdShowTime: e.SetShowTime(!e.GetShowTime()); return true;
    case kCmdAlwaysOnTop:
        settings_.alwaysOnTop = settings_.alwaysOnTop ? 0 : 1;
        ApplyTopmost();
        return true;
    case kCmdSpeedNormal: e.SetSpeed(1); return true;
    case kCmdSpeedUp: e.SetSpeed(e.GetSpeed() + 0.1); return true;
    case kCmdSpeedDown: e.SetSpeed(e.GetSpeed() - 0.1); return true;
    case kCmdMarkIn: SetMark(true); return true;
    case kCmdMarkOut: SetMark(false); return true;
    case kCmdExportClip: CmdExportClip(); return true;
    case kCmdExportAvi: CmdExportAvi(); return true;
    case kCmdExportEvidence: CmdExportEvidence(); return true;
    case kCmdCaptureChannel: CmdCaptureChannel(); return true;
    case kCmdVolumeUp:
    case kCmdVolumeDown: return true;  // no action: the volume slider sets the volume
    case kCmdNormal: CmdNormal(); return true;
    case kCmdMaximize: CmdMaximize(); return true;
    // EvaluateCommand checks these two entries by comparing the video area with the same numbers,
    // so a size has to be changed in both places.
    case kCmd640x448: Layout(true, 640, 448); return true;
    case kCmd640x544: Layout(true, 640, 544); return true;
    case kCmdOptions: CmdOptions(); return true;
    case kCmdClockCorrection: CmdClockCorrection(); return true;
    case kCmdNetworkOptions: CmdNetworkOptions(); return true;
    case kCmdStartLocalRecording: CmdStartLocalRecording(); return true;
    case kCmdStopLocalRecording: CmdStopLocalRecording(); return true;
    case kCmdGoToTime: CmdGoToTime(); return true;
    case kCmdNextGap: CmdGap(true); return true;
    case kCmdPreviousGap: CmdGap(false); return true;
    case kCmdFirstTime: CmdEndTime(false); return true;
    case kCmdLastTime: CmdEndTime(true); return true;
    case kCmdNextActivity: CmdActivity(true); return true;
    case kCmdPreviousActivity: CmdActivity(false); return true;
    case kCmdAddBookmark: CmdAddBookmark(); return true;
    case kCmdBookmarks: CmdBookmarks(); return true;
    default:
        if (const auto code = KeyCodeForCommand(id)) {
            e.SendKey(*code);
            return true;
        }
        return false;
    }
}

// The new path is checked before anything is closed, so a refused recording leaves the present one
// open. After that the order is close, stop the index, open, start the index, and then load what
// depends on the open source: clock correction, slider range and title.
void MainDialog::OpenChosenSource(const std::string& path, bool isDisk) {
    // An empty path (no drive was listed) closes what plays, without a word.
    if (!path.empty() && !CheckRecording(path, isDisk)) return;
    if (engine_->IsSourceOpen()) {
        CmdCloseRecording();
        title_->SetText(QString::fromStdString(engine_->GetSourcePath()));
    }
    StopIndex();
    engine_->OpenAndPlay(path, isDisk);
    // If the engine did not open the source, the index gets an empty path, the same call that
    // CmdCloseRecording uses to drop it.
    StartIndex(engine_->IsSourceOpen() ? path : std::string(), isDisk);
    LoadClockCorrectionOfSource();
    SetPositionRange();
    title_->SetText(QString::fromStdString(engine_->GetSourcePath()));
    update();
}

void MainDialog::CmdOpenFile() {
    const std::optional<std::string> path = Dialogs().OpenRecordingFile();
    if (!path) return;
    ClearMarks();
    OpenChosenSource(*path, false);
}

void MainDialog::CmdOpenDisk() {
    const std::optional<std::string> path = Dialogs().ChooseDisk();
    if (!path) return;
    OpenChosenSource(*path, true);
}

// Also runs inside OpenChosenSource when a source is open, so whatever is reset here is reset on a
// change of recording too.
void MainDialog::CmdCloseRecording() {
    StartIndex({}, false);  // cancelled with the recording; the timeline forgets it
    engine_->StopPlayback();
    engine_->StopAll();
    position_->SetPos(0);
    // Marks belong to the recording they were set in.
    ClearMarks();
    title_->SetText(QString::fromLatin1(kTitleText));
    update();
}

// Prefers the recording's time. If there is none, or it formats to an empty text, the position is
// given in blocks of 4096: position 40960 reads "block 10".
QString MainDialog::CurrentTimeText() const {
    DateTime at;
    if (engine_->QueryCurrentTime(at)) {
        at.millisecond = 0;
        const std::string t = FormatRecordingTime(at, engine_->GetTimeFormat());
        if (!t.empty()) return QString::fromStdString(t);
    }
    return QStringLiteral("block %1").arg(engine_->GetPosition() / 4096);
}

// Position, text and clock time are taken together, so they describe the same place. A separate
// flag tells that a mark is set, because position 0 is a valid mark and cannot stand for "none".
void MainDialog::SetMark(bool in) {
    (in ? markIn_ : markOut_) = engine_->GetPosition();
    (in ? markInSet_ : markOutSet_) = true;
    (in ? markInTime_ : markOutTime_) = CurrentTimeText();
    (in ? markInClock_ : markOutClock_) = CurrentClockTime();
    ShowMarks();
}

void MainDialog::ClearMarks() {
    // With both positions at 0, Out is not after In, so EvaluateCommand keeps the clip export
    // disabled until new marks are set.
    markIn_ = markOut_ = 0;
    markInSet_ = markOutSet_ = false;
    markInClock_.reset();
    markOutClock_.reset();
    ShowMarks();
}

void MainDialog::ShowMarks() {
    // Marks are kept as positions, while the slider counts blocks of 4096, rounded down: position
    // 10000 is shown at block 2.
    const auto block = [](std::uint64_t at) { return static_cast<int>(at / 4096); };
    position_->SetMarks(markInSet_ ? block(markIn_) : skin::SkinSlider::kNoMark,
                        markOutSet_ ? block(markOut_) : skin::SkinSlider::kNoMark);
    position_->SetMarkTimes(markInSet_ ? markInClock_ : std::nullopt, markOutSet_ ? markOutClock_ : std::nullopt);
    QStringList lines;
    if (markInSet_) lines << QStringLiteral("Mark In: ") + markInTime_;
    // An Out mark at or before In is still shown, with a remark. EvaluateCommand keeps the export
    // disabled for such a pair.
    if (markOutSet_)
        lines << QStringLiteral("Mark Out: ") + markOutTime_ +
                     (markInSet_ && markOut_ <= markIn_ ? QStringLiteral(" (not after Mark In)") : QString());
    marksTip_ = lines.join(QLatin1Char('\n'));
    // The tip kept for the slider is no longer valid once the lines about the marks have changed.
    positionTip_.valid = false;
}

void MainDialog::CmdExportClip() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string& folder = settings_.localRecordingPath;
    // The local recording folder is proposed only if it exists; otherwise the bare default name is
    // passed and no folder is named.
    const std::string initial =
        !folder.empty() && fs::is_directory(folder, ec) ? (fs::path(folder) / kClipDefaultName).string() : kClipDefaultName;
    const std::optional<std::string> target = Dialogs().SaveClipFile(initial);
    if (!target) return;
    bool ok = false;
    {
        // The inner block ends the wait cursor before a message about the result is shown.
        WaitCursor wait;
        ok = engine_->ExportClip(markIn_, markOut_, *target);
    }
    if (!ok) {
        ShowMessage("The clip could not be written to " + *target + ".");
        return;
    }
    // The clip is already written here, so a size that cannot be read only leaves the byte count
    // out of the notice.
    const std::uintmax_t bytes = fs::file_size(*target, ec);
    // The path on a line of its own: a box would break it at its slashes.
    ShowNotice("The clip from " + markInTime_.toStdString() + " to " + markOutTime_.toStdString() +
               (ec ? std::string() : " (" + std::to_string(bytes) + " bytes)") + " was written to\n" + *target);
}

// Goes back to the geometry that CmdMaximize saved, and only from the maximized state; otherwise
// the window keeps its place. A minimized window is brought back first.
void MainDialog::CmdNormal() {
    if (isMinimized()) showNormal();
    if (isMaximized_ && normalGeometry_.isValid()) setGeometry(normalGeometry_);
    isNormal_ = true;
    isMaximized_ = false;
    Layout(false, 0, 0);
}

void MainDialog::CmdMaximize() {
    // Saved only when not yet maximized: a second Maximize would otherwise store the large
    // geometry, and Normal would have nothing smaller to return to. The state is held in
    // isMaximized_, since the window is merely resized to the screen's available area.
    if (!isMaximized_) normalGeometry_ = geometry();
    if (QScreen* s = screen()) setGeometry(s->availableGeometry());
    isMaximized_ = true;
    isNormal_ = false;
    Layout(false, 0, 0);
}

void MainDialog::CmdStartLocalRecording() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string& folder = settings_.localRecordingPath;
    const std::string path = LocalRecordingPath(folder, local);
    if (!folder.empty()) {
        // Every missing level: the default folder lies two levels below the home folder.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    // Watching begins only if the start succeeded. A failed start is reported right here, and
    // TickCommands does not report it again.
    localRecordingWatched_ = engine_->StartLocalRecording(path);
    if (!localRecordingWatched_) {
        const std::string why = engine_->GetLocalRecordingError();
        ShowMessage("Local recording failed: " + (why.empty() ? "cannot create " + path : why));
    }
}

// An error comes first, with the removal of the file added if there was one: "disk full" with a
// removed file reads "Local recording failed: disk full; ... was removed." A removal without an
// error has its own sentence. A normal end gives an empty text, which TellLocalRecordingEnd takes
// as nothing to say.
std::string LocalRecordingEndText(const std::string& error, bool removed, const std::string& path) {
    const std::string gone = path + " held no picture and was removed";
    if (!error.empty()) return "Local recording failed: " + error + (removed ? "; " + gone + "." : "");
    if (removed) return "Nothing was recorded: no picture came from the recorder, so " + gone + ".";
    return {};
}

void MainDialog::CmdStopLocalRecording() {
    // Cleared before the stop, so that TickCommands does not take this for a recording that ended
    // by itself and tell its end a second time.
    localRecordingWatched_ = false;
    engine_->StopLocalRecording();
    TellLocalRecordingEnd();
}

void MainDialog::TellLocalRecordingEnd() {
    const PlayerEngine::LocalRecordingStatus status = engine_->GetLocalRecordingStatus();
    const std::string text = LocalRecordingEndText(engine_->GetLocalRecordingError(), status.removed, status.path);
    if (!text.empty()) ShowMessage(text);
}

void MainDialog::TickCommands(int timerId) {
    // Only the sending of keys is left out for timer 3; the checks below run for every timer id
    // passed in.
    if (timerId != 3) {
        // The latest key pressed in the window goes to the DVR. A key is
        // taken at every tick, so one pressed while nothing runs is not sent later.
        const int key = pendingKey_;
        pendingKey_ = 0;
        if (key != 0 && engine_->HasThread())
            if (const auto code = KeyCodeForVirtualKey(key)) engine_->SendKey(*code);
    }
    // A local recording that ended by itself (a write failed, the connection
    // ended) says why.
    if (localRecordingWatched_ && !engine_->IsLocalRecording()) {
        // Cleared before the message, so that a later tick does not report the same end again.
        localRecordingWatched_ = false;
        TellLocalRecordingEnd();
    }
    // HasThread is compared on its own because it is not part of CommandInputs.
    if (!statesCurrent_ || GatherCommandInputs() != statesInputs_ || engine_->HasThread() != statesHasThread_)
        UpdateCommandStates();
}

// A true from the command filter ends the event here, before the watched widget sees it; other
// events go on to the base class.
bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
    return FilterCommandEvent(watched, event) || SkinDialog::eventFilter(watched, event);
}

bool MainDialog::FilterCommandEvent(QObject* watched, QEvent* event) {
    if (shutDown_) return false;
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        // Keys pressed in another window, such as a dialog, are left alone, so typing there
        // neither runs a shortcut nor reaches the DVR.
        if (w->window() != this) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // An ignored key travels up to the parents: it is still one press.
        if (event == lastKeyEvent_ && key->keyCombination() == lastKeys_ && lastKeyReceiver_ &&
            w != lastKeyReceiver_ && w->isAncestorOf(lastKeyReceiver_))
            return false;
        // Kept for the test above when the next key event comes. The address alone would not
        // identify a press, since a later event can lie at the same address; the keys must also
        // match, and the new receiver must be a parent of the last one.
        lastKeyEvent_ = event;
        lastKeys_ = key->keyCombination();
        lastKeyReceiver_ = w;
        // Noted before the shortcut lookup, so a shortcut's key is pending as well. There is one
        // slot only: of two presses between ticks, the later one is kept.
        pendingKey_ = VirtualKeyFromQtKey(key->key(), (key->modifiers() & Qt::KeypadModifier) != 0);
        if (const auto command = AcceleratorCommand(key->keyCombination())) {
            RunCommand(*command);
            return true;
        }
        // The key is only noted, not consumed, so the widget that has the focus still gets it.
        return false;
    }
    // In Player mode the right button over the video opens the menu too; in
    // Client mode it belongs to the DVR's mouse remote control.
    // (The accelerated path draws in a child of the video widget.)
    if (event->type() == QEvent::MouseButtonPress && mode_ == kModePlayer && video_ && watched->isWidgetType() &&
        (watched == video_ || video_->isAncestorOf(static_cast<QWidget*>(watched)))) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            // The press can come from the video widget or from a child of it, so the menu is
            // placed by the global position, which does not depend on the receiver.
            ShowContextMenu(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return false;
}

}  // namespace kestrel::app
