// Ctrl-C (SIGINT) and termination requests (SIGTERM) taken as a stop request
// instead of killing the process, so a long command can close its files
// properly first. Build one before any thread is started: the signals are
// blocked in the calling thread, threads started later inherit that, and the
// signals are read from a descriptor that poll() can wait on.
#pragma once

namespace kestrel::cli {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable (POLLIN) while a signal is pending; -1 when none could be made.
    int Fd() const { return fd_; }
    // Takes a pending signal off the descriptor; true when one arrived now.
    bool Take();
    // The first signal taken (SIGINT or SIGTERM), 0 when none.
    int Received() const { return received_; }
    // The exit status of a command stopped by that signal: 128 + its number.
    int ExitStatus() const { return 128 + received_; }

private:
    int fd_ = -1;
    int received_ = 0;
};

}  // namespace kestrel::cli
