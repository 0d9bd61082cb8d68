// The time options of the commands that take a stretch of a recording
// (--start, --end, --duration) and the blocks that lie between them.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.h"

namespace kestrel::cli {

// Checks the syntax of --start, --end and --duration (error: the message of a
// usage error). True when fine or absent.
bool CheckTimeOptions(const Args& args, std::string* error);
bool HasTimeOptions(const Args& args);

// Whole blocks of the recording from the first whose time lies in
// [--start, --end) to the last such block, in reading order.
struct BlockRange {
    std::uint64_t from = 0;  // offset of its first block
    std::uint64_t to = 0;    // end of its last block (at most the size)
    std::int64_t start = 0;  // the window on the recording's clock
    std::int64_t end = 0;
};
// The range of the time options; false with `error` when no block lies
// between the times (it names the recording's first and last time).
bool ResolveTimeRange(const Args& args, const std::string& path, bool disk, int formatIndex, BlockRange* range,
                      std::string* error);

}  // namespace kestrel::cli
