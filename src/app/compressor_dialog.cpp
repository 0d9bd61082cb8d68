/*
 * Shows a modal form with one combo box of compressors, in which each entry carries its handler
 * code, so the caller's current handler selects the starting row and the row left selected on OK
 * becomes the new options.
 */
#include "app/compressor_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "app/dialog_style.h"
#include "app/quit_signals.h"

namespace kestrel::app {

CompressorDialog::CompressorDialog(std::uint32_t handler, QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Video Compression"));
    list_ = new QComboBox(this);
    list_->setMinimumWidth(240);
    const auto& all = AvailableCompressors();
    // The handler is stored as the entry's user data; the preselection below and Chosen() both
    // rely on it, so the description is only for display.
    for (const CompressorInfo& c : all) list_->addItem(QString::fromStdString(c.description), c.handler);
    const CompressorInfo* current = FindCompressor(handler);
    list_->setCurrentIndex(current ? list_->findData(current->handler) : 0);
    // Created without a parent; addLayout() below hands it to the dialog's layout, which then owns
    // it.
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Compressor:"), list_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->addLayout(form);
    layout->addSpacing(6);
    layout->addWidget(buttons);
    ApplyDialogStyle(*this);
}

CompressorOptions CompressorDialog::Chosen() const {
    // Only the handler comes from the list; every other field keeps its Uncompressed() value,
    // whatever options the caller held before.
    CompressorOptions o = CompressorOptions::Uncompressed();
    o.handler = list_->currentData().toUInt();
    return o;
}

bool ChooseCompressorDialog(QWidget* owner, CompressorOptions& options) {
    CompressorDialog dialog(options.handler, owner);
    // Any result but Accepted returns before options is written, so the caller's earlier choice
    // survives a cancel.
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return false;
    options = dialog.Chosen();
    return true;
}

}  // namespace kestrel::app
