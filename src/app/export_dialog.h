// The "Export To AVI" dialog: converts a recording into one AVI file per
// ticked channel with an ExportJob, shows the names of the files it will
// write, every exported frame in its preview area and the reading position in
// its progress bar, and at the end says "Export Complete" with the files
// written and a button that opens their folder. Cancel or closing ends the
// export at once: the files keep what was written, stay valid and are renamed
// as incomplete, and the user is told so. A close from the program itself
// (the quit path closes the open dialogs) does the same without a word.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QTimer>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "export/compressor.h"
#include "export/export_job.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kestrel::app {

// The black sunken area that shows the frame being exported. Frames arrive
// on the export thread; the area keeps one picture and repaints on the GUI
// thread, at most once per arrival batch.
class ExportPreview : public QFrame {
    Q_OBJECT
public:
    explicit ExportPreview(QWidget* parent);
    // A 24-bit bottom-up frame of w x h; any thread.
    void Show(const std::uint8_t* frame, int w, int h);
    // A copy of the latest frame (null before the first).
    QImage Latest() const;
    std::uint64_t FramesShown() const { return shown_.load(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    mutable std::mutex lock_;
    QImage picture_;
    std::atomic<bool> repaintPending_{false};
    std::atomic<std::uint64_t> shown_{0};
};

class ExportDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportDialog(QWidget* owner);
    ~ExportDialog() override;

    // The compressor choice of "Select..." (by default the compressor dialog).
    void SetCompressorChooser(CompressorChooser chooser) { chooser_ = std::move(chooser); }
    // What "Open Folder" of the end summary does (by default the desktop's file manager).
    using FolderOpener = std::function<void(const std::string& folder)>;
    void SetFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }
    // "Export Evidence..." opens the evidence dialog on the same input and its
    // whole range (the AVI export's); the hook sees that dialog before it shows.
    using EvidenceHook = std::function<void(class EvidenceDialog& dialog)>;
    void SetEvidenceHook(EvidenceHook hook) { evidenceHook_ = std::move(hook); }
    QPushButton* EvidenceButton() const { return evidence_; }
    void OpenEvidence();
    // Fills the input with a recording (the one the player has open) and, when
    // no output was given, the output with its proposed name.
    void SetInput(const std::string& path);

    QCheckBox* Channel(int i) const { return channels_[i]; }
    // The channel boxes shown (the input recording's channels, at least 4).
    int OfferedChannels() const { return offered_; }
    QCheckBox* Audio() const { return audio_; }
    QLineEdit* Input() const { return input_; }
    QLineEdit* Output() const { return output_; }
    QLineEdit* Compression() const { return compression_; }
    QPushButton* InputBrowse() const { return inputBrowse_; }
    QPushButton* OutputBrowse() const { return outputBrowse_; }
    QPushButton* Select() const { return select_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    QProgressBar* Progress() const { return progress_; }
    QLabel* Percent() const { return percent_; }
    // The names of the files the export will write.
    QLabel* Names() const { return names_; }
    ExportPreview* Preview() const { return preview_; }
    const ExportJob& Job() const { return *job_; }
    bool Exporting() const { return exporting_; }
    // The files written (after the end of the export, renamed ones under their new names).
    const std::vector<std::string>& Files() const { return files_; }
    // The export was cancelled or closed before its end.
    bool Interrupted() const { return interrupted_; }

    // What the buttons do.
    void BrowseInput();
    void BrowseOutput();
    void SelectCompressor();
    void Start();
    // The 200-millisecond duty: progress, and the end of the export.
    void Tick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Refresh();
    // The names label from the output field and the ticked channels.
    void UpdateNames();
    // Ends a scan or an export that is still running when the dialog closes.
    void EndEarly();
    // The end of an export pass that ran to its end: the files completed (cut-short ones renamed as incomplete).
    void Finish(bool summary);
    // The end summary: "Export Complete" (or what cut the files short) with the files and "Open Folder".
    void ShowSummary(bool complete);
    // The fields into the stored paths: what was typed is kept by every refresh.
    void ReadPaths();
    // OK while an input and an output path are given and nothing runs.
    void UpdateOk();
    void SetInputsEnabled(bool on);
    // Shows a box for every channel of the recording at path (at least the build's four).
    void OfferChannelsOf(const std::string& path);
    void ScanFinished();
    void AbandonFiles();

    std::unique_ptr<ExportJob> job_;
    CompressorChooser chooser_;
    FolderOpener openFolder_;
    std::string inputPath_;
    std::string outputPath_;
    std::string compressorName_;
    std::array<QCheckBox*, 16> channels_{};
    int offered_ = 4;  // boxes shown: the channels of the input recording, at least 4
    QCheckBox* audio_;
    QLineEdit* input_;
    QLineEdit* output_;
    QLineEdit* compression_;
    QPushButton* inputBrowse_;
    QPushButton* outputBrowse_;
    QPushButton* select_;
    ExportPreview* preview_;
    QProgressBar* progress_;
    QLabel* percent_;
    QLabel* names_;
    QPushButton* ok_;
    QPushButton* evidence_;
    EvidenceHook evidenceHook_;
    QPushButton* cancel_;
    QTimer timer_;
    std::uint32_t mask_ = 0;
    // The scan runs on its own thread so that the window stays alive and Cancel works.
    std::thread scan_;
    std::atomic<bool> scanDone_{false};
    bool scanning_ = false;
    bool prepared_ = false;
    bool exporting_ = false;
    bool finished_ = false;
    bool interrupted_ = false;
    // The last close came from the program, not from the user (see closeEvent).
    bool closedByProgram_ = false;
    std::vector<std::string> files_;
};

}  // namespace kestrel::app
