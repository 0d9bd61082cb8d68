/*
 * Turns the coded sample bytes of an audio frame into PCM and describes that PCM for the output
 * device. MakeWaveFormat stores the format that ConvertSamples later switches on, so it has to run
 * first whenever the coding changes. Linear codings keep their byte count, while A-law and mu-law
 * double it through a table lookup.
 */
#include "decode/audio_decoder.h"

#include <cstring>

#include "base/types.h"
#include "decode/g711.h"

namespace kestrel {

namespace {

// The output must not overlap the samples: the first pass already writes output[1], before
// samples[1] is read.
void Expand(const std::array<std::int16_t, 256>& table, const std::uint8_t* samples, unsigned count,
            std::uint8_t* output) {
    for (unsigned i = 0; i < count; ++i) {
        // Going through unsigned keeps the bit pattern for the byte split: -2 becomes 0xFFFE,
        // stored as FE, FF.
        const auto value = static_cast<std::uint16_t>(table[samples[i]]);
        output[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        output[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

}  // namespace

unsigned AudioDecoder::OutputBytesPerSample(int fmt) {
    switch (fmt) {
        case KS_UPCM8:
        case KS_SPCM8:
        case KS_UPCM16:
        case KS_SPCM16: return 1;
        case KS_ALAW:
        case KS_MLAW: return 2;
        default: return 0;
    }
}

int AudioDecoder::MakeWaveFormat(int fmt, std::uint32_t rate, WaveFormat* record) {
    format = fmt;
    sampleRate = rate;
    if (record == nullptr) return 0;
    // Depends on the order of the format indices; A-law and mu-law count as 16-bit because their
    // expanded output is.
    const bool wide = fmt >= KS_UPCM16 && fmt <= KS_MLAW;
    const std::uint16_t bits = wide ? 16 : 8;
    record->formatTag = kWaveFormatPcm;
    record->channels = 1;
    record->samplesPerSec = rate;
    // The 64-bit product keeps high rates from overflowing before the division; 8000 at 16 bits
    // gives 16000.
    record->avgBytesPerSec = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * bits / 8);
    record->blockAlign = wide ? 2 : 1;
    record->bitsPerSample = bits;
    record->extraSize = 0;
    return 1;
}

int AudioDecoder::ConvertSamples(const std::uint8_t* samples, unsigned count, std::uint8_t* output,
                                 unsigned& outputCount) const {
    switch (format) {
        case KS_UPCM8:
        case KS_UPCM16:
        case KS_SPCM16:
            if (count != 0) std::memcpy(output, samples, count);
            outputCount = count;
            break;
        case KS_SPCM8:
            // Shifts signed to unsigned, modulo 256: 0x80 becomes 0, 0 becomes 128.
            for (unsigned i = 0; i < count; ++i) output[i] = static_cast<std::uint8_t>(samples[i] - 128);
            outputCount = count;
            break;
        case KS_ALAW:
            Expand(kAlawToLinearTable, samples, count, output);
            outputCount = 2 * count;
            break;
        case KS_MLAW:
            Expand(kMulawToLinearTable, samples, count, output);
            outputCount = 2 * count;
            break;
        default: break;
    }
    return 1;
}

}  // namespace kestrel
