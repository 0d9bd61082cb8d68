// The Qt window of the video window core: it shows the core's stored pictures
// in their panes, feeds mouse input (with double-clicks) into the core's mouse
// state and split toggle, and saves still captures.
//
// Two drawing paths:
//   - accelerated: an OpenGL window embedded over the widget; the video
//     surface is a texture in the display's pixel format, the back surface a
//     framebuffer object, and every pane a stretched blit of the video surface
//     into the back surface;
//   - software: each channel's 24-bit bottom-up bitmap is stretched into its
//     pane on the widget; only the pixels the stretch samples are converted,
//     straight into the window's backing store.
// The core's "Use DDraw" setting asks for the accelerated path; whenever it
// cannot be set up or breaks, the software path draws. Where no OpenGL context
// can be made at all, the software path serves without a word.
//
// Threads: the widget belongs to the GUI thread. The engine's worker calls the
// core's PresentFrame, which reaches this widget with the window lock held;
// there the picture is at most converted into a buffer the widget owns
// (allocated once; the accelerated path's texture source) and one repaint is
// posted to the GUI thread (coalesced: at most one is queued at a time). No
// widget and no GL object is touched off the GUI thread.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "present/video_window.h"

class QDateTime;
class QPainter;

namespace kestrel::gui {

class GlView;

// Shows a message box (title, text). The default is a modal warning box; tests
// record the messages instead.
using MessagePresenter = std::function<void(const QString& title, const QString& text)>;

// The display's pixel layout as the accelerated path sees it.
struct DisplayFormat {
    bool rgb = true;        // an RGB layout (not a palette or other scheme)
    bool palette = false;   // palette-indexed (1, 2, 4 or 8 bits, or indexed to 8)
    int bitCount = 32;      // bits per pixel
    std::uint32_t redMask = 0xFF0000;
};

class VideoWidget : public QWidget {
    Q_OBJECT

public:
    // Becomes the drawing surface of window (window.SetSurface) and its
    // owner's split-toggle listener; creates the core window on the first
    // resize when the engine has not created it yet, and passes every later
    // size on (OnSize). window must outlive the widget.
    explicit VideoWidget(kestrel::VideoWindow& window, QWidget* parent = nullptr);
    ~VideoWidget() override;

    kestrel::VideoWindow& Window() const { return window_; }

    // True while the accelerated surfaces exist and draw the panes.
    bool UsesAcceleratedPath() const;
    // Text of the latest drawing-layer failure, for diagnostics; empty when none.
    QString lastError() const;
    // The pixel-format code (1..5) of the accelerated path's display, 0 while
    // it is not known.
    int DisplayPixelFormatCode() const;

    // Pictures handed to a visible pane, and paints that put pictures on the
    // screen (several pictures may share one), since the widget was made.
    struct DrawingCounts {
        std::uint64_t pictures = 0;
        std::uint64_t paints = 0;
    };
    DrawingCounts Counts() const;

    // Replaces how message boxes are shown (for this widget).
    void SetMessagePresenter(MessagePresenter presenter);
    // Makes the accelerated path use this display layout instead of the real
    // one (diagnostics and tests of the other surface formats); nullopt for the
    // real one. Takes effect at the next surface set-up.
    void SetDisplayFormatOverride(std::optional<DisplayFormat> format);

    // --- Still capture (GUI thread) ---
    // What the window shows now: all visible panes with their labels.
    QImage GrabPicture();
    // Puts GrabPicture() on the clipboard as an image. False without a clipboard.
    bool CaptureToClipboard();
    // The capture: the picture to the clipboard and, as a BMP file, to path
    // (an existing file is overwritten). True when the file was written;
    // otherwise error receives why, naming the file.
    bool CaptureToFile(const QString& path, QString* error = nullptr);
    // The pane's channel under pos (widget coordinates); -1 where none shows.
    int ChannelAt(const QPoint& pos) const;
    // One channel at full size: its stored picture as decoded (not the pane's
    // scaled view) as a 24-bit BMP in capturePath (made when missing), named by
    // the picture's recording time and channel ("CH03-20260305-143210.bmp",
    // numbered as below when taken), with "NAME.bmp.sha256" beside it in
    // sha256sum's format. False with error when the channel has no picture or
    // a file cannot be written.
    bool CaptureChannel(const QString& capturePath, int channel, QString* writtenPath = nullptr,
                        QString* error = nullptr);
    // The capture command: creates the folder capturePath (with its parents;
    // a failure shows when the file is written), names the file after the local time now
    // and captures as CaptureToFile does, but never over an existing file: a
    // name already taken (a second capture in the same second) gets "-2",
    // "-3", ... before ".bmp". writtenPath receives the full path written (or
    // tried, on failure).
    bool CaptureStill(const QString& capturePath, QString* writtenPath = nullptr, QString* error = nullptr);
    // The same, named after when instead of now.
    bool CaptureStillAt(const QString& capturePath, const QDateTime& when, QString* writtenPath = nullptr,
                        QString* error = nullptr);
    // The n-th name for a capture at path (n >= 2): "-n" before its ".bmp".
    static QString NumberedCapturePath(const QString& path, int n);
    // "%02d%02d%02d-%02d%02d%02d.bmp" of when's year, month, day, hour,
    // minute and second.
    static QString StillCaptureFileName(const QDateTime& when);
    // The file name alone when capturePath has fewer than 2 characters,
    // capturePath + name when it ends with "/", else capturePath + "/" + name.
    static QString StillCapturePath(const QString& capturePath, const QDateTime& when);

    // --- Search regions (GUI thread) ---
    // A Shift+left drag over a pane draws a rectangle there: regionDrawn gives it in the
    // channel's picture coordinates (a plain drag still moves the window). The owner sets
    // what is outlined on each channel's pane, in every split (nullopt: none).
    void SetRegion(int channel, std::optional<QRect> pictureRect);
    std::optional<QRect> Region(int channel) const;
    // A channel's picture rectangle on its pane now (widget coordinates; empty when not shown).
    QRect PictureRectOnPane(int channel, const QRect& pictureRect) const;

signals:
    // After every left double-click (the core has already changed the split);
    // always delivered queued on the GUI thread. The owner re-applies the
    // core's GetSplit().
    void splitToggled();
    // The drawing path changed (true: accelerated).
    void drawingPathChanged(bool accelerated);
    // A Shift+left drag ended on channel's pane: the rectangle in its picture's coordinates.
    void regionDrawn(int channel, QRect pictureRect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    class Surface;
    friend class GlView;

    void HandleMouse(QMouseEvent* event);
    bool HandleRegionDrag(QMouseEvent* event);
    QSize PictureSize(int channel) const;
    void PaintRegions(QPainter& p);
    void FlushPending();

    kestrel::VideoWindow& window_;
    std::unique_ptr<Surface> surface_;
    std::array<std::optional<QRect>, kestrel::kMaxChannels> regions_{};
    int regionDragChannel_ = -1;  // -1: no region being drawn
    QPoint regionDragFrom_, regionDragTo_;
};

}  // namespace kestrel::gui
