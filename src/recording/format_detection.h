// Which video format index a recording was written with, judged from its first
// valid blocks and frames: the block-header layout that holds, the frame-header
// layout that parses the frames (their segments right behind the header), times
// that advance as a recording's do, and channels inside the blocks' masks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/types.h"
#include "decode/format_table.h"

namespace kestrel {

// How one format index reads the start of a recording.
struct FormatFit {
    int index = 0;
    std::uint64_t blocks = 0;       // blocks examined
    std::uint64_t damaged = 0;      // of them damaged under this index's header layout
    std::uint32_t frames = 0;       // video frames handed out
    std::uint32_t parsed = 0;       // of them parsed by this index with the segments right behind the header
    std::uint32_t timeSteps = 0;    // changes of the block time from one frame to the next
    std::uint32_t wildSteps = 0;    // of them backwards, or forwards by more than a month
    std::uint32_t maskHits = 0;     // frames whose channel is in their block's channel mask
    std::uint32_t maskMisses = 0;   // frames whose channel is not (masks of 0 count as neither)
    std::int64_t firstSeconds = 0;  // the earliest and latest block time met, in seconds
    std::int64_t lastSeconds = 0;
    bool fits = false;
    std::string misfit;  // why it does not fit, in a few words ("every block damaged", ...)
};

struct FormatDetection {
    bool anyValidBlock = false;  // a block valid under one of the two header layouts exists
    std::uint64_t start = 0;     // offset of the first such block
    std::uint64_t searched = 0;  // blocks looked at to find it (all of them when there is none)
    int index = -1;              // the index chosen: the build's when it fits, else the lowest fitting; -1 for none
    std::array<FormatFit, kVideoFormatCount> fits{};

    bool Fits(int formatIndex) const {
        return formatIndex >= 0 && formatIndex < kVideoFormatCount && fits[formatIndex].fits;
    }
};

// Indexes that read a recording identically (the same block and frame-header
// layouts and byte order): 1, 3 and 4. Detection cannot tell them apart.
bool SameReading(int a, int b);

// Opens sources of its own on path (isDisk: the raw-disk byte exchange) and
// judges the start of the recording; a path that cannot be opened fits nothing.
FormatDetection DetectVideoFormat(const std::string& path, bool isDisk);

}  // namespace kestrel
