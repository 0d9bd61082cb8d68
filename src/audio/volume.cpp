#include "audio/volume.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

std::uint32_t VolumeGain(std::uint32_t value) {
    if (value == 0) return 0;
    if (value >= 0xFFFF) return 65536;
    const double db = -kVolumeRangeDb * (1.0 - static_cast<double>(value) / 65535.0);
    const double gain = std::pow(10.0, db / 20.0) * 65536.0;
    // Never 0 above silence, never unity below the top.
    return static_cast<std::uint32_t>(std::clamp(std::lround(gain), 1L, 65535L));
}

}  // namespace kestrel
