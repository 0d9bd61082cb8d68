// kestrel-player [RECORDING] [/IP:ADDRESS /PORT:PORT]: the desktop player.
#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/dialog_style.h"
#include "app/main_dialog.h"
#include "app/quit_signals.h"
#include "base/message.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-player"));
    // No display name: the window system would add it to every title ("Login", "Options", ...).
    // Ties the window to its menu entry (its icon in the task bar on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrel-player"));
    // Messages become modal boxes on the GUI thread; from other threads they are queued there.
    kestrel::SetMessageHandler([](const std::string& text) {
        const QString t = QString::fromStdString(text);
        auto show = [t] {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrel Player"), t, QMessageBox::Ok,
                            QApplication::activeWindow());
            kestrel::app::ApplyDialogStyle(box);
            box.exec();
        };
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) show();
        else QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::QueuedConnection);
    });
    // Questions are asked on the GUI thread only (the dialogs and commands that ask run there).
    kestrel::SetQuestionHandler([](const std::string& text) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Kestrel Player"), QString::fromStdString(text),
                        QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
        kestrel::app::ApplyDialogStyle(box);
        return box.exec() == QMessageBox::Yes;
    });
    // Notices of work done are no warnings (shown by commands on the GUI thread).
    kestrel::SetNoticeHandler([](const std::string& text) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Kestrel Player"), QString::fromStdString(text),
                        QMessageBox::Ok, QApplication::activeWindow());
        kestrel::app::ApplyDialogStyle(box);
        box.exec();
    });
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    kestrel::app::MainDialog::Options options;
    options.commandLine = kestrel::app::ParseCommandLine(args);
    // Ended from outside (a session closing, Ctrl+C) the program still shuts down in order. Taken over
    // before the window exists and kept until it is gone, so that no such signal cuts its teardown short
    // (the engine finishes recordings and exports there).
    kestrel::app::MainDialog* window = nullptr;
    kestrel::app::QuitSignals quit([&window] {
        if (window) kestrel::app::CloseForQuit(*window);
    });
    kestrel::app::MainDialog dialog(std::move(options));
    window = &dialog;
    dialog.Start();
    const int rc = app.exec();
    kestrel::SetNoticeHandler(nullptr);
    kestrel::SetQuestionHandler(nullptr);
    kestrel::SetMessageHandler(nullptr);
    return rc;
}
