/*
 * Collects the settings for an evidence package, has it built on a worker thread and reports the
 * outcome. SetSource fills in the recording's part of the request, Start adds the form's fields
 * and launches the worker, and a timer calls Tick until the done flag is seen; Finish then joins
 * the worker and shows the result. The worker uses the request, summary and error members without
 * a lock, so the GUI thread must leave them alone until the join.
 */
#include "app/evidence_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "app/dialog_style.h"
#include "base/types.h"
#include "export/compressor.h"
#include "export/export_log.h"
#include "recording/block_time.h"
#include "recording/clock_correction.h"
#include "recording/time_text.h"

namespace kestrel::app {

EvidenceDialog::EvidenceDialog(QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Export Evidence"));
    ApplyDialogStyle(*this);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    source_ = new QLabel(this);
    source_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    range_ = new QLabel(this);
    form->addRow(QStringLiteral("Recording:"), source_);
    form->addRow(QStringLiteral("Range:"), range_);
    clock_ = new QLabel(this);
    form->addRow(QStringLiteral("Clock:"), clock_);
    auto* channelRow = new QHBoxLayout;
    for (int i = 0; i < 4; ++i) {
        channels_[static_cast<std::size_t>(i)] = new QCheckBox(QStringLiteral("CH%1").arg(i + 1), this);
        channels_[static_cast<std::size_t>(i)]->setChecked(true);
        channelRow->addWidget(channels_[static_cast<std::size_t>(i)]);
    }
    channelRow->addStretch();
    form->addRow(QStringLiteral("Channels:"), channelRow);
    case_ = new QLineEdit(this);
    operator_ = new QLineEdit(this);
    note_ = new QLineEdit(this);
    form->addRow(QStringLiteral("Case:"), case_);
    form->addRow(QStringLiteral("Operator:"), operator_);
    form->addRow(QStringLiteral("Note:"), note_);
    codec_ = new QComboBox(this);
    // Index 0 is the fallback when no compressor is named h264. Each item shows the description
    // and carries the name as its data, by which Start finds the compressor again.
    int preferred = 0;
    const auto& all = AvailableCompressors();
    for (std::size_t i = 0; i < all.size(); ++i) {
        codec_->addItem(QString::fromStdString(all[i].description), QString::fromStdString(all[i].name));
        if (all[i].name == "h264") preferred = static_cast<int>(i);
    }
    codec_->setCurrentIndex(preferred);
    form->addRow(QStringLiteral("Working copies:"), codec_);
    folder_ = new QLineEdit(this);
    folder_->setMinimumWidth(380);
    form->addRow(QStringLiteral("Package folder:"), folder_);
    layout->addLayout(form);
    progress_ = new QProgressBar(this);
    // In thousandths: Tick multiplies the packager's fraction by 1000, so 0.25 shows as 250.
    progress_->setRange(0, 1000);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    layout->addWidget(progress_);
    result_ = new QLabel(this);
    result_->setWordWrap(true);
    layout->addWidget(result_);
    files_ = new QListWidget(this);
    files_->setMinimumHeight(150);
    files_->hide();
    layout->addWidget(files_);
    auto* buttons = new QHBoxLayout;
    openFolderButton_ = new QPushButton(QStringLiteral("Open Folder"), this);
    openFolderButton_->hide();
    start_ = new QPushButton(QStringLiteral("Export"), this);
    start_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(openFolderButton_);
    buttons->addStretch();
    buttons->addWidget(start_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(start_, &QPushButton::clicked, this, [this] { Start(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(openFolderButton_, &QPushButton::clicked, this, [this] {
        const std::string folder = request_.out;
        if (openFolder_) openFolder_(folder);
        else QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    });
    timer_.setInterval(200);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
}

// A std::thread that is still joinable ends the program when destroyed, and the worker writes into
// members of this object. Cancelling first lets the wait end early.
EvidenceDialog::~EvidenceDialog() {
    packager_.Cancel();
    if (worker_.joinable()) worker_.join();
}

// A range counts only if to lies above from; otherwise the whole recording is taken and the mark
// times are dropped. Must not be called while a package is being made, as it rewrites the request
// given to the worker.
void EvidenceDialog::SetSource(const std::string& path, bool isDisk, int formatIndex, std::uint64_t from,
                               std::uint64_t to, std::optional<std::int64_t> markFrom,
                               std::optional<std::int64_t> markTo) {
    request_.source = path;
    request_.disk = isDisk;
    request_.formatIndex = formatIndex;
    source_->setText(QString::fromStdString(path));
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    request_.timeFrom = markFrom ? shown(*markFrom) : std::string();
    request_.timeTo = markTo ? shown(*markTo) : std::string();
    if (to > from) {
        request_.from = from;
        request_.to = to;
        // UINT64_MAX stands for an open end. Otherwise to is the byte after the range, so the last
        // block comes from to - 1: with from 0 and to two blocks in, the text says blocks 0 to 1.
        QString text = to == UINT64_MAX ? QStringLiteral("from the marks: block %1 to the end").arg(from / kBlockSize)
                                        : QStringLiteral("from the marks: blocks %1 to %2")
                                              .arg(from / kBlockSize)
                                              .arg((to - 1) / kBlockSize);
        if (markFrom || markTo) {
            text += QStringLiteral("\n%1 to %2")
                        .arg(markFrom ? QString::fromStdString(request_.timeFrom) : QStringLiteral("the start"))
                        .arg(markTo ? QString::fromStdString(request_.timeTo) : QStringLiteral("the end"));
        }
        range_->setText(text);
    } else {
        request_.from = 0;
        request_.to = UINT64_MAX;
        request_.timeFrom.clear();
        request_.timeTo.clear();
        range_->setText(QStringLiteral("the whole recording (no marks set)"));
    }
    // The correction kept for the recording (Clock Correction...) goes into the package, as into the AVI export.
    request_.clockCorrection = LoadClockCorrection(path);
    clock_->setText(request_.clockCorrection
                        ? QStringLiteral("recorder's clock %1 (the report gives the corrected times)")
                              .arg(QString::fromStdString(FormatClockOffset(*request_.clockCorrection)))
                        : QStringLiteral("recorder's clock (no correction kept)"));
    // A drive such as /dev/sdb gives the stem "sdb"; a file loses its directory and last
    // extension. The time, to the second, keeps packages of one recording apart. It is taken here,
    // not when the export starts.
    const QString stem = QString::fromStdString(std::filesystem::path(path).stem().string());
    const QString when = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    folder_->setText(QDir::homePath() + QStringLiteral("/Videos/Kestrel/Evidence/") + stem + QLatin1Char('-') + when);
}

// Cancel is left out, since it has to work while the inputs are locked.
void EvidenceDialog::SetInputsEnabled(bool on) {
    for (QCheckBox* c : channels_) c->setEnabled(on);
    for (QWidget* w : std::initializer_list<QWidget*>{case_, operator_, note_, codec_, folder_, start_}) w->setEnabled(on);
}

// What the worker needs is copied out of the widgets here, because widgets may not be touched from
// another thread. Without a source, or with a package under way, nothing happens.
void EvidenceDialog::Start() {
    if (running_ || request_.source.empty()) return;
    std::uint32_t mask = 0;
    // Bit 0 is CH1: CH1 and CH4 ticked give 1 + 8 = 9.
    for (int i = 0; i < 4; ++i) {
        if (channels_[static_cast<std::size_t>(i)]->isChecked()) mask |= 1u << i;
    }
    if (mask == 0) {
        result_->setText(QStringLiteral("Tick at least one channel."));
        return;
    }
    request_.channelMask = mask;
    request_.listed = true;
    // A name that is not found, or an empty list, falls back to handler 0 and the name
    // "uncompressed".
    const CompressorInfo* codec = FindCompressorByName(codec_->currentData().toString().toStdString());
    request_.handler = codec ? codec->handler : 0;
    request_.codecName = codec ? codec->name : "uncompressed";
    request_.caseText = case_->text().toStdString();
    request_.operatorName = operator_->text().toStdString();
    request_.note = note_->text().toStdString();
    request_.out = folder_->text().toStdString();
    SetInputsEnabled(false);
    files_->hide();
    openFolderButton_->hide();
    result_->setText(QStringLiteral("Making the package..."));
    running_ = true;
    // Cleared before the thread exists, or a fast worker's result could be overwritten.
    done_ = false;
    worker_ = std::thread([this] {
        // succeeded_ is a plain bool: it is written before the release store to done_, and the
        // acquire load in Tick makes it visible along with the summary and the error text.
        succeeded_ = packager_.Build(request_, &summary_, &error_);
        done_.store(true, std::memory_order_release);
    });
    timer_.start();
}

void EvidenceDialog::Tick() {
    if (!running_) return;
    progress_->setValue(static_cast<int>(packager_.Progress() * 1000));
    if (done_.load(std::memory_order_acquire)) Finish();
}

void EvidenceDialog::Finish() {
    timer_.stop();
    if (worker_.joinable()) worker_.join();
    running_ = false;
    // The inputs open again here for another try, whereas after a success they stay locked.
    if (!succeeded_) {
        progress_->setValue(0);
        result_->setText(QString::fromStdString(error_));
        SetInputsEnabled(true);
        cancel_->setText(QStringLiteral("Close"));
        return;
    }
    progress_->setValue(1000);
    // Every package gets its line in the export log, as from the command.
    std::string logError;
    // The output is logged as an absolute path with . and .. folded away, so the entry does not
    // depend on the working directory.
    const ExportLogEntry entry{"evidence", request_.source, summary_.rangeSha256,
                               std::filesystem::absolute(request_.out).lexically_normal().string(),
                               summary_.tagManifestSha256, request_.caseText, request_.operatorName};
    // A log that cannot be written does not undo the package: its error is only appended to the
    // result.
    const bool logged = AppendExportLog(logPath_.empty() ? ExportLogPath() : logPath_, entry, &logError);
    result_->setText(QStringLiteral("Package complete: %1 files in %2\nSHA-256 of the source's bytes: %3%4")
                         .arg(summary_.files.size())
                         .arg(QString::fromStdString(request_.out))
                         .arg(QString::fromStdString(summary_.rangeSha256))
                         .arg(logged ? QString()
                                     : QStringLiteral("\n") + QString::fromStdString(logError) +
                                           QStringLiteral(" (the package is whole)")));
    files_->clear();
    for (const EvidenceFile& f : summary_.files) {
        files_->addItem(QStringLiteral("%1  (%2 bytes)").arg(QString::fromStdString(f.path)).arg(f.bytes));
    }
    files_->show();
    openFolderButton_->show();
    cancel_->setText(QStringLiteral("Close"));
}

// With a build running this waits for the worker on the GUI thread and calls Finish itself, and
// the dialog stays open; a later call closes it. If the build succeeded before the cancel took
// hold, Finish reports the package as usual.
void EvidenceDialog::reject() {
    if (running_) {
        // Cancel ends the build; the dialog stays to say so once it has ended.
        packager_.Cancel();
        cancel_->setEnabled(false);
        result_->setText(QStringLiteral("Cancelling..."));
        if (worker_.joinable()) worker_.join();
        Finish();
        cancel_->setEnabled(true);
        return;
    }
    QDialog::reject();
}

void EvidenceDialog::closeEvent(QCloseEvent* event) {
    if (running_) {
        packager_.Cancel();
        if (worker_.joinable()) worker_.join();
        // Must be cleared before the base handler, which calls reject: with the flag still set,
        // reject would take its running branch and keep the dialog open.
        running_ = false;
        timer_.stop();
    }
    QDialog::closeEvent(event);
}

}  // namespace kestrel::app
