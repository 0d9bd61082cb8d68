// The status strip of the main window. In the client layout it shows the
// connection-status picture and the channel indicators; in the player layout
// the playback-state icon and two texts. Its pictures come from one sprite
// sheet of 16-pixel rows.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace kestrel::skin {

class StatusPanel : public QWidget {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);

    // Loads the sprite sheet through the colour mapping (colour A, colour B and
    // black become colourA, colourB and the background). False when missing.
    bool SetPanelBitmap(int pictureId);
    bool SetPanelPicture(const QPixmap& sheet);
    void SetTexts(const QString& text1, const QString& text2);
    QString Text1() const { return text1_; }
    QString Text2() const { return text2_; }
    // Which clock the times are on, drawn at the panel's right end; "" for none.
    void SetClockText(const QString& text);
    QString ClockText() const { return clockText_; }

    // The owner sets these and repaints the panel.
    int panelMode = 2;  // 2: client layout; any other value: player layout
    int linkState = 0;
    int playState = 0;
    QColor colourA{63, 181, 255};
    QColor colourB{23, 64, 103};
    QColor background{0, 0, 0};
    QColor textColour{0, 255, 0};
    QFont font;

    // The sprite-sheet row of the playback-state icon for a state.
    static int IconRow(int playState);
    // The row of the connection-status picture for a status; statuses without
    // their own row show row 0.
    int LinkRow(int status) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void DrawSprite(QPainter& p, int sx, int row, int width, int dx, int dy);

    QPixmap sheet_;
    int rows_ = 0;
    QString text1_;
    QString text2_;
    QString clockText_;
};

}  // namespace kestrel::skin
