/*
 * Registers a googletest environment that holds one QApplication from before the first test until
 * after the last, with helpers that run its event loop and draw widgets into images.
 */
#include "app/qt_environment.h"

#include <QApplication>
#include <QPainter>
#include <QThread>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

#include "support/test_support.h"

namespace kestrel::test {

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt reads this when the QApplication is constructed, so it has to be set first.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // The time indexes the window builds go to a cache of the tests' own.
        static TempDir cache;
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        // QApplication keeps referring to argc and argv while it lives, so they must outlast
        // SetUp.
        static int argc = 1;
        static char name[] = "test_app";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// The initialiser registers the environment before the tests run; googletest then owns and deletes
// it.
[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void Pump(int ms) {
    // The condition never holds, so only the time limit ends the loop.
    PumpUntil([] { return false; }, ms);
}

QPixmap SolidPicture(int w, int h, QColor c) {
    QPixmap p(w, h);
    p.fill(c);
    return p;
}

QImage Render(QWidget& w) {
    QImage img(w.size(), QImage::Format_ARGB32);
    // A new QImage is uninitialised, and DrawChildren alone leaves out the widget's window
    // background.
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

void SaveShot(QWidget& w, const std::string& name) {
    const char* dir = std::getenv("KESTREL_SHOT_DIR");
    if (!dir || !*dir) return;
    Render(w).save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

}  // namespace kestrel::test
