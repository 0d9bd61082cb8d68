// The coefficient code must be a complete prefix code: every bit string either
// starts exactly one code or belongs to the invalid region of twelve or more
// leading zeros. A single mistyped entry breaks one of these properties.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "decode/tables.h"

namespace kestrel {
namespace {

std::string Bits(std::uint32_t value, int length) {
    std::string s;
    for (int i = length - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

TEST(CoefficientCode, IsPrefixFreeAndComplete) {
    std::set<std::string> codes;
    for (const auto& c : kCoefficientCodes) {
        // With the sign bit each run/level code stands for two words.
        codes.insert(Bits(c.bits, c.length) + "0");
        codes.insert(Bits(c.bits, c.length) + "1");
    }
    codes.insert(Bits(kEndOfBlockBits, kEndOfBlockLength));
    codes.insert(Bits(kEscapeBits, kEscapeLength));
    ASSERT_EQ(codes.size(), 2 * kCoefficientCodes.size() + 2);

    for (const auto& a : codes) {
        for (const auto& b : codes) {
            if (a != b) {
                EXPECT_NE(b.rfind(a, 0), 0u) << a << " is a prefix of " << b;
            }
        }
    }

    // Kraft sum in units of 2^-17 (the longest word): complete up to the 2^-12 invalid region.
    std::uint64_t sum = 0;
    for (const auto& c : codes) sum += std::uint64_t{1} << (17 - c.size());
    EXPECT_EQ(sum, (std::uint64_t{1} << 17) - (std::uint64_t{1} << 5));
}

TEST(CoefficientCode, RunLevelPairsAreUniqueAndLookedUp) {
    std::set<std::pair<int, int>> pairs;
    for (const auto& c : kCoefficientCodes) {
        EXPECT_TRUE(pairs.insert({c.run, c.level}).second) << int(c.run) << "/" << int(c.level);
        EXPECT_EQ(FindCoefficientCode(c.run, c.level), &c);
    }
    // Spot values of the standard table.
    EXPECT_EQ(MaxCodedLevel(0), 40);
    EXPECT_EQ(MaxCodedLevel(1), 18);
    EXPECT_EQ(MaxCodedLevel(31), 1);
    EXPECT_EQ(FindCoefficientCode(0, 41), nullptr);
    EXPECT_EQ(FindCoefficientCode(32, 1), nullptr);
    const CoefficientCode* c = FindCoefficientCode(0, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Bits(c->bits, c->length), "11");
}

TEST(ScanTables, ZigzagIsAPermutationAndMatrixStartsAsPublished) {
    std::set<int> seen(kZigzagScan.begin(), kZigzagScan.end());
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(kZigzagScan[2], 8);
    EXPECT_EQ(kZigzagScan[63], 63);
    const std::uint8_t row0[8] = {8, 16, 19, 22, 26, 27, 29, 34};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kDefaultIntraMatrix[i], row0[i]);
    EXPECT_EQ(kDefaultIntraMatrix[63], 83);
}

}  // namespace
}  // namespace kestrel
