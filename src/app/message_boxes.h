// The player's message path: messages become warning boxes and questions
// Yes/No boxes on the GUI thread, until a quit is asked; from then on
// messages go to stderr and questions are answered No without a box.
#pragma once

namespace kestrel::app {

// Installs both handlers of base/message.h; UninstallMessageBoxes restores none.
void InstallMessageBoxes();
void UninstallMessageBoxes();

}  // namespace kestrel::app
