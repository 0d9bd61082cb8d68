/*
 * Lets the user enter, change or remove a clock offset, and words such an offset for display.
 * result_ starts as the correction passed in, so Cancel leaves it unchanged. OK goes through
 * accept(), which parses the field, while Remove clears result_ and closes without reading the
 * field. An empty field, an offset of zero and Remove all end as no value, so the caller has one
 * form of "no correction" to handle.
 */
#include "app/clock_correction_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialog_style.h"
#include "base/message.h"
#include "recording/time_text.h"

namespace kestrel::app {

QString ClockLabelText(std::optional<std::int64_t> correction) {
    QString text = QStringLiteral("Recorder clock");
    if (correction) text += QLatin1Char(' ') + QString::fromStdString(FormatClockOffset(*correction));
    return text;
}

ClockCorrectionDialog::ClockCorrectionDialog(const QString& name, std::optional<std::int64_t> current,
                                             QWidget* owner)
    : QDialog(owner), result_(current) {
    setWindowTitle(QStringLiteral("Clock Correction"));
    auto* about = new QLabel(QStringLiteral("How far the recorder's clock was off in\n%1").arg(name), this);
    about->setWordWrap(true);
    auto* label = new QLabel(QStringLiteral("Correction:"), this);
    offset_ = new QLineEdit(this);
    offset_->setObjectName(QStringLiteral("ClockOffset"));
    offset_->setPlaceholderText(QStringLiteral("+00:00:00"));
    offset_->setMaximumWidth(120);
    if (current) offset_->setText(QString::fromStdString(FormatClockOffset(*current)));
    auto* hint = new QLabel(QStringLiteral("added to the recorder's time (+HH:MM:SS or -HH:MM:SS)"), this);
    hint->setForegroundRole(QPalette::PlaceholderText);
    remove_ = new QPushButton(QStringLiteral("Remove"), this);
    remove_->setEnabled(current.has_value());
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    // As the default button, OK also answers the Enter key pressed in the field.
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->addWidget(label, 0, 0);
    grid->addWidget(offset_, 0, 1);
    grid->addWidget(hint, 1, 1);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->addWidget(about);
    layout->addSpacing(4);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    setMinimumWidth(360);

    connect(ok_, &QPushButton::clicked, this, &ClockCorrectionDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &ClockCorrectionDialog::reject);
    connect(remove_, &QPushButton::clicked, this, [this] {
        // The base class's accept is called on purpose: the override would read the field again
        // and bring back the correction still written there.
        result_.reset();
        QDialog::accept();
    });
    offset_->setFocus();
    ApplyDialogStyle(*this);
    setAutoFillBackground(true);  // the dark window colour also where it is drawn off screen
}

void ClockCorrectionDialog::accept() {
    const std::string text = offset_->text().trimmed().toStdString();
    // An empty field is no correction.
    if (text.empty()) {
        result_.reset();
        QDialog::accept();
        return;
    }
    const auto offset = ParseClockOffset(text, nullptr);
    // Refused text keeps the dialog open, because the base accept is not reached, and result_
    // keeps its value. The text is selected so that typing replaces it.
    if (!offset) {
        ShowMessage("Please enter a correction like +00:01:23 or -01:00:00.");
        offset_->setFocus();
        offset_->selectAll();
        return;
    }
    // A shift of 0 seconds is stored as no value, so a value in result_ set here is a real shift.
    if (*offset == 0) result_.reset();
    else result_ = *offset;
    QDialog::accept();
}

}  // namespace kestrel::app
