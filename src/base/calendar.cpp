/*
 * Validates a date-time record and turns it into a day count, a weekday or a C library time. The
 * day count indexes a month table unchecked, so IsTimestampDate has to accept the record first.
 */
#include "base/calendar.h"

namespace kestrel {

bool IsTimestampDate(const DateTime& t) {
    if (t.year < 1970 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1) return false;
    static constexpr std::uint16_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = t.year % 4 == 0;
    const unsigned length = kMonthDays[t.month - 1] + ((t.month == 2 && leap) ? 1u : 0u);
    return t.day <= length && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

std::uint32_t DaysSince1970(const DateTime& t) {
    static constexpr std::uint32_t kBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Before each year of a cycle: 1970 (365), 1971 (365), 1972 (366), 1973.
    static constexpr std::uint32_t kBeforeYearInCycle[4] = {0, 365, 730, 1096};
    const std::uint32_t years = t.year - 1970u;
    std::uint32_t days = 1461u * (years / 4u) + kBeforeYearInCycle[years % 4u];
    // The third year of a cycle is the leap one, so its dates after February move up by one:
    // 1972-03-01 gives 730 + 59 + 1 + 1 - 1 = 790.
    days += kBeforeMonth[t.month - 1u] + ((years % 4u == 2u && t.month > 2) ? 1u : 0u);
    return days + t.day - 1u;
}

// Day 0 was a Thursday, hence the 4.
int DayOfWeek(const DateTime& t) { return static_cast<int>((DaysSince1970(t) + 4u) % 7u); }

std::tm ToTm(const DateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_wday = t.dayOfWeek;
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace kestrel
