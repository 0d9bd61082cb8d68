// The skinned controls under synthetic input: button frames and check
// behaviour, slider geometry, drag and keys, the status panel's sprites, the
// dialog frame's pieces and region, and the committed artwork.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/qt_environment.h"
#include "gui/skin/skin_button.h"
#include "gui/skin/skin_dialog.h"
#include "gui/skin/skin_picture.h"
#include "gui/skin/skin_pictures.h"
#include "gui/skin/skin_slider.h"
#include "gui/skin/status_panel.h"

namespace kestrel::skin {
namespace {

using test::Pump;
using test::Render;

// Feeds the skinned controls synthetic mouse and key events and judges them by the pixels they
// draw, the state they report and the signals they emit. Solid colours mark the parts of a
// picture, so a single pixel tells which frame, track or thumb was drawn. The host structs put
// ready-made buttons or a slider under a parent widget. Slider notifications and the clearing of a
// radio group are queued, so the tests call Pump before they look for them. The last tests cover
// the dialog frame's geometry and the picture resources.
const QColor kFrameColours[5] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200), QColor(90, 90, 90),
                                 QColor(255, 255, 255)};

// A strip of solid frames (frame i in kFrameColours[i]) of 10 x 8 each.
QPixmap Strip(int frames) {
    QPixmap p(10 * frames, 8);
    QPainter painter(&p);
    // There are five colours, so frames must not exceed 5.
    for (int i = 0; i < frames; ++i) painter.fillRect(i * 10, 0, 10, 8, kFrameColours[i]);
    return p;
}

// The default point (2, 2) lies inside the first 10 x 8 frame area. QColor built from a QRgb
// ignores alpha, so the colours compare as opaque.
QColor Shown(QWidget& w, int x = 2, int y = 2) { return QColor(Render(w).pixel(x, y)); }

void Enter(QWidget& w) {
    // The event is handed to the widget directly, so hovering does not depend on where the real
    // pointer is.
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), w.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&w, &e);
}

struct ButtonHost {
    // Declared before the buttons, because they are created as its children; it also deletes them
    // when the host goes.
    QWidget parent;
    SkinButton* a = new SkinButton(&parent, 1);
    SkinButton* b = new SkinButton(&parent, 2);
    SkinButton* c = new SkinButton(&parent, 3);
    ButtonHost() {
        for (SkinButton* x : {a, b, c}) EXPECT_TRUE(x->SetSkin(Strip(4), false, 0, false));
        // The buttons are 10 wide and stand at 0, 20 and 40, so there is a gap beside each one to
        // release the mouse in.
        b->move(20, 0);
        c->move(40, 0);
        parent.resize(60, 8);
        parent.show();
    }
};

// The strip's order is normal, pressed, hover and disabled, frames 0 to 3. A press ends the hover
// state, so the pressed frame is shown although the pointer is still over the button.
TEST(SkinButton, FramesFollowHoverPressDragOffAndDisabled) {
    ButtonHost h;
    SkinButton& b = *h.a;
    EXPECT_EQ(b.size(), QSize(10, 8));  // one frame of the four
    EXPECT_EQ(Shown(b), kFrameColours[0]);
    Enter(b);
    EXPECT_TRUE(b.IsHovering());
    EXPECT_EQ(Shown(b), kFrameColours[2]);
    QSignalSpy clicked(&b, &QAbstractButton::clicked);
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(b.IsHeld());
    EXPECT_FALSE(b.IsHovering());
    EXPECT_EQ(Shown(b), kFrameColours[1]);
    // Dragged off while held: the normal frame; back over it: pressed again.
    QMouseEvent off(QEvent::MouseMove, QPointF(30, 3), b.mapToGlobal(QPointF(30, 3)), Qt::NoButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(&b, &off);
    EXPECT_EQ(b.CurrentFrame(), 0);
    QMouseEvent back(QEvent::MouseMove, QPointF(4, 4), b.mapToGlobal(QPointF(4, 4)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&b, &back);
    EXPECT_EQ(b.CurrentFrame(), 1);
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(b.IsHeld());
    EXPECT_EQ(clicked.count(), 1);
    b.setEnabled(false);
    EXPECT_EQ(Shown(b), kFrameColours[3]);
}

TEST(SkinButton, AReleaseOffTheButtonClicksNothing) {
    ButtonHost h;
    QSignalSpy clicked(h.a, &QAbstractButton::clicked);
    h.a->SetKind(SkinButton::CheckBox);
    QTest::mousePress(h.a, Qt::LeftButton, {}, QPoint(3, 3));
    // x = 35 is measured from the first button, which ends at 10. The release is therefore
    // outside, and the press must neither click nor toggle.
    QTest::mouseRelease(h.a, Qt::LeftButton, {}, QPoint(35, 3));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(h.a->GetCheck());
}

TEST(SkinButton, CheckBoxTogglesOnClickAndSpaceAndShowsThePressedFrameWhenChecked) {
    ButtonHost h;
    SkinButton& b = *h.a;
    b.SetKind(SkinButton::CheckBox);
    bool seenInClick = false;
    // Records the state from inside the signal: the toggle has to happen before clicked is
    // emitted, or a listener would act on the old value.
    QObject::connect(&b, &QAbstractButton::clicked, [&] { seenInClick = b.GetCheck(); });
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(b.GetCheck());
    EXPECT_TRUE(seenInClick) << "the click notification sees the new state";
    EXPECT_EQ(Shown(b), kFrameColours[1]);
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(b.GetCheck());
    b.setFocus();
    QTest::keyClick(&b, Qt::Key_Space);
    EXPECT_TRUE(b.GetCheck());
    QTest::keyClick(&b, Qt::Key_Space);
    EXPECT_FALSE(b.GetCheck());
}

TEST(SkinButton, PushButtonsNeverStayChecked) {
    ButtonHost h;
    // The host's buttons have not been given a kind, so this is the default push button, on which
    // SetCheck has no effect.
    h.a->SetCheck(true);
    EXPECT_FALSE(h.a->GetCheck());
    QTest::mouseClick(h.a, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(h.a->GetCheck());
}

TEST(SkinButton, RadioButtonsOfAGroupClearEachOtherAfterTheClick) {
    ButtonHost h;
    for (SkinButton* x : {h.a, h.b, h.c}) x->SetKind(SkinButton::RadioButton);
    // The first two buttons stay in the default group. The third is checked here and must remain
    // so through the clicks on the others.
    h.c->SetGroup(7);  // another group
    h.c->SetCheck(true);
    QTest::mouseClick(h.a, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(h.a->GetCheck());
    QTest::mouseClick(h.b, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(h.a->GetCheck()) << "the clear is queued, not sent";
    // Until the event loop runs, both buttons of the group are checked at once. Code that reads
    // the group straight after a click can see that state.
    Pump(50);
    EXPECT_FALSE(h.a->GetCheck());
    EXPECT_TRUE(h.b->GetCheck());
    EXPECT_TRUE(h.c->GetCheck());
    QTest::mouseClick(h.b, Qt::LeftButton, {}, QPoint(3, 3));
    Pump(50);
    EXPECT_TRUE(h.b->GetCheck()) << "a second click leaves it checked";
}

TEST(SkinButton, AMaskedStripShowsWhatLiesBeneathWhereTheMaskIsWhite) {
    // Four frames and a mask in the fifth cell, 10 pixels each. Black in the mask lets the frame
    // be drawn and white leaves it out, so pixel 7 shows the frame and pixel 2 does not.
    QPixmap strip(50, 8);
    {
        QPainter p(&strip);
        for (int i = 0; i < 4; ++i) p.fillRect(i * 10, 0, 10, 8, kFrameColours[i]);
        p.fillRect(40, 0, 10, 8, Qt::black);
        p.fillRect(40, 0, 5, 8, Qt::white);  // the left half keeps the background
    }
    QWidget parent;
    parent.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(10, 20, 30));
    parent.setPalette(pal);
    // Declared after its parent, so it is destroyed first and takes itself off the parent's list
    // before the parent would delete it.
    SkinButton b(&parent);
    ASSERT_TRUE(b.SetSkin(strip, false, 0, true));
    EXPECT_EQ(b.FrameWidth(), 10);  // width / 5
    parent.resize(10, 8);
    // The parent is rendered and not the button, since the colour seen through the mask is the
    // parent's background.
    const QImage shown = Render(parent);
    EXPECT_EQ(QColor(shown.pixel(2, 3)), QColor(10, 20, 30));
    EXPECT_EQ(QColor(shown.pixel(7, 3)), kFrameColours[0]);
}

TEST(SkinPicture, KeyColourMasksMakeThoseTransparent) {
    QImage img(4, 1, QImage::Format_RGB32);
    img.setPixel(0, 0, qRgb(255, 0, 255));
    img.setPixel(1, 0, qRgb(10, 10, 10));
    img.setPixel(2, 0, qRgb(255, 0, 255));
    img.setPixel(3, 0, qRgb(10, 10, 10));
    // The key is opaque magenta: the pixels equal to it get alpha 0 and the dark ones stay at 255.
    const QImage magenta = MakeMask(QPixmap::fromImage(img), 0xFFFF00FFu).toImage();
    EXPECT_EQ(qAlpha(magenta.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(magenta.pixel(1, 0)), 255);
    // The key taken from a pixel: (1, 0) is the dark one.
    const QImage fromPixel = MakeMask(QPixmap::fromImage(img), kKeyFromPixel, 1, 0).toImage();
    // The pixel at (1, 0) only supplies the colour. The dark pixel at 3 turns transparent with it,
    // and magenta is now kept.
    EXPECT_EQ(qAlpha(fromPixel.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(fromPixel.pixel(3, 0)), 0);
}

// A slider with a 100-wide track and a 10-wide thumb over 0..90: one position per pixel.
struct SliderHost {
    QWidget parent;
    // The id comes back as the first argument of the slider's signals, with the position as the
    // second.
    SkinSlider* s = new SkinSlider(&parent, 1658);
    // Initialized after s, in the order of declaration, because each spy connects to the slider
    // when it is built.
    QSignalSpy track{s, &SkinSlider::sliderTrack};
    QSignalSpy set{s, &SkinSlider::sliderSet};
    SliderHost(int min = 0, int max = 90) {
        EXPECT_TRUE(s->SetTrackPictures(test::SolidPicture(100, 10, Qt::darkGray), {}, false, 0));
        EXPECT_TRUE(s->SetThumbPictures(test::SolidPicture(10, 10, Qt::white), {}, false, 0));
        s->SetRange(min, max, true);
        parent.resize(100, 10);
        parent.show();
    }
    // -1 lies outside the host's default range, so a signal that never came cannot pass for a
    // position.
    int LastPos(QSignalSpy& spy) { return spy.isEmpty() ? -1 : spy.last().at(1).toInt(); }
};

TEST(SkinSlider, GeometryMapsPositionsToPixelsAndBack) {
    SliderHost h(0, 180);  // half a pixel per position
    EXPECT_EQ(h.s->size(), QSize(100, 10));
    struct Case {
        int pos, pixel;
    };
    // The thumb's centre travels 100 - 10 = 90 pixels from pixel 5 on, and fractions are dropped:
    // position 1 is half a pixel and stays at 5, while 179 gives 89.5 and so 89 + 5 = 94.
    for (const Case c : {Case{0, 5}, Case{1, 5}, Case{2, 6}, Case{90, 50}, Case{179, 94}, Case{180, 95}}) {
        EXPECT_EQ(h.s->PosToPixel(c.pos), c.pixel) << c.pos;
    }
    EXPECT_EQ(h.s->PixelToPos(5), 0);
    // The way back: (50 - 5) * 180 / 90 = 90.
    EXPECT_EQ(h.s->PixelToPos(50), 90);
    EXPECT_EQ(h.s->PixelToPos(95), 180);
    // The margins take 4 on the left and 6 on the right, which leaves 100 - 10 - 10 = 80 pixels of
    // travel.
    h.s->SetMargins(4, 0, 6, 0);  // L = 80
    EXPECT_EQ(h.s->PosToPixel(180), 4 + 80 + 5);
}

TEST(SkinSlider, WithAnEmptyRangeTheThumbStaysAtTheStart) {
    SliderHost h(0, 0);
    // With both ends at 0 there is no span to divide the travel by. Each position is clamped to 0
    // and the centre rests at half the thumb's width.
    for (int pos : {0, 5, -3}) {
        h.s->SetPos(pos);
        EXPECT_EQ(h.s->GetPos(), 0);
        EXPECT_EQ(h.s->PosToPixel(h.s->GetPos()), 5);
    }
}

// Counts the paints a widget gets.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // False passes the event on, so the slider still paints while its paints are counted.
        return false;
    }
};

TEST(SkinSlider, APositionRepaintsOnlyWhenTheThumbMovesAPixel) {
    SliderHost h(0, 180);  // half a pixel per position
    PaintCounter counter;
    h.s->installEventFilter(&counter);
    h.s->SetPos(0);
    // Lets the first paints of the new window happen before counting starts.
    Pump(30);
    struct Case {
        int pos;
        bool repaints;
    };
    // Positions 0 and 1 share pixel 5, 2 and 3 pixel 6.
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, false}, Case{4, true}, Case{180, true}, Case{0, true}}) {
        // Read anew in each round, so paints caused by the previous round's Render are not put
        // down to this SetPos.
        const int before = counter.paints;
        h.s->SetPos(c.pos);
        Pump(30);
        EXPECT_EQ(h.s->GetPos(), c.pos);
        EXPECT_EQ(counter.paints > before, c.repaints) << c.pos;
        // What the window shows after the partial repaint is the whole slider drawn afresh.
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(h.parent.winId()).toImage();
        const QImage fresh = Render(*h.s);
        // Fatal, since the loop reads both images by the same x; a scaled screen would give a grab
        // of another width.
        ASSERT_EQ(screen.width(), fresh.width());
        for (int x = 0; x < fresh.width(); ++x)
            ASSERT_EQ(QColor(screen.pixel(x, 5)), QColor(fresh.pixel(x, 5))) << c.pos << " at " << x;
        EXPECT_EQ(QColor(fresh.pixel(h.s->PosToPixel(c.pos), 5)), QColor(Qt::white)) << c.pos;
    }
    h.s->SetPos(3);  // no repaint, yet the thumb is drawn where position 3 belongs
    const QImage shown = Render(*h.s);
    // Position 3 has its centre at pixel 6, so the 10-wide thumb covers pixels 1 to 10: pixel 1 is
    // white and pixel 11 is track again.
    EXPECT_EQ(QColor(shown.pixel(h.s->PosToPixel(3) - 5, 5)), QColor(Qt::white));
    EXPECT_EQ(QColor(shown.pixel(h.s->PosToPixel(3) + 5, 5)), QColor(Qt::darkGray));
}

TEST(SkinSlider, APressBesideTheThumbJumpsToThePointerAndTheReleaseSets) {
    SliderHost h;
    QTest::mousePress(h.s, Qt::LeftButton, {}, QPoint(60, 5));
    // The thumb's centre goes to the pointer: 60 - 5 = 55. The position changes at once, while its
    // notification waits for the event loop.
    EXPECT_EQ(h.s->GetPos(), 55);
    EXPECT_EQ(h.track.count(), 0) << "the notification is queued";
    Pump(30);
    ASSERT_EQ(h.track.count(), 1);
    EXPECT_EQ(h.track.last().at(0).toInt(), 1658);
    EXPECT_EQ(h.LastPos(h.track), 55);
    QTest::mouseRelease(h.s, Qt::LeftButton, {}, QPoint(60, 5));
    Pump(30);
    // The release reports through sliderSet; the press reported through sliderTrack.
    ASSERT_EQ(h.set.count(), 1);
    EXPECT_EQ(h.LastPos(h.set), 55);
}

TEST(SkinSlider, ADragKeepsTheGrabOffsetAndPostsOnlyOnNewPixels) {
    SliderHost h;
    h.s->SetPos(40);  // thumb centre at 45
    QTest::mousePress(h.s, Qt::LeftButton, {}, QPoint(47, 5));  // on the thumb, 2 right of its centre
    Pump(30);
    EXPECT_EQ(h.s->GetPos(), 40);
    EXPECT_EQ(h.track.count(), 0) << "a press on the thumb does not move it";
    // The pointer keeps its distance of 2 from the centre: at 57 the centre is 55, which is
    // position 50. Without that offset the thumb would jump as soon as the drag began.
    QMouseEvent move(QEvent::MouseMove, QPointF(57, 5), h.s->mapToGlobal(QPointF(57, 5)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(h.s, &move);
    Pump(30);
    EXPECT_EQ(h.s->GetPos(), 50);
    EXPECT_EQ(h.track.count(), 1);
    QApplication::sendEvent(h.s, &move);  // the same pixel again
    Pump(30);
    EXPECT_EQ(h.track.count(), 1);
    // Far beyond the widget the drag goes on, and the position stops at the end of the range.
    QMouseEvent far(QEvent::MouseMove, QPointF(500, 5), h.s->mapToGlobal(QPointF(500, 5)), Qt::NoButton,
                    Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(h.s, &far);
    Pump(30);
    EXPECT_EQ(h.s->GetPos(), 90) << "clamped to the track's end";
    QTest::mouseRelease(h.s, Qt::LeftButton, {}, QPoint(500, 5));
    Pump(30);
    EXPECT_EQ(h.LastPos(h.set), 90);
}

TEST(SkinSlider, NavigationKeysMoveClampAndSet) {
    SliderHost h;
    h.s->setFocus();
    struct Case {
        Qt::Key key;
        int from, to;
    };
    // A page is 20 positions, clamped at both ends: 80 gives 90 and 10 going up gives 0. Up at
    // position 0 moves nothing, yet it still reports a set like the other keys.
    for (const Case c : {Case{Qt::Key_End, 3, 90}, Case{Qt::Key_Home, 30, 0}, Case{Qt::Key_PageDown, 80, 90},
                         Case{Qt::Key_PageDown, 10, 30}, Case{Qt::Key_PageUp, 10, 0}, Case{Qt::Key_Right, 10, 11},
                         Case{Qt::Key_Down, 10, 11}, Case{Qt::Key_Left, 10, 9}, Case{Qt::Key_Up, 0, 0}}) {
        h.s->SetPos(c.from);
        const int before = static_cast<int>(h.set.count());
        QTest::keyClick(h.s, c.key);
        Pump(20);
        EXPECT_EQ(h.s->GetPos(), c.to) << c.key;
        ASSERT_EQ(h.set.count(), before + 1) << c.key;
        EXPECT_EQ(h.LastPos(h.set), c.to);
    }
    // Keys report through sliderSet alone; sliderTrack belongs to the mouse.
    EXPECT_EQ(h.track.count(), 0);
}

TEST(SkinSlider, FillModeShowsTheActiveTrackBeforeTheThumb) {
    QWidget parent;
    SkinSlider s(&parent);
    ASSERT_TRUE(s.SetTrackPictures(test::SolidPicture(55, 14, Qt::gray), test::SolidPicture(55, 14, Qt::blue), false, 0));
    // The thumb has exactly the key colour, so it is wholly transparent and the track under it can
    // be examined.
    ASSERT_TRUE(s.SetThumbPictures(test::SolidPicture(15, 14, QColor(255, 0, 255)), {}, true, 0xFFFF00FFu));
    s.SetFillMode(true);
    // The pictures are 55 wide and are stretched to the slider's 200. At position 50 the thumb is
    // near the middle, so pixel 20 lies well before it and pixel 180 well after.
    s.resize(200, 14);
    s.SetRange(0, 100, true);
    s.SetPos(50);
    const QImage shown = Render(s);
    EXPECT_EQ(QColor(shown.pixel(20, 7)), QColor(Qt::blue));
    EXPECT_EQ(QColor(shown.pixel(180, 7)), QColor(Qt::gray));
    // The thumb is all key colour: it draws nothing.
    EXPECT_EQ(QColor(shown.pixel(s.PosToPixel(50) + 3, 7)), QColor(Qt::gray));
}

TEST(SkinSlider, MarksShowTheirStretchAndTicksOnTheTrack) {
    QWidget parent;
    SkinSlider s(&parent);
    ASSERT_TRUE(s.SetTrackPictures(test::SolidPicture(55, 14, Qt::gray), test::SolidPicture(55, 14, Qt::blue), false, 0));
    s.SetFillMode(true);
    s.resize(400, 14);
    s.SetRange(0, 100, true);
    // All probes lie below 90, on the active track, so plain blue is what an unmarked place must
    // show.
    s.SetPos(90);
    const QColor tick(255, 196, 48);
    const int none = SkinSlider::kNoMark;
    struct Case {
        int from, to;
        int probe;     // a position to look at
        bool marked;   // inside the stretch: no longer the plain track
    };
    // The stretch needs both marks with the first below the second: 20 alone, or 60 before 20,
    // colours nothing between them. Each mark that is set gets its tick even so.
    for (const Case c : {Case{20, 60, 40, true}, Case{20, 60, 75, false}, Case{20, 60, 10, false},
                         Case{20, none, 40, false}, Case{60, 20, 40, false}, Case{none, none, 40, false}}) {
        s.SetMarks(c.from, c.to);
        const QImage shown = Render(s);
        const QColor at(shown.pixel(s.PosToPixel(c.probe), 7));
        if (c.marked) {
            EXPECT_NE(at, QColor(Qt::blue)) << c.from << "-" << c.to;
            // The mixed colour is not fixed here. Plain blue has no red at all, so a red above 100
            // shows that the stretch was drawn over it.
            EXPECT_GT(at.red(), 100) << c.from << "-" << c.to;
        } else {
            EXPECT_EQ(at, QColor(Qt::blue)) << c.from << "-" << c.to << " at " << c.probe;
        }
        for (const int mark : {c.from, c.to}) {
            if (mark == none) continue;
            EXPECT_EQ(QColor(shown.pixel(s.PosToPixel(mark), 7)), tick) << mark;
        }
    }
}

TEST(SkinSlider, AMovingThumbInFillModeLeavesTheWindowAsAFreshPaintWould) {
    // Both tracks are stretched to the thumb: a track with a distinct first column shows where
    // each stretch begins and ends.
    QPixmap track(55, 14), active(55, 14);
    track.fill(Qt::gray);
    active.fill(Qt::blue);
    for (QPixmap* p : {&track, &active}) {
        QPainter painter(p);
        // A fifth of each picture is red, 11 of 55 columns, and the stretch keeps that share. When
        // the thumb moves, the red edge shifts far from the thumb, so repainting just the thumb's
        // old and new places would leave stale pixels.
        painter.fillRect(0, 0, 11, 14, Qt::red);
    }
    QWidget parent;
    auto* s = new SkinSlider(&parent);
    ASSERT_TRUE(s->SetTrackPictures(track, active, false, 0));
    ASSERT_TRUE(s->SetThumbPictures(test::SolidPicture(15, 14, Qt::white), {}, false, 0));
    s->SetFillMode(true);
    s->resize(200, 14);
    s->SetRange(0, 1000, true);
    parent.resize(200, 14);
    parent.show();
    Pump(30);
    // From 100 to 107 the thumb travels 7 * 185 / 1000, little more than one pixel; the later
    // steps are long jumps.
    for (int pos : {100, 107, 300, 650, 990}) {
        s->SetPos(pos);
        Pump(30);
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(parent.winId()).toImage();
        const QImage fresh = Render(*s);
        for (int x = 0; x < fresh.width(); ++x)
            ASSERT_EQ(QColor(screen.pixel(x, 7)), QColor(fresh.pixel(x, 7))) << pos << " at " << x;
    }
}

TEST(SkinSlider, AMissingPictureFailsAndIdZeroRemoves) {
    SkinSlider s;
    EXPECT_FALSE(s.SetTrackBitmaps(9999, 0, false, 0));
    // A slider without a size of its own takes that of the track picture, 55 x 14.
    EXPECT_TRUE(s.SetTrackBitmaps(215, 216, false, 0));
    EXPECT_EQ(s.size(), QSize(55, 14));
    // One missing picture of the pair is enough to fail, although 218 exists. An id of 0 is not
    // missing: it asks for no picture.
    EXPECT_FALSE(s.SetThumbBitmaps(218, 9999, true, 0xFFFF00FFu));
    EXPECT_TRUE(s.SetThumbBitmaps(0, 0, false, 0));
}

TEST(StatusPanel, IconRowsByPlaybackState) {
    // The index is the playback state. Numbers outside 0 to 7 fall back to row 0, as the two
    // checks after the loop show.
    const int rows[] = {4, 4, 1, 2, 1, 2, 3, 5};
    for (int state = 0; state < 8; ++state) EXPECT_EQ(StatusPanel::IconRow(state), rows[state]) << state;
    EXPECT_EQ(StatusPanel::IconRow(8), 0);
    EXPECT_EQ(StatusPanel::IconRow(-1), 0);
}

TEST(StatusPanel, DrawsTheSpritesOfItsLayout) {
    // A sheet of 7 rows where every row's pixels carry the row number in red.
    QImage sheet(386, 112, QImage::Format_RGB32);
    for (int y = 0; y < 112; ++y)
        for (int x = 0; x < 386; ++x) sheet.setPixel(x, y, qRgb(100 + y / 16, x < 16 ? 1 : x < 118 ? 2 : 3, 7));
    StatusPanel panel;
    ASSERT_TRUE(panel.SetPanelPicture(QPixmap::fromImage(sheet)));
    panel.resize(529, 17);
    panel.panelMode = 2;
    for (int status : {0, 3, 6}) {
        // At x = 50 the row follows linkState directly. The pictures at 120 and 345 have just two
        // looks here: row 1 when the state is 3 and row 0 otherwise.
        panel.linkState = status;
        const QImage shown = Render(panel);
        EXPECT_EQ(QColor(shown.pixel(50, 5)), QColor(100 + status, 2, 7)) << status;
        EXPECT_EQ(QColor(shown.pixel(120, 5)), QColor(status == 3 ? 101 : 100, 3, 7)) << status;
        EXPECT_EQ(QColor(shown.pixel(345, 5)), QColor(status == 3 ? 101 : 100, 3, 7)) << status;
        EXPECT_EQ(QColor(shown.pixel(105, 5)), QColor(Qt::black)) << "between the pictures";
    }
    panel.panelMode = 1;
    // State 6 maps to row 3 in IconRow, which gives the red of 103 expected below.
    panel.playState = 6;
    panel.SetTexts(QStringLiteral("PAUSE"), QStringLiteral("2026/01/02 03:04:05"));
    const QImage shown = Render(panel);
    EXPECT_EQ(QColor(shown.pixel(8, 5)), QColor(103, 1, 7)) << "the pause icon at left + 4";
    EXPECT_EQ(QColor(shown.pixel(2, 5)), QColor(Qt::black));
    bool textDrawn = false;
    // Where the letters fall depends on the font, so one pixel of the exact text colour anywhere
    // in this area is enough.
    for (int x = 132; x < 300 && !textDrawn; ++x)
        for (int y = 0; y < 17 && !textDrawn; ++y) textDrawn = QColor(shown.pixel(x, y)) == panel.textColour;
    EXPECT_TRUE(textDrawn);
}

TEST(SkinDialog, FramePiecesLeaveTheLastColumnAndRowUncovered) {
    const int W = 58, H = 176, w = 645, h = 550;
    const auto pieces = FramePieces(W, H, w, h);
    QRegion covered;
    // The destinations are joined into one region, so the checks do not depend on which piece
    // covers a point.
    for (const FramePiece& p : pieces) covered += p.destination;
    EXPECT_FALSE(covered.contains(QPoint(w - 1, 100)));
    EXPECT_FALSE(covered.contains(QPoint(100, h - 1)));
    EXPECT_TRUE(covered.contains(QPoint(w - 2, 100)));
    EXPECT_TRUE(covered.contains(QPoint(100, h - 2)));
    EXPECT_TRUE(covered.contains(QPoint(0, 0)));
    EXPECT_FALSE(covered.contains(QPoint(300, 300))) << "the centre is not drawn from the picture";
    // 29 and 88 are half of 58 and 176, and the strip is 58 / 10 = 5 pixels wide with the fraction
    // dropped.
    EXPECT_EQ(pieces[4].source, QRect(29, 88, 5, 88)) << "the bottom edge stretches a tenth of the width";
}

TEST(SkinDialog, CornersAreCutByTheRegion) {
    const QRegion mask = RoundedRegion(645, 550, 12, 12);
    ASSERT_FALSE(mask.isEmpty());
    for (QPoint corner : {QPoint(0, 0), QPoint(644, 0), QPoint(0, 549), QPoint(644, 549)})
        EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
    // The 12 x 12 corner curve has ended by pixel 6 on each edge, while the corner pixels
    // themselves are cut off.
    EXPECT_TRUE(mask.contains(QPoint(6, 0)));
    EXPECT_TRUE(mask.contains(QPoint(0, 6)));
    EXPECT_TRUE(mask.contains(QPoint(300, 300)));
}

TEST(SkinDialog, ANewSizeOrCentreColourIsComposedAgain) {
    // A frame picture of four coloured quarters; the window is composed once per size.
    QPixmap frame(40, 40);
    {
        QPainter p(&frame);
        p.fillRect(0, 0, 20, 20, Qt::red);
        p.fillRect(20, 0, 20, 20, Qt::green);
        p.fillRect(0, 20, 20, 20, Qt::blue);
        p.fillRect(20, 20, 20, 20, Qt::yellow);
    }
    // Builds a dialog that has had no other size or colour when it is drawn, so its picture cannot
    // hold anything left from an earlier composition.
    const auto composedAt = [&](QSize size, QColor centre) {
        SkinDialog fresh;
        fresh.SetFramePicture(frame);
        fresh.SetCentreColour(centre);
        fresh.resize(size);
        return Render(fresh);
    };
    SkinDialog d;
    ASSERT_TRUE(d.SetFramePicture(frame));
    d.resize(120, 90);
    d.show();
    Pump(30);
    // d was given no centre colour, so this also fixes the default at (12, 14, 16).
    EXPECT_EQ(Render(d), composedAt(QSize(120, 90), QColor(12, 14, 16)));
    d.resize(200, 150);
    Pump(30);
    const QImage bigger = Render(d);
    EXPECT_EQ(bigger, composedAt(QSize(200, 150), QColor(12, 14, 16)));
    // At the earlier 120 x 90 this point lay outside the window, so the old composition could not
    // supply it.
    EXPECT_EQ(QColor(bigger.pixel(185, 140)), QColor(Qt::yellow)) << "the bottom-right piece moved with the size";
    // No resize follows, so the colour change alone must cause a new composition; (100, 75) is the
    // middle of the 200 x 150 window.
    d.SetCentreColour(QColor(1, 2, 3));
    EXPECT_EQ(QColor(Render(d).pixel(100, 75)), QColor(1, 2, 3));
}

TEST(SkinArtwork, EveryPictureExistsSharpAtTwiceTheSize) {
    for (const SkinPictureName& p : kSkinPictures) {
        const QPixmap one = LoadSkinPicture(p.id, 1.0);
        const QPixmap two = LoadSkinPicture(p.id, 2.0);
        ASSERT_FALSE(one.isNull()) << p.id;
        ASSERT_FALSE(two.isNull()) << p.id;
        EXPECT_EQ(two.devicePixelRatio(), 2.0);
        // size() counts device pixels, so the picture for ratio 2 must hold twice as many each way
        // and still cover the same area on screen.
        EXPECT_EQ(two.size(), one.size() * 2) << p.id;
    }
    struct Size {
        int id, w, h;
    };
    // The sizes the main window's layout and the sprite tables rely on.
    for (const Size s : {Size{215, 55, 14}, Size{216, 55, 14}, Size{217, 15, 14}, Size{218, 15, 14},
                         Size{277, 62, 9}, Size{276, 62, 9}, Size{275, 10, 9}, Size{278, 10, 9}, Size{363, 58, 176},
                         Size{320, 386, 112}}) {
        EXPECT_EQ(LoadSkinPicture(s.id, 1.0).size(), QSize(s.w, s.h)) << s.id;
    }
    for (int id : {200, 227, 230, 231, 236, 237, 282, 300, 245, 371, 281, 242, 306, 333, 308, 312, 316, 326}) {
        // An unmasked strip is cut into four frames of equal width, so a remainder would put the
        // cuts between the frames in the wrong place.
        const QPixmap strip = LoadSkinPicture(id, 1.0);
        EXPECT_EQ(strip.width() % 4, 0) << id;
        EXPECT_EQ(strip.height(), 28) << id << ": the bottom bar's buttons share one height";
    }
}

}  // namespace
}  // namespace kestrel::skin
