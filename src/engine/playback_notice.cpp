/*
 * Words playback notices for the user and queues them between threads. Post appends to a fixed
 * ring, merging or dropping one when it is full, and Take removes the oldest. Both, like Clear,
 * hold the same mutex, because head_ and count_ together mark the filled slots.
 */
#include "engine/playback_notice.h"

#include <cstdio>

#include "recording/time_text.h"

namespace kestrel {

namespace {
std::string Clock(const DateTime& t) {
    char text[16];
    // The remainders hold each field to two digits, so 9:5:7 becomes 09:05:07 and fits the buffer.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
    return text;
}
}  // namespace

std::string NoticeText(const PlaybackNotice& notice) {
    switch (notice.kind) {
        case PlaybackNotice::Kind::DamageSkipped:
            if (!notice.timed) return "damaged data skipped";
            return "damaged data skipped " + Clock(notice.from) + "-" + Clock(notice.to);
        case PlaybackNotice::Kind::EndReached:
            return "end of the recording reached";
        case PlaybackNotice::Kind::StartReached:
            return "start of the recording reached";
        case PlaybackNotice::Kind::NextFootageShown:
            return notice.timed ? "no footage there: next from " + Clock(notice.to) : "no footage there: next shown";
        case PlaybackNotice::Kind::LastFootageShown:
            return notice.timed ? "no footage there: last at " + Clock(notice.to) : "no footage there: last shown";
    }
    return {};
}

void NoticeBox::Post(const PlaybackNotice& notice) {
    std::lock_guard guard(lock_);
    if (count_ == kCapacity) {
        PlaybackNotice& last = ring_[(head_ + count_ - 1) % kCapacity];
        if (notice.kind == PlaybackNotice::Kind::DamageSkipped && last.kind == notice.kind) {
            // A last notice without times gives way to the new one; a new one without times leaves
            // the known span alone.
            if (!last.timed) {
                last = notice;
            } else if (notice.timed) {
                // Widens the span at either end: 14:30:52-14:30:58 joined by 14:31:00-14:31:05
                // becomes 14:30:52-14:31:05.
                if (ClockSeconds(notice.from) < ClockSeconds(last.from)) last.from = notice.from;
                if (ClockSeconds(notice.to) > ClockSeconds(last.to)) last.to = notice.to;
            }
            return;
        }
        // The oldest goes: what the user needs most is what happened last.
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    // After a drop this is the slot just freed: head_ 3 moved to 4 with 15 left gives 19 % 16 = 3.
    ring_[(head_ + count_) % kCapacity] = notice;
    ++count_;
}

bool NoticeBox::Take(PlaybackNotice& out) {
    std::lock_guard guard(lock_);
    if (count_ == 0) return false;
    out = ring_[head_];
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return true;
}

void NoticeBox::Clear() {
    std::lock_guard guard(lock_);
    head_ = 0;
    count_ = 0;
}

}  // namespace kestrel
