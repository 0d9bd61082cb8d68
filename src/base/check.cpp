/*
 * Writes the broken condition, its rule and its place to stderr, then aborts the process.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace kestrel {

void DebugCheckFailed(const char* condition, const char* rule, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, condition, rule);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrel
