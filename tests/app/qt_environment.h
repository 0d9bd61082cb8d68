// The application object every window test needs, on Qt's offscreen platform
// unless QT_QPA_PLATFORM says otherwise; SDL plays into its dummy driver.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <string>

namespace kestrel::test {

// Processes events for ms milliseconds (or until done() holds); true when done held.
template <class Done>
bool PumpUntil(Done done, int ms);
void Pump(int ms);

// A w x h picture of one colour.
QPixmap SolidPicture(int w, int h, QColor c);
// What the widget shows (rendered off screen), at device-pixel ratio 1.
QImage Render(QWidget& w);
// Saves Render(w) as <name>.png in the folder KESTREL_SHOT_DIR names, when it is set:
// the pictures a developer looks at; the tests do not read them back.
void SaveShot(QWidget& w, const std::string& name);

}  // namespace kestrel::test

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kestrel::test {
template <class Done>
bool PumpUntil(Done done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
}  // namespace kestrel::test
