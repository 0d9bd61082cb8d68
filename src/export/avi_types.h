// Records that describe the streams of an AVI file: the 40-byte bitmap info
// header of the frames and the 18-byte audio format, and the audio format rules of
// both writers.
#pragma once

#include <cstdint>

#include "base/types.h"
#include "decode/audio_decoder.h"

namespace kestrel {

// The 40-byte device-independent bitmap header of a video stream. A positive
// height means the rows are stored bottom-up.
struct DibHeader {
    std::uint32_t size = 40;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t planes = 1;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;  // 0: uncompressed RGB
    std::uint32_t sizeImage = 0;
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    std::uint32_t clrUsed = 0;
    std::uint32_t clrImportant = 0;

    friend bool operator==(const DibHeader&, const DibHeader&) = default;
};

// A 24-bit uncompressed bitmap header of width x height (image size 3·W·H).
DibHeader MakeDib24Header(int width, int height);

inline constexpr std::uint16_t kWaveFormatAlaw = 6;
inline constexpr std::uint16_t kWaveFormatMulaw = 7;

// The display-recording writer stores audio exactly as received; the format
// describes those raw samples. Signed 8-bit and mu-law have no raw entry and
// fall into the 8-bit PCM row, like every unknown code.
WaveFormat AviWriterAudioFormat(int audioFormatCode, unsigned sampleRate);

// Format of an exported channel file's audio and whether the samples pass
// through the audio decoder before they are written.
struct ExportAudioFormat {
    WaveFormat format;
    bool decode = false;
};
ExportAudioFormat ExportAudioFormatFor(int audioFormatCode, unsigned sampleRate);

}  // namespace kestrel
