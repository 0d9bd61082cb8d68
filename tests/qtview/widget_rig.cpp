/*
 * Drives a video window and its Qt widget for the tests. The constructor configures both and shows
 * the widget, Present hands the window a generated picture, and Shot reads back what was painted.
 * The bytes of each picture stay in the rig, so a test can compare the grab with what it
 * presented.
 */
#include "widget_rig.h"

#include <thread>

namespace kestrel::test {

// Sixteen slots allow channels 0 to 15; Present indexes them without a range check.
WidgetRig::WidgetRig(int width, int height, int channels, int split, bool useAccelerated) : pictures(16) {
    EnsureApp();
    window.SetUseDDraw(useAccelerated);
    window.SetChannelCount(channels);
    widget = std::make_unique<gui::VideoWidget>(window);
    widget->SetMessagePresenter([this](const QString& title, const QString& text) {
        messages << title + "|" + text;
    });
    widget->resize(width, height);
    window.SetSplit(split, 0);
    window.SetTextColour(0xFFFF80);
    window.SetOutlineColour(0);
    window.SetOsdFont(16, 0, 500, false, "Arial");
    widget->show();
    Settle();
}

WidgetRig::~WidgetRig() {
    // Members are destroyed in reverse order, so messages would go before the widget whose
    // presenter appends to it.
    widget.reset();
    Settle();
}

bool WidgetRig::Present(int channel, int width, int height, bool onWorker, const DateTime& stamp) {
    pictures[static_cast<std::size_t>(channel)] = BlockPicture(channel, width, height);
    const std::uint8_t* data = pictures[static_cast<std::size_t>(channel)].data();
    bool accepted = false;
    if (onWorker) {
        std::thread worker([&] { accepted = window.PresentFrame(channel, stamp, data, width, height); });
        // Joining first makes accepted readable here and keeps successive pictures in order.
        worker.join();
    } else {
        accepted = window.PresentFrame(channel, stamp, data, width, height);
    }
    return accepted;
}

QImage WidgetRig::Shot() {
    Settle();
    return widget->GrabPicture().convertToFormat(QImage::Format_RGB32);
}

void WidgetRig::Keep(const QImage& shot, const QString& name) {
    const QByteArray dir = qgetenv("KESTREL_QTVIEW_SHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromUtf8(dir));
    shot.save(QString::fromUtf8(dir) + "/" + name + ".png");
}

DateTime LabelStamp() {
    DateTime t;
    t.year = 2008;
    t.month = 3;
    t.day = 7;
    t.hour = 14;
    t.minute = 5;
    t.second = 9;
    return t;
}

}  // namespace kestrel::test
