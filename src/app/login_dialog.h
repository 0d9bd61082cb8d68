// The Login dialog: the DVR's address (or host name) and port, or its name at
// the dynamic-address server, and the password, asked at every connect. The
// password field is masked; the dialog keeps the password only while it is open.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::app {

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    // The caller's values: the "IP Address", "Port", "DvrName" and "DynamicIp" settings.
    struct Values {
        QString addressValue;
        QString nameValue;
        int port = 0;
        bool useDdns = false;
    };
    LoginDialog(const Values& values, QWidget* owner);
    ~LoginDialog() override;

    // After "Login": the values read back (the typed text replaced the address
    // or the name, by the form shown).
    const Values& Result() const { return values_; }
    // The typed password; Login's caller takes it once and the dialog forgets it.
    QString TakePassword();

    QLineEdit* TargetEdit() const { return target_; }  // 1708
    QLabel* TargetLabel() const { return targetLabel_; }  // 1709
    QLabel* PortLabel() const { return portLabel_; }  // 1712
    QLineEdit* PortEdit() const { return port_; }  // 1735
    QLineEdit* PasswordEdit() const { return password_; }  // 1706
    QCheckBox* DdnsBox() const { return ddns_; }  // 1710, hidden in this build
    QPushButton* LoginButton() const { return login_; }

public slots:
    void accept() override;

private:
    void ShowForm();
    void ToggleDdns();

    Values values_;
    QLabel* targetLabel_ = nullptr;
    QLineEdit* target_ = nullptr;
    QLabel* portLabel_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* ddns_ = nullptr;
    QPushButton* login_ = nullptr;
};

// Reads a whole number in [low, high] from an integer field; on other text it
// says so ("Please enter an integer between ...") and puts the focus there.
bool ReadIntegerField(QLineEdit& field, int low, int high, int& value);

}  // namespace kestrel::app
