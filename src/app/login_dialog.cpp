/*
 * Builds and runs a modal form with two faces over one set of values: an address with a port, or a
 * name at the address server without a port. The copy in values_ is the shared state. ShowForm
 * fills the widgets from it, the check box switches the face, and accept() writes the typed text
 * back before the dialog closes. The caller reads the values and takes the password only after
 * that.
 */
#include "app/login_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialog_style.h"
#include "base/message.h"

namespace kestrel::app {

// value is written only on success, so a caller's default survives a refusal. With the range 1 to
// 65535, " 80 " gives 80, while an empty field, "80a" and "70000" are refused.
bool ReadIntegerField(QLineEdit& field, int low, int high, int& value) {
    bool ok = false;
    const int v = field.text().trimmed().toInt(&ok);
    if (!ok || v < low || v > high) {
        ShowMessage("Please enter an integer between " + std::to_string(low) + " and " + std::to_string(high) + ".");
        field.setFocus();
        field.selectAll();
        return false;
    }
    value = v;
    return true;
}

LoginDialog::LoginDialog(const Values& values, QWidget* owner) : QDialog(owner), values_(values) {
    setWindowTitle(QStringLiteral("Login"));
    targetLabel_ = new QLabel(this);
    target_ = new QLineEdit(this);
    target_->setObjectName(QStringLiteral("1708"));
    portLabel_ = new QLabel(QStringLiteral("Port:"), this);
    port_ = new QLineEdit(this);
    port_->setObjectName(QStringLiteral("1735"));
    port_->setMaximumWidth(80);
    auto* passwordLabel = new QLabel(QStringLiteral("Password:"), this);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("1706"));
    password_->setEchoMode(QLineEdit::Password);
    // Nothing typed here may reach another program through the clipboard or an input method's history.
    password_->setAttribute(Qt::WA_InputMethodEnabled, false);
    password_->setContextMenuPolicy(Qt::NoContextMenu);
    ddns_ = new QCheckBox(QStringLiteral("Use dynamic ip service"), this);
    ddns_->setObjectName(QStringLiteral("1710"));
    ddns_->hide();
    login_ = new QPushButton(QStringLiteral("Login"), this);
    login_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->addWidget(targetLabel_, 0, 0);
    grid->addWidget(target_, 0, 1, 1, 3);
    grid->addWidget(portLabel_, 1, 0);
    grid->addWidget(port_, 1, 1);
    grid->addWidget(passwordLabel, 2, 0);
    grid->addWidget(password_, 2, 1, 1, 3);
    grid->setColumnStretch(2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(login_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->addLayout(grid);
    layout->addWidget(ddns_);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    setMinimumWidth(340);

    connect(login_, &QPushButton::clicked, this, &LoginDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &LoginDialog::reject);
    connect(ddns_, &QCheckBox::toggled, this, [this] { ToggleDdns(); });

    // Signals only when the box changes from its unchecked start, so ShowForm is still called
    // below for the address form.
    ddns_->setChecked(values_.useDdns);
    port_->setText(QString::number(values_.port));
    ShowForm();
    // The target comes filled in from the settings: the password is what is left to type.
    (target_->text().isEmpty() ? target_ : password_)->setFocus();
    ApplyDialogStyle(*this);
}

// Covers the paths where TakePassword was not called, such as Cancel.
LoginDialog::~LoginDialog() { password_->clear(); }

// Overwrites the target field from values_, so text typed there is lost unless accept() has stored
// it.
void LoginDialog::ShowForm() {
    const bool ddns = values_.useDdns;
    target_->setText(ddns ? values_.nameValue : values_.addressValue);
    targetLabel_->setText(ddns ? QStringLiteral("Select DVR") : QStringLiteral("IP address:"));
    portLabel_->setVisible(!ddns);
    port_->setVisible(!ddns);
}

void LoginDialog::ToggleDdns() {
    // What was typed into the target field before the switch is not kept.
    values_.useDdns = ddns_->isChecked();
    ShowForm();
}

// A bad port returns before anything is stored and leaves the dialog open. In the name form the
// hidden port field is not read, and the old port stays.
void LoginDialog::accept() {
    int port = values_.port;
    if (!values_.useDdns && !ReadIntegerField(*port_, 1, 65535, port)) return;
    values_.port = port;
    (values_.useDdns ? values_.nameValue : values_.addressValue) = target_->text();
    QDialog::accept();
}

// A second call returns an empty string, because the first one clears the field.
QString LoginDialog::TakePassword() {
    QString p = password_->text();
    password_->clear();
    return p;
}

}  // namespace kestrel::app
