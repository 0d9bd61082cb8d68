// The activity search: for one channel and a region of its picture, the
// stretches of time in which something moved there, read from the coded
// stream (decode/activity.h) at many times the speed of decoding it.
//
// Each delta frame of the channel gives a level: the share (percent) of the
// region's luma blocks that changed in clusters big enough to be movement.
// Frames at or above the threshold are active; active frames closer together
// than the merge gap form one stretch, and a stretch shorter than the least
// duration (a flash, a single damaged frame) is dropped. Key frames code
// everything and are bridged: they count for the timing but carry no level,
// so one in the middle of a movement neither ends nor starts a stretch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/activity.h"

namespace kestrel {

class StreamSource;

// Defaults, chosen on synthetic camera scenes (see docs/decisions.md): a person
// crossing a 100 x 100 region changes a quarter or more of it in most frames;
// codec noise on a still scene stays at 0 once clusters below the least size are left out.
inline constexpr double kDefaultActivityThreshold = 5.0;    // percent (FrameActivity::Level)
inline constexpr double kDefaultActivityMinDuration = 0.5;  // seconds
inline constexpr double kActivityMergeGap = 2.0;            // seconds

// One stretch of activity on the recorder's clock (seconds as time_text.h counts
// them; the fraction places a frame within its block's second).
struct ActivityEvent {
    double from = 0;
    double to = 0;    // the end of its last active frame
    double peak = 0;  // the highest level of its frames, percent
    double mean = 0;  // the mean level of the frames from its first active frame to its last
    int frames = 0;   // measured frames in it
};

// Turns levels in time order into stretches.
class ActivityStretches {
public:
    ActivityStretches(double threshold, double minDuration, double mergeGap)
        : threshold_(threshold), minDuration_(minDuration), mergeGap_(mergeGap) {}

    // A measured frame at time with its level (percent).
    void Add(double time, double level);
    // A frame whose level is unknown (a key frame, a damaged one): it only counts for the timing.
    void Bridge(double time);
    // The end of the footage: closes an open stretch.
    void Finish();

    const std::vector<ActivityEvent>& Events() const { return events_; }
    // Called with each stretch as soon as it is closed.
    std::function<void(const ActivityEvent&)> onEvent;

private:
    void Close();

    double threshold_, minDuration_, mergeGap_;
    bool open_ = false;
    ActivityEvent current_;
    double lastActive_ = 0;
    double lastTime_ = 0;
    double interval_ = 0;  // between the last two frames, for the end of the last active one
    bool haveTime_ = false;
    double sum_ = 0;         // levels from the first active frame to the last
    int count_ = 0;
    double pendingSum_ = 0;  // levels after the last active frame, counted if the stretch goes on
    int pendingCount_ = 0;
    std::vector<ActivityEvent> events_;
};

struct ActivitySearchOptions {
    int channel = 0;  // 0..15
    ActivityRect region;
    ActivityTuning tuning;
    double threshold = kDefaultActivityThreshold;
    double minDuration = kDefaultActivityMinDuration;
    double mergeGap = kActivityMergeGap;
    // Blocks [from, to) of the source; frames that begin in them.
    std::uint64_t from = 0;
    std::uint64_t to = UINT64_MAX;
    // Where reading begins when it is before `from` (a key frame of the channel
    // from the time index): the frames up to `from` give the region's blocks their
    // values and nothing else, so the first frames of the window are measured
    // against the picture they change.
    std::uint64_t warmFrom = UINT64_MAX;
    // Read every frame whole, even those whose lengths alone show that nothing
    // changed (for comparison; the result is the same).
    bool readWhole = false;
    std::function<void(double)> progress;                  // 0..1 of the blocks
    std::function<void(const ActivityEvent&)> onEvent;     // each stretch once closed
    const std::atomic<bool>* cancel = nullptr;             // set: the search stops and fails
};

struct ActivitySearchResult {
    std::vector<ActivityEvent> events;  // in time order
    std::uint64_t deltaFrames = 0;      // of the channel, measured
    std::uint64_t skippedFrames = 0;    // delta frames passed by their lengths alone
    std::uint64_t keyFrames = 0;
    std::uint64_t damagedFrames = 0;    // of the channel, with codes that could not be read
    std::uint32_t channelsSeen = 0;     // bit c: channel c has video frames
    std::int64_t firstSecond = 0;       // block time of the channel's first and last frame searched
    std::int64_t lastSecond = 0;
    int width = 0;
    int height = 0;
};

// Searches the open source (format index set). False with error when cancelled.
bool SearchActivity(StreamSource& source, const ActivitySearchOptions& options, ActivitySearchResult* result,
                    std::string* error);

}  // namespace kestrel
