// The video compressor choice of the AVI writers. Compressors are the
// libavcodec encoders that fit an AVI stream and are present in this build;
// uncompressed 24-bit frames ('DIB ') are always offered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

constexpr std::uint32_t MakeFourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}

inline constexpr std::uint32_t kStreamTypeVideo = MakeFourCC('v', 'i', 'd', 's');
inline constexpr std::uint32_t kHandlerUncompressed = MakeFourCC('D', 'I', 'B', ' ');

// Options handed to the compressed stream of a writer.
struct CompressorOptions {
    std::uint32_t type = kStreamTypeVideo;
    std::uint32_t handler = kHandlerUncompressed;  // 0 (a cleared choice) also means uncompressed
    std::uint32_t keyFrameEvery = 1;                // 0: the encoder's own key-frame spacing
    std::uint32_t quality = 0xFFFFFFFFu;            // 0..10000, or all ones for the encoder's default
    std::uint32_t bytesPerSecond = 0;               // target data rate; 0 for none
    std::uint32_t flags = 0;
    std::uint32_t formatSize = 0;
    std::uint32_t parametersSize = 0;
    std::uint32_t interleaveEvery = 0;

    static CompressorOptions Uncompressed() { return {}; }
    static CompressorOptions Cleared() { return {0, 0, 0, 0, 0, 0, 0, 0, 0}; }
    friend bool operator==(const CompressorOptions&, const CompressorOptions&) = default;
};

// One entry of the compressor choice.
struct CompressorInfo {
    std::uint32_t handler;    // four-character code written into the stream
    std::string name;         // short name for the command line ("uncompressed", "mjpeg", ...)
    std::string description;  // text shown for the choice
    std::string encoder;      // libavcodec encoder name; empty for uncompressed frames
};

// The compressors of this build, uncompressed first. Built once.
const std::vector<CompressorInfo>& AvailableCompressors();
// Entry of a handler code or of a short name; nullptr when not available.
const CompressorInfo* FindCompressor(std::uint32_t handler);
const CompressorInfo* FindCompressorByName(const std::string& name);
// "uncompressed, mjpeg, ..." for help texts and errors.
std::string CompressorNameList();

// The process-wide choice shared by all channel writers. Written on the
// user-interface thread while no export runs; read by the export thread.
CompressorOptions& GlobalCompressorOptions();

// The choice dialog: fills the options it is given and returns false when
// the user cancels. The desktop player supplies one; the command line sets
// the options directly.
using CompressorChooser = std::function<bool(CompressorOptions& options)>;

}  // namespace kestrel
