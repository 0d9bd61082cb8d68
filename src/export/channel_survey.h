// A quick look at the start of a recording: how many channels it holds, so a
// dialog can offer them before the whole recording is read.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

// Reads the frame heads in the first maxBytes of the recording file at path
// and returns one more than the highest channel that counts (the channel
// rule: a stray number in damaged data makes no channel); 0 when path is no
// regular file, cannot be read or holds no video frame there. Says nothing:
// a path being typed may name anything.
int SurveyChannelCount(const std::string& path, int formatIndex, std::uint64_t maxBytes = std::uint64_t{32} << 20);

}  // namespace kestrel
