/*
 * Checks the conversions between recording clock seconds, calendar fields and text, and the
 * reading of a time from a block header. Most text tests walk a table of inputs in which nullopt
 * marks text that must be refused, and then look at the error message too. First() is the
 * reference moment for time points and clock corrections. ClockSeconds and ClockDateTime are
 * checked against fixed numbers because later tests measure their results with them.
 */
#include "recording/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "recording/block_header.h"
#include "recording/block_builder.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// 2026-01-02 03:04:05 on the recording's clock.
std::int64_t First() {
    // Built from fields rather than a literal number, so the tables below depend on ClockSeconds;
    // the first test ties the result to a fixed value.
    DateTime t;
    t.year = 2026;
    t.month = 1;
    t.day = 2;
    t.hour = 3;
    t.minute = 4;
    t.second = 5;
    return ClockSeconds(t);
}

TEST(TimeText, ClockSecondsRoundTripAndKnownValues) {
    EXPECT_EQ(First(), 1767323045);  // the same fields as UTC seconds
    for (std::int64_t s : {std::int64_t(0), std::int64_t(951782400) /* 2000-02-29 */, First(),
                           std::int64_t(4102444799) /* 2099-12-31 23:59:59 */}) {
        // A round trip alone would miss an offset shared by both functions, so fixed values are
        // checked beside it.
        EXPECT_EQ(ClockSeconds(ClockDateTime(s)), s) << s;
    }
    // 2000 is divisible by 400 and so keeps its leap day, unlike other century years. With Tuesday
    // as 2, weekdays count from Sunday as 0.
    const DateTime leap = ClockDateTime(951782400);
    EXPECT_EQ(leap.year, 2000);
    EXPECT_EQ(leap.month, 2);
    EXPECT_EQ(leap.day, 29);
    EXPECT_EQ(leap.dayOfWeek, 2);  // a Tuesday
}

TEST(TimeText, TimePointsAgainstTheFirstTime) {
    const std::int64_t first = First();
    // Midnight of the first day: 03:04:05 is 11045 seconds, so this is first - 11045. A bare time
    // of day lands on this date even when that is earlier than first, as "00:00:00" does.
    const std::int64_t day = first - (3 * 3600 + 4 * 60 + 5);
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2026-01-02 03:04:05", first},
        {"2026-01-02T03:05:00", first + 55},
        {"2024-02-29 00:00:00", std::int64_t(1709164800)},
        {"03:04:05", first},
        {"00:00:00", day},
        {"23:59:59", day + 86399},
        {"+0", first},
        {"+90", first + 90},
        {"+90s", first + 90},
        {"+2m", first + 120},
        {"+1h", first + 3600},
        {"+1h30m", first + 5400},
        {"+1m30s", first + 90},
        {"+1:30", first + 90},
        {"+1:02:03", first + 3723},
        {"+125:00", first + 7500},  // minutes of any size before M:SS
        // Refused.
        {"", std::nullopt},
        {"+", std::nullopt},
        {"2026-02-30 00:00:00", std::nullopt},
        {"2025-02-29 00:00:00", std::nullopt},
        {"2026-13-01 00:00:00", std::nullopt},
        {"2026-01-02 24:00:00", std::nullopt},
        {"2026-01-02 03:60:00", std::nullopt},
        {"2026-01-02 03:04", std::nullopt},
        {"2026-01-02 03:04:05x", std::nullopt},
        {"2026-1-2 03:04:05", std::nullopt},
        {"3:04:05", std::nullopt},
        {"03:04", std::nullopt},
        {"90s", std::nullopt},  // an offset takes its '+'
        {"+1:60", std::nullopt},
        {"+1:5", std::nullopt},
        {"+1:02:03:04", std::nullopt},
        {"+1h30", std::nullopt},
        {"+30s1m", std::nullopt},
        {"+1x", std::nullopt},
        {"+-5", std::nullopt},
        {"+1234567890", std::nullopt},  // ten digits
        {"+999999999h", std::nullopt},  // more than 100 years
    };
    for (const Case& c : cases) {
        // Made anew for each case, since an empty string afterwards is what shows that the parse
        // reported nothing.
        std::string error;
        const auto got = ParseTimePoint(c.text, first, &error);
        EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(error.empty(), c.expected.has_value()) << '"' << c.text << "\": " << error;
        if (!c.expected) {
            // The message must quote the refused text exactly; for empty input that means a bare
            // pair of quotes.
            EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
        }
    }
}

TEST(TimeText, ClockOffsets) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
        // Null for refused text, which has no value to format. Hours come back padded to at least
        // two digits, so "+1:02:03" is shown as "+01:02:03".
        const char* shown;  // FormatClockOffset of the value
    } cases[] = {
        {"+00:01:23", 83, "+00:01:23"},       {"-01:00:00", -3600, "-01:00:00"},
        {"+00:00:00", 0, "+00:00:00"},        {"+123:04:05", 443'045, "+123:04:05"},
        {"+1:02:03", 3723, "+01:02:03"},      {"00:01:23", std::nullopt, nullptr},
        {"+00:60:00", std::nullopt, nullptr}, {"+00:00:60", std::nullopt, nullptr},
        {"+00:1:23", std::nullopt, nullptr},  {"+", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},          {"+00:01:23 ", std::nullopt, nullptr},
        {"+123456:00:00", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto got = ParseClockOffset(c.text, &error);
        EXPECT_EQ(got, c.expected) << '"' << c.text << "\": " << error;
        if (got) EXPECT_EQ(FormatClockOffset(*got), c.shown);
        else EXPECT_NE(error.find("is not a clock correction"), std::string::npos) << error;
    }
    // A correction moves the date with the time, across the day, the month and the year.
    const DateTime t = ClockDateTime(First());
    // Going back 4 h 5 min from 03:04:05 passes midnight and gives 22:59:05 on 1 January.
    EXPECT_EQ(ClockSeconds(CorrectedTime(t, -4 * 3600 - 5 * 60)), First() - 4 * 3600 - 5 * 60);
    // 3 h 4 min 6 s is one second more than the time of day, so the result is 23:59:59 of the day
    // before; the two further days make it 30 December 2025.
    const DateTime back = CorrectedTime(t, -(2 * 86400 + 3 * 3600 + 4 * 60 + 6));
    EXPECT_EQ(back.year, 2025);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 30);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.second, 59);
}

// Recorder times go through strftime as they are: no zone, no daylight saving
// (02:30 on the day New York skips that hour stays 02:30), fields a calendar
// block may carry out of range carried over.
TEST(TimeText, RecorderTimeFormatsAsRecorded) {
    DateTime skipped;
    skipped.year = 2026;
    skipped.month = 3;
    skipped.day = 8;
    skipped.hour = 2;
    skipped.minute = 30;
    // 31 February 2026 carries to 3 March, and hour 25 to 01:30 on the 4th. That is day 31 + 28 +
    // 4 = 63 of the year, the 063 expected from %j.
    DateTime overflow = skipped;
    overflow.month = 2;
    overflow.day = 31;
    overflow.hour = 25;
    // New York moves its clocks by an hour and Lord Howe by half an hour, so a conversion that
    // went through the local zone could show up as a shifted time.
    const char* zones[] = {"UTC", "America/New_York", "Australia/Lord_Howe"};
    for (const char* zone : zones) {
        test::ScopedTimeZone tz(zone);
        char text[64];
        ASSERT_GT(FormatRecorderTime(skipped, "%Y/%m/%d %H:%M:%S %a", text, sizeof text), 0u);
        EXPECT_STREQ(text, "2026/03/08 02:30:00 Sun") << zone;
        ASSERT_GT(FormatRecorderTime(overflow, "%Y-%m-%d %H:%M %j", text, sizeof text), 0u);
        EXPECT_STREQ(text, "2026-03-04 01:30 063") << zone;
        // An empty format yields no characters, so the result is 0 here without any failure.
        EXPECT_EQ(FormatRecorderTime(skipped, "", text, sizeof text), 0u);
    }
}

// Unlike a time point, a duration may omit the '+', so "90s" is valid here. After a colon two
// digits are required: "0:05" is 5 seconds, "1:3" is refused.
TEST(TimeText, Durations) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"90", 90},   {"90s", 90},   {"+90s", 90},        {"2m", 120},         {"1h2m3s", 3723},
        {"1:30", 90}, {"0:05", 5},   {"1:00:00", 3600},   {"0", 0},            {"", std::nullopt},
        {"s", std::nullopt},         {"1:3", std::nullopt}, {"1.5", std::nullopt}, {"-5", std::nullopt},
        {"5 s", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ParseDuration(c.text, &error), c.expected) << '"' << c.text << "\": " << error;
    }
}

TEST(BlockHeader, TimesAndChecksOfBothLayouts) {
    // With a zero zone offset the stamp must come back as the same number of clock seconds.
    const long west = 0;
    const auto rook = test::TimestampHeader(1700000000, 0x0005, 2, KS_ROOK);
    auto t = BlockHeaderTime(rook.data(), KS_ROOK, west);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(ClockSeconds(*t), 1700000000);
    // The little-endian indexes read the same bytes as another time; the check byte is the same.
    EXPECT_TRUE(BlockHeaderTime(rook.data(), KS_TERN, west).has_value());
    auto broken = rook;
    // One bit of the stamp changes while the check byte stays as it was, so the two no longer
    // agree and no time is returned.
    broken[2] ^= 1;
    EXPECT_FALSE(BlockHeaderTime(broken.data(), KS_ROOK, west).has_value());

    const auto calendar = test::CalendarHeader(2024, 2, 29, 23, 59, 58, 1, 0x03);
    t = BlockHeaderTime(calendar.data(), KS_WREN, west);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->day, 29);
    EXPECT_EQ(t->second, 58);
    auto badMonth = calendar;
    // This layout is refused by the range of its fields: month 13 is enough to yield no time.
    badMonth[1] = 13;
    EXPECT_FALSE(BlockHeaderTime(badMonth.data(), KS_WREN, west).has_value());
}

}  // namespace
}  // namespace kestrel
