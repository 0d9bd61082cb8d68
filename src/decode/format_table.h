// The video and audio format identifiers of the build's configuration and
// their indexes.
#pragma once

#include <string>

namespace kestrel {

inline constexpr int kVideoFormatCount = 7;  // indexes 0..6

// The identifier of a video format index 0..6, nullptr for any other index.
const char* VideoFormatName(int index);
// The identifier of an audio format index 1..6, nullptr for any other index.
const char* AudioFormatName(int index);

// The index of the first identifier equal to `identifier`. When none is equal
// the message "Unkown Video Format" (or "Unkown Audio Format") is shown and the
// index is 0.
int SelectVideoFormat(const std::string& identifier);
int SelectAudioFormat(const std::string& identifier);

// Formats 0 and 2 show half as many pictures a second as the others: their
// frame intervals are twice as long and their recording rates half as high.
bool IsHalfRateFormat(int videoFormatIndex);
// The playback frame interval in microseconds of a decoded picture's height
// under a video format index: 16666 for 224 lines, 12500 for any other height,
// doubled for the half-rate formats.
int FrameIntervalFor(int videoFormatIndex, int pictureHeight);

}  // namespace kestrel
