// The video frames of a recording as a DVR sends them live: read forward in
// the live stream's format, each rebuilt with its sequence word behind the
// header. For fake DVRs and for tests of what a local recording keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "net/live_stream.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel::test {

// channel 0 takes every channel; an unreadable recording gives no frame.
inline std::vector<std::vector<std::uint8_t>> LiveVideoFrames(const std::string& recording, int channel = 0) {
    std::vector<std::vector<std::uint8_t>> out;
    StreamSource source;
    if (!source.Open(recording, false)) return out;
    source.SetFormatIndex(KS_ROOK);
    std::vector<std::uint8_t> frame(kFrameBufferSize), live(kMaxFrameLength + 16);
    std::uint16_t sequence = 0;
    ReadForwardToTheEnd(source, frame.data(), [&](std::uint32_t n) {
        if (source.IsAudio() || (channel != 0 && source.Channel() != channel)) return;
        const std::size_t m = MakeLiveVideoFrame(frame.data(), n, KS_ROOK, ++sequence, live.data(), live.size());
        if (m > 0) out.emplace_back(live.begin(), live.begin() + long(m));
    });
    return out;
}

}  // namespace kestrel::test
