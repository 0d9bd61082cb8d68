// Forward decoding as `kestrel frames` does it, the reference that exact
// pictures are checked against: in reading order, each delta frame decoded
// over its channel's previous picture.
#pragma once

#include <cstdint>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "engine/exact_pictures.h"
#include "recording/stream_source.h"

namespace kestrel::test {

struct ForwardPicture {
    int channel = 0;
    std::uint64_t start = 0;  // where the frame's start code begins
    DateTime time;            // its block's time
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

// Every picture of every channel of source (read from its start).
inline std::vector<ForwardPicture> DecodeForward(StreamSource& source, int format) {
    VideoDecoder decoder;
    decoder.SetFormat(format);
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    std::vector<std::vector<std::uint8_t>> reference(kMaxChannels, std::vector<std::uint8_t>(kExactPictureBytes, 0));
    std::vector<ForwardPicture> out;
    source.SetPosition(0);
    for (;;) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(frame.data());
        if (n == 0) {
            if (source.GetPosition() == before) break;
            continue;
        }
        if (source.IsAudio() || decoder.ParseFrame(frame.data(), n) == 0) continue;
        const int ch = decoder.GetChannel();
        auto& picture = reference[static_cast<std::size_t>(ch)];
        if (decoder.DecodeFrame(frame.data(), n, picture.data()) == 0) continue;
        const std::size_t bytes = static_cast<std::size_t>(decoder.GetWidth() * decoder.GetHeight()) * 3 / 2;
        out.push_back({ch, before, source.BlockTime(), decoder.GetWidth(), decoder.GetHeight(),
                       std::vector<std::uint8_t>(picture.begin(), picture.begin() + static_cast<long>(bytes))});
    }
    return out;
}

}  // namespace kestrel::test
