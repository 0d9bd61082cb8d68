// The main window: one frameless skinned window that owns the playback
// engine, lays its controls out for any size and mode, polls the engine with
// three timers for the status panel and the position slider, and saves the
// settings when it shuts down.
#pragma once

#include <QLabel>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/commands.h"
#include "app/settings.h"
#include "app/timeline_thumbnail.h"
#include "base/version.h"
#include "engine/activity_search.h"
#include "engine/player_engine.h"
#include "gui/skin/skin_button.h"
#include "gui/skin/skin_dialog.h"
#include "gui/skin/skin_slider.h"
#include "gui/skin/status_panel.h"
#include "gui/skin/timeline.h"
#include "gui/skin/transparent_label.h"
#include "recording/recording_notes.h"

namespace kestrel::gui {
class VideoWidget;
}

namespace kestrel::app {

// Control ids of the main window.
enum ControlId : int {
    kIdAbout = 16,
    kIdStillCapture = 1253,
    kIdSaveAvi = 1254,
    kIdVolume = 1638,
    kIdStatusPanel = 1652,
    kIdPosition = 1658,
    kIdMinimize = 1672,
    kIdClose = 1674,
    kIdWindowIcon = 1676,
    kIdSplit1 = 1694,
    kIdTitle = 1695,
    kIdOpen = 32776,
    kIdMute = 32787,
    kIdPlay = 32788,
    kIdPause = 32789,
    kIdFastForward = 32790,
    kIdFastRewind = 32791,
    kIdNextFrame = 32792,
    kIdPreviousFrame = 32793,
    kIdSplit4 = 32796,
    kIdSplit9 = 32797,
    kIdSplit16 = 32798,
    kIdPlayReverse = 32804,
    kIdConnect = 32846,
    // The player's connect button: "&Connect..." from Player mode.
    kIdPlayerConnect = 32883,
    kIdPlayer = 32863,
    kIdClient = 32864,
};

// The title line and the About box carry the build's version.
inline constexpr const char* kTitleText = "Kestrel Player " KESTREL_VERSION;
inline constexpr const char* kWindowTitle = "Kestrel Player";
// The AVI button's question in the viewer, with what each answer does.
inline constexpr const char* kLowSpeedQuestion =
    "Internet low speed?\nYes: record a picture every 40 ms. No: record every picture received.";
inline constexpr int kMinWidth = 578;
inline constexpr int kMinHeight = 486;
inline constexpr int kModePlayer = 1;
inline constexpr int kModeClient = 2;

// One row of the layout: where a control goes for a window of W x H.
struct LayoutRow {
    int id;
    int anchor;
    int x;
    int y;
    int modes;  // bit 1 Player, bit 2 Client
};
extern const LayoutRow kLayoutTable[41];

// Where the layout puts a control of the given size, and whether it shows.
struct Placement {
    QRect rect;
    bool visible;
};
// largestSplit: the largest split the open recording offers (9 or 16 show
// their buttons, and the connect button moves along behind them).
Placement PlaceControl(const LayoutRow& row, QSize controlSize, int W, int H, int mode, int largestSplit = 4);

// Where a window saved at saved goes on the screens now attached (their
// available areas, the primary first): on the screen that shows most of it, or
// on the first when none does, no larger than that screen nor smaller than
// minimum (unless the screen is), moved just far enough to be wholly on it.
QRect FitOnScreens(const QRect& saved, const QList<QRect>& screens, QSize minimum);

// Formats a recording time, on the recorder's clock whatever this machine's
// zone, with a strftime format ("" when it gives nothing).
std::string FormatRecordingTime(const DateTime& t, const std::string& format);
// The time t moved by a clock correction, as the status panel shows it beside
// t: on the same day its time of day only (12-hour when format is), else the
// whole of format.
std::string FormatCorrectedTime(const DateTime& t, std::int64_t correction, const std::string& format);

class MainDialog : public skin::SkinDialog {
    Q_OBJECT
public:
    struct Options {
        CommandLine commandLine;
        std::string settingsPath;  // empty: SettingsFilePath()
        // The engine's sound; null: the default output device.
        std::unique_ptr<AudioSink> audio;
    };
    explicit MainDialog(Options options);
    ~MainDialog() override;

    // Start-up, in order; the window is shown at its end.
    void Start();
    // Places the window, the video window and the controls; with resize the
    // window gets (width + 5) x (height + 102) and is centred on the screen.
    void Layout(bool resize, int width, int height);
    void SetMode(int mode, int layouts);
    int Mode() const { return mode_; }
    // Saves the settings, stops playback and every thread, and closes the window.
    void Shutdown();
    bool IsShutDown() const { return shutDown_; }
    // Opens a recording and plays it (drag and drop, start-up).
    void OpenRecording(const std::string& path);
    // Whether path reads as a recording (isDisk: a recorder's raw drive); if
    // not, says why ("Open Error: " and the reason) and returns false, and
    // whatever plays goes on.
    bool CheckRecording(const std::string& path, bool isDisk);
    void ShowAbout();
    // The commands that open the connection, option and export dialogs
    // (app/main_dialog_dialogs.cpp); the command table and the buttons call them.
    void CmdConnect();
    void CmdOptions();
    void CmdNetworkOptions();
    void CmdExportAvi();
    // "Clock Correction...": asks for the open recording's correction and keeps it.
    void CmdClockCorrection();
    // The correction kept for the open recording (none when nothing is open).
    void LoadClockCorrectionOfSource();
    // Keeps correction for the open recording (nothing: removes it) and shows
    // it; false, having said why, when it cannot be kept.
    bool SetClockCorrection(std::optional<std::int64_t> correction);
    std::optional<std::int64_t> ClockCorrection() const { return clockCorrection_; }
    void CmdExportEvidence();
    // The channel under the pointer where the context menu opened, at full size.
    void CmdCaptureChannel();
    QPoint menuPosition_;
    // The periodic duties of the timers (3, 4 or 5).
    void Tick(int timerId);
    // The notice shown after the time in the status panel: the end reached, or the last one of the play.
    QString PlayNoticeText(int state);

    PlayerEngine& Engine() { return *engine_; }
    QWidget* Control(int id) const;
    skin::SkinButton* Button(int id) const;
    skin::SkinSlider* PositionSlider() const { return position_; }
    // The same control: the timeline that draws the time index.
    skin::Timeline* TimelineControl() const { return position_; }
    // What the time index of the open source knows so far (null: nothing yet).
    std::shared_ptr<const TimeIndex> CurrentIndex() const { return index_; }
    bool IndexComplete() const { return index_ && index_->complete; }
    // Jumps to a time on the recorder's clock: the key frame at or before it (of
    // channel, when it has one), then the engine's exact jump there. False when
    // the index has no key frame.
    bool JumpToTime(std::int64_t time, int channel);
    // The activity search of a channel with a region: what it found so far, and whether it runs.
    const std::vector<ActivityEvent>& ActivityFound(int channel) const;
    bool ActivitySearching(int channel) const;
    std::optional<KeptActivityRegion> ActivityRegion(int channel) const;
    // The open recording's bookmarks, in time order.
    const std::vector<Bookmark>& Bookmarks() const { return bookmarks_; }
    // Adds a bookmark at the current time and the first shown channel (without asking for a note).
    bool AddBookmark(const std::string& note);
    void RemoveBookmark(std::size_t i);
    bool JumpToBookmark(std::size_t i);
    skin::SkinSlider* VolumeSlider() const { return volume_; }
    skin::StatusPanel* Panel() const { return panel_; }
    skin::TransparentLabel* Title() const { return title_; }
    gui::VideoWidget* Video() const { return video_; }
    // "No sound device", shown while the sound device could not be opened.
    QLabel* SoundNotice() const { return soundNotice_; }
    const Settings& CurrentSettings() const { return settings_; }
    QRect VideoArea() const { return videoArea_; }
    const CommandLine& Command() const { return command_; }

    void LoadSettings();
    void SaveSettings();

    // --- Commands, menus and accelerators (app/commands.cpp, app/menus.cpp) ---
    // Runs a command as its button, menu item or accelerator does: only when its rule enables it.
    void RunCommand(int id);
    CommandState StateOf(int id) const;
    // Applies the rules to both menus and to the buttons of the same ids.
    void UpdateCommandStates();
    // The player's (mode 1) or the client's menu.
    QMenu* ContextMenu(int mode) const;
    void ShowContextMenu(const QPoint& globalPos);
    void SetCommandDialogs(std::unique_ptr<CommandDialogs> dialogs);
    std::uint64_t MarkIn() const { return markIn_; }
    std::uint64_t MarkOut() const { return markOut_; }
    // The virtual key of the latest key press, until a timer tick takes it.
    int PendingKey() const { return pendingKey_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    skin::SkinButton* AddButton(int id, int picture, const char* tip);
    void BuildControls();
    void Command(int id);
    void OnSliderTrack(int id, int pos);
    void OnSliderSet(int id, int pos);
    void SetPositionRange();
    bool InResizeCorner(const QPoint& p) const;
    void ToggleMaximized();
    void ApplyTopmost();
    // The place and size saved at the last shutdown, on a screen attached now.
    void RestoreWindowPlace();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Commands (app/commands.cpp, app/menus.cpp).
    bool TableCommand(int id);
    CommandInputs GatherCommandInputs() const;
    CommandDialogs& Dialogs();
    bool FilterCommandEvent(QObject* watched, QEvent* event);
    void TickCommands(int timerId);
    void OpenChosenSource(const std::string& path, bool isDisk);
    void CmdOpenFile();
    void CmdOpenDisk();
    void CmdCloseRecording();
    void CmdExportClip();
    void CmdNormal();
    void CmdMaximize();
    void CmdStartLocalRecording();
    void CmdStopLocalRecording();
    void TellLocalRecordingEnd();
    QMenu* BuildMenu(const std::vector<MenuItem>& items, QWidget* parent);
    void BuildMenus();
    void RefreshMenu(QMenu* menu, const CommandInputs& in);

    Options options_;
    CommandLine command_;
    std::string settingsPath_;
    std::unique_ptr<PlayerEngine> engine_;
    Settings settings_;
    int mode_ = kModeClient;
    QRect videoArea_{0, 0, 640, 448};
    bool isNormal_ = true;
    bool isMaximized_ = false;
    QRect normalGeometry_;
    bool resizing_ = false;
    QPoint resizeOffset_;
    bool layoutDone_ = false;
    bool relayoutPending_ = false;
    bool autoConnectPending_ = false;
    bool shutDown_ = false;
    bool topmostApplied_ = false;
    std::uint64_t markIn_ = 0;
    std::uint64_t markOut_ = 0;

    std::map<int, QWidget*> controls_;
    skin::Timeline* position_ = nullptr;
    skin::SkinSlider* volume_ = nullptr;
    skin::StatusPanel* panel_ = nullptr;
    skin::TransparentLabel* title_ = nullptr;
    gui::VideoWidget* video_ = nullptr;
    QTimer timer3_;
    QTimer timer4_;
    QTimer timer5_;
    // Commands.
    std::unique_ptr<CommandDialogs> commandDialogs_;
    QMenu* playerMenu_ = nullptr;
    QMenu* clientMenu_ = nullptr;
    // What the controls' states were last worked out from; a tick with the
    // same inputs has nothing to change. A command clears it, as a click may
    // have changed a control's own state.
    bool statesCurrent_ = false;
    // The status panel's texts as last made, with what they were made from.
    struct {
        bool valid = false;
        int state = 0;
        double speed = 0;
        QString text1;
    } panelTexts_;
    struct {
        bool valid = false;
        DateTime at;
        std::string format;
        std::optional<std::int64_t> correction;
        QString text;
    } timeText_;
    // The open recording's clock correction (seconds added to the recorder's
    // clock), loaded when it opens; and the panel's clock words made from it.
    std::optional<std::int64_t> clockCorrection_;
    QString clockText_;
    std::optional<std::int64_t> clockTextCorrection_;
    // The play's last notice ("damaged data skipped ...") beside the time, until playNoticeUntil_.
    QString playNotice_;
    std::chrono::steady_clock::time_point playNoticeUntil_{};
    CommandInputs statesInputs_;
    bool statesHasThread_ = false;
    int laidOutSplit_ = 4;  // the largest split the controls were laid out for
    int pendingKey_ = 0;
    const QEvent* lastKeyEvent_ = nullptr;
    QKeyCombination lastKeys_;
    QPointer<QWidget> lastKeyReceiver_;
    bool localRecordingWatched_ = false;
    // The marks as the position slider shows them: their stretch on the track
    // and their recording times in its tool tip, under the current time.
    bool markInSet_ = false;
    bool markOutSet_ = false;
    QString markInTime_;
    QString markOutTime_;
    QString marksTip_;
    struct {
        bool valid = false;
        QString time;
        QString text;
    } positionTip_;
    // The time index, built on its own thread while the source plays (app/main_dialog_timeline.cpp).
    void StartIndex(const std::string& path, bool isDisk);
    void StopIndex();
    void TakeIndex(int generation, std::shared_ptr<const TimeIndex> index, double done, const std::string& error);
    void TickTimeline();
    std::optional<std::int64_t> CurrentClockTime() const;
    void CmdGoToTime();
    void CmdGap(bool next);
    void CmdEndTime(bool last);
    struct IndexRun {
        std::thread thread;
        std::atomic<bool> cancel{false};
    };
    std::unique_ptr<IndexRun> indexRun_;
    int indexGeneration_ = 0;
    std::shared_ptr<const TimeIndex> index_;
    TimelineThumbnails thumbnails_;
    std::optional<std::int64_t> markInClock_;
    std::optional<std::int64_t> markOutClock_;
    void SetMark(bool in);
    void ClearMarks();
    void ShowMarks();
    QString CurrentTimeText() const;

    // The activity search and the bookmarks (app/main_dialog_activity.cpp): a search per channel
    // with a region, each on its own thread with its own reading of the source.
    void OpenNotes(const std::string& path, bool isDisk);
    void StartActivitySearches();
    void StartActivitySearch(int channel);
    void StopActivitySearch(int channel);
    void StopActivitySearches();
    void OnRegionDrawn(int channel, const QRect& picture);
    void TakeActivity(int channel, int generation, std::vector<ActivityEvent> found, bool finished,
                      const std::string& error);
    void ShowActivity(int channel);
    void CmdActivity(bool next);
    void CmdAddBookmark();
    void CmdBookmarks();
    void SaveBookmarkList();
    struct ActivityRun {
        std::thread thread;
        std::atomic<bool> cancel{false};
    };
    std::array<std::unique_ptr<ActivityRun>, kMaxChannels> activityRuns_{};
    std::array<int, kMaxChannels> activityGeneration_{};
    std::array<std::optional<KeptActivityRegion>, kMaxChannels> activityRegions_{};
    std::array<std::vector<ActivityEvent>, kMaxChannels> activityFound_{};
    std::array<bool, kMaxChannels> activityFinished_{};
    std::string notesPath_;  // the open recording the regions and bookmarks belong to ("": none)
    bool notesDisk_ = false;
    bool activityStarted_ = false;  // the searches were started on the complete index
    std::optional<std::int64_t> lastActivityTarget_;
    std::vector<Bookmark> bookmarks_;

    // The dialogs' side of the window (app/main_dialog_dialogs.cpp).
    void InstallDialogs();
    void SetConnectButton(bool connected);
    void OnNetNotification(int notification);
    void CmdSaveAvi();

    // A missing sound device, told in the window (app/main_dialog_sound.cpp).
    void InstallSoundNotice();
    void RemoveSoundNotice();
    void UpdateSoundNotice();
    void PlaceSoundNotice();
    QLabel* soundNotice_ = nullptr;
    // Shared with the message filter, which may outlive the window by a message
    // that another thread is showing at the time the filter is removed.
    struct SoundOpenWatch;
    std::shared_ptr<SoundOpenWatch> soundWatch_;
    bool soundNoticeWanted_ = false;
};

}  // namespace kestrel::app
