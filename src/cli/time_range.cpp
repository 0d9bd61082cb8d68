#include "cli/time_range.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "recording/block_time.h"
#include "recording/recording_check.h"
#include "recording/time_text.h"

namespace kestrel::cli {

bool HasTimeOptions(const Args& args) { return args.has("start") || args.has("end") || args.has("duration"); }

bool CheckTimeOptions(const Args& args, std::string* error) {
    std::string why;
    if (args.has("end") && args.has("duration")) {
        *error = "give --end or --duration, not both";
        return false;
    }
    for (const char* name : {"start", "end"}) {
        if (auto v = args.value(name); v && !ParseTimePoint(*v, 0, &why)) {
            *error = std::string("--") + name + ": " + why;
            return false;
        }
    }
    if (auto v = args.value("duration")) {
        const auto d = ParseDuration(*v, &why);
        if (!d) {
            *error = "--duration: " + why;
            return false;
        }
        if (*d == 0) {
            *error = "--duration: takes a length above 0";
            return false;
        }
    }
    return true;
}

bool ResolveTimeRange(const Args& args, const std::string& path, bool disk, int formatIndex, BlockRange* range,
                      std::string* error) {
    BlockHeaderReader reader(path, disk);
    if (!reader.ok()) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::uint64_t blocks = reader.Blocks();
    // The first displayable time, as `info` shows it: the offsets count from it.
    std::optional<std::int64_t> first, lastSeen;
    for (std::uint64_t i = 0; i < blocks && !first; ++i) {
        const std::uint8_t* h = reader.Header(i);
        if (!h) continue;
        const auto t = BlockHeaderTime(h, formatIndex);
        if (t && IsDisplayableTime(*t)) first = ClockSeconds(*t);
    }
    if (!first) {
        *error = path + ": no block with a time under format index " + std::to_string(formatIndex);
        return false;
    }
    std::string why;
    std::int64_t start = *first;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    if (auto v = args.value("start")) start = *ParseTimePoint(*v, *first, &why);
    if (auto v = args.value("end")) end = *ParseTimePoint(*v, *first, &why);
    if (auto v = args.value("duration")) end = start + *ParseDuration(*v, &why);
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    if (end <= start) {
        *error = "--end " + shown(end) + " does not lie after --start " + shown(start);
        return false;
    }
    bool any = false;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint8_t* h = reader.Header(i);
        if (!h) continue;
        const auto t = BlockHeaderTime(h, formatIndex);
        if (!t || !IsDisplayableTime(*t)) continue;
        const std::int64_t s = ClockSeconds(*t);
        lastSeen = s;
        if (s < start || s >= end) continue;
        if (!any) range->from = i * kBlockSize;
        any = true;
        range->to = std::min<std::uint64_t>((i + 1) * kBlockSize, reader.Size());
    }
    range->start = start;
    range->end = end;
    if (!any) {
        const bool open = end == std::numeric_limits<std::int64_t>::max();
        *error = path + ": no block between " + shown(start) +
                 (open ? std::string(" and the end") : " and " + shown(end)) + " (the recording runs from " +
                 shown(*first) + " to " + shown(*lastSeen) + ")";
        return false;
    }
    return true;
}

}  // namespace kestrel::cli
