// --clock-offset of the commands that print or burn times: a correction of
// the recorder's clock, kept for the recording once given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.h"

namespace kestrel::cli {

// The help lines of the option, for the commands' --help texts.
inline constexpr const char* kClockOffsetHelp =
    "  --clock-offset OFFSET  the recorder's clock was OFFSET off (+HH:MM:SS or -HH:MM:SS): shows the\n"
    "                      corrected times beside the recorder's and keeps the correction for the\n"
    "                      recording (later runs and the window use it); \"none\" removes it\n";

// Checks the syntax of --clock-offset (error: the message of a usage error).
bool CheckClockOffsetOption(const Args& args, std::string* error);

// The correction that applies to the recording at path: --clock-offset,
// which is kept for it (or removed by "none"), else the one kept before.
// nullopt when none applies; false with `error` when the given one cannot be kept.
bool ResolveClockCorrection(const Args& args, const std::string& path, std::optional<std::int64_t>* correction,
                            std::string* error);

}  // namespace kestrel::cli
