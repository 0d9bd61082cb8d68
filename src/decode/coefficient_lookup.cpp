/*
 * Expands the coefficient code list into direct-index tables, so that a code is found by lookup
 * instead of bit by bit. Tables sorts codes by their leading zeros and also takes the end-of-block
 * and escape markers; FastTable resolves short codes together with their sign. Both repeat an
 * entry at each index that begins with the code's bits. The two accessors build their table on the
 * first call and then return pointers into it.
 */
#include "decode/coefficient_lookup.h"

#include <array>

#include "decode/tables.h"

namespace kestrel {

namespace {

struct Group {
    int firstZeros;  // leading-zero counts firstZeros..lastZeros use this table
    int lastZeros;
    int shift;
    // For six leading zeros the ending 1 is bit 9; shift 6 moves it to bit 3 and mask 7 drops it.
    int size;  // mask + 1
};

// After the leading zeros and the 1 that ends them, a table's index bits
// cover the longest code of its group, so every code fills whole entries.
constexpr std::array<Group, 8> kGroups = {{
    {0, 1, 12, 16},
    {2, 5, 8, 64},
    {6, 6, 6, 8},
    {7, 7, 4, 16},
    {8, 8, 3, 16},
    {9, 9, 2, 16},
    {10, 10, 1, 16},
    {11, 11, 0, 16},
}};

struct Tables {
    std::array<CoefficientEntry, 16> t0{};
    std::array<CoefficientEntry, 64> t1{};
    std::array<CoefficientEntry, 8> t2{};
    std::array<CoefficientEntry, 16> t3{}, t4{}, t5{}, t6{}, t7{};
    // Points into this object's own arrays, so a copied Tables would still refer to the original.
    std::array<CoefficientTable, 12> byZeros{};

    CoefficientEntry* Entries(int g) {
        CoefficientEntry* all[8] = {t0.data(), t1.data(), t2.data(), t3.data(),
                                    t4.data(), t5.data(), t6.data(), t7.data()};
        return all[g];
    }

    // bits: the code right-aligned in `length` bits.
    void Add(std::uint32_t bits, int length, std::uint8_t run, std::uint8_t level) {
        // The code 011 becomes 0x6000 with one leading zero: index 6 in the first group, and span
        // 2 fills entries 6 and 7.
        const std::uint32_t left = bits << (16 - length);
        const int zeros = std::countl_zero(static_cast<std::uint16_t>(left));
        for (int g = 0; g < 8; ++g) {
            const Group& group = kGroups[g];
            if (zeros < group.firstZeros || zeros > group.lastZeros) continue;
            const std::uint32_t mask = static_cast<std::uint32_t>(group.size - 1);
            const std::uint32_t first = (left >> group.shift) & mask;
            // A code longer than the index reaches gets span 0, which also avoids a negative
            // shift.
            const std::uint32_t span = 16 - group.shift >= length ? 1u << (16 - group.shift - length) : 0u;
            for (std::uint32_t i = 0; i < span; ++i) {
                Entries(g)[first + i] = {run, level, static_cast<std::uint8_t>(length)};
            }
        }
    }

    Tables() {
        for (int g = 0; g < 8; ++g) {
            CoefficientEntry* e = Entries(g);
            // Has to precede the Add calls, so that only indexes without a code stay invalid.
            for (int i = 0; i < kGroups[g].size; ++i) e[i] = {kRunInvalid, 0, 0};
            for (int z = kGroups[g].firstZeros; z <= kGroups[g].lastZeros; ++z) {
                byZeros[z] = {e, static_cast<std::uint8_t>(kGroups[g].shift),
                              static_cast<std::uint8_t>(kGroups[g].size - 1)};
            }
        }
        for (const CoefficientCode& c : kCoefficientCodes) Add(c.bits, c.length, c.run, c.level);
        Add(kEndOfBlockBits, kEndOfBlockLength, kRunEndOfBlock, 0);
        Add(kEscapeBits, kEscapeLength, kRunEscape, 0);
    }
};

struct FastTable {
    std::array<FastCoefficient, std::size_t{1} << kFastCodeBits> entries{};

    // bits: `length` bits right-aligned (the sign included where there is one).
    void Fill(std::uint32_t bits, int length, FastCoefficient e) {
        // Needs length <= kFastCodeBits. A 3-bit code plus sign leaves 7 free bits, so 128 entries
        // per sign.
        const int free = kFastCodeBits - length;
        const std::uint32_t first = bits << free;
        for (std::uint32_t i = 0; i < (1u << free); ++i) entries[first + i] = e;
    }

    FastTable() {
        for (const CoefficientCode& c : kCoefficientCodes) {
            if (c.length + 1 > kFastCodeBits) continue;
            for (std::uint32_t sign = 0; sign < 2; ++sign) {
                Fill((std::uint32_t{c.bits} << 1) | sign, c.length + 1,
                     {static_cast<std::uint8_t>(c.length + 1), static_cast<std::uint8_t>(c.run + 1), c.level,
                      static_cast<std::uint8_t>(sign)});
            }
        }
        // End of block carries no sign bit; ordinary codes store run + 1, which keeps advance 0
        // free for it.
        Fill(kEndOfBlockBits, kEndOfBlockLength, {kEndOfBlockLength, 0, 0, 0});
    }
};

}  // namespace

const FastCoefficient* FastCoefficientTable() {
    static const FastTable table;
    return table.entries.data();
}

const CoefficientTable* CoefficientTablesByLeadingZeros() {
    static const Tables tables;
    return tables.byZeros.data();
}

}  // namespace kestrel
