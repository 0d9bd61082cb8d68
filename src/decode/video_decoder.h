// Frame-header parsing and block decoding of one video frame into a planar
// YCbCr 4:2:0 picture. One object per decoding thread.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace kestrel {

class VideoDecoder {
public:
    VideoDecoder();

    int SetFormat(int index);
    // 0 when rejected, otherwise nonzero.
    unsigned ParseFrame(const std::uint8_t* data, unsigned length);
    // Decodes the frame parsed last into picture (W*H*3/2 bytes). The data must
    // have kFrameBufferSpare readable bytes beyond length.
    int DecodeFrame(const std::uint8_t* data, unsigned length, std::uint8_t* picture);

    int GetChannel() const { return channel; }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }

    // Results of the last parse (read directly by the engine and the tools).
    int format = 0;
    std::uint32_t startCodeWindow = 0xFFFFFFFFu;
    int channel = 0;
    std::uint16_t headerWord = 0;
    int leftChannel = 0;
    int rightChannel = 0;
    int dual = 0;
    int leftAbsent = 0;
    int rightAbsent = 0;
    int quantiserScale = 0;
    int keyFrame = 0;
    int segmentCount = 0;
    int segmentOffsets[20] = {};
    int width = 0;
    int height = 0;
};

}  // namespace kestrel
