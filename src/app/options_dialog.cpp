/*
 * Builds two modal option forms and formats times for the on-screen pattern preview. Each dialog
 * fills its widgets from the values passed in and keeps a copy of those values. That copy is
 * replaced from the widgets only in accept, so after a cancel Result still gives what the caller
 * supplied. The shared helpers create the check boxes, the folder row and the button box, whose OK
 * reaches the overridden accept. The player dialog also passes its pattern through FormatLocalTime
 * whenever it changes, while the network dialog checks its two number fields before it closes.
 */
#include "app/options_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/dialog_style.h"
#include "app/folder_browser.h"
#include "app/login_dialog.h"

namespace kestrel::app {

// These are strftime patterns. OptionsDialog adds them to its list in this order, so a list index
// is also an index into this array.
const char* const kTimeFormats[6] = {
    "%Y/%m/%d %H:%M:%S", "%y/%m/%d %H:%M:%S",   "%Y/%m/%d %p %I:%M:%S",
    "%y/%m/%d %p %I:%M:%S", "%b %d %H:%M:%S %Y", "%b %d %p %I:%M:%S %Y",
};

// strftime returns 0 when the result is empty or does not fit into the 256 bytes, and leaves the
// buffer's content undefined in the second case. Building the string from the returned length
// gives "" for both and never reads that content. localtime_r fills a tm of our own instead of the
// shared one behind localtime.
std::string FormatLocalTime(std::time_t t, const std::string& format) {
    if (format.empty()) return {};
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
    return std::string(buffer, n);
}

namespace {

// The id becomes the object name, by which a widget can be looked up. Ids are distinct only within
// one dialog: "1667" is the playback time box in one and the reconnection box in the other. The
// parent owns the box, so it is never deleted by hand.
QCheckBox* Box(const char* text, const char* id, bool on, QWidget* parent) {
    auto* b = new QCheckBox(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(id));
    b->setChecked(on);
    return b;
}

// QDialog::accept is virtual, so connecting the base method still runs the accept of the dialog's
// own class, which collects the values before closing.
QDialogButtonBox* OkCancel(QDialog* d) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return buttons;
}

// A folder edit with its "Browse..." button under a caption.
QGroupBox* FolderGroup(const char* caption, QLineEdit*& edit, QPushButton*& browse, const char* editId,
                       const QString& folder, QDialog* d) {
    auto* group = new QGroupBox(QString::fromLatin1(caption), d);
    edit = new QLineEdit(folder, group);
    edit->setObjectName(QString::fromLatin1(editId));
    edit->setMinimumWidth(260);
    browse = new QPushButton(QStringLiteral("Browse..."), group);
    browse->setObjectName(QStringLiteral("1666"));
    // Push buttons in a QDialog are auto-default unless told otherwise, which could let Enter open
    // the folder browser instead of confirming the dialog.
    browse->setAutoDefault(false);
    auto* row = new QHBoxLayout(group);
    row->addWidget(edit, 1);
    row->addWidget(browse);
    // The reference parameter names a member of the calling dialog; the click handler keeps a
    // plain copy of the pointer. Both widgets belong to the dialog, so the pointer holds for as
    // long as the connection does.
    QLineEdit* target = edit;
    QObject::connect(browse, &QPushButton::clicked, d, [d, target] {
        // Browsing starts from the text in the edit now, including one typed by hand. Without a
        // choice the text stays as it was.
        if (auto chosen = FolderBrowser::Browse(target->text(), d)) target->setText(*chosen);
    });
    return group;
}

}  // namespace

OptionsDialog::OptionsDialog(const Values& values, QWidget* owner) : QDialog(owner), values_(values) {
    setWindowTitle(QStringLiteral("Options"));
    alwaysOnTop_ = Box("Always on top", "1665", values.alwaysOnTop, this);
    showTime_ = Box("Show playback time", "1667", values.showTime, this);
    repeat_ = Box("Repeat playback (&R)", "1697", values.repeat, this);
    useDDraw_ = Box("Use DirectDraw", "1712", values.useDDraw, this);

    auto* timeGroup = new QGroupBox(QStringLiteral("On screen display date/time format"), this);
    timeFormat_ = new QComboBox(timeGroup);
    timeFormat_->setObjectName(QStringLiteral("1698"));
    timeFormat_->setEditable(true);
    // A typed pattern is used but not added to the list, which keeps its six entries.
    timeFormat_->setInsertPolicy(QComboBox::NoInsert);
    for (const char* f : kTimeFormats) timeFormat_->addItem(QString::fromLatin1(f));
    // This must follow the loop: adding the first item to an empty combo box selects it and puts
    // its text into the edit. The stored pattern need not be one of the six.
    timeFormat_->setEditText(values.timeFormat);
    preview_ = new QLabel(timeGroup);
    preview_->setObjectName(QStringLiteral("1702"));
    // Keeps the row's height when the pattern gives an empty preview.
    preview_->setMinimumHeight(22);
    auto* timeLayout = new QVBoxLayout(timeGroup);
    timeLayout->addWidget(timeFormat_);
    timeLayout->addWidget(preview_);

    QGroupBox* pathGroup =
        FolderGroup("Path for still capture", capturePath_, browse_, "1664", values.capturePath, this);

    auto* checks = new QGridLayout;
    checks->addWidget(alwaysOnTop_, 0, 0);
    checks->addWidget(showTime_, 0, 1);
    checks->addWidget(repeat_, 1, 0);
    checks->addWidget(useDDraw_, 1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);
    layout->addLayout(checks);
    layout->addWidget(timeGroup);
    layout->addWidget(pathGroup);
    layout->addWidget(OkCancel(this));

    // Connected only after the widgets are filled, so the setup above triggers no refresh; the
    // explicit call below makes the first preview.
    connect(timeFormat_, &QComboBox::editTextChanged, this, [this] { UpdatePreview(); });
    connect(timeFormat_, &QComboBox::currentIndexChanged, this, [this] { UpdatePreview(); });
    UpdatePreview();
    ApplyDialogStyle(*this);
}

// Takes the clock at each call. Nothing calls it periodically, so the label shows the moment of
// the last change and does not tick.
void OptionsDialog::UpdatePreview() {
    preview_->setText(
        QString::fromStdString(FormatLocalTime(std::time(nullptr), timeFormat_->currentText().toStdString())));
}

// The fields must be copied before the base call, which hides the dialog and ends its exec loop;
// the caller reads Result after that.
void OptionsDialog::accept() {
    values_.alwaysOnTop = alwaysOnTop_->isChecked();
    values_.showTime = showTime_->isChecked();
    values_.repeat = repeat_->isChecked();
    values_.useDDraw = useDDraw_->isChecked();
    values_.timeFormat = timeFormat_->currentText();
    values_.capturePath = capturePath_->text();
    QDialog::accept();
}

NetworkOptionsDialog::NetworkOptionsDialog(const Values& values, QWidget* owner) : QDialog(owner), values_(values) {
    setWindowTitle(QStringLiteral("Network Options"));
    alwaysOnTop_ = Box("Always on top", "1665", values.alwaysOnTop, this);
    useDDraw_ = Box("Use DirectDraw", "1712", values.useDDraw, this);
    autoReconnect_ = Box("Auto Reconnection (&C)", "1667", values.autoReconnect, this);
    repeat_ = Box("Repeat playback (&R)", "1697", false, this);

    timeout_ = new QLineEdit(QString::number(values.timeoutSeconds), this);
    timeout_->setObjectName(QStringLiteral("1736"));
    timeout_->setMaximumWidth(60);
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(new QLabel(QStringLiteral("Connection Timeout:"), this));
    timeoutRow->addWidget(timeout_);
    timeoutRow->addWidget(new QLabel(QStringLiteral("sec"), this));
    timeoutRow->addStretch(1);

    auto* ddnsGroup = new QGroupBox(QStringLiteral("DDNS configuration"), this);
    ddnsIp_ = new QLineEdit(values.ddnsIp, ddnsGroup);
    ddnsIp_->setObjectName(QStringLiteral("1733"));
    ddnsPort_ = new QLineEdit(QString::number(values.ddnsPort), ddnsGroup);
    ddnsPort_->setObjectName(QStringLiteral("1735"));
    ddnsPort_->setMaximumWidth(70);
    auto* ddnsRow = new QHBoxLayout(ddnsGroup);
    ddnsRow->addWidget(new QLabel(QStringLiteral("IP:"), ddnsGroup));
    ddnsRow->addWidget(ddnsIp_, 1);
    ddnsRow->addSpacing(8);
    ddnsRow->addWidget(new QLabel(QStringLiteral("Port:"), ddnsGroup));
    ddnsRow->addWidget(ddnsPort_);

    QGroupBox* pathGroup = FolderGroup("Path for recording file", recordingPath_, browse_, "1734",
                                       values.localRecordingPath, this);

    auto* mouseGroup = new QGroupBox(QStringLiteral("Mouse Remote Control"), this);
    auto* mouseLayout = new QVBoxLayout(mouseGroup);
    auto* radios = new QButtonGroup(this);
    // A doubled "&&" shows as one ampersand; a single one would mark a keyboard shortcut.
    const char* labels[3] = {"Disable", "Enable && Hidden cusor on DVR side", "Enable && Display cusor on DVR side"};
    for (int i = 0; i < 3; ++i) {
        mouse_[i] = new QRadioButton(QString::fromLatin1(labels[i]), mouseGroup);
        // The index is the mode, the button's id in the group and the offset of its name: mode 2
        // is the third button, named "1743".
        mouse_[i]->setObjectName(QString::number(1741 + i));
        radios->addButton(mouse_[i], i);
        mouseLayout->addWidget(mouse_[i]);
    }
    // A mode outside 0..2 checks no button, and indexing the array with it would be out of bounds.
    if (values.mouseRemoteMode >= 0 && values.mouseRemoteMode <= 2) mouse_[values.mouseRemoteMode]->setChecked(true);

    auto* checks = new QGridLayout;
    checks->addWidget(alwaysOnTop_, 0, 0);
    checks->addWidget(useDDraw_, 0, 1);
    checks->addWidget(autoReconnect_, 1, 0);
    checks->addWidget(repeat_, 1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);
    layout->addLayout(checks);
    layout->addLayout(timeoutRow);
    layout->addWidget(ddnsGroup);
    layout->addWidget(pathGroup);
    layout->addWidget(mouseGroup);
    layout->addWidget(OkCancel(this));
    ApplyDialogStyle(*this);
}

void NetworkOptionsDialog::accept() {
    // Works on a copy so that a refused field leaves the stored values whole. Returning early
    // skips QDialog::accept, and the dialog stays open for a correction.
    Values v = values_;
    if (!ReadIntegerField(*timeout_, 1, 3600, v.timeoutSeconds)) return;
    if (!ReadIntegerField(*ddnsPort_, 1, 65535, v.ddnsPort)) return;
    v.alwaysOnTop = alwaysOnTop_->isChecked();
    v.useDDraw = useDDraw_->isChecked();
    v.autoReconnect = autoReconnect_->isChecked();
    v.ddnsIp = ddnsIp_->text();
    v.localRecordingPath = recordingPath_->text();
    // With no button checked, the mode passed in is kept: 5 stays 5 until the user picks one of
    // the three.
    for (int i = 0; i < 3; ++i)
        if (mouse_[i]->isChecked()) v.mouseRemoteMode = i;
    values_ = v;
    QDialog::accept();
}

}  // namespace kestrel::app
