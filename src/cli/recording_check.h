// Looks at the block headers of a recording without reading its frames: is
// it a recording at all, and which blocks lie between two times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.h"

namespace kestrel::cli {

// "PATH: not a recording (no valid block in N blocks)" when the file's block
// headers (the first GiB of them) do not read as a recording's under either
// layout, nullopt otherwise. One random block in 256 passes the timestamp
// check, the calendar one has no check byte, and programs hold tables that
// repeat a passing header block after block, so it takes four pairs of
// neighbouring valid headers dated 2000..2099 and at most a minute apart in
// order, one of them with the time moving on (in a file of up to 16 blocks one
// such pair), or a file whose every block is valid, or whose written blocks (two
// or more, two of them neighbours) are all valid and the rest unwritten.
std::optional<std::string> NotARecording(const std::string& path, bool disk);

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
