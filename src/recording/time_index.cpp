/*
 * Builds a time index of a recording in one forward pass and answers time queries on it.
 * BuildTimeIndex and ExtendTimeIndex open the source and run Pass, where the frame reader reports
 * blocks to a TimeIndexBuilder and the loop hands it the parsed video frames. The builder keeps
 * the times of recent blocks, dates a frame by the block it starts in, and collects stretches, key
 * frames and damage as it meets them. Finish turns a copy of that state into time order, so it
 * serves snapshots as well as the final result. The key frame and gap queries are binary searches
 * and depend on that order.
 */
#include "recording/time_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "decode/video_decoder.h"
#include "recording/block_time.h"
#include "recording/channel_rule.h"
#include "recording/format_detection.h"
#include "recording/pass_blocks.h"
#include "recording/time_text.h"

namespace kestrel {

namespace {

constexpr std::uint64_t kBlock = kBlockSize;
// Marks a missing time. As the smallest 64-bit value it cannot equal a 32-bit seconds count, but
// it would win every std::min, so it must be filtered out before times are compared.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// Compares eight bytes at a time against a word filled with value and stops at the first
// difference. The block must hold kBlockSize readable bytes; memcpy lets it start at any
// alignment.
bool AllBytes(const std::uint8_t* block, std::uint8_t value) {
    std::uint64_t word;
    std::memset(&word, value, sizeof word);
    for (std::size_t i = 0; i < kBlockSize; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, block + i, sizeof w);
        if (w != word) return false;
    }
    return true;
}

}  // namespace

// Reads a block's time from its first bytes. KS_WREN stores calendar fields and is the one case
// that can give kNoTime; the others store a 32-bit seconds count, high byte first for KS_ROOK and
// low byte first otherwise. Bytes 00 00 01 02 give 258 for KS_ROOK and 33619968 for the rest.
std::int64_t IndexBlockTime(const std::uint8_t* h, int formatIndex) {
    if (formatIndex == KS_WREN) {
        DateTime t;
        // The top bit is not part of the year: 0x98 is masked to 0x18, which is 24, and gives
        // 2024.
        t.year = static_cast<std::uint16_t>(2000 + (h[0] & 0x7F));
        t.month = static_cast<std::uint16_t>(h[1] & 0x7F);
        t.day = h[2];
        t.hour = h[3];
        t.minute = h[4];
        t.second = h[5];
        if (!IsDisplayableTime(t)) return kNoTime;
        return ClockSeconds(t);
    }
    // The casts come before the shifts because a byte promoted to int could overflow when shifted
    // by 24. The unsigned result keeps counts above 2^31 positive when widened.
    const std::uint32_t seconds =
        formatIndex == KS_ROOK
            ? (std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3])
            : (std::uint32_t(h[3]) << 24 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[1]) << 8 | h[0]);
    return static_cast<std::int64_t>(seconds);
}

// ---- queries ----

bool TimeIndex::KeyFrameAtOrBefore(int channel, std::int64_t time, IndexKeyFrame* out) const {
    if (channel < 0 || channel >= kMaxChannels) return false;
    const auto& keys = keyFrames[static_cast<std::size_t>(channel)];
    // Finds the first key frame later than time; the one before it is the answer. With keys at 10,
    // 20, 20 and 30, time 25 gives the second 20, and time 9 finds none.
    auto it = std::upper_bound(keys.begin(), keys.end(), time,
                               [](std::int64_t t, const IndexKeyFrame& k) { return t < k.time; });
    if (it == keys.begin()) return false;
    if (out != nullptr) *out = *(it - 1);
    return true;
}

// Finds the first gap that starts strictly after time. A gap starting exactly at time, or already
// running then, is passed over.
bool TimeIndex::NextGap(std::int64_t time, IndexGap* out) const {
    auto it = std::upper_bound(gaps.begin(), gaps.end(), time,
                               [](std::int64_t t, const IndexGap& g) { return t < g.from; });
    if (it == gaps.end()) return false;
    if (out != nullptr) *out = *it;
    return true;
}

// Finds the last gap that ended strictly before time. For a gap from 100 to 160, time 160 does not
// return it and 161 does.
bool TimeIndex::PreviousGap(std::int64_t time, IndexGap* out) const {
    // Gaps are disjoint and in order, so their ends are in order too.
    auto it = std::lower_bound(gaps.begin(), gaps.end(), time,
                               [](const IndexGap& g, std::int64_t t) { return g.to < t; });
    if (it == gaps.begin()) return false;
    if (out != nullptr) *out = *(it - 1);
    return true;
}

std::uint64_t TimeIndex::KeyFrameCount() const {
    std::uint64_t n = 0;
    for (const auto& k : keyFrames) n += k.size();
    return n;
}

std::uint64_t TimeIndex::Frames(int channel) const {
    std::uint64_t n = 0;
    if (channel < 0 || channel >= kMaxChannels) return 0;
    for (const auto& s : stretches[static_cast<std::size_t>(channel)]) n += s.frames;
    return n;
}

// ---- the pass ----

TimeIndexBuilder::TimeIndexBuilder(int formatIndex) : formatIndex_(formatIndex) {}

// Continues from an earlier index. Open stretches are not taken up again: new frames start a new
// stretch, and Finish joins it to the kept one if they are close enough in time. Frame totals are
// restored so that channels are judged on the whole recording, not just on the added part.
void TimeIndexBuilder::Seed(const TimeIndex& kept) {
    index_ = kept;
    index_.complete = false;
    for (auto& o : open_) o = Open{};
    for (int ch = 0; ch < kMaxChannels; ++ch) frameTotals_[ch] = kept.Frames(ch);
    // Rounds down to a block start, so a block that was only partly read is examined again: 2 *
    // kBlock + 5 gives 2 * kBlock. The mask needs kBlock to be a power of two.
    seenEnd_ = kept.resumeAt & ~(kBlock - 1);
    // What lay beyond where the kept pass ended is met again by this one.
    auto& d = index_.damaged;
    d.erase(std::remove_if(d.begin(), d.end(), [&](const IndexDamage& x) { return x.fromByte >= seenEnd_; }),
            d.end());
    // A run reaching past the resume point is cut there, so NoteDamage can extend it when the
    // block is met again. Entries starting beyond that point must be erased first, or the cut
    // would put their end before their start.
    for (IndexDamage& x : d) x.toByte = std::min(x.toByte, seenEnd_);
    if (kept.haveTime) {
        blockMin_ = kept.earliest;
        blockMax_ = kept.latest;
        haveBlockTime_ = true;
        lastGood_ = kept.lastReadTime;
    }
}

// Records each block's time or damage once. seenEnd_ is the end of the highest block handled, so
// anything below it is ignored and no damage is listed twice.
void TimeIndexBuilder::BlockLoaded(std::uint64_t offset, const std::uint8_t* block, bool valid) {
    if (offset < seenEnd_) return;  // loaded again (a frame resumed in a block already seen)
    seenEnd_ = offset + kBlock;
    if (!valid) {
        const bool unwritten = AllBytes(block, 0x00) || AllBytes(block, 0xFF);
        NoteDamage(offset, unwritten);
        times_[(offset / kBlock) % kTimeSlots] = {offset, kNoTime};
        return;
    }
    const std::int64_t t = IndexBlockTime(block, formatIndex_);
    // The slot is the block number modulo kTimeSlots, so a block replaces the one kTimeSlots
    // before it. The stored offset lets TimeAt tell which block the slot holds now.
    times_[(offset / kBlock) % kTimeSlots] = {offset, t};
    // A block without a usable time is not damage, but kNoTime must not reach blockMin_ or
    // lastGood_.
    if (t == kNoTime) return;
    lastGood_ = t;
    blockMin_ = std::min(blockMin_, t);
    blockMax_ = std::max(blockMax_, t);
    haveBlockTime_ = true;
}

// Extends the last entry when this block follows it directly and is of the same kind; two
// zero-filled blocks at 0 and kBlock become one run ending at 2 * kBlock. A run keeps the last
// good time known when it began, or 0 if there was none.
void TimeIndexBuilder::NoteDamage(std::uint64_t offset, bool unwritten) {
    auto& d = index_.damaged;
    if (!d.empty() && d.back().toByte == offset && d.back().unwritten == unwritten) {
        d.back().toByte = offset + kBlock;
        return;
    }
    d.push_back({offset, offset + kBlock, unwritten, lastGood_ == kNoTime ? 0 : lastGood_});
}

void TimeIndexBuilder::Unreadable(std::uint64_t offset) {
    if (offset < seenEnd_) return;
    seenEnd_ = offset + kBlock;
    NoteDamage(offset, false);
}

// Gives the time of the block holding offset, if its slot has not been reused and the time is
// usable. Otherwise falls back to the last good time, which can still be kNoTime.
std::int64_t TimeIndexBuilder::TimeAt(std::uint64_t offset) const {
    const std::uint64_t block = offset & ~(kBlock - 1);
    const Slot& s = times_[(block / kBlock) % kTimeSlots];
    if (s.offset == block && s.time != kNoTime) return s.time;
    return lastGood_;
}

void TimeIndexBuilder::VideoFrame(int channel, bool key, std::uint64_t start, std::uint64_t end) {
    if (channel < 0 || channel >= kMaxChannels) return;
    const std::int64_t t = TimeAt(start);
    if (t == kNoTime) return;  // no block with a usable time yet: it cannot be placed
    const auto ch = static_cast<std::size_t>(channel);
    ++frameTotals_[ch];
    const std::uint64_t blockStart = start & ~(kBlock - 1);
    // Rounds up to whole blocks, leaving an end already on a boundary alone. A frame from byte 10
    // to kBlock + 1 covers 0 to 2 * kBlock.
    const std::uint64_t blockEnd = ((end + kBlock - 1) & ~(kBlock - 1));
    Open& o = open_[ch];
    // A stretch goes on while time does not run backwards and steps by at most kIndexGapSeconds.
    // After a last time of 100, a frame at 99 closes the stretch just as one beyond the limit
    // does.
    if (o.on && t >= o.s.to && t - o.s.to <= kIndexGapSeconds) {
        o.s.to = t;
        ++o.s.frames;
        o.s.endByte = std::max(o.s.endByte, blockEnd);
    } else {
        if (o.on) index_.stretches[ch].push_back(o.s);
        o.on = true;
        o.s = IndexStretch{t, t, 1, blockStart, std::max(blockEnd, blockStart + kBlock)};
    }
    if (key) index_.keyFrames[ch].push_back({blockStart, t});
}

namespace {

// Sorts and joins each channel's stretches, sorts its key frames, then derives the gaps from all
// channels together. A gap is therefore a time when no channel has footage.
void PutInTimeOrder(TimeIndex& ix) {
    bool any = false;
    std::int64_t lo = 0, hi = 0;
    std::vector<IndexStretch> all;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        auto& list = ix.stretches[static_cast<std::size_t>(ch)];
        std::stable_sort(list.begin(), list.end(),
                         [](const IndexStretch& a, const IndexStretch& b) { return a.from < b.from; });
        // Footage that goes on across the end of a ring (or a clock set back a little)
        // is one stretch in time order.
        std::vector<IndexStretch> merged;
        merged.reserve(list.size());
        for (const IndexStretch& s : list) {
            // Overlapping stretches give a negative difference and are joined too.
            if (!merged.empty() && s.from - merged.back().to <= kIndexGapSeconds) {
                IndexStretch& m = merged.back();
                // The end byte follows the later end time, not the higher offset. Where footage
                // wraps round a ring, the joined stretch can end at a lower byte than it starts. A
                // stretch lying inside the other adds only its frames.
                if (s.to >= m.to) {
                    m.to = s.to;
                    m.endByte = s.endByte;
                }
                m.frames += s.frames;
                continue;
            }
            merged.push_back(s);
        }
        list = std::move(merged);
        auto& keys = ix.keyFrames[static_cast<std::size_t>(ch)];
        const auto byTime = [](const IndexKeyFrame& a, const IndexKeyFrame& b) { return a.time < b.time; };
        if (!std::is_sorted(keys.begin(), keys.end(), byTime)) std::stable_sort(keys.begin(), keys.end(), byTime);
        for (const IndexStretch& s : list) {
            if (!any) {
                lo = s.from;
                hi = s.to;
                any = true;
            }
            lo = std::min(lo, s.from);
            hi = std::max(hi, s.to);
            all.push_back(s);
        }
    }
    std::sort(all.begin(), all.end(), [](const IndexStretch& a, const IndexStretch& b) { return a.from < b.from; });
    ix.gaps.clear();
    // The latest end so far on any channel. The maximum matters: after stretches 0 to 500 and 100
    // to 200, a next one at 600 is measured from 500, not 200. This also keeps the gaps disjoint
    // and ascending, as the queries require.
    std::int64_t reached = kNoTime;
    for (const IndexStretch& s : all) {
        if (reached != kNoTime && s.from - reached > kIndexGapSeconds) ix.gaps.push_back({reached, s.from});
        reached = reached == kNoTime ? s.to : std::max(reached, s.to);
    }
    if (any) {
        ix.haveTime = true;
        ix.earliest = lo;
        ix.latest = hi;
    }
}

}  // namespace

// Works on a copy and leaves the builder unchanged, so Pass can call it for snapshots and go on
// feeding frames. Stretches still open are closed in the copy only.
void TimeIndexBuilder::Finish(std::uint64_t size, std::uint64_t resumeAt, bool complete, TimeIndex* out) const {
    TimeIndex& ix = *out;
    ix = index_;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (open_[ch].on) ix.stretches[static_cast<std::size_t>(ch)].push_back(open_[ch].s);
    }
    // Frames of a channel that is only strays in damaged data make no footage.
    const std::uint32_t counted = CountedChannels(frameTotals_);
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (((counted >> ch) & 1u) != 0) continue;
        ix.stretches[static_cast<std::size_t>(ch)].clear();
        ix.keyFrames[static_cast<std::size_t>(ch)].clear();
    }
    // A seeded index can bring haveTime along as true, and PutInTimeOrder only ever sets it, so it
    // is cleared first.
    ix.haveTime = false;
    PutInTimeOrder(ix);
    if (haveBlockTime_) {
        // The first and last of all the blocks' times (audio and blocks without a
        // whole frame included), which hold the footage's.
        ix.earliest = ix.haveTime ? std::min(ix.earliest, blockMin_) : blockMin_;
        ix.latest = ix.haveTime ? std::max(ix.latest, blockMax_) : blockMax_;
        ix.haveTime = true;
    }
    ix.size = size;
    ix.resumeAt = resumeAt;
    ix.formatIndex = formatIndex_;
    ix.lastReadTime = lastGood_ == kNoTime ? 0 : lastGood_;
    ix.complete = complete;
}

// ---- BuildTimeIndex ----

namespace {

// One forward pass from `from` to the end of the source, feeding builder. The
// frames are found by the frame reader heads-only (no frame body is copied), over
// blocks read ahead in large chunks and left where they were read.
bool Pass(PassBlocks& blocks, bool disk, std::uint64_t from, const IndexOptions& options, TimeIndexBuilder& builder,
          TimeIndex* out, std::string* error) {
    const std::uint64_t size = blocks.Size();
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    VideoDecoder decoder;
    decoder.SetFormat(builder.FormatIndex());
    FrameReader reader(blocks);
    reader.SetFormatIndex(builder.FormatIndex());
    reader.SetByteSwap(disk);
    reader.SetHeadsOnly(true);
    reader.SetBlockObserver(&builder);
    if (from > 0 && from < size) reader.SetPosition(from);
    // Must follow SetPosition, since reading ahead starts from the reader's position.
    blocks.Start(reader.Position());
    if (options.progress) options.progress(from, size);
    // Checked now and then, the first time at the first read (a short source needs fewer reads than that).
    unsigned sinceCheck = 511;
    // The first snapshot at the first check, so a window has something to draw at once.
    auto lastPartial = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::uint64_t resumeAt = from;
    for (;;) {
        // Serves both as the start offset given to VideoFrame and as the mark that shows whether a
        // read returning 0 moved on.
        const std::uint64_t before = reader.Position();
        const std::uint32_t n = reader.ReadForward(buffer.data());
        if (++sinceCheck >= 512) {
            sinceCheck = 0;
            if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
                if (error != nullptr) *error = "cancelled";
                return false;
            }
            if (options.progress) options.progress(reader.Position(), size);
            if (options.partial) {
                const auto now = std::chrono::steady_clock::now();
                if (now - lastPartial >= std::chrono::milliseconds(500)) {
                    lastPartial = now;
                    TimeIndex partial;
                    builder.Finish(size, reader.Position(), false, &partial);
                    options.partial(partial);
                }
            }
        }
        if (n == 0) {
            if (reader.Position() != before) continue;  // a damaged block passed over
            // No progress: the end, or a block that cannot be read, which is passed over.
            const std::uint64_t next = (before & ~(kBlock - 1)) + kBlock;
            if (next >= size) break;
            builder.Unreadable(before & ~(kBlock - 1));
            reader.SetPosition(next);
            continue;
        }
        // Advances only after a frame was read, audio included, so a later extension starts right
        // behind the last one.
        resumeAt = reader.Position();
        if (reader.IsAudio()) continue;
        if (decoder.ParseFrame(buffer.data(), n, reader.StartCodes()) == 0) continue;
        builder.VideoFrame(decoder.GetChannel(), decoder.Header().keyFrame != 0, before, reader.Position());
    }
    builder.Finish(size, resumeAt, true, out);
    if (options.progress) options.progress(size, size);
    return true;
}

bool OpenSource(const std::string& path, const IndexOptions& options, PassBlocks& blocks, int* formatIndex,
                std::string* error) {
    int err = 0;
    if (!blocks.Open(path, options.disk, &err)) {
        if (error != nullptr) *error = path + ": " + (err != 0 ? std::strerror(err) : "cannot be read");
        return false;
    }
    if (blocks.Size() == 0) {
        if (error != nullptr) *error = path + ": is empty";
        return false;
    }
    int index = options.formatIndex;
    // A negative index asks for detection; any other value is taken as given.
    if (index < 0) {
        const FormatDetection d = DetectVideoFormat(path, options.disk);
        index = d.index;
    }
    *formatIndex = index;
    return true;
}

}  // namespace

// On failure or cancellation out is left untouched, because Pass fills it only at the end.
bool BuildTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, std::string* error) {
    PassBlocks blocks;
    int formatIndex = 6;
    if (!OpenSource(path, options, blocks, &formatIndex, error)) return false;
    TimeIndexBuilder builder(formatIndex);
    return Pass(blocks, options.disk, 0, options, builder, out, error);
}

// Uses the format stored in kept, not the one in options, so old and new parts are read alike. The
// builder holds its own copy of kept before out is written.
bool ExtendTimeIndex(const std::string& path, const IndexOptions& options, const TimeIndex& kept, TimeIndex* out,
                     std::string* error) {
    PassBlocks blocks;
    int err = 0;
    if (!blocks.Open(path, options.disk, &err)) {
        if (error != nullptr) *error = path + ": " + std::strerror(err);
        return false;
    }
    TimeIndexBuilder builder(kept.formatIndex);
    builder.Seed(kept);
    return Pass(blocks, options.disk, kept.resumeAt, options, builder, out, error);
}

std::string FormatIndexTime(std::int64_t seconds) { return FormatDateTime(ClockDateTime(seconds)); }

}  // namespace kestrel
