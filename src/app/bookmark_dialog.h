// The bookmarks' dialogs: the note of a new bookmark, and the list of a
// recording's bookmarks (double-click jumps to one, Delete removes it).
#pragma once

#include <QDialog>
#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

#include "recording/recording_notes.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace kestrel::app {

class BookmarkNoteDialog : public QDialog {
    Q_OBJECT
public:
    // where: the time and channel shown, e.g. "2026-03-05 14:32:10  CH2".
    BookmarkNoteDialog(const QString& where, QWidget* owner);
    QString Note() const;
    QLineEdit* NoteEdit() const { return note_; }

private:
    QLineEdit* note_ = nullptr;
};

// "YYYY-MM-DD HH:MM:SS  CHn  note" of a bookmark on the recorder's clock.
QString BookmarkText(const Bookmark& bookmark);

class BookmarksDialog : public QDialog {
    Q_OBJECT
public:
    using Action = std::function<void(std::size_t index)>;
    // jump: the window goes to bookmark index (the dialog closes); remove: it is deleted.
    BookmarksDialog(const std::vector<Bookmark>& bookmarks, Action jump, Action remove, QWidget* owner);
    QListWidget* List() const { return list_; }
    QPushButton* DeleteButton() const { return delete_; }
    // What the list shows now.
    void Fill(const std::vector<Bookmark>& bookmarks);

private:
    QListWidget* list_ = nullptr;
    QPushButton* delete_ = nullptr;
    Action jump_, remove_;
};

}  // namespace kestrel::app
