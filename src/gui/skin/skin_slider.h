// A slider drawn from a track picture and a thumb picture, each with an
// optional "active" variant: the active track covers the part before the
// thumb, the active thumb shows while dragging. Movement reaches the owner as
// two queued signals, so the owner handles them after the slider's own handling.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace kestrel::skin {

class SkinSlider : public QWidget {
    Q_OBJECT
public:
    explicit SkinSlider(QWidget* parent = nullptr, int id = 0);

    // Id 0 for the normal picture removes all pictures of that kind (true).
    // A normal picture that fails to load gives false; so does an active one,
    // which also releases the normal one. With masked, the key colour (or, for
    // kKeyFromPixel, the colour at (keyX, keyY)) becomes transparent.
    bool SetTrackBitmaps(int normalId, int activeId, bool masked, QRgb key, int keyX = 0, int keyY = 0);
    bool SetThumbBitmaps(int normalId, int activeId, bool masked, QRgb key, int keyX = 0, int keyY = 0);
    // The same with pictures already loaded (a null active picture: none).
    bool SetTrackPictures(const QPixmap& normal, const QPixmap& active, bool masked, QRgb key, int keyX = 0,
                          int keyY = 0);
    bool SetThumbPictures(const QPixmap& normal, const QPixmap& active, bool masked, QRgb key, int keyX = 0,
                          int keyY = 0);

    void SetShowFocus(bool on, bool redraw);
    void SetMargins(int left, int top, int right, int bottom);
    // The position is not clamped to the new range.
    void SetRange(int min, int max, bool redraw);
    void SetPos(int pos);  // clamped to [min, max]
    int GetPos() const { return pos_; }
    int GetMin() const { return min_; }
    int GetMax() const { return max_; }
    void SetPage(int page) { page_ = page; }
    void SetTooltip(const QString& text);
    void SetTooltipText(const QString& text);
    // Shows marks on the track: the stretch between them (when to > from) and
    // a tick at each mark set; kNoMark for a mark that is not set.
    static constexpr int kNoMark = -1;
    void SetMarks(int from, int to);
    int MarkFrom() const { return markFrom_; }
    int MarkTo() const { return markTo_; }
    void SetFillMode(bool on) { fillMode_ = on; update(); }
    void SetVertical(bool on) { vertical_ = on; update(); }

    int Id() const { return id_; }
    bool IsDragging() const { return dragging_; }
    // The geometry, in widget coordinates along the track.
    int PosToPixel(int pos) const;
    int PixelToPos(int pixel) const;
    int ThumbWidth() const { return thumbWidth_; }
    int ThumbHeight() const { return thumbHeight_; }

signals:
    // During a drag, each time the thumb moves to a new pixel.
    void sliderTrack(int id, int pos);
    // When the left button is released, and after each navigation key.
    void sliderSet(int id, int pos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void PostTrack();
    void PostSet();
    void DragTo(int pointer);
    int Width() const;
    // The part of the slider that changes when the thumb moves between two pixels.
    QRect MovedSpan(int from, int to) const;

    int id_ = 0;
    bool fillMode_ = false;
    bool vertical_ = false;
    int max_ = 100;
    int min_ = 0;
    int pos_ = 0;
    int page_ = 20;
    int width_ = 0;
    int height_ = 0;
    int thumbWidth_ = 0;
    int thumbHeight_ = 0;
    int marginLeft_ = 0;
    int marginRight_ = 0;
    int marginTop_ = 0;
    int marginBottom_ = 0;
    int grabOffset_ = 0;
    int markFrom_ = kNoMark;
    int markTo_ = kNoMark;
    bool dragging_ = false;
    bool focused_ = false;
    bool showFocus_ = true;
    bool trackLoaded_ = false;
    bool thumbLoaded_ = false;
    bool trackMasked_ = false;
    bool thumbMasked_ = false;
    QPixmap track_;
    QPixmap activeTrack_;
    // The off-screen picture of the last paint, reused by the next.
    QPixmap buffer_;
    QPixmap thumb_;
    QPixmap activeThumb_;
};

}  // namespace kestrel::skin
