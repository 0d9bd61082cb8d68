// Conversion of the samples of one audio frame into the linear PCM that the
// audio output plays (8-bit unsigned or 16-bit signed little-endian), and the
// device format record that describes that PCM.
#pragma once

#include <cstdint>

namespace kestrel {

// The audio device's format record.
struct WaveFormat {
    std::uint16_t formatTag = 0;  // 1 = linear PCM
    std::uint16_t channels = 0;
    std::uint32_t samplesPerSec = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t extraSize = 0;

    friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

inline constexpr std::uint16_t kWaveFormatPcm = 1;

class AudioDecoder {
public:
    // Stores format (an AudioFormat index) and rate; fills record with the
    // device format those give. Returns 0 when record is null, else 1.
    int MakeWaveFormat(int format, std::uint32_t rate, WaveFormat* record);

    // Converts count sample bytes of one frame into output and sets
    // outputCount to the bytes produced: count for the PCM codings, 2 * count
    // for A-law and mu-law (output must hold that much). For an unrecognised
    // format nothing is written and outputCount keeps its value. Returns 1.
    int ConvertSamples(const std::uint8_t* samples, unsigned count, std::uint8_t* output, unsigned& outputCount) const;

    // Output bytes per input byte of a format: 2 for the expanding codings,
    // 1 for PCM, 0 for an unrecognised index.
    static unsigned OutputBytesPerSample(int format);

    int format = 1;
    std::uint32_t sampleRate = 8000;
};

}  // namespace kestrel
