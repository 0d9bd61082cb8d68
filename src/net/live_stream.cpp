#include "net/live_stream.h"

#include <cstring>

#include "net/wire_protocol.h"

namespace kestrel {

namespace {

// Bytes 00 00 01 xx with xx one of the codes that end a video frame or open a control message.
bool HoldsStreamCode(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const std::uint8_t k = p[i + 3];
            if (k == kVideoDeltaCode || k == kVideoKeyCode || k == kAudioCode || k == kControlCode) return true;
        }
    }
    return false;
}

}  // namespace

std::size_t MakeLiveVideoFrame(const std::uint8_t* frame, std::size_t length, int formatIndex,
                               std::uint16_t sequence, std::uint8_t* out, std::size_t capacity) {
    if (frame == nullptr || out == nullptr || length < 5) return 0;
    if (frame[0] != 0 || frame[1] != 0 || frame[2] != 1 || (frame[3] != kVideoDeltaCode && frame[3] != kVideoKeyCode))
        return 0;
    bool key;
    unsigned quantiser;
    std::size_t bodyStart;
    switch (formatIndex) {
        case 0:  // one byte: quantiser bits 3-6, key bit 7
            key = (frame[4] & 0x80) != 0;
            quantiser = (frame[4] >> 3) & 0x0F;
            bodyStart = 5;
            break;
        case 2:  // already the live layout: a new sequence word
            key = (frame[4] & 0x80) != 0;
            quantiser = (frame[4] >> 3) & 0x0F;
            bodyStart = 7;
            break;
        case 5:  // two bytes; the second (dual-picture flags) has no place in the live layout
            key = frame[3] == kVideoKeyCode;
            quantiser = frame[4] >> 4;
            bodyStart = 6;
            break;
        default:  // one byte: quantiser bits 4-7, key from the start code
            key = frame[3] == kVideoKeyCode;
            quantiser = frame[4] >> 4;
            bodyStart = 5;
            break;
    }
    if (length < bodyStart) return 0;
    const std::size_t body = length - bodyStart;
    if (7 + body > capacity) return 0;
    if (HoldsStreamCode(frame + bodyStart, body)) return 0;
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = key ? kVideoKeyCode : kVideoDeltaCode;
    out[4] = std::uint8_t((key ? 0x80 : 0x00) | (quantiser << 3));
    out[5] = std::uint8_t(sequence >> 8);
    out[6] = std::uint8_t(sequence & 0xFF);
    std::memcpy(out + 7, frame + bodyStart, body);
    return 7 + body;
}

std::size_t MakeLiveAudioFrame(const std::uint8_t* samples, std::size_t length, std::uint8_t* out,
                               std::size_t capacity) {
    if (out == nullptr || (samples == nullptr && length > 0) || 6 + length > capacity) return 0;
    const std::uint8_t head[6] = {0x00, 0x00, 0x01, kAudioCode, 0xFF, 0xFF};
    std::memcpy(out, head, sizeof head);
    if (length > 0) std::memcpy(out + 6, samples, length);
    std::uint8_t* s = out + 6;
    for (std::size_t i = 0; i + 3 < length; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0xF0) == 0xF0) s[i + 2] = 0x03;
    }
    return 6 + length;
}

}  // namespace kestrel
