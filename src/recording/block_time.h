// Dates of recording blocks: conversion of the timestamp layout's seconds
// into the eight-field date-time record, and the displayable-date test.
#pragma once

#include <cstdint>
#include <string>

#include "base/calendar.h"
#include "base/types.h"

namespace kestrel {

// The platform's standard-time offset in seconds west of UTC (tzset()/timezone).
// Daylight saving is deliberately not applied: recorders stamp standard time.
long StandardTimeOffsetWest();

// Splits seconds since 1970-01-01 00:00:00 UTC into local standard-time fields:
// the offset is subtracted in unsigned 32-bit arithmetic, the days are counted
// in 4-year cycles of 1461 days whose third year is a leap year, day of week
// 0 = Sunday, milliseconds 0.
DateTime TimestampToDateTime(std::uint32_t seconds, long westOffset);

// The inverse of TimestampToDateTime for a date that IsTimestampDate accepts:
// the seconds since 1970-01-01 00:00:00 UTC that read back as t under westOffset.
std::uint32_t DateTimeToTimestamp(const DateTime& t, long westOffset);

// The bounds of a displayable date: year >= 1900, month 1..12, day 1..31,
// hour <= 23, minute <= 59, second <= 59.
bool IsDisplayableTime(const DateTime& t);

// "YYYY-MM-DD HH:MM:SS".
std::string FormatDateTime(const DateTime& t);

}  // namespace kestrel
