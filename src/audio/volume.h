// The level behind a volume value. Values run from 0 (silence) to 0xFFFF
// (the samples as recorded) and are heard on a logarithmic scale: equal steps
// of the value are equal steps in decibels, so that the volume slider's
// travel sounds even, as a wave-out device's volume interprets its value.
#pragma once

#include <cstdint>

namespace kestrel {

// The attenuation at the lowest value above silence; 0xFFFF is 0 dB, and
// each 0x1000 below it (one page step of the volume slider) takes 3 dB off.
inline constexpr double kVolumeRangeDb = 48.0;

// The volume of a first start: three quarters of the slider, 12 dB below the
// recorded level - plainly audible, with room to go up.
inline constexpr int kDefaultVolume = 0xC000;

// The gain of a 16-bit volume value as a multiplier in 1/65536 units:
// 0 for 0, 65536 (unity) for 0xFFFF, 10^(-48 dB * (1 - value/65535) / 20)
// between. Values above 0xFFFF count as 0xFFFF.
std::uint32_t VolumeGain(std::uint32_t value);

}  // namespace kestrel
