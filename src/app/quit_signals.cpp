#include "app/quit_signals.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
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

std::atomic<bool> gQuitAsked{false};

// Ends a modal window as its Cancel or close button would.
bool Dismiss(QWidget& modal) {
    if (auto* dialog = qobject_cast<QDialog*>(&modal)) {
        dialog->reject();
        return !dialog->isVisible();
    }
    return modal.close();
}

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

bool QuitAsked() { return gQuitAsked.load(std::memory_order_acquire); }

void SetQuitAsked(bool asked) { gQuitAsked.store(asked, std::memory_order_release); }

int ExecUnlessQuitting(QDialog& dialog) {
    if (QuitAsked()) return QDialog::Rejected;
    return dialog.exec();
}

QuitModalGuard::QuitModalGuard(QObject* parent) : QObject(parent) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

QuitModalGuard::~QuitModalGuard() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool QuitModalGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && QuitAsked() && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && (w->isModal() || w->testAttribute(Qt::WA_ShowModal))) {
            // Not from inside show(): a dialog hidden before its exec() loop starts would
            // leave that loop running with nothing to end it.
            QTimer::singleShot(0, w, [modal = QPointer<QWidget>(w)] {
                if (modal && modal->isVisible()) Dismiss(*modal);
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

void CloseForQuit(QWidget& window) {
    SetQuitAsked(true);
    // A modal dialog's own event loop ends when it closes; one that refuses stays.
    QWidget* previous = nullptr;
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == previous || modal == &window || !Dismiss(*modal)) break;
        previous = modal;
    }
    window.close();
}

}  // namespace kestrel::app
