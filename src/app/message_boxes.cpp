#include "app/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <string>

#include "app/dialog_style.h"
#include "app/quit_signals.h"
#include "base/message.h"

namespace kestrel::app {

namespace {

void ShowBox(const QString& text) {
    if (QuitAsked()) {
        // Nobody is left to answer a box; the text still reaches the user.
        std::fprintf(stderr, "kestrel-player: %s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrel Player"), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    ApplyDialogStyle(box);
    ExecUnlessQuitting(box);
}

}  // namespace

void InstallMessageBoxes() {
    // Messages from other threads are queued to the GUI thread.
    SetMessageHandler([](const std::string& text) {
        const QString t = QString::fromStdString(text);
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) ShowBox(t);
        else QMetaObject::invokeMethod(QCoreApplication::instance(), [t] { ShowBox(t); }, Qt::QueuedConnection);
    });
    // Questions are asked on the GUI thread only (the dialogs and commands that ask run there).
    SetQuestionHandler([](const std::string& text) {
        if (QuitAsked()) return false;
        QMessageBox box(QMessageBox::Question, QStringLiteral("Kestrel Player"), QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
        ApplyDialogStyle(box);
        return ExecUnlessQuitting(box) == QMessageBox::Yes;
    });
    // Notices of work done are no warnings (shown by commands on the GUI thread).
    SetNoticeHandler([](const std::string& text) {
        const QString t = QString::fromStdString(text);
        if (QuitAsked()) {
            std::fprintf(stderr, "kestrel-player: %s\n", t.toLocal8Bit().constData());
            return;
        }
        QMessageBox box(QMessageBox::Information, QStringLiteral("Kestrel Player"), t, QMessageBox::Ok,
                        QApplication::activeWindow());
        ApplyDialogStyle(box);
        ExecUnlessQuitting(box);
    });
}

void UninstallMessageBoxes() {
    SetNoticeHandler(nullptr);
    SetQuestionHandler(nullptr);
    SetMessageHandler(nullptr);
}

}  // namespace kestrel::app
