/*
 * Draws a button from a strip of pictures and keeps its own check, hover and held state on top of
 * Qt's button handling. SetSkin cuts the strip into the frames that paintEvent picks from through
 * CurrentFrame. Mouse and key handlers change the check state before passing the release on to Qt,
 * so click handlers read the new value. Radio buttons under one parent clear each other through
 * queued calls, ordered by a serial shared by all buttons.
 */
#include "gui/skin/skin_button.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QtGlobal>

#include "gui/skin/skin_picture.h"

namespace kestrel::skin {

// Hover is kept in hovering_ rather than by Qt's hover attribute; mouse tracking delivers the
// buttonless moves that mouseMoveEvent needs for it. With TabFocus a click does not take the
// focus.
SkinButton::SkinButton(QWidget* parent, int id) : QAbstractButton(parent), id_(id) {
    textColour_ = palette().color(QPalette::ButtonText);
    setAttribute(Qt::WA_Hover, false);
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
}

bool SkinButton::SetSkin(int pictureId, bool edge, int inset, bool masked) {
    return SetSkin(LoadSkinPicture(pictureId, devicePixelRatioF()), edge, inset, masked);
}

// Frames lie side by side: 0 normal, 1 pressed or checked, 2 hover, 3 disabled and, when masked, 4
// the mask. A null or too narrow strip returns false before anything changes, so the earlier skin
// stays.
bool SkinButton::SetSkin(const QPixmap& strip, bool edge, int inset, bool masked) {
    if (strip.isNull()) return false;
    const qreal dpr = strip.devicePixelRatio();
    const int pixelsWide = strip.width();
    const int frames = masked ? 5 : 4;
    // Counted in device pixels, with leftover columns dropped: a masked strip 203 wide gives 40
    // per frame, which is 20 wide in widget coordinates at a ratio of 2.
    const int devFrame = pixelsWide / frames;
    if (devFrame <= 0) return false;
    masked_ = masked;
    edge_ = edge;
    inset_ = inset < 0 ? 0 : inset;
    frameWidth_ = static_cast<int>(devFrame / dpr);
    frameHeight_ = static_cast<int>(strip.height() / dpr);
    frames_.clear();
    for (int i = 0; i < frames; ++i) {
        QPixmap f = strip.copy(i * devFrame, 0, devFrame, strip.height());
        f.setDevicePixelRatio(dpr);
        frames_.push_back(f);
    }
    // The mask is applied to the four state frames and then dropped, so frames_ holds four entries
    // either way.
    if (masked_) {
        for (int i = 0; i < 4; ++i) frames_[static_cast<std::size_t>(i)] = ApplyMaskFrame(frames_[static_cast<std::size_t>(i)], frames_[4]);
        frames_.pop_back();
    }
    resize(frameWidth_, frameHeight_);
    update();
    return true;
}

void SkinButton::SetTooltip(const QString& text) {
    if (text.isEmpty()) return;
    setToolTip(text);
}

void SkinButton::SetKind(Kind kind) {
    kind_ = kind;
    if (kind_ == PushButton) checked_ = false;
    update();
}

// A push button never becomes checked. Checking an already checked button still takes a new
// serial.
void SkinButton::SetCheck(bool on) {
    checked_ = kind_ != PushButton && on;
    static quint64 serials = 0;
    if (checked_) checkSerial_ = ++serials;
    if (kind_ == RadioButton && checked_ && parentWidget()) {
        const quint64 serial = checkSerial_;
        // Queued, like a posted message: the others clear after this handling ends.
        const auto siblings = parentWidget()->findChildren<SkinButton*>(QString(), Qt::FindDirectChildrenOnly);
        for (SkinButton* other : siblings) {
            if (other == this || other->kind_ != RadioButton || other->group_ != group_) continue;
            QMetaObject::invokeMethod(other, [other, serial] { other->RadioClear(serial); }, Qt::QueuedConnection);
        }
    }
    update();
}

// Ignores a clear older than this button's own check. If A is checked with serial 7 and then B
// with 8 before the queue runs, B ignores 7 while A obeys 8, leaving only B checked.
void SkinButton::RadioClear(quint64 serial) {
    if (!checked_ || serial < checkSerial_) return;
    checked_ = false;
    update();
}

// The order sets the precedence: disabled hides a check, and pressed or checked hides hover.
int SkinButton::CurrentFrame() const {
    if (!isEnabled()) return 3;
    if (isDown() || checked_) return 1;
    return hovering_ ? 2 : 0;
}

void SkinButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int frame = CurrentFrame();
    // Without a skin frames_ is empty, and only the edge, focus mark and caption are drawn.
    if (static_cast<std::size_t>(frame) < frames_.size()) p.drawPixmap(0, 0, frames_[static_cast<std::size_t>(frame)]);
    const QRect item = rect();
    if (edge_) {
        const bool sunken = frame == 1;
        const QColor light = palette().color(QPalette::Light);
        const QColor dark = palette().color(QPalette::Dark);
        p.setPen(sunken ? dark : light);
        p.drawLine(item.topLeft(), item.topRight());
        p.drawLine(item.topLeft(), item.bottomLeft());
        p.setPen(sunken ? light : dark);
        p.drawLine(item.bottomLeft(), item.bottomRight());
        p.drawLine(item.topRight(), item.bottomRight());
    }
    QRect textRect = item.adjusted(inset_ + 2, 0, -(inset_ + 2), 0);
    const QString caption = text();
    if (frame == 3) {
        if (!caption.isEmpty()) {
            // The highlight copy goes first, so the disabled text one pixel up and left covers
            // most of it and looks engraved.
            p.setPen(palette().color(QPalette::Highlight));
            p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, caption);
            p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
            p.drawText(textRect.translated(-1, -1), Qt::AlignCenter | Qt::TextSingleLine, caption);
        }
        return;
    }
    if (frame == 1) textRect.translate(1, 1);
    if (hasFocus() && inset_ > 0) {
        QStyleOptionFocusRect opt;
        opt.initFrom(this);
        opt.rect = item.adjusted(inset_, inset_, -inset_, -inset_);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
    }
    if (!caption.isEmpty()) {
        p.setPen(textColour_);
        p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, caption);
    }
}

void SkinButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    if (held_) return;
    if (!hovering_) {
        hovering_ = true;
        update();
    }
}

void SkinButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    update();
}

void SkinButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Without this, dragging off the held button would show the hover frame instead of the
        // normal one.
        if (hovering_) {
            hovering_ = false;
            update();
        }
        QAbstractButton::mousePressEvent(event);
        held_ = true;
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void SkinButton::mouseMoveEvent(QMouseEvent* event) {
    // While held, the platform's handling lets the pushed state follow the pointer.
    QAbstractButton::mouseMoveEvent(event);
    if (!held_ && !hovering_ && rect().contains(event->position().toPoint())) {
        hovering_ = true;
        update();
    }
}

void SkinButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The check changes first, so the click that follows sees the new state.
        if (held_ && kind_ != PushButton && rect().contains(event->position().toPoint())) ToggleByUser();
        // Cleared before Qt's handling, which may emit clicked, so handlers run with the press
        // already over.
        held_ = false;
        QAbstractButton::mouseReleaseEvent(event);
        if (rect().contains(event->position().toPoint()) && !hovering_) {
            hovering_ = true;
            update();
        }
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

// QWidget's default handling passes this on to mousePressEvent, so the second press also counts
// and its release toggles again.
void SkinButton::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit doubleClicked();
    QAbstractButton::mouseDoubleClickEvent(event);
}

void SkinButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && isDown() && kind_ != PushButton) ToggleByUser();
    QAbstractButton::keyReleaseEvent(event);
}

// Losing the focus ends the press, so a later release does not toggle.
void SkinButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    held_ = false;
}

void SkinButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        held_ = false;
        update();
    }
}

// A radio button can only be switched on here; clicking a checked one leaves it checked.
void SkinButton::ToggleByUser() {
    if (kind_ == CheckBox) SetCheck(!checked_);
    else if (kind_ == RadioButton) SetCheck(true);
}

}  // namespace kestrel::skin
