// A video window core with its Qt widget shown at a given size, and the
// messages the widget would have shown.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "gui/qt/video_widget.h"
#include "present/video_window.h"
#include "qt_harness.h"

namespace kestrel::test {

struct WidgetRig {
    WidgetRig(int width, int height, int channels, int split, bool useAccelerated);
    ~WidgetRig();

    // Presents channel's block picture (from another thread when onWorker).
    bool Present(int channel, int width = 640, int height = 224, bool onWorker = false,
                 const DateTime& stamp = DateTime{});
    // Grabs the widget after the posted repaints ran.
    QImage Shot();
    // Saves a shot as PNG under $KESTREL_QTVIEW_SHOTS, when it is set.
    static void Keep(const QImage& shot, const QString& name);

    VideoWindow window;
    std::unique_ptr<gui::VideoWidget> widget;
    QStringList messages;  // "title|text"
    std::vector<std::vector<std::uint8_t>> pictures;  // last presented per channel
};

// The stamp used for labels: 2008-03-07 14:05:09.
DateTime LabelStamp();

}  // namespace kestrel::test
