// The process-wide millisecond clock: a 32-bit counter that advances by one
// every millisecond and wraps after about 49 days. Differences of two readings
// taken less than 49 days apart are exact in unsigned arithmetic.
#pragma once

#include <cstdint>

namespace kestrel {

class MillisecondClock {
public:
    // The monotonic uptime in milliseconds, truncated to 32 bits. Safe from any thread.
    static std::uint32_t Now();

    // The engines count themselves in and out; the counter needs no timer thread
    // here, so these only keep the count for whoever asks whether it runs.
    static void Start();
    static void Stop();
    static bool IsRunning();
};

// The tick count stamped on packet records (same counter).
inline std::uint32_t TickCount() { return MillisecondClock::Now(); }

}  // namespace kestrel
