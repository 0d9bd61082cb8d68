#pragma once

#include <QObject>

#include <functional>
#include <memory>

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

// Closes the open modal dialogs, innermost first, then window: what a user
// would do by hand before closing the program.
void CloseForQuit(QWidget& window);

}  // namespace kestrel::app
