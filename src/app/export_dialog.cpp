/*
 * Exports the ticked channels of a recording to AVI files, one for each channel, with a live
 * picture and progress. Start opens the input and scans it on a thread; a timer calls Tick, which
 * sees the scan end and has ScanFinished start the job's own thread, then sees the job end and
 * calls Finish. The flags scanning_, exporting_ and finished_ mark the stage: exporting_ stays set
 * once the job runs, and finished_ is set by Tick or EndEarly, whichever comes first. Closing the
 * dialog runs EndEarly, which decides what becomes of the files.
 */
#include "app/export_dialog.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "recording/clock_correction.h"
#include "app/compressor_dialog.h"
#include "app/evidence_dialog.h"
#include "app/dialog_style.h"
#include "base/message.h"
#include "base/types.h"
#include "export/channel_survey.h"
#include "export/digest.h"
#include "export/export_log.h"

namespace kestrel::app {

ExportPreview::ExportPreview(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(2);
    setMinimumSize(324, 228);
    setAutoFillBackground(false);
}

// May be called off the GUI thread: the picture changes under the lock and the repaint is queued
// to the widget's own thread. A null frame or an empty size is ignored, which leaves the last
// picture up.
void ExportPreview::Show(const std::uint8_t* frame, int w, int h) {
    if (!frame || w <= 0 || h <= 0) return;
    {
        std::lock_guard g(lock_);
        // Allocated again only when the frame size changes, not per frame.
        if (picture_.width() != w || picture_.height() != h) picture_ = QImage(w, h, QImage::Format_BGR888);
        const std::size_t row = static_cast<std::size_t>(w) * 3;
        for (int y = 0; y < h; ++y)  // the frame is stored bottom-up
            std::memcpy(picture_.scanLine(y), frame + static_cast<std::size_t>(h - 1 - y) * row, row);
    }
    shown_.fetch_add(1, std::memory_order_relaxed);
    // Frames can arrive faster than they are painted. Only the frame that turns the flag from
    // false to true queues a call, so many frames can share one repaint.
    if (!repaintPending_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before update, so that a frame arriving from now on queues a repaint of
                // its own.
                repaintPending_ = false;
                update();
            },
            Qt::QueuedConnection);
    }
}

QImage ExportPreview::Latest() const {
    std::lock_guard g(lock_);
    return picture_.copy();
}

// The inner block ends the painter before the base class draws the border, since QFrame opens its
// own painter on the widget. The lock is held while drawing, so Show cannot replace rows halfway
// through the picture.
void ExportPreview::paintEvent(QPaintEvent* event) {
    {
        QPainter p(this);
        const QRect inside = contentsRect();
        p.fillRect(inside, Qt::black);
        std::lock_guard g(lock_);
        if (!picture_.isNull()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(inside, picture_);
        }
    }
    QFrame::paintEvent(event);
}

namespace {

// Push buttons in a dialog are auto-default unless told otherwise: with the focus on Browse, Enter
// would press it in place of OK.
QPushButton* Button(const char* text, QWidget* parent) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setAutoDefault(false);
    return b;
}

QLabel* Caption(const char* text, QWidget* buddy, QWidget* parent) {
    auto* l = new QLabel(QString::fromLatin1(text), parent);
    l->setBuddy(buddy);
    return l;
}

// The name of the compressor the writers use now.
std::string CurrentCompressorName() {
    // A cancelled choice leaves uncompressed frames, and the field says so.
    const CompressorInfo* info = FindCompressor(GlobalCompressorOptions().handler);
    return info ? info->description : ChannelAviWriter::CompressorName();
}

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

ExportDialog::ExportDialog(QWidget* owner) : QDialog(owner), job_(std::make_unique<ExportJob>()) {
    setWindowTitle(QStringLiteral("Export To AVI"));
    chooser_ = [this](CompressorOptions& o) { return ChooseCompressorDialog(this, o); };
    openFolder_ = [](const std::string& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    };

    auto* channelRow = new QHBoxLayout;
    auto* channelCaption = new QLabel(QStringLiteral("&Export Channel"), this);
    channelRow->addWidget(channelCaption, 0, Qt::AlignTop);
    // Eight to a row: the channels of a 16-channel recording in two rows under each other.
    auto* channelGrid = new QGridLayout;
    channelGrid->setHorizontalSpacing(10);
    channelGrid->setVerticalSpacing(4);
    // The boxes are all made at once and the surplus hidden, so OfferChannelsOf only changes
    // visibility. Box 9 has i = 8 and lands in row 1, column 0.
    for (int i = 0; i < 16; ++i) {
        channels_[i] = new QCheckBox(QString::number(i + 1), this);
        channels_[i]->setObjectName(QStringLiteral("channel%1").arg(i + 1));
        channels_[i]->setChecked(i < 4);
        channels_[i]->setVisible(i < offered_);
        channelGrid->addWidget(channels_[i], i / 8, i % 8);
    }
    channelRow->addLayout(channelGrid);
    channelCaption->setBuddy(channels_[0]);
    channelRow->addSpacing(18);
    audio_ = new QCheckBox(QStringLiteral("Audio"), this);
    audio_->setChecked(true);
    channelRow->addWidget(audio_, 0, Qt::AlignTop);
    channelRow->addStretch(1);

    input_ = new QLineEdit(this);
    output_ = new QLineEdit(this);
    compression_ = new QLineEdit(this);
    compression_->setReadOnly(true);
    inputBrowse_ = Button("Browse...", this);
    outputBrowse_ = Button("Browse...", this);
    select_ = Button("Select...", this);
    auto* files = new QGridLayout;
    files->setHorizontalSpacing(8);
    files->addWidget(Caption("&Input File", input_, this), 0, 0);
    files->addWidget(input_, 0, 1);
    files->addWidget(inputBrowse_, 0, 2);
    files->addWidget(Caption("&Output File", output_, this), 1, 0);
    files->addWidget(output_, 1, 1);
    files->addWidget(outputBrowse_, 1, 2);
    // The files come out one per channel: say which, so that "CAM4.AVI" is not looked for.
    names_ = new QLabel(this);
    names_->setTextFormat(Qt::RichText);
    names_->setWordWrap(true);
    names_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    files->addWidget(names_, 2, 1, 1, 2);
    files->addWidget(Caption("&Compression", compression_, this), 3, 0);
    files->addWidget(compression_, 3, 1);
    files->addWidget(select_, 3, 2);
    files->setColumnMinimumWidth(1, 300);

    preview_ = new ExportPreview(this);
    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setRange(0, 1000);
    progress_->setValue(0);
    percent_ = new QLabel(QStringLiteral("0%"), this);
    percent_->setMinimumWidth(40);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(Caption("&Progress", progress_, this));
    progressRow->addWidget(progress_, 1);
    progressRow->addWidget(percent_);

    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setDefault(true);
    ok_->setEnabled(false);
    cancel_ = Button("Cancel", this);
    evidence_ = Button("Export Evidence...", this);
    evidence_->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(evidence_);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);
    layout->addLayout(channelRow);
    layout->addLayout(files);
    layout->addWidget(preview_, 1, Qt::AlignHCenter);
    layout->addLayout(progressRow);
    layout->addLayout(buttons);

    connect(inputBrowse_, &QPushButton::clicked, this, &ExportDialog::BrowseInput);
    connect(outputBrowse_, &QPushButton::clicked, this, &ExportDialog::BrowseOutput);
    connect(select_, &QPushButton::clicked, this, &ExportDialog::SelectCompressor);
    connect(ok_, &QPushButton::clicked, this, &ExportDialog::Start);
    connect(evidence_, &QPushButton::clicked, this, &ExportDialog::OpenEvidence);
    connect(input_, &QLineEdit::textChanged, this, &ExportDialog::UpdateOk);
    connect(output_, &QLineEdit::textChanged, this, [this] {
        UpdateOk();
        UpdateNames();
    });
    for (QCheckBox* box : channels_) connect(box, &QCheckBox::toggled, this, &ExportDialog::UpdateNames);
    // A typed path offers its recording's channels once the field is left.
    connect(input_, &QLineEdit::editingFinished, this, [this] { OfferChannelsOf(input_->text().toStdString()); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // Closing the dialog in any way ends a running export at once.
    connect(this, &QDialog::finished, this, &ExportDialog::EndEarly);

    job_->Configure(kBuildVideoFormat, kBuildAudioFormat, kBuildChannelCount, kBuildAudioRate, 4);
    // The raw pointer holds for as long as the job runs: the destructor stops the job's thread
    // before the child widgets are destroyed.
    job_->SetPreview([p = preview_](const std::uint8_t* frame, int w, int h) { p->Show(frame, w, h); });
    timer_.setInterval(200);
    connect(&timer_, &QTimer::timeout, this, &ExportDialog::Tick);
    timer_.start();
    // The writers start uncompressed; the field says so before "Select..." is used.
    compressorName_ = CurrentCompressorName();
    Refresh();
    UpdateNames();
    ApplyDialogStyle(*this);
}

// The scan thread uses job_, so it is cancelled and joined before the job's thread is stopped and
// the job destroyed. exporting_ stays true after an export, which keeps AbandonFiles away from
// files that hold pictures.
ExportDialog::~ExportDialog() {
    timer_.stop();
    job_->Cancel();
    if (scan_.joinable()) scan_.join();
    job_->StopThread();
    if (!exporting_) AbandonFiles();  // a scan that ended without an export leaves empty files
    job_.reset();  // completes the files with what was written
}

// The counterpart of ReadPaths: overwrites the fields from the members. Slots that change a path
// read the fields first, or text typed since would be lost.
void ExportDialog::Refresh() {
    input_->setText(QString::fromStdString(inputPath_));
    output_->setText(QString::fromStdString(outputPath_));
    compression_->setText(QString::fromStdString(compressorName_));
}

void ExportDialog::ReadPaths() {
    inputPath_ = input_->text().toStdString();
    outputPath_ = output_->text().toStdString();
}

// Has to run after a change of the flags or fields it reads. Once finished_ is set OK stays off,
// so a dialog carries out one export at most.
void ExportDialog::UpdateOk() {
    ok_->setEnabled(!input_->text().isEmpty() && !output_->text().isEmpty() && !scanning_ && !exporting_ && !finished_);
    evidence_->setEnabled(!input_->text().isEmpty() && !exporting_);
}

void ExportDialog::OpenEvidence() {
    ReadPaths();
    if (inputPath_.empty() || exporting_) return;
    EvidenceDialog dialog(this);
    // The equal bounds 0 and 0 make SetSource take the whole recording. exec blocks until the
    // dialog closes, so the hook has to run before it.
    dialog.SetSource(inputPath_, false, kBuildVideoFormat, 0, 0);
    // The channels ticked here are the package's too.
    for (int i = 0; i < 4; ++i) dialog.Channel(i)->setChecked(channels_[i]->isChecked());
    if (evidenceHook_) evidenceHook_(dialog);
    dialog.exec();
}

// Lists the output name for each ticked channel among those offered; an empty output field gives
// an empty label. Names are escaped because the label reads its text as HTML, where an ampersand
// in a file name could be misread.
void ExportDialog::UpdateNames() {
    const QString output = output_->text();
    QString text;
    for (int i = 0; i < offered_ && !output.isEmpty(); ++i) {
        if (!channels_[i]->isChecked()) continue;
        // A name is never broken at its hyphens (a word joiner follows each).
        QString name = QString::fromStdString(FileNameOf(ExportOutputName(output.toStdString(), i))).toHtmlEscaped();
        name.replace(QLatin1Char('-'), QStringLiteral("-\u2060"));
        text += (text.isEmpty() ? QString() : QStringLiteral(", ")) + QStringLiteral("<nobr>") + name +
                QStringLiteral("</nobr>");
    }
    if (output.isEmpty()) text.clear();
    else if (text.isEmpty()) text = QStringLiteral("No channel is ticked.");
    else text = QStringLiteral("Writes ") + text + QStringLiteral(" (a channel without pictures gets no file).");
    names_->setText(text);
}

void ExportDialog::SetInput(const std::string& path) {
    ReadPaths();
    inputPath_ = path;
    // An output path that is already there is kept; only an empty one gets the default made from
    // the input.
    if (outputPath_.empty() && !path.empty()) outputPath_ = DefaultExportOutputPath(path);
    Refresh();
    OfferChannelsOf(inputPath_);
    UpdateOk();
}

void ExportDialog::OfferChannelsOf(const std::string& path) {
    // Never fewer boxes than the build's channels; more when the recording has them.
    const int count = path.empty() ? 0 : SurveyChannelCount(path, kBuildVideoFormat);
    // A count of 0, as for an empty path, still offers kBuildChannelCount boxes. A box that gets
    // hidden keeps its tick, but Start and UpdateNames look no further than offered_.
    const int offered = std::clamp(count, kBuildChannelCount, kMaxChannels);
    if (offered == offered_) return;
    offered_ = offered;
    for (int i = 0; i < kMaxChannels; ++i) channels_[i]->setVisible(i < offered_);
    UpdateNames();
}

void ExportDialog::closeEvent(QCloseEvent* event) {
    // The window system's close button sends a spontaneous event; the program's
    // own close() (the quit path closes the open dialogs so) does not.
    closedByProgram_ = !event->spontaneous();
    // The flag has to be set by now: the base handler rejects the dialog, and the finished signal
    // runs EndEarly, which reads it.
    QDialog::closeEvent(event);
}

void ExportDialog::BrowseInput() {
    ReadPaths();
    const QString f = QFileDialog::getOpenFileName(this, QString(), QString::fromStdString(inputPath_),
                                                   QStringLiteral("All Files (*);;KSR File Format (*.KSR *.ksr)"));
    if (!f.isEmpty()) {
        inputPath_ = f.toStdString();
        if (outputPath_.empty()) outputPath_ = DefaultExportOutputPath(inputPath_);
    }
    Refresh();
    if (!f.isEmpty()) OfferChannelsOf(inputPath_);
    UpdateOk();
}

void ExportDialog::BrowseOutput() {
    ReadPaths();
    const QString start = outputPath_.empty() ? QStringLiteral("CAPTURE.AVI") : QString::fromStdString(outputPath_);
    const QString f =
        QFileDialog::getSaveFileName(this, QString(), start, QStringLiteral("AVI File Format (*.AVI *.avi)"));
    if (!f.isEmpty()) outputPath_ = f.toStdString();
    Refresh();
    UpdateOk();
}

void ExportDialog::SelectCompressor() {
    ReadPaths();
    ChannelAviWriter::ChooseCompressor(chooser_);
    compressorName_ = CurrentCompressorName();
    Refresh();
    UpdateOk();
}

// Ends with UpdateOk, so scanning_ and exporting_ must have their new values before the call.
void ExportDialog::SetInputsEnabled(bool on) {
    for (QCheckBox* box : channels_) box->setEnabled(on);
    for (QWidget* w : std::initializer_list<QWidget*>{audio_, input_, output_, inputBrowse_, outputBrowse_, select_})
        w->setEnabled(on);
    UpdateOk();
}

void ExportDialog::Start() {
    // Bit i stands for channel i + 1: channels 1 and 3 give 1 + 4 = 5. Ticks on boxes beyond
    // offered_ are left out. With no tick the mask is 0, which passes here and is reported after
    // the scan.
    mask_ = 0;
    for (int i = 0; i < offered_; ++i)
        if (channels_[i]->isChecked()) mask_ |= 1u << i;
    ReadPaths();
    if (inputPath_.empty() || outputPath_.empty() || scanning_ || exporting_ || finished_ || job_->HasThread()) return;
    job_->SetChannelMask(mask_);
    job_->SetAudio(audio_->isChecked());
    // A correction kept for the recording goes into the stamps beside the recorder's time.
    job_->SetClockCorrection(LoadClockCorrection(inputPath_));
    // No stage flag has changed yet, so a recording that does not open leaves the dialog ready for
    // another try.
    if (!job_->OpenInput(inputPath_)) {
        ShowMessage("Open Error");
        return;
    }
    scanning_ = true;
    SetInputsEnabled(false);
    // Both are reset before the thread starts, or this could wipe out its result.
    scanDone_ = false;
    prepared_ = false;
    const std::string output = outputPath_;
    scan_ = std::thread([this, output] {
        // The result is stored before scanDone_, which Tick polls; ScanFinished joins the thread
        // before it reads prepared_.
        prepared_ = job_->Prepare(output);
        scanDone_ = true;
    });
}

// The paths are collected while the writers are still open, because IsOpen tells which files there
// are to remove. The files are closed first and then unlinked.
void ExportDialog::AbandonFiles() {
    std::vector<std::string> created;
    for (int i = 0; i < kMaxChannels; ++i)
        if (job_->Writer(i).IsOpen()) created.push_back(job_->Writer(i).Path());
    job_->CloseOutputs();
    for (const std::string& path : created) ::unlink(path.c_str());
}

void ExportDialog::ScanFinished() {
    // Setting scanDone_ is the thread's last act, so the join is short. scanning_ is cleared ahead
    // of the messages: should one let the timer run, Tick will not come back here and join twice.
    scan_.join();
    scanning_ = false;
    if (!prepared_) {
        if (!job_->Cancelled()) ShowMessage(job_->FormatRefused() ? "Invalid codec!" : job_->LastError());
        AbandonFiles();
        SetInputsEnabled(true);
        return;
    }
    // At least one ticked channel needs pictures. A mask of 0 fails here as well, and the files
    // opened for the scan are removed.
    bool any = false;
    for (int i = 0; i < kMaxChannels; ++i) any = any || (((mask_ >> i) & 1u) && job_->FrameCount(i) > 0);
    if (!any) {
        ShowMessage("No video frames of the ticked channels in " + inputPath_);
        AbandonFiles();
        SetInputsEnabled(true);
        return;
    }
    progress_->setValue(0);
    exporting_ = job_->Start();
    if (!exporting_) {
        ShowMessage("Cannot start the export");
        AbandonFiles();
        SetInputsEnabled(true);
    }
}

// Also runs after the accept in Tick, where finished_ is already set and nothing is left to do.
// Otherwise a scan is stopped and its files removed, an ended export is finished normally, and a
// running one is cut off and its files renamed as incomplete.
void ExportDialog::EndEarly() {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    // Read before Cancel, so that a job which ends because of the cancel is not taken for a
    // complete one.
    const bool doneBefore = exporting_ && job_->IsDone();
    job_->Cancel();
    if (scanning_) {
        // Prepare sees the cancel and returns; its files are still empty.
        scan_.join();
        scanning_ = false;
        AbandonFiles();
        return;
    }
    if (!exporting_) return;
    if (doneBefore) {
        // The export had ended before the close was seen: its files are whole.
        Finish(!closedByProgram_);
        return;
    }
    interrupted_ = true;
    // The thread has to stop before the outputs are closed, as it writes to them.
    job_->StopThread();
    job_->CloseOutputs();
    std::string kept;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((mask_ >> i) & 1u) || job_->FrameCount(i) == 0 || job_->Removed(i)) continue;
        const std::string& name = job_->OutputName(i);
        if (job_->FramesWritten(i) == 0 && !job_->CutShort(i)) {
            ::unlink(name.c_str());  // nothing of it was written
            continue;
        }
        // An empty result means there is no new name; the file is then listed under its old one.
        const std::string renamed = KeepAsIncomplete(name);
        files_.push_back(renamed.empty() ? name : renamed);
        kept += "\n" + files_.back();
    }
    // Quitting shows nothing: the program ends, and a box would hold it up.
    if (closedByProgram_) return;
    ShowMessage(files_.empty() ? std::string("Export cancelled: no file was written.")
                               : "Export cancelled: the files hold the pictures written before the cancel and are "
                                 "named as incomplete:" +
                                     kept);
}

void ExportDialog::ShowSummary(bool complete) {
    QMessageBox box(complete ? QMessageBox::Information : QMessageBox::Warning, windowTitle(),
                    QString::fromLatin1(complete ? "Export Complete" : "Export Incomplete"), QMessageBox::Ok, this);
    // The folder once, then the names: whole paths would wrap in the box.
    std::string folder = std::filesystem::path(outputPath_).parent_path().string();
    // A bare output name such as OUT.AVI has no parent path; the current directory is shown and
    // opened instead.
    if (folder.empty()) folder = ".";
    std::string details;
    if (!complete) details = job_->LastError() + "\n\n";
    if (files_.empty()) details += "No file was written.";
    else details += (files_.size() == 1 ? "File written in " : "Files written in ") + folder + ":";
    for (const std::string& f : files_) details += "\n    " + FileNameOf(f);
    box.setInformativeText(QString::fromStdString(details));
    QPushButton* open = nullptr;
    if (!files_.empty()) open = box.addButton(QStringLiteral("Open Folder"), QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    // Without an escape button the box would refuse a close(), and the quit path closes the open boxes so.
    box.setEscapeButton(QMessageBox::Ok);
    ApplyDialogStyle(box);
    // Wide enough for the folder's line, which has no space to wrap at.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        // The longest line plus 8 pixels, up to 720: a line of 500 gives 508, one of 800 gives
        // 720. The label is found by Qt's internal object name; without it the box keeps its
        // normal width.
        int widest = 0;
        for (const QString& line : QString::fromStdString(details).split(QLatin1Char('\n')))
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        label->setMinimumWidth(std::min(widest + 8, 720));
    }
    box.exec();
    if (open && box.clickedButton() == open && openFolder_) openFolder_(folder);
}

// Called once the job is done, from Tick or from EndEarly. summary is false when the program
// itself closes the dialog, so that no summary box holds up the quit.
void ExportDialog::Finish(bool summary) {
    job_->StopThread();
    const bool complete = job_->CloseOutputs();
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((mask_ >> i) & 1u) || job_->FrameCount(i) == 0 || job_->Removed(i)) continue;
        std::string name = job_->OutputName(i);
        // A file cut short marks the export as interrupted, which keeps it out of the log. If it
        // gets no new name, the first one stands.
        if (job_->CutShort(i)) {
            interrupted_ = true;
            if (std::string renamed = KeepAsIncomplete(name); !renamed.empty()) name = std::move(renamed);
        }
        files_.push_back(std::move(name));
    }
    if (complete && !interrupted_) {
        progress_->setValue(1000);
        percent_->setText(QStringLiteral("100%"));
        // A whole export goes into the export log with the hashes of the recording and of each file.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ExportLogEntry entry;
        entry.kind = "avi";
        entry.source = inputPath_;
        entry.rangeSha256 = Sha256OfFile(inputPath_);
        // Names and hashes are joined with commas in the same order, so the second hash belongs to
        // the second name.
        for (const std::string& f : files_) {
            const std::string name = std::filesystem::absolute(f).lexically_normal().string();
            entry.output += (entry.output.empty() ? "" : ",") + name;
            entry.outputSha256 += (entry.outputSha256.empty() ? "" : ",") + Sha256OfFile(name);
        }
        std::string why;
        const bool logged = AppendExportLog(ExportLogPath(), entry, &why);
        QApplication::restoreOverrideCursor();
        // Failing to write the log leaves the export complete and only brings up the reason.
        if (!logged) ShowMessage(why + " (the files are whole)");
    }
    UpdateOk();
    if (summary) ShowSummary(complete);
}

void ExportDialog::Tick() {
    if (finished_) return;
    if (job_->IsSourceOpen() || exporting_) {
        const std::uint64_t size = job_->GetSize();
        // Capped so that the display cannot pass 100%. Position 150 of 400 gives 37% (37.5 cut
        // down) and 375 on the bar's scale of 1000; a size of 0 shows 0.
        const std::uint64_t position = std::min(job_->GetPosition(), size);
        // In 64 bits: 32-bit products overflow for recordings above 41 MB.
        const int percent = size ? static_cast<int>(position * 100 / size) : 0;
        char text[16];
        std::snprintf(text, sizeof text, "%3d%%", percent);
        percent_->setText(QString::fromLatin1(text));
        progress_->setValue(size ? static_cast<int>(position * 1000 / size) : 0);
    }
    if (scanning_ && scanDone_) ScanFinished();
    if (exporting_ && !finished_ && job_->IsDone()) {
        // Set before Finish, whose summary box runs an event loop: a close meanwhile, and the
        // accept below, then leave EndEarly with nothing to do.
        finished_ = true;
        timer_.stop();
        Finish(true);
        accept();
    }
}

}  // namespace kestrel::app
