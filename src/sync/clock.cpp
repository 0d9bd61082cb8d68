/*
 * Reads the steady clock cut to 32 bits and, independently of that, counts its users.
 */
#include "sync/clock.h"

#include <atomic>
#include <chrono>

namespace kestrel {

namespace {
std::atomic<int> g_users{0};
}

std::uint32_t MillisecondClock::Now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

void MillisecondClock::Start() { g_users.fetch_add(1, std::memory_order_relaxed); }

void MillisecondClock::Stop() {
    int n = g_users.load(std::memory_order_relaxed);
    // A failed exchange reloads n and the zero test runs again, so a Stop without a Start leaves
    // the count at 0.
    while (n > 0 && !g_users.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

bool MillisecondClock::IsRunning() { return g_users.load(std::memory_order_relaxed) > 0; }

}  // namespace kestrel
