// Marks allocations that third-party libraries make and keep for the rest of
// the process (fontconfig's parsed configuration, libx264's start-up state)
// so the leak checker of sanitizer builds does not report them as ours.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrel {

class LibraryAllocations {
public:
#if defined(__SANITIZE_ADDRESS__)
    LibraryAllocations() { __lsan_disable(); }
    ~LibraryAllocations() { __lsan_enable(); }
#else
    LibraryAllocations() {}  // user-provided, so a scope guard of this type counts as used
#endif
    LibraryAllocations(const LibraryAllocations&) = delete;
    LibraryAllocations& operator=(const LibraryAllocations&) = delete;
};

}  // namespace kestrel
