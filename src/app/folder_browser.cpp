/*
 * Runs a modal folder picker in which a tree and an edit field show one path, and checks or
 * creates the folder on OK. A tree selection flows through SelectionChanged into the edit field,
 * but typing doesn't move the tree, so accept reads only the edit field. The file system model
 * fills in asynchronously; revealing_ therefore remembers the start folder, and Reveal scrolls
 * back to it after each load until a press in the tree or typing clears it. CheckFolder works on
 * plain path strings and needs no dialog.
 */
#include "app/folder_browser.h"

#include <sys/stat.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <cerrno>

#include "app/dialog_style.h"
#include "app/quit_signals.h"
#include "base/message.h"

namespace kestrel::app {

namespace {

// Judges one path component byte by byte. The edge rule also refuses "." and "..", so a checked
// path can't step upwards.
bool ValidName(const std::string& name) {
    if (name.empty()) return false;
    const auto edge = [](char c) { return c == '\t' || c == ' ' || c == '.'; };
    if (edge(name.front()) || edge(name.back())) return false;
    for (const char c : name) {
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
        default: break;
        }
    }
    return true;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A failing stat, for
// whatever reason, gives false.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The format must contain "%s": without it find returns npos and replace throws. The path goes in
// as plain text, so percent signs inside it have no effect.
std::string Filled(const char* format, const QString& path) {
    std::string text = format;
    const std::size_t at = text.find("%s");
    text.replace(at, 2, path.toStdString());
    return text;
}

constexpr const char* kInvalid = "The folder:\n\n%s\n\nis invalid. Please reenter.";
constexpr const char* kMissing = "The folder:\n\n%s\n\ndoes not exist. Do you want the folder to be created?";
constexpr const char* kUncreatable = "The folder:\n\n%s\n\ncan not be created. Please double check.";

}  // namespace

int CheckFolder(const std::string& path, bool create) {
    if (path.empty() || path.front() != '/') return kFolderInvalid;
    if (path.size() == 1) return kFolderValid;  // the root always exists
    std::vector<std::string> names;
    std::size_t start = 1;
    // Splits after the leading slash: "/a/b" gives "a" and "b", while "/a/" gives "a" and an empty
    // name, which ValidName refuses.
    for (;;) {
        const std::size_t slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // All names are checked before the first mkdir, so an invalid path leaves nothing behind on
    // disk.
    for (const std::string& name : names)
        if (!ValidName(name)) return kFolderInvalid;
    if (!create) return kFolderValid;
    std::string folder;
    for (const std::string& name : names) {
        folder += "/" + name;
        // EEXIST is the normal result for the parents that are already there. It is also what
        // mkdir reports when a plain file has the name, hence the IsFolder test that follows.
        // Folders made before a later failure stay.
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return kFolderUncreatable;
        if (!IsFolder(folder)) return kFolderUncreatable;
    }
    return kFolderValid;
}

FolderBrowser::FolderBrowser(const QString& initialFolder, QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Find Folder"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    auto* prompt = new QLabel(QStringLiteral("Select Folder"), this);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("folder"));
    edit_->setFixedHeight(23);
    edit_->setMaxLength(kMaxFolderPath);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    model_->setRootPath(QStringLiteral("/"));
    tree_ = new QTreeView(this);
    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
    // Column 0 holds the name; the model's other columns are hidden so that only the folder tree
    // shows.
    for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
    tree_->setMinimumSize(320, 300);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(prompt);
    layout->addSpacing(4);
    layout->addWidget(edit_);
    layout->addSpacing(4);
    layout->addWidget(tree_, 1);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &FolderBrowser::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &FolderBrowser::reject);
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { SelectionChanged(); });
    // The tree fills in and sorts itself as the folders are read: the start folder is kept in
    // view until the user takes over.
    const auto reveal = [this] {
        // The zero timer puts the scroll off until the model has finished its signal and the view
        // has taken in the new rows. With this as context, a pending call is dropped if the dialog
        // is destroyed first.
        if (!revealing_.isEmpty()) QTimer::singleShot(0, this, [this] { Reveal(); });
    };
    connect(model_, &QFileSystemModel::directoryLoaded, this, reveal);
    connect(model_, &QAbstractItemModel::layoutChanged, this, reveal);
    connect(tree_, &QTreeView::pressed, this, [this] { revealing_.clear(); });
    connect(edit_, &QLineEdit::textEdited, this, [this] { revealing_.clear(); });
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& t) { ok_->setEnabled(!t.isEmpty()); });

    const QString initial = initialFolder.isEmpty() ? QDir::currentPath() : initialFolder;
    // A folder that does not exist yet selects its nearest existing parent
    // and stays in the edit field, so OK offers to create it.
    QString existing = initial;
    // Cuts one name per turn: if only /home exists, "/home/x/y" becomes "/home/x" and then
    // "/home". A relative path that is no folder ends as an empty string, and nothing is selected.
    while (!existing.isEmpty() && existing != QLatin1String("/") && !QFileInfo(existing).isDir()) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        existing = slash > 0 ? existing.left(slash) : (slash == 0 ? QStringLiteral("/") : QString());
    }
    if (!existing.isEmpty()) SelectFolder(existing);
    // Must follow SelectFolder, whose selection change writes the existing parent into the field.
    // setText doesn't emit textEdited, so revealing_ survives and the OK button has to be set by
    // hand.
    edit_->setText(initial);
    ok_->setEnabled(!initial.isEmpty());
    edit_->setFocus();
    ApplyDialogStyle(*this);
}

void FolderBrowser::SelectFolder(const QString& path) {
    const QModelIndex index = model_->index(path);
    if (!index.isValid()) return;
    // Every ancestor has to be expanded, or the row stays hidden inside a collapsed branch.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) tree_->expand(p);
    // Fires currentChanged, so SelectionChanged copies the path into the edit field and enables
    // OK.
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
    revealing_ = path;
}

// Repeats the selection and scrolling of SelectFolder for the remembered folder. It checks
// revealing_ again because the user may have pressed or typed between the timer's start and this
// call.
void FolderBrowser::Reveal() {
    if (revealing_.isEmpty()) return;
    const QModelIndex index = model_->index(revealing_);
    if (!index.isValid()) return;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) tree_->expand(p);
    if (tree_->currentIndex() != index) {
        const QSignalBlocker quiet(tree_->selectionModel());  // the edit field keeps what it shows
        tree_->setCurrentIndex(index);
    }
    tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void FolderBrowser::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Scrolling needs the tree's final size, which it has once the dialog is on screen.
    QTimer::singleShot(0, this, [this] { Reveal(); });
}

// Without a current row the path is empty, so the field is cleared and OK is disabled.
void FolderBrowser::SelectionChanged() {
    const QString path = model_->filePath(tree_->currentIndex());
    if (path.startsWith(QLatin1Char('/'))) {
        ok_->setEnabled(true);
        edit_->setText(path);
    } else {
        ok_->setEnabled(false);
        edit_->clear();
    }
}

void FolderBrowser::accept() {
    const QString text = edit_->text();
    const std::string path = text.toStdString();
    const auto stay = [this] {
        edit_->setFocus();
        edit_->selectAll();
    };
    // Without create this checks only the spelling; whether the folder exists is asked separately
    // below.
    if (CheckFolder(path, false) != kFolderValid) {
        ShowMessage(Filled(kInvalid, text));
        stay();
        return;
    }
    if (!IsFolder(path)) {
        if (!AskQuestion(Filled(kMissing, text))) {
            stay();
            return;
        }
        // If a plain file has this path, the user is still asked, and creation then ends here as
        // uncreatable.
        if (CheckFolder(path, true) != kFolderValid) {
            ShowMessage(Filled(kUncreatable, text));
            stay();
            return;
        }
    }
    // Set only once the folder is known to exist; every earlier return leaves the dialog open with
    // the text selected for correction.
    chosen_ = text;
    QDialog::accept();
}

std::optional<QString> FolderBrowser::Browse(const QString& initialFolder, QWidget* owner) {
    FolderBrowser browser(initialFolder, owner);
    // Any result other than Accepted gives nothing, so a caller can tell a cancel from a choice.
    if (ExecUnlessQuitting(browser) != QDialog::Accepted) return std::nullopt;
    return browser.Chosen();
}

}  // namespace kestrel::app
