/*
 * Paints a one-row status strip from a sprite sheet. The setters store a picture or text and
 * schedule a repaint, and paintEvent reads the stored state and the public fields to choose sheet
 * rows. The text and fill colours are read at each paint, but the sprites take colourA, colourB
 * and background at the moment the sheet is set. After changing one of those three, the sheet must
 * be set again for its sprites to follow.
 */
#include "gui/skin/status_panel.h"

#include <algorithm>

#include <QPainter>

#include "gui/skin/skin_picture.h"

namespace kestrel::skin {

namespace {
constexpr int kRowHeight = 16;
}

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent) {
    // Qt skips clearing the widget first, which works because paintEvent fills the whole rectangle
    // before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    font.setFamily(QStringLiteral("Arial"));
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
}

bool StatusPanel::SetPanelBitmap(int pictureId) { return SetPanelPicture(LoadSkinPicture(pictureId, devicePixelRatioF())); }

bool StatusPanel::SetPanelPicture(const QPixmap& sheet) {
    // On a null picture the previous sheet and its row count stay in use.
    if (sheet.isNull()) return false;
    const QRgb from[3] = {qRgb(63, 181, 255), qRgb(23, 64, 103), qRgb(0, 0, 0)};
    const QRgb to[3] = {colourA.rgb(), colourB.rgb(), background.rgb()};
    sheet_ = MapColours(sheet, from, to, 3);
    // Rows are counted in logical pixels: a sheet 192 pixels high at a ratio of 2 is 96 high and
    // has 6 rows.
    rows_ = static_cast<int>(sheet_.height() / sheet_.devicePixelRatio()) / kRowHeight;
    update();
    return true;
}

void StatusPanel::SetTexts(const QString& text1, const QString& text2) {
    if (text1 == text1_ && text2 == text2_) return;
    text1_ = text1;
    text2_ = text2;
    update();
}

void StatusPanel::SetClockText(const QString& text) {
    if (text == clockText_) return;
    clockText_ = text;
    update();
}

int StatusPanel::IconRow(int state) {
    switch (state) {
    case 0:
    case 1: return 4;
    case 2:
    case 4: return 1;
    case 3:
    case 5: return 2;
    case 6: return 3;
    case 7: return 5;
    default: return 0;
    }
}

int StatusPanel::LinkRow(int status) const { return status >= 0 && status < rows_ ? status : 0; }

void StatusPanel::DrawSprite(QPainter& p, int sx, int row, int width, int dx, int dy) {
    if (sheet_.isNull() || row >= rows_) return;
    const qreal dpr = sheet_.devicePixelRatio();
    // The target is in logical pixels and the source in the sheet's device pixels, hence the
    // scaling of the source alone.
    p.drawPixmap(QRectF(dx, dy, width, kRowHeight), sheet_,
                 QRectF(sx * dpr, row * kRowHeight * dpr, width * dpr, kRowHeight * dpr));
}

void StatusPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, background);
    if (panelMode == 2) {
        DrawSprite(p, 16, LinkRow(linkState), 102, r.left(), r.top());
        const int on = linkState == 3 ? 1 : 0;
        for (int i = 0; i < 4; ++i) DrawSprite(p, 128 + 24 * i, on, 24, r.left() + 112 + 24 * i, r.top());
        DrawSprite(p, 356, on, 21, r.left() + 340, r.top());
        return;
    }
    DrawSprite(p, 0, IconRow(playState), 16, r.left() + 4, r.top());
    p.setFont(font);
    p.setPen(textColour);
    const QRect t1(r.left() + 32, r.top(), 100, r.height());
    int clockWidth = 0;
    if (!clockText_.isEmpty()) {
        // The clock's name a little smaller in the accent colour at the right end;
        // the time keeps the room before it.
        QFont small = font;
        // pixelSize() is -1 for a font sized in points, so such a font goes to the second branch.
        if (small.pixelSize() > 9) small.setPixelSize(small.pixelSize() - 1);
        else if (small.pointSizeF() > 7) small.setPointSizeF(small.pointSizeF() - 1);
        p.setFont(small);
        clockWidth = p.fontMetrics().horizontalAdvance(clockText_) + 4;
        p.setPen(colourA);
        p.drawText(QRect(r.right() - clockWidth, r.top(), clockWidth, r.height()),
                   Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, clockText_);
        p.setFont(font);
        p.setPen(textColour);
    }
    // For a width of 400 and a clockWidth of 60, 200 pixels remain; a narrow panel gives 0, not a
    // negative width.
    const QRect t2(r.left() + 132, r.top(), std::max(0, r.width() - 132 - clockWidth - 8), r.height());
    p.drawText(t1, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text1_);
    p.drawText(t2, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
               p.fontMetrics().elidedText(text2_, Qt::ElideRight, t2.width()));
}

}  // namespace kestrel::skin
