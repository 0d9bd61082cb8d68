/*
 * Builds 8-byte block headers and cuts a byte stream into recording blocks. SetHeader only stores
 * values; Append copies payload, has StartBlock write a header when no block is open, and has
 * FlushBlock hand each full block to the sink. AppendAudioBlock reaches the sink directly from its
 * own buffer. Finish comes last, because it pushes out the partly filled block.
 */
#include "encode/block_packer.h"

#include <algorithm>
#include <cstring>

#include "recording/header_check.h"

namespace kestrel {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the usual
// era-based civil calendar arithmetic).
std::int64_t DaysFromCivil(int year, int month, int day) {
    // Years run from March, so a leap day is the last day of its year and shifts no month after
    // it.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01: era 4 gives 584388 and
    // dayOfEra 135080, so that date yields 0.
    return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int dayOfEra = static_cast<int>(days - era * 146097);
    // Takes out the leap days before dividing by 365: dayOfEra 1460, a 29 February, gives 1459 /
    // 365 = 3 and not 4.
    const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(yearOfEra + era * 400) + (*month <= 2 ? 1 : 0);
}

// Rounds down for negative values too, so one second before 1970 is day -1 and second 86399 of
// that day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

DateTime UtcDateTime(std::int64_t utcSeconds) {
    const std::int64_t days = FloorDiv(utcSeconds, 86400);
    const int secondOfDay = static_cast<int>(utcSeconds - days * 86400);
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    DateTime t;
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(month);
    t.day = static_cast<std::uint16_t>(day);
    // days % 7 can be as low as -6; adding 11 keeps the sum positive and turns day 0 into 4, with
    // Sunday as 0.
    t.dayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
    t.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    t.second = static_cast<std::uint16_t>(secondOfDay % 60);
    return t;
}

std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::array<std::uint8_t, 8> BuildTimestampHeader(int formatIndex, std::uint32_t utcSeconds, std::uint16_t channelMask,
                                                 int pacing) {
    std::array<std::uint8_t, 8> h{};
    const bool bigEndian = formatIndex == KS_ROOK;
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(utcSeconds >> shift);
    }
    h[4] = static_cast<std::uint8_t>(bigEndian ? channelMask >> 8 : channelMask & 0xFF);
    h[5] = static_cast<std::uint8_t>(bigEndian ? channelMask & 0xFF : channelMask >> 8);
    h[6] = static_cast<std::uint8_t>(pacing & 0x7F);
    // The check byte covers the seven bytes before it, so it has to be computed last.
    h[7] = HeaderCheck(h.data(), 7);
    return h;
}

bool BuildCalendarHeader(std::int64_t utcSeconds, std::uint8_t channelMask, int pacing, bool audioBlock,
                         std::array<std::uint8_t, 8>* header, std::string* error) {
    const DateTime t = UtcDateTime(utcSeconds);
    if (t.year < 2000 || t.year > 2127) {
        if (error) *error = "the calendar block header holds only the years 2000 to 2127";
        return false;
    }
    auto& h = *header;
    h[0] = static_cast<std::uint8_t>(t.year - 2000);
    // A month fits in the low four bits, which leaves bit 7 free for the audio flag.
    h[1] = static_cast<std::uint8_t>(t.month | (audioBlock ? 0x80 : 0));
    h[2] = static_cast<std::uint8_t>(t.day);
    h[3] = static_cast<std::uint8_t>(t.hour);
    h[4] = static_cast<std::uint8_t>(t.minute);
    h[5] = static_cast<std::uint8_t>(t.second);
    h[6] = static_cast<std::uint8_t>(pacing & 0x7F);
    h[7] = static_cast<std::uint8_t>(channelMask & 0x7F);
    return true;
}

BlockPacker::BlockPacker(int formatIndex, Sink sink) : formatIndex_(formatIndex), sink_(std::move(sink)) {}

void BlockPacker::SetHeader(std::int64_t utcSeconds, std::uint16_t channelMask, int pacing) {
    time_ = utcSeconds;
    mask_ = channelMask;
    pacing_ = pacing;
}

bool BlockPacker::StartBlock() {
    std::array<std::uint8_t, 8> header{};
    if (formatIndex_ == KS_WREN) {
        if (!BuildCalendarHeader(time_, static_cast<std::uint8_t>(mask_), pacing_, false, &header, &error_)) {
            return false;
        }
    } else {
        header = BuildTimestampHeader(formatIndex_, static_cast<std::uint32_t>(time_), mask_, pacing_);
    }
    std::memcpy(block_.data(), header.data(), header.size());
    // A non-zero fill_ marks the block as open. When the header fails, fill_ stays 0 and the next
    // Append tries again.
    fill_ = kBlockHeaderSize;
    return true;
}

// On refusal fill_ keeps its value, so the next Append offers a full block again before copying
// new bytes.
bool BlockPacker::FlushBlock() {
    if (!sink_(block_.data())) {
        if (error_.empty()) error_ = "the block could not be written";
        return false;
    }
    ++blocksWritten_;
    fill_ = 0;
    return true;
}

// With 4088 payload bytes per block, 5000 bytes given to an empty packer flush one block and leave
// 912 in the next, with fill_ at 920. A length of 0 opens no block.
bool BlockPacker::Append(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        if (fill_ == 0 && !StartBlock()) return false;
        const std::size_t take = std::min(length, kBlockSize - fill_);
        std::memcpy(block_.data() + fill_, data, take);
        fill_ += take;
        data += take;
        length -= take;
        if (fill_ == kBlockSize && !FlushBlock()) return false;
    }
    return true;
}

// Leaves block_ and fill_ alone, so a half-filled video block continues afterwards. samples must
// hold kBlockPayloadSize bytes.
bool BlockPacker::AppendAudioBlock(const std::uint8_t* samples) {
    std::array<std::uint8_t, 8> header{};
    if (!BuildCalendarHeader(time_, static_cast<std::uint8_t>(mask_), pacing_, true, &header, &error_)) return false;
    std::memcpy(audioBlock_.data(), header.data(), header.size());
    std::memcpy(audioBlock_.data() + kBlockHeaderSize, samples, kBlockPayloadSize);
    if (!sink_(audioBlock_.data())) {
        if (error_.empty()) error_ = "the block could not be written";
        return false;
    }
    ++blocksWritten_;
    return true;
}

bool BlockPacker::Finish() {
    static constexpr std::uint8_t kTerminator[4] = {0x00, 0x00, 0x01, 0xF8};
    if (!Append(kTerminator, sizeof kTerminator)) return false;
    // The terminator filled the block exactly and Append has already flushed it.
    if (fill_ == 0) return true;
    std::memset(block_.data() + fill_, 0, kBlockSize - fill_);
    return FlushBlock();
}

}  // namespace kestrel
