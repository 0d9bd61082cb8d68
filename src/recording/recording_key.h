#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel {

// What the per-recording stores in the user's data folder key their lines by: the recording's
// absolute path with links resolved, and its size (a block device's own size), so a file that was
// replaced by another of a different size does not pick up the old one's lines.
struct RecordingKey {
    std::string path;
    std::uint64_t size = 0;
};

// nullopt (and `error`, when given) when the recording cannot be opened.
std::optional<RecordingKey> RecordingKeyOf(const std::string& recordingPath, std::string* error);

}  // namespace kestrel
