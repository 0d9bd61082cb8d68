/*
 * Draws a slider from pictures and turns mouse and keyboard input into positions. PosToPixel and
 * PixelToPos hold the geometry that painting, dragging and partial repaints share, so a change to
 * one has to be matched in the other and in the limits of DragTo. User input goes through SetPos,
 * which clamps and repaints, and then PostTrack or PostSet queues a signal. A direct call of
 * SetPos sends no signal, so the owner can follow a playing position without hearing itself.
 */
#include "gui/skin/skin_slider.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gui/skin/buffered_painter.h"
#include "gui/skin/skin_picture.h"

namespace kestrel::skin {

namespace {

QSize LogicalSize(const QPixmap& p) {
    // Rounds to the nearest whole size: 301 pixels at ratio 2 give 151.
    return (QSizeF(p.size()) / p.devicePixelRatio()).toSize();
}

}  // namespace

SkinSlider::SkinSlider(QWidget* parent, int id) : QWidget(parent), id_(id) {
    setFocusPolicy(Qt::StrongFocus);
    // Until a track picture sets the size, the slider measures itself by the widget.
    width_ = width();
    height_ = height();
}

namespace {
// The two failures are kept apart because callers treat them differently: a missing normal picture
// leaves the present pictures in place, a missing active one removes both.
enum class PairLoad { Ok, NormalMissing, ActiveMissing };
// Loads a normal and an optional active picture (resource number 0: none) at the device's pixel ratio.
PairLoad LoadPair(int normalId, int activeId, qreal dpr, QPixmap& normal, QPixmap& active) {
    normal = LoadSkinPicture(normalId, dpr);
    if (normal.isNull()) return PairLoad::NormalMissing;
    if (activeId != 0) {
        active = LoadSkinPicture(activeId, dpr);
        if (active.isNull()) return PairLoad::ActiveMissing;
    }
    return PairLoad::Ok;
}
}  // namespace

bool SkinSlider::SetTrackBitmaps(int normalId, int activeId, bool masked, QRgb key, int keyX, int keyY) {
    if (normalId == 0) return SetTrackPictures({}, {}, false, key);
    QPixmap normal, active;
    switch (LoadPair(normalId, activeId, devicePixelRatioF(), normal, active)) {
    case PairLoad::NormalMissing: return false;
    // Removing the pictures reports success, so its result is dropped and the failed load is
    // returned instead.
    case PairLoad::ActiveMissing: SetTrackPictures({}, {}, false, key); return false;
    case PairLoad::Ok: break;
    }
    return SetTrackPictures(normal, active, masked, key, keyX, keyY);
}

bool SkinSlider::SetThumbBitmaps(int normalId, int activeId, bool masked, QRgb key, int keyX, int keyY) {
    if (normalId == 0) return SetThumbPictures({}, {}, false, key);
    QPixmap normal, active;
    switch (LoadPair(normalId, activeId, devicePixelRatioF(), normal, active)) {
    case PairLoad::NormalMissing: return false;
    case PairLoad::ActiveMissing: SetThumbPictures({}, {}, false, key); return false;
    case PairLoad::Ok: break;
    }
    return SetThumbPictures(normal, active, masked, key, keyX, keyY);
}

namespace {
// A picture pair as drawn: masked by the key colour when asked; no active picture stays empty.
void TakePictures(const QPixmap& normal, const QPixmap& active, bool masked, QRgb key, int keyX, int keyY,
                  QPixmap& outNormal, QPixmap& outActive) {
    // With kKeyFromPixel each picture is keyed by its own pixel at (keyX, keyY), so the normal and
    // active pictures may have different backgrounds.
    outNormal = masked ? MakeMask(normal, key, keyX, keyY) : normal;
    outActive = active.isNull() ? QPixmap() : (masked ? MakeMask(active, key, keyX, keyY) : active);
}
}  // namespace

bool SkinSlider::SetTrackPictures(const QPixmap& normal, const QPixmap& active, bool masked, QRgb key, int keyX,
                                  int keyY) {
    if (normal.isNull()) {
        track_ = activeTrack_ = QPixmap();
        trackLoaded_ = trackMasked_ = false;
        update();
        return true;
    }
    trackMasked_ = masked;
    TakePictures(normal, active, masked, key, keyX, keyY, track_, activeTrack_);
    // Has to be set before resize(), because resizeEvent overwrites width_ and height_ with the
    // widget's size while no track is loaded.
    trackLoaded_ = true;
    const QSize s = LogicalSize(track_);
    width_ = s.width();
    height_ = s.height();
    resize(s);
    update();
    return true;
}

bool SkinSlider::SetThumbPictures(const QPixmap& normal, const QPixmap& active, bool masked, QRgb key, int keyX,
                                  int keyY) {
    if (normal.isNull()) {
        thumb_ = activeThumb_ = QPixmap();
        thumbLoaded_ = thumbMasked_ = false;
        update();
        return true;
    }
    thumbMasked_ = masked;
    TakePictures(normal, active, masked, key, keyX, keyY, thumb_, activeThumb_);
    thumbLoaded_ = true;
    const QSize s = LogicalSize(thumb_);
    thumbWidth_ = s.width();
    thumbHeight_ = s.height();
    // Without a track the travel is that of the widget, so its present size is taken again.
    if (!trackLoaded_) {
        width_ = width();
        height_ = height();
    }
    update();
    return true;
}

void SkinSlider::SetShowFocus(bool on, bool redraw) {
    showFocus_ = on;
    if (redraw) update();
}

void SkinSlider::SetMargins(int left, int top, int right, int bottom) {
    marginLeft_ = left;
    marginTop_ = top;
    marginRight_ = right;
    marginBottom_ = bottom;
    update();
}

void SkinSlider::SetRange(int min, int max, bool redraw) {
    min_ = min;
    max_ = max;
    if (redraw) update();
}

void SkinSlider::SetPos(int pos) {
    // The lower limit is applied last and wins if the range is reversed.
    if (pos > max_) pos = max_;
    if (pos < min_) pos = min_;
    if (pos == pos_) return;
    // The thumb moves in whole pixels: a position that leaves it where it is changes nothing shown.
    const int before = PosToPixel(pos_);
    pos_ = pos;
    const int after = PosToPixel(pos_);
    if (after != before) update(MovedSpan(before, after));
}

// An empty text is ignored and the present tip stays; SetTooltipText, by contrast, clears the tip
// with it.
void SkinSlider::SetTooltip(const QString& text) {
    if (!text.isEmpty()) setToolTip(text);
}

void SkinSlider::SetTooltipText(const QString& text) {
    if (text != toolTip()) setToolTip(text);
}

// In fill mode the track is stretched to the widget, so the live width counts and not the
// picture's.
int SkinSlider::Width() const { return fillMode_ ? width() : width_; }

// Gives the centre of the thumb, not its near edge. With width 200, side margins of 10, a 20 pixel
// thumb and range 0 to 100, the travel is 160, so position 25 lies at 10 + 40 + 10 = 60.
int SkinSlider::PosToPixel(int pos) const {
    const int w = Width();
    const int length = vertical_ ? height_ - marginTop_ - marginBottom_ - thumbHeight_
                                 : w - marginLeft_ - marginRight_ - thumbWidth_;
    // An empty range would divide by zero; here it gives 0 when pos equals min_.
    const double fraction = max_ > min_ ? static_cast<double>(pos - min_) / (max_ - min_) : pos - min_;
    const int along = static_cast<int>(std::trunc(length * fraction));
    return vertical_ ? marginTop_ + along + thumbHeight_ / 2 : marginLeft_ + along + thumbWidth_ / 2;
}

// The reverse of PosToPixel, in the same example: pixel 60 gives 40 / 160 * 100 = 25. Both
// directions truncate, so a round trip can land lower: pixel 65 gives 28, which is drawn at 64.
int SkinSlider::PixelToPos(int pixel) const {
    const int w = Width();
    const int length = vertical_ ? height_ - marginTop_ - marginBottom_ - thumbHeight_
                                 : w - marginLeft_ - marginRight_ - thumbWidth_;
    const int start = vertical_ ? thumbHeight_ / 2 + marginTop_ : thumbWidth_ / 2 + marginLeft_;
    // With no room to travel, every pixel means the minimum.
    if (length <= 0) return min_;
    return static_cast<int>(std::trunc(static_cast<double>(pixel - start) / length * (max_ - min_) + min_));
}

void SkinSlider::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!trackLoaded_) {
        width_ = width();
        height_ = height();
    }
}

void SkinSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    dragging_ = true;
    const QPoint p = event->position().toPoint();
    const int pointer = vertical_ ? p.y() : p.x();
    const int d = pointer - PosToPixel(pos_);
    const int half = (vertical_ ? thumbHeight_ : thumbWidth_) / 2;
    // A press on the thumb keeps its distance from the centre, so the thumb does not jump: with
    // the centre at 60 and half 10, a press at 66 stores 6 and moves nothing. A press at 120
    // stores 0, and the thumb centres there.
    grabOffset_ = std::abs(d) <= half ? d : 0;
    DragTo(pointer);
    // Needed even when DragTo moves nothing, as the active thumb picture now has to appear.
    update();
}

void SkinSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    const QPoint p = event->position().toPoint();
    DragTo(vertical_ ? p.y() : p.x());
}

void SkinSlider::DragTo(int pointer) {
    int t = pointer - grabOffset_;
    // These are the centre's end points, 20 and 180 in the example of PosToPixel. An odd thumb
    // size can put hi one pixel past the travel; SetPos clamps the resulting position.
    const int lo = vertical_ ? marginTop_ + thumbHeight_ / 2 : marginLeft_ + thumbWidth_ / 2;
    const int hi = vertical_ ? height_ - thumbHeight_ / 2 - marginBottom_ : Width() - marginRight_ - thumbWidth_ / 2;
    if (t > hi) t = hi;
    if (t < lo) t = lo;
    // Pointer movement that leaves the thumb on its pixel sends no signal.
    if (t == PosToPixel(pos_)) return;
    SetPos(PixelToPos(t));
    PostTrack();
}

void SkinSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the repaint, which then shows the normal thumb again. The set signal follows
    // even if the press moved nothing.
    dragging_ = false;
    update();
    PostSet();
}

void SkinSlider::keyPressEvent(QKeyEvent* event) {
    // Targets may leave the range, since SetPos clamps them: 95 plus a page of 20 ends at 100. The
    // signal is posted even when the position stays the same.
    int target = 0;
    switch (event->key()) {
    case Qt::Key_PageUp: target = pos_ - page_; break;
    case Qt::Key_PageDown: target = pos_ + page_; break;
    case Qt::Key_End: target = max_; break;
    case Qt::Key_Home: target = min_; break;
    case Qt::Key_Right:
    case Qt::Key_Down: target = pos_ + 1; break;
    case Qt::Key_Left:
    case Qt::Key_Up: target = pos_ - 1; break;
    // Returns at once, so keys not handled here neither move the slider nor send a signal.
    default: QWidget::keyPressEvent(event); return;
    }
    SetPos(target);
    PostSet();
}

void SkinSlider::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    focused_ = true;
    update();
}

void SkinSlider::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    focused_ = false;
    update();
}

void SkinSlider::PostTrack() {
    // The position is copied now, because pos_ may have changed by the time the event loop runs
    // the call. Passing this as context makes Qt drop the call if the slider is destroyed first.
    const int pos = pos_;
    QMetaObject::invokeMethod(this, [this, pos] { emit sliderTrack(id_, pos); }, Qt::QueuedConnection);
}

// Queued in the same way as PostTrack, so the set signal arrives after the track signals posted
// before it.
void SkinSlider::PostSet() {
    const int pos = pos_;
    QMetaObject::invokeMethod(this, [this, pos] { emit sliderSet(id_, pos); }, Qt::QueuedConnection);
}

QRect SkinSlider::MovedSpan(int from, int to) const {
    // In fill mode both tracks are stretched to the thumb, so all of the slider changes.
    if (fillMode_) return rect();
    // Otherwise the split of the two tracks moves between the two pixels and the thumb with it;
    // a pixel more on each side takes in rounding at fractional device-pixel ratios.
    const int lo = std::min(from, to), hi = std::max(from, to);
    // For a 20 pixel thumb going from 60 to 64, the span starts at 49 and is 26 wide. That covers
    // the old thumb from 50 and the new one up to 73.
    const QRect span = vertical_ ? QRect(0, lo - thumbHeight_ / 2 - 1, width(), hi - lo + thumbHeight_ + 2)
                                 : QRect(lo - thumbWidth_ / 2 - 1, 0, hi - lo + thumbWidth_ + 2, height());
    return span & rect();
}

void SkinSlider::SetMarks(int from, int to) {
    if (from == markFrom_ && to == markTo_) return;
    markFrom_ = from;
    markTo_ = to;
    update();
}

void SkinSlider::paintEvent(QPaintEvent* event) {
    QPainter target(this);
    // A masked track shows what lies beneath; an opaque one starts from the background colour.
    // Only the rect asked for is drawn: a moving thumb repaints the few pixels it crossed.
    BufferedPainter buffer(target, event->rect() & rect(), trackMasked_ || !trackLoaded_ || fillMode_,
                           palette().color(backgroundRole()), devicePixelRatioF(), buffer_);
    QPainter& p = buffer.painter();
    // The thumb's centre, which is also where the active track ends and the normal one begins; in
    // vertical mode it is a y coordinate.
    const int x = PosToPixel(pos_);
    if (trackLoaded_ && !fillMode_) {
        const qreal tdpr = track_.devicePixelRatio();
        if (activeTrack_.isNull()) {
            p.drawPixmap(0, 0, track_);
        } else if (!vertical_) {
            const QSize s = LogicalSize(track_);
            // The source is cut in the picture's real pixels: at ratio 2, a split at 60 starts
            // reading at column 120. The active picture is cut with the normal track's ratio, so
            // the pair should share size and ratio.
            p.drawPixmap(QRectF(x, 0, s.width() - x, s.height()), track_,
                         QRectF(x * tdpr, 0, (s.width() - x) * tdpr, s.height() * tdpr));
            p.drawPixmap(QRectF(0, 0, x, s.height()), activeTrack_, QRectF(0, 0, x * tdpr, s.height() * tdpr));
        } else {
            const QSize s = LogicalSize(track_);
            p.drawPixmap(QRectF(0, x, s.width(), s.height() - x), track_,
                         QRectF(0, x * tdpr, s.width() * tdpr, (s.height() - x) * tdpr));
            p.drawPixmap(QRectF(0, 0, s.width(), x), activeTrack_, QRectF(0, 0, s.width() * tdpr, x * tdpr));
        }
    }
    if (trackLoaded_ && fillMode_) {
        const int h = height();
        // Each side shows the complete picture squeezed into its part, not a section of it as
        // above.
        p.drawPixmap(QRect(x, 0, width() - x, h), track_);
        p.drawPixmap(QRect(0, 0, x, h), activeTrack_.isNull() ? track_ : activeTrack_);
    }
    if (markFrom_ != kNoMark || markTo_ != kNoMark) {
        // Amber over the track's blue: the marked stretch shows through, each mark as a bright tick.
        const auto along = [this](int from, int to) {
            return vertical_ ? QRect(0, from, width(), to - from) : QRect(from, 0, to - from, height());
        };
        // A mark that is not set becomes -1, which the tests below skip.
        const int a = markFrom_ != kNoMark ? PosToPixel(markFrom_) : -1;
        const int b = markTo_ != kNoMark ? PosToPixel(markTo_) : -1;
        // Both marks are needed: b > a with a at least 0 rules out an unset b.
        if (a >= 0 && b > a) p.fillRect(along(a, b), QColor(255, 168, 0, 120));
        // Ticks are two pixels wide: a mark at 60 fills 59 and 60. They come before the thumb,
        // which covers them where it stands.
        for (const int at : {a, b})
            if (at >= 0) p.fillRect(along(at - 1, at + 1), QColor(255, 196, 48));
    }
    if (thumbLoaded_) {
        const QPixmap& thumb = dragging_ && !activeThumb_.isNull() ? activeThumb_ : thumb_;
        // The centre is turned back into the near edge by the same halved size that PosToPixel
        // added; across the track, the margin places the thumb.
        if (vertical_) p.drawPixmap(marginLeft_, x - thumbHeight_ / 2, thumb);
        else p.drawPixmap(x - thumbWidth_ / 2, marginTop_, thumb);
    }
    if (showFocus_ && focused_) {
        QStyleOptionFocusRect opt;
        opt.initFrom(this);
        opt.rect = rect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
    }
}

}  // namespace kestrel::skin
