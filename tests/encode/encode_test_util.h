// Measures shared by the encoder tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::test {

// Peak signal-to-noise ratio of the first n bytes (luma plane when n = W*H), in dB.
inline double Psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// Longest run of zero bits in bytes [from, to).
inline int LongestZeroRun(const std::uint8_t* data, std::size_t from, std::size_t to) {
    int longest = 0, run = 0;
    for (std::size_t i = from; i < to; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if (data[i] & (1 << bit)) {
                run = 0;
            } else if (++run > longest) {
                longest = run;
            }
        }
    }
    return longest;
}

// Deterministic pseudo-random bytes.
inline std::vector<std::uint8_t> NoiseBytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed ? seed : 1u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace kestrel::test
