/*
 * Reads the time out of one block header: the layout's own test comes first, and a header that
 * fails it yields nullopt instead of a date.
 */
#include "recording/block_header.h"

#include "recording/block_time.h"
#include "recording/header_check.h"

namespace kestrel {

std::optional<DateTime> BlockHeaderTime(const std::uint8_t* h, int formatIndex, long westSeconds) {
    DateTime t;
    if (formatIndex == KS_WREN) {
        const std::uint8_t month = h[1] & 0x7F;
        // The hour is tested against 59 like the minute and second, as the reader does.
        if (month < 1 || month > 12 || h[2] < 1 || h[2] > 31 || h[3] > 59 || h[4] > 59 || h[5] > 59) {
            return std::nullopt;
        }
        // The top bit is masked off first: 0x98 becomes 24, so the year is 2024.
        t.year = static_cast<std::uint16_t>(2000 + (h[0] & 0x7F));
        t.month = month;
        t.day = h[2];
        t.hour = h[3];
        t.minute = h[4];
        t.second = h[5];
        return t;
    }
    if (h[7] != HeaderCheck(h, 7)) return std::nullopt;
    // KS_ROOK stores the most significant byte first, the others last: bytes 0, 0, 0, 1 give 1 or
    // 16777216.
    const std::uint32_t seconds =
        formatIndex == KS_ROOK
            ? (std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3])
            : (std::uint32_t(h[3]) << 24 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[1]) << 8 | h[0]);
    return TimestampToDateTime(seconds, westSeconds);
}

}  // namespace kestrel
