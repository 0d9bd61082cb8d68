// Times given on the command line, on the recording's own clock: its local
// date and time counted in seconds as if they were UTC (block times carry no
// zone), so differences and offsets are plain subtraction and addition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"

namespace kestrel {

// Seconds since 1970-01-01 00:00:00 of the fields (proleptic Gregorian).
std::int64_t ClockSeconds(const DateTime& t);
// The fields of ClockSeconds.
DateTime ClockDateTime(std::int64_t seconds);

// A point in time: "YYYY-MM-DD HH:MM:SS" (or with 'T' between date and time);
// "HH:MM:SS" on the day of `first`; or "+OFFSET" after `first`, OFFSET as a
// duration. nullopt with `error` set to what is wrong (without the option's name).
std::optional<std::int64_t> ParseTimePoint(std::string_view text, std::int64_t first, std::string* error);

// A length of time: "90", "90s", "2m", "1h", "1h30m", "1:30" (M:SS),
// "1:02:03" (H:MM:SS); a leading '+' is allowed. Whole seconds, at most 100 years.
std::optional<std::int64_t> ParseDuration(std::string_view text, std::string* error);

}  // namespace kestrel
