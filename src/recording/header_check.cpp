/*
 * Computes a one-byte check over a byte range by lookup in a 256-entry table, which is built and
 * spot-checked at compile time.
 */
#include "recording/header_check.h"

#include <array>

namespace kestrel {

namespace {

constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80u) ? ((r << 1) ^ 0x07u) : (r << 1);
        t[i] = static_cast<std::uint8_t>(r);
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kTable = MakeTable();

static_assert(kTable[1] == 0x07 && kTable[2] == 0x0E && kTable[3] == 0x09 && kTable[4] == 0x1C);

}  // namespace

std::uint8_t HeaderCheck(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t v = 0xFF;
    // For the single byte 0xFE the index is 0x01, so v becomes 0xFF ^ 0x07 = 0xF8 and the result
    // is 0x07.
    for (std::size_t i = 0; i < n; ++i) v = static_cast<std::uint8_t>(v ^ kTable[v ^ bytes[i]]);
    return static_cast<std::uint8_t>(~v);
}

}  // namespace kestrel
