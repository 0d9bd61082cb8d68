/*
 * Blocks SIGINT and SIGTERM so they stay pending instead of ending the process, then collects them
 * through a non-blocking signalfd.
 */
#include "cli/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
}

bool StopSignals::Take() {
    if (fd_ < 0) return false;
    signalfd_siginfo info{};
    bool any = false;
    // Reads until nothing is pending, so one call takes both signals if both have arrived; only
    // the first ever taken sets received_.
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (received_ == 0) received_ = static_cast<int>(info.ssi_signo);
        any = true;
    }
    return any;
}

}  // namespace kestrel::cli
