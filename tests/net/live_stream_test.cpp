/*
 * Checks how recorded frames are rebuilt for the live stream, byte for byte. A live video frame is
 * a four-byte start code, one header byte, a two-byte sequence word and the payload; an audio
 * frame has a fixed six-byte head before its samples. Both builders write into the caller's buffer
 * and return the length, with 0 meaning that no frame was made.
 */
#include "net/live_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 16 spare bytes leave room for a live header longer than the recorded one. A refused frame
// returns 0, so the result is empty.
Bytes Live(const Bytes& frame, int format, std::uint16_t sequence) {
    Bytes out(frame.size() + 16);
    const std::size_t n = MakeLiveVideoFrame(frame.data(), frame.size(), format, sequence, out.data(), out.size());
    out.resize(n);
    return out;
}

// The live header byte holds the key flag in bit 7 and the quantiser from bit 3 up. For format 6,
// 0x53 has quantiser 5, and 5 << 3 | 0x80 gives 0xA8.
TEST(LiveStream, VideoHeaderByFormat) {
    // Holds a start code of its own, 00 00 01 00, which must pass through unchanged.
    const Bytes segments = {0x00, 0x00, 0x01, 0x00, 0x12, 0x34};
    const struct {
        int format;
        Bytes head;  // start code and header bytes of the recorded frame
        Bytes live;  // the live frame's start code and header byte
    } cases[] = {
        {6, {0x00, 0x00, 0x01, 0xF9, 0x53}, {0x00, 0x00, 0x01, 0xF9, 0xA8}},  // key, quantiser 5, channel 3 dropped
        {6, {0x00, 0x00, 0x01, 0xF8, 0xE0}, {0x00, 0x00, 0x01, 0xF8, 0x70}},  // delta, quantiser 14
        {1, {0x00, 0x00, 0x01, 0xF9, 0x40}, {0x00, 0x00, 0x01, 0xF9, 0xA0}},
        {0, {0x00, 0x00, 0x01, 0xF8, 0xA2}, {0x00, 0x00, 0x01, 0xF9, 0xA0}},  // key flag from bit 7
        {5, {0x00, 0x00, 0x01, 0xF9, 0x30, 0x8C}, {0x00, 0x00, 0x01, 0xF9, 0x98}},  // dual flags dropped
        {2, {0x00, 0x00, 0x01, 0xF8, 0x28, 0x77, 0x77}, {0x00, 0x00, 0x01, 0xF8, 0x28}},  // new sequence word
    };
    for (const auto& c : cases) {
        Bytes frame = c.head;
        frame.insert(frame.end(), segments.begin(), segments.end());
        Bytes want = c.live;
        // The sequence word goes out high byte first, so 0xABCD becomes AB CD.
        want.push_back(0xAB);
        want.push_back(0xCD);
        want.insert(want.end(), segments.begin(), segments.end());
        EXPECT_EQ(Live(frame, c.format, 0xABCD), want) << "format " << c.format;
    }
}

TEST(LiveStream, RefusesWhatTheClientWouldMisread) {
    // The frame opens as valid video; the FE start code inside its payload is what gets it
    // refused.
    const Bytes control = {0x00, 0x00, 0x01, 0xF9, 0x50, 0x11, 0x00, 0x00, 0x01, 0xFE, 0x22};
    EXPECT_TRUE(Live(control, 6, 1).empty());
    const Bytes audioCode = {0x00, 0x00, 0x01, 0xF8, 0x50, 0x00, 0x00, 0x01, 0xFA};
    EXPECT_TRUE(Live(audioCode, 6, 1).empty());
    const Bytes notVideo = {0x00, 0x00, 0x01, 0xFB, 0x50, 0x11};
    EXPECT_TRUE(Live(notVideo, 6, 1).empty());
    // Ends after the start code, with no header byte to convert.
    const Bytes tooShort = {0x00, 0x00, 0x01, 0xF8};
    EXPECT_TRUE(Live(tooShort, 6, 1).empty());
    // The live frame takes 4 + 1 + 2 + 2 = 9 bytes, one more than this buffer holds.
    Bytes small(8);
    const Bytes ok = {0x00, 0x00, 0x01, 0xF8, 0x50, 0x11, 0x22};
    EXPECT_EQ(MakeLiveVideoFrame(ok.data(), ok.size(), 6, 1, small.data(), small.size()), 0u);  // 9 bytes needed
}

TEST(LiveStream, AudioFramesKeepTheirSamplesOffStartCodes) {
    // Only the first 00 00 01 is altered, its 01 becoming 03, because F8 after it would read as a
    // video start code. The second is followed by 05 and stays.
    const Bytes samples = {0x10, 0x00, 0x00, 0x01, 0xF8, 0x20, 0x00, 0x00, 0x01, 0x05};
    Bytes out(64);
    const std::size_t n = MakeLiveAudioFrame(samples.data(), samples.size(), out.data(), out.size());
    out.resize(n);
    const Bytes want = {0x00, 0x00, 0x01, 0xFA, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x03, 0xF8, 0x20, 0x00, 0x00, 0x01, 0x05};
    EXPECT_EQ(out, want);
    // Six head bytes and ten samples need 16, so 15 is just too small.
    EXPECT_EQ(MakeLiveAudioFrame(samples.data(), samples.size(), out.data(), 15), 0u);
}

}  // namespace
}  // namespace kestrel
