// libFuzzer target for the command line's times: any text given to --start,
// --end or --duration. The first byte picks the parser and the recording's
// first time; a parse either succeeds within its limits or says what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recording/time_text.h"

namespace {
constexpr std::int64_t kHundredYears = 100LL * 366 * 24 * 3600;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A first time between 2000 and about 2100, as recordings have.
    const std::int64_t first = 946684800 + static_cast<std::int64_t>(data[0]) * 12345678;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    if (data[0] & 1) {
        const auto d = kestrel::ParseDuration(text, &error);
        if (d ? (*d < 0 || *d > kHundredYears || !error.empty()) : error.empty()) std::abort();
    } else {
        const auto t = kestrel::ParseTimePoint(text, first, &error);
        if (!t) {
            if (error.empty()) std::abort();
            return 0;
        }
        // Every accepted time has fields that give it back.
        if (kestrel::ClockSeconds(kestrel::ClockDateTime(*t)) != *t) std::abort();
    }
    return 0;
}
