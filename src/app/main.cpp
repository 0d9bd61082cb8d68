// kestrel-player [RECORDING] [/IP:ADDRESS /PORT:PORT]: the desktop player.
#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_dialog.h"
#include "base/message.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-player"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrel Player"));
    // Ties the window to its menu entry (its icon in the task bar on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrel-player"));
    // Messages become modal boxes on the GUI thread; from other threads they are queued there.
    kestrel::SetMessageHandler([](const std::string& text) {
        const QString t = QString::fromStdString(text);
        auto show = [t] { QMessageBox::warning(QApplication::activeWindow(), QStringLiteral("Kestrel Player"), t); };
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) show();
        else QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::QueuedConnection);
    });
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    kestrel::app::MainDialog::Options options;
    options.commandLine = kestrel::app::ParseCommandLine(args);
    kestrel::app::MainDialog dialog(std::move(options));
    dialog.Start();
    const int rc = app.exec();
    kestrel::SetMessageHandler(nullptr);
    return rc;
}
