// Dates of recording blocks: conversion of the timestamp layout's seconds
// into the eight-field date-time record, and the displayable-date test.
#pragma once

#include <cstdint>
#include <string>

#include "base/calendar.h"
#include "base/types.h"

namespace kestrel {

// The timestamp layout's seconds are the recorder's wall clock counted from
// 1970-01-01 00:00:00 as if that clock were UTC: the recorder's date and time,
// with no zone in them. They are never converted through the viewing
// machine's time zone, so a recording reads the same on every machine and the
// same moment reads the same in the calendar and the timestamp layout.

// Splits the stamp's seconds into the recorder's date and time fields: a
// fixed westOffset (0 for recordings) is subtracted in unsigned 32-bit
// arithmetic, the days are counted in 4-year cycles of 1461 days whose third
// year is a leap year, day of week 0 = Sunday, milliseconds 0.
DateTime TimestampToDateTime(std::uint32_t seconds, long westOffset = 0);

// The inverse of TimestampToDateTime for a date that IsTimestampDate accepts:
// the stamp seconds that read back as t under westOffset.
std::uint32_t DateTimeToTimestamp(const DateTime& t, long westOffset = 0);

// The bounds of a displayable date: year >= 1900, month 1..12, day 1..31,
// hour <= 23, minute <= 59, second <= 59.
bool IsDisplayableTime(const DateTime& t);

// "YYYY-MM-DD HH:MM:SS".
std::string FormatDateTime(const DateTime& t);

}  // namespace kestrel
