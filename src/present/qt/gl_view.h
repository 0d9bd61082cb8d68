// The accelerated drawing path: an OpenGL window, embedded in the video
// widget as a native child that covers it. The video surface is one texture
// of the picture size, filled in the display's pixel layout; the back surface
// is a framebuffer object of the client size; each new picture is a stretched
// blit of the video surface into its pane of the back surface, the labels are
// blended over it, and every paint copies the whole back surface to the
// window. Paints are requested at most once per display refresh, so pictures
// that arrive in between share one. The window draws straight to the screen:
// no composition with the top level's backing store. Everything here runs on
// the GUI thread, with the window lock held while surfaces are used.
#pragma once

#include <QOpenGLExtraFunctions>
#include <QImage>
#include <QOpenGLWindow>

#include <array>
#include <cstdint>
#include <memory>

#include "base/types.h"

class QOpenGLTextureBlitter;

namespace kestrel::gui {

class VideoWidget;

namespace testing {
// The next blit check finds the target differing from the source.
void FailNextBlitCheck();
// Lets the blit check run again, as in a new process.
void ForgetBlitCheck();
}  // namespace testing

// True when this process can make an OpenGL context at all (asked once).
bool OpenGlAvailable();

class GlView final : public QOpenGLWindow, protected QOpenGLExtraFunctions {
    Q_OBJECT

public:
    explicit GlView(VideoWidget& owner);
    ~GlView() override;

    // Frees every surface (makes the context current when it exists).
    void ReleaseSurfaces();
    // The back surface as the window shows it, after drawing what is pending
    // (still capture); a null image while the surfaces do not exist.
    QImage GrabBack();

protected:
    void initializeGL() override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Keys reach the video widget and, unhandled, its parents (the window's shortcuts).
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    struct Target {
        unsigned texture = 0;
        unsigned framebuffer = 0;
        int width = 0;
        int height = 0;
        bool Exists() const { return framebuffer != 0; }
    };

    bool Ready() const;
    bool SetupSurfaces();
    bool CreateTarget(Target& target, int width, int height);
    void FreeTarget(Target& target);
    void Fill(const Target& target, int r, int g, int b, int left, int top, int right, int bottom);
    bool RunBlitCheck();
    bool UploadPicture(int channel);
    void DrawPanes();
    void DrawLabel(int channel);
    void PresentBack();
    bool CheckGl();
    void ContextGone();

    VideoWidget& owner_;
    bool functionsReady_ = false;
    bool desktopGl_ = true;
    Target video_;
    Target back_;
    std::unique_ptr<QOpenGLTextureBlitter> blitter_;
    std::array<unsigned, kMaxChannels> labelTexture_{};
    std::array<std::uint32_t, kMaxChannels> labelUploaded_{};
    std::array<int, kMaxChannels> labelWidth_{};
    std::array<int, kMaxChannels> labelHeight_{};
};

}  // namespace kestrel::gui
