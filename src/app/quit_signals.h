#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QDialog;
class QSocketNotifier;
class QWidget;

namespace kestrel::app {

// Turns SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in the terminal
// that started the player) into one call of onQuit on the GUI thread, so the
// program ends as closing its window does: settings saved, recordings and
// exports closed with their indexes written. A second such signal while that
// runs ends the process at once, as if none were handled.
class QuitSignals : public QObject {
public:
    explicit QuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
    ~QuitSignals() override;

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the signals could not be taken over (the defaults then stay).
    bool Active() const { return notifier_ != nullptr; }

private:
    void Take();

    std::function<void()> onQuit_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool taken_ = false;
};

// Whether the program has been asked to quit (a quit signal). From then on
// every modal step still to come is skipped: questions answer No, messages
// go to stderr, file and option dialogs count as cancelled, and a dialog that
// opens anyway is closed at once. Readable from any thread.
bool QuitAsked();
void SetQuitAsked(bool asked);

// dialog.exec(), or QDialog::Rejected without showing it once a quit has been asked.
int ExecUnlessQuitting(QDialog& dialog);

// Watches the application for modal windows that open after a quit was asked
// (dialogs that do not go through ExecUnlessQuitting) and closes each as soon
// as its own event loop runs, so that none can hold the program open.
class QuitModalGuard : public QObject {
public:
    explicit QuitModalGuard(QObject* parent = nullptr);
    ~QuitModalGuard() override;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Asks the program to quit: sets QuitAsked, closes the open modal dialogs,
// innermost first, then window (whose close saves and stops everything). The
// caller then ends the event loops (QCoreApplication::exit).
void CloseForQuit(QWidget& window);

}  // namespace kestrel::app
