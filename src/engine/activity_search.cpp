/*
 * Walks a recording's blocks, turns the frames of one channel into activity levels and joins these
 * into stretches of movement. SearchActivity filters the frames and lets an ActivityMeter measure
 * those that may touch the region. The levels then pass through SecondSpreader, which gives them
 * times inside their second, to ActivityStretches, which opens, extends and closes events. Levels
 * are held back until their second is over, so the spreader has to be flushed before the stretches
 * are finished.
 */
#include "engine/activity_search.h"

#include <algorithm>
#include <cmath>

#include "decode/video_decoder.h"
#include "recording/block_time.h"
#include "recording/stream_source.h"
#include "recording/time_text.h"

namespace kestrel {

// ---- stretches ----

void ActivityStretches::Add(double time, double level) {
    if (haveTime_ && time < lastTime_) Close();  // the clock went back: what came before is done
    if (haveTime_ && time > lastTime_) interval_ = time - lastTime_;
    haveTime_ = true;
    lastTime_ = time;
    // Tested before the level, so an active frame that comes too late starts a new stretch. A gap
    // of exactly mergeGap_ still joins: with 2.0 and a last active frame at 10.0, a frame at 12.0
    // leaves the stretch open and one at 12.25 closes it.
    if (open_ && time - lastActive_ > mergeGap_) Close();
    if (level >= threshold_) {
        if (!open_) {
            open_ = true;
            current_ = ActivityEvent{};
            current_.from = time;
            sum_ = 0;
            count_ = 0;
        }
        // Quiet frames enter the mean only once a later active frame shows that they lie inside
        // the stretch. With a threshold of 5, levels 8, 2, 6, 1 give 8 + (2 + 6) = 16 over 3
        // frames; the trailing 1 stays pending until Close discards it.
        sum_ += pendingSum_ + level;
        count_ += pendingCount_ + 1;
        pendingSum_ = 0;
        pendingCount_ = 0;
        current_.peak = std::max(current_.peak, level);
        lastActive_ = time;
    } else if (open_) {
        pendingSum_ += level;
        ++pendingCount_;
    }
}

// Leaves the sums alone, so a frame without a level does not pull the mean down, but its time can
// still close a stretch whose last active frame lies too far back.
void ActivityStretches::Bridge(double time) {
    if (haveTime_ && time < lastTime_) Close();
    if (haveTime_ && time > lastTime_) interval_ = time - lastTime_;
    haveTime_ = true;
    lastTime_ = time;
    if (open_ && time - lastActive_ > mergeGap_) Close();
}

void ActivityStretches::Finish() { Close(); }

void ActivityStretches::Close() {
    if (!open_) return;
    open_ = false;
    current_.to = lastActive_ + interval_;
    current_.frames = count_;
    current_.mean = count_ > 0 ? sum_ / count_ : 0;
    pendingSum_ = 0;
    pendingCount_ = 0;
    // The last active frame counts as one interval long: at 0.25 s spacing and a minimum of 0.5, a
    // single active frame (0.25) is dropped without a callback and two in a row (0.5) are kept.
    // The 1e-9 stops rounding from dropping a stretch of exactly the minimum.
    if (current_.to - current_.from + 1e-9 < minDuration_) return;
    events_.push_back(current_);
    if (onEvent) onEvent(current_);
}

// ---- the search ----

namespace {

// Frames of one second of the block clock, placed evenly within it once the
// second is over (block times are whole seconds).
class SecondSpreader {
public:
    explicit SecondSpreader(ActivityStretches& out) : out_(out) { levels_.reserve(256); }

    void Add(std::int64_t second, double level) {  // NaN: bridged
        if (!levels_.empty() && second != second_) Flush();
        second_ = second;
        if (levels_.size() < levels_.capacity()) levels_.push_back(level);
    }
    void Flush() {
        const double n = static_cast<double>(levels_.size());
        for (std::size_t k = 0; k < levels_.size(); ++k) {
            // Four frames in second 100 get 100.0, 100.25, 100.5 and 100.75, so times rise within
            // a second and stay below the next one.
            const double t = static_cast<double>(second_) + static_cast<double>(k) / n;
            if (std::isnan(levels_[k])) {
                out_.Bridge(t);
            } else {
                out_.Add(t, levels_[k]);
            }
        }
        levels_.clear();
    }

private:
    ActivityStretches& out_;
    std::int64_t second_ = 0;
    std::vector<double> levels_;
};

}  // namespace

bool SearchActivity(StreamSource& source, const ActivitySearchOptions& options, ActivitySearchResult* result,
                    std::string* error) {
    *result = ActivitySearchResult{};
    ActivityMeter meter;
    meter.SetRegion(options.region);
    meter.SetTuning(options.tuning);
    VideoDecoder decoder;
    decoder.SetFormat(source.Reader().FormatIndex());
    ActivityStretches stretches(options.threshold, options.minDuration, options.mergeGap);
    stretches.onEvent = options.onEvent;
    SecondSpreader spreader(stretches);
    std::vector<std::uint8_t> frame(kFrameBufferSize, 0);

    const std::uint64_t size = source.GetSize();
    const std::uint64_t end = std::min(options.to, size);
    const std::uint64_t begin = std::min(options.from, end);
    const std::uint64_t start = std::min(begin, options.warmFrom);
    const double span = end > start ? static_cast<double>(end - start) : 1.0;
    source.SetPosition(start);
    // Frames are read by their heads and lengths while the channel's frames show
    // nothing in the region's rows; once one codes something there, frames are
    // read whole (no second read) until one is quiet again.
    bool heads = !options.readWhole;
    source.SetHeadsOnly(heads);
    const auto setHeads = [&](bool on) {
        if (options.readWhole || on == heads) return;
        heads = on;
        source.SetHeadsOnly(on);
    };
    int keyWidth = 0, keyHeight = 0;  // geometry of the key frame that gave the blocks their values
    std::uint64_t reads = 0;
    bool cancelled = false;
    for (;;) {
        // The flag is looked at on every 64th pass only; relaxed order is enough because no other
        // data is handed over through it.
        if (options.cancel != nullptr && (++reads & 63u) == 0 && options.cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
        const std::uint64_t before = source.GetPosition();
        if (before >= end) break;
        std::uint32_t n = source.ReadForward(frame.data());
        if (options.progress) options.progress(static_cast<double>(std::min(source.GetPosition(), end) - start) / span);
        if (n == 0) {
            if (source.GetPosition() == before) break;  // the end (or a read error)
            continue;                                   // a damaged block passed over
        }
        if (source.IsAudio()) continue;
        if (decoder.ParseFrame(frame.data(), n, source.Reader().StartCodes()) == 0) continue;
        const int channel = decoder.GetChannel();
        if (channel >= 0 && channel < kMaxChannels) result->channelsSeen |= 1u << channel;
        if (channel != options.channel) continue;
        const bool warming = before < begin;  // before the window: for the blocks' values only
        const DateTime when = source.BlockTime();
        if (!IsDisplayableTime(when)) continue;
        const std::int64_t second = ClockSeconds(when);
        if (warming) {
            const bool keyFrame = decoder.Header().keyFrame != 0;
            if (heads) {  // the whole frame, for its codes
                source.SetHeadsOnly(false);
                // Going back to the frame's start reads it again, this time whole. The variable
                // heads keeps its value, so the mode is restored right after.
                source.SetPosition(before);
                n = source.ReadForward(frame.data());
                source.SetHeadsOnly(true);
                if (n == 0 || decoder.ParseFrame(frame.data(), n, source.Reader().StartCodes()) == 0) continue;
            }
            FrameActivity ignored;
            if (keyFrame) {
                if (meter.NoteKey(frame.data(), n, decoder.Header())) {
                    keyWidth = decoder.Header().width;
                    keyHeight = decoder.Header().height;
                }
            } else {
                meter.MeasureDelta(frame.data(), n, decoder.Header(), &ignored);
            }
            continue;
        }
        // The three counters are all zero only at the first frame past the warm-up, since each
        // path below raises at least one of them.
        if (result->keyFrames + result->deltaFrames + result->damagedFrames == 0) result->firstSecond = second;
        result->lastSecond = std::max(result->lastSecond, second);
        FrameHeader header = decoder.Header();
        result->width = header.width;
        result->height = header.height;
        const bool key = header.keyFrame != 0;
        const bool geometryKnown = meter.HasReference() && keyWidth == header.width && keyHeight == header.height;
        if (key) ++result->keyFrames;
        // A key frame is read only while the region's blocks have no values yet.
        const bool wanted = key ? !geometryKnown : (options.readWhole || meter.MayCodeRegion(header, n));
        // Saved before setHeads changes the mode for the frames that follow: a delta frame that
        // switches heads off was itself read by heads and still needs the second read below.
        const bool readByHeads = heads;  // how this frame was read
        if (!key) setHeads(!wanted);
        if (!key && !wanted) {
            ++result->skippedFrames;
            ++result->deltaFrames;
            // A skipped frame has a known level of zero, so it lowers the mean of a stretch that
            // goes on, which NaN would not.
            spreader.Add(second, 0.0);
            continue;
        }
        if (wanted && readByHeads) {
            // The same frame again, whole.
            source.SetHeadsOnly(false);
            source.SetPosition(before);
            const std::uint32_t whole = source.ReadForward(frame.data());
            source.SetHeadsOnly(heads);
            // A second read that differs in length or channel, or does not parse, is bridged as
            // damaged. A key frame failing here is counted in both keyFrames and damagedFrames.
            if (whole != n || decoder.ParseFrame(frame.data(), whole, source.Reader().StartCodes()) == 0 ||
                decoder.GetChannel() != options.channel) {
                ++result->damagedFrames;
                spreader.Add(second, std::nan(""));
                continue;
            }
            header = decoder.Header();
        }
        if (key) {
            if (wanted) {
                if (meter.NoteKey(frame.data(), n, header)) {
                    keyWidth = header.width;
                    keyHeight = header.height;
                } else {
                    ++result->damagedFrames;
                }
            }
            spreader.Add(second, std::nan(""));
            continue;
        }
        FrameActivity activity;
        if (!meter.MeasureDelta(frame.data(), n, header, &activity)) {
            ++result->damagedFrames;
            spreader.Add(second, std::nan(""));
            continue;
        }
        ++result->deltaFrames;
        spreader.Add(second, activity.Level());
    }
    source.SetHeadsOnly(false);
    // A cancelled search leaves its counters in the result but no events, although onEvent may
    // already have reported some.
    if (cancelled) {
        if (error) *error = "cancelled";
        return false;
    }
    spreader.Flush();
    stretches.Finish();
    result->events = stretches.Events();
    // Events can be out of order when the block clock went back within the footage; onEvent has
    // reported them in the order they closed.
    std::stable_sort(result->events.begin(), result->events.end(),
                     [](const ActivityEvent& a, const ActivityEvent& b) { return a.from < b.from; });
    return true;
}

}  // namespace kestrel
