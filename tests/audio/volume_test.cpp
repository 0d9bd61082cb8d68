// The level behind a volume value: silence at 0, the recorded level at
// 0xFFFF, and equal steps of the value equal steps in decibels between.
#include "audio/volume.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrel {
namespace {

double Db(std::uint32_t value) { return 20.0 * std::log10(VolumeGain(value) / 65536.0); }

TEST(Volume, EqualStepsOfTheValueAreEqualStepsInDecibels) {
    EXPECT_EQ(VolumeGain(0), 0u);
    EXPECT_EQ(VolumeGain(0xFFFF), 65536u);
    EXPECT_EQ(VolumeGain(0x12345), 65536u);  // beyond the range: the top
    const struct {
        std::uint32_t value;
        double db;
    } cases[] = {{0xC000, -12.0}, {0x8000, -24.0}, {0x4000, -36.0}, {0x1000, -45.0}, {1, -48.0}};
    for (const auto& c : cases) EXPECT_NEAR(Db(c.value), c.db, 0.05) << std::hex << c.value;
    // The same step sounds the same anywhere on the scale: 3 dB per 0x1000.
    for (std::uint32_t v = 0x1000; v + 0x1000 <= 0xF000; v += 0x1000)
        EXPECT_NEAR(Db(v + 0x1000) - Db(v), 3.0, 0.05) << std::hex << v;
    // Louder with every value, and never silent above 0.
    for (std::uint32_t v = 1; v <= 0xFFFF; ++v) ASSERT_GE(VolumeGain(v), VolumeGain(v - 1)) << v;
    EXPECT_GT(VolumeGain(1), 0u);
}

}  // namespace
}  // namespace kestrel
