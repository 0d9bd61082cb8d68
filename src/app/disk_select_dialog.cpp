/*
 * Lets the user pick one raw drive from a finished scan and says in a sentence why drives may be
 * missing. The dialog keeps the scan and makes one list row for each entry in the same order, so a
 * row number is also the index of its entry. The sentence comes from a plain function that sorts
 * the scan's errors and asks a replaceable lookup for the owning groups.
 */
#include "app/disk_select_dialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <set>
#include <sys/stat.h>

namespace kestrel::app {

namespace {

// Three paths give "a, b and c", two give "a and b", one stands alone, and none gives an empty
// string.
std::string JoinPaths(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += i + 1 == paths.size() ? " and " : ", ";
        text += paths[i];
    }
    return text;
}

// Draws an item's detail line under its text.
class DetailDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base class fills in the text first, then the detail goes behind a line separator within
    // the same item. Size hints pass through here too, which makes the row tall enough for both
    // lines.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString detail = index.data(kDetailRole).toString();
        if (!detail.isEmpty()) option->text += QChar::LineSeparator + detail;
    }
};

}  // namespace

// Gives an empty string when stat fails or the group id has no entry. The name is copied out at
// once because getgrgid returns storage that a later call may overwrite.
std::string GroupOwningPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const struct group* g = ::getgrgid(st.st_gid);
    return g && g->gr_name ? g->gr_name : std::string();
}

// Gives one reason only, in the order denied, failed, none found: a denied drive hides the mention
// of one that failed otherwise.
std::string DiskListNote(const DiskScan& scan, const GroupOfPath& groupOf) {
    std::vector<std::string> denied, failed;
    std::set<std::string> groups;
    int otherError = 0;
    for (const UnopenedDisk& d : scan.unopened) {
        if (d.error == EACCES || d.error == EPERM) {
            denied.push_back(d.devicePath);
            groups.insert(groupOf ? groupOf(d.devicePath) : std::string());
        } else {
            failed.push_back(d.devicePath);
            otherError = d.error;
        }
    }
    if (!denied.empty()) {
        const bool one = denied.size() == 1;
        std::string text = "You have no read access to " + JoinPaths(denied) + ": ";
        // A group is named only if it owns every denied drive, is known and is not root. Two
        // drives owned by "disk" leave one name in the set; "disk" and "cdrom" leave two, and the
        // general advice is given.
        if (groups.size() == 1 && !groups.begin()->empty() && *groups.begin() != "root")
            text += "ask to be added to the group \"" + *groups.begin() + "\" that owns " + (one ? "it" : "them") +
                    " (then log in again), or run the player as a user who may read " + (one ? "it." : "them.");
        else
            text += "ask for read permission on " + std::string(one ? "it" : "them") +
                    ", or run the player as a user who may read " + (one ? "it." : "them.");
        return text;
    }
    if (!failed.empty())
        return JoinPaths(failed) + (failed.size() == 1 ? " could not be opened (" : " could not be opened (last: ") +
               std::strerror(otherError) + ").";
    if (scan.disks.empty()) return "No drive was found.";
    return {};
}

DiskSelectDialog::DiskSelectDialog(DiskScan scan, QWidget* parent, const GroupOfPath& groupOf)
    : QDialog(parent), scan_(std::move(scan)) {
    setWindowTitle(QStringLiteral("Disk Select"));
    setStyleSheet(QStringLiteral(
        "QDialog { background: #1b1f24; } QLabel { color: #d6a85a; }"
        "QListWidget { background: #101317; color: #d6dce2; border: 1px solid #3a424b; padding: 2px; }"
        "QListWidget::item { padding: 3px 4px; }"
        "QListWidget::item:selected { background: #174067; color: #ffffff; }"
        "QPushButton { color: #d6dce2; background: #2a3037; border: 1px solid #3a424b;"
        " border-radius: 4px; padding: 4px 18px; min-width: 60px; }"
        "QPushButton:hover { background: #343b44; } QPushButton:default { border-color: #3fb5ff; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 12);
    layout->setSpacing(8);
    list_ = new QListWidget(this);
    list_->setItemDelegate(new DetailDelegate(list_));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    list_->setFont(mono);
    // Lines are formatted in columns: the list is as wide as the widest line.
    const QFontMetrics metrics(mono);
    int lineWidth = metrics.horizontalAdvance(QStringLiteral("DISK0  Removable    12345678 MB"));
    for (const DiskEntry& d : scan_.disks) {
        // Under the number, size and media: which drive it is (device path, model, serial).
        const QString detail = QStringLiteral("       ") + QString::fromStdString(DiskDetailLine(d));
        auto* item = new QListWidgetItem(QString::fromStdString(d.line), list_);
        item->setData(kDetailRole, detail);
        item->setToolTip(QString::fromStdString(DiskDetailLine(d)));
        lineWidth = std::max(lineWidth, metrics.horizontalAdvance(detail));
    }
    // Keeps a long model name from stretching the dialog: a 900 pixel line counts as 760, so the
    // list's minimum is 800.
    lineWidth = std::min(lineWidth, 760);
    list_->setMinimumWidth(lineWidth + 40);
    list_->setMinimumHeight(150);
    // Done before the connect below, so the handler does not run for it; index_ already starts at
    // 0.
    if (!scan_.disks.empty()) list_->setCurrentRow(0);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1 means no current item; the last valid row is then kept.
        if (row >= 0 && row < static_cast<int>(scan_.disks.size())) index_ = row;
    });
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    note_->setMaximumWidth(lineWidth + 40);
    const std::string note = DiskListNote(scan_, groupOf);
    note_->setText(QString::fromStdString(note));
    note_->setVisible(!note.empty());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    // Plain text buttons, as in the window's other dialogs.
    for (QAbstractButton* b : buttons->buttons()) b->setIcon(QIcon());
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(list_);
    layout->addWidget(note_);
    layout->addWidget(buttons);
}

// index_ is in range whenever the scan has entries, as it starts at 0 and changes only to checked
// rows. A path is given after a cancel too, so the dialog's result must be asked separately.
std::string DiskSelectDialog::ChosenPath() const {
    if (scan_.disks.empty()) return {};
    return scan_.disks[static_cast<std::size_t>(index_)].devicePath;
}

}  // namespace kestrel::app
