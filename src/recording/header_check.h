// Check byte of timestamp block headers: a CRC-8 over x^8 + x^2 + x + 1
// (most significant bit first) whose update keeps the previous value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

// The check byte over bytes[0..n): start at 0xFF, v ^= T[v ^ b] per byte, result ~v.
std::uint8_t HeaderCheck(const std::uint8_t* bytes, std::size_t n);

}  // namespace kestrel
