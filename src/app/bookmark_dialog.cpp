/*
 * Builds a prompt for the note of one bookmark and a list of all bookmarks, along with the text
 * each list row shows. The list dialog keeps no bookmarks of its own: its rows mirror the caller's
 * vector by position, and a row number is what goes back through the jump and remove callbacks.
 * Both sides must therefore keep the same order.
 */
#include "app/bookmark_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialog_style.h"
#include "recording/block_time.h"
#include "recording/time_text.h"

namespace kestrel::app {

BookmarkNoteDialog::BookmarkNoteDialog(const QString& where, QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Add Bookmark"));
    auto* at = new QLabel(where, this);
    auto* label = new QLabel(QStringLiteral("&Note:"), this);
    note_ = new QLineEdit(this);
    note_->setObjectName(QStringLiteral("note"));
    note_->setMinimumWidth(260);
    note_->setMaxLength(200);
    label->setBuddy(note_);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(add, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(note_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(add);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(at);
    layout->addLayout(row);
    layout->addLayout(buttons);
    // The dialog is held at the size its layout asks for, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    ApplyDialogStyle(*this);
}

// Blanks at both ends are dropped, so a note made of spaces only comes back as an empty string.
QString BookmarkNoteDialog::Note() const { return note_->text().trimmed(); }

QString BookmarkText(const Bookmark& b) {
    QString text = QStringLiteral("%1  CH%2").arg(QString::fromStdString(FormatDateTime(ClockDateTime(b.time))))
                       .arg(b.channel + 1);
    // The note is appended instead of going through arg(), so a "%1" typed by the user stays as it
    // was typed.
    if (!b.note.empty()) text += QStringLiteral("  ") + QString::fromStdString(b.note);
    return text;
}

BookmarksDialog::BookmarksDialog(const std::vector<Bookmark>& bookmarks, Action jump, Action remove, QWidget* owner)
    : QDialog(owner), jump_(std::move(jump)), remove_(std::move(remove)) {
    setWindowTitle(QStringLiteral("Bookmarks"));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("bookmarks"));
    list_->setMinimumSize(380, 200);
    auto* go = new QPushButton(QStringLiteral("Go"), this);
    delete_ = new QPushButton(QStringLiteral("Delete"), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    const auto chosen = [this]() -> int { return list_->currentRow(); };
    // With no current row (-1, as in an empty list) the dialog stays open and nothing is called.
    // Otherwise the jump runs first and the dialog closes after it.
    const auto goTo = [this, chosen] {
        if (chosen() < 0) return;
        jump_(static_cast<std::size_t>(chosen()));
        accept();
    };
    connect(list_, &QListWidget::itemDoubleClicked, this, goTo);
    connect(go, &QPushButton::clicked, this, goTo);
    connect(delete_, &QPushButton::clicked, this, [this, chosen] {
        const int row = chosen();
        if (row < 0) return;
        // The caller is told while the row number still fits its own list. Later rows then move up
        // by one, so the caller has to close the gap in the same way. takeItem gives up ownership,
        // hence the delete.
        remove_(static_cast<std::size_t>(row));
        delete list_->takeItem(row);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    buttons->addWidget(go);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    Fill(bookmarks);
    ApplyDialogStyle(*this);
}

void BookmarksDialog::Fill(const std::vector<Bookmark>& bookmarks) {
    list_->clear();
    for (const Bookmark& b : bookmarks) list_->addItem(BookmarkText(b));
    // A first row is chosen at once so that Go and Delete have something to act on.
    if (!bookmarks.empty()) list_->setCurrentRow(0);
}

}  // namespace kestrel::app
