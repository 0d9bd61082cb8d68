#include "gui/qt/gl_view.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLTextureBlitter>
#include <QPlatformSurfaceEvent>
#include <QtGui/qopenglcontext_platform.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "gui/qt/surface_rules.h"
#include "gui/qt/widget_surface.h"

// Desktop GL names that the ES-level headers may lack.
#ifndef GL_BGR
#define GL_BGR 0x80E0
#endif
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNSIGNED_SHORT_5_6_5_REV
#define GL_UNSIGNED_SHORT_5_6_5_REV 0x8364
#endif
#ifndef GL_UNSIGNED_SHORT_1_5_5_5_REV
#define GL_UNSIGNED_SHORT_1_5_5_5_REV 0x8366
#endif
#ifndef GL_RGB8
#define GL_RGB8 0x8051
#endif
#ifndef GL_RGBA8
#define GL_RGBA8 0x8058
#endif

namespace kestrel::gui {

namespace {
// Once per process: set when the blit check has compared its surfaces.
std::atomic<bool> cardChecked{false};
std::atomic<bool> failNextCheck{false};
std::atomic<bool> swapWhole{false};
std::atomic<bool> stretchWithGl{false};

constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 272;
constexpr int kCheckSize = 64;
constexpr int kCheckGrey = 254;

struct Upload {
    GLenum format;
    GLenum type;
};
// How a staged picture of each layout code is handed to GL (index = code).
Upload UploadFor(int code) {
    switch (code) {
    case 1: return {GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV};
    case 2: return {GL_RGB, GL_UNSIGNED_SHORT_5_6_5};
    case 3: return {GL_RGB, GL_UNSIGNED_SHORT_5_6_5_REV};
    case 4: return {GL_BGR, GL_UNSIGNED_BYTE};
    case 5: return {GL_BGRA, GL_UNSIGNED_BYTE};
    default: return {0, 0};
    }
}

// Mesa's renderers that draw with the processor (GL_RENDERER strings).
bool IsSoftwareRenderer(const char* renderer) {
    if (!renderer) return false;
    for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"}) {
        if (std::strstr(renderer, name)) return true;
    }
    return false;
}

// Whether a space-separated extension list names the extension.
bool Lists(const char* extensions, const char* name) {
    const std::size_t length = std::strlen(name);
    for (const char* at = extensions; (at = std::strstr(at, name)) != nullptr; at += length) {
        const bool starts = at == extensions || at[-1] == ' ';
        const bool ends = at[length] == '\0' || at[length] == ' ';
        if (starts && ends) return true;
    }
    return false;
}
}  // namespace

namespace testing {
void FailNextBlitCheck() { failNextCheck.store(true); }
void ForgetBlitCheck() { cardChecked.store(false); }
void SwapWholeWindows(bool on) { swapWhole.store(on); }
void StretchWithGl(bool on) { stretchWithGl.store(on); }
}  // namespace testing

bool OpenGlAvailable() {
    if (!QGuiApplication::instance()) return false;
    static const bool available = [] {
        QOpenGLContext context;
        if (!context.create()) return false;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        const bool current = surface.isValid() && context.makeCurrent(&surface);
        if (current) context.doneCurrent();
        return current;
    }();
    return available;
}

GlView::GlView(VideoWidget& owner) : owner_(owner) {
    setSurfaceType(QSurface::OpenGLSurface);
    // A click on the pictures must not take the keyboard from the main window.
    setFlag(Qt::WindowDoesNotAcceptFocus);
}

GlView::~GlView() {
    ReleaseSurfaces();
    context_.reset();
}

unsigned GlView::defaultFramebufferObject() const { return context_ ? context_->defaultFramebufferObject() : 0; }

bool GlView::makeCurrent() { return context_ && context_->makeCurrent(this); }

void GlView::doneCurrent() {
    if (context_) context_->doneCurrent();
}

bool GlView::CreateContext() {
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(requestedFormat());
    if (!context->create()) return false;
    context_ = std::move(context);
    return true;
}

bool GlView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::UpdateRequest:
        Render();
        return true;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        // A drop on the pictures is a drop on the video widget: the widget
        // layer finds the parent that takes it (the main window's open).
        QCoreApplication::sendEvent(&owner_, event);
        return true;
    case QEvent::PlatformSurface:
        // The context belongs to the window's platform surface: when that goes
        // (a new top level) everything is made again on the next paint.
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed &&
            context_) {
            ContextGone();
            context_.reset();
        }
        break;
    default:
        break;
    }
    return QWindow::event(event);
}

void GlView::exposeEvent(QExposeEvent*) {
    // What the screen showed of the window may be gone: it gets everything again.
    windowComplete_ = false;
    if (isExposed()) Render();
}

void GlView::resizeEvent(QResizeEvent*) {
    windowComplete_ = false;
    resized_ = true;
    update();
}

void GlView::Render() {
    if (!isExposed()) return;
    if (!context_ && !CreateContext()) {
        std::lock_guard lock(owner_.window_.Lock());
        VideoWidget::Surface& s = *owner_.surface_;
        s.SetLastError(SurfaceResultText(SurfaceResult::NotInitialized));
        s.FallBack();
        return;
    }
    if (!makeCurrent()) return;
    if (!functionsReady_) initializeGL();
    paintGL();
}

void GlView::initializeGL() {
    initializeOpenGLFunctions();
    functionsReady_ = true;
    desktopGl_ = !context()->isOpenGLES();
    windowComplete_ = false;
    FindPartialPresent();
    std::lock_guard lock(owner_.window_.Lock());
    VideoWidget::Surface& s = *owner_.surface_;
    if (s.wantAccelerated) s.setupPending = true;
}

// GLX offers the copy of a rectangle of the window's buffer to the screen
// (leaving the buffer as it is) when the extension is listed. Resolved through
// the context, so nothing links to a particular GL library.
void GlView::FindPartialPresent() {
    copySubBuffer_ = nullptr;
    display_ = nullptr;
    drawable_ = 0;
    if (swapWhole.load() || !context_->nativeInterface<QNativeInterface::QGLXContext>()) return;
    using GetPointerFn = void* (*)();
    using GetDrawableFn = unsigned long (*)();
    using QueryContextFn = int (*)(void* display, void* context, int attribute, int* value);
    using QueryExtensionsFn = const char* (*)(void* display, int screen);
    const auto getDisplay = reinterpret_cast<GetPointerFn>(context_->getProcAddress("glXGetCurrentDisplay"));
    const auto getDrawable = reinterpret_cast<GetDrawableFn>(context_->getProcAddress("glXGetCurrentDrawable"));
    const auto getContext = reinterpret_cast<GetPointerFn>(context_->getProcAddress("glXGetCurrentContext"));
    const auto queryContext = reinterpret_cast<QueryContextFn>(context_->getProcAddress("glXQueryContext"));
    const auto queryExtensions =
        reinterpret_cast<QueryExtensionsFn>(context_->getProcAddress("glXQueryExtensionsString"));
    if (!getDisplay || !getDrawable || !queryExtensions) return;
    void* display = getDisplay();
    const unsigned long drawable = getDrawable();
    if (!display || !drawable) return;
    constexpr int kGlxScreen = 0x800C;
    int screen = 0;
    if (getContext && queryContext) queryContext(display, getContext(), kGlxScreen, &screen);
    const char* extensions = queryExtensions(display, screen);
    if (!extensions || !Lists(extensions, "GLX_MESA_copy_sub_buffer")) return;
    copySubBuffer_ = reinterpret_cast<CopySubBufferFn>(context_->getProcAddress("glXCopySubBufferMESA"));
    display_ = display;
    drawable_ = drawable;
}

void GlView::ContextGone() {
    makeCurrent();
    ReleaseSurfaces();
    doneCurrent();
    functionsReady_ = false;
    copySubBuffer_ = nullptr;
    windowComplete_ = false;
    drawnCount_ = 0;
    std::lock_guard lock(owner_.window_.Lock());
    VideoWidget::Surface& s = *owner_.surface_;
    if (s.accelerated) {
        s.accelerated = false;
        s.setupPending = true;
        s.SetLastError(SurfaceResultText(SurfaceResult::SurfaceLost));
    }
}

void GlView::ReleaseSurfaces() {
    if (!functionsReady_ || !context()) return;
    makeCurrent();
    FreeTarget(video_);
    FreeTarget(back_);
    for (auto& texture : labelTexture_) {
        if (texture) glDeleteTextures(1, &texture);
        texture = 0;
    }
    labelUploaded_.fill(0);
    if (blitter_) {
        blitter_->destroy();
        blitter_.reset();
    }
    doneCurrent();
}

bool GlView::CheckGl() {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return true;
    while (glGetError() != GL_NO_ERROR) {
    }
    owner_.surface_->SetLastError(SurfaceResultText(SurfaceResultFromGl(error)));
    return false;
}

void GlView::FreeTarget(Target& target) {
    if (target.framebuffer) glDeleteFramebuffers(1, &target.framebuffer);
    if (target.texture) glDeleteTextures(1, &target.texture);
    target = Target{};
}

bool GlView::CreateTarget(Target& target, int width, int height) {
    FreeTarget(target);
    if (width <= 0 || height <= 0) {
        owner_.surface_->SetLastError(SurfaceResultText(SurfaceResult::InvalidRect));
        return false;
    }
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &target.texture);
    glBindTexture(GL_TEXTURE_2D, target.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Desktop GL: the blue-green-red order of the 32-bit layout and of window framebuffers. An
    // unsized format lets the driver keep the texture in the order it is handed over, so that
    // filling the video surface and presenting the back surface are plain copies for it (a sized
    // one made a software rasteriser reorder every picture and draw every present).
    if (&target == &video_) {
        if (!desktopGl_) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        } else if (blitter_) {
            // The 32-bit layout's fourth byte (0) is there, but the picture is drawn into the
            // back surface with its alpha masked off.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        } else {
            // Copied by framebuffer blits, which copy alpha too: none to copy.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        }
    } else if (desktopGl_) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glGenFramebuffers(1, &target.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    if (!CheckGl() || status != GL_FRAMEBUFFER_COMPLETE) {
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            owner_.surface_->SetLastError(SurfaceResultText(SurfaceResultFromGl(status)));
        }
        FreeTarget(target);
        return false;
    }
    target.width = width;
    target.height = height;
    Fill(target, kBackgroundGrey, kBackgroundGrey, kBackgroundGrey, 0, 0, width, height);
    return true;
}

// Every surface holds its rows top down, as pictures are uploaded and as the
// window's buffer is laid out in memory: a GL row index is a window row index.
void GlView::Fill(const Target& target, int r, int g, int b, int left, int top, int right, int bottom) {
    if (!target.Exists()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glEnable(GL_SCISSOR_TEST);
    glScissor(left, top, right - left, bottom - top);
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

bool GlView::RunBlitCheck() {
    Target a;
    Target b;
    if (!CreateTarget(a, kCheckSize, kCheckSize) || !CreateTarget(b, kCheckSize, kCheckSize)) {
        FreeTarget(a);
        FreeTarget(b);
        return false;  // not compared: the check runs again next time
    }
    Fill(a, kCheckGrey, kCheckGrey, kCheckGrey, 0, 0, 32, 32);
    Fill(a, kCheckGrey, kCheckGrey, kCheckGrey, 32, 32, 64, 64);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, a.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, b.framebuffer);
    glBlitFramebuffer(0, 0, kCheckSize, kCheckSize, 0, 0, kCheckSize, kCheckSize, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glFinish();
    std::vector<std::uint8_t> pixelsA(kCheckSize * kCheckSize * 4);
    std::vector<std::uint8_t> pixelsB(pixelsA.size());
    glBindFramebuffer(GL_FRAMEBUFFER, a.framebuffer);
    glReadPixels(0, 0, kCheckSize, kCheckSize, GL_RGBA, GL_UNSIGNED_BYTE, pixelsA.data());
    glBindFramebuffer(GL_FRAMEBUFFER, b.framebuffer);
    glReadPixels(0, 0, kCheckSize, kCheckSize, GL_RGBA, GL_UNSIGNED_BYTE, pixelsB.data());
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    const bool readable = CheckGl();
    if (failNextCheck.exchange(false)) pixelsB[0] ^= 0xFF;
    // The pattern must be there (the fill worked) and arrive unchanged (the blit worked).
    // Rows are stored top down: window point (x, y) is row y.
    auto at = [&](int x, int y) { return pixelsA[static_cast<std::size_t>(y * kCheckSize + x) * 4]; };
    const bool patterned = at(10, 10) == kCheckGrey && at(50, 50) == kCheckGrey && at(10, 50) == kBackgroundGrey &&
                           at(50, 10) == kBackgroundGrey;
    const bool same = readable && patterned && pixelsA == pixelsB;
    cardChecked.store(true);
    FreeTarget(a);
    FreeTarget(b);
    return same;
}

bool GlView::SetupSurfaces() {
    VideoWidget::Surface& s = *owner_.surface_;
    FreeTarget(video_);
    FreeTarget(back_);
    s.setupPending = false;
    s.accelerated = false;
    if (!functionsReady_ || !context() || !context()->isValid()) {
        s.SetLastError(SurfaceResultText(SurfaceResult::NotInitialized));
        return false;
    }
    const QSurfaceFormat f = context()->format();
    const PixelFormatVerdict verdict =
        ApplyPixelFormatRule(s.CurrentDisplayFormat(f.redBufferSize(), f.greenBufferSize(), f.blueBufferSize()));
    if (!verdict.qualifies) {
        s.SetLastError(QString::fromLatin1(kTextPalette));
        return false;
    }
    if (verdict.code == 0) {
        s.SetLastError(QString::fromLatin1(kTextUnknownDisplayFormat));
        return false;
    }
    // Layouts other than 5-6-5 need desktop GL's packed and reversed upload types.
    if (!desktopGl_ && verdict.code != 2) {
        s.SetLastError(SurfaceResultText(SurfaceResult::NotImplemented));
        return false;
    }
    if (!cardChecked.load() && !RunBlitCheck()) {
        s.ShowMessage(QString::fromLatin1(kTextBlitCheckTitle), QString::fromLatin1(kTextBlitCheck));
        return false;
    }
    // The 32-bit layout only: the conversion's stretch writes 32-bit pixels.
    stretchOnProcessor_ = desktopGl_ && verdict.code == 5 && !stretchWithGl.load() &&
                          IsSoftwareRenderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    s.stretchesStored = stretchOnProcessor_;
    // Before the video surface: its format depends on how pictures are drawn.
    if (!blitter_) {
        blitter_ = std::make_unique<QOpenGLTextureBlitter>();
        if (!blitter_->create()) blitter_.reset();  // no labels; pictures go by framebuffer blits
    }
    if (!CreateTarget(video_, kVideoWidth, kVideoHeight)) {
        s.SetLastError(QString::fromLatin1(kTextVideoSurface));
        return false;
    }
    const int clientWidth = owner_.window_.ClientWidth() > 0 ? owner_.window_.ClientWidth() : owner_.width();
    const int clientHeight = owner_.window_.ClientHeight() > 0 ? owner_.window_.ClientHeight() : owner_.height();
    if (!CreateTarget(back_, clientWidth, clientHeight)) {
        FreeTarget(video_);
        s.SetLastError(QString::fromLatin1(kTextBackSurface));
        return false;
    }
    s.displayCode = verdict.code;
    s.accelerated = true;
    s.full = true;
    return true;
}

bool GlView::UploadPicture(int channel) {
    VideoWidget::Surface& s = *owner_.surface_;
    VideoWindow& window = owner_.window_;
    if (!s.EnsureStaged(channel, s.displayCode)) return false;
    const int w = window.GetPictureWidth(channel);
    const int h = window.GetPictureHeight(channel);
    // One video surface serves every channel; it changes size with the pictures.
    if (video_.width != w || video_.height != h) {
        if (!CreateTarget(video_, w, h)) {
            s.SetLastError(QString::fromLatin1(kTextChannelSurface));
            return false;
        }
    }
    const Upload upload = UploadFor(s.displayCode);
    glBindTexture(GL_TEXTURE_2D, video_.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, upload.format, upload.type, s.Staged(channel));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return CheckGl();
}

namespace {
// Premultiplied source over an opaque destination, per 8-bit component: d = s + d * (255 - a) / 255.
inline std::uint32_t Over(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t alpha = s >> 24;
    if (alpha == 255) return s;
    if (alpha == 0) return d;
    const std::uint32_t keep = 255 - alpha;
    std::uint32_t rb = (d & 0xFF00FF) * keep;
    rb = ((rb + ((rb >> 8) & 0xFF00FF) + 0x800080) >> 8) & 0xFF00FF;
    std::uint32_t g = ((d >> 8) & 0xFF) * keep;
    g = ((g + (g >> 8) + 0x80) >> 8) & 0xFF;
    return 0xFF000000u | ((s & 0xFFFFFF) + (rb | (g << 8)));
}
}  // namespace

bool GlView::PutStretchedPane(int channel, const QRect& pane, bool withLabel) {
    const QRect part = pane & QRect(0, 0, back_.width, back_.height);
    if (part.isEmpty()) return false;
    const std::size_t bytes = static_cast<std::size_t>(part.width()) * static_cast<std::size_t>(part.height()) * 4;
    if (bytes > paneBufferBytes_) {
        // Grows with the largest pane so far; the same buffer serves every later picture.
        paneBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
        paneBufferBytes_ = bytes;
    }
    VideoWidget::Surface& s = *owner_.surface_;
    s.StretchInto(paneBuffer_.get(), static_cast<std::ptrdiff_t>(part.width()) * 4, channel, pane.size(),
                  part.translated(-pane.topLeft()));
    // A label inside the pane is blended here too: a draw of its own would cost the rasteriser more than the
    // whole pane. One that reaches past the pane is drawn by GL over the neighbours as well.
    bool labelled = false;
    if (withLabel) {
        const VideoWidget::Surface::Label& label = s.LabelFor(channel);
        const QRect at(pane.left() + 4 - VideoWidget::Surface::kLabelMargin,
                       pane.top() + 2 - VideoWidget::Surface::kLabelMargin, label.width, label.height);
        if (part.contains(at) && label.image.format() == QImage::Format_ARGB32_Premultiplied) {
            for (int y = 0; y < at.height(); ++y) {
                const auto* from = reinterpret_cast<const std::uint32_t*>(label.image.constScanLine(y));
                auto* to = reinterpret_cast<std::uint32_t*>(paneBuffer_.get()) +
                           static_cast<std::size_t>(at.y() - part.y() + y) * static_cast<std::size_t>(part.width()) +
                           (at.x() - part.x());
                for (int x = 0; x < at.width(); ++x) to[x] = Over(from[x], to[x]);
            }
            labelled = true;
        }
    }
    glBindTexture(GL_TEXTURE_2D, back_.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, part.x(), part.y(), part.width(), part.height(), GL_BGRA, GL_UNSIGNED_BYTE,
                    paneBuffer_.get());
    return labelled;
}

// The blitter's placement of a window rectangle on the back surface, whose
// rows run top down (the blitter's own convention is bottom up). Textures
// drawn with it are then given with their first row at the bottom.
QMatrix4x4 GlView::TopDownTransform(const QRect& rect) const {
    const QRect mirrored(rect.x(), back_.height - rect.y() - rect.height(), rect.width(), rect.height());
    return QOpenGLTextureBlitter::targetTransform(mirrored, QRect(0, 0, back_.width, back_.height));
}

QRect GlView::LabelRect(int channel) const {
    const auto i = static_cast<std::size_t>(channel);
    const PaneRect pane = owner_.window_.GetPaneRect(channel);
    return QRect(pane.left + 4 - VideoWidget::Surface::kLabelMargin, pane.top + 2 - VideoWidget::Surface::kLabelMargin,
                 labelWidth_[i], labelHeight_[i]);
}

void GlView::AddDrawn(const QRect& rect) {
    for (int k = 0; k < drawnCount_; ++k) {
        if (drawn_[static_cast<std::size_t>(k)].contains(rect)) return;
    }
    if (drawnCount_ == kMaxChannels) {
        windowComplete_ = false;  // more than the list holds: the next present copies everything
        return;
    }
    drawn_[static_cast<std::size_t>(drawnCount_++)] = rect;
}

void GlView::DrawLabel(int channel) {
    if (!blitter_) return;
    VideoWidget::Surface& s = *owner_.surface_;
    const auto i = static_cast<std::size_t>(channel);
    const VideoWidget::Surface::Label& label = s.LabelFor(channel);
    if (!labelTexture_[i] || labelUploaded_[i] != label.generation) {
        if (!labelTexture_[i]) {
            glGenTextures(1, &labelTexture_[i]);
            glBindTexture(GL_TEXTURE_2D, labelTexture_[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        glBindTexture(GL_TEXTURE_2D, labelTexture_[i]);
        const QImage& image = label.image;
        if (labelWidth_[i] != image.width() || labelHeight_[i] != image.height()) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                         image.constBits());
            labelWidth_[i] = image.width();
            labelHeight_[i] = image.height();
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width(), image.height(), GL_BGRA, GL_UNSIGNED_BYTE,
                            image.constBits());
        }
        labelUploaded_[i] = label.generation;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, back_.framebuffer);
    glViewport(0, 0, back_.width, back_.height);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // the label image is premultiplied
    blitter_->bind();
    blitter_->blit(labelTexture_[i], TopDownTransform(LabelRect(channel)), QOpenGLTextureBlitter::OriginBottomLeft);
    blitter_->release();
    glDisable(GL_BLEND);
}

void GlView::DrawPanes() {
    VideoWidget::Surface& s = *owner_.surface_;
    VideoWindow& window = owner_.window_;
    const bool full = s.full;
    const bool clearing = s.clearing;
    const std::uint32_t dirty = s.dirty;
    s.full = false;
    s.clearing = false;
    s.dirty = 0;
    if (full) windowComplete_ = false;  // the next present copies the whole back surface
    const bool labels = s.LabelsEnabled();
    const int count = window.GetChannelCount();
    for (int i = 0; i < count; ++i) {
        if (!window.IsVisible(i) || (!full && !(dirty & (1u << i)))) continue;
        const PaneRect pane = window.GetPaneRect(i);
        bool labelled = false;
        if (window.HasPicture(i)) {
            const QRect target(pane.left, pane.top, pane.Width(), pane.Height());
            if (stretchOnProcessor_) {
                labelled = PutStretchedPane(i, target, labels);
            } else if (!UploadPicture(i)) {
                continue;
            } else if (blitter_) {
                // A textured rectangle costs a software rasteriser less than a scaling blit.
                glBindFramebuffer(GL_FRAMEBUFFER, back_.framebuffer);
                glViewport(0, 0, back_.width, back_.height);
                glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);  // the back surface stays opaque
                blitter_->bind();
                blitter_->blit(video_.texture, TopDownTransform(target), QOpenGLTextureBlitter::OriginBottomLeft);
                blitter_->release();
                glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            } else {
                glBindFramebuffer(GL_READ_FRAMEBUFFER, video_.framebuffer);
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, back_.framebuffer);
                glBlitFramebuffer(0, 0, video_.width, video_.height, pane.left, pane.top, pane.right, pane.bottom,
                                  GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
            if (!CheckGl()) {
                // A blit that fails breaks the surfaces: set them up again and draw everything.
                FreeTarget(video_);
                FreeTarget(back_);
                s.accelerated = false;
                s.setupPending = true;
                s.Post();
                return;
            }
        } else if (clearing) {
            Fill(back_, 0, 0, 0, pane.left, pane.top, pane.right, pane.bottom);
        }
        QRect changed(pane.left, pane.top, pane.Width(), pane.Height());
        if (labels && !labelled) {
            DrawLabel(i);
            if (blitter_) changed = changed.united(LabelRect(i));
        }
        AddDrawn(changed);
    }
}

void GlView::PresentBack() {
    const qreal ratio = devicePixelRatio();
    const int w = static_cast<int>(width() * ratio);
    const int h = static_cast<int>(height() * ratio);
    const bool sameSize = back_.width == w && back_.height == h;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, back_.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    if (copySubBuffer_ && sameSize && windowComplete_ && !resized_) {
        // The window's buffer holds the back surface but for what this paint drew:
        // only that goes into the buffer and on to the screen.
        // The window's rows count from the bottom, the back surface's from the top: in memory
        // both run top down, so the flipped blit is a plain copy for the driver.
        const QRect window(0, 0, w, h);
        for (int k = 0; k < drawnCount_; ++k) {
            const QRect r = drawn_[static_cast<std::size_t>(k)] & window;
            if (r.isEmpty()) continue;
            glBlitFramebuffer(r.x(), r.y(), r.x() + r.width(), r.y() + r.height(), r.x(), h - r.y(),
                              r.x() + r.width(), h - r.y() - r.height(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        for (int k = 0; k < drawnCount_; ++k) {
            const QRect r = drawn_[static_cast<std::size_t>(k)] & window;
            if (!r.isEmpty()) copySubBuffer_(display_, drawable_, r.x(), h - r.y() - r.height(), r.width(), r.height());
        }
        if (drawnCount_ > 0) ++partialPresents_;
    } else {
        glBlitFramebuffer(0, 0, back_.width, back_.height, 0, h, w, 0, GL_COLOR_BUFFER_BIT,
                          sameSize ? GL_NEAREST : GL_LINEAR);
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        if (resized_ && copySubBuffer_) {
            // The window's buffer keeps the size it had until a swap: copying parts of it after
            // a resize showed the old area only. One swap lets the buffer take the window's new
            // size; the next paint fills it whole.
            context_->swapBuffers(this);
            resized_ = false;
            windowComplete_ = false;
            update();
        } else {
            resized_ = false;
            ShowWholeWindow();
            windowComplete_ = sameSize;
        }
        ++fullPresents_;
    }
    drawnCount_ = 0;
    CheckGl();
}

void GlView::ShowWholeWindow() {
    if (copySubBuffer_) {
        // The buffer stays as it is, so later paints may copy parts of it.
        const qreal ratio = devicePixelRatio();
        copySubBuffer_(display_, drawable_, 0, 0, static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
    } else {
        context_->swapBuffers(this);
    }
}

bool GlView::Ready() const {
    const VideoWidget::Surface& s = *owner_.surface_;
    const VideoWindow& window = owner_.window_;
    // The back surface always has the client size.
    return s.accelerated && back_.Exists() && video_.Exists() && back_.width == window.ClientWidth() &&
           back_.height == window.ClientHeight();
}

void GlView::paintGL() {
    std::unique_lock lock(owner_.window_.Lock());
    VideoWidget::Surface& s = *owner_.surface_;
    bool ready = Ready();
    if (!ready && s.wantAccelerated && (s.setupPending || s.accelerated)) ready = SetupSurfaces();
    if (!ready) {
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        glClearColor(kBackgroundGrey / 255.0f, kBackgroundGrey / 255.0f, kBackgroundGrey / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ShowWholeWindow();
        windowComplete_ = false;
        drawnCount_ = 0;
        if (!s.setupPending) s.FallBack();
        return;
    }
    DrawPanes();
    if (!s.accelerated) return;  // broke while drawing; a repaint is queued
    PresentBack();
    s.paints.fetch_add(1, std::memory_order_relaxed);
    if (!s.announcedAccelerated) {
        s.announcedAccelerated = true;
        lock.unlock();
        emit owner_.drawingPathChanged(true);
    }
}

QImage GlView::GrabBack() {
    if (!functionsReady_ || !context()) return QImage();
    makeCurrent();
    std::unique_lock lock(owner_.window_.Lock());
    QImage shot;
    if (Ready()) {
        VideoWidget::Surface& s = *owner_.surface_;
        if (s.full || s.dirty) {
            DrawPanes();
            update();  // the screen follows at the next paint
        }
        if (s.accelerated) {
            shot = QImage(back_.width, back_.height, QImage::Format_RGBA8888);
            glBindFramebuffer(GL_FRAMEBUFFER, back_.framebuffer);
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            glReadPixels(0, 0, back_.width, back_.height, GL_RGBA, GL_UNSIGNED_BYTE, shot.bits());
            glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
            if (!CheckGl()) shot = QImage();
        }
    }
    lock.unlock();
    doneCurrent();
    return shot;
}

// The GL window lies exactly over the video widget (same origin and size), so
// its points are the widget's. Sent through the application, the mouse meets
// the filters watching the widget (the main window's context menu) and, when
// the widget leaves it, the widget's parents, as on the software path.
void GlView::ForwardMouse(QMouseEvent* event) {
    QMouseEvent forwarded(event->type(), event->position(), event->globalPosition(), event->button(),
                          event->buttons(), event->modifiers(), event->pointingDevice());
    forwarded.setTimestamp(event->timestamp());
    QCoreApplication::sendEvent(&owner_, &forwarded);
    event->setAccepted(forwarded.isAccepted());
}

void GlView::mousePressEvent(QMouseEvent* event) { ForwardMouse(event); }
void GlView::mouseReleaseEvent(QMouseEvent* event) { ForwardMouse(event); }
void GlView::mouseDoubleClickEvent(QMouseEvent* event) { ForwardMouse(event); }
void GlView::mouseMoveEvent(QMouseEvent* event) { ForwardMouse(event); }
void GlView::keyPressEvent(QKeyEvent* event) { QCoreApplication::sendEvent(&owner_, event); }
void GlView::keyReleaseEvent(QKeyEvent* event) { QCoreApplication::sendEvent(&owner_, event); }

}  // namespace kestrel::gui
