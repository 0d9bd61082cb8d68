// G.711 companding: A-law and mu-law expansion to 16-bit linear samples and
// the matching compression. The expansion tables are built at compile time
// from the segment definitions, so they are constants shared by every thread.
//
// A-law: the code's even bits are inverted on the line; after undoing that,
// bit 7 is the sign (1 = positive), bits 4-6 the segment, bits 0-3 the step.
// The 13-bit magnitude of segment 0 is 2*step + 1, of segment s > 0
// (2*step + 33) << (s - 1); it is scaled by 8 to 16 bits.
//
// Mu-law: the whole code is inverted on the line; after undoing that, bit 7
// is the sign (1 = negative), bits 4-6 the exponent e, bits 0-3 the step.
// The 14-bit magnitude is ((2*step + 33) << e) - 33, scaled by 4 to 16 bits.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel {

namespace g711_detail {

constexpr std::int16_t ExpandAlaw(std::uint8_t code) {
    const int c = code ^ 0x55;
    const int segment = (c >> 4) & 7;
    const int step = c & 0x0F;
    const int magnitude13 = segment == 0 ? 2 * step + 1 : (2 * step + 33) << (segment - 1);
    const int value = magnitude13 * 8;
    return static_cast<std::int16_t>((c & 0x80) ? value : -value);
}

constexpr std::int16_t ExpandMulaw(std::uint8_t code) {
    const int c = ~code & 0xFF;
    const int exponent = (c >> 4) & 7;
    const int step = c & 0x0F;
    const int magnitude14 = ((2 * step + 33) << exponent) - 33;
    const int value = magnitude14 * 4;
    return static_cast<std::int16_t>((c & 0x80) ? -value : value);
}

template <std::int16_t (*Expand)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> BuildTable() {
    std::array<std::int16_t, 256> table{};
    for (int code = 0; code < 256; ++code) {
        table[static_cast<std::size_t>(code)] = Expand(static_cast<std::uint8_t>(code));
    }
    return table;
}

// Position of the highest set bit of a positive value.
constexpr int HighestBit(int value) {
    int bit = -1;
    while (value != 0) {
        value >>= 1;
        ++bit;
    }
    return bit;
}

}  // namespace g711_detail

// Index = the 8-bit code as it travels on the line.
inline constexpr std::array<std::int16_t, 256> kAlawToLinearTable = g711_detail::BuildTable<g711_detail::ExpandAlaw>();
inline constexpr std::array<std::int16_t, 256> kMulawToLinearTable =
    g711_detail::BuildTable<g711_detail::ExpandMulaw>();

constexpr std::int16_t AlawToLinear(std::uint8_t code) { return kAlawToLinearTable[code]; }
constexpr std::int16_t MulawToLinear(std::uint8_t code) { return kMulawToLinearTable[code]; }

// Compression of a 16-bit linear sample. Negative samples use the one's
// complement magnitude (-x - 1), which keeps the decision levels symmetric
// about zero and never overflows at -32768. Expanding a code and compressing
// the result gives the code back (mu-law 7F, the negative zero, gives FF).
constexpr std::uint8_t LinearToAlaw(std::int16_t sample) {
    const bool positive = sample >= 0;
    const int magnitude13 = (positive ? sample : -static_cast<int>(sample) - 1) >> 3;  // 0..4095
    int code = 0;
    if (magnitude13 < 32) {
        code = magnitude13 >> 1;
    } else {
        const int segment = g711_detail::HighestBit(magnitude13) - 4;  // 1..7
        code = (segment << 4) | ((magnitude13 >> segment) & 0x0F);
    }
    if (positive) code |= 0x80;
    return static_cast<std::uint8_t>(code ^ 0x55);
}

constexpr std::uint8_t LinearToMulaw(std::int16_t sample) {
    const bool positive = sample >= 0;
    int biased = ((positive ? sample : -static_cast<int>(sample) - 1) >> 2) + 33;  // 33..8224
    if (biased > 0x1FFF) biased = 0x1FFF;
    const int exponent = g711_detail::HighestBit(biased) - 5;  // 0..7
    int code = (exponent << 4) | ((biased >> (exponent + 1)) & 0x0F);
    if (!positive) code |= 0x80;
    return static_cast<std::uint8_t>(~code & 0xFF);
}

}  // namespace kestrel
