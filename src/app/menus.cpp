// The two context menus built from their item lists, refreshed by the
// command rules each time one opens or an item is highlighted.
#include <QAction>
#include <QMenu>

#include "app/commands.h"
#include "app/main_dialog.h"

namespace kestrel::app {

namespace {

// The skin's graphite and accent colours, so the menus belong to the window.
constexpr const char* kMenuStyle =
    "QMenu { background: #1f2329; color: #d6dce2; border: 1px solid #3a424b; padding: 4px 0; }"
    "QMenu::item { padding: 4px 28px 4px 26px; }"
    "QMenu::item:selected { background: #174067; color: #ffffff; }"
    "QMenu::item:disabled { color: #5b646e; }"
    "QMenu::separator { height: 1px; background: #3a424b; margin: 4px 8px; }"
    ;

}  // namespace

QMenu* MainDialog::BuildMenu(const std::vector<MenuItem>& items, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setStyleSheet(QString::fromLatin1(kMenuStyle));
    for (const MenuItem& item : items) {
        if (!item.label) {
            menu->addSeparator();
        } else if (item.id == 0) {
            QMenu* sub = BuildMenu(item.items, menu);
            sub->setTitle(QString::fromLatin1(item.label));
            menu->addMenu(sub);
        } else {
            QAction* action = menu->addAction(QString::fromLatin1(item.label));
            action->setData(item.id);
            action->setCheckable(HasCheckRule(item.id));
            // Offered once a recording has the channels for them (RefreshMenu).
            if (item.id == kIdSplit9 || item.id == kIdSplit16) action->setVisible(false);
            const int id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { RunCommand(id); });
        }
    }
    // A menu about to open refreshes its own items; a highlighted item refreshes them all.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { RefreshMenu(menu, GatherCommandInputs()); });
    connect(menu, &QMenu::hovered, this, [this] { UpdateCommandStates(); });
    return menu;
}

void MainDialog::BuildMenus() {
    playerMenu_ = BuildMenu(PlayerMenuItems(), this);
    clientMenu_ = BuildMenu(ClientMenuItems(), this);
    playerMenu_->setObjectName(QStringLiteral("Player(9ch)"));
    clientMenu_->setObjectName(QStringLiteral("Viewer(Net)"));
}

void MainDialog::RefreshMenu(QMenu* menu, const CommandInputs& in) {
    for (QAction* action : menu->actions()) {
        if (QMenu* sub = action->menu()) {
            RefreshMenu(sub, in);
            continue;
        }
        if (action->isSeparator()) continue;
        const int id = action->data().toInt();
        const CommandState s = EvaluateCommand(id, in);
        if (action->isEnabled() != s.enabled) action->setEnabled(s.enabled);
        if (action->isChecked() != s.checked) action->setChecked(s.checked);
        // The splits a recording cannot fill are not offered at all.
        if (id == kIdSplit9 || id == kIdSplit16) action->setVisible(s.enabled);
        if (id == kIdConnect) {
            // The menu follows the worker thread; the button follows the connect command.
            // (In Player mode the thread plays a recording and nothing is connected.)
            const bool connected = mode_ == kModeClient && engine_->HasThread();
            const QString text = QString::fromLatin1(connected ? kDisconnectLabel : kConnectLabel);
            if (action->text() != text) action->setText(text);
        }
    }
}

QMenu* MainDialog::ContextMenu(int mode) const { return mode == kModePlayer ? playerMenu_ : clientMenu_; }

void MainDialog::ShowContextMenu(const QPoint& globalPos) {
    QMenu* menu = ContextMenu(mode_);
    if (!menu) return;
    menuPosition_ = globalPos;
    menu->popup(globalPos);
}

}  // namespace kestrel::app
