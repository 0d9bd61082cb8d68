#include "gui/skin/buffered_painter.h"

namespace kestrel::skin {

BufferedPainter::BufferedPainter(QPainter& target, const QRect& rect, bool seeded, const QColor& background,
                                 qreal dpr, QPixmap& picture)
    : target_(target), rect_(rect), picture_(picture) {
    // The storage only grows, so paints of varying small rects reuse it; the part used is the rect's size.
    const QSize size = rect.size() * dpr;
    if (picture_.width() < size.width() || picture_.height() < size.height() || picture_.devicePixelRatio() != dpr) {
        picture_ = QPixmap(size.expandedTo(picture_.size()));
        picture_.setDevicePixelRatio(dpr);
    }
    picture_.fill(seeded ? QColor(Qt::transparent) : background);
    painter_.begin(&picture_);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform);
    painter_.setClipRect(QRect(QPoint(0, 0), rect.size()));
    painter_.translate(-rect.topLeft());
}

BufferedPainter::~BufferedPainter() {
    painter_.end();
    const qreal dpr = picture_.devicePixelRatio();
    target_.drawPixmap(QRectF(rect_), picture_, QRectF(0, 0, rect_.width() * dpr, rect_.height() * dpr));
}

}  // namespace kestrel::skin
