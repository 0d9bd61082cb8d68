/*
 * Checks the rule that tells real channels from stray frames, using frame counts per channel and
 * the two bit masks computed from them, and the text that reports a channel left out.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "recording/channel_rule.h"

namespace kestrel {
namespace {

TEST(ChannelRule, AStrayFrameBesideRealChannelsMakesNoChannelButShortRecordingsKeepEveryChannel) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> frames;
        std::uint32_t counted;
        std::uint32_t leftOut;
    };
    // Bit n of a mask stands for channel n, so 0x8000 is channel 15. One or two frames are left
    // out only beside a channel with at least 30: {29, 1} keeps both channels, {30, 1} moves the
    // second to leftOut.
    const Case cases[] = {
        {"four channels and one stray frame", {2600, 2610, 2590, 2605, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x000F,
         0x8000},
        {"two strays in one channel", {40, 0, 2}, 0x1, 0x4},
        {"a short real channel", {40, 3}, 0x3, 0},
        {"another channel just short of solid", {29, 1}, 0x3, 0},
        {"another channel solid", {30, 1}, 0x1, 0x2},
        {"a recording a few frames long", {3, 0, 2}, 0x5, 0},
        {"one frame in all", {0, 0, 0, 0, 0, 1}, 0x20, 0},
        {"nothing", {0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountedChannels(c.frames), c.counted) << c.what;
        EXPECT_EQ(LeftOutChannels(c.frames), c.leftOut) << c.what;
    }
    // The streaming use: a channel's third frame counts however many the others have.
    EXPECT_FALSE(CountsAsChannel(2, 1000));
    EXPECT_TRUE(CountsAsChannel(3, 1000));
    EXPECT_TRUE(CountsAsChannel(1, 1));
}

TEST(ChannelRule, LeftOutTextNamesTheChannelAsTheUserSeesIt) {
    // Channel numbers are zero-based inside and shown from 1.
    EXPECT_EQ(LeftOutText(15, 1), "CH16 (1 stray frame in damaged data)");
    EXPECT_EQ(LeftOutText(0, 2), "CH1 (2 stray frames in damaged data)");
}

}  // namespace
}  // namespace kestrel
