// Times given on the command line, on the recording's own clock: its local
// date and time counted in seconds as if they were UTC (block times carry no
// zone), so differences and offsets are plain subtraction and addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"

namespace kestrel {

// Seconds since 1970-01-01 00:00:00 of the fields (proleptic Gregorian).
std::int64_t ClockSeconds(const DateTime& t);
// The fields of ClockSeconds.
DateTime ClockDateTime(std::int64_t seconds);

// The recorder's date and time as the C library's broken-down time, with no
// zone in it (never adjusted for daylight saving); fields out of range, as a
// calendar block may carry them, carry over (31 February is 3 March). Day of
// week and day of year follow from the date.
std::tm RecorderTm(const DateTime& t);
// strftime of RecorderTm(t) into out; the length written, 0 when the format is
// empty or the text does not fit in size bytes.
std::size_t FormatRecorderTime(const DateTime& t, const char* format, char* out, std::size_t size);

// A clock correction: "+HH:MM:SS" or "-HH:MM:SS" (sign required, hours up to
// 99999, minutes and seconds two digits below 60), in seconds. nullopt with
// `error` set to what is wrong.
std::optional<std::int64_t> ParseClockOffset(std::string_view text, std::string* error);
// "+HH:MM:SS" / "-HH:MM:SS" (at least two digits of hours; "+00:00:00" for 0).
std::string FormatClockOffset(std::int64_t seconds);
// The time t moved by the correction, on the same clock fields.
DateTime CorrectedTime(const DateTime& t, std::int64_t offsetSeconds);

// A point in time: "YYYY-MM-DD HH:MM:SS" (or with 'T' between date and time);
// "HH:MM:SS" on the day of `first`; or "+OFFSET" after `first`, OFFSET as a
// duration. nullopt with `error` set to what is wrong (without the option's name).
std::optional<std::int64_t> ParseTimePoint(std::string_view text, std::int64_t first, std::string* error);

// A length of time: "90", "90s", "2m", "1h", "1h30m", "1:30" (M:SS),
// "1:02:03" (H:MM:SS); a leading '+' is allowed. Whole seconds, at most 100 years.
std::optional<std::int64_t> ParseDuration(std::string_view text, std::string* error);

}  // namespace kestrel
