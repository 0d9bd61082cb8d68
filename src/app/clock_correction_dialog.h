// The "Clock Correction" dialog: how far the recorder's clock of the open
// recording was off, entered once and kept for that recording.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::app {

class ClockCorrectionDialog : public QDialog {
    Q_OBJECT
public:
    // name: the recording as the user knows it; current: the kept correction.
    ClockCorrectionDialog(const QString& name, std::optional<std::int64_t> current, QWidget* owner);

    // After OK or Remove: the correction in seconds, nothing when removed.
    std::optional<std::int64_t> Result() const { return result_; }

    QLineEdit* OffsetEdit() const { return offset_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* OkButton() const { return ok_; }

public slots:
    // Reads the field; other text than +HH:MM:SS / -HH:MM:SS is refused with a message.
    void accept() override;

private:
    QLineEdit* offset_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* ok_ = nullptr;
    std::optional<std::int64_t> result_;
};

// The status panel's words for the clock its times are on: "Recorder clock",
// or with a correction "Recorder clock +00:01:23".
QString ClockLabelText(std::optional<std::int64_t> correction);

}  // namespace kestrel::app
