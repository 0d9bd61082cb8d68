// Packs a payload stream of frames into 4096-byte recording blocks with
// calendar (format index 0) or timestamp (indexes 1-6) headers, frames back to
// back across block boundaries. Each block takes the header values in force
// when its first payload byte is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/types.h"

namespace kestrel {

// Timestamp header: time and mask little-endian, big-endian under index 6.
std::array<std::uint8_t, 8> BuildTimestampHeader(int formatIndex, std::uint32_t utcSeconds, std::uint16_t channelMask,
                                                 int pacing);

// Calendar header from the UTC date of utcSeconds (years 2000..2127); the
// channel mask keeps its low 7 bits; audio blocks carry bit 7 of byte 1.
bool BuildCalendarHeader(std::int64_t utcSeconds, std::uint8_t channelMask, int pacing, bool audioBlock,
                         std::array<std::uint8_t, 8>* header, std::string* error);

// UTC calendar fields of seconds since 1970 (proleptic Gregorian).
DateTime UtcDateTime(std::int64_t utcSeconds);
// Seconds since 1970 of a UTC date; fields are not range-checked.
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

class BlockPacker {
public:
    // Receives each finished block; returns false when it could not be stored.
    using Sink = std::function<bool(const std::uint8_t* block)>;

    BlockPacker(int formatIndex, Sink sink);

    // Header values for blocks started from now on.
    void SetHeader(std::int64_t utcSeconds, std::uint16_t channelMask, int pacing);

    bool Append(const std::uint8_t* data, std::size_t length);
    // Calendar layout: one audio block of 4088 samples, stored ahead of the
    // video block being filled (the reader resumes a frame across it).
    bool AppendAudioBlock(const std::uint8_t* samples);
    // Ends the stream with a bare video start code, so that the last frame has
    // a successor and is read back, and pads the last block with zeros.
    bool Finish();

    std::uint64_t BlocksWritten() const { return blocksWritten_; }
    const std::string& Error() const { return error_; }

private:
    bool StartBlock();
    bool FlushBlock();

    int formatIndex_;
    Sink sink_;
    std::array<std::uint8_t, kBlockSize> block_{};
    std::array<std::uint8_t, kBlockSize> audioBlock_{};
    std::size_t fill_ = 0;  // 0: no block started
    std::int64_t time_ = 0;
    std::uint16_t mask_ = 0;
    int pacing_ = 0;
    std::uint64_t blocksWritten_ = 0;
    std::string error_;
};

}  // namespace kestrel
