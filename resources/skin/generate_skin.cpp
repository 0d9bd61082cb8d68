// Draws the skin's pictures: kestrel-skin-art OUTDIR writes every picture of
// the skin as NAME.png (1x) and NAME@2x.png (2x) into OUTDIR. The pictures are
// vector drawings, so both sizes are sharp. scripts/make-skin.sh rebuilds the
// committed set in resources/skin, and with kestrel-skin-art --icons OUTDIR
// the application icon of the desktop in resources/icons (a hicolor theme
// tree: PNG files of 16 to 256 pixels and a scalable SVG).
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <functional>
#include <string>

#include "gui/skin/skin_pictures.h"

namespace {

// The palette: graphite surfaces, one cool accent, one warning red.
const QColor kAccent(63, 181, 255);      // the status panel's colour A
const QColor kAccentDeep(23, 64, 103);   // the status panel's colour B
const QColor kGlyph(197, 204, 212);
const QColor kGlyphHover(255, 255, 255);
const QColor kGlyphDisabled(75, 83, 92);
const QColor kRed(226, 68, 58);
const QColor kAmber(240, 170, 60);
const QColor kGreen(70, 210, 120);

// The values double as frame numbers: the strip functions cast their loop index to State, so a
// strip shows normal, pressed, hover and disabled from left to right. Renumbering an entry moves
// its frame in every strip picture.
enum State { Normal = 0, Pressed = 1, Hover = 2, Disabled = 3 };

using Draw = std::function<void(QPainter&, qreal w, qreal h)>;

// The output directory. main sets it before the first drawing call and Save reads it for each
// file; the --icons mode passes its own path and leaves this empty.
QString gOut;

// Takes the size in 1x units and returns scale times as many pixels, so 58 x 176 at scale 2 gives
// 116 x 352. The fill is needed because a new QImage holds uninitialised pixels, and whatever a
// picture leaves unpainted has to stay transparent.
QImage Canvas(int w, int h, int scale) {
    QImage img(w * scale, h * scale, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// Runs the same callback once for each size, so a callback must draw the same thing both times and
// keep no state between calls. It works in 1x units and is told the 1x width and height. A file
// that can't be written ends the whole program with status 1, which is why callers get no result
// to check.
void Save(int id, int w, int h, const Draw& draw) {
    const std::string_view name = kestrel::skin::SkinPictureFileName(id);
    for (int scale : {1, 2}) {
        QImage img = Canvas(w, h, scale);
        {
            // The painter lives in its own block so that it is destroyed, and its work on the
            // image finished, before the image is saved.
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::TextAntialiasing);
            // After this a unit is one pixel at 1x and two at 2x, so an offset of 0.5 falls inside
            // a pixel in the small picture and on a pixel edge in the large one.
            p.scale(scale, scale);
            draw(p, w, h);
        }
        // The name is a string_view, which need not end in a NUL, so its length is passed along
        // with the pointer.
        const QString file = gOut + QLatin1Char('/') + QString::fromLatin1(name.data(), static_cast<int>(name.size())) +
                             (scale == 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
        if (!img.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
            std::exit(1);
        }
    }
}

QColor GlyphColour(State s) {
    switch (s) {
    case Pressed: return kAccent;
    case Hover: return kGlyphHover;
    case Disabled: return kGlyphDisabled;
    default: return kGlyph;
    }
}

// The raised key of the bottom bar's buttons.
void KeyBackground(QPainter& p, const QRectF& r, State s) {
    // A pen of width 1 is centred on its path, so the half-unit inset keeps the border inside the
    // frame and on whole pixels. For a frame 29 wide the outline runs from 0.5 to 28.5 and covers
    // columns 0 and 28; without the inset it would spill into the neighbouring frame of the strip.
    const QRectF box = r.adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient g(box.topLeft(), box.bottomLeft());
    QColor border;
    switch (s) {
    case Pressed:
        g.setColorAt(0, QColor(12, 36, 58));
        g.setColorAt(1, QColor(16, 46, 72));
        border = QColor(46, 120, 178);
        break;
    case Hover:
        g.setColorAt(0, QColor(50, 57, 66));
        g.setColorAt(1, QColor(38, 44, 51));
        border = QColor(70, 80, 92);
        break;
    case Disabled:
        g.setColorAt(0, QColor(28, 31, 35));
        g.setColorAt(1, QColor(25, 28, 32));
        border = QColor(36, 40, 45);
        break;
    default:
        g.setColorAt(0, QColor(40, 46, 53));
        g.setColorAt(1, QColor(31, 36, 42));
        border = QColor(52, 59, 68);
        break;
    }
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawRoundedRect(box, 4, 4);
    // Pressed and disabled keys get no highlight, so they look flat or sunk beside the other two.
    if (s == Normal || s == Hover) {
        // A faint top highlight gives the key its lift.
        p.setPen(QPen(QColor(255, 255, 255, s == Hover ? 30 : 18), 1));
        // The line stops 4 units short of each side, the corner radius, so it doesn't run out over
        // the rounded corners.
        p.drawLine(QPointF(box.left() + 4, box.top() + 1), QPointF(box.right() - 4, box.top() + 1));
    }
}

// The flat buttons of the title bar.
void FlatBackground(QPainter& p, const QRectF& r, State s, bool danger) {
    // Normal and disabled frames draw nothing here and stay transparent, so what lies under the
    // button shows through.
    if (s == Hover || s == Pressed) {
        QColor c = danger ? kRed : QColor(52, 60, 69);
        // Pressed darkens whichever colour was chosen above, red or grey; a factor of 125 divides
        // the colour's brightness by 1.25.
        if (s == Pressed) c = c.darker(125);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

// x is the left edge of the bounding box for both directions, and cy its vertical middle. The
// caller sets pen and brush. Pointing right with x = 11, cy = 14, w = 9 and h = 11, the corners
// are (11, 8.5), (20, 14) and (11, 19.5).
void Triangle(QPainter& p, qreal x, qreal cy, qreal w, qreal h, bool right) {
    QPainterPath path;
    if (right) {
        path.moveTo(x, cy - h / 2);
        path.lineTo(x + w, cy);
        path.lineTo(x, cy + h / 2);
    } else {
        path.moveTo(x + w, cy - h / 2);
        path.lineTo(x, cy);
        path.lineTo(x + w, cy + h / 2);
    }
    path.closeSubpath();
    p.drawPath(path);
}

using Glyph = std::function<void(QPainter&, const QRectF& box, const QColor& c, State s)>;

// A strip of four frames (normal, pressed, hover, disabled) of fw x fh.
void KeyStrip(int id, int fw, int fh, const Glyph& glyph) {
    // The picture is four frames wide with no gap between them: at fw = 29 it is 116 units, and
    // the hover frame starts at 58. Nothing clips a glyph to its frame, so a glyph has to stay
    // inside the box it is given.
    Save(id, fw * 4, fh, [&](QPainter& p, qreal, qreal) {
        for (int i = 0; i < 4; ++i) {
            const State s = static_cast<State>(i);
            const QRectF box(i * fw, 0, fw, fh);
            // Glyphs are free to change pen, brush, font and transform; the save and restore
            // around each frame keep those changes out of the next one.
            p.save();
            KeyBackground(p, box, s);
            p.setPen(Qt::NoPen);
            // With no pen and the state's colour already set as brush, a plain filled glyph only
            // needs to draw its shape and can ignore its colour and state arguments.
            p.setBrush(GlyphColour(s));
            // The pressed glyph moves half a unit right and down while its background stays in
            // place, which gives the impression of a key going in.
            glyph(p, box.translated(s == Pressed ? 0.5 : 0, s == Pressed ? 0.5 : 0), GlyphColour(s), s);
            p.restore();
        }
    });
}

// Works like KeyStrip but on the title bar's background, and the pressed glyph doesn't move. Hover
// and pressed share the same white glyph, so only the background tells them apart.
void FlatStrip(int id, int fw, int fh, bool danger, const Glyph& glyph) {
    Save(id, fw * 4, fh, [&](QPainter& p, qreal, qreal) {
        for (int i = 0; i < 4; ++i) {
            const State s = static_cast<State>(i);
            const QRectF box(i * fw, 0, fw, fh);
            p.save();
            FlatBackground(p, box, s, danger);
            QColor c = s == Disabled ? kGlyphDisabled : s == Normal ? QColor(150, 160, 171) : kGlyphHover;
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            glyph(p, box, c, s);
            p.restore();
        }
    });
}

// The size is in 1x units and is cut to a whole number; the painter's scale enlarges the text for
// the 2x picture. Hinting is turned off so that letter shapes are not bent to the pixel grid of
// one size, which keeps both pictures alike.
QFont GlyphFont(qreal px, bool bold = true) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(static_cast<int>(px));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

void CentredText(QPainter& p, const QRectF& box, const QString& text, const QColor& c, qreal px) {
    p.setFont(GlyphFont(px));
    p.setPen(c);
    p.drawText(box, Qt::AlignCenter, text);
    // Text needs a pen while the filled shapes need none, so the pen goes back to none for
    // whatever is drawn next. The font stays changed until the caller restores the painter.
    p.setPen(Qt::NoPen);
}

// --- Glyphs of the bottom bar ---

void PlayGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    // The triangle spans from 3.5 left of the centre to 5.5 right of it. Its weight lies near the
    // upright edge, a third of the way in, so shifting the box to the right makes it look centred.
    // ReverseGlyph mirrors these numbers.
    Triangle(p, b.center().x() - 3.5, b.center().y(), 9, 11, true);
}
void ReverseGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    Triangle(p, b.center().x() - 5.5, b.center().y(), 9, 11, false);
}
void PauseGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    const qreal cx = b.center().x(), cy = b.center().y();
    p.drawRoundedRect(QRectF(cx - 5, cy - 5.5, 3.5, 11), 1, 1);
    p.drawRoundedRect(QRectF(cx + 1.5, cy - 5.5, 3.5, 11), 1, 1);
}
void FastForwardGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    // The two triangles meet exactly at the centre, so the pair spans 7 units to each side.
    Triangle(p, b.center().x() - 7, b.center().y(), 7, 10, true);
    Triangle(p, b.center().x(), b.center().y(), 7, 10, true);
}
void FastRewindGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    Triangle(p, b.center().x() - 7, b.center().y(), 7, 10, false);
    Triangle(p, b.center().x(), b.center().y(), 7, 10, false);
}
void NextFrameGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    Triangle(p, b.center().x() - 5.5, b.center().y(), 8, 10, true);
    p.drawRect(QRectF(b.center().x() + 3, b.center().y() - 5, 2.5, 10));
}
void PreviousFrameGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    // Mirrors NextFrameGlyph: the bar covers -5.5 to -3 from the centre and the triangle -2.5 to
    // 5.5, leaving the same half-unit gap between them.
    p.drawRect(QRectF(b.center().x() - 5.5, b.center().y() - 5, 2.5, 10));
    Triangle(p, b.center().x() - 2.5, b.center().y(), 8, 10, false);
}
void StopGlyph(QPainter& p, const QRectF& b, const QColor&, State) {
    p.drawRoundedRect(QRectF(b.center().x() - 4.5, b.center().y() - 4.5, 9, 9), 1.5, 1.5);
}
void RecordGlyph(QPainter& p, const QRectF& b, const QColor& c, State s) {
    // Replaces the state colour set by KeyStrip, so the dot is red in every state except disabled;
    // only the key behind it shows hover and press.
    p.setBrush(s == Disabled ? c : kRed);
    p.drawEllipse(b.center(), 5, 5);
}
void OpenGlyph(QPainter& p, const QRectF& b, const QColor& c, State) {
    // A folder with its lid open.
    const qreal x = b.center().x() - 8, y = b.center().y() - 6;
    QPainterPath back;
    back.moveTo(x, y + 1.5);
    back.lineTo(x + 5, y + 1.5);
    back.lineTo(x + 6.5, y + 3);
    back.lineTo(x + 14, y + 3);
    back.lineTo(x + 14, y + 5);
    back.lineTo(x + 1.5, y + 5);
    back.lineTo(x, y + 12);
    back.closeSubpath();
    // The back of the folder is a darker shade of the state colour, so the two parts stay distinct
    // in every state. The front is drawn second and in the plain colour.
    p.setBrush(c.darker(135));
    p.drawPath(back);
    QPainterPath front;
    front.moveTo(x + 2, y + 6);
    front.lineTo(x + 16, y + 6);
    front.lineTo(x + 14, y + 12);
    front.lineTo(x, y + 12);
    front.closeSubpath();
    p.setBrush(c);
    p.drawPath(front);
}
void CaptureGlyph(QPainter& p, const QRectF& b, const QColor& c, State s) {
    // A camera body with its lens.
    const qreal cx = b.center().x(), cy = b.center().y() + 0.5;
    QPainterPath body;
    body.addRoundedRect(QRectF(cx - 8, cy - 5, 16, 11), 2, 2);
    body.addRect(QRectF(cx - 3.5, cy - 7.5, 7, 3));
    p.setBrush(c);
    // The bump on top overlaps the body by half a unit. A path fills by the odd-even rule by
    // default, which would leave that overlap as an empty slit; simplified() merges both shapes
    // into one outline.
    p.drawPath(body.simplified());
    // The ring around the lens should look cut through to the key, so each colour is about the
    // middle of the matching gradient in KeyBackground: for pressed, (12, 36, 58) and (16, 46, 72)
    // give (14, 41, 65). A change to those gradients has to be repeated here.
    QColor hole = s == Pressed ? QColor(14, 41, 65) : s == Hover ? QColor(44, 50, 58) : s == Disabled ? QColor(26, 29, 33) : QColor(35, 41, 47);
    p.setBrush(hole);
    p.drawEllipse(QPointF(cx, cy + 0.5), 3.6, 3.6);
    p.setBrush(c);
    p.drawEllipse(QPointF(cx, cy + 0.5), 1.6, 1.6);
}
// Draws n x n cells in a square of 14 units, with gaps of 1.5 for n = 2 and 1 above that.
void SplitGlyph(QPainter& p, const QRectF& b, const QColor&, State, int n) {
    const qreal size = 14, gap = n == 1 ? 0 : n == 2 ? 1.5 : 1;
    // Rounding puts the grid on whole units so its left and top edges stay sharp. In a 29 x 28
    // frame the left edge goes from 7.5 to 8. The pressed shift of half a unit is rounded too: the
    // grid then moves one whole unit down and not at all sideways.
    const qreal x0 = std::round(b.center().x() - size / 2), y0 = std::round(b.center().y() - size / 2);
    // What remains after the n - 1 gaps is shared equally: cells of 14, 6.25, 4 and 2.75 units for
    // n from 1 to 4.
    const qreal cell = (size - gap * (n - 1)) / n;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            p.drawRoundedRect(QRectF(x0 + c * (cell + gap), y0 + r * (cell + gap), cell, cell), n > 2 ? 0.5 : 1.2,
                              n > 2 ? 0.5 : 1.2);
}
void SpeakerGlyph(QPainter& p, const QRectF& b, const QColor& c, State s, bool muted) {
    const qreal x = b.center().x() - 7, cy = b.center().y();
    QPainterPath sp;
    sp.moveTo(x, cy - 3);
    sp.lineTo(x + 3, cy - 3);
    sp.lineTo(x + 7, cy - 6.5);
    sp.lineTo(x + 7, cy + 6.5);
    sp.lineTo(x + 3, cy + 3);
    sp.lineTo(x, cy + 3);
    sp.closeSubpath();
    p.drawPath(sp);
    // The body above uses the brush the strip has set; from here on only lines are drawn. The
    // brush isn't put back, so a caller that draws more has to set its own.
    p.setBrush(Qt::NoBrush);
    if (muted) {
        p.setPen(QPen(s == Disabled ? c : kRed, 1.7, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x + 9.5, cy - 3), QPointF(x + 15, cy + 3));
        p.drawLine(QPointF(x + 9.5, cy + 3), QPointF(x + 15, cy - 3));
    } else {
        p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, from three o'clock counter-clockwise.
        // Starting at -50 and spanning 100 degrees gives a wave that opens evenly above and below
        // the speaker's axis.
        p.drawArc(QRectF(x + 4, cy - 4, 8, 8), -50 * 16, 100 * 16);
        p.drawArc(QRectF(x + 3, cy - 7, 13, 14), -50 * 16, 100 * 16);
    }
    p.setPen(Qt::NoPen);
}
void LinkGlyph(QPainter& p, const QRectF& b, const QColor& c, State, bool broken) {
    // Two chain links; broken ones part in the middle.
    const qreal cx = b.center().x(), cy = b.center().y();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    // Only the links are drawn in the turned coordinates. The restore brings back the upright
    // ones, so the red marks below are placed relative to the glyph's real centre.
    p.save();
    p.translate(cx, cy);
    p.rotate(-45);
    // Unbroken, the links cover -9 to 1 and -1 to 9 along the slanted axis and so overlap by 2
    // units. Broken, each moves out by 1.8, which leaves their inner ends at -0.8 and 0.8.
    const qreal off = broken ? 1.8 : 0;
    p.drawRoundedRect(QRectF(-9 - off, -3, 10, 6), 3, 3);
    p.drawRoundedRect(QRectF(-1 + off, -3, 10, 6), 3, 3);
    p.restore();
    if (broken) {
        p.setPen(QPen(kRed, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(cx + 3, cy - 7), QPointF(cx + 5, cy - 9));
        p.drawLine(QPointF(cx - 3, cy + 7), QPointF(cx - 5, cy + 9));
    }
    p.setPen(Qt::NoPen);
}
void ChevronGlyph(QPainter& p, const QRectF& b, const QColor& c, bool up) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal cx = b.center().x(), cy = b.center().y();
    // The sign flips the shape vertically. As y grows downwards, d = -1 puts the tip at cy - 2.5
    // and the ends at cy + 2.5, an arrow pointing up.
    const qreal d = up ? -1 : 1;
    p.drawPolyline(QPolygonF({QPointF(cx - 5, cy - 2.5 * d), QPointF(cx, cy + 2.5 * d), QPointF(cx + 5, cy - 2.5 * d)}));
    p.setPen(Qt::NoPen);
}
void MenuGlyph(QPainter& p, const QRectF& b, const QColor&) {
    const qreal cx = b.center().x(), cy = b.center().y();
    for (int i = -1; i <= 1; ++i) p.drawRoundedRect(QRectF(cx - 6, cy + i * 4 - 1, 12, 2), 1, 1);
}
void SequenceGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    const qreal cx = b.center().x(), cy = b.center().y();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
    // The arc starts at 30 degrees and runs 280 degrees counter-clockwise to 310, leaving a gap of
    // 80 degrees on the right. The arrowhead drawn last sits at the upper end of that gap.
    p.drawArc(QRectF(cx - 6, cy - 6, 12, 12), 30 * 16, 280 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    Triangle(p, cx + 2.5, cy - 5.2, 4.5, 5, true);
}

// --- Title bar ---

void Logo(QPainter& p, const QRectF& r, bool badge) {
    // An aperture: the lens of a camera seen head on, in the accent colour.
    const QPointF c = r.center();
    // All sizes below are fractions of this half width, so the same drawing serves the 15-unit
    // title bar logo and the 120-unit icon. LogoSvg repeats these fractions and has to be changed
    // along with them.
    const qreal R = r.width() / 2;
    if (badge) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, QColor(34, 96, 150));
        g.setColorAt(1, QColor(14, 38, 62));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
    }
    // With a badge the ring shrinks to leave a margin of background around it; without one it
    // nearly fills the rectangle.
    const qreal ring = badge ? R * 0.62 : R * 0.92;
    p.setPen(QPen(kAccent, badge ? R * 0.16 : R * 0.2));
    p.setBrush(Qt::NoBrush);
    // The radius is reduced by half the pen width, so the outer edge of the stroke lands on ring.
    // For a 15-unit logo without badge, R is 7.5, ring 6.9 and the pen 1.5 wide, which gives a
    // radius of 6.15.
    p.drawEllipse(c, ring - (badge ? R * 0.08 : R * 0.1), ring - (badge ? R * 0.08 : R * 0.1));
    // The gradient reaches further than the circle it fills, 0.55 against 0.42 of ring, so the
    // lens stops about three quarters of the way to the accent colour and stays distinct from the
    // ring.
    QRadialGradient lens(c, ring * 0.55);
    lens.setColorAt(0, QColor(235, 247, 255));
    lens.setColorAt(1, kAccent);
    p.setPen(Qt::NoPen);
    p.setBrush(lens);
    p.drawEllipse(c, ring * 0.42, ring * 0.42);
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawEllipse(QPointF(c.x() - ring * 0.16, c.y() - ring * 0.16), ring * 0.12, ring * 0.12);
}

// --- The window frame: 58 x 176, the top half gives the title bar and the
// upper sides, the bottom half the control bar and the lower sides. ---

const QColor kBorder(52, 59, 68);
void Frame() {
    Save(363, 58, 176, [](QPainter& p, qreal w, qreal h) {
        // The frame is made of whole-unit rectangles, so smoothing is switched off to keep their
        // edges hard. The order of the fills matters, as later ones paint over parts of earlier
        // ones.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRectF(0, 0, w, h), QColor(0, 0, 0));
        // Title bar, rows 0-26.
        QLinearGradient title(0, 0, 0, 27);
        title.setColorAt(0, QColor(36, 41, 48));
        title.setColorAt(1, QColor(26, 30, 35));
        p.fillRect(QRectF(0, 0, w, 26), title);
        p.fillRect(QRectF(0, 0, w, 1), kBorder);
        // A faint highlight under the top border. It starts at column 1 to leave the left border's
        // column alone.
        p.fillRect(QRectF(1, 1, w - 1, 1), QColor(255, 255, 255, 14));
        p.fillRect(QRectF(0, 26, w, 1), QColor(10, 12, 14));
        // A thin accent under the title's start marks the product.
        p.fillRect(QRectF(0, 25, 29, 1), QColor(63, 181, 255, 60));
        // Sides beside the video, rows 27-104 (behind the video in the middle). Rows 88-104 are
        // also the source of the stretched side edges, so their outer columns stay one colour.
        const QColor side(18, 21, 24);
        p.fillRect(QRectF(0, 27, w, 78), side);
        // Leaves 2 columns of the side colour on the left and right. This black ends at row 101,
        // and the bezel takes rows 102 to 104.
        p.fillRect(QRectF(2, 27, w - 4, 75), QColor(0, 0, 0));
        // Under the video a dark bezel, then the control bar (the window's last row is the border).
        p.fillRect(QRectF(2, 102, w - 4, 3), QColor(10, 12, 14));
        // Gradient points are picture coordinates, not relative to the filled rectangle, so the
        // ramp has to start at row 105 for the bar to show its full range.
        QLinearGradient bar(0, 105, 0, 176);
        bar.setColorAt(0, QColor(31, 35, 41));
        bar.setColorAt(1, QColor(21, 24, 28));
        p.fillRect(QRectF(0, 105, w, 71), bar);
        p.fillRect(QRectF(0, 105, w, 1), QColor(46, 52, 60));
        // The left border line; the right and bottom ones are the window's last column and row.
        p.fillRect(QRectF(0, 0, 1, h), kBorder);
    });
}

// --- Sliders ---

void Sliders() {
    // Position: a 4-pixel groove, stretched over the slider's width.
    Save(215, 55, 14, [](QPainter& p, qreal w, qreal) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRectF(0, 5, w, 4), QColor(52, 59, 68));
        p.fillRect(QRectF(0, 5, w, 1), QColor(34, 39, 45));
    });
    // Has the same size and groove rows as the picture before it, so one can be laid over the
    // other without a step between them.
    Save(216, 55, 14, [](QPainter& p, qreal w, qreal) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRectF(0, 5, w, 4), kAccent);
        p.fillRect(QRectF(0, 5, w, 1), QColor(120, 205, 255));
    });
    auto thumb = [](bool active) {
        // The returned callback runs after thumb has returned, so it holds its own copy of active;
        // a reference would dangle.
        return [active](QPainter& p, qreal, qreal) {
            const QPointF c(7.5, 7);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 110));
            // The shadow sits 0.6 lower and is slightly larger than the knob. Its lowest point is
            // 7 + 0.6 + 6.2 = 13.8, just inside the picture's 14 rows.
            p.drawEllipse(c + QPointF(0, 0.6), 6.2, 6.2);
            p.setBrush(active ? kAccent : QColor(230, 235, 240));
            p.drawEllipse(c, 5.6, 5.6);
            p.setBrush(active ? QColor(255, 255, 255) : kAccent);
            p.drawEllipse(c, 2.0, 2.0);
        };
    };
    Save(218, 15, 14, thumb(false));
    Save(217, 15, 14, thumb(true));
    // Volume: a ramp that grows to the right, between the margins of 4.
    auto ramp = [](QColor c) {
        return [c](QPainter& p, qreal, qreal) {
            // The wedge has no height at x = 4 and 5.5 units at x = 58, so at the middle, x = 31,
            // it is 2.75 high. Both volume pictures share this outline and differ only in colour.
            QPainterPath path;
            path.moveTo(4, 7);
            path.lineTo(58, 7);
            path.lineTo(58, 1.5);
            path.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawPath(path);
        };
    };
    Save(277, 62, 9, ramp(QColor(62, 70, 80)));
    Save(276, 62, 9, ramp(kAccent));
    auto vthumb = [](bool active) {
        return [active](QPainter& p, qreal, qreal) {
            p.setPen(QPen(QColor(0, 0, 0, 140), 1));
            p.setBrush(active ? kAccent : QColor(230, 235, 240));
            p.drawRoundedRect(QRectF(2.5, 0.5, 5, 7), 2, 2);
        };
    };
    Save(275, 10, 9, vthumb(false));
    Save(278, 10, 9, vthumb(true));
}

// --- The status panel's sprite sheet: 386 x 112, seven rows of 16 on black. ---

void PanelIcon(QPainter& p, int row) {
    // Each icon stays within the first 16 columns of its row. Rows 0 and 6 match no case below and
    // stay black.
    const qreal y = row * 16;
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    switch (row) {
    case 1: Triangle(p, 4, y + 8, 9, 10, true); break;
    case 2: Triangle(p, 3, y + 8, 9, 10, false); break;
    case 3:
        p.drawRect(QRectF(3.5, y + 3, 3, 10));
        p.drawRect(QRectF(9.5, y + 3, 3, 10));
        break;
    case 4:
        p.setBrush(kAccentDeep.lighter(190));
        p.drawRect(QRectF(3.5, y + 3.5, 9, 9));
        break;
    case 5:
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(kAccent, 1.8));
        p.drawEllipse(QPointF(7, y + 7), 4, 4);
        p.setPen(QPen(kAccent, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, y + 10), QPointF(13.5, y + 13.5));
        break;
    default: break;
    }
}

// Fills the part of a row to the right of the icon: a lamp, then the word. The text box runs from
// x = 31 to 118, which keeps it clear of the channel indicators that start at 128. An unlit row
// loses the glow and gets dimmer text.
void LinkPicture(QPainter& p, int row, const QString& word, const QColor& led, bool lit) {
    const qreal x = 16, y = row * 16;
    p.setPen(Qt::NoPen);
    if (lit) {
        QRadialGradient glow(QPointF(x + 7, y + 8), 6);
        glow.setColorAt(0, QColor(led.red(), led.green(), led.blue(), 120));
        // Fading to the same colour with zero opacity makes the glow end softly, without an edge.
        glow.setColorAt(1, QColor(led.red(), led.green(), led.blue(), 0));
        p.setBrush(glow);
        p.drawEllipse(QPointF(x + 7, y + 8), 6, 6);
    }
    p.setBrush(led);
    p.drawEllipse(QPointF(x + 7, y + 8), 3.2, 3.2);
    QFont f = GlyphFont(9);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    p.setFont(f);
    p.setPen(lit ? QColor(220, 226, 232) : QColor(140, 150, 160));
    p.drawText(QRectF(x + 15, y, 87, 16), Qt::AlignLeft | Qt::AlignVCenter, word);
}

void Panel() {
    Save(320, 386, 112, [](QPainter& p, qreal w, qreal h) {
        // Unlike most pictures this sheet is opaque; the icons and lamps are blended onto the
        // black here.
        p.fillRect(QRectF(0, 0, w, h), Qt::black);
        for (int row = 0; row < 7; ++row) PanelIcon(p, row);
        LinkPicture(p, 0, QStringLiteral("OFFLINE"), QColor(90, 98, 108), false);
        LinkPicture(p, 1, QStringLiteral("CONNECTING"), kAmber, true);
        LinkPicture(p, 2, QStringLiteral("LOGGING IN"), kAmber, true);
        LinkPicture(p, 3, QStringLiteral("LIVE"), kGreen, true);
        LinkPicture(p, 4, QStringLiteral("DDNS CONNECT"), kAmber, true);
        LinkPicture(p, 5, QStringLiteral("DDNS QUERY"), kAmber, true);
        LinkPicture(p, 6, QStringLiteral("DDNS FOUND"), kAccent, true);
        // Channel indicators: dim when idle (row 0), lit while the stream runs (row 1).
        for (int row = 0; row < 2; ++row) {
            for (int i = 0; i < 4; ++i) {
                // The indicators repeat every 24 units, so the fourth box runs from 202.5 to
                // 221.5. The .5 offsets put the 1-unit outline on whole pixels.
                const QRectF box(128 + 24 * i + 2.5, row * 16 + 1.5, 19, 13);
                p.setPen(QPen(row ? kAccent : kAccentDeep, 1));
                p.setBrush(row ? kAccent : QColor(0, 0, 0));
                p.drawRoundedRect(box, 2, 2);
                p.setFont(GlyphFont(10));
                p.setPen(row ? QColor(0, 0, 0) : kAccentDeep.lighter(170));
                p.drawText(box, Qt::AlignCenter, QString::number(i + 1));
            }
            // The stream indicator: signal bars.
            for (int b = 0; b < 4; ++b) {
                // Heights of 3, 6, 9 and 12 units share one baseline at 14 within the row, so the
                // tallest bar starts 2 units below the row's top.
                const qreal bh = 3 + b * 3;
                p.setPen(Qt::NoPen);
                p.setBrush(row ? (b < 4 ? kGreen : kGreen) : QColor(50, 56, 64));
                p.drawRect(QRectF(358 + b * 4.5, row * 16 + 14 - bh, 3, bh));
            }
        }
    });
}

void Buttons() {
    using namespace std::placeholders;
    // Title bar.
    Save(285, 64, 16, [](QPainter& p, qreal, qreal) {
        for (int i = 0; i < 4; ++i) {
            p.save();
            // The fourth frame, the disabled one, is the same logo faded. The other three are
            // identical, and the restore below undoes the opacity.
            if (i == 3) p.setOpacity(0.4);
            Logo(p, QRectF(i * 16 + 0.5, 0.5, 15, 15), false);
            p.restore();
        }
    });
    FlatStrip(261, 20, 20, false, [](QPainter& p, const QRectF& b, const QColor&, State) {
        p.drawRect(QRectF(b.center().x() - 5, b.center().y() + 2, 10, 1.6));
    });
    FlatStrip(264, 20, 20, true, [](QPainter& p, const QRectF& b, const QColor& c, State) {
        p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF m = b.center();
        p.drawLine(m + QPointF(-4.5, -4.5), m + QPointF(4.5, 4.5));
        p.drawLine(m + QPointF(-4.5, 4.5), m + QPointF(4.5, -4.5));
        p.setPen(Qt::NoPen);
    });
    // The dot keeps its red unless disabled, while the letters follow the state colour. The text
    // box ends at 43 of the frame's 44 units, so a wider word or font would not fit.
    FlatStrip(374, 44, 20, false, [](QPainter& p, const QRectF& b, const QColor& c, State s) {
        p.setBrush(s == Disabled ? c : kRed);
        p.drawEllipse(QPointF(b.left() + 10, b.center().y()), 4, 4);
        p.setFont(GlyphFont(10));
        p.setPen(c);
        p.drawText(QRectF(b.left() + 17, b.top(), 26, b.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("REC"));
        p.setPen(Qt::NoPen);
    });
    // The same button while a recording runs: a red key with a white stop square.
    FlatStrip(376, 44, 20, false, [](QPainter& p, const QRectF& b, const QColor& c, State s) {
        // The disabled frame gets no red key, only the grey glyph. In the others the key is inset,
        // so on hover and press a rim of the flat background remains visible around it.
        if (s != Disabled) {
            p.setBrush(s == Pressed ? kRed.darker(130) : s == Hover ? kRed.lighter(115) : kRed);
            p.drawRoundedRect(b.adjusted(1.5, 2.5, -1.5, -2.5), 4, 4);
        }
        const QColor glyph = s == Disabled ? c : QColor(255, 255, 255);
        p.setBrush(glyph);
        p.drawRect(QRectF(b.left() + 7, b.center().y() - 3.5, 7, 7));
        p.setFont(GlyphFont(10));
        p.setPen(glyph);
        p.drawText(QRectF(b.left() + 17, b.top(), 26, b.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("REC"));
        p.setPen(Qt::NoPen);
    });
    FlatStrip(359, 40, 20, false, [](QPainter& p, const QRectF& b, const QColor& c, State) {
        CentredText(p, b, QStringLiteral("PLAY"), c, 10);
    });
    FlatStrip(360, 40, 20, false, [](QPainter& p, const QRectF& b, const QColor& c, State) {
        CentredText(p, b, QStringLiteral("LIVE"), c, 10);
    });

    // Bottom bar: the transport keys.
    const int kw = 29, kh = 28;
    // The number selects the file name through SkinPictureFileName, so it has to be one that
    // function knows, and two strips that share a name would overwrite each other.
    KeyStrip(200, kw, kh, PlayGlyph);
    KeyStrip(282, kw, kh, ReverseGlyph);
    KeyStrip(227, kw, kh, PauseGlyph);
    KeyStrip(231, kw, kh, FastForwardGlyph);
    KeyStrip(230, kw, kh, FastRewindGlyph);
    KeyStrip(236, kw, kh, NextFrameGlyph);
    KeyStrip(237, kw, kh, PreviousFrameGlyph);
    KeyStrip(326, kw, kh, StopGlyph);
    KeyStrip(316, kw, kh, RecordGlyph);
    KeyStrip(281, 34, kh, OpenGlyph);
    KeyStrip(242, 34, kh, CaptureGlyph);
    // SplitGlyph takes one argument more than a Glyph; the bind fixes the grid size and passes the
    // other four through.
    KeyStrip(300, kw, kh, std::bind(SplitGlyph, _1, _2, _3, _4, 1));
    KeyStrip(245, kw, kh, std::bind(SplitGlyph, _1, _2, _3, _4, 2));
    KeyStrip(248, kw, kh, std::bind(SplitGlyph, _1, _2, _3, _4, 3));
    KeyStrip(251, kw, kh, std::bind(SplitGlyph, _1, _2, _3, _4, 4));
    // Mute is a check box: frame 1 (pressed or checked) shows the muted speaker.
    KeyStrip(371, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State s) {
        SpeakerGlyph(p, b, c, s, s == Pressed);
    });
    KeyStrip(306, 34, kh, [](QPainter& p, const QRectF& b, const QColor& c, State s) { LinkGlyph(p, b, c, s, false); });
    KeyStrip(333, 34, kh, [](QPainter& p, const QRectF& b, const QColor& c, State s) { LinkGlyph(p, b, c, s, true); });
    // The numbers are not consecutive, hence the table. An entry's position gives the digit on the
    // key: index 4, number 364, shows 5. The loop's count has to match the table's length.
    const int channelIds[] = {308, 309, 310, 311, 364, 365, 366, 367, 368};
    for (int i = 0; i < 9; ++i) {
        KeyStrip(channelIds[i], kw, kh, [i](QPainter& p, const QRectF& b, const QColor& c, State) {
            // Shortening the box by half a unit at the bottom lifts the digit by a quarter of a
            // unit.
            CentredText(p, b.adjusted(0, 0, 0, -0.5), QString::number(i + 1), c, 13);
        });
    }
    KeyStrip(369, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State) { SequenceGlyph(p, b, c); });
    KeyStrip(312, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State) { MenuGlyph(p, b, c); });
    KeyStrip(313, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State) { ChevronGlyph(p, b, c, true); });
    KeyStrip(314, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State) { ChevronGlyph(p, b, c, false); });
    KeyStrip(315, kw, kh, [](QPainter& p, const QRectF& b, const QColor& c, State) {
        CentredText(p, b, QStringLiteral("OK"), c, 10);
    });
}

void AppIcon() {
    Save(128, 128, 128, [](QPainter& p, qreal w, qreal h) { Logo(p, QRectF(4, 4, w - 8, h - 8), true); });
}

// The desktop's icon: the application icon's drawing on a 128-unit canvas, at each theme size.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
constexpr const char* kIconName = "kestrel-player";

bool WriteFile(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    // An error makes write return -1 and a partial write returns less than the size, so the
    // comparison catches both. The file is closed when f goes out of scope.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Gives the #rrggbb form, which has no alpha; the one translucent shape in LogoSvg therefore
// carries its opacity as a separate attribute.
QString Colour(const QColor& c) { return c.name(QColor::HexRgb); }

// The same drawing as Logo(badge) over QRectF(4, 4, 120, 120), as SVG.
QByteArray LogoSvg() {
    // Worked out, R is 60, the centre 64 and ring 37.2. The figure is square and centred, so one
    // number serves for both cx and cy in the elements below.
    const qreal x = 4, w = 120, R = w / 2, cx = x + R;
    const qreal ring = R * 0.62;
    // QString::number ignores the user's locale, so the decimal separator is a point, as SVG
    // requires.
    auto num = [](qreal v) { return QString::number(v, 'g', 6); };
    QString svg;
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" viewBox=\"0 0 128 128\">\n");
    svg += QStringLiteral("  <defs>\n");
    svg += QStringLiteral("    <linearGradient id=\"badge\" x1=\"%1\" y1=\"%1\" x2=\"%2\" y2=\"%2\" gradientUnits=\"userSpaceOnUse\">\n")
               .arg(num(x), num(x + w));
    svg += QStringLiteral("      <stop offset=\"0\" stop-color=\"%1\"/>\n").arg(Colour(QColor(34, 96, 150)));
    svg += QStringLiteral("      <stop offset=\"1\" stop-color=\"%1\"/>\n").arg(Colour(QColor(14, 38, 62)));
    svg += QStringLiteral("    </linearGradient>\n");
    svg += QStringLiteral("    <radialGradient id=\"lens\" cx=\"%1\" cy=\"%1\" r=\"%2\" gradientUnits=\"userSpaceOnUse\">\n")
               .arg(num(cx), num(ring * 0.55));
    svg += QStringLiteral("      <stop offset=\"0\" stop-color=\"%1\"/>\n").arg(Colour(QColor(235, 247, 255)));
    svg += QStringLiteral("      <stop offset=\"1\" stop-color=\"%1\"/>\n").arg(Colour(kAccent));
    svg += QStringLiteral("    </radialGradient>\n");
    svg += QStringLiteral("  </defs>\n");
    svg += QStringLiteral("  <rect x=\"%1\" y=\"%1\" width=\"%2\" height=\"%2\" rx=\"%3\" fill=\"url(#badge)\"/>\n")
               .arg(num(x), num(w), num(w * 0.22));
    // An SVG stroke is centred on its circle just as a Qt pen is, so the same half-width
    // correction applies: radius 32.4 and width 9.6 put the outer edge at 37.2.
    svg += QStringLiteral("  <circle cx=\"%1\" cy=\"%1\" r=\"%2\" fill=\"none\" stroke=\"%3\" stroke-width=\"%4\"/>\n")
               .arg(num(cx), num(ring - R * 0.08), Colour(kAccent), num(R * 0.16));
    svg += QStringLiteral("  <circle cx=\"%1\" cy=\"%1\" r=\"%2\" fill=\"url(#lens)\"/>\n").arg(num(cx), num(ring * 0.42));
    svg += QStringLiteral("  <circle cx=\"%1\" cy=\"%1\" r=\"%2\" fill=\"#ffffff\" fill-opacity=\"%3\"/>\n")
               .arg(num(cx - ring * 0.16), num(ring * 0.12), num(220.0 / 255.0));
    svg += QStringLiteral("</svg>\n");
    return svg.toUtf8();
}

// Returns the program's exit status and stops at the first failure, leaving the files already
// written in place.
int DesktopIcons(const QString& out) {
    for (int size : kIconSizes) {
        const QString dir = out + QStringLiteral("/hicolor/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir)) return 1;
        QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            // Every size is drawn afresh from the shapes instead of being shrunk from a large
            // picture. At 16 pixels the factor is 0.125, which makes the 9.6-unit ring stroke 1.2
            // pixels wide.
            p.scale(size / 128.0, size / 128.0);
            Logo(p, QRectF(4, 4, 120, 120), true);
        }
        const QString file = dir + QLatin1Char('/') + QLatin1String(kIconName) + QStringLiteral(".png");
        if (!img.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    const QString scalable = out + QStringLiteral("/hicolor/scalable/apps");
    const QString svg = scalable + QLatin1Char('/') + QLatin1String(kIconName) + QStringLiteral(".svg");
    // The directory has to exist before the file can be opened; if creating it fails, the write
    // isn't tried and the same message covers both cases.
    if (!QDir().mkpath(scalable) || !WriteFile(svg, LogoSvg())) {
        std::fprintf(stderr, "cannot write %s\n", svg.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this variable when the application object is created, so it has to be set first.
    // The offscreen platform lets the tool run without a display; a value set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Drawing text needs the application object, as fonts depend on it. It also removes the
    // options Qt recognises from argc and argv, so the arguments are counted only afterwards.
    QGuiApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--icons") return DesktopIcons(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrel-skin-art OUTDIR | --icons OUTDIR\n");
        return 2;
    }
    gOut = QString::fromLocal8Bit(argv[1]);
    // mkpath also succeeds when the directory already exists, so the tool can be run again over an
    // earlier set.
    if (!QDir().mkpath(gOut)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    // The calls are independent and could run in any order once gOut is set. Save exits on
    // failure, so reaching the final return means every picture was saved.
    Frame();
    Sliders();
    Panel();
    Buttons();
    AppIcon();
    return 0;
}
