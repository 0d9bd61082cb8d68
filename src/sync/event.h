// A manual-reset event that several threads may wait on, alone or together
// with other events (WaitAny), or from a poll() loop through its descriptor.
//
// Chosen design: the signalled flag lives under a mutex (so setting an event
// orders the writes before it for the thread that sees it set), and an eventfd
// mirrors the flag so a waiter can block on any mix of events and sockets with
// poll(). The descriptor is readable exactly while the event is signalled.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>

namespace kestrel {

inline constexpr int kWaitInfinite = -1;  // time-out value: wait without a limit
inline constexpr int kWaitTimeout = -1;   // WaitAny result: nothing was signalled in time

class ManualResetEvent {
public:
    // Throws std::system_error when the process is out of descriptors.
    explicit ManualResetEvent(bool initiallySignalled = false);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // True when the event is (or becomes) signalled within timeoutMs
    // (0 = just test, kWaitInfinite = no limit).
    bool Wait(int timeoutMs = kWaitInfinite) const;

    // Readable (POLLIN) while signalled; for waiting together with sockets.
    // Never read from or write to it.
    int NativeHandle() const { return fd_; }

private:
    mutable std::mutex mutex_;
    bool signalled_ = false;
    int fd_ = -1;
};

// Waits until at least one of the events is signalled, or timeoutMs passes.
// Returns the index of the first signalled event in the order given (so the
// order is the priority), or kWaitTimeout. At most kMaxWaitEvents events.
inline constexpr std::size_t kMaxWaitEvents = 16;
int WaitAny(std::span<const ManualResetEvent* const> events, int timeoutMs);
int WaitAny(std::initializer_list<const ManualResetEvent*> events, int timeoutMs);

}  // namespace kestrel
