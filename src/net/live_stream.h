// The DVR's side of the live stream: recording frames recast into the live
// stream's frame layout, and audio samples framed for the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

// Writes the live form of one recorded video frame (read under formatIndex)
// into out: start code F9 for a key frame and F8 otherwise, a header byte with
// the key flag in bit 7 and the quantiser scale in bits 3-6, the sequence word
// (big-endian), then the frame's segments. Returns the length, or 0 when the
// frame is not a video frame, out is too small, or its data holds a start code
// that the client would take for the end of the frame or a control message.
std::size_t MakeLiveVideoFrame(const std::uint8_t* frame, std::size_t length, int formatIndex,
                               std::uint16_t sequence, std::uint8_t* out, std::size_t capacity);

// Writes an audio frame for the wire into out: 00 00 01 FA, a two-byte head,
// the samples. A sample run that would read as a start code has its 01 byte
// nudged to 03, so the client does not cut the frame there. Returns the
// length, or 0 when out is too small.
std::size_t MakeLiveAudioFrame(const std::uint8_t* samples, std::size_t length, std::uint8_t* out,
                               std::size_t capacity);

}  // namespace kestrel
