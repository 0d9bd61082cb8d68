/*
 * Paints a frameless window from one frame picture and cuts its rounded corners with a mask. The
 * painted result is kept in composed_. A new picture or centre colour drops it, a changed size or
 * device-pixel ratio makes Composed() rebuild it, and paintEvent copies from it. Dragging is
 * offered to the platform first. When the platform declines, manualMove_ is set, and the move and
 * release handlers then carry the window themselves.
 */
#include "gui/skin/skin_dialog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QRegion>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "gui/skin/skin_picture.h"

namespace kestrel::skin {

// Corners take half the picture each way, and edges stretch a strip one tenth of it. For a 100 x
// 80 picture in a 300 x 200 window, hw is 50 and tw is 10: the top edge stretches source columns
// 50 to 59 over window columns 50 to 249, and the top right corner starts at 249. A window smaller
// than the picture gives edges of negative size, which the caller has to skip.
std::array<FramePiece, 8> FramePieces(int W, int H, int w, int h) {
    const int hw = W / 2, hh = H / 2, tw = W / 10, th = H / 10;
    return {{
        {{0, 0, hw, hh}, {0, 0, hw, hh}},                                  // top left
        {{w - hw - 1, 0, hw, hh}, {hw, 0, hw, hh}},                        // top right
        {{0, h - hh - 1, hw, hh}, {0, hh, hw, hh}},                        // bottom left
        {{w - hw - 1, h - hh - 1, hw, hh}, {hw, hh, hw, hh}},              // bottom right
        {{hw, h - hh - 1, w - W, hh}, {hw, hh, tw, hh}},                   // bottom edge
        {{hw, 0, w - W, hh}, {hw, 0, tw, hh}},                             // top edge
        {{0, hh, hw, h - H}, {0, hh, hw, th}},                             // left edge
        {{w - hw - 1, hh, hw, h - H}, {hw, hh, hw, th}},                   // right edge
    }};
}

QRegion RoundedRegion(int w, int h, int cornerWidth, int cornerHeight) {
    // Corners are ellipse quarters of cornerWidth x cornerHeight, cut as pixel rows so the region stays exact.
    const double rx = cornerWidth / 2.0, ry = cornerHeight / 2.0;
    QRegion region(0, 0, w, h);
    // A height below 2 never enters the loop, so ry is not zero where it divides.
    for (int y = 0; y < static_cast<int>(ry); ++y) {
        // The half pixel measures the ellipse at the middle of the row.
        const double dy = ry - (y + 0.5);
        const double dx = rx * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (ry * ry)));
        // With 20 x 20 corners, row 0 has dy 9.5 and dx about 3.12, so 7 pixels go at each end; by
        // row 9 the cut is 0.
        const int cut = static_cast<int>(std::lround(rx - dx));
        if (cut <= 0) continue;
        region -= QRegion(0, y, cut, 1);
        region -= QRegion(w - cut, y, cut, 1);
        region -= QRegion(0, h - 1 - y, cut, 1);
        region -= QRegion(w - cut, h - 1 - y, cut, 1);
    }
    return region;
}

SkinDialog::SkinDialog(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    // Qt no longer clears the background before a paint, so paintEvent has to cover every pixel it
    // is asked for.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool SkinDialog::SetFrameBitmap(int pictureId) { return SetFramePicture(LoadSkinPicture(pictureId, devicePixelRatioF())); }

bool SkinDialog::SetFramePicture(const QPixmap& frame) {
    frame_ = frame;
    // Composed() compares only size and ratio, so it would not notice a new picture of its own
    // accord.
    composed_ = QPixmap();
    if (frame_.isNull()) return false;
    // FramePieces works in device-independent pixels: a 200 pixel wide picture at ratio 2 counts
    // as 100.
    frameWidth_ = static_cast<int>(frame_.width() / frame_.devicePixelRatio());
    frameHeight_ = static_cast<int>(frame_.height() / frame_.devicePixelRatio());
    UpdateRegion();
    update();
    return true;
}

void SkinDialog::SetCornerRounding(int width, int height) {
    cornerWidth_ = width;
    cornerHeight_ = height;
    UpdateRegion();
}

void SkinDialog::UpdateRegion() {
    // The offscreen platform (the tests) has no window shapes.
    static const bool shapes = QGuiApplication::platformName() != QLatin1String("offscreen");
    if (!shapes) return;
    // An earlier mask has to be removed here, or the corners would stay cut after rounding is
    // switched off.
    if (frame_.isNull() || cornerWidth_ <= 0 || cornerHeight_ <= 0) {
        clearMask();
        return;
    }
    setMask(RoundedRegion(width(), height(), cornerWidth_, cornerHeight_));
}

void SkinDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!frame_.isNull()) {
        // The mask is a fixed shape and does not grow with the window.
        UpdateRegion();
        update();
    }
}

const QPixmap& SkinDialog::Composed() {
    const qreal dpr = devicePixelRatioF();
    const QSize want = size() * dpr;
    if (!composed_.isNull() && composed_.size() == want && composed_.devicePixelRatio() == dpr) return composed_;
    composed_ = QPixmap(want);
    composed_.setDevicePixelRatio(dpr);
    composed_.fill(centre_);
    QPainter p(&composed_);
    // Without smoothing, a stretched edge repeats whole picture pixels and does not blend them.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const qreal fdpr = frame_.devicePixelRatio();
    for (const FramePiece& piece : FramePieces(frameWidth_, frameHeight_, width(), height())) {
        if (piece.destination.width() <= 0 || piece.destination.height() <= 0) continue;
        // The source rectangle of drawPixmap counts the picture's real pixels, hence the scaling
        // by its own ratio, which can differ from the window's.
        const QRectF src(piece.source.x() * fdpr, piece.source.y() * fdpr, piece.source.width() * fdpr,
                         piece.source.height() * fdpr);
        p.drawPixmap(QRectF(piece.destination), frame_, src);
    }
    return composed_;
}

void SkinDialog::paintEvent(QPaintEvent* event) {
    QPainter target(this);
    if (frame_.isNull()) {
        target.fillRect(rect(), palette().color(QPalette::Window));
        return;
    }
    // The window is composed off screen once per size; the painter is clipped to the region
    // asked for, so a paint copies only those pixels (and exactly, at any device-pixel ratio).
    target.setClipRegion(event->region());
    target.drawPixmap(0, 0, Composed());
}

void SkinDialog::StartWindowMove(const QPoint& globalPos) {
    QWindow* handle = windowHandle();
    if (handle && handle->startSystemMove()) return;
    manualMove_ = true;
    // The offset keeps the grabbed point under the pointer: pressed at (500, 300) with the window
    // at (400, 250) it is (100, 50), so a pointer at (520, 310) puts the window at (420, 260).
    moveOffset_ = globalPos - frameGeometry().topLeft();
}

void SkinDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragByClient_) {
        StartWindowMove(event->globalPosition().toPoint());
        return;
    }
    QWidget::mousePressEvent(event);
}

void SkinDialog::mouseMoveEvent(QMouseEvent* event) {
    // The button is tested as well, so the window does not follow the pointer if the release never
    // arrived.
    if (manualMove_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - moveOffset_);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void SkinDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && manualMove_) {
        manualMove_ = false;
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace kestrel::skin
