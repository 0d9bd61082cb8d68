// A button drawn from a horizontal strip of equally wide frames: 0 normal,
// 1 pressed or checked, 2 hover, 3 disabled, and optionally 4 a mask (white
// keeps what lies beneath). It tracks hover, behaves as a push button, a
// check box or a radio button, and carries a tool tip.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <vector>

namespace kestrel::skin {

class SkinButton : public QAbstractButton {
    Q_OBJECT
public:
    enum Kind { PushButton = 0, CheckBox = 2, RadioButton = 4 };

    explicit SkinButton(QWidget* parent = nullptr, int id = 0);

    // Loads the strip of picture id (":/skin") and resizes the button to one
    // frame. False when the picture cannot be loaded (the button keeps its size).
    bool SetSkin(int pictureId, bool edge, int inset, bool masked);
    // The same with a picture already loaded.
    bool SetSkin(const QPixmap& strip, bool edge, int inset, bool masked);
    // An empty text leaves the button without a tool tip.
    void SetTooltip(const QString& text);

    void SetKind(Kind kind);
    Kind GetKind() const { return kind_; }
    // Radio buttons with the same group number under one parent clear each other.
    void SetGroup(int group) { group_ = group; }
    int GetGroup() const { return group_; }
    void SetCheck(bool on);
    bool GetCheck() const { return checked_; }
    void SetTextColour(const QColor& c) { textColour_ = c; update(); }

    int Id() const { return id_; }
    int FrameWidth() const { return frameWidth_; }
    int FrameHeight() const { return frameHeight_; }
    bool IsHovering() const { return hovering_; }
    bool IsHeld() const { return held_; }
    // The frame the next paint draws.
    int CurrentFrame() const;

signals:
    // A left double-click (the window-icon button closes the program with it).
    void doubleClicked();

public slots:
    // Another radio button of the group was set; serial tells when. A clear
    // older than this button's own last set is stale and ignored.
    void RadioClear(quint64 serial);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ToggleByUser();

    int id_ = 0;
    std::vector<QPixmap> frames_;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    bool masked_ = false;
    bool edge_ = false;
    int inset_ = 0;
    QColor textColour_;
    Kind kind_ = PushButton;
    int group_ = 0;
    bool checked_ = false;
    bool hovering_ = false;
    bool held_ = false;
    quint64 checkSerial_ = 0;
};

}  // namespace kestrel::skin
