// A one-line text drawn without a background over whatever lies beneath it
// (the main window's title line). Long texts are shortened in the middle.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace kestrel::skin {

class TransparentLabel : public QWidget {
    Q_OBJECT
public:
    explicit TransparentLabel(QWidget* parent = nullptr);
    void SetText(const QString& text);
    QString Text() const { return text_; }
    void SetTextColour(const QColor& c);
    QColor TextColour() const { return textColour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor textColour_{Qt::white};
};

}  // namespace kestrel::skin
