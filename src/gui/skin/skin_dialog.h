// The base of the skinned main window: a frameless window whose border is
// painted from a frame picture (four corners and four stretched edges), whose
// corners are rounded by a window mask, and which can be dragged by any point
// of its client area.
#pragma once

#include <array>

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QRegion>
#include <QWidget>

namespace kestrel::skin {

// One piece of the frame: where it goes and where it comes from, in
// device-independent pixels of the window and of the frame picture.
struct FramePiece {
    QRect destination;
    QRect source;
};

// The eight pieces for a frame picture of W x H and a client area of w x h.
// The right and bottom pieces sit one pixel in from the edge.
std::array<FramePiece, 8> FramePieces(int W, int H, int w, int h);

// The window's region: a w x h rectangle with rounded corners of cornerWidth x cornerHeight.
QRegion RoundedRegion(int w, int h, int cornerWidth, int cornerHeight);

class SkinDialog : public QWidget {
    Q_OBJECT
public:
    explicit SkinDialog(QWidget* parent = nullptr);

    bool SetFrameBitmap(int pictureId);
    bool SetFramePicture(const QPixmap& frame);
    void SetDragByClient(bool on) { dragByClient_ = on; }
    void SetCornerRounding(int width, int height);
    // The colour of the window where the frame picture puts nothing.
    void SetCentreColour(const QColor& c) {
        centre_ = c;
        composed_ = QPixmap();
        update();
    }
    bool HasFrame() const { return !frame_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Starts moving the window as a press on a caption would.
    void StartWindowMove(const QPoint& globalPos);

private:
    void UpdateRegion();
    // The window's picture (centre colour and frame pieces) at its present size.
    const QPixmap& Composed();

    QPixmap frame_;
    // Built once per size: children that show the window beneath them repaint
    // small parts of it often, and each of those copies only its own rect.
    QPixmap composed_;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    bool dragByClient_ = true;
    int cornerWidth_ = 0;
    int cornerHeight_ = 0;
    QColor centre_{12, 14, 16};
    // A move done by hand where the platform cannot move windows itself.
    bool manualMove_ = false;
    QPoint moveOffset_;
};

}  // namespace kestrel::skin
