// The main window's command table: the command ids that have no control of
// their own, each command's enable and check rule, the accelerator table, the
// two context menus as data, the local recording's file name, and the dialogs
// the commands open (replaceable, so tests never wait for a modal dialog).
#pragma once

#include <QKeyCombination>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::app {

// Command ids of the menus (the buttons' ids are the ControlIds of main_dialog.h).
enum CommandId : int {
    kCmdShowTime = 32774,
    kCmdNormal = 32775,
    kCmdExit = 32777,
    kCmdVolumeUp = 32785,
    kCmdVolumeDown = 32786,
    kCmdAlwaysOnTop = 32805,
    kCmd640x448 = 32807,
    kCmd640x544 = 32808,
    kCmdMaximize = 32809,
    kCmdCloseRecording = 32815,
    kCmdSpeedUp = 32817,
    kCmdSpeedDown = 32818,
    kCmdSpeedNormal = 32819,
    kCmdOpenDisk = 32820,
    kCmdOptions = 32800,
    kCmdNetworkOptions = 32865,
    kCmdMarkIn = 32867,
    kCmdMarkOut = 32868,
    kCmdExportClip = 32869,
    kCmdCaptureChannel = 32870,
    kCmdExportAvi = 32871,
    kCmdExportEvidence = 32872,
    kCmdStartLocalRecording = 32873,
    kCmdStopLocalRecording = 32874,
    // Jumps by time on the timeline.
    kCmdGoToTime = 32940,
    kCmdNextGap = 32941,
    kCmdPreviousGap = 32942,
    kCmdFirstTime = 32943,
    kCmdLastTime = 32944,
    // The activity search's stretches and the bookmarks.
    kCmdNextActivity = 32945,
    kCmdPreviousActivity = 32946,
    kCmdAddBookmark = 32947,
    kCmdBookmarks = 32948,
    kCmdClockCorrection = 32950,
};

// A clip must be shorter than this many bytes (650 MiB) to be exported.
inline constexpr std::uint64_t kClipLimit = 681574400;
inline constexpr const char* kOpenFileFilter = "Recordings (*.KSR *.ksr);;All Files (*)";
inline constexpr const char* kClipFileFilter = "KSR File Format (*.KSR *.ksr)";
inline constexpr const char* kClipDefaultName = "CAPTURE.KSR";

// What the rules look at, gathered from the engine, the window and the settings.
struct CommandInputs {
    int mode = 1;
    int state = 0;  // the engine's PlaybackState
    bool sourceOpen = false;
    std::uint64_t markIn = 0;
    std::uint64_t markOut = 0;
    bool loggedIn = false;
    bool localRecording = false;
    bool timeKnown = false;  // the time index gives times for the open source
    bool showTime = false;
    bool alwaysOnTop = false;
    bool mute = false;
    bool isNormal = true;
    bool isMaximized = false;
    int videoWidth = 640;
    int videoHeight = 448;
    int largestSplit = 4;  // the largest split the window offers (LargestSplitFor its channels)
    friend bool operator==(const CommandInputs&, const CommandInputs&) = default;
};

struct CommandState {
    bool enabled = true;
    bool checked = false;
    friend bool operator==(const CommandState&, const CommandState&) = default;
};

// The rule of one command; commands without a rule are enabled and unchecked.
CommandState EvaluateCommand(int id, const CommandInputs& in);
// True for the commands that carry a check mark.
bool HasCheckRule(int id);

// The accelerator table, applied to key presses in the main window before
// anything else handles them.
struct Accelerator {
    QKeyCombination keys;
    int command;
};
const std::vector<Accelerator>& Accelerators();
// The command of a key press; nothing when the keys are not in the table.
std::optional<int> AcceleratorCommand(QKeyCombination keys);

// One entry of a context menu: a command (id > 0), a separator (id 0 and no
// label) or a submenu (id 0 with a label and items).
struct MenuItem {
    const char* label = nullptr;
    int id = 0;
    std::vector<MenuItem> items;
};
// The player's menu and the client's menu.
const std::vector<MenuItem>& PlayerMenuItems();
const std::vector<MenuItem>& ClientMenuItems();
inline constexpr const char* kConnectLabel = "&Connect...";
inline constexpr const char* kDisconnectLabel = "Disconnect";

// "%Y%m%d-%H%M%S.KSR" of now.
std::string LocalRecordingFileName(const std::tm& now);
// The recording's path in folder: the name alone when folder is empty or one
// character other than "/", else the folder, "/" unless it ends with one, and the name.
std::string LocalRecordingPath(const std::string& folder, const std::tm& now);
// What the window says when a local recording has ended (stopped, or ended by
// itself): its error, or that a recording without a picture was removed; ""
// when there is nothing to say.
std::string LocalRecordingEndText(const std::string& error, bool removed, const std::string& path);

// The dialogs of the commands. The window's default shows Qt's dialogs; tests
// answer instead.
class CommandDialogs {
public:
    virtual ~CommandDialogs() = default;
    // "&Open File...": an existing file; nothing when cancelled.
    virtual std::optional<std::string> OpenRecordingFile() = 0;
    // "Open &Disk...": the chosen drive's device path ("" when no drive was
    // listed); nothing when cancelled.
    virtual std::optional<std::string> ChooseDisk() = 0;
    // The clip export's target, offered as initialPath; nothing when cancelled.
    virtual std::optional<std::string> SaveClipFile(const std::string& initialPath) = 0;
};

// Qt's file dialogs and the Disk Select dialog over the system's drives, owned
// by owner. The open dialog starts in lastOpenFolder and leaves there the
// folder of the file chosen; the reference must outlive the dialogs.
std::unique_ptr<CommandDialogs> MakeCommandDialogs(QWidget* owner, std::string& lastOpenFolder);

// Where a file dialog starts: the remembered folder, else the nearest of its
// parents that still exists; "" (the current folder) when none does.
std::string DialogStartFolder(const std::string& remembered);
// The folder of a chosen file, to be remembered for the next dialog.
std::string FolderOf(const std::string& path);

}  // namespace kestrel::app
