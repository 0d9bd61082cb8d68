/*
 * Sorts channels by their frame counts into two bit masks, counted and left out. Both rest on the
 * same test, so no channel appears in both.
 */
#include "recording/channel_rule.h"

#include <algorithm>

namespace kestrel {

bool CountsAsChannel(std::uint64_t frames, std::uint64_t largest) {
    // Two frames count beside a largest of 29 but not beside 30; zero frames never count.
    return frames >= kMinChannelFrames || (frames > 0 && largest < kSolidChannelFrames);
}

std::uint32_t CountedChannels(std::span<const std::uint64_t> frames) {
    std::uint64_t largest = 0;
    for (std::uint64_t n : frames) largest = std::max(largest, n);
    std::uint32_t mask = 0;
    // Shifting a 32-bit value by 32 or more is undefined, so later entries get no bit.
    for (std::size_t i = 0; i < frames.size() && i < 32; ++i) {
        if (CountsAsChannel(frames[i], largest)) mask |= 1u << i;
    }
    return mask;
}

std::uint32_t LeftOutChannels(std::span<const std::uint64_t> frames) {
    std::uint32_t present = 0;
    for (std::size_t i = 0; i < frames.size() && i < 32; ++i) {
        if (frames[i] > 0) present |= 1u << i;
    }
    return present & ~CountedChannels(frames);
}

std::string LeftOutText(int channel, std::uint64_t frames) {
    return "CH" + std::to_string(channel + 1) + " (" + std::to_string(frames) +
           (frames == 1 ? " stray frame" : " stray frames") + " in damaged data)";
}

}  // namespace kestrel
