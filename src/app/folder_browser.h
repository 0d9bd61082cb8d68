// The folder browser of the option dialogs: a folder tree with an edit field
// above it. OK checks the typed folder, offers to create a missing one, and
// returns it; the check follows Linux paths (absolute, "/" between names).
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace kestrel::app {

enum FolderCheckResult : int {
    kFolderValid = 0,
    kFolderInvalid = 1,
    kFolderUncreatable = 2,
};

// Checks a folder path and, with create, makes every missing folder along it.
// Valid: "/" alone, or "/" followed by names separated by single "/", each
// name not empty, not beginning or ending with a tab, a space or ".", and
// free of control characters and of " * : < > ? \ |. A trailing "/" leaves
// an empty last name and is invalid. With create, a folder that still does
// not exist after its creation was tried gives kFolderUncreatable.
int CheckFolder(const std::string& path, bool create);

// The longest path the browser takes from its edit field.
inline constexpr int kMaxFolderPath = 4095;

class FolderBrowser : public QDialog {
    Q_OBJECT
public:
    // initialFolder empty: the current directory.
    FolderBrowser(const QString& initialFolder, QWidget* owner);

    // Runs the browser modally: the chosen folder, or nothing when cancelled.
    static std::optional<QString> Browse(const QString& initialFolder, QWidget* owner);

    QLineEdit* Edit() const { return edit_; }
    QTreeView* Tree() const { return tree_; }
    QPushButton* OkButton() const { return ok_; }
    QString Chosen() const { return chosen_; }
    // Selects a folder in the tree (as a click would).
    void SelectFolder(const QString& path);

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SelectionChanged();
    void Reveal();

    QFileSystemModel* model_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QString chosen_;
    QString revealing_;  // the folder kept in view while the tree loads
};

}  // namespace kestrel::app
