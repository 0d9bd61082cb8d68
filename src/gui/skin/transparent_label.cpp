#include "gui/skin/transparent_label.h"

#include <QPainter>

namespace kestrel::skin {

TransparentLabel::TransparentLabel(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TransparentLabel::SetText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    // Repaint at once, so the old text disappears with the parent's pixels redrawn beneath.
    repaint();
}

void TransparentLabel::SetTextColour(const QColor& c) {
    textColour_ = c;
    update();
}

void TransparentLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(textColour_);
    p.setFont(font());
    const QString shown = p.fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

}  // namespace kestrel::skin
