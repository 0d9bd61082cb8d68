// libFuzzer target for the frame-header parse and the block decoder: any bytes
// under any format index must be rejected or decoded without reading past the
// frame or writing past the picture, and the fastest transform must give what
// the scalar one gives, partly decoded pictures included.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > kestrel::kMaxFrameLength + 1) return 0;
    static kestrel::VideoDecoder decoder;
    static kestrel::VideoDecoder scalar;
    static std::vector<std::uint8_t> picture(640 * 272 * 3 / 2);
    static std::vector<std::uint8_t> scalarPicture(640 * 272 * 3 / 2);
    decoder.SetFormat(data[0] % 7);
    scalar.SetFormat(data[0] % 7);
    scalar.UseVariant(kestrel::SelectIdctVariant(kestrel::CpuFeatures{}));
    const std::size_t length = size - 1;
    // Exactly the frame plus the spare bytes callers must provide.
    std::vector<std::uint8_t> frame(length + kestrel::kFrameBufferSpare, 0xA5);
    std::memcpy(frame.data(), data + 1, length);
    if (decoder.ParseFrame(frame.data(), static_cast<unsigned>(length)) != 0) {
        scalarPicture = picture;
        const int a = decoder.DecodeFrame(frame.data(), static_cast<unsigned>(length), picture.data());
        if (scalar.ParseFrame(frame.data(), static_cast<unsigned>(length)) == 0) std::abort();
        const int b = scalar.DecodeFrame(frame.data(), static_cast<unsigned>(length), scalarPicture.data());
        if (a != b || picture != scalarPicture) std::abort();
    }
    return 0;
}
