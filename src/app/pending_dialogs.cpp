// PLACEHOLDER, removed when the dialogs land: the dialog commands do nothing yet.
#include "app/main_dialog.h"

namespace kestrel::app {
void MainDialog::CmdConnect() {}
void MainDialog::CmdOptions() {}
void MainDialog::CmdNetworkOptions() {}
void MainDialog::CmdExportAvi() {}
}  // namespace kestrel::app
