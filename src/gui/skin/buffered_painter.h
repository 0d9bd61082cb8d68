// An off-screen drawing surface over a rectangle of a paint target: drawing
// goes to a picture that is copied onto the target in one copy when the
// object ends, so a paint never shows half-drawn states.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRect>

namespace kestrel::skin {

class BufferedPainter {
public:
    // seeded: the picture starts see-through, so what the target already shows
    // stays beneath; otherwise it starts filled with background. picture is the
    // caller's storage, kept between paints so a repaint allocates nothing
    // while the size stays the same.
    BufferedPainter(QPainter& target, const QRect& rect, bool seeded, const QColor& background, qreal dpr,
                    QPixmap& picture);
    ~BufferedPainter();
    BufferedPainter(const BufferedPainter&) = delete;
    BufferedPainter& operator=(const BufferedPainter&) = delete;
    // Coordinates are the target's (the rectangle's origin is taken care of).
    QPainter& painter() { return painter_; }

private:
    QPainter& target_;
    QRect rect_;
    QPixmap& picture_;
    QPainter painter_;
};

}  // namespace kestrel::skin
