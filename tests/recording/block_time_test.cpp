#include "recording/block_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "recording/block_header.h"
#include "recording/header_check.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

DateTime Make(int y, int mo, int dow, int d, int h, int mi, int s) {
    DateTime t;
    t.year = std::uint16_t(y);
    t.month = std::uint16_t(mo);
    t.dayOfWeek = std::uint16_t(dow);
    t.day = std::uint16_t(d);
    t.hour = std::uint16_t(h);
    t.minute = std::uint16_t(mi);
    t.second = std::uint16_t(s);
    return t;
}

TEST(HeaderCheck, KnownValues) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(HeaderCheck(abc, 3), 0x59);
    EXPECT_EQ(HeaderCheck(nullptr, 0), 0x00);  // NOT of the start value
    // Unwritten headers must not pass as valid.
    const std::uint8_t zeros[7] = {};
    const std::uint8_t ones[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(HeaderCheck(zeros, 7), 0x0C);
    EXPECT_EQ(HeaderCheck(ones, 7), 0x00);
}

TEST(HeaderCheck, KeepsPreviousValueInUpdate) {
    // With the textbook update v = T[v ^ b] one byte 0x00 would give ~T[0xFF] = 0x0C;
    // keeping the previous value gives ~(0xFF ^ T[0xFF]) = ~(0xFF ^ 0xF3) = 0xF3.
    const std::uint8_t zero = 0;
    EXPECT_EQ(HeaderCheck(&zero, 1), 0xF3);
}

TEST(TimestampToDateTime, Conversions) {
    struct Case {
        std::uint32_t seconds;
        long west;
        DateTime expected;
    } cases[] = {
        {0, 0, Make(1970, 1, 4, 1, 0, 0, 0)},
        {1, 0, Make(1970, 1, 4, 1, 0, 0, 1)},
        {1u << 24, 0, Make(1970, 7, 2, 14, 4, 20, 16)},
        {68169600, 0, Make(1972, 2, 2, 29, 0, 0, 0)},     // leap day of the first cycle
        {68256000, 0, Make(1972, 3, 3, 1, 0, 0, 0)},
        {94694399, 0, Make(1972, 12, 0, 31, 23, 59, 59)}, // last second of a leap year
        {951782400, 0, Make(2000, 2, 2, 29, 0, 0, 0)},
        {1700000000, 0, Make(2023, 11, 2, 14, 22, 13, 20)},
        {1700000000, 3600, Make(2023, 11, 2, 14, 21, 13, 20)},   // west of UTC: earlier
        {1700000000, -7200, Make(2023, 11, 3, 15, 0, 13, 20)},   // east of UTC: later, next day
        {0, -3600, Make(1970, 1, 4, 1, 1, 0, 0)},
        // Four-year cycles count 2100 as a leap year.
        {4107542400u, 0, Make(2100, 2, 1, 29, 0, 0, 0)},
        // The offset is subtracted in unsigned 32-bit arithmetic: it wraps.
        {0, 3600, Make(2106, 2, 0, 6, 5, 28, 16)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimestampToDateTime(c.seconds, c.west), c.expected) << c.seconds << " west " << c.west;
        // The way back, for the dates a recording written now can carry.
        if (!IsTimestampDate(c.expected)) continue;
        EXPECT_EQ(DateTimeToTimestamp(c.expected, c.west), c.seconds) << c.seconds << " west " << c.west;
        EXPECT_EQ(DayOfWeek(c.expected), c.expected.dayOfWeek) << c.seconds;
    }
    // Every day boundary of a leap cycle and a half reads back to its seconds.
    for (std::uint32_t s = 1700000000u - 800u * 86400u; s < 1700000000u + 800u * 86400u; s += 86399u) {
        const DateTime t = TimestampToDateTime(s, -3600);
        ASSERT_TRUE(IsTimestampDate(t)) << s;
        ASSERT_EQ(DateTimeToTimestamp(t, -3600), s);
    }
}

TEST(TimestampDate, Bounds) {
    EXPECT_TRUE(IsTimestampDate(Make(1970, 1, 0, 1, 0, 0, 0)));
    EXPECT_TRUE(IsTimestampDate(Make(2099, 12, 0, 31, 23, 59, 59)));
    EXPECT_TRUE(IsTimestampDate(Make(2024, 2, 0, 29, 0, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(Make(2023, 2, 0, 29, 0, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(Make(2024, 4, 0, 31, 0, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(Make(1969, 12, 0, 31, 0, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(Make(2100, 1, 0, 1, 0, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(Make(2024, 1, 0, 1, 24, 0, 0)));
    EXPECT_FALSE(IsTimestampDate(DateTime{}));
}

// A block's time is the recorder's clock whatever zone the viewing machine is
// in: the timestamp layout's seconds and the calendar layout's fields of the
// same moment read as the same date and time under every zone, daylight
// saving in force or not (New York and Lord Howe in their summers below).
TEST(BlockHeaderTime, RecorderClockUnderEveryTimeZone) {
    struct Case {
        DateTime shown;
    } cases[] = {
        {Make(2026, 12, 6, 19, 14, 32, 0)},   // southern summer, northern winter
        {Make(2026, 7, 3, 1, 2, 30, 15)},     // northern summer
        {Make(2026, 3, 0, 8, 2, 30, 0)},      // the hour New York skips that day
        {Make(2026, 11, 0, 1, 1, 30, 0)},     // the hour New York has twice that day
    };
    for (const char* zone : test::kTestTimeZones) {
        test::ScopedTimeZone tz(zone);
        for (const Case& c : cases) {
            const std::uint32_t seconds = DateTimeToTimestamp(c.shown);
            std::uint8_t rook[8] = {std::uint8_t(seconds >> 24), std::uint8_t(seconds >> 16),
                                    std::uint8_t(seconds >> 8), std::uint8_t(seconds), 0, 1, 0, 0};
            rook[7] = HeaderCheck(rook, 7);
            std::uint8_t tern[8] = {std::uint8_t(seconds), std::uint8_t(seconds >> 8), std::uint8_t(seconds >> 16),
                                    std::uint8_t(seconds >> 24), 1, 0, 0, 0};
            tern[7] = HeaderCheck(tern, 7);
            const std::uint8_t calendar[8] = {std::uint8_t(c.shown.year - 2000), std::uint8_t(c.shown.month),
                                              std::uint8_t(c.shown.day), std::uint8_t(c.shown.hour),
                                              std::uint8_t(c.shown.minute), std::uint8_t(c.shown.second), 0, 1};
            const auto a = BlockHeaderTime(rook, KS_ROOK);
            const auto b = BlockHeaderTime(tern, KS_TERN);
            const auto w = BlockHeaderTime(calendar, KS_WREN);
            ASSERT_TRUE(a && b && w) << zone;
            EXPECT_EQ(FormatDateTime(*a), FormatDateTime(c.shown)) << zone;
            EXPECT_EQ(*a, c.shown) << zone;  // day of week included
            EXPECT_EQ(*b, c.shown) << zone;
            EXPECT_EQ(FormatDateTime(*w), FormatDateTime(c.shown)) << zone;
        }
    }
}

TEST(DisplayableTime, Bounds) {
    EXPECT_TRUE(IsDisplayableTime(Make(1900, 1, 0, 1, 0, 0, 0)));
    EXPECT_TRUE(IsDisplayableTime(Make(2024, 12, 0, 31, 23, 59, 59)));
    EXPECT_FALSE(IsDisplayableTime(Make(1899, 1, 0, 1, 0, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 0, 0, 1, 0, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 13, 0, 1, 0, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 1, 0, 0, 0, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 1, 0, 32, 0, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 1, 0, 1, 24, 0, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 1, 0, 1, 0, 60, 0)));
    EXPECT_FALSE(IsDisplayableTime(Make(2024, 1, 0, 1, 0, 0, 60)));
    EXPECT_EQ(FormatDateTime(Make(2024, 3, 0, 9, 7, 5, 3)), "2024-03-09 07:05:03");
}

}  // namespace
}  // namespace kestrel
