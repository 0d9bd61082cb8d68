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
// [--start, --end) to the last such block. The blocks are found by their times,
// reading a few block headers (a search), never the whole recording. On a
// wrapped ring (a recorder disk whose newest footage lies before the oldest in
// reading order) the window is taken in time order: its part in the older
// stretch comes first, and when it runs on into the newer one at the disk's
// start, that part follows as the range's second span.
struct BlockRange {
    std::uint64_t from = 0;  // offset of its first block
    std::uint64_t to = 0;    // end of its last block (at most the size)
    std::int64_t start = 0;  // the window on the recording's clock
    std::int64_t end = 0;
    bool wraps = false;           // a second span follows in time order
    std::uint64_t wrapFrom = 0;   // its blocks, as from and to
    std::uint64_t wrapTo = 0;
};
// The range of the time options; false with `error` when no block lies
// between the times (it names the recording's first and last time).
bool ResolveTimeRange(const Args& args, const std::string& path, bool disk, int formatIndex, BlockRange* range,
                      std::string* error);

// Where forward decoding has to begin so that every picture of the channels in
// `channels` (bit n: CH n+1) from offset `from` on is the one decoding the whole
// recording gives: the start of the earliest of their key frames at or before
// `from`, found by reading backward from it. `floor` when a channel's key frame
// lies farther back than a search goes (or before floor).
std::uint64_t DecodeStart(const std::string& path, bool disk, int formatIndex, std::uint64_t from,
                          std::uint32_t channels, std::uint64_t floor = 0);

}  // namespace kestrel::cli
