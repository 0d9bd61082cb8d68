// Constant tables of the block codec: the default intra quantiser matrix and
// zigzag scan of ISO/IEC 13818-2, and its DCT coefficient code (Table B.14,
// the form for coefficients after the first). Shared by decoder and encoder.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel {

// Raster order.
extern const std::array<std::uint8_t, 64> kDefaultIntraMatrix;
// Scan position -> raster position.
extern const std::array<std::uint8_t, 64> kZigzagScan;

// One variable-length code of the coefficient table. `bits` holds the code
// right-aligned in `length` bits; the sign bit that follows is not included.
struct CoefficientCode {
    std::uint16_t bits;
    std::uint8_t length;
    std::uint8_t run;
    std::uint8_t level;
};

inline constexpr std::uint16_t kEndOfBlockBits = 0b10;  // 2 bits
inline constexpr std::uint8_t kEndOfBlockLength = 2;
inline constexpr std::uint16_t kEscapeBits = 0b000001;  // 6 bits
inline constexpr std::uint8_t kEscapeLength = 6;

// The 111 run/level codes (end of block and escape are the constants above).
extern const std::array<CoefficientCode, 111> kCoefficientCodes;

// Largest level with its own code for each run (0 when the run has none);
// larger levels are escaped.
inline constexpr int kMaxRun = 31;
int MaxCodedLevel(int run);
// The code for (run, level) or nullptr when it must be escaped.
const CoefficientCode* FindCoefficientCode(int run, int level);

}  // namespace kestrel
