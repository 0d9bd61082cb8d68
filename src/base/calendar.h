// Calendar arithmetic on the date-time record for the dates recorders stamp:
// 1970 to 2099, counted in 4-year cycles whose fourth year is a leap year
// (right for every year of the span).
#pragma once

#include <cstdint>
#include <ctime>

#include "base/types.h"

namespace kestrel {

// Years 1970 to 2099, a day that the month has, hour, minute and second in
// range (day of week and milliseconds are not looked at).
bool IsTimestampDate(const DateTime& t);

// Days from 1970-01-01 to the date, for a date that IsTimestampDate accepts.
std::uint32_t DaysSince1970(const DateTime& t);

// 0 = Sunday, for a date that IsTimestampDate accepts.
int DayOfWeek(const DateTime& t);

// The record's date and time as the C library's broken-down time, field for
// field (day of week as recorded; no zone or daylight saving applied).
std::tm ToTm(const DateTime& t);

}  // namespace kestrel
