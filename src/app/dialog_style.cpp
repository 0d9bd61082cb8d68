#include "app/dialog_style.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace kestrel::app {

void ApplyDialogStyle(QWidget& dialog) {
    // Fusion draws every control from the palette, so the dark colours hold
    // whatever style the desktop would pick.
    static QStyle* const fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (fusion) dialog.setStyle(fusion);
    QPalette p;
    const QColor window(36, 41, 47), base(24, 27, 31), text(214, 220, 226), dim(120, 128, 138);
    const QColor button(48, 55, 63), accent(63, 181, 255);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, accent.darker(160));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Light, button.lighter(130));
    p.setColor(QPalette::Midlight, button.lighter(115));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, base.darker(130));
    p.setColor(QPalette::Shadow, Qt::black);
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, r, dim);
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    dialog.setPalette(p);
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(13);
    dialog.setFont(f);
    // A style set on a widget does not reach its children by itself: call this last.
    for (QWidget* w : dialog.findChildren<QWidget*>()) w->setStyle(dialog.style());
    // Plain text buttons everywhere, as in the dialogs built by hand.
    for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>())
        if (qobject_cast<QDialogButtonBox*>(b->parentWidget())) b->setIcon(QIcon());
}

}  // namespace kestrel::app
