/*
 * Collects drawing in a caller-owned pixmap and copies it to the target in one step on
 * destruction, so picture and target must outlive the object.
 */
#include "present/skin/buffered_painter.h"

namespace kestrel::skin {

BufferedPainter::BufferedPainter(QPainter& target, const QRect& rect, bool seeded, const QColor& background,
                                 qreal dpr, QPixmap& picture)
    : target_(target), rect_(rect), picture_(picture) {
    const QSize size = rect.size() * dpr;
    if (picture_.size() != size) picture_ = QPixmap(size);
    picture_.setDevicePixelRatio(dpr);
    // Needed because a pixmap of matching size is reused with its old content.
    picture_.fill(seeded ? QColor(Qt::transparent) : background);
    painter_.begin(&picture_);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform);
    // Lets callers draw in the target's coordinates.
    painter_.translate(-rect.topLeft());
}

BufferedPainter::~BufferedPainter() {
    painter_.end();
    target_.drawPixmap(rect_.topLeft(), picture_);
}

}  // namespace kestrel::skin
