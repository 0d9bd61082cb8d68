#include "app/quit_signals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel::app {

namespace {
constexpr std::array kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes to; one instance per process.
int gWriteEnd = -1;
int gReadEnd = -1;

void OnQuitSignal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    // A full pipe already holds a wake-up; nothing more is needed.
    [[maybe_unused]] const ssize_t n = ::write(gWriteEnd, &byte, 1);
    errno = saved;
}
}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit, QObject* parent) : QObject(parent), onQuit_(std::move(onQuit)) {
    if (gWriteEnd >= 0) return;  // another instance has them
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gReadEnd = ends[0];
    gWriteEnd = ends[1];
    notifier_ = std::make_unique<QSocketNotifier>(gReadEnd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Take(); });
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kQuitSignals) ::sigaction(s, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kQuitSignals) ::sigaction(s, &action, nullptr);
    notifier_.reset();
    ::close(gReadEnd);
    ::close(gWriteEnd);
    gReadEnd = gWriteEnd = -1;
}

void QuitSignals::Take() {
    char bytes[16];
    while (::read(gReadEnd, bytes, sizeof bytes) > 0) {
    }
    if (taken_) return;
    taken_ = true;
    // A second signal must still be able to end a shutdown that does not finish.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kQuitSignals) ::sigaction(s, &action, nullptr);
    if (onQuit_) onQuit_();
}

void CloseForQuit(QWidget& window) {
    // A modal dialog's own event loop ends when it closes; one that refuses stays.
    QWidget* previous = nullptr;
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == previous || modal == &window || !modal->close()) break;
        previous = modal;
    }
    window.close();
}

}  // namespace kestrel::app
