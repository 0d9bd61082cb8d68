// Lookup tables for the AC coefficient code, decoded from a 16-bit look-ahead.
//
// The count of leading zero bits picks one of eight small tables (for 0-1,
// 2-5, 6, 7, 8, 9, 10 and 11 leading zeros); the look-ahead shifted right by
// the table's shift and masked indexes it. Each entry gives run, level and the
// code length without the sign bit; end of block and escape are marked by
// special run values. Built once from kCoefficientCodes, then read-only.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrel {

struct CoefficientEntry {
    std::uint8_t run;     // 0..31, or one of the markers below
    std::uint8_t level;   // magnitude for ordinary codes
    std::uint8_t length;  // code length without the sign bit
};

inline constexpr std::uint8_t kRunEndOfBlock = 0xFD;
inline constexpr std::uint8_t kRunEscape = 0xFE;
inline constexpr std::uint8_t kRunInvalid = 0xFF;

// Look-aheads below this value (twelve or more leading zeros) start no code.
inline constexpr std::uint32_t kMinCodeLookahead = 16;

struct CoefficientTable {
    const CoefficientEntry* entries;
    std::uint8_t shift;
    std::uint8_t mask;
};

// Indexed by the leading-zero count 0..11 of the look-ahead; several counts share a table.
const CoefficientTable* CoefficientTablesByLeadingZeros();

// Entry for a 16-bit look-ahead of at least kMinCodeLookahead.
inline const CoefficientEntry& LookupCoefficient(const CoefficientTable* tables, std::uint32_t lookahead16) {
    // The two short-code tables (0-1 and 2-5 leading zeros) hold most codes
    // met in practice; their leading-zero tests are comparisons, which keeps
    // the count off the critical path.
    if (lookahead16 >= 0x4000u) return tables[0].entries[lookahead16 >> 12];
    if (lookahead16 >= 0x0400u) return tables[2].entries[lookahead16 >> 8];
    const int zeros = std::countl_zero(static_cast<std::uint16_t>(lookahead16));
    const CoefficientTable& t = tables[zeros];
    return t.entries[(lookahead16 >> t.shift) & t.mask];
}

// One lookup for the common short codes: the next kFastCodeBits bits index a
// table whose entry resolves a code that fits in them together with its sign
// bit: the length with the sign, the run plus one, the magnitude and the sign.
// End of block has advance 0; escape, longer codes and bits that start no code
// have length 0 and are decoded through LookupCoefficient.
inline constexpr int kFastCodeBits = 11;

struct FastCoefficient {
    std::uint8_t length;     // code and sign bit; 0: not resolved here
    std::uint8_t advance;    // run + 1; 0: end of block
    std::uint8_t magnitude;  // level
    std::uint8_t negative;   // 1 when the sign bit is set
};

const FastCoefficient* FastCoefficientTable();  // 1 << kFastCodeBits entries

}  // namespace kestrel
