// Which channels a recording holds, judged from the frames a scan (or a play)
// has counted per channel. Damaged data can turn a byte of some frame into
// another channel's number, so a stray frame must not make a channel: a
// channel with fewer than kMinChannelFrames frames that parse is left out
// once another channel has kSolidChannelFrames or more. A stray comes alone,
// and next to a channel of two seconds or more a real camera has given more
// than two frames; in a recording only a few frames long every channel is
// kept, however short. `info`, `export`'s default channels and the player's
// panes use this rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrel {

inline constexpr std::uint64_t kMinChannelFrames = 3;
inline constexpr std::uint64_t kSolidChannelFrames = 30;

// Whether a channel with `frames` frames counts while the channel with the
// most has `largest` (largest >= frames).
bool CountsAsChannel(std::uint64_t frames, std::uint64_t largest);

// The channels (bit i for frames[i]) that have frames and count.
std::uint32_t CountedChannels(std::span<const std::uint64_t> frames);
// The channels that have frames but are left out by the rule.
std::uint32_t LeftOutChannels(std::span<const std::uint64_t> frames);

// "CH16 (1 stray frame in damaged data)": a left-out channel as the user sees it
// (channel is 0-based).
std::string LeftOutText(int channel, std::uint64_t frames);

}  // namespace kestrel
