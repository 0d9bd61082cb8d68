// The accelerated drawing path: an OpenGL window, embedded in the video
// widget as a native child that covers it. The video surface is one texture
// of the picture size, filled in the display's pixel layout; the back surface
// is a framebuffer object of the client size; each new picture is the video
// surface drawn stretched into its pane of the back surface, the labels are
// blended over it, and the paint copies the back surface to the window. Where
// the window system can show part of the window's buffer (copy of a sub
// buffer), a paint copies only the panes it drew; the window's buffer then
// keeps every other pane, so only an exposure, a resize or a new context
// copies everything again. Elsewhere every paint swaps the whole window.
// Paints are requested at most once per display refresh, so pictures that
// arrive in between share one. The window draws straight to the screen: no
// composition with the top level's backing store. Everything here runs on the
// GUI thread, with the window lock held while surfaces are used.
#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLExtraFunctions>
#include <QRect>
#include <QWindow>

#include <array>
#include <cstdint>
#include <memory>

#include "base/types.h"

class QOpenGLContext;
class QOpenGLTextureBlitter;

namespace kestrel::gui {

class VideoWidget;

namespace testing {
// The next blit check finds the target differing from the source.
void FailNextBlitCheck();
// Lets the blit check run again, as in a new process.
void ForgetBlitCheck();
// GL views made from now on present as where the window system cannot copy
// part of a window (every paint swaps the whole window), or again normally.
void SwapWholeWindows(bool on);
// GL views set up from now on stretch pictures with GL even on a software
// rasteriser (on), or choose by the renderer again (off).
void StretchWithGl(bool on);
}  // namespace testing

// True when this process can make an OpenGL context at all (asked once).
bool OpenGlAvailable();

class GlView final : public QWindow, protected QOpenGLExtraFunctions {
    Q_OBJECT

public:
    explicit GlView(VideoWidget& owner);
    ~GlView() override;

    // A paint at the next display refresh.
    void update() { requestUpdate(); }
    // Frees every surface (makes the context current when it exists).
    void ReleaseSurfaces();
    // The back surface as the window shows it, after drawing what is pending
    // (still capture); a null image while the surfaces do not exist.
    QImage GrabBack();
    // True when the panes are stretched by the conversion and uploaded, not stretched by GL.
    bool StretchesOnProcessor() const { return stretchOnProcessor_; }
    // True when paints copy only the panes they drew to the screen.
    bool PresentsPartially() const { return copySubBuffer_ != nullptr; }
    // Paints that copied part of the window, and paints that copied all of it.
    std::uint64_t PartialPresents() const { return partialPresents_; }
    std::uint64_t FullPresents() const { return fullPresents_; }

protected:
    bool event(QEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Keys reach the video widget and, unhandled, its parents (the window's shortcuts).
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void ForwardMouse(QMouseEvent* event);

    struct Target {
        unsigned texture = 0;
        unsigned framebuffer = 0;
        int width = 0;
        int height = 0;
        bool Exists() const { return framebuffer != 0; }
    };

    using CopySubBufferFn = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);

    QOpenGLContext* context() const { return context_.get(); }
    unsigned defaultFramebufferObject() const;
    bool makeCurrent();
    void doneCurrent();
    void Render();
    bool CreateContext();
    void initializeGL();
    void paintGL();
    void FindPartialPresent();
    bool Ready() const;
    bool SetupSurfaces();
    bool CreateTarget(Target& target, int width, int height);
    void FreeTarget(Target& target);
    void Fill(const Target& target, int r, int g, int b, int left, int top, int right, int bottom);
    bool RunBlitCheck();
    bool UploadPicture(int channel);
    // A software rasteriser: the pane stretched by the colour conversion, with
    // the channel's label when asked and it lies inside the pane, uploaded into
    // the back surface. True when the label was blended in.
    bool PutStretchedPane(int channel, const QRect& pane, bool withLabel);
    void DrawPanes();
    QMatrix4x4 TopDownTransform(const QRect& rect) const;
    // Where the label drawn for the channel ends up (window coordinates).
    QRect LabelRect(int channel) const;
    void DrawLabel(int channel);
    void AddDrawn(const QRect& rect);
    void PresentBack();
    // The window's buffer to the screen, all of it.
    void ShowWholeWindow();
    bool CheckGl();
    void ContextGone();

    VideoWidget& owner_;
    std::unique_ptr<QOpenGLContext> context_;
    bool functionsReady_ = false;
    // Partial presentation: the window system's copy of part of the window's
    // buffer to the screen, and whether that buffer holds the whole back
    // surface (so that copying part of it shows the right picture).
    CopySubBufferFn copySubBuffer_ = nullptr;
    void* display_ = nullptr;
    unsigned long drawable_ = 0;
    bool windowComplete_ = false;
    // The window changed size since the last present: its buffer follows at the next swap.
    bool resized_ = false;
    // What the current paint drew on the back surface (window coordinates).
    std::array<QRect, kMaxChannels> drawn_{};
    int drawnCount_ = 0;
    std::uint64_t partialPresents_ = 0;
    std::uint64_t fullPresents_ = 0;
    bool desktopGl_ = true;
    Target video_;
    Target back_;
    std::unique_ptr<QOpenGLTextureBlitter> blitter_;
    // On a software rasteriser each pane is stretched by the conversion into
    // paneBuffer_ and uploaded as it is: a scaling draw costs such a renderer
    // several times the conversion's sampled stretch, for the same pixels.
    bool stretchOnProcessor_ = false;
    std::unique_ptr<std::uint8_t[]> paneBuffer_;
    std::size_t paneBufferBytes_ = 0;
    std::array<unsigned, kMaxChannels> labelTexture_{};
    std::array<std::uint32_t, kMaxChannels> labelUploaded_{};
    std::array<int, kMaxChannels> labelWidth_{};
    std::array<int, kMaxChannels> labelHeight_{};
};

}  // namespace kestrel::gui
