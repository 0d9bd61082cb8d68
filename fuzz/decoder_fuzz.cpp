// libFuzzer target for the frame-header parse and the block decoder: any bytes
// under any format index must be rejected or decoded without reading past the
// frame or writing past the picture.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > kestrel::kMaxFrameLength + 1) return 0;
    static kestrel::VideoDecoder decoder;
    static std::vector<std::uint8_t> picture(640 * 272 * 3 / 2);
    decoder.SetFormat(data[0] % 7);
    const std::size_t length = size - 1;
    // Exactly the frame plus the spare bytes callers must provide.
    std::vector<std::uint8_t> frame(length + kestrel::kFrameBufferSpare, 0xA5);
    std::memcpy(frame.data(), data + 1, length);
    if (decoder.ParseFrame(frame.data(), static_cast<unsigned>(length)) != 0) {
        decoder.DecodeFrame(frame.data(), static_cast<unsigned>(length), picture.data());
    }
    return 0;
}
