/*
 * These tests lay recordings out in memory with RecordingBuilder and check what FrameReader hands
 * out: the frame bytes, the position it stops at, and what it reports about channel, pacing, mask,
 * time and damage. Harness joins the in-memory blocks, the reader and an output buffer, and turns
 * a read into a byte vector that is empty when nothing came out. BothLayouts runs its cases
 * against calendar headers and against two timestamp formats; the suites after it cover rules of a
 * single layout. Reads build on the position and direction left by the previous one, so the calls
 * within a test cannot be reordered.
 */
#include "recording/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "recording/block_builder.h"
#include "recording/memory_blocks.h"

namespace kestrel {
namespace {

using test::AudioFrame;
using test::Block;
using test::Bytes;
using test::CalendarHeader;
using test::Filler;
using test::RecordingBuilder;
using test::TimestampHeader;
using test::VideoFrame;

// Pacing 3 and channel mask 0x0F are the values later tests expect back from valid calendar
// blocks.
const test::Header kCalendar = CalendarHeader(2024, 5, 17, 12, 30, 45, 3, 0x0F);
// Pacing is 2 here against 3 in kCalendar, so expectations differ by layout. The format is passed
// on because it decides the byte order of the time and mask fields.
test::Header StampHeader(int format = KS_ROOK, std::uint32_t seconds = 1700000000) {
    return TimestampHeader(seconds, 0x000F, 2, format);
}

// A reader over bytes in memory, in UTC.
struct Harness {
    // Format and time zone are set before the first read, since the format decides how block
    // headers are parsed and the offset how their time is reported.
    explicit Harness(Bytes bytes, int format) : blocks(std::move(bytes)), reader(blocks), buffer(kFrameBufferSize) {
        reader.SetFormatIndex(format);
        reader.SetTimeZoneOffset(0);
    }
    Bytes Forward() { return Take(reader.ReadForward(buffer.data())); }
    Bytes Backward() { return Take(reader.ReadBackward(buffer.data())); }
    Bytes FirstAt() { return Take(reader.ReadFirstAt(buffer.data())); }
    // Runs after the read that produced n, because the read is its argument, so FrameLength()
    // belongs to that same read. A read of 0 skips the length check and gives an empty vector,
    // which the tests take as "nothing handed out".
    Bytes Take(std::uint32_t n) {
        if (n != 0) {
            EXPECT_EQ(reader.FrameLength(), n);
        }
        return Bytes(buffer.begin(), buffer.begin() + n);
    }
    // Must stay declared before reader: members are built in declaration order and the reader is
    // constructed from it.
    test::MemoryBlocks blocks;
    FrameReader reader;
    Bytes buffer;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The range from + n must lie within b; nothing checks it.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

class BothLayouts : public ::testing::TestWithParam<int> {
protected:
    test::Header Head() const { return GetParam() == KS_WREN ? kCalendar : StampHeader(GetParam()); }
};

// One calendar format and two timestamp formats that store their multi-byte fields in opposite
// byte orders.
INSTANTIATE_TEST_SUITE_P(Formats, BothLayouts, ::testing::Values(int{KS_WREN}, int{KS_ROOK}, int{KS_DOVE}));

TEST_P(BothLayouts, FrameSpanningThreeBlocksComesOutWholeWithoutHeaders) {
    const Bytes garbage = {0x00, 0x00, 0x07, 0x01, 0x00, 0x01};  // before the first start code: passed over
    const Bytes a = VideoFrame(0xF9, 0x0B, 9000, 7);
    const Bytes b = VideoFrame(0xF8, 0x02, 100, 8);
    RecordingBuilder rb(Head());
    rb.Append(garbage);
    // Taken between the two appends, so it is the offset at which b's start code will lie.
    const std::uint64_t bAt = rb.Append(a).NextOffset();
    // A frame is handed out once the start code after it is met, so a bare start code is appended
    // to close b. The frame which that code opens is never completed.
    Harness h(rb.Append(b).Append({0, 0, 1, 0xF8}).Finish(), GetParam());

    EXPECT_EQ(h.Forward(), a);
    EXPECT_FALSE(h.reader.IsAudio());
    // The calendar layout takes three bits for the channel, the others four: 0x0B is 1011 in
    // binary, giving 011 = 3 or 1011 = 11.
    EXPECT_EQ(h.reader.Channel(), GetParam() == KS_WREN ? 0x03 : 0x0B);
    EXPECT_EQ(h.reader.Position(), bAt);  // on the start code of the next frame
    EXPECT_EQ(h.Forward(), b);
    EXPECT_EQ(h.reader.Channel(), 2);
}

TEST_P(BothLayouts, DamagedBlocksLeaveThePacingAndChannelMaskOfTheValidOnes) {
    const bool calendar = GetParam() == KS_WREN;
    const int pacing = calendar ? 3 : 2;
    const std::uint16_t mask = 0x0F;
    // What a damaged block says in its header is not taken: an erased block of 0xFF bytes
    // (pacing 0x7F), and in the calendar layout a block with month 13.
    const Bytes erased(kBlockSize, 0xFF);
    const Bytes badMonth = Block(CalendarHeader(2024, 13, 1, 0, 0, 0, 0x7F, 0x7F), Filler(kBlockPayloadSize, 5));
    RecordingBuilder rb(Head());
    // A bad month means nothing in a timestamp header, so those formats get a second erased block
    // instead.
    rb.Append(VideoFrame(0xF9, 1, 6000, 1)).Raw(erased).Raw(calendar ? badMonth : erased);
    rb.Append(VideoFrame(0xF8, 2, 300, 2)).Raw(erased).Append(VideoFrame(0xF8, 3, 300, 3)).Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), GetParam());
    int frames = 0;
    // A damaged block also makes a read return 0, so one empty read does not mean the end. At most
    // two damaged blocks lie side by side here, and five empty reads in a row are taken as the
    // end.
    for (int empty = 0; empty < 5;) {
        const std::uint32_t n = h.reader.ReadForward(h.buffer.data());
        empty = n == 0 ? empty + 1 : 0;
        frames += n != 0;
        EXPECT_EQ(h.reader.Pacing(), pacing) << "after frame " << frames;
        EXPECT_EQ(h.reader.ChannelMask(), mask) << "after frame " << frames;
    }
    EXPECT_GE(frames, 2);
    // Three damaged blocks were laid down; the check is a lower bound and does not pin how often a
    // block is counted.
    EXPECT_GE(h.reader.Statistics().damagedBlocks, 3u);
    // The same backward.
    frames = 0;
    for (int empty = 0; empty < 5;) {
        const std::uint32_t n = h.reader.ReadBackward(h.buffer.data());
        empty = n == 0 ? empty + 1 : 0;
        frames += n != 0;
        EXPECT_EQ(h.reader.Pacing(), pacing) << "backward, after frame " << frames;
        EXPECT_EQ(h.reader.ChannelMask(), mask) << "backward, after frame " << frames;
    }
    EXPECT_GE(frames, 2);
}

TEST_P(BothLayouts, StartCodeSplitByBlockBoundary) {
    // a ends two bytes before the end of block 0, so b's start code is split 00 00 | 01 F9.
    const Bytes a = VideoFrame(0xF8, 0x01, kBlockPayloadSize - 2, 3);
    const Bytes b = VideoFrame(0xF9, 0x02, 300, 4);
    const Bytes c = VideoFrame(0xF8, 0x03, 300, 5);
    Harness h(RecordingBuilder(Head()).Append(a).Append(b).Append(c).Append({0, 0, 1, 0xF9}).Finish(), GetParam());

    EXPECT_EQ(h.Forward(), a);
    // Positions count block headers too: the header plus kBlockPayloadSize - 2 bytes of a gives
    // kBlockSize - 2, where the first 00 of b's start code lies.
    EXPECT_EQ(h.reader.Position(), kBlockSize - 2);
    EXPECT_EQ(h.Forward(), b);  // begins with the split start code
    EXPECT_EQ(h.Forward(), c);
    // Backward recognises the split start code too: after c, the frame before it, then a.
    EXPECT_EQ(h.Backward(), b);
    EXPECT_EQ(h.Backward(), a);
    // A backward read stops just behind the start code of the frame it handed out. Frame a begins
    // right after the block header, hence header size plus the four bytes of the code.
    EXPECT_EQ(h.reader.Position(), kBlockHeaderSize + 4);
    EXPECT_EQ(h.Backward(), Bytes{});
    EXPECT_EQ(h.reader.Position(), 0u);
}

// After forward n the position is on the start code of n + 1, so a bare scan back would meet n
// again. The reader has to take the change of direction into account to hand out n - 1 instead,
// and likewise on turning forward again.
TEST_P(BothLayouts, DirectionChangesContinueFromTheFrameHandedOut) {
    std::vector<Bytes> frames;
    RecordingBuilder rb(Head());
    for (int i = 0; i < 6; ++i) {
        // Lengths run 1500, 2200, 2900 up to 5000, so the frames fall across block boundaries at
        // differing offsets. The second argument gives each frame its own channel, which the last
        // check uses.
        frames.push_back(VideoFrame(i % 2 ? 0xF8 : 0xF9, std::uint8_t(i), 1500 + 700 * i, i + 10));
        rb.Append(frames.back());
    }
    Harness h(rb.Append({0, 0, 1, 0xF8}).Finish(), GetParam());

    EXPECT_EQ(h.Forward(), frames[0]);
    EXPECT_EQ(h.Forward(), frames[1]);
    EXPECT_EQ(h.Forward(), frames[2]);
    EXPECT_EQ(h.Backward(), frames[1]);  // after forward n: backward n - 1
    EXPECT_EQ(h.Backward(), frames[0]);
    EXPECT_EQ(h.Forward(), frames[1]);   // after backward n: forward n + 1
    EXPECT_EQ(h.Forward(), frames[2]);
    EXPECT_EQ(h.Forward(), frames[3]);
    EXPECT_EQ(h.Backward(), frames[2]);
    EXPECT_EQ(h.reader.Channel(), 2);
}

TEST_P(BothLayouts, OverlongFrameIsCut) {
    const Bytes big = VideoFrame(0xF9, 0x01, 140000, 21);
    const Bytes next = VideoFrame(0xF8, 0x02, 200, 22);
    Harness h(RecordingBuilder(Head()).Append(big).Append(next).Append({0, 0, 1, 0xF8}).Finish(), GetParam());

    EXPECT_EQ(h.Forward(), Slice(big, 0, kMaxFrameLength - 4));  // its first 131068 bytes
    // The 140000 - 131068 = 8932 bytes cut from big are dropped and must not surface as a frame of
    // their own.
    EXPECT_EQ(h.Forward(), next);
    // Reading backward keeps the end of an overlong frame, so this slice starts at byte 140000 -
    // 131072 = 8928 and lacks the start code.
    EXPECT_EQ(h.Backward(), Slice(big, big.size() - kMaxFrameLength, kMaxFrameLength));  // its last 131072
}

TEST_P(BothLayouts, DamagedRunIsSkippedOneBlockPerCall) {
    const Bytes a = VideoFrame(0xF9, 0x01, 500, 1);
    const Bytes b = VideoFrame(0xF8, 0x02, 500, 2);
    const Bytes unwritten(kBlockSize, 0);
    RecordingBuilder rb(Head());
    // Padding closes block 0, so the unwritten blocks become blocks 1 to 3 and b starts in block
    // 4.
    rb.Append(a).Append({0, 0, 1, 0xF8}).PadBlock();
    rb.Raw(unwritten).Raw(unwritten).Raw(unwritten);
    rb.Append(b).Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), GetParam());

    EXPECT_EQ(h.Forward(), a);
    // The terminator of a starts a frame that runs into the damaged blocks.
    for (std::uint64_t k = 1; k <= 3; ++k) {
        EXPECT_EQ(h.reader.ReadForward(h.buffer.data()), 0u);
        // The first call runs from block 0 into damaged block 1 and stops at the start of block 2;
        // each further call passes one more block.
        EXPECT_EQ(h.reader.Position(), (k + 1) * kBlockSize);
        EXPECT_FALSE(h.reader.IsAudio());
    }
    EXPECT_EQ(h.reader.Statistics().damagedBlocks, 3u);
    // Calendar blocks keep the assembly across damage; timestamp blocks drop it.
    const Bytes first = h.Forward();
    if (GetParam() == KS_WREN) {
        // The terminator's frame was open when the damage began, and b's start code closes it. It
        // holds the 4 bytes of the code plus the padding of block 0, together kBlockPayloadSize -
        // 500 bytes.
        EXPECT_EQ(first.size(), 4 + (kBlockPayloadSize - a.size() - 4));
    } else {
        EXPECT_EQ(first, b);
    }

    // Backward: each damaged block costs one call and leaves the position at its start.
    h.reader.SetPosition(4 * kBlockSize + 4);
    for (std::uint64_t k = 3; k >= 1; --k) {
        EXPECT_EQ(h.reader.ReadBackward(h.buffer.data()), 0u);
        EXPECT_EQ(h.reader.Position(), k * kBlockSize);
    }
}

TEST_P(BothLayouts, ReadFirstAtStartsAtTheBlockHoldingTheSeekPosition) {
    RecordingBuilder rb(Head());
    // 3000 + 1100 bytes are more than one payload, so the second frame ends in block 1 and `want`
    // begins there.
    rb.Append(VideoFrame(0xF9, 0x01, 3000, 1)).Append(VideoFrame(0xF8, 0x01, 1100, 2));  // into block 1
    const std::uint64_t wantAt = rb.NextOffset();
    const Bytes want = VideoFrame(0xF8, 0x05, 2500, 3);
    rb.Append(want).Append(VideoFrame(0xF8, 0x06, 500, 4)).Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), GetParam());
    // Guards the set-up: if `want` began in block 0, the test would no longer cover a seek into a
    // later block.
    ASSERT_GT(wantAt, kBlockSize);

    ASSERT_TRUE(h.reader.SetSeekPosition(wantAt + 1000));  // in the middle of `want`
    EXPECT_EQ(h.FirstAt(), want);                           // which begins before the seek position
    EXPECT_EQ(h.reader.Direction(), ReadDirection::Forward);
}

TEST_P(BothLayouts, BoundsOfSeekAndBackward) {
    Harness h(RecordingBuilder(Head()).Append(VideoFrame(0xF9, 1, 100)).Append({0, 0, 1, 0xF8}).Finish(), GetParam());
    const std::uint64_t size = h.blocks.Size();
    EXPECT_EQ(h.reader.ReadBackward(h.buffer.data()), 0u);  // at position 0
    // Valid seek positions run from 0 to size - 1. Empty data has none, so even 0 is refused
    // below.
    EXPECT_FALSE(h.reader.SetSeekPosition(size));
    EXPECT_TRUE(h.reader.SetSeekPosition(size - 1));
    EXPECT_EQ(h.reader.ReadFirstAt(h.buffer.data()), 0u);  // the last byte holds no frame start

    Harness empty(Bytes{}, GetParam());
    EXPECT_FALSE(empty.reader.SetSeekPosition(0));
    EXPECT_EQ(empty.reader.ReadFirstAt(empty.buffer.data()), 0u);
    EXPECT_EQ(empty.reader.ReadForward(empty.buffer.data()), 0u);
}

TEST_P(BothLayouts, EndOfDataKeepsReturningZeroInPlace) {
    const Bytes a = VideoFrame(0xF9, 1, 5000, 1);
    Bytes rec = RecordingBuilder(Head()).Append(a).Append({0, 0, 1, 0xF8}).Finish();
    // MemoryBlocks returns null when less than a full block is left, so the position stays at the
    // start of the short block, 2 * kBlockSize, however often the read is repeated.
    rec.resize(rec.size() + 1808, 0x55);  // a short last block
    Harness h(rec, GetParam());
    EXPECT_EQ(h.Forward(), a);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.reader.ReadForward(h.buffer.data()), 0u);
        EXPECT_EQ(h.reader.Position(), 2 * kBlockSize);
    }
}

TEST(FrameReaderCalendar, AudioBlockInsideAVideoFrameComesFirst) {
    const Bytes video = VideoFrame(0xF9, 0x02, 6000, 5);
    const Bytes samples = Filler(kBlockPayloadSize, 99);
    RecordingBuilder rb(kCalendar);
    rb.Append(Slice(video, 0, 2000));
    // Second 46, pacing 0 and mask 0 differ from kCalendar, so values wrongly taken from the audio
    // block would show in the last checks.
    rb.Raw(Block(CalendarHeader(2024, 5, 17, 12, 30, 46, 0, 0, true), samples));  // after block 0
    rb.Append(Slice(video, 2000, video.size() - 2000)).Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), KS_WREN);

    // The audio block is met while the video frame is still being assembled, and is handed out at
    // once. The partial frame has to survive that call, as the next read completes it.
    EXPECT_EQ(h.Forward(), samples);
    EXPECT_TRUE(h.reader.IsAudio());
    EXPECT_EQ(h.reader.Position(), 2 * kBlockSize);
    EXPECT_EQ(h.Forward(), video);  // without the audio bytes
    EXPECT_FALSE(h.reader.IsAudio());
    // Pacing and channel mask come from the video blocks only.
    EXPECT_EQ(h.reader.Pacing(), 3);
    EXPECT_EQ(h.reader.ChannelMask(), 0x0F);
}

// The terminating start code of a frame is split by an audio block: 00 00 in the
// last payload bytes before it, 01 F8 after it. Reading resumes at that start
// code, before the audio block; the block must still come out once only.
TEST(FrameReaderCalendar, AudioBlockInsideASplitStartCodeComesOutOnce) {
    // Two bytes short of a full payload, which leaves room in block 0 for just the 00 00 of the
    // next start code.
    const Bytes first = VideoFrame(0xF9, 0x02, kBlockPayloadSize - 2, 7);
    const Bytes second = VideoFrame(0xF8, 0x02, 3000, 8);
    const Bytes samples = Filler(kBlockPayloadSize, 42);
    RecordingBuilder rb(kCalendar);
    rb.Append(Concat({first, {0x00, 0x00}}));  // fills block 0 exactly
    rb.Raw(Block(CalendarHeader(2024, 5, 17, 12, 30, 46, 0, 0, true), samples));
    // The first two bytes of second already stand at the end of block 0, so this part begins with
    // 01 F8.
    rb.Append(Concat({Slice(second, 2, second.size() - 2), {0, 0, 1, 0xF8}}));
    Harness h(rb.Finish(), KS_WREN);

    std::vector<Bytes> forward;
    for (Bytes unit = h.Forward(); !unit.empty(); unit = h.Forward()) forward.push_back(unit);
    ASSERT_EQ(forward.size(), 3u);
    EXPECT_EQ(forward[0], samples);  // met while the first frame was being assembled
    EXPECT_EQ(forward[1], first);
    EXPECT_EQ(forward[2], second);

    // Backward from the end: the same units in reverse, the audio block once.
    std::vector<Bytes> backward;
    // Eight calls are more than the three units need, and empty reads are let through. The checks
    // below want the audio block exactly once and first somewhere among the units, without pinning
    // the order.
    for (int i = 0; i < 8; ++i) {
        Bytes unit = h.Backward();
        if (!unit.empty()) backward.push_back(unit);
    }
    std::size_t audio = 0;
    for (const Bytes& b : backward) audio += b == samples;
    EXPECT_EQ(audio, 1u);
    EXPECT_NE(std::find(backward.begin(), backward.end(), first), backward.end());

    // A jump back may hand the block out again.
    h.reader.SetPosition(0);
    EXPECT_EQ(h.Forward(), samples);
}

TEST(FrameReaderCalendar, AudioFlagInEitherByte) {
    const Bytes samples = Filler(kBlockPayloadSize, 5);
    test::Header flag7 = CalendarHeader(2024, 5, 17, 12, 30, 46, 9, 0x01);
    // Sets bit 7 of byte 7. The reader model test also puts the flag in bit 7 of byte 1.
    flag7[7] |= 0x80;
    RecordingBuilder rb(kCalendar);
    rb.Raw(Block(flag7, samples));
    Harness h(rb.Finish(), KS_WREN);
    EXPECT_EQ(h.Forward(), samples);
    EXPECT_TRUE(h.reader.IsAudio());
    // No video block came before, so both are still 0 although the audio header carries pacing 9
    // and mask 1. Its time is taken, as the second 46 below shows.
    EXPECT_EQ(h.reader.Pacing(), 0);  // an audio block leaves pacing and mask as they were
    EXPECT_EQ(h.reader.ChannelMask(), 0);
    EXPECT_EQ(h.reader.BlockTime().second, 46);
}

// Probes the edges of each range: month 1 to 12, day 1 to 31, and hour, minute and second up to
// 59. A block outside them yields no frame, is counted once as damaged, and leaves the position at
// the start of the next block.
TEST(FrameReaderCalendar, HeaderValidity) {
    struct Case {
        test::Header header;
        bool valid;
    } cases[] = {
        {CalendarHeader(2024, 1, 1, 45, 0, 0), true},  // the hour is tested against 59
        {CalendarHeader(2024, 1, 1, 59, 59, 59), true},
        {CalendarHeader(2024, 12, 31, 0, 0, 0), true},
        {CalendarHeader(2024, 0, 1, 0, 0, 0), false},
        {CalendarHeader(2024, 13, 1, 0, 0, 0), false},
        {CalendarHeader(2024, 1, 0, 0, 0, 0), false},
        {CalendarHeader(2024, 1, 32, 0, 0, 0), false},
        {CalendarHeader(2024, 1, 1, 60, 0, 0), false},
        {CalendarHeader(2024, 1, 1, 0, 60, 0), false},
        {CalendarHeader(2024, 1, 1, 0, 0, 60), false},
        {test::Header{}, false},  // unwritten
    };
    const Bytes a = VideoFrame(0xF9, 1, 100);
    for (const Case& c : cases) {
        Harness h(RecordingBuilder(c.header).Append(a).Append({0, 0, 1, 0xF8}).Finish(), KS_WREN);
        if (c.valid) {
            EXPECT_EQ(h.Forward(), a) << int(c.header[3]);
            EXPECT_EQ(h.reader.BlockTime().hour, c.header[3]);
            EXPECT_EQ(h.reader.Statistics().damagedBlocks, 0u);
        } else {
            EXPECT_EQ(h.reader.ReadForward(h.buffer.data()), 0u) << int(c.header[1]) << "/" << int(c.header[2]);
            EXPECT_EQ(h.reader.Position(), kBlockSize);
            EXPECT_EQ(h.reader.Statistics().damagedBlocks, 1u);
        }
    }
}

TEST(FrameReaderCalendar, TimeAndMaskFields) {
    // The pacing byte 0x85 reads back as 5, because bit 7 is no part of the value.
    test::Header head = CalendarHeader(2031, 7, 4, 9, 8, 7, 0x85, 0x05);
    head[0] |= 0x80;  // bit 7 of the year byte is ignored
    Harness h(RecordingBuilder(head).Append(VideoFrame(0xF9, 0x0E, 50)).Append({0, 0, 1, 0xF8}).Finish(), KS_WREN);
    h.Forward();
    const DateTime& t = h.reader.BlockTime();
    EXPECT_EQ(t.year, 2031);
    EXPECT_EQ(t.month, 7);
    EXPECT_EQ(t.day, 4);
    EXPECT_EQ(t.hour, 9);
    EXPECT_EQ(t.minute, 8);
    EXPECT_EQ(t.second, 7);
    EXPECT_EQ(t.dayOfWeek, 0);  // not set by calendar blocks
    EXPECT_EQ(h.reader.Pacing(), 5);
    EXPECT_EQ(h.reader.ChannelMask(), 5);
    EXPECT_EQ(h.reader.Channel(), 6);  // bits 0-2 of 0x0E
}

TEST(FrameReaderCalendar, AudioStartCodesAreFrameContent) {
    // In this layout audio comes in whole blocks, so 00 00 01 FB inside a frame must not end it.
    // In the timestamp layout the same code opens an audio frame.
    const Bytes a = Concat({VideoFrame(0xF9, 1, 40), {0, 0, 1, 0xFB, 9, 9, 9}, Filler(30, 3)});
    Harness h(RecordingBuilder(kCalendar).Append(a).Append({0, 0, 1, 0xF8}).Finish(), KS_WREN);
    EXPECT_EQ(h.Forward(), a);
}

TEST(FrameReaderTimestamp, WrongCheckByteDropsThePartlyAssembledFrame) {
    const Bytes a = VideoFrame(0xF9, 1, 10000, 1);  // blocks 0, 1 (damaged) and 2
    const Bytes b = VideoFrame(0xF8, 2, 300, 2);
    test::Header bad = StampHeader();
    // Byte 7 holds the check over the seven bytes before it, so flipping one bit makes the header
    // invalid while its other fields stay as they were.
    bad[7] ^= 0x01;
    RecordingBuilder rb(StampHeader());
    rb.Append(Slice(a, 0, kBlockPayloadSize));
    // The first slice fills block 0 exactly, so the bad header applies to block 1 alone. The next
    // slice fills that block, and the good header is back for block 2.
    rb.SetHeader(bad).Append(Slice(a, kBlockPayloadSize, kBlockPayloadSize));
    rb.SetHeader(StampHeader()).Append(Slice(a, 2 * kBlockPayloadSize, a.size() - 2 * kBlockPayloadSize));
    rb.Append(b).Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), KS_ROOK);

    EXPECT_EQ(h.reader.ReadForward(h.buffer.data()), 0u);
    EXPECT_FALSE(h.reader.Assembling());
    EXPECT_EQ(h.reader.Position(), 2 * kBlockSize);
    EXPECT_EQ(h.Forward(), b);  // the tail of a in block 2 is passed over
    EXPECT_EQ(h.reader.Statistics().damagedBlocks, 1u);
}

// The counterpart of the timestamp test above: the damaged block still costs an empty read, but
// the open frame is kept. The filler of the damaged block must not turn up in it.
TEST(FrameReaderCalendar, DamagedBlockKeepsThePartlyAssembledFrame) {
    const Bytes a = VideoFrame(0xF9, 1, 6000, 1);
    RecordingBuilder rb(kCalendar);
    rb.Append(Slice(a, 0, kBlockPayloadSize));
    rb.SetHeader(CalendarHeader(2024, 13, 1, 0, 0, 0)).Append(Filler(kBlockPayloadSize, 77));
    rb.SetHeader(kCalendar).Append(Slice(a, kBlockPayloadSize, a.size() - kBlockPayloadSize));
    rb.Append({0, 0, 1, 0xF8});
    Harness h(rb.Finish(), KS_WREN);

    EXPECT_EQ(h.reader.ReadForward(h.buffer.data()), 0u);
    EXPECT_TRUE(h.reader.Assembling());
    EXPECT_EQ(h.reader.Position(), 2 * kBlockSize);
    EXPECT_EQ(h.Forward(), a);  // block 0's part and block 2's part
}

// Both formats read the same bytes. Big-endian, 00 00 00 01 is 1 second after the epoch and 00 05
// is mask 0x0005. Little-endian, the time is 16777216 seconds, that is 194 days, 4 h 20 min 16 s,
// or 14 July 1970, and the mask is 0x0500. The third DateTime field is the day of the week: 4 for
// Thursday, 2 for Tuesday.
TEST(FrameReaderTimestamp, TimeFieldByteOrderByFormat) {
    struct Case {
        int format;
        DateTime expected;
        std::uint16_t mask;
    } cases[] = {
        {KS_ROOK, DateTime{1970, 1, 4, 1, 0, 0, 1, 0}, 0x0005},
        {KS_DOVE, DateTime{1970, 7, 2, 14, 4, 20, 16, 0}, 0x0500},
    };
    for (const Case& c : cases) {
        test::Header head = {0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x86, 0};
        // Filled in last, as it covers the seven bytes before it; with a wrong check the block
        // would be skipped as damaged.
        head[7] = HeaderCheck(head.data(), 7);
        Harness h(RecordingBuilder(head).Append(VideoFrame(0xF9, 0x0E, 50)).Append({0, 0, 1, 0xF8}).Finish(),
                  c.format);
        h.Forward();
        EXPECT_EQ(h.reader.BlockTime(), c.expected) << c.format;
        EXPECT_EQ(h.reader.ChannelMask(), c.mask) << c.format;
        EXPECT_EQ(h.reader.Pacing(), 6);
        EXPECT_EQ(h.reader.Channel(), 14);  // bits 0-3
    }
}

// An audio frame opens with a start code and two more head bytes. These six bytes are stripped, so
// the output is just the samples, in both directions.
TEST(FrameReaderTimestamp, AudioFramesLoseStartCodeAndHead) {
    std::vector<Bytes> samples;
    RecordingBuilder rb(StampHeader());
    for (int ch = 0; ch < 4; ++ch) {
        samples.push_back(Filler(100 + ch, ch));
        rb.Append(AudioFrame(ch, samples.back()));
    }
    const Bytes v = VideoFrame(0xF9, 3, 77);
    Harness h(rb.Append(v).Append({0, 0, 1, 0xF8}).Finish(), KS_ROOK);

    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(h.Forward(), samples[ch]);
        EXPECT_TRUE(h.reader.IsAudio());
        EXPECT_EQ(h.reader.Channel(), ch);
    }
    EXPECT_EQ(h.Forward(), v);
    EXPECT_EQ(h.Backward(), samples[3]);  // backward: the same samples, reading towards the start
    EXPECT_TRUE(h.reader.IsAudio());
    EXPECT_EQ(h.Backward(), samples[2]);
}

TEST(FrameReaderTimestamp, AudioFrameWithoutSamplesIsPassedOver) {
    const Bytes v1 = VideoFrame(0xF9, 1, 300, 1);
    const Bytes v2 = VideoFrame(0xF8, 2, 300, 2);
    // Neither audio frame has a byte left after its six-byte head. Handing one out would return 0,
    // which callers read as nothing found, so the reader goes on to the next frame.
    const Bytes emptyAudio = {0x00, 0x00, 0x01, 0xFB, 0x11};  // shorter than its head
    const Bytes headOnly = {0x00, 0x00, 0x01, 0xFC, 0x11, 0x22};
    Harness h(RecordingBuilder(StampHeader()).Append(v1).Append(emptyAudio).Append(headOnly).Append(v2)
                  .Append({0, 0, 1, 0xF8}).Finish(),
              KS_ROOK);
    EXPECT_EQ(h.Forward(), v1);
    EXPECT_EQ(h.Forward(), v2);
    EXPECT_EQ(h.Backward(), v1);
}

TEST(FrameReaderTimestamp, ShortestVideoFrameHasChannelZero) {
    // Ends before the byte that carries the channel. Its neighbours have channel 7, so a value
    // left over from the previous read would be noticed in either direction.
    const Bytes tiny = {0x00, 0x00, 0x01, 0xF9};
    const Bytes v = VideoFrame(0xF8, 0x07, 100, 1);
    Harness h(RecordingBuilder(StampHeader()).Append(v).Append(tiny).Append(v).Append({0, 0, 1, 0xF8}).Finish(),
              KS_ROOK);
    EXPECT_EQ(h.Forward(), v);
    EXPECT_EQ(h.Forward(), tiny);
    EXPECT_EQ(h.reader.Channel(), 0);
    EXPECT_EQ(h.Forward(), v);
    EXPECT_EQ(h.Backward(), tiny);
    EXPECT_EQ(h.reader.Channel(), 0);
}

TEST(FrameReader, StateAtConstruction) {
    test::MemoryBlocks blocks(Bytes{});
    FrameReader r(blocks);
    EXPECT_EQ(r.Position(), 0u);
    // All ones contain no 00 byte, so no part of a start code is pending before the first byte is
    // read.
    EXPECT_EQ(r.ScanWindow(), 0xFFFFFFFFu);
    EXPECT_FALSE(r.Assembling());
    EXPECT_EQ(r.FormatIndex(), 0);
    // Day 0 is no real date: no block has been read yet.
    EXPECT_EQ(r.BlockTime(), (DateTime{2000, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.Direction(), ReadDirection::Forward);
}

TEST(FrameReader, ByteSwapAppliesToWholeBlocks) {
    // The odd length puts the following start code at an odd offset, so it straddles swapped
    // words.
    const Bytes a = VideoFrame(0xF9, 0x04, 5001, 1);
    const Bytes rec = RecordingBuilder(StampHeader()).Append(a).Append({0, 0, 1, 0xF8}).Finish();
    Harness h(test::SwapWords(rec), KS_ROOK);
    h.reader.SetByteSwap(true);
    EXPECT_EQ(h.Forward(), a);
    // The mask lies in the block header, so this shows that headers are swapped back along with
    // the payload.
    EXPECT_EQ(h.reader.ChannelMask(), 0x000F);
}

}  // namespace
}  // namespace kestrel
