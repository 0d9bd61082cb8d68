// Frame-header parsing and block decoding of one video frame into a planar
// YCbCr 4:2:0 picture. One object per decoding thread.
#pragma once

#include <cstdint>

#include "base/types.h"
#include "decode/frame_start_codes.h"
#include "decode/idct.h"

namespace kestrel {

// The state one parse leaves behind.
struct FrameHeader {
    int format = 0;  // the video format index given to SetFormat
    std::uint32_t startCodeWindow = 0xFFFFFFFFu;  // the last four bytes the scan took in
    int channel = 0;
    std::uint16_t headerWord = 0;  // the live stream's two extra header bytes
    // Dual pictures: the left and right halves belong to two channels.
    int leftChannel = 0;
    int rightChannel = 0;
    int dual = 0;
    int leftAbsent = 0;
    int rightAbsent = 0;
    int quantiserScale = 0;
    int keyFrame = 0;
    int segmentCount = 0;  // segments found, also beyond the offsets kept
    int segmentOffsets[kMaxSegmentOffsets] = {};
    int width = 0;
    int height = 0;
};

class VideoDecoder {
public:
    VideoDecoder();

    // Stores the format index, clears the geometry, the scale and headerWord,
    // and selects the block-decoder variant. Returns 1.
    int SetFormat(int index);
    // 0 when rejected; otherwise the position of the last byte of a following
    // frame's start code when the scan met one, else length.
    unsigned ParseFrame(const std::uint8_t* data, unsigned length);
    // The same with the frame's start codes as the reader met them (when valid),
    // instead of scanning the frame: reads only data[0..6] and the last four bytes.
    unsigned ParseFrame(const std::uint8_t* data, unsigned length, const FrameStartCodes& starts);
    // Decodes the frame parsed last into picture (W*H*3/2 bytes); 1 when every
    // segment decoded. Reads nothing at or beyond data[length]: a code that
    // runs past the end fails the frame.
    int DecodeFrame(const std::uint8_t* data, unsigned length, std::uint8_t* picture);

    int GetChannel() const { return header_.channel; }
    int GetWidth() const { return header_.width; }
    int GetHeight() const { return header_.height; }
    // Everything the last parse left behind; meaningful after an accepted parse.
    FrameHeader Header() const { return header_; }

    // The quantiser scale QuantMatrix was last built for (-1: never built).
    int CachedScale() const { return cachedScale; }
    // The block-decoder variant in use, and a way to pin one (benchmarks and
    // tests); SetFormat selects for the processor again.
    const IdctVariant& Variant() const { return *variant; }
    void UseVariant(const IdctVariant& v);

private:
    bool ParseHeader(const std::uint8_t* data, unsigned length);
    // knownWindow: the scan's last four bytes when the caller knows them (0: read them from data).
    unsigned FinishParse(const std::uint8_t* data, unsigned length, unsigned result, int count,
                         std::uint32_t knownWindow = 0);
    bool DecodeSegment(const std::uint8_t* data, unsigned length, int offset, std::uint8_t* picture);

    alignas(16) std::uint32_t QuantMatrix[64] = {};
    std::uint32_t scanQuant[64] = {};  // QuantMatrix in scan order
    int cachedScale = -1;
    alignas(32) std::int16_t blocks[2][64] = {};  // coefficient blocks, used in turn
    const IdctVariant* variant = nullptr;
    FrameHeader header_;
    // Scan position -> index in the coefficient block, in the variant's order.
    std::uint8_t storeScan[64] = {};
};

}  // namespace kestrel
