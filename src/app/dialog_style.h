// The look of the player's dialogs: the graphite colours of the main window
// on Qt's own widgets, in Liberation Sans.
#pragma once

class QWidget;

namespace kestrel::app {

void ApplyDialogStyle(QWidget& dialog);

}  // namespace kestrel::app
