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
#include "recording/frame_reader.h"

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
    // endByte <= firstByte: the stretch runs on across the end of a ring (from the
    // source's last blocks on at its first ones).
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
    std::uint64_t resumeAt = 0;        // where a pass over the grown source goes on (after the last frame read)
    std::int64_t lastReadTime = 0;     // time of the last good block in reading order (0 when none)

    std::uint64_t KeyFrameCount() const;
    std::uint64_t Frames(int channel) const;  // video frames of channel 0..15 in its stretches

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
    // LoadTimeIndex: the cache folder's bound; the oldest entries go beyond it.
    std::uint64_t cacheLimit = 256ull << 20;
};

// The block stamp of a valid header (after the raw-disk exchange) as the index
// keeps it: the timestamp layout's seconds as written, or the calendar fields
// counted as seconds (ClockSeconds); INT64_MIN when the fields are no date.
std::int64_t IndexBlockTime(const std::uint8_t* header, int formatIndex);
// "YYYY-MM-DD HH:MM:SS" of an index time, the same whatever the machine's time zone.
std::string FormatIndexTime(std::int64_t seconds);

// Builds an index from what a forward pass meets: attach it to the reader as its
// block observer and tell it each video frame. For passes that do more (`info`).
class TimeIndexBuilder : public BlockObserver {
public:
    explicit TimeIndexBuilder(int formatIndex);
    int FormatIndex() const { return formatIndex_; }
    // Go on from a kept index of the same source (which has grown since).
    void Seed(const TimeIndex& kept);
    void BlockLoaded(std::uint64_t offset, const std::uint8_t* block, bool valid) override;
    // A block that could not be read.
    void Unreadable(std::uint64_t offset);
    // A video frame the frame-header parse accepted: start is the reading position
    // where it began, end the position after it.
    void VideoFrame(int channel, bool key, std::uint64_t start, std::uint64_t end);
    // The index of what was met so far, in time order.
    void Finish(std::uint64_t size, std::uint64_t resumeAt, bool complete, TimeIndex* out) const;

private:
    struct Open {
        bool on = false;
        IndexStretch s;
    };
    struct Slot {
        std::uint64_t offset = UINT64_MAX;
        std::int64_t time = 0;
    };
    static constexpr std::size_t kTimeSlots = 64;  // more blocks than the longest frame spans
    void NoteDamage(std::uint64_t offset, bool unwritten);
    std::int64_t TimeAt(std::uint64_t offset) const;

    int formatIndex_;
    TimeIndex index_;  // stretches closed so far (reading order), key frames, damage
    std::array<Open, kMaxChannels> open_{};
    std::array<std::uint64_t, kMaxChannels> frameTotals_{};
    std::array<Slot, kTimeSlots> times_{};
    std::uint64_t seenEnd_ = 0;
    std::int64_t lastGood_ = INT64_MIN;
    bool haveBlockTime_ = false;
    std::int64_t blockMin_ = INT64_MAX;
    std::int64_t blockMax_ = INT64_MIN;
};

// One pass over the source at path. False with error when it cannot be read or was cancelled.
bool BuildTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, std::string* error);

// The kept index of path when it is fresh (never one of a changed, grown or other
// source), else built and kept. cached: whether it came from the cache.
bool LoadTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, bool* cached,
                   std::string* error);

// The kept index of a source that has only grown since, extended by a pass from
// where the kept one ended.
bool ExtendTimeIndex(const std::string& path, const IndexOptions& options, const TimeIndex& kept, TimeIndex* out,
                     std::string* error);

// Keeps a complete index of the source at path in the cache (LoadTimeIndex does
// so itself); false when it cannot be kept.
bool KeepTimeIndex(const std::string& path, const IndexOptions& options, const TimeIndex& index);

// The cache folder: $XDG_CACHE_HOME/kestrel, or ~/.cache/kestrel.
std::string TimeIndexCacheFolder();

}  // namespace kestrel
