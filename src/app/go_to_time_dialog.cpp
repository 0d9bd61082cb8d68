/*
 * Asks for a moment within a recording and accepts it only if it can be parsed and lies between
 * the recording's first and last second. The constructor fills the field with the current time and
 * states the range; accept parses the text, then either stores the result in chosen_ and closes,
 * or shows the reason in a label and stays open. Typing hides that reason again.
 */
#include "app/go_to_time_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "app/dialog_style.h"
#include "recording/block_time.h"
#include "recording/time_text.h"

namespace kestrel::app {

namespace {
// Turns a time in seconds into text for the field, the range line and the refusal, so all three
// use the same form.
QString Shown(std::int64_t seconds) { return QString::fromStdString(FormatDateTime(ClockDateTime(seconds))); }
}  // namespace

GoToTimeDialog::GoToTimeDialog(std::int64_t earliest, std::int64_t latest, std::int64_t current, QWidget* owner)
    : QDialog(owner), earliest_(earliest), latest_(latest) {
    setWindowTitle(QStringLiteral("Go to Time"));
    auto* label = new QLabel(QStringLiteral("&Time:"), this);
    edit_ = new QLineEdit(Shown(current), this);
    edit_->setObjectName(QStringLiteral("time"));
    edit_->setMinimumWidth(220);
    edit_->selectAll();
    label->setBuddy(edit_);
    auto* range = new QLabel(QStringLiteral("The recording runs from %1 to %2.").arg(Shown(earliest), Shown(latest)), this);
    auto* forms = new QLabel(QStringLiteral("YYYY-MM-DD HH:MM:SS, HH:MM:SS on the first day, or +1h2m3s after the start"), this);
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("problem"));
    problem_->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the dialog starts without a gap for the
    // message.
    problem_->hide();
    go_ = new QPushButton(QStringLiteral("Go"), this);
    go_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(go_, &QPushButton::clicked, this, &GoToTimeDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &GoToTimeDialog::reject);
    // textEdited fires only for the user's own changes, not for setText.
    connect(edit_, &QLineEdit::textEdited, problem_, &QLabel::hide);

    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(edit_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(go_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(range);
    layout->addLayout(row);
    layout->addWidget(forms);
    layout->addWidget(problem_);
    layout->addLayout(buttons);
    // The dialog grows to show a problem whole.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    ApplyDialogStyle(*this);
    // The hint dimmed and the problem in the skin's red, from the dialog's own colours.
    QPalette dim = palette();
    dim.setColor(QPalette::WindowText, QColor(120, 128, 138));
    forms->setPalette(dim);
    QPalette red = palette();
    red.setColor(QPalette::WindowText, QColor(240, 120, 100));
    problem_->setPalette(red);
}

void GoToTimeDialog::accept() {
    std::string why;
    const std::string text = edit_->text().trimmed().toStdString();
    // earliest_ is the base for the forms that give no full date. On failure the result is empty
    // and the text in why is shown.
    const auto t = ParseTimePoint(text, earliest_, &why);
    QString problem;
    if (!t) problem = QString::fromStdString(why);
    else if (*t < earliest_ || *t > latest_)
        problem = QStringLiteral("%1 lies outside the recording.").arg(Shown(*t));
    if (!problem.isEmpty()) {
        problem_->setText(problem);
        problem_->show();
        edit_->setFocus();
        edit_->selectAll();
        return;
    }
    // Reached only with a parsed time inside the range, so a refused entry never changes chosen_.
    chosen_ = *t;
    QDialog::accept();
}

}  // namespace kestrel::app
