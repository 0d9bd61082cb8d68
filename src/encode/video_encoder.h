// Encoder for the recorder's block-DCT video frames: planar YCbCr 4:2:0
// pictures 640 pixels wide and 224 or 272 lines high in, one frame (start
// code, per-format header, one segment per macroblock row) out.
//
// Key frames code every macroblock; delta frames code only the macroblocks
// (and within them the luma blocks) that differ from the picture the decoder
// holds. That reference picture is produced by decoding each emitted frame
// with the player's own VideoDecoder, so long runs of delta frames cannot
// drift away from what a player shows.
//
// No byte sequence 00 00 01 can arise inside a segment: every syntax element
// of a segment is chosen so that no run of zero bits reaches 23 (DC values are
// kept at 1 or more, escapes use the short level form whenever it exists, and
// segments are padded with 1 bits). The longest possible run is 18 bits, and
// each finished segment is checked once more before the frame is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "encode/bit_writer.h"

namespace kestrel {

// The second header byte of dual pictures (format index 5).
struct DualPictureFields {
    bool dual = false;
    int rightChannel = 0;  // 0..15
    bool leftAbsent = false;
    bool rightAbsent = false;
};

struct FrameSettings {
    int channel = 0;               // header channel field (0..15; 0..3 under format index 0)
    bool key = true;               // a delta frame without a reference picture is sent as a key frame
    int quantiserScale = 4;        // 1..14
    DualPictureFields dualFields;  // format index 5 only
    std::uint16_t headerWord = 0;  // format index 2 only: header bytes 5-6
};

class VideoEncoder {
public:
    static constexpr int kWidth = 640;
    static constexpr int kMacroblockColumns = kWidth / 16;
    // The frame reader hands out at most this much of a frame with its terminating start code.
    static constexpr std::size_t kMaxEncodedLength = kMaxFrameLength - 4;

    VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Selects format index 0..6 and height 224 or 272; forgets the reference.
    bool Configure(int formatIndex, int height, std::string* error);

    // Encodes one picture (kWidth x height, 4:2:0, Y then Cb then Cr). When the
    // frame would be too long for the reader, the quantiser scale is raised
    // until it fits. On success FrameData()/FrameLength() hold the frame and
    // Reference() the picture a decoder shows after it.
    bool EncodeFrame(const std::uint8_t* picture, const FrameSettings& settings, std::string* error);

    const std::uint8_t* FrameData() const { return frame_.data(); }
    std::size_t FrameLength() const { return frameLength_; }
    const std::uint8_t* Reference() const { return reference_.data(); }
    bool HasReference() const { return hasReference_; }
    void ForgetReference() { hasReference_ = false; }

    // Facts about the last frame.
    bool LastWasKey() const { return lastKey_; }
    int LastQuantiserScale() const { return lastScale_; }
    int CodedMacroblocks() const { return codedMacroblocks_; }
    int EscapeCount() const { return escapes_; }

    // A luma block (or the chroma of a macroblock) of a delta frame is sent when
    // its sum of squared differences from the reference exceeds the one it had
    // when it was last sent by more than this. An unchanged source is never
    // resent, however coarse its quantisation.
    void SetChangeThreshold(int sumOfSquares) { changeThreshold_ = sumOfSquares; }

    int FormatIndex() const { return formatIndex_; }
    int Height() const { return height_; }
    std::size_t PictureSize() const { return static_cast<std::size_t>(kWidth) * height_ * 3 / 2; }

private:
    bool EncodeAt(const std::uint8_t* picture, const FrameSettings& settings, bool key, int scale);
    void EncodeBlock(const std::uint8_t* source, int stride, int scale);

    int formatIndex_ = KS_ROOK;
    int height_ = 224;
    int changeThreshold_ = 64 * 4;
    std::vector<std::uint8_t> frame_;      // kFrameBufferSize: the decoder may read past the end
    std::vector<std::uint8_t> reference_;  // the decoder's picture
    std::size_t frameLength_ = 0;
    bool hasReference_ = false;
    bool lastKey_ = false;
    int lastScale_ = 0;
    int codedMacroblocks_ = 0;
    int escapes_ = 0;
    // Per block: distance between the source and the reference when it was last sent.
    std::vector<int> lumaError_;
    std::vector<int> chromaError_;           // per macroblock, Cb and Cr together
    std::vector<std::uint8_t> sentPattern_;  // per macroblock of the frame being built: luma bits 0-3, chroma bit 4
    std::array<int, 17> segmentOffsets_{};
    VideoDecoder decoder_;
    BitWriter bits_;
    std::array<double, 64> coefficients_{};
};

// Places two half pictures (320 x height each, 4:2:0) side by side into one
// kWidth x height picture for a dual frame.
void ComposeDualPicture(const std::uint8_t* left, const std::uint8_t* right, int height, std::uint8_t* out);

// Frame header bytes for a format: the start code's last byte and bytes 4.. .
// Fails for settings the format cannot carry (a channel it cannot express,
// a quantiser scale outside 1..14).
bool BuildFrameHeader(int formatIndex, const FrameSettings& settings, bool key, int scale,
                      std::vector<std::uint8_t>* header, std::string* error);

}  // namespace kestrel
