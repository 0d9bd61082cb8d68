/*
 * Runs the player's main window: it builds the skinned controls, places them from a table, and
 * connects them to one playback engine. Button clicks go through Command and slider moves through
 * OnSliderTrack to the engine, while three timers read the engine's state back into the panel and
 * timeline. Start must follow construction, since the controls, the engine's configuration and the
 * timers are made there. Settings are pushed into the engine at start and read back from it when
 * saved. Shutdown is the common way out, and its flag keeps later ticks and commands from touching
 * a stopped engine.
 */
#include "app/main_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/quit_signals.h"
#include "base/calendar.h"
#include "base/message.h"
#include "engine/audio_output_sink.h"
#include "net/key_map.h"
#include "net/net_client.h"
#include "gui/qt/video_widget.h"
#include "recording/recording_check.h"
#include "recording/time_text.h"
#include "recording/clock_correction.h"
#include "app/clock_correction_dialog.h"

namespace kestrel::app {

namespace {

constexpr QRgb kMagenta = 0xFFFF00FFu;
// These masks are ANDed with the window's current mode in PlaceControl, so 3 matches either mode.
constexpr int kBoth = 3;
constexpr int kPlayerOnly = 1;
constexpr int kClientOnly = 2;
// The corner of the client area that resizes the window.
constexpr int kResizeCorner = 16;

// A null tip leaves the button without a tool tip.
struct ButtonSpec {
    int id;
    int picture;
    const char* tip;
};

// Every skinned button with its strip and tool tip.
const ButtonSpec kButtons[] = {
    {kIdWindowIcon, 285, nullptr},
    {kIdMinimize, 261, "Minimize"},
    {kIdClose, 264, "Close"},
    {kIdPlayer, 359, "Player"},
    {kIdClient, 360, "Viewer"},
    {kIdOpen, 281, "Open"},
    {kIdPlay, 200, "Play"},
    {kIdPause, 227, "Pause"},
    {kIdFastForward, 231, "Fast Forward"},
    {kIdFastRewind, 230, "Fast Rewind"},
    {kIdNextFrame, 236, "Next Frame"},
    {kIdPreviousFrame, 237, "Previous Frame"},
    {kIdPlayReverse, 282, "Play Reverse"},
    {kIdStillCapture, 242, "Still Capture"},
    {kIdSaveAvi, 374, "Save AVI"},
    {kIdSplit1, 300, "Split 1"},
    {kIdSplit4, 245, "Split 4"},
    {kIdSplit9, 248, "Split 9"},
    {kIdSplit16, 251, "Split 16"},
    {kIdMute, 371, "Mute On/Off"},
    {kIdConnect, 306, "Connect"},
    {kIdPlayerConnect, 306, "Connect..."},
    {32848, 227, "Pause"},
    {32849, 230, "Rewind"},
    {32850, 200, "Play"},
    {32851, 231, "Fast Forward"},
    {32852, 326, "Stop"},
    {32853, 316, "Record"},
    {32854, 245, "Split 4"},
    {32855, 308, "Channel 1"},
    {32856, 309, "Channel 2"},
    {32857, 310, "Channel 3"},
    {32858, 311, "Channel 4"},
    {32876, 364, "Channel 5"},
    {32877, 365, "Channel 6"},
    {32878, 366, "Channel 7"},
    {32879, 367, "Channel 8"},
    {32880, 368, "Channel 9"},
    {32881, 369, "Sequence"},
    {32882, 245, "Split 4"},
    {32859, 312, "Menu"},
    {32860, 313, "Up"},
    {32861, 314, "Down"},
    {32862, 315, "Select"},
};

// These two are still created and keep their cases in Command; only their placement is refused.
bool AlwaysHidden(int id) { return id == kIdPlayer || id == kIdClient; }

// Split 9 and Split 16 show only for recordings with channels to fill them.
bool HiddenSplit(int id, int largestSplit) {
    // With a largest split of 9, Split 9 shows and Split 16 stays hidden; with 4 both are hidden.
    return (id == kIdSplit9 && largestSplit < 9) || (id == kIdSplit16 && largestSplit < 16);
}

// The width of a split button and its gap: the connect button keeps its distance behind the last one shown.
constexpr int kSplitButtonStep = 31;
// Each comparison counts as 0 or 1: a largest split of 4 adds 0, 9 adds 31 and 16 adds 62.
int ExtraSplitsWidth(int largestSplit) { return kSplitButtonStep * ((largestSplit >= 9) + (largestSplit >= 16)); }

}  // namespace

// Each row holds id, anchor, x, y and modes. The coordinates belong to a window of 608 by 300, and
// PlaceControl shifts them by the difference to the real size. A button without a row here, such
// as 32876, is not touched by Layout and stays hidden as BuildControls left it.
const LayoutRow kLayoutTable[41] = {
    {kIdWindowIcon, 0, 5, 5, kBoth},
    {kIdTitle, 0, 22, 4, kBoth},
    {kIdMinimize, 2, 560, 2, kBoth},
    {kIdClose, 2, 582, 2, kBoth},
    {kIdPlayer, 0, 160, 2, kBoth},
    {kIdClient, 0, 240, 2, kBoth},
    {kIdStatusPanel, 4, 10, 238, kBoth},
    {kIdPosition, 4, 10, 238, kPlayerOnly},
    {kIdOpen, 3, 10, 262, kPlayerOnly},
    {kIdFastRewind, 3, 49, 262, kPlayerOnly},
    {kIdPlayReverse, 3, 80, 262, kPlayerOnly},
    {kIdPreviousFrame, 3, 111, 262, kPlayerOnly},
    {kIdPause, 3, 142, 262, kPlayerOnly},
    {kIdNextFrame, 3, 173, 262, kPlayerOnly},
    {kIdPlay, 3, 204, 262, kPlayerOnly},
    {kIdFastForward, 3, 235, 262, kPlayerOnly},
    {kIdStillCapture, 3, 274, 262, kPlayerOnly},
    {kIdSaveAvi, 0, 360, 2, kBoth},
    {kIdSplit1, 3, 336, 262, kPlayerOnly},
    {kIdSplit4, 3, 367, 262, kPlayerOnly},
    {kIdSplit9, 3, 398, 262, kPlayerOnly},
    {kIdSplit16, 3, 429, 262, kPlayerOnly},
    {kIdMute, 5, 500, 262, kBoth},
    {kIdVolume, 5, 532, 269, kBoth},
    {kIdConnect, 3, 10, 262, kClientOnly},
    {32848, 3, 49, 262, kClientOnly},
    {32849, 3, 80, 262, kClientOnly},
    {32850, 3, 111, 262, kClientOnly},
    {32851, 3, 142, 262, kClientOnly},
    {32852, 3, 173, 262, kClientOnly},
    {32853, 3, 204, 262, kClientOnly},
    {32855, 3, 243, 262, kClientOnly},
    {32856, 3, 274, 262, kClientOnly},
    {32857, 3, 305, 262, kClientOnly},
    {32858, 3, 336, 262, kClientOnly},
    {32854, 3, 367, 262, kClientOnly},
    {32859, 3, 406, 262, kClientOnly},
    {32860, 3, 437, 262, kClientOnly},
    {32861, 3, 468, 262, kClientOnly},
    {32862, 3, 499, 262, kClientOnly},
    {kIdPlayerConnect, 3, 406, 262, kPlayerOnly},
};

// Works out a control's rectangle from the window size W by H without touching any widget. For a
// control that is not shown the rectangle is only a filler, which Layout does not apply.
Placement PlaceControl(const LayoutRow& row, QSize size, int W, int H, int mode, int largestSplit) {
    if ((row.modes & mode) == 0 || AlwaysHidden(row.id) || HiddenSplit(row.id, largestSplit))
        return {QRect(QPoint(row.x, row.y), size), false};
    switch (row.anchor) {
    // Keeps the distance to the right edge: x 582 stays 582 at W = 608 and becomes 774 at W = 800.
    case 2: return {QRect(QPoint(row.x + W - 608, row.y), size), true};
    // Keeps the distance to the bottom edge: y 262 becomes 512 at H = 550.
    case 3: {
        int x = row.x;
        // The button starts at 406 and moves to 468 when both Split 9 and Split 16 are shown.
        if (row.id == kIdPlayerConnect) x += ExtraSplitsWidth(largestSplit);
        return {QRect(QPoint(x, row.y + H - 300), size), true};
    }
    // These rows ignore the table's x and y. At H = 300 the panel covers y 226 to 242 and the
    // timeline 244 to 261, so the buttons at 262 stay free.
    case 4:
        if (row.id == kIdStatusPanel) return {QRect(13, H - 74, W - 116, 17), true};
        // The timeline takes all the room between the status panel and the buttons.
        if (row.id == kIdPosition) return {QRect(13, H - 56, W - 26, 18), true};
        return {QRect(13, H - 52, W - 26, size.height()), true};
    // Follows both the right and the bottom edge. In player mode the window must be wider than
    // 517, or 579 with both extra splits; otherwise it must be wider than 635.
    case 5: {
        // The sound controls give way where they would cover the buttons on the left.
        const bool shown = mode == kModePlayer ? W > 517 + ExtraSplitsWidth(largestSplit) : W > 635;
        return {QRect(QPoint(row.x + W - 608, row.y + H - 300), size), shown};
    }
    default: return {QRect(QPoint(row.x, row.y), size), true};
    }
}

// Uses the returned length to build the string, so a length of 0 gives an empty text, which
// callers check for.
std::string FormatRecordingTime(const DateTime& t, const std::string& format) {
    char buffer[256];
    const std::size_t n = FormatRecorderTime(t, format.c_str(), buffer, sizeof buffer);
    return std::string(buffer, n);
}

// Gives the full format when the correction moves the time to another date, for instance across
// midnight, because a bare time beside the recorder's would then mislead.
std::string FormatCorrectedTime(const DateTime& t, std::int64_t correction, const std::string& format) {
    const DateTime c = CorrectedTime(t, correction);
    if (c.year != t.year || c.month != t.month || c.day != t.day) return FormatRecordingTime(c, format);
    // The same day: its time is enough, in the format's own 12- or 24-hour form.
    const bool twelve = format.find("%p") != std::string::npos || format.find("%I") != std::string::npos;
    return FormatRecordingTime(c, twelve ? "%p %I:%M:%S" : "%H:%M:%S");
}

// Only prepares the parts; the engine is configured and the widgets are built in Start. Settings
// path and sound sink fall back to the defaults when the options leave them empty.
MainDialog::MainDialog(Options options) : options_(std::move(options)) {
    command_ = options_.commandLine;
    settingsPath_ = options_.settingsPath.empty() ? SettingsFilePath() : options_.settingsPath;
    std::unique_ptr<AudioSink> audio = options_.audio ? std::move(options_.audio) : MakeAudioOutputSink();
    engine_ = std::make_unique<PlayerEngine>(EngineParts{nullptr, nullptr, std::move(audio)});
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    // Without tracking, move events would come only with a button held, and the resize cursor in
    // the corner would not appear on hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(kMinWidth, kMinHeight);
}

// The order matters here: first the event filter and the index, then the engine's work, then the
// video widget.
MainDialog::~MainDialog() {
    if (qApp) qApp->removeEventFilter(this);
    StopIndex();
    // The worker may still present into the video widget: stop it before the widgets go.
    if (engine_) {
        engine_->StopPlayback();
        engine_->StopAll();
    }
    // Detaches the engine's video window from its surface before the widget is deleted.
    if (video_) engine_->GetVideoWindow().SetSurface(nullptr);
    // Deleted by hand because engine_ is a member and would go before the base class deletes its
    // child widgets, while this widget was built on the engine's video window.
    delete video_;
    video_ = nullptr;
    RemoveSoundNotice();
}

// The window owns the button as its Qt parent; controls_ only finds it by id. The id is captured
// by value, so each click arrives in Command with its own number.
skin::SkinButton* MainDialog::AddButton(int id, int picture, const char* tip) {
    auto* b = new skin::SkinButton(this, id);
    b->SetSkin(picture, false, 0, false);
    if (tip) b->SetTooltip(QString::fromLatin1(tip));
    controls_[id] = b;
    connect(b, &QAbstractButton::clicked, this, [this, id] { Command(id); });
    return b;
}

void MainDialog::BuildControls() {
    // All buttons start hidden, and Layout decides which of them show.
    for (const ButtonSpec& b : kButtons) AddButton(b.id, b.picture, b.tip)->hide();
    Button(kIdMute)->SetKind(skin::SkinButton::CheckBox);
    // A double click on the window icon closes the program, as the old system menu icon does on
    // Windows.
    connect(Button(kIdWindowIcon), &skin::SkinButton::doubleClicked, this, [this] {
        engine_->StopPlayback();
        engine_->StopAll();
        SaveSettings();
        Shutdown();
    });

    position_ = new skin::Timeline(this, kIdPosition);
    position_->SetTrackBitmaps(215, 216, false, 0);
    position_->SetThumbBitmaps(218, 217, true, kMagenta);
    position_->SetFillMode(true);
    position_->SetShowFocus(false, false);
    // An empty range until SetPositionRange knows the size of an open recording.
    position_->SetRange(0, 0, false);
    controls_[kIdPosition] = position_;
    connect(position_, &skin::Timeline::timeJump, this,
            [this](qint64 time, int channel) { JumpToTime(static_cast<std::int64_t>(time), channel); });
    // index_ is looked at on each call, so the timeline gets a null image while no index exists.
    position_->SetThumbnailSource(
        [this](std::int64_t time, int channel) { return index_ ? thumbnails_.At(*index_, channel, time) : QImage(); });

    volume_ = new skin::SkinSlider(this, kIdVolume);
    volume_->SetTrackBitmaps(277, 276, true, kMagenta);
    volume_->SetThumbBitmaps(275, 278, true, kMagenta);
    volume_->SetMargins(4, 1, 4, 0);
    volume_->SetRange(0, 0xFFFF, false);
    volume_->SetShowFocus(false, false);
    volume_->SetTooltip(QStringLiteral("Volume"));
    volume_->SetPage(0x1000);
    controls_[kIdVolume] = volume_;
    // Both sliders share the two handlers, which tell them apart by id.
    for (skin::SkinSlider* s : {static_cast<skin::SkinSlider*>(position_), volume_}) {
        connect(s, &skin::SkinSlider::sliderTrack, this, &MainDialog::OnSliderTrack);
        connect(s, &skin::SkinSlider::sliderSet, this, &MainDialog::OnSliderSet);
    }

    panel_ = new skin::StatusPanel(this);
    controls_[kIdStatusPanel] = panel_;

    title_ = new skin::TransparentLabel(this);
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    title_->SetTextColour(QColor(214, 220, 226));
    title_->resize(330, 19);
    controls_[kIdTitle] = title_;
}

// Brings the window up in a fixed order: controls before the engine's settings are shown in them,
// layout before the saved place, and the recording from the command line after the window is
// visible.
void MainDialog::Start() {
    // 1-2: the icon and dropped files (the About entry is F10: there is no system menu here).
    QIcon icon(QStringLiteral(":/skin/app-icon.png"));
    icon.addFile(QStringLiteral(":/skin/app-icon@2x.png"));
    setWindowIcon(icon);
    setAcceptDrops(true);
    // The accelerators (F10 is the About box) and the pressed keys for the DVR.
    qApp->installEventFilter(this);
    // 3: the frame.
    SetDragByClient(true);
    SetFrameBitmap(363);
    SetCentreColour(QColor(52, 59, 68));
    // 5-6: the controls and the panel.
    BuildControls();
    BuildMenus();
    panel_->SetPanelBitmap(320);
    // 7-8: the product variant and the engine (its opens of the sound device are told in the window).
    InstallSoundNotice();
    engine_->Configure({0, 0, 640, 448}, kBuildVideoFormat, kBuildAudioFormat, kBuildChannelCount,
                       static_cast<int>(kBuildAudioRate), 4);
    engine_->SetOsdFont(16, 0, 500, false, "Arial");
    // The window core takes colours as 0xRRGGBB: pale yellow (red 255, green 255, blue 128).
    engine_->SetTextColour(0xFFFF80);
    engine_->SetOutlineColour(0);
    InstallDialogs();
    // Needs the engine's video window, so it comes after the engine is configured.
    video_ = new gui::VideoWidget(engine_->GetVideoWindow(), this);
    // Puts the video beneath its sibling controls, which were created earlier and would otherwise
    // be covered where they overlap.
    video_->lower();
    connect(video_, &gui::VideoWidget::splitToggled, this, [this] {
        const SplitState s = engine_->GetSplit();
        engine_->SetSplit(s.mode, s.page);
    });
    connect(video_, &gui::VideoWidget::regionDrawn, this, &MainDialog::OnRegionDrawn);
    // 9-11.
    LoadSettings();
    // Read back from the engine, which LoadSettings has just filled, so that the controls show
    // what is really in force.
    volume_->SetPos(engine_->GetVolume());
    Button(kIdMute)->SetCheck(engine_->GetMute());
    title_->SetText(QString::fromLatin1(kTitleText));
    // 12-13.
    SetCornerRounding(12, 12);
    // Gives a first size and a centred place, which RestoreWindowPlace replaces when the settings
    // hold a usable one.
    Layout(true, videoArea_.width(), videoArea_.height());
    RestoreWindowPlace();
    // 14.
    timer3_.setInterval(1000);
    timer4_.setInterval(300);
    timer5_.setInterval(40);
    connect(&timer3_, &QTimer::timeout, this, [this] { Tick(3); });
    connect(&timer4_, &QTimer::timeout, this, [this] { Tick(4); });
    connect(&timer5_, &QTimer::timeout, this, [this] { Tick(5); });
    timer3_.start();
    timer4_.start();
    timer5_.start();
    // 15.
    SetMode(kModePlayer, 2);
    show();
    // 16.
    if (!command_.startupPath.empty()) {
        // A refused recording does not stop the start: the message is shown and the window stays
        // up without it.
        if (CheckRecording(command_.startupPath, false)) {
            engine_->OpenAndPlay(command_.startupPath, false);
            // The index is built only for a recording the engine did open.
            if (engine_->IsSourceOpen()) StartIndex(command_.startupPath, false);
        }
        LoadClockCorrectionOfSource();
        SetPositionRange();
        title_->SetText(QString::fromStdString(engine_->GetSourcePath()));
    }
    // 17: no display recording runs; its capture mode is 7.
    engine_->SetAviCaptureMode(7);
    // 18: the command line's DVR.
    autoConnectPending_ = command_.autoConnectPending;
}

// Returns null for an id that was not registered, and Layout skips such rows.
QWidget* MainDialog::Control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

// Also null when the id belongs to a control that is no button, such as the volume slider.
skin::SkinButton* MainDialog::Button(int id) const { return qobject_cast<skin::SkinButton*>(Control(id)); }

// With resize set, width and height are those of the video area: 640 by 448 makes a window of 645
// by 550, centred on its screen. Without it both arguments are ignored and the children are fitted
// to the window's present size.
void MainDialog::Layout(bool resize, int width, int height) {
    if (resize) {
        this->resize(width + 5, height + 102);
        if (QScreen* s = screen()) {
            const QRect avail = s->availableGeometry();
            move(avail.center() - QPoint((width + 5) / 2, (height + 102) / 2));
        }
    }
    const int W = this->width(), H = this->height();
    videoArea_ = QRect(0, 0, W - 5, H - 102);
    // Done at each layout, so a changed always-on-top setting takes effect here; it returns at
    // once when nothing changed.
    ApplyTopmost();
    if (video_) video_->setGeometry(2, 27, W - 5, H - 102);
    // Depends on the channel count, so the split buttons follow the recording; the value used is
    // kept in laidOutSplit_.
    laidOutSplit_ = LargestSplitFor(engine_->GetVideoWindow().GetChannelCount());
    for (const LayoutRow& row : kLayoutTable) {
        QWidget* w = Control(row.id);
        if (!w) continue;
        const Placement place = PlaceControl(row, w->size(), W, H, mode_, laidOutSplit_);
        // A hidden control keeps its old geometry, but its size is still used when it is placed
        // again.
        if (place.visible) w->setGeometry(place.rect);
        w->setVisible(place.visible);
    }
    PlaceSoundNotice();
    update();
    // Only a layout that chose the window's size records it as the normal place; fitting children
    // leaves the record alone.
    if (resize) normalGeometry_ = geometry();
    // From here on resizeEvent asks for a new layout. The resize in the very first layout does
    // not, because the flag is still off.
    layoutDone_ = true;
}

// Shrinks and moves a saved window so that it lies wholly on one screen. Saved at x 3000 with a
// width of 800 and only a screen from 0 to 1920 left, it ends at x 1120.
QRect FitOnScreens(const QRect& saved, const QList<QRect>& screens, QSize minimum) {
    if (screens.isEmpty()) return saved;
    // The screen that shows most of it; none does (that display is gone): the first.
    QRect screen = screens.first();
    qint64 best = 0;
    for (const QRect& s : screens) {
        const QRect common = s & saved;
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        // Strictly greater, so on a tie the earlier screen wins, and a screen listed twice changes
        // nothing.
        if (area > best) {
            best = area;
            screen = s;
        }
    }
    // The minimum is cut to the screen's own size, because std::clamp needs its lower bound not
    // above the upper one, even on a screen smaller than the minimum.
    const int w = std::clamp(saved.width(), std::min(minimum.width(), screen.width()), screen.width());
    const int h = std::clamp(saved.height(), std::min(minimum.height(), screen.height()), screen.height());
    // The width is at most the screen's by now, so the upper bound cannot fall below the left
    // edge.
    const int x = std::clamp(saved.x(), screen.left(), screen.left() + screen.width() - w);
    const int y = std::clamp(saved.y(), screen.top(), screen.top() + screen.height() - h);
    return QRect(x, y, w, h);
}

void MainDialog::RestoreWindowPlace() {
    const Settings& s = settings_;
    // No usable size saved: the centred place from Start stays.
    if (s.windowWidth <= 0 || s.windowHeight <= 0) return;
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
    // Put in front because FitOnScreens falls back to the first entry when no screen shows the
    // window.
    if (const QScreen* primary = QGuiApplication::primaryScreen()) screens.prepend(primary->availableGeometry());
    // A damaged or hand-edited file may hold any numbers: kept where a rectangle's corners cannot overflow.
    constexpr int kFar = 1 << 20;
    // With 1048576 as the limit, position plus size stays near two million, far inside an int.
    const QRect saved(std::clamp(s.windowX, -kFar, kFar), std::clamp(s.windowY, -kFar, kFar),
                      std::min(s.windowWidth, kFar), std::min(s.windowHeight, kFar));
    const QRect place = FitOnScreens(saved, screens, QSize(kMinWidth, kMinHeight));
    setGeometry(place);
    normalGeometry_ = place;
    Layout(false, 0, 0);
    // Comes after the normal place is recorded, so that the window has somewhere to return to.
    if (s.windowMaximized) CmdMaximize();
}

// Remembers what was applied, since changing a window flag in Qt hides the window and makes show()
// necessary. Without the early return each layout would do this again.
void MainDialog::ApplyTopmost() {
    const bool want = settings_.alwaysOnTop != 0;
    if (want == topmostApplied_) return;
    topmostApplied_ = want;
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, want);
    if (wasVisible) show();
}

// Switches engine, split, title and panel together, then lays the controls out as often as layouts
// says. mode_ must be set before that, because PlaceControl picks the rows by it. The player
// starts with split 4, the client with split 1.
void MainDialog::SetMode(int mode, int layouts) {
    if (mode == kModePlayer) {
        engine_->SetMode(kModePlayer, 0x7FFFFFFF);
        mode_ = kModePlayer;
        title_->SetText(QString::fromLatin1(kTitleText));
        engine_->SetSplit(4, 0);
    } else {
        engine_->SetMode(kModeClient, 0x7FFFFFFF);
        mode_ = kModeClient;
        title_->SetText(QString::fromLatin1(kTitleText));
        engine_->SetSplit(1, 0);
    }
    panel_->panelMode = mode_;
    panel_->update();
    UpdateSoundNotice();
    for (int i = 0; i < layouts; ++i) Layout(false, 0, 0);
}

// Serves all three timers. Timer 3 only does a pending layout; timers 4 and 5 both refresh the
// panel, timeline and texts, and timer 5 also drives the display capture.
void MainDialog::Tick(int timerId) {
    if (shutDown_) return;
    if (autoConnectPending_) {
        // Cleared first, so that whichever timer comes first does this once.
        autoConnectPending_ = false;
        if (mode_ != kModeClient) SetMode(kModeClient, 1);
        settings_.ipAddress = command_.cmdIp;
        // atoi gives 0 for an empty or non-numeric port.
        settings_.port = std::atoi(command_.cmdPort.c_str());
        // Queued, so that the Login dialog's own event loop does not run inside this tick.
        QMetaObject::invokeMethod(this, [this] { CmdConnect(); }, Qt::QueuedConnection);
    }
    if (timerId == 3) {
        // Resize events only set the flag, so a burst of them costs one layout, at most a second
        // later.
        if (relayoutPending_) {
            relayoutPending_ = false;
            Layout(false, 0, 0);
        }
        return;
    }
    TickCommands(timerId);
    const int status = engine_->GetConnectionStatus();
    // Repaints only on a change, as this runs up to 25 times a second.
    if (status != panel_->linkState) {
        panel_->linkState = status;
        panel_->update();
    }
    const int state = engine_->GetState();
    if (panel_->playState != state) {
        panel_->playState = state;
        panel_->update();
    }
    // The texts are made again only when what they show changed; most ticks find the same state and second.
    const double speed = engine_->GetSpeed();
    if (!panelTexts_.valid || state != panelTexts_.state || speed != panelTexts_.speed) {
        panelTexts_.state = state;
        panelTexts_.speed = speed;
        panelTexts_.text1 = QString::fromLatin1(PlaybackStateWord(state));
        if (state == static_cast<int>(PlaybackState::PlayForward) ||
            state == static_cast<int>(PlaybackState::PlayBackward)) {
            char text[32];
            // Only running playback gets the factor: a speed of 2 adds " x 2.0", and a paused
            // state shows the word alone.
            std::snprintf(text, sizeof text, " x %.1f", speed);
            panelTexts_.text1 += QString::fromLatin1(text);
        }
        panelTexts_.valid = true;
    }
    const QString& text1 = panelTexts_.text1;
    if (mode_ == kModePlayer) {
        // A drag in progress owns the thumb; the engine follows it.
        if (!position_->IsDragging()) position_->SetPos(static_cast<int>(engine_->GetPosition() / 4096));
        DateTime now;
        // Stays a single space when the engine has no current time.
        QString text2 = QStringLiteral(" ");
        if (engine_->QueryCurrentTime(now)) {
            now.millisecond = 0;  // the time formats show whole seconds
            std::string format = engine_->GetTimeFormat();
            // Time, format and correction together are the key of the kept text. Whatever else
            // comes to affect the text must be compared here too.
            if (!timeText_.valid || now != timeText_.at || format != timeText_.format ||
                clockCorrection_ != timeText_.correction) {
                std::string t = FormatRecordingTime(now, format);
                // The corrected time beside the recorder's.
                if (clockCorrection_ && !t.empty()) t += " [" + FormatCorrectedTime(now, *clockCorrection_, format) + "]";
                timeText_.text = t.empty() ? QStringLiteral(" ") : QString::fromStdString(t);
                timeText_.at = now;
                timeText_.format = std::move(format);
                timeText_.correction = clockCorrection_;
                timeText_.valid = true;
            }
            text2 = timeText_.text;
        }
        // A closed recording leaves the engine ready, its source still named: no clock then.
        if (state == static_cast<int>(PlaybackState::Ready) || !engine_->IsSourceOpen())
            panel_->SetClockText(QString());
        else if (clockText_.isEmpty() || clockTextCorrection_ != clockCorrection_) {
            clockText_ = ClockLabelText(clockCorrection_);
            clockTextCorrection_ = clockCorrection_;
            panel_->SetClockText(clockText_);
        } else {
            panel_->SetClockText(clockText_);
        }
        // marksTip_ is not compared, so code that changes it must clear positionTip_.valid, or the
        // old tip stays until the time text changes.
        if (!positionTip_.valid || positionTip_.time != text2) {
            positionTip_.time = text2;
            positionTip_.text = marksTip_.isEmpty() ? text2 : text2 + QLatin1Char('\n') + marksTip_;
            positionTip_.valid = true;
        }
        position_->SetTooltipText(positionTip_.text);
        TickTimeline();
        // The notice is added only here, after the tool tip was made, so the tip shows the time
        // and marks without it.
        panel_->SetTexts(text1, text2 + PlayNoticeText(state));
    }
    // Timer 5 alone signals this, every 40 ms, so the rate does not depend on the other timers.
    if (timerId == 5 && engine_->GetAviRecording() && engine_->GetAviCaptureMode() == 6)
        engine_->GetAviSnapshotEvent().Set();
}

// Empties the engine's queue and returns the text to append to the time, or nothing. When several
// notices wait, the last one wins and stays for 8 seconds.
QString MainDialog::PlayNoticeText(int state) {
    const auto now = std::chrono::steady_clock::now();
    PlaybackNotice notice;
    while (engine_->TakeNotice(notice)) {
        // The end and the start are shown from the engine's edge below, for as long as it holds.
        if (notice.kind == PlaybackNotice::Kind::EndReached || notice.kind == PlaybackNotice::Kind::StartReached)
            continue;
        playNotice_ = QString::fromStdString(NoticeText(notice));
        playNoticeUntil_ = now + std::chrono::seconds(8);
    }
    // Paused at the end (or the start) the status says so for as long as it stays there.
    const int edge = engine_->GetEdge();
    // Comes before the timed notice, which is hidden while playback rests at an edge and may show
    // again afterwards if its 8 seconds are not over.
    if (edge != PlayerEngine::kEdgeNone && state == static_cast<int>(PlaybackState::Pause)) {
        PlaybackNotice at;
        at.kind =
            edge == PlayerEngine::kEdgeEnd ? PlaybackNotice::Kind::EndReached : PlaybackNotice::Kind::StartReached;
        return QStringLiteral("   ") + QString::fromStdString(NoticeText(at));
    }
    if (playNotice_.isEmpty() || now >= playNoticeUntil_) return {};
    return QStringLiteral("   ") + playNotice_;
}

// Converts the size into steps of 4096, which lets large recordings fit the slider's int: 1 GiB
// gives 262144. A size of 0 or 1 gives an empty range.
void MainDialog::SetPositionRange() {
    const std::uint64_t size = engine_->GetSize();
    position_->SetRange(0, size <= 1 ? 0 : static_cast<int>(size / 4096), true);
}

// Tells the user about a problem and returns false, leaving the engine and the current view alone,
// so callers can ask before they close anything.
bool MainDialog::CheckRecording(const std::string& path, bool isDisk) {
    std::optional<std::string> problem = RecordingPathProblem(path);
    // The contents are read only when the path itself raised no objection.
    if (!problem) {
        // Something else than a recording is read through its first GiB of block headers.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        bool otherReads = false;
        problem = NotARecording(path, isDisk, &otherReads);
        // Restored before the message, which would otherwise appear under the wait cursor.
        QApplication::restoreOverrideCursor();
        if (problem && otherReads)
            *problem += isDisk ? "; it reads as a recording file" : "; it reads as a recorder's disk";
    }
    if (!problem) return true;
    ShowMessage("Open Error: " + *problem);
    return false;
}

// With no source open the correction is dropped, so one recording's value does not carry over to
// the next.
void MainDialog::LoadClockCorrectionOfSource() {
    clockCorrection_ = engine_->IsSourceOpen() ? LoadClockCorrection(engine_->GetSourcePath()) : std::nullopt;
}

// Saves first and takes the value over only on success, so display and stored value stay the same.
// No correction is saved as 0 but held here as an empty optional.
bool MainDialog::SetClockCorrection(std::optional<std::int64_t> correction) {
    if (!engine_->IsSourceOpen()) return false;
    std::string error;
    if (!SaveClockCorrection(engine_->GetSourcePath(), correction.value_or(0), &error)) {
        ShowMessage("Clock correction not kept: " + error);
        return false;
    }
    clockCorrection_ = correction;
    return true;
}

// Replaces the current recording. It does not check the path itself; dropEvent calls
// CheckRecording beforehand.
void MainDialog::OpenRecording(const std::string& path) {
    if (engine_->IsSourceOpen()) {
        engine_->StopPlayback();
        engine_->StopAll();
        position_->SetPos(0);
    }
    // Marks and index belong to the old recording and go before the new one is opened.
    ClearMarks();
    StopIndex();
    engine_->OpenAndPlay(path, false);
    // After a failed open the index gets an empty path instead of the file's.
    StartIndex(engine_->IsSourceOpen() ? path : std::string(), false);
    LoadClockCorrectionOfSource();
    SetPositionRange();
    title_->SetText(QString::fromStdString(engine_->GetSourcePath()));
    update();
}

// Takes the clicks of all buttons made by AddButton. A command whose state is disabled, or that
// arrives after shutdown, does nothing.
void MainDialog::Command(int id) {
    statesCurrent_ = false;
    if (shutDown_ || !StateOf(id).enabled) return;
    PlayerEngine& e = *engine_;
    // Its destructor runs at each return of the switch, so the button states are renewed after the
    // command took effect. It skips this when the command has closed the window.
    struct Refresh {
        MainDialog* d;
        ~Refresh() {
            if (!d->shutDown_) d->UpdateCommandStates();
        }
    } refresh{this};
    switch (id) {
    case kIdOpen: CmdOpenFile(); return;
    case kIdPlay: e.Play(1); return;
    case kIdPlayReverse: e.PlayReverse(1); return;
    case kIdPause: e.Pause(); return;
    case kIdFastForward: e.FastForward(); return;
    case kIdFastRewind: e.FastRewind(); return;
    case kIdNextFrame: e.StepForward(); return;
    case kIdPreviousFrame: e.StepBack(); return;
    case kIdSplit1: e.SetSplit(1, -1); return;
    case kIdSplit4: e.SetSplit(4, -1); return;
    case kIdSplit9: e.SetSplit(9, -1); return;
    case kIdSplit16: e.SetSplit(16, -1); return;
    case kIdMute:
        e.SetMute(!e.GetMute());
        // Read back from the engine rather than toggled, so the button cannot drift from the real
        // state.
        Button(kIdMute)->SetCheck(e.GetMute());
        return;
    case kIdStillCapture:
        if (video_) {
            // A capture that did not reach its file (a full disk) is not passed over in silence.
            QString why;
            if (!video_->CaptureStill(QString::fromStdString(settings_.capturePath), nullptr, &why))
                ShowMessage("Still capture failed: " + why.toStdString());
        }
        return;
    case kIdSaveAvi: CmdSaveAvi(); return;
    case kIdMinimize: showMinimized(); return;
    case kIdClose:
        // The display recording ends before the playback it is taken from is stopped.
        if (e.GetAviRecording()) e.StopDisplayRecording();
        e.StopPlayback();
        e.StopAll();
        SaveSettings();
        Shutdown();
        return;
    case kIdPlayer: SetMode(kModePlayer, 2); return;
    case kIdClient: SetMode(kModeClient, 2); return;
    case kIdConnect:
    case kIdPlayerConnect: CmdConnect(); return;
    // The numbered DVR buttons have no case of their own and go to TableCommand.
    default: TableCommand(id); return;
    }
}

void MainDialog::OnSliderTrack(int id, int pos) {
    if (id == kIdVolume) {
        engine_->SetVolume(pos);
    } else if (id == kIdPosition) {
        // Avoids a seek to the step where the engine already is. At position 10000 the step is 2:
        // a thumb at 2 does nothing, one at 3 seeks to 12288.
        if (static_cast<std::uint64_t>(pos) != engine_->GetPosition() / 4096)
            engine_->SeekTo(static_cast<std::uint64_t>(pos) * 4096);
    }
}

void MainDialog::OnSliderSet(int id, int pos) {
    // The position needs nothing here, as OnSliderTrack has already sought during the move.
    if (id == kIdVolume) engine_->SetVolume(pos);
}

// Reads the file and hands the values to the engine, which holds them while the program runs. A
// warning goes to stderr only and does not stop the start.
void MainDialog::LoadSettings() {
    std::string warning;
    settings_ = LoadSettingsFile(settingsPath_, warning);
    if (!warning.empty()) std::fprintf(stderr, "kestrel-player: %s\n", warning.c_str());
    const Settings& s = settings_;
    engine_->SetShowTime(s.showTime != 0);
    engine_->SetRepeat(s.repeat);
    engine_->SetTimeFormat(s.timeFormat);
    engine_->SetVolume(s.volume);
    engine_->SetMute(s.mute != 0);
    engine_->SetUseDDraw(s.useDDraw != 0);
    engine_->SetAutoReconnect(s.autoReconnection);
    // The file holds seconds and the engine milliseconds: 10 becomes 10000, and a negative value
    // counts as 0. SaveSettings divides by 1000 again.
    engine_->SetTimeout(static_cast<std::uint32_t>(s.timeout < 0 ? 0 : s.timeout) * 1000u);
    engine_->SetExactCacheBound(std::clamp(s.pictureCache, kMinPictureCache, kMaxPictureCache));
    SetMouseRemoteMode(s.mouseRemote);
}

// Collects what the engine and window hold now. Fields not assigned here, such as capturePath and
// alwaysOnTop, are written as they stand in settings_.
void MainDialog::SaveSettings() {
    Settings& s = settings_;
    s.showTime = engine_->GetShowTime() ? 1 : 0;
    s.repeat = engine_->GetRepeat();
    s.timeFormat = engine_->GetTimeFormat();
    s.volume = engine_->GetVolume();
    s.mute = engine_->GetMute() ? 1 : 0;
    s.useDDraw = engine_->GetUseDDraw() ? 1 : 0;
    s.autoReconnection = engine_->GetAutoReconnect();
    s.timeout = static_cast<int>(engine_->GetTimeout() / 1000);
    s.mouseRemote = MouseRemoteMode();
    // The normal place of a maximised window, so that "Normal" after the next start returns there.
    const QRect place = isMaximized_ && normalGeometry_.isValid() ? normalGeometry_ : geometry();
    s.windowX = place.x();
    s.windowY = place.y();
    s.windowWidth = place.width();
    s.windowHeight = place.height();
    s.windowMaximized = isMaximized_ ? 1 : 0;
    std::string error;
    // A failed save is only reported on stderr, so it does not keep the window from closing.
    if (!SaveSettingsFile(settingsPath_, s, error)) std::fprintf(stderr, "kestrel-player: %s\n", error.c_str());
}

// May be reached from the close button, Escape or the window system. The flag is set before
// close(), whose closeEvent calls this method again and then returns at once.
void MainDialog::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    StopIndex();
    // Saved while the window still has its geometry and the engine its values.
    SaveSettings();
    timer3_.stop();
    timer4_.stop();
    timer5_.stop();
    engine_->StopPlayback();
    engine_->StopAll();
    close();
}

void MainDialog::closeEvent(QCloseEvent* event) {
    Shutdown();
    event->accept();
}

void MainDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape ends the whole program, without asking.
        Shutdown();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;  // the default command does nothing
    SkinDialog::keyPressEvent(event);
}

void MainDialog::resizeEvent(QResizeEvent* event) {
    SkinDialog::resizeEvent(event);
    // Only notes the need; timer 3 does the layout. Dragging the corner lays out directly instead.
    if (layoutDone_) relayoutPending_ = true;
}

// Covers the last 16 pixels each way: in a window of 645 by 550 that is x 629 to 644 and y 534 to
// 549.
bool MainDialog::InResizeCorner(const QPoint& p) const {
    return p.x() >= width() - kResizeCorner && p.y() >= height() - kResizeCorner && p.x() < width() &&
           p.y() < height();
}

void MainDialog::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        ShowContextMenu(event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton && InResizeCorner(p)) {
        // Keeps the pointer's distance to the right and bottom edges, so the corner does not jump
        // at the first move. Pressed at x 640 in a width of 645 the offset is 5, and moving to 700
        // gives 705.
        resizeOffset_ = QPoint(width() - p.x(), height() - p.y());
        resizing_ = true;  // the press keeps the pointer with this window until the release
        // The base class is not told of this press, so a resize does not also start its dragging
        // of the window.
        return;
    }
    SkinDialog::mousePressEvent(event);
}

void MainDialog::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (resizing_) {
        resize(std::max(kMinWidth, p.x() + resizeOffset_.x()), std::max(kMinHeight, p.y() + resizeOffset_.y()));
        // Laid out at once, so that the controls follow the corner without waiting for timer 3.
        Layout(false, 0, 0);
        return;
    }
    if (InResizeCorner(p)) setCursor(Qt::SizeFDiagCursor);
    else unsetCursor();
    SkinDialog::mouseMoveEvent(event);
}

void MainDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (resizing_ && event->button() == Qt::LeftButton) {
        resizing_ = false;
        return;
    }
    SkinDialog::mouseReleaseEvent(event);
}

void MainDialog::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) ToggleMaximized();
}

// Goes by the width, not by isMaximized_: on a screen 1920 wide, a window of 1919 is maximised and
// one of 1920 is restored. Without a screen, or with no valid normal place, the size stays as it
// is.
void MainDialog::ToggleMaximized() {
    QScreen* s = screen();
    const QRect avail = s ? s->availableGeometry() : QRect();
    if (s && width() < avail.width()) {
        // Recorded before the window grows; restoring and SaveSettings both rely on it.
        normalGeometry_ = geometry();
        setGeometry(avail);
        isMaximized_ = true;
        isNormal_ = false;
    } else {
        if (normalGeometry_.isValid()) setGeometry(normalGeometry_);
        isMaximized_ = false;
        isNormal_ = true;
    }
    Layout(false, 0, 0);
}

void MainDialog::dragEnterEvent(QDragEnterEvent* event) {
    // Accepts any URLs for now; dropEvent then sorts out those that are not local files.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainDialog::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // Only the first of several dropped files counts.
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    // The path whole, in the file system's own encoding: as long as the system allows.
    const std::string path = QFile::encodeName(urls.first().toLocalFile()).toStdString();
    // Refused before the mode changes, so a live view goes on as well.
    if (!CheckRecording(path, false)) return;
    if (mode_ != kModePlayer) SetMode(kModePlayer, 1);
    OpenRecording(path);
    event->acceptProposedAction();
}

void MainDialog::ShowAbout() {
    // Lives on the stack, and the widgets below are its children, so they all go when this method
    // returns.
    QDialog about(this);
    about.setWindowTitle(QStringLiteral("About Kestrel Player"));
    about.setStyleSheet(QStringLiteral("QDialog { background: #1b1f24; } QLabel { color: #aab4be; }"
                                       "QLabel#1717 { color: #e6ebf0; }"
                                       "QPushButton { color: #d6dce2; background: #2a3037; border: 1px solid #3a424b;"
                                       " border-radius: 4px; padding: 4px 18px; }"
                                       "QPushButton:hover { background: #343b44; }"));
    auto* layout = new QVBoxLayout(&about);
    layout->setContentsMargins(40, 24, 40, 20);
    layout->setSpacing(6);
    about.setMinimumWidth(320);
    auto* logo = new QLabel(&about);
    logo->setPixmap(windowIcon().pixmap(64, 64));
    logo->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(QString::fromLatin1(kTitleText), &about);  // text 1717
    title->setObjectName(QStringLiteral("1717"));
    QFont tf = title->font();
    tf.setPixelSize(16);
    tf.setBold(true);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(QStringLiteral(KESTREL_VERSION), &about);  // text 1661
    version->setObjectName(QStringLiteral("1661"));
    version->setAlignment(Qt::AlignCenter);
    auto* lib = new QLabel(QStringLiteral("Lib: " KESTREL_VERSION), &about);  // "Lib:" and text 1662
    lib->setObjectName(QStringLiteral("1662"));
    lib->setAlignment(Qt::AlignCenter);
    auto* ok = new QPushButton(QStringLiteral("OK"), &about);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    layout->addWidget(logo);
    layout->addWidget(title);
    layout->addWidget(version);
    layout->addWidget(lib);
    layout->addSpacing(10);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    ExecUnlessQuitting(about);
}

}  // namespace kestrel::app
