/*
 * Checks the time index built from synthetic recordings: stretches and key frames per channel,
 * gaps common to the whole disk, and damaged byte ranges. Recordings are made in memory,
 * rearranged or damaged where a test needs it, and written to a temporary folder. BuildTimeIndex
 * always makes a pass and so serves as the reference for LoadTimeIndex, which may answer from a
 * kept entry or carry on from one. A second reference assembles whole frames and must give the
 * same index as the quicker pass. The cache tests point XDG_CACHE_HOME at their own folder, and
 * restore it afterwards, so entries of the user are left alone.
 */
#include "recording/time_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/block_packer.h"
#include "encode/synth.h"
#include "decode/video_decoder.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// With the default interval a channel has a key frame every 15 / 5 = 3 seconds, a figure the
// lookups by time below rely on.
Bytes Synth(std::int64_t start, double seconds, int channels = 4, int keyInterval = 15) {
    SynthOptions o;
    o.startTime = start;
    o.seconds = seconds;
    o.channels = channels;
    o.keyInterval = keyInterval;
    o.audio = false;
    o.fps = 5;  // fewer pictures to encode; a channel still has footage every 0.2 s
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(SynthesizeRecordingBytes(o, &bytes, &error)) << error;
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The disk of a ring recorder that has gone round: the blocks written last (the
// newest footage) lie first, and the oldest surviving ones follow.
Bytes Wrapped(const Bytes& timeOrder, double newestShare) {
    // The cut falls between blocks, so each block stays whole and aligned. With 10 blocks and a
    // share of 0.2, cut is 8 blocks and the disk holds blocks 8, 9, 0, 1 and so on up to 7.
    const std::size_t blocks = timeOrder.size() / kBlockSize;
    const std::size_t cut = (blocks - static_cast<std::size_t>(blocks * newestShare)) * kBlockSize;
    Bytes disk(timeOrder.begin() + static_cast<std::ptrdiff_t>(cut), timeOrder.end());
    disk.insert(disk.end(), timeOrder.begin(), timeOrder.begin() + static_cast<std::ptrdiff_t>(cut));
    return disk;
}

// Goes round the cache: each call is a fresh pass, which makes the result fit to compare a loaded
// index with.
TimeIndex Build(const std::string& path) {
    TimeIndex ix;
    std::string error;
    EXPECT_TRUE(BuildTimeIndex(path, IndexOptions{}, &ix, &error)) << error;
    return ix;
}

std::string Write(const test::TempDir& dir, const std::string& name, const Bytes& bytes) {
    test::WriteFileBytes(dir / name, bytes);
    return (dir / name).string();
}

// Two stretches of a channel must lie more than kIndexGapSeconds apart, or they should have been
// joined into one. Key frames may share a second, so their times need only not go back. The loops
// begin at 1, which lets empty lists pass.
void ExpectTimeOrder(const TimeIndex& ix) {
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const auto& s = ix.stretches[ch];
        for (std::size_t i = 1; i < s.size(); ++i) {
            EXPECT_GT(s[i].from - s[i - 1].to, kIndexGapSeconds) << "CH" << ch + 1 << " stretch " << i;
        }
        const auto& k = ix.keyFrames[ch];
        for (std::size_t i = 1; i < k.size(); ++i) EXPECT_LE(k[i - 1].time, k[i].time) << "CH" << ch + 1;
    }
    for (std::size_t i = 1; i < ix.gaps.size(); ++i) EXPECT_LT(ix.gaps[i - 1].to, ix.gaps[i].from);
}

// The start time most recordings here share; expected times are written as offsets from it in
// seconds.
constexpr std::int64_t kT = kSynthDefaultStart;  // 2026-01-02 03:04:05

TEST(TimeIndex, PlainRecordingGivesOneStretchPerChannelAndItsKeyFrames) {
    test::TempDir dir;
    const TimeIndex ix = Build(Write(dir, "plain.KSR", Synth(kT, 12)));
    ASSERT_TRUE(ix.haveTime);
    EXPECT_TRUE(ix.complete);
    EXPECT_EQ(ix.earliest, kT);
    // The last frame starts a little before the 12 seconds are over, so its whole second may be 11
    // and is never past 12.
    EXPECT_GE(ix.latest, kT + 11);
    EXPECT_LE(ix.latest, kT + 12);
    EXPECT_EQ(FormatIndexTime(ix.earliest), "2026-01-02 03:04:05");
    EXPECT_TRUE(ix.gaps.empty());
    EXPECT_TRUE(ix.damaged.empty());
    for (int ch = 0; ch < 4; ++ch) {
        ASSERT_EQ(ix.stretches[ch].size(), 1u) << ch;
        const IndexStretch& s = ix.stretches[ch][0];
        EXPECT_EQ(s.from, kT);
        EXPECT_EQ(s.to, ix.latest);
        // Each channel's first frame follows the one before it, at the start.
        if (ch > 0) {
            EXPECT_GT(s.firstByte, ix.stretches[ch - 1][0].firstByte);
        }
        // A stretch starts at the block that holds its first frame, not at the frame's own byte.
        EXPECT_EQ(s.firstByte % kBlockSize, 0u);
        EXPECT_LT(s.firstByte, 64u * kBlockSize);
        EXPECT_GT(s.endByte, s.firstByte);
        // One key frame every 15 frames of the channel.
        EXPECT_EQ(ix.keyFrames[ch].size(), (s.frames + 14) / 15) << ch;
    }
    EXPECT_EQ(ix.stretches[0][0].firstByte, 0u);
    for (int ch = 4; ch < kMaxChannels; ++ch) EXPECT_TRUE(ix.stretches[ch].empty());
    ExpectTimeOrder(ix);

    // A jump by time: the key frame at or before it, from the channel asked for.
    IndexKeyFrame key;
    // Key frames lie 3 seconds apart from the start, so one falls at about 6 s; the check leaves a
    // second for rounding. A time before the first key frame and a channel without footage both
    // find nothing.
    ASSERT_TRUE(ix.KeyFrameAtOrBefore(2, kT + 6, &key));
    EXPECT_LE(key.time, kT + 6);
    EXPECT_GE(key.time, kT + 5);
    EXPECT_FALSE(ix.KeyFrameAtOrBefore(2, kT - 1, &key));
    EXPECT_FALSE(ix.KeyFrameAtOrBefore(7, kT + 6, &key));
}

// Wrapped rings: in time order, as if read from the oldest block on.
TEST(TimeIndex, WrappedRingIsPutInTimeOrder) {
    test::TempDir dir;
    const Bytes straight = Synth(kT, 30);
    // The same footage before wrapping is the measure: the order of the blocks on the disk must
    // not change the times found.
    const TimeIndex reference = Build(Write(dir, "straight.KSR", straight));
    for (double share : {0.2, 0.5, 0.9}) {
        SCOPED_TRACE("newest share " + std::to_string(share));
        const TimeIndex ix = Build(Write(dir, "ring.KSR", Wrapped(straight, share)));
        ASSERT_TRUE(ix.haveTime);
        EXPECT_EQ(ix.earliest, reference.earliest);
        EXPECT_EQ(ix.latest, reference.latest);
        // The text after << is evaluated only if the check fails, so gaps[0] is not touched while
        // the list is empty.
        EXPECT_TRUE(ix.gaps.empty()) << FormatIndexTime(ix.gaps[0].from);
        for (int ch = 0; ch < 4; ++ch) {
            ASSERT_EQ(ix.stretches[ch].size(), 1u) << ch;
            const IndexStretch& s = ix.stretches[ch][0];
            // The frame cut in two where the ring went round is lost, no more.
            EXPECT_LE(s.frames, reference.stretches[ch][0].frames);
            EXPECT_GE(s.frames + 2, reference.stretches[ch][0].frames);
            // It runs on from the disk's last blocks to its first ones.
            EXPECT_LT(s.endByte, s.firstByte);
            // One key frame may be the frame cut in two, hence the tolerance of 1.
            EXPECT_NEAR(static_cast<double>(ix.keyFrames[ch].size()),
                        static_cast<double>(reference.keyFrames[ch].size()), 1.0);
        }
        ExpectTimeOrder(ix);
        // The oldest key frame lies after the newest footage on the disk.
        EXPECT_GT(ix.keyFrames[0].front().offset, ix.keyFrames[0].back().offset);
    }
}

// Several rings of footage on one disk (days apart, each wrapped) and a channel
// that stops while the others go on.
TEST(TimeIndex, DaysWithGapsAndAChannelThatStops) {
    test::TempDir dir;
    const std::int64_t day = 86400;
    // The second part starts in the very second in which the first ends, so CH1 and CH2 run on for
    // 20 seconds without a break.
    const Bytes monday = Join({Synth(kT, 10, 4), Synth(kT + 10, 10, 2)});  // CH3 and CH4 stop after 10 s
    const Bytes tuesday = Synth(kT + day, 8, 4);
    const Bytes wednesday = Synth(kT + 2 * day + 3600, 8, 4);
    // On the disk the newest day lies first and the oldest, itself wrapped, in the middle, so
    // neither block order nor its reverse gives the right result.
    const TimeIndex ix = Build(Write(dir, "days.KSR", Join({wednesday, Wrapped(monday, 0.5), tuesday})));
    ASSERT_TRUE(ix.haveTime);
    EXPECT_EQ(ix.earliest, kT);
    EXPECT_GE(ix.latest, kT + 2 * day + 3600 + 7);
    // Gaps count for the disk as a whole: CH3 and CH4 stopping after 10 seconds shortens their own
    // stretches but makes no gap while CH1 and CH2 still record.
    ASSERT_EQ(ix.gaps.size(), 2u);
    EXPECT_GE(ix.gaps[0].from, kT + 19);
    EXPECT_EQ(ix.gaps[0].to, kT + day);
    EXPECT_EQ(ix.gaps[1].to, kT + 2 * day + 3600);
    ASSERT_EQ(ix.stretches[0].size(), 3u);
    EXPECT_GE(ix.stretches[0][0].to, kT + 19);
    ASSERT_EQ(ix.stretches[2].size(), 3u);
    EXPECT_LE(ix.stretches[2][0].to, kT + 10);
    EXPECT_GE(ix.stretches[2][0].to, kT + 9);
    ExpectTimeOrder(ix);

    IndexGap g;
    // From inside Monday the next gap ends on Tuesday, and from Tuesday the next ends on
    // Wednesday; once Wednesday has begun there is none left.
    ASSERT_TRUE(ix.NextGap(kT + 5, &g));
    EXPECT_EQ(g.to, kT + day);
    ASSERT_TRUE(ix.NextGap(kT + day + 1, &g));
    EXPECT_EQ(g.to, kT + 2 * day + 3600);
    EXPECT_FALSE(ix.NextGap(kT + 2 * day + 3600, &g));
    ASSERT_TRUE(ix.PreviousGap(kT + 2 * day + 3605, &g));
    EXPECT_EQ(g.to, kT + 2 * day + 3600);
    // One second before Tuesday lies inside the first gap. That gap is not over yet, so it does
    // not count as a previous one.
    EXPECT_FALSE(ix.PreviousGap(kT + day - 1, &g));
}

TEST(TimeIndex, DamagedAndUnwrittenStretchesAreMapped) {
    test::TempDir dir;
    Bytes bytes = Synth(kT, 12);
    const std::size_t blocks = bytes.size() / kBlockSize;
    // The damage below reaches up to block 45, and footage has to follow it for the stretch to go
    // on.
    ASSERT_GT(blocks, 50u);
    // Blocks 20..23 overwritten with noise, 35..44 never written (zeros), and the
    // last 5 blocks erased (all ones).
    for (std::size_t i = 20 * kBlockSize; i < 24 * kBlockSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::fill(bytes.begin() + 35 * kBlockSize, bytes.begin() + 45 * kBlockSize, 0);
    Bytes ones(5 * kBlockSize, 0xFF);
    bytes.insert(bytes.end(), ones.begin(), ones.end());
    const TimeIndex ix = Build(Write(dir, "damaged.KSR", bytes));
    // Ranges are half open: blocks 20 to 23 are reported as 20 * kBlockSize up to 24 * kBlockSize.
    // Zeros and ones both count as unwritten, noise does not, and each run of bad blocks makes a
    // single entry.
    ASSERT_EQ(ix.damaged.size(), 3u);
    EXPECT_EQ(ix.damaged[0].fromByte, 20 * kBlockSize);
    EXPECT_EQ(ix.damaged[0].toByte, 24 * kBlockSize);
    EXPECT_FALSE(ix.damaged[0].unwritten);
    EXPECT_GE(ix.damaged[0].after, kT);
    EXPECT_EQ(ix.damaged[1].fromByte, 35 * kBlockSize);
    EXPECT_EQ(ix.damaged[1].toByte, 45 * kBlockSize);
    EXPECT_TRUE(ix.damaged[1].unwritten);
    // For whole seconds, greater than x - 1 means at least x: both ranges may follow footage of
    // the same second.
    EXPECT_GT(ix.damaged[1].after, ix.damaged[0].after - 1);
    EXPECT_EQ(ix.damaged[2].fromByte, blocks * kBlockSize);
    EXPECT_EQ(ix.damaged[2].toByte, (blocks + 5) * kBlockSize);
    EXPECT_TRUE(ix.damaged[2].unwritten);
    // Short damage makes no gap: the footage goes on.
    EXPECT_TRUE(ix.gaps.empty());
    EXPECT_EQ(ix.stretches[0].size(), 1u);
}

TEST(TimeIndex, TimesDoNotDependOnTheMachinesTimeZone) {
    test::TempDir dir;
    const std::string path = Write(dir, "zone.KSR", Synth(kT, 4));
    const char* old = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    std::vector<std::string> shown;
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone now, so local time conversions in the pass
        // would show its effect.
        tzset();
        const TimeIndex ix = Build(path);
        shown.push_back(FormatIndexTime(ix.earliest) + " " + FormatIndexTime(ix.latest));
    }
    if (old != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Compared only after the zone is restored, so a failure here cannot carry over into other
    // tests.
    for (const std::string& s : shown) EXPECT_EQ(s, shown[0]);
    // The first 19 characters are the earliest time; the latest follows after a space.
    EXPECT_EQ(shown[0].substr(0, 19), "2026-01-02 03:04:05");
}

TEST(TimeIndex, CancelledPassFailsAndProgressAndSnapshotsReachTheCaller) {
    test::TempDir dir;
    const std::string path = Write(dir, "cancel.KSR", Synth(kT, 20));
    // Set before the pass begins, so the cancellation does not depend on timing.
    std::atomic<bool> stop{true};
    IndexOptions o;
    o.cancel = &stop;
    TimeIndex ix;
    std::string error;
    EXPECT_FALSE(BuildTimeIndex(path, o, &ix, &error));
    EXPECT_FALSE(error.empty());

    std::uint64_t lastDone = 0, total = 0;
    IndexOptions p;
    p.progress = [&](std::uint64_t done, std::uint64_t all) {
        // Progress may repeat a value but must not go back, and it has to end at the size of the
        // file, as checked after the pass.
        EXPECT_GE(done, lastDone);
        lastDone = done;
        total = all;
    };
    int partials = 0;
    p.partial = [&](const TimeIndex& partial) {
        ++partials;
        EXPECT_FALSE(partial.complete);
        // total is 0 until the first progress call, so a partial index with a resumeAt above 0
        // passes only if progress was reported before it.
        EXPECT_LE(partial.resumeAt, total);
    };
    ASSERT_TRUE(BuildTimeIndex(path, p, &ix, &error)) << error;
    EXPECT_EQ(total, std::filesystem::file_size(path));
    EXPECT_EQ(lastDone, total);
    EXPECT_GE(partials, 1);
    EXPECT_TRUE(ix.complete);
}

TEST(TimeIndex, MissingAndEmptySourcesFailWithAReason) {
    test::TempDir dir;
    TimeIndex ix;
    std::string error;
    // Neither source can give an index: one cannot be opened and the other holds no bytes. Both
    // must fail with a text for the user rather than return an index with nothing in it.
    EXPECT_FALSE(BuildTimeIndex((dir / "none.KSR").string(), IndexOptions{}, &ix, &error));
    EXPECT_NE(error.find("none.KSR"), std::string::npos);
    const std::string empty = Write(dir, "empty.KSR", {});
    error.clear();
    EXPECT_FALSE(BuildTimeIndex(empty, IndexOptions{}, &ix, &error));
    EXPECT_NE(error.find("empty"), std::string::npos);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Compares what describes the footage. How far the pass got (resumeAt, lastReadTime, complete) is
// left to the callers that need it. List sizes are asserted before their elements, since the loops
// index both lists by the size of the first; such an assertion leaves only this helper, not the
// calling test.
void ExpectSameIndex(const TimeIndex& a, const TimeIndex& b) {
    EXPECT_EQ(a.haveTime, b.haveTime);
    EXPECT_EQ(a.earliest, b.earliest);
    EXPECT_EQ(a.latest, b.latest);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.formatIndex, b.formatIndex);
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        ASSERT_EQ(a.stretches[ch].size(), b.stretches[ch].size()) << ch;
        for (std::size_t i = 0; i < a.stretches[ch].size(); ++i) {
            const IndexStretch &x = a.stretches[ch][i], &y = b.stretches[ch][i];
            EXPECT_EQ(x.from, y.from);
            EXPECT_EQ(x.to, y.to);
            EXPECT_EQ(x.frames, y.frames) << "CH" << ch + 1;
            EXPECT_EQ(x.firstByte, y.firstByte);
            EXPECT_EQ(x.endByte, y.endByte);
        }
        ASSERT_EQ(a.keyFrames[ch].size(), b.keyFrames[ch].size()) << ch;
        for (std::size_t i = 0; i < a.keyFrames[ch].size(); ++i) {
            EXPECT_EQ(a.keyFrames[ch][i].offset, b.keyFrames[ch][i].offset);
            EXPECT_EQ(a.keyFrames[ch][i].time, b.keyFrames[ch][i].time);
        }
    }
    ASSERT_EQ(a.gaps.size(), b.gaps.size());
    for (std::size_t i = 0; i < a.gaps.size(); ++i) {
        EXPECT_EQ(a.gaps[i].from, b.gaps[i].from);
        EXPECT_EQ(a.gaps[i].to, b.gaps[i].to);
    }
    ASSERT_EQ(a.damaged.size(), b.damaged.size());
    for (std::size_t i = 0; i < a.damaged.size(); ++i) {
        EXPECT_EQ(a.damaged[i].fromByte, b.damaged[i].fromByte);
        EXPECT_EQ(a.damaged[i].toByte, b.damaged[i].toByte);
        EXPECT_EQ(a.damaged[i].unwritten, b.damaged[i].unwritten);
    }
}

// The index as a pass that assembles every frame whole (the way `info` reads)
// makes it: the reference for the header pass of BuildTimeIndex.
TimeIndex WholeFramePass(const std::string& path, bool disk, int format) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path, disk));
    source.SetFormatIndex(format);
    TimeIndexBuilder builder(format);
    source.Reader().SetBlockObserver(&builder);
    VideoDecoder decoder;
    decoder.SetFormat(format);
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    std::uint64_t resumeAt = 0;
    for (;;) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(buffer.data());
        if (n == 0) {
            // A read of 0 that still moved the position has got past something, so reading just
            // goes on. One that did not move is stuck at a block that must be stepped over by
            // hand.
            if (source.GetPosition() != before) continue;
            // Rounds down to the block and adds one: from 10000, in the block at 8192, the next is
            // 12288. If that reaches the end of the source, the pass is done.
            const std::uint64_t next = (before & ~std::uint64_t{kBlockSize - 1}) + kBlockSize;
            if (next >= source.GetSize()) break;
            builder.Unreadable(before & ~std::uint64_t{kBlockSize - 1});
            source.SetPosition(next);
            continue;
        }
        // Moves on only after a unit was read, so damage at the end of the file does not push the
        // point for resuming past the last unit.
        resumeAt = source.GetPosition();
        if (source.IsAudio() || decoder.ParseFrame(buffer.data(), n, source.Reader().StartCodes()) == 0) continue;
        builder.VideoFrame(decoder.GetChannel(), decoder.Header().keyFrame != 0, before, source.GetPosition());
    }
    // The source outlives the builder, being declared first, so it must let go of the observer
    // before the builder is destroyed.
    source.Reader().SetBlockObserver(nullptr);
    TimeIndex ix;
    builder.Finish(source.GetSize(), resumeAt, true, &ix);
    return ix;
}

// With 10 frames a second and an interval of 10, each channel has a key frame every second, which
// gives the two passes many entries to differ in.
Bytes SynthWith(int format, int channels, double seconds, bool audio, std::int64_t start = kT) {
    SynthOptions o;
    o.formatIndex = format;
    o.channels = channels;
    o.seconds = seconds;
    o.audio = audio;
    o.startTime = start;
    o.fps = 10;
    o.keyInterval = 10;
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(SynthesizeRecordingBytes(o, &bytes, &error)) << error;
    return bytes;
}

TEST(TimeIndex, HeaderPassGivesTheIndexOfAWholeFramePass) {
    test::TempDir dir;
    Bytes damaged = SynthWith(6, 4, 30, true);
    // For 800 blocks b is 100: noise runs from byte 100 of block 100 to the end of block 103,
    // zeros fill blocks 200 to 299, and block 500 is all ones from byte 2000 on. Two of the ranges
    // thus start inside a block whose beginning is still good.
    const std::size_t b = damaged.size() / kBlockSize / 8;  // damage from an eighth of the way on
    for (std::size_t i = b * kBlockSize + 100; i < (b + 4) * kBlockSize; ++i) damaged[i] = static_cast<std::uint8_t>(i * 13);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(2 * b * kBlockSize),
              damaged.begin() + static_cast<std::ptrdiff_t>(3 * b * kBlockSize), 0);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(5 * b * kBlockSize + 2000),
              damaged.begin() + static_cast<std::ptrdiff_t>((5 * b + 1) * kBlockSize), 0xFF);
    damaged.resize(damaged.size() - 1000);  // a last block cut short
    // The days lie on the disk out of order and the wrapped one is the oldest, so both passes have
    // to sort the footage in the same way.
    const Bytes days = Join({SynthWith(6, 4, 12, false, kT + 86400), Wrapped(SynthWith(6, 2, 15, true), 0.4),
                             SynthWith(6, 3, 6, false, kT + 3 * 86400)});
    Bytes swapped = SynthWith(6, 4, 13, true);
    SwapWords(swapped.data(), swapped.data(), swapped.size());
    struct Case {
        const char* name;
        Bytes bytes;
        bool disk;
    } cases[] = {
        {"four channels with sound", SynthWith(6, 4, 30, true), false},
        {"sixteen channels", SynthWith(6, 16, 16, false), false},
        {"calendar layout with sound blocks", SynthWith(0, 4, 20, true), false},
        {"format index 1", SynthWith(1, 4, 20, true), false},
        {"wrapped ring", Wrapped(SynthWith(6, 4, 25, true), 0.3), false},
        {"days with gaps", days, false},
        {"noise, unwritten and erased stretches", damaged, false},
        {"raw disk", swapped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(c.bytes.size(), 1u << 20) << "crosses from one read of the pass to the next";

        const std::string path = Write(dir, "rec.KSR", c.bytes);
        IndexOptions o;
        o.disk = c.disk;
        TimeIndex fast;
        std::string error;
        ASSERT_TRUE(BuildTimeIndex(path, o, &fast, &error)) << error;
        // Without a key frame the comparison could hold between two empty indexes and prove
        // nothing.
        ASSERT_GT(fast.KeyFrameCount(), 0u);
        // Uses the format that the quicker pass settled on, so both read the blocks in the same
        // way.
        const TimeIndex whole = WholeFramePass(path, c.disk, fast.formatIndex);
        ExpectSameIndex(fast, whole);
        EXPECT_EQ(fast.resumeAt, whole.resumeAt);
        EXPECT_EQ(fast.lastReadTime, whole.lastReadTime);
        EXPECT_EQ(fast.complete, whole.complete);
    }
}

// Points the cache at a folder of the test's own while it lives.
class TimeIndexCache : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CACHE_HOME");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    }
    void TearDown() override {
        if (had_) setenv("XDG_CACHE_HOME", old_.c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
    }
    // Loads path; firstDone: where the pass began (UINT64_MAX when none ran).
    TimeIndex Load(const std::string& path, bool* cached, std::uint64_t* firstDone = nullptr,
                   IndexOptions o = IndexOptions{}) {
        // Takes only the first progress value, which is where the pass began: 0 for a fresh pass,
        // the earlier resumeAt when an entry is continued. If no pass runs, the marker stays.
        std::uint64_t first = UINT64_MAX;
        o.progress = [&](std::uint64_t done, std::uint64_t) {
            if (first == UINT64_MAX) first = done;
        };
        TimeIndex ix;
        std::string error;
        EXPECT_TRUE(LoadTimeIndex(path, o, &ix, cached, &error)) << error;
        if (firstDone != nullptr) *firstDone = first;
        return ix;
    }
    std::vector<std::filesystem::path> Entries() const {
        std::vector<std::filesystem::path> out;
        // With an error code, a folder that does not exist yet gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "cache" / "kestrel", ec)) {
            out.push_back(e.path());
        }
        return out;
    }
    test::TempDir dir_;
    bool had_ = false;
    std::string old_;
};

TEST_F(TimeIndexCache, KeptEntryAnswersOnlyTheSameUnchangedFile) {
    EXPECT_EQ(TimeIndexCacheFolder(), (dir_ / "cache" / "kestrel").string());
    const Bytes first = Synth(kT, 8);
    const Bytes other = Synth(kT + 3600, 8);  // another recording of the same size
    ASSERT_EQ(first.size(), other.size());
    const std::string path = Write(dir_, "rec.KSR", first);
    // Starts with the opposite of what is expected, so the check also shows that the load has set
    // it.
    bool cached = true;
    const TimeIndex built = Load(path, &cached);
    EXPECT_FALSE(cached);
    ASSERT_EQ(Entries().size(), 1u);
    const TimeIndex loaded = Load(path, &cached);
    EXPECT_TRUE(cached);
    ExpectSameIndex(loaded, built);

    // --rebuild: a fresh pass whatever is kept.
    IndexOptions rebuild;
    rebuild.rebuild = true;
    Load(path, &cached, nullptr, rebuild);
    EXPECT_FALSE(cached);

    // Same name, same size, same modification time, other content: not answered from the entry.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    test::WriteFileBytes(path, other);
    // Puts the old times back after the rewrite. Name, size and modification time now agree with
    // the entry, so only the content can give the change away.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const TimeIndex replaced = Load(path, &cached);
    EXPECT_FALSE(cached);
    EXPECT_EQ(replaced.earliest, kT + 3600);

    // A file of another name is another entry.
    const std::string copy = Write(dir_, "copy.KSR", first);
    EXPECT_EQ(Load(copy, &cached).earliest, kT);
    // The same bytes under another name are still built anew, so entries are not shared between
    // paths.
    EXPECT_FALSE(cached);
    EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(TimeIndexCache, DamagedOrForeignEntryIsRebuiltNeverTrusted) {
    const std::string path = Write(dir_, "rec.KSR", Synth(kT, 8));
    bool cached = true;
    const TimeIndex built = Load(path, &cached);
    ASSERT_EQ(Entries().size(), 1u);
    const std::filesystem::path entry = Entries()[0];
    const Bytes good = test::ReadFileBytes(entry);
    // A flipped bit anywhere in it, a cut, a foreign file, the version of another build.
    std::vector<Bytes> bad;
    // One bit is flipped near the start, in the middle and at the very end of the entry, so a
    // check that covers only part of it would be found out.
    for (std::size_t at : {std::size_t{3}, good.size() / 3, good.size() / 2, good.size() - 20, good.size() - 1}) {
        Bytes b = good;
        b[at] ^= 0x10;
        bad.push_back(b);
    }
    bad.push_back(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    bad.push_back(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'n', 'd', 'e', 'x'});
    bad.push_back(Bytes{});
    Bytes version = good;
    version[8] = 99;
    bad.push_back(version);
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE("bad entry " + std::to_string(i));
        test::WriteFileBytes(entry, bad[i]);
        // A bad entry must not make the load fail: the caller gets a correct index from a fresh
        // pass, which also replaces the entry.
        const TimeIndex again = Load(path, &cached);
        EXPECT_FALSE(cached);
        ExpectSameIndex(again, built);
        // Rewritten whole: the next load is answered from it.
        Load(path, &cached);
        EXPECT_TRUE(cached);
    }
}

TEST_F(TimeIndexCache, LongListsComeBackWholeAndACutInOneIsDamage) {
    // Lists far longer than the entry's read buffer, of lengths that fill no whole piece.
    const std::string path = Write(dir_, "rec.KSR", Synth(kT, 4));
    // Built without the cache and then padded with made-up lists. No pass over the small file
    // could yield them, so getting them back proves that they were read from the entry.
    TimeIndex large = Build(path);
    ASSERT_TRUE(large.complete);
    for (std::int64_t i = 0; i < 150001; ++i) {
        large.keyFrames[2].push_back({static_cast<std::uint64_t>(i) * kBlockSize, kT + i});
    }
    for (std::int64_t i = 0; i < 30011; ++i) {
        // Each stretch lasts 2 seconds and starts 10 after the one before, on a channel for which
        // the recording itself has no footage.
        large.stretches[5].push_back({kT + 10 * i, kT + 10 * i + 2, 3, static_cast<std::uint64_t>(i) * kBlockSize,
                                      static_cast<std::uint64_t>(i + 1) * kBlockSize});
    }
    ASSERT_TRUE(KeepTimeIndex(path, IndexOptions{}, large));
    bool cached = false;
    const TimeIndex loaded = Load(path, &cached);
    ASSERT_TRUE(cached);
    ExpectSameIndex(loaded, large);
    EXPECT_EQ(loaded.keyFrames[2].capacity(), loaded.keyFrames[2].size());  // reserved exactly

    // Cut inside the long key frame list: damage, so a fresh pass answers.
    ASSERT_EQ(Entries().size(), 1u);
    const Bytes good = test::ReadFileBytes(Entries()[0]);
    test::WriteFileBytes(Entries()[0], Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    const TimeIndex again = Load(path, &cached);
    EXPECT_FALSE(cached);
    // The made-up lists are gone: the fresh pass sees only what the recording holds.
    ExpectSameIndex(again, Build(path));
}

TEST_F(TimeIndexCache, GrowingRecordingIsIndexedOnFromWhereTheEntryEnded) {
    const Bytes whole = Synth(kT, 20);
    // For 300 blocks the steps are 100 blocks and 1000 bytes, then 150 blocks, then everything, so
    // the first step ends inside a block and the second on a boundary.
    const std::size_t blocks = whole.size() / kBlockSize;
    const std::string path = (dir_ / "live.KSR").string();
    // Written as a live recording grows: a part of a block at each step.
    std::vector<std::size_t> steps = {blocks / 3 * kBlockSize + 1000, blocks / 2 * kBlockSize, whole.size()};
    bool cached = true;
    std::uint64_t begun = 0;
    TimeIndex previous;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        Bytes now(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(steps[i]));
        // First, room the recorder has taken but not yet written (zeros), written over later.
        if (i == 0) now.resize(now.size() + 3 * kBlockSize, 0);
        test::WriteFileBytes(path, now);
        const TimeIndex ix = Load(path, &cached, &begun);
        EXPECT_FALSE(cached);
        if (i == 0) {
            EXPECT_EQ(begun, 0u);
        } else {
            // resumeAt must lie before the zeros of the first step. Those blocks hold footage by
            // the second step, and a pass that resumed after them would miss it.
            EXPECT_EQ(begun, previous.resumeAt);  // the pass went on, it did not start again
            EXPECT_GT(begun, 0u);
        }
        // The continued index has to equal a fresh one, so what was noted about the provisional
        // end, such as the unwritten blocks, must not survive into it.
        ExpectSameIndex(ix, Build(path));
        previous = ix;
    }
    Load(path, &cached);
    EXPECT_TRUE(cached);

    // Grown, but what was there has changed too (a ring that went round): built again.
    Bytes changed = whole;
    // The file is longer than before, but its first three blocks differ. Growth alone is therefore
    // no reason to carry on: the pass must start at 0 again.
    for (std::size_t i = 0; i < 3 * kBlockSize; ++i) changed[i] ^= 0x5A;
    changed.insert(changed.end(), whole.begin(), whole.begin() + 8 * kBlockSize);
    test::WriteFileBytes(path, changed);
    const TimeIndex rebuilt = Load(path, &cached, &begun);
    EXPECT_FALSE(cached);
    EXPECT_EQ(begun, 0u);
    ExpectSameIndex(rebuilt, Build(path));
}

TEST_F(TimeIndexCache, FolderIsBoundedByDroppingTheOldestEntries) {
    IndexOptions o;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(Write(dir_, "rec" + std::to_string(i) + ".KSR", Synth(kT + i, 3)));
    bool cached = false;
    Load(paths[0], &cached, nullptr, o);
    ASSERT_EQ(Entries().size(), 1u);
    const std::filesystem::path oldest = Entries()[0];
    // The size of one entry is measured rather than assumed. The recordings are alike, so 2.5
    // times that leaves room for two entries but not for a third.
    const std::uintmax_t one = std::filesystem::file_size(oldest);
    // Room for two entries.
    o.cacheLimit = 2 * one + one / 2;
    Load(paths[1], &cached, nullptr, o);
    ASSERT_EQ(Entries().size(), 2u);
    // The first entry is the oldest by a clear margin.
    std::filesystem::last_write_time(oldest, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    Load(paths[2], &cached, nullptr, o);
    const auto left = Entries();
    EXPECT_EQ(left.size(), 2u);
    for (const auto& e : left) EXPECT_NE(e, oldest);
    // The entry just written is never the one dropped, however small the bound.
    o.cacheLimit = 1;
    // This entry was dropped above, so a fresh pass writes it again. It alone exceeds the bound of
    // one byte, yet it stays while the others go; otherwise each load would have to build the
    // index anew.
    Load(paths[0], &cached, nullptr, o);
    EXPECT_FALSE(cached);
    EXPECT_EQ(Entries().size(), 1u);
    Load(paths[0], &cached, nullptr, o);
    EXPECT_TRUE(cached);
}

}  // namespace
}  // namespace kestrel
