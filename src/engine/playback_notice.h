// What the player loop tells the user about the play itself: a damaged or
// unwritten stretch it skipped, and the end (or, playing backward, the start)
// of the recording. The worker posts them; the window's timer and `kestrel
// play` take them. Thread-safe, bounded, and nothing is allocated after
// construction.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/types.h"

namespace kestrel {

struct PlaybackNotice {
    // NextFootageShown / LastFootageShown: a jump into an unwritten or damaged stretch
    // (or past the last frame) shows the footage after it, or the last before it.
    enum class Kind { DamageSkipped, EndReached, StartReached, NextFootageShown, LastFootageShown };
    Kind kind = Kind::EndReached;
    // DamageSkipped: the recorder's time before and after the stretch (from <= to), when known.
    // The footage shown: its time in both.
    bool timed = false;
    DateTime from{};
    DateTime to{};
};

// "damaged data skipped 14:30:52-14:30:58" ("damaged data skipped" without
// times), "end of the recording reached", "start of the recording reached".
std::string NoticeText(const PlaybackNotice& notice);

// A small queue of notices. When it is full a skipped stretch joins the last
// one queued (its span grows to cover both), so none is lost unsaid.
class NoticeBox {
public:
    void Post(const PlaybackNotice& notice);
    // The oldest notice not taken yet; false when there is none.
    bool Take(PlaybackNotice& out);
    void Clear();

private:
    static constexpr std::size_t kCapacity = 16;
    std::mutex lock_;
    std::array<PlaybackNotice, kCapacity> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace kestrel
