// kestrel-player [RECORDING] [/IP:ADDRESS /PORT:PORT]: the desktop player.
#include <QApplication>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_dialog.h"
#include "app/message_boxes.h"
#include "app/quit_signals.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-player"));
    // No display name: the window system would add it to every title ("Login", "Options", ...).
    // Ties the window to its menu entry (its icon in the task bar on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrel-player"));
    kestrel::app::InstallMessageBoxes();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    kestrel::app::MainDialog::Options options;
    options.commandLine = kestrel::app::ParseCommandLine(args);
    // Ended from outside (a session closing, Ctrl+C) the program still shuts down in order. Taken over
    // before the window exists and kept until it is gone, so that no such signal cuts its teardown short
    // (the engine finishes recordings and exports there).
    kestrel::app::MainDialog* window = nullptr;
    kestrel::app::QuitModalGuard modalGuard;
    kestrel::app::QuitSignals quit([&window] {
        if (window) kestrel::app::CloseForQuit(*window);
        // Every event loop ends, the nested ones of dialogs too, and none starts again.
        QCoreApplication::exit(0);
    });
    kestrel::app::MainDialog dialog(std::move(options));
    window = &dialog;
    dialog.Start();
    // A quit while start-up still had a dialog open has shut the window already.
    const int rc = kestrel::app::QuitAsked() ? 0 : app.exec();
    kestrel::app::UninstallMessageBoxes();
    return rc;
}
