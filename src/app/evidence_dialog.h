// The "Export Evidence" dialog: an evidence package (export/evidence_package.h)
// of the open recording, from its marks or the whole of it, with the channels,
// case, operator, note, compressor and folder chosen here. The package is made
// on a thread of its own; the dialog shows its progress, Cancel ends it and
// leaves nothing behind, and the end is a summary listing the package's files
// with a button that opens its folder.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "export/evidence_package.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kestrel::app {

class EvidenceDialog : public QDialog {
    Q_OBJECT
public:
    explicit EvidenceDialog(QWidget* owner);
    ~EvidenceDialog() override;

    // The recording (isDisk: a raw drive) and the byte range of its marks; to <= from: all of it.
    // markFrom/markTo: the marks' times on the recorder's clock, where known. The
    // correction kept for the recording applies to the package.
    void SetSource(const std::string& path, bool isDisk, int formatIndex, std::uint64_t from, std::uint64_t to,
                   std::optional<std::int64_t> markFrom = std::nullopt,
                   std::optional<std::int64_t> markTo = std::nullopt);
    const EvidenceRequest& Request() const { return request_; }
    // Where the export log line goes (by default $XDG_DATA_HOME/kestrel/exports.log).
    void SetLogPath(std::string path) { logPath_ = std::move(path); }
    using FolderOpener = std::function<void(const std::string& folder)>;
    void SetFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }

    QCheckBox* Channel(int i) const { return channels_[static_cast<std::size_t>(i)]; }
    QLineEdit* CaseField() const { return case_; }
    QLineEdit* OperatorField() const { return operator_; }
    QLineEdit* NoteField() const { return note_; }
    QComboBox* Compressor() const { return codec_; }
    QLineEdit* Folder() const { return folder_; }
    QLabel* Range() const { return range_; }
    QLabel* Clock() const { return clock_; }
    QProgressBar* Progress() const { return progress_; }
    QPushButton* StartButton() const { return start_; }
    QPushButton* CancelButton() const { return cancel_; }
    QPushButton* OpenFolderButton() const { return openFolderButton_; }
    QLabel* Result() const { return result_; }
    QListWidget* FileList() const { return files_; }
    bool Running() const { return running_; }
    bool Succeeded() const { return succeeded_; }
    const EvidenceSummary& Summary() const { return summary_; }

    void Start();
    void Tick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Finish();
    void SetInputsEnabled(bool on);

    EvidenceRequest request_;
    EvidencePackager packager_;
    EvidenceSummary summary_;
    std::string error_;
    std::thread worker_;
    std::atomic<bool> done_{false};
    bool running_ = false;
    bool succeeded_ = false;
    FolderOpener openFolder_;
    QTimer timer_;
    std::array<QCheckBox*, 4> channels_{};
    QLineEdit* case_;
    QLineEdit* operator_;
    QLineEdit* note_;
    QComboBox* codec_;
    QLineEdit* folder_;
    QLabel* source_;
    QLabel* range_;
    QLabel* clock_;
    std::string logPath_;
    QProgressBar* progress_;
    QLabel* result_;
    QListWidget* files_;
    QPushButton* start_;
    QPushButton* cancel_;
    QPushButton* openFolderButton_;
};

}  // namespace kestrel::app
