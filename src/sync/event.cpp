/*
 * Keeps a flag and an eventfd in step so that threads can sleep in poll() until an event is set.
 * Set and Reset change both under the mutex. Wait goes through WaitAny, which tests the flags,
 * sleeps and tests again until one is set or the deadline passes. The events must outlive the
 * wait.
 */
#include "sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace kestrel {

ManualResetEvent::ManualResetEvent(bool initiallySignalled) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (initiallySignalled) Set();
}

ManualResetEvent::~ManualResetEvent() {
    if (fd_ >= 0) close(fd_);
}

void ManualResetEvent::Set() {
    std::lock_guard lock(mutex_);
    if (signalled_) return;
    signalled_ = true;
    // The counter goes 0 -> 1 only here, so it can never overflow.
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(mutex_);
    if (!signalled_) return;
    signalled_ = false;
    std::uint64_t value;
    ssize_t n;
    do {
        // Reading takes the counter back to 0, which makes the descriptor unreadable; otherwise
        // poll() would keep waking for an event that is not set.
        n = read(fd_, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool ManualResetEvent::Wait(int timeoutMs) const {
    const ManualResetEvent* self = this;
    return WaitAny(std::span<const ManualResetEvent* const>(&self, 1), timeoutMs) == 0;
}

int WaitAny(std::span<const ManualResetEvent* const> events, int timeoutMs) {
    // With no events this returns at once, even for an infinite time-out.
    if (events.empty() || events.size() > kMaxWaitEvents) return kWaitTimeout;
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that wake-ups by a signal, or by an event reset again meanwhile, do not
    // lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd fds[kMaxWaitEvents];
    for (std::size_t i = 0; i < events.size(); ++i) fds[i] = {events[i]->NativeHandle(), POLLIN, 0};
    for (;;) {
        // The flag under the lock is the truth; the descriptor only wakes us.
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]->IsSet()) return static_cast<int>(i);
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up, since rounding down would turn the last fraction of a millisecond into 0
            // and end the wait early. A time-out of 0 returns here, after one test of the flags.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return kWaitTimeout;
            wait = static_cast<int>(left);
        }
        const int r = poll(fds, static_cast<nfds_t>(events.size()), wait);
        if (r < 0 && errno != EINTR) return kWaitTimeout;
        if (r == 0) {
            // Timed out: one last look, since a Set may have raced the poll.
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (events[i]->IsSet()) return static_cast<int>(i);
            }
            return kWaitTimeout;
        }
    }
}

int WaitAny(std::initializer_list<const ManualResetEvent*> events, int timeoutMs) {
    return WaitAny(std::span<const ManualResetEvent* const>(events.begin(), events.size()), timeoutMs);
}

}  // namespace kestrel
