// Conditions that only a programming error can break, such as the thread
// contract of the engine (what a worker uses is configured only while no
// worker runs). Debug builds test them and abort with the place and the
// broken rule; release builds do not evaluate them.
#pragma once

namespace kestrel {

[[noreturn]] void DebugCheckFailed(const char* condition, const char* rule, const char* file, int line);

}  // namespace kestrel

#ifdef NDEBUG
#define KESTREL_DEBUG_CHECK(condition, rule) ((void)sizeof(!(condition)))
#else
#define KESTREL_DEBUG_CHECK(condition, rule) \
    ((condition) ? (void)0 : ::kestrel::DebugCheckFailed(#condition, rule, __FILE__, __LINE__))
#endif
