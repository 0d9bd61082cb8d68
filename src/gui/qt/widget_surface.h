// Inside the video widget: the state shared by its two drawing paths. Every
// field is guarded by the video window's lock except where noted.
#pragma once

#include <QFont>
#include <QImage>
#include <QSocketNotifier>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "export/display_recorder.h"
#include "gui/qt/video_widget.h"
#include "present/video_window.h"

class QPainter;

namespace kestrel::gui {

// The background of every surface and of the area outside the panes.
inline constexpr int kBackgroundGrey = 10;

class VideoWidget::Surface final : public VideoWindowSurface {
public:
    explicit Surface(VideoWidget& owner);
    ~Surface() override;

    // VideoWindowSurface (window lock held, any thread).
    void PictureStored(VideoWindow& window, int channel, bool visible) override;
    void RepaintAll(VideoWindow& window, bool clearing) override;
    void UseDDrawChanged(VideoWindow& window, bool on) override;

    // The channel's stored picture converted into its staging buffer in the
    // layout code (1..5) for the accelerated path, converting again only when the
    // stored picture changed or another layout is wanted. False without a
    // picture.
    bool EnsureStaged(int channel, int code);
    const std::uint8_t* Staged(int channel) const { return staged_[static_cast<std::size_t>(channel)].get(); }

    // The label of a channel, rendered with its outline into an image whose
    // top left goes to (x - kLabelMargin, y - kLabelMargin) for a label at
    // (x, y); its generation changes whenever the image does. Rebuilt only
    // when the text or the label settings change. GUI thread.
    struct Label {
        LabelBuffer text{};
        std::size_t length = 0;
        bool valid = false;
        // What the text was made from: the stamp to the second (the label shows no
        // finer part) and whether there was a picture.
        DateTime stamp{};
        bool hasPicture = false;
        QImage image;
        int width = 0;   // used part of image
        int height = 0;
        std::uint32_t generation = 0;
    };
    static constexpr int kLabelMargin = 2;
    const Label& LabelFor(int channel);
    bool LabelsEnabled();

    // Asks the GUI thread to repaint (at most one request is queued). The
    // request is a counter the GUI thread's event loop watches, so asking
    // allocates nothing (a queued call would allocate its event).
    void Post();
    void SetLastError(const QString& text) { lastError_ = text; }
    void ShowMessage(const QString& title, const QString& text);
    // The accelerated set-up failed or broke: the software path draws from now on.
    void FallBack();
    // The display layout the accelerated path assumes now.
    DisplayFormat CurrentDisplayFormat(int redBits, int greenBits, int blueBits) const;

    VideoWidget& owner;
    VideoWindow& window;

    // Drawing work the next paint owes (any thread sets, the GUI thread consumes).
    std::uint32_t dirty = 0;  // channels with a new picture to draw
    bool full = false;        // every visible pane is drawn again
    bool clearing = false;    // pictures were forgotten: panes without one go black
    std::atomic<bool> posted{false};
    std::atomic<std::uint64_t> picturesShown{0};
    std::atomic<std::uint64_t> paints{0};

    // Path state.
    bool wantAccelerated = false;  // the window's "Use DDraw"
    bool accelerated = false;      // the accelerated surfaces exist and draw
    bool setupPending = false;     // the next GL paint sets the surfaces up
    int displayCode = 0;
    bool announcedAccelerated = false;  // drawingPathChanged last said true (GUI thread)
    std::optional<DisplayFormat> formatOverride;
    QString lastError_;
    MessagePresenter presenter;
    GlView* gl = nullptr;            // GUI thread only; owned by its container
    QWidget* glContainer = nullptr;  // the widget that embeds gl in the video widget

    // Software path: the channel's stored picture (it has one) converted and
    // stretched into target on the painter, as its 24-bit bitmap stretched
    // colour-on-colour would be. GUI thread.
    void DrawBitmap(QPainter& p, int channel, const QRect& target);
    // Rows part.top()..part.bottom() and columns part.left()..part.right() of
    // the channel's stored picture stretched into a pane (pane coordinates),
    // as 32-bit pixels (0xFFRRGGBB), the first at first, rows stride bytes
    // apart. GUI thread.
    void StretchInto(std::uint8_t* first, std::ptrdiff_t stride, int channel, QSize pane, QRect part);
    // Set by the GL view: it stretches the stored pictures itself, so none is staged.
    bool stretchesStored = false;

private:
    void RefreshOsd();

    int wakeFd_ = -1;
    std::unique_ptr<QSocketNotifier> wakeNotifier_;

    std::array<std::unique_ptr<std::uint8_t[]>, kMaxChannels> staged_{};
    std::array<int, kMaxChannels> stagedCode_{};
    std::array<int, kMaxChannels> stagedWidth_{};
    std::array<int, kMaxChannels> stagedHeight_{};
    // The picture column each pane column samples, per channel (kept while the sizes stay).
    struct Columns {
        std::vector<std::uint32_t> columns;
        int sourceWidth = 0;
        int paneWidth = 0;
    };
    std::array<Columns, kMaxChannels> columns_{};
    QImage scratch_;  // the stretched pane where the painter's target is not a 32-bit image
    const std::uint32_t* ColumnsFor(int channel, int w, int paneWidth);
    std::array<Label, kMaxChannels> labels_{};
    std::uint32_t osdGeneration_ = ~0u;
    OsdSettings osd_;
    QFont font_;
    int fontAscent_ = 0;
    int fontHeight_ = 0;
    std::uint32_t labelGeneration_ = 0;
};

}  // namespace kestrel::gui
