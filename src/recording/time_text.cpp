/*
 * Converts calendar fields to a plain count of seconds and back, and reads command-line text into
 * such counts. DaysFromCivil feeds ClockSeconds and ClockDateTime undoes it; formatting and
 * correcting a time go through that pair. The parsers chain small scanners that share a position
 * and advance it on success, so && stops at the first mismatch. A failed parse returns nullopt and
 * writes its message through error if that is set.
 */
#include "recording/time_text.h"

#include <cctype>
#include <cstdio>

namespace kestrel {

namespace {

// 366 days a year give 3162240000 seconds, so 100 calendar years fit whatever their leap years; LL
// keeps the product out of int, which it would overflow.
constexpr std::int64_t kMaxDuration = 100LL * 366 * 86400;
constexpr const char* kDurationForms = "a length like 90s, 2m, 1h30m, 1:30 or 1:02:03";

// "\"TEXT\" WHY", built by appending (GCC 12 warns wrongly about overlapping
// copies in the chained operator+ of a literal and a string).
std::string Quoted(std::string_view text, const char* why) {
    std::string out = "\"";
    out.append(text);
    out += "\" ";
    out += why;
    return out;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last and needs no special case. 1970-01-01
    // becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
    // is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// Exactly `width` digits at text[at..]; advances at.
bool Digits(std::string_view text, std::size_t& at, std::size_t width, int& value) {
    if (at + width > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[at + i];
        // at has not moved yet, but value may hold part of a number after this return.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    at += width;
    return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// "HH:MM:SS" at text[at..] to its end.
bool ClockTime(std::string_view text, std::size_t at, int& h, int& mi, int& s) {
    return Digits(text, at, 2, h) && Expect(text, at, ':') && Digits(text, at, 2, mi) && Expect(text, at, ':') &&
           Digits(text, at, 2, s) && at == text.size() && h <= 23 && mi <= 59 && s <= 59;
}

// A run of 1..9 digits; advances at.
bool Number(std::string_view text, std::size_t& at, std::int64_t& value) {
    const std::size_t begin = at;
    value = 0;
    // Stopping after a tenth digit is enough to refuse the run and keeps value far from overflow;
    // the nine digits allowed still fit 64 bits when multiplied by 3600.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - begin < 10) {
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > begin && at - begin <= 9 && (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at])));
}

}  // namespace

std::int64_t ClockSeconds(const DateTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime ClockDateTime(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Borrows a day so that rest is 0 to 86399 before 1970 too: -1 gives day -1 and rest 86399,
    // which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // civil_from_days
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. The last term is 1 just on the final day of
    // the 400 years, which would otherwise give year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February of the next calendar year;
    // hence the m <= 2 added to the year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    DateTime t;
    t.year = static_cast<std::uint16_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    t.month = static_cast<std::uint16_t>(m);
    t.day = static_cast<std::uint16_t>(d);
    // The first remainder can be negative, so 11 (4 for Thursday plus 7) lifts it above zero: day
    // 0 gives 4 and day -1 gives 3, with Sunday as 0.
    t.dayOfWeek = static_cast<std::uint16_t>(((seconds - rest) / 86400 % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<std::uint16_t>(rest / 3600);
    t.minute = static_cast<std::uint16_t>(rest / 60 % 60);
    t.second = static_cast<std::uint16_t>(rest % 60);
    return t;
}

std::tm RecorderTm(const DateTime& t) {
    // The trip through seconds and back is what carries out-of-range fields over; t.dayOfWeek is
    // not read.
    const std::int64_t seconds = ClockSeconds(t);
    const DateTime n = ClockDateTime(seconds);
    std::tm tm{};
    tm.tm_year = n.year - 1900;
    tm.tm_mon = n.month - 1;
    tm.tm_mday = n.day;
    tm.tm_hour = n.hour;
    tm.tm_min = n.minute;
    tm.tm_sec = n.second;
    tm.tm_wday = n.dayOfWeek;
    tm.tm_yday = static_cast<int>(DaysFromCivil(n.year, n.month, n.day) - DaysFromCivil(n.year, 1, 1));
    tm.tm_isdst = 0;
    return tm;
}

std::size_t FormatRecorderTime(const DateTime& t, const char* format, char* out, std::size_t size) {
    if (format == nullptr || *format == '\0' || size == 0) return 0;
    const std::tm tm = RecorderTm(t);
    return std::strftime(out, size, format, &tm);
}

std::optional<std::int64_t> ParseClockOffset(std::string_view text, std::string* error) {
    std::size_t at = 0;
    int h = 0, mi = 0, s = 0;
    const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
    bool ok = sign;
    if (ok) {
        at = 1;
        // Digits needs an exact width, so the hour digits are counted first: "+1:02:03" has one
        // and gives 3723.
        std::size_t digits = 0;
        while (at + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + digits]))) ++digits;
        ok = digits >= 1 && digits <= 5 && Digits(text, at, digits, h) && Expect(text, at, ':') &&
             Digits(text, at, 2, mi) && Expect(text, at, ':') && Digits(text, at, 2, s) && at == text.size() &&
             mi <= 59 && s <= 59;
    }
    if (!ok) {
        if (error) *error = Quoted(text, "is not a clock correction like +00:01:23 or -01:00:00");
        return std::nullopt;
    }
    const std::int64_t magnitude = std::int64_t{h} * 3600 + mi * 60 + s;
    // The sign is taken from the text because h cannot carry it when the hours are 0: "-00:00:10"
    // gives -10.
    return text[0] == '-' ? -magnitude : magnitude;
}

std::string FormatClockOffset(std::int64_t seconds) {
    // Unsigned negation gives the right magnitude even for the smallest int64, which has no
    // positive counterpart. -3661 prints as -01:01:01.
    const std::uint64_t m = seconds < 0 ? 0u - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%c%02llu:%02llu:%02llu", seconds < 0 ? '-' : '+',
                  static_cast<unsigned long long>(m / 3600), static_cast<unsigned long long>(m / 60 % 60),
                  static_cast<unsigned long long>(m % 60));
    return text;
}

DateTime CorrectedTime(const DateTime& t, std::int64_t offsetSeconds) {
    DateTime c = ClockDateTime(ClockSeconds(t) + offsetSeconds);
    c.millisecond = t.millisecond;
    return c;
}

std::optional<std::int64_t> ParseDuration(std::string_view text, std::string* error) {
    auto fail = [&]() -> std::optional<std::int64_t> {
        if (error) *error = Quoted(text, "is not ") + kDurationForms;
        return std::nullopt;
    };
    std::size_t at = 0;
    if (at < text.size() && text[at] == '+') ++at;
    if (at == text.size()) return fail();
    std::int64_t total = 0;
    if (text.find(':') != std::string_view::npos) {
        // M:SS or H:MM:SS: the first field any size, the others two digits below 60.
        std::int64_t first = 0;
        if (!Number(text, at, first)) return fail();
        std::int64_t fields[2] = {0, 0};
        int n = 0;
        // n counts the fields after the first and so decides its unit: "1:30" is 60 + 30 = 90,
        // "1:02:03" is 3723. Another field after two is refused before it could write past the
        // array.
        while (at < text.size()) {
            int v = 0;
            if (n == 2 || !Expect(text, at, ':') || !Digits(text, at, 2, v) || v > 59) return fail();
            fields[n++] = v;
        }
        if (n == 0) return fail();
        total = n == 1 ? first * 60 + fields[0] : first * 3600 + fields[0] * 60 + fields[1];
    } else {
        // Numbers with units h, m, s in that order; a bare number is seconds.
        const char units[] = {'h', 'm', 's'};
        int next = 0;
        while (at < text.size()) {
            std::int64_t v = 0;
            if (!Number(text, at, v)) return fail();
            if (at == text.size()) {
                if (next != 0) return fail();  // "1h30": say which unit the 30 is
                total += v;
                break;
            }
            // The search starts after the last unit used, so units may be skipped but not repeated
            // or reordered: "1h30m" adds 3600 and 1800, while "30m1h" finds no match and fails.
            int unit = next;
            while (unit < 3 && text[at] != units[unit]) ++unit;
            if (unit == 3) return fail();
            ++at;
            total += v * (unit == 0 ? 3600 : unit == 1 ? 60 : 1);
            next = unit + 1;
        }
    }
    if (total > kMaxDuration) {
        if (error) *error = Quoted(text, "is longer than 100 years");
        return std::nullopt;
    }
    return total;
}

std::optional<std::int64_t> ParseTimePoint(std::string_view text, std::int64_t first, std::string* error) {
    if (!text.empty() && text[0] == '+') {
        auto offset = ParseDuration(text, error);
        if (!offset) return std::nullopt;
        return first + *offset;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::size_t at = 0;
    if (text.size() == 8 && ClockTime(text, 0, h, mi, s)) {
        // Midnight of first's day; the double remainder rounds down before 1970 as well. For first
        // 100000 the remainder is 13600 and day is 86400, so "03:04:05" gives 97445.
        const std::int64_t day = first - ((first % 86400) + 86400) % 86400;
        return day + h * 3600 + mi * 60 + s;
    }
    // The month check must stay ahead of DaysInMonth, which indexes a table by month. ClockTime
    // also requires the text to end after the seconds.
    if (Digits(text, at, 4, y) && Expect(text, at, '-') && Digits(text, at, 2, mo) && Expect(text, at, '-') &&
        Digits(text, at, 2, d) && at < text.size() && (text[at] == ' ' || text[at] == 'T') &&
        ClockTime(text, at + 1, h, mi, s) && mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo)) {
        return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
    }
    if (error) {
        *error = Quoted(text,
                        "is not a time like \"2026-01-02 03:04:05\", \"03:04:05\" (on the first day) or +90s (after "
                        "the start)");
    }
    return std::nullopt;
}

}  // namespace kestrel
