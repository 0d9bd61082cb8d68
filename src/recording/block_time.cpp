/*
 * Converts between 32-bit second counts and calendar fields, and range-checks and prints those
 * fields. Reading a stamp splits off the time of day, then takes whole 4-year cycles, years and
 * months from the day count.
 */
#include "recording/block_time.h"

#include <cstdio>

namespace kestrel {

DateTime TimestampToDateTime(std::uint32_t seconds, long westOffset) {
    // Unsigned arithmetic wraps by definition, so a negative westOffset simply adds.
    const std::uint32_t local = seconds - static_cast<std::uint32_t>(westOffset);
    std::uint32_t days = local / 86400u;
    const std::uint32_t secondOfDay = local % 86400u;

    DateTime t;
    // Day 0, 1 January 1970, was a Thursday, hence the 4.
    t.dayOfWeek = static_cast<std::uint16_t>((days + 4u) % 7u);
    t.hour = static_cast<std::uint16_t>(secondOfDay / 3600u);
    t.minute = static_cast<std::uint16_t>(secondOfDay % 3600u / 60u);
    t.second = static_cast<std::uint16_t>(secondOfDay % 60u);
    t.millisecond = 0;

    std::uint32_t year = 1970u + 4u * (days / 1461u);
    days %= 1461u;
    // Years of a cycle: 1970 (365), 1971 (365), 1972 (366), 1973 (365).
    static constexpr std::uint32_t kYearDays[4] = {365, 365, 366, 365};
    int yearInCycle = 0;
    // The remainder is below 1461, the sum of the table, so the index stays inside it. Day 1000
    // loses 365 twice, leaving 270 in 1972.
    while (days >= kYearDays[yearInCycle]) {
        days -= kYearDays[yearInCycle];
        ++yearInCycle;
    }
    year += static_cast<std::uint32_t>(yearInCycle);
    const bool leap = yearInCycle == 2;

    static constexpr std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    // The remainder is less than the year's length, so the loop ends by December: 270 in 1972
    // loses 244 through August, giving 27 September.
    for (;;) {
        const std::uint32_t length = kMonthDays[month] + ((month == 1 && leap) ? 1u : 0u);
        if (days < length) break;
        days -= length;
        ++month;
    }
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(month + 1);
    t.day = static_cast<std::uint16_t>(days + 1);
    return t;
}

std::uint32_t DateTimeToTimestamp(const DateTime& t, long westOffset) {
    // dayOfWeek and millisecond play no part in the result.
    const std::uint32_t local = DaysSince1970(t) * 86400u + t.hour * 3600u + t.minute * 60u + t.second;
    return local + static_cast<std::uint32_t>(westOffset);
}

bool IsDisplayableTime(const DateTime& t) {
    return t.year >= 1900 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
           t.minute <= 59 && t.second <= 59;
}

std::string FormatDateTime(const DateTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    return text;
}

}  // namespace kestrel
