// Shared vocabulary of the whole system: sizes of the recording format,
// format indexes, and the eight-field date-time record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

inline constexpr std::size_t kBlockSize = 4096;
inline constexpr std::size_t kBlockHeaderSize = 8;
inline constexpr std::size_t kBlockPayloadSize = kBlockSize - kBlockHeaderSize;  // 4088
inline constexpr std::size_t kMaxFrameLength = 131072;
// Frame buffers carry spare bytes so the bit reader may load whole words past the end.
inline constexpr std::size_t kFrameBufferSpare = 16;
inline constexpr std::size_t kFrameBufferSize = kMaxFrameLength + kFrameBufferSpare;

// Video format index: selects the frame-header layout and the block-header layout.
enum VideoFormat : int {
    KS_WREN = 0,
    KS_TERN = 1,
    KS_LARK = 2,
    KS_DOVE = 3,
    KS_DOVE2 = 4,
    KS_DOVE3 = 5,
    KS_ROOK = 6,
};

// Audio format index; 0 means unrecognised.
enum AudioFormat : int {
    KS_UPCM8 = 1,
    KS_SPCM8 = 2,
    KS_UPCM16 = 3,
    KS_SPCM16 = 4,
    KS_ALAW = 5,
    KS_MLAW = 6,
};

// The build's product variant.
inline constexpr int kBuildVideoFormat = KS_ROOK;
inline constexpr int kBuildAudioFormat = KS_ALAW;
inline constexpr unsigned kBuildAudioRate = 16000;
inline constexpr int kBuildChannelCount = 4;
inline constexpr int kMaxChannels = 16;

// The platform's date-time record: eight 16-bit fields.
struct DateTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t dayOfWeek = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t millisecond = 0;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

}  // namespace kestrel
