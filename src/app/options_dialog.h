// The "Options" dialog of the player and the "Network Options" dialog of the
// viewer. Both edit copies of their values; the caller applies them on OK.
#pragma once

#include <QDialog>
#include <QString>
#include <ctime>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kestrel::app {

// The six offered date/time formats of the pane labels, in their order.
extern const char* const kTimeFormats[6];
// A time formatted with a strftime format ("" when the format gives nothing).
std::string FormatLocalTime(std::time_t t, const std::string& format);

class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    struct Values {
        bool alwaysOnTop = false;
        bool showTime = true;
        bool repeat = false;
        bool useDDraw = true;
        QString timeFormat;
        QString capturePath;
    };
    OptionsDialog(const Values& values, QWidget* owner);
    const Values& Result() const { return values_; }

    QCheckBox* AlwaysOnTop() const { return alwaysOnTop_; }  // 1665
    QCheckBox* ShowTime() const { return showTime_; }  // 1667
    QCheckBox* Repeat() const { return repeat_; }  // 1697
    QCheckBox* UseDDraw() const { return useDDraw_; }  // 1712
    QComboBox* TimeFormat() const { return timeFormat_; }  // 1698
    QLabel* Preview() const { return preview_; }  // 1702
    QLineEdit* CapturePath() const { return capturePath_; }  // 1664
    QPushButton* Browse() const { return browse_; }  // 1666
    // The preview for the format in the list now.
    void UpdatePreview();

public slots:
    void accept() override;

private:
    Values values_;
    QCheckBox* alwaysOnTop_;
    QCheckBox* showTime_;
    QCheckBox* repeat_;
    QCheckBox* useDDraw_;
    QComboBox* timeFormat_;
    QLabel* preview_;
    QLineEdit* capturePath_;
    QPushButton* browse_;
};

class NetworkOptionsDialog : public QDialog {
    Q_OBJECT
public:
    struct Values {
        bool alwaysOnTop = false;
        bool useDDraw = true;
        bool autoReconnect = true;
        int timeoutSeconds = 7;
        QString ddnsIp;
        int ddnsPort = 1800;
        QString localRecordingPath;
        int mouseRemoteMode = 1;
    };
    NetworkOptionsDialog(const Values& values, QWidget* owner);
    const Values& Result() const { return values_; }

    QCheckBox* AlwaysOnTop() const { return alwaysOnTop_; }  // 1665
    QCheckBox* UseDDraw() const { return useDDraw_; }  // 1712
    QCheckBox* AutoReconnect() const { return autoReconnect_; }  // 1667
    QCheckBox* Repeat() const { return repeat_; }  // 1697, bound to nothing
    QLineEdit* Timeout() const { return timeout_; }  // 1736
    QLineEdit* DdnsIp() const { return ddnsIp_; }  // 1733
    QLineEdit* DdnsPort() const { return ddnsPort_; }  // 1735
    QLineEdit* RecordingPath() const { return recordingPath_; }  // 1734
    QPushButton* Browse() const { return browse_; }  // 1666
    QRadioButton* Mouse(int mode) const { return mouse_[mode]; }  // 1741..1743

public slots:
    void accept() override;

private:
    Values values_;
    QCheckBox* alwaysOnTop_;
    QCheckBox* useDDraw_;
    QCheckBox* autoReconnect_;
    QCheckBox* repeat_;
    QLineEdit* timeout_;
    QLineEdit* ddnsIp_;
    QLineEdit* ddnsPort_;
    QLineEdit* recordingPath_;
    QPushButton* browse_;
    QRadioButton* mouse_[3];
};

}  // namespace kestrel::app
