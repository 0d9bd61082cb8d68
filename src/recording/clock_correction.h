// A recording's clock correction: how far the recorder's clock was off, kept
// once per recording so that every later look at it (the window, the command
// line, exports) can show the corrected times beside the recorder's own.
//
// Kept in $XDG_DATA_HOME/kestrel/clock-corrections (default
// ~/.local/share/kestrel/), one line per recording: the offset in seconds, the
// recording's size in bytes and its absolute path, tab-separated. A recording
// is known by its path and size: a file that was replaced by another of a
// different size has no correction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel {

// The file the corrections are kept in.
std::string ClockCorrectionFile();

// The kept correction of the recording at path, in seconds to add to the
// recorder's clock; nullopt when none is kept (or the recording cannot be looked at).
std::optional<std::int64_t> LoadClockCorrection(const std::string& recordingPath);

// Keeps offset for the recording (replacing an earlier one); offset 0 removes
// it. False with `error` when the recording or the store cannot be read or written.
bool SaveClockCorrection(const std::string& recordingPath, std::int64_t offset, std::string* error);

}  // namespace kestrel
