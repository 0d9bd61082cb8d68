// The time index of a recording or disk: in time order, each channel's recorded
// stretches, its key frames, the gaps in the footage and the damaged stretches,
// from one pass over the block headers. Kept in the user's cache so that a
// later jump by time reads only the window it wants.
//
// Times are the recorder's clock as the blocks carry it: seconds of the block
// stamps, never converted through the viewing machine's time zone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/types.h"

namespace kestrel {

// A gap is a stretch longer than this in which no channel has footage.
inline constexpr std::int64_t kIndexGapSeconds = 5;

// One run of a channel's footage without a break longer than kIndexGapSeconds.
struct IndexStretch {
    std::int64_t from = 0;       // recorder time of its first frame, seconds
    std::int64_t to = 0;         // of its last frame
    std::uint64_t frames = 0;    // video frames in it
    std::uint64_t firstByte = 0; // offset of the block holding its first frame
    std::uint64_t endByte = 0;   // end of the block holding its last frame
};

// A key frame: where decoding may start. 16 bytes, so millions fit.
struct IndexKeyFrame {
    std::uint64_t offset = 0;  // the block holding the frame's start
    std::int64_t time = 0;     // recorder time, seconds
};

struct IndexGap {
    std::int64_t from = 0;  // last footage before it
    std::int64_t to = 0;    // first footage after it
};

// Blocks that hold no valid header (damaged), or only zeros / the erased fill (unwritten).
struct IndexDamage {
    std::uint64_t fromByte = 0;
    std::uint64_t toByte = 0;
    bool unwritten = false;
    std::int64_t after = 0;  // recorder time of the last good block before it (0 when none)
};

struct TimeIndex {
    bool haveTime = false;     // false: no block with a usable time
    std::int64_t earliest = 0; // in time order, not reading order
    std::int64_t latest = 0;
    std::uint64_t size = 0;    // bytes of the source when indexed
    int formatIndex = -1;
    // Channel 0..15 (CH1..CH16), each in time order.
    std::array<std::vector<IndexStretch>, kMaxChannels> stretches;
    std::array<std::vector<IndexKeyFrame>, kMaxChannels> keyFrames;
    std::vector<IndexGap> gaps;        // in time order
    std::vector<IndexDamage> damaged;  // in reading order
    bool complete = false;             // the pass reached the end (false for a partial snapshot)

    // The key frame of channel at or before time, in time order; false when the
    // channel has none at or before it.
    bool KeyFrameAtOrBefore(int channel, std::int64_t time, IndexKeyFrame* out) const;
    // The first gap that begins after time / the last that ends before it.
    bool NextGap(std::int64_t time, IndexGap* out) const;
    bool PreviousGap(std::int64_t time, IndexGap* out) const;
};

struct IndexOptions {
    bool disk = false;        // read as a raw disk
    int formatIndex = -1;     // -1: detected
    bool rebuild = false;     // ignore a kept entry
    // Called now and then from the building thread with bytes done and the total.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Called now and then with what is known so far (the window draws it while the pass runs).
    std::function<void(const TimeIndex& partial)> partial;
    const std::atomic<bool>* cancel = nullptr;  // set: the pass stops and fails
};

// One pass over the source at path. False with error when it cannot be read or was cancelled.
bool BuildTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, std::string* error);

// The kept index of path when it is fresh (never one of a changed, grown or other
// source), else built and kept. cached: whether it came from the cache.
bool LoadTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, bool* cached,
                   std::string* error);

// The cache folder: $XDG_CACHE_HOME/kestrel, or ~/.cache/kestrel.
std::string TimeIndexCacheFolder();

}  // namespace kestrel
