// The video format index a command reads a recording with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::cli {

struct FormatChoice {
    int index = 0;
    bool detected = false;  // no --format-index: found from the recording
    bool fitsNone = false;  // detection found no index that fits; index is then the build's
};

// --format-index when given, else the index detected from the recording's first
// valid blocks and frames. Tells on stderr (as "kestrel: COMMAND: ...") when the
// recording fits no index, and when a given index gives nonsense while another fits.
FormatChoice ChooseFormatIndex(const char* command, const std::string& path, bool isDisk,
                               std::optional<std::int64_t> given);

}  // namespace kestrel::cli
