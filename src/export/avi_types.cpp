/*
 * Builds the frame header and the audio format records that describe the streams of an AVI file.
 * The two audio functions map the same format codes to mono layouts through one shared helper; the
 * export one also tells whether the samples have to be decoded before they are written. A code
 * that neither switch names becomes 8-bit PCM.
 */
#include "export/avi_types.h"

namespace kestrel {

DibHeader MakeDib24Header(int width, int height) {
    DibHeader h;
    h.width = width;
    h.height = height;
    h.sizeImage = static_cast<std::uint32_t>(3u * static_cast<unsigned>(width) * static_cast<unsigned>(height));
    return h;
}

static WaveFormat MonoFormat(std::uint16_t tag, std::uint16_t bits, unsigned sampleRate) {
    WaveFormat f;
    f.formatTag = tag;
    f.channels = 1;
    f.samplesPerSec = sampleRate;
    f.bitsPerSample = bits;
    // With one channel a block is a single sample: 16 bits give 2 bytes, so 8000 samples per
    // second make 16000 bytes per second.
    f.blockAlign = static_cast<std::uint16_t>(bits / 8);
    f.avgBytesPerSec = f.blockAlign * sampleRate;
    f.extraSize = 0;
    return f;
}

WaveFormat AviWriterAudioFormat(int audioFormatCode, unsigned sampleRate) {
    switch (audioFormatCode) {
        case KS_UPCM16:
        case KS_SPCM16: return MonoFormat(kWaveFormatPcm, 16, sampleRate);
        case KS_ALAW: return MonoFormat(kWaveFormatAlaw, 8, sampleRate);
        default: return MonoFormat(kWaveFormatPcm, 8, sampleRate);
    }
}

ExportAudioFormat ExportAudioFormatFor(int audioFormatCode, unsigned sampleRate) {
    ExportAudioFormat r;
    switch (audioFormatCode) {
        case KS_UPCM8:
        case KS_SPCM8: {
            // The decoder itself describes its output for the 8-bit codes, so the header agrees
            // with the samples it produces.
            AudioDecoder decoder;
            decoder.MakeWaveFormat(audioFormatCode, sampleRate, &r.format);
            r.decode = true;
            break;
        }
        case KS_UPCM16:
            r.format = MonoFormat(kWaveFormatPcm, 16, sampleRate);
            r.decode = true;
            break;
        // Already in the layout the header names, so decode stays false, unlike the unsigned
        // 16-bit case above.
        case KS_SPCM16: r.format = MonoFormat(kWaveFormatPcm, 16, sampleRate); break;
        case KS_ALAW: r.format = MonoFormat(kWaveFormatAlaw, 8, sampleRate); break;
        case KS_MLAW:
            r.format = MonoFormat(kWaveFormatPcm, 16, sampleRate);
            r.decode = true;
            break;
        default: r.format = MonoFormat(kWaveFormatPcm, 8, sampleRate); break;
    }
    return r;
}

}  // namespace kestrel
