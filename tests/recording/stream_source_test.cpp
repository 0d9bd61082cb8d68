/*
 * Drives a StreamSource over recordings built in memory and written to a temporary folder, and
 * compares the units, positions and times it hands out with the bytes that went in. The usual
 * order is to open the source, set the format index and then read. A read that returns 0 can mean
 * the end or an interruption inside the recording, so the position is checked where the difference
 * matters. Other tests let the file grow or shrink while it is open, read word-swapped disk
 * images, or copy block ranges into clips. Those that change process-wide state, such as the
 * message handler or the file size limit, put it back.
 */
#include "recording/stream_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/message.h"
#include "recording/block_builder.h"
#include "recording/block_time.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::Bytes;
using test::RecordingBuilder;
using test::VideoFrame;

// Only the second varies between callers, which lets a test tell two recordings apart by their
// block times alone.
test::Header Stamp(std::uint32_t seconds = 1700000000) { return test::TimestampHeader(seconds, 0x0003, 1, KS_ROOK); }

// Collects the messages shown while it lives.
struct MessageCapture {
    // The handler holds a pointer to this object, so a capture must stay where it was built: a
    // copy or a move would leave the handler writing into the old one.
    MessageCapture() {
        previous = SetMessageHandler([this](const std::string& text) { messages.push_back(text); });
    }
    // Runs before the members are destroyed, so no message can reach the list once it is gone.
    ~MessageCapture() { SetMessageHandler(previous); }
    MessageHandler previous;
    std::vector<std::string> messages;
};

// Pairs a source with a buffer large enough for a whole unit. Forward copies out just the bytes
// that the read reports, so an empty result stands for a read that returned 0, and a later read
// cannot change a unit already returned.
struct Reader {
    StreamSource source;
    Bytes buffer = Bytes(kFrameBufferSize);
    Bytes Forward() { return Bytes(buffer.begin(), buffer.begin() + source.ReadForward(buffer.data())); }
};

// 10000 bytes are two whole blocks of 4096 and a rest of 1808. The 5000-byte frame needs both
// whole blocks, so it comes out only if the source goes from one block to the next, and the rest
// must then end the reading.
TEST(StreamSource, FileOf10000BytesReadsTwoBlocksThenEnds) {
    test::TempDir dir;
    const Bytes a = VideoFrame(0xF9, 0x01, 5000, 1);
    // The start code after the frame closes it: a unit is handed out once the next start code is
    // found, so without these four bytes the frame would not be returned.
    Bytes rec = RecordingBuilder(Stamp()).Append(a).Append({0, 0, 1, 0xF8}).Finish();
    rec.resize(10000, 0x33);
    test::WriteFileBytes(dir / "r.KSR", rec);

    Reader r;
    ASSERT_TRUE(r.source.Open((dir / "r.KSR").string(), false));
    EXPECT_EQ(r.source.GetSize(), 10000u);
    EXPECT_EQ(r.source.GetPath(), (dir / "r.KSR").string());
    r.source.SetFormatIndex(KS_ROOK);
    EXPECT_EQ(r.Forward(), a);
    EXPECT_EQ(r.Forward(), Bytes{});  // block 2 is short: the end
    EXPECT_EQ(r.source.GetPosition(), 8192u);
    EXPECT_EQ(r.Forward(), Bytes{});
    // A further read at the end leaves the position at 8192, so a caller may go on polling a file
    // that could still grow.
    EXPECT_EQ(r.source.GetPosition(), 8192u);
    // A short last block is an end, not damage, so it must not be counted.
    EXPECT_EQ(r.source.DamagedBlocks(), 0u);
}

// Recording files are read through a mapping, with or without the read-ahead
// helper: the units are those of the bytes, and blocks written after the open
// (a file that grows) are read too.
TEST(StreamSource, MappedFileWithReadAheadAndGrowth) {
    test::TempDir dir;
    RecordingBuilder first(Stamp());
    std::vector<Bytes> frames;
    // Length and seed differ from frame to frame, so a frame that is lost, repeated or out of
    // place fails the comparison by index.
    for (int i = 0; i < 40; ++i) frames.push_back(VideoFrame(i % 3 ? 0xF8 : 0xF9, 0x01, 900 + 37 * i, i + 1));
    for (const Bytes& f : frames) first.Append(f);
    const Bytes more = VideoFrame(0xF9, 0x02, 3000, 99);
    Bytes rec = first.Append(more).Append({0, 0, 1, 0xF8}).Finish();
    // Rounds half the size down to a whole block, so the first part ends on a block boundary
    // though most likely inside a frame. A recording of 17 blocks is cut after 8.
    const std::size_t half = rec.size() / 2 / kBlockSize * kBlockSize;
    test::WriteFileBytes(dir / "r.KSR", Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(half)));

    for (const bool ahead : {false, true}) {
        // Written anew for each pass, because the pass before has appended the second half to the
        // same file.
        test::WriteFileBytes(dir / "r.KSR", Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(half)));
        Reader r;
        ASSERT_TRUE(r.source.Open((dir / "r.KSR").string(), false));
        EXPECT_TRUE(r.source.Mapped());
        r.source.SetFormatIndex(KS_ROOK);
        if (ahead) r.source.ReadAheadOnce();
        std::vector<Bytes> got;
        for (Bytes f = r.Forward(); !f.empty(); f = r.Forward()) got.push_back(f);
        ASSERT_FALSE(got.empty());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], frames[i]) << i;
        // The rest of the recording is written while the source is open.
        std::ofstream(dir / "r.KSR", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(rec.data() + half), static_cast<std::streamsize>(rec.size() - half));
        // Marks where the frames read after the growth begin. They cannot be compared by the same
        // index as before, since the frame cut at the old end is missing.
        const std::size_t before = got.size();
        for (Bytes f = r.Forward(); !f.empty(); f = r.Forward()) got.push_back(f);
        // The frame that the end of the file cut was dropped; reading goes on with the next.
        ASSERT_GE(got.size(), frames.size());
        // Counts from the back, where the last unit is the extra frame. With 40 units, 20 of them
        // read before the growth, unit 20 is compared with frames[40 - (39 - 20)] = frames[21],
        // which skips the cut frame 20; unit 38 is compared with frames[39].
        for (std::size_t i = before; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i], frames[frames.size() - (got.size() - 1 - i)]) << i;
        }
        EXPECT_EQ(got.back(), more);
        r.source.Close();
        EXPECT_FALSE(r.source.Mapped());
    }
}

// Bytes of [0, size) of the file at path that the page cache holds.
std::uint64_t CachedBytes(const std::string& path, std::uint64_t size) {
    // Each failure returns the largest value, so the callers' upper bounds fail instead of passing
    // on a measurement that was never made.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ~0ull;
    // Mapping the file reads none of it: mincore only reports which pages are already in memory,
    // so measuring does not disturb what is measured. The mapping outlives the descriptor, which
    // can be closed at once.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return ~0ull;
    const std::size_t page = 4096;
    // One entry per page, rounded up: 4097 bytes need two. A last page that is only partly used is
    // counted whole.
    std::vector<unsigned char> resident((size + page - 1) / page);
    std::uint64_t bytes = 0;
    if (::mincore(map, size, resident.data()) == 0) {
        // Only the lowest bit of an entry says that the page is resident; the other bits have no
        // defined meaning and are masked off.
        for (unsigned char r : resident) bytes += (r & 1) ? page : 0;
    } else {
        bytes = ~0ull;
    }
    ::munmap(map, size);
    return bytes;
}

// Reading through a recording far larger than the stretch kept around the reader,
// forward and backward, as a file (mapped) and as a disk image, leaves only that
// stretch cached: the pages it has passed are given back.
TEST(StreamSource, PagesBehindTheReaderAreGivenBack) {
    test::TempDir dir;
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk image" : "file");
        RecordingBuilder one(Stamp());
        // 40 frames of 25000 bytes make a chunk of about 1 MB, and 96 copies of it pass the 90 MiB
        // checked below without the whole recording ever being held in memory.
        for (int i = 0; i < 40; ++i) one.Append(VideoFrame(i % 5 ? 0xF8 : 0xF9, 0x01, 25000, i + 1));
        Bytes chunk = one.PadBlock().Finish();
        if (disk) SwapWords(chunk.data(), chunk.data(), chunk.size());
        const std::string path = (dir / (disk ? "disk.img" : "big.KSR")).string();
        {
            // The stream closes with this scope, so its buffer is in the file before the size is
            // taken and the cache is dropped.
            std::ofstream out(path, std::ios::binary);
            for (int i = 0; i < 96; ++i)
                out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        }
        const std::uint64_t size = std::filesystem::file_size(path);
        ASSERT_GT(size, 90u << 20);
        {
            // Written back and dropped, so the cache holds only what the reads bring in.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // The advice drops clean pages only. Without the sync before it, pages just written
            // could stay cached and be counted against the reader.
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        Reader r;
        ASSERT_TRUE(r.source.Open(path, disk));
        // Only the plain file is mapped. The disk image goes through the other way of reading,
        // which has to keep the same bound on cached pages.
        EXPECT_EQ(r.source.Mapped(), !disk);
        r.source.SetFormatIndex(KS_ROOK);
        std::size_t forward = 0;
        for (Bytes f = r.Forward(); !f.empty(); f = r.Forward()) ++forward;
        // 96 * 40 - 1 = 3839. The last frame of every copy but the final one is closed by the
        // first start code of the next copy.
        EXPECT_EQ(forward, 96u * 40u - 1);  // the last frame has no start code after it
        // 48 MiB is roughly half the file, so a reader that kept what it had passed would exceed
        // it.
        EXPECT_LT(CachedBytes(path, size), 48u << 20);
        std::size_t backward = 0;
        while (r.source.ReadBackward(r.buffer.data()) > 0) ++backward;
        // The backward pass starts where the forward one stopped and has to find the same 3839
        // units.
        EXPECT_EQ(backward, forward);
        EXPECT_LT(CachedBytes(path, size), 48u << 20);
        // Shows that the source itself gave pages back, rather than the system dropping them for
        // lack of memory.
        EXPECT_GT(r.source.Releases(), 0u);
    }
}

// The read-ahead helpers serve reads from a ring of chunks (128 KiB) with the
// start codes they listed: a scan with them hands out exactly what one without
// them does (units, start codes, results, positions), as a file and as a disk
// image, over more chunks than the ring holds, with start codes split over
// block and chunk boundaries, a damaged block, and jumps back and ahead.
TEST(StreamSource, ReadAheadHandsOutWhatPlainReadsDo) {
    test::TempDir dir;
    RecordingBuilder builder(Stamp());
    // A fixed seed gives the same recording on every run, so a failing step number can be looked
    // at again.
    std::mt19937 rng(7);
    constexpr std::uint64_t kChunk = 128 * 1024;
    for (int i = 0; builder.NextOffset() < 2600 * 1024; ++i) {
        // Now and then a start code split over a chunk boundary (00 00 | 01 xx), or over a block's.
        const std::uint64_t at = builder.NextOffset();
        // With at = 100000 the next chunk begins at 131072, which is 31072 bytes on and inside the
        // accepted range, so a frame of 31070 is asked for, leaving two bytes for the start of the
        // next start code.
        const std::uint64_t chunkEnd = (at / kChunk + 1) * kChunk;
        if (i % 7 == 3 && chunkEnd - at > 4000 && chunkEnd - at < 40000) {
            builder.Append(VideoFrame(0xF8, 0x02, static_cast<std::size_t>(chunkEnd - at) - 2, i));
        } else if (i % 5 == 1) {
            builder.Append(test::AudioFrame(i % 4, Bytes(200 + rng() % 900, std::uint8_t(i))));
        } else {
            Bytes frame = test::DeltaVideoFrame(std::uint8_t(0x10 | (i % 4)), i % 3 == 0 ? 17 : 14);
            // Filler of 0 to 8999 bytes makes units that fit in one block as well as units that
            // run over several, with start codes at ever different offsets.
            const Bytes filler = test::Filler(rng() % 9000, i);
            frame.insert(frame.end(), filler.begin(), filler.end());
            builder.Append(frame);
        }
        if (i == 40) builder.Raw(Bytes(kBlockSize, 0));  // unwritten
    }
    const Bytes rec = builder.Append({0, 0, 1, 0xF8}).Finish();
    test::WriteFileBytes(dir / "r.KSR", rec);
    test::WriteFileBytes(dir / "disk.img", test::SwapWords(rec));

    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk);
        const std::string path = (dir / (disk ? "disk.img" : "r.KSR")).string();
        // Two sources read the same file in step. Only one gets the helper, and everything else
        // must be set alike, or a difference would say nothing about the read-ahead.
        Reader plain, ahead;
        for (Reader* r : {&plain, &ahead}) {
            ASSERT_TRUE(r->source.Open(path, disk));
            r->source.SetFormatIndex(KS_ROOK);
            r->source.SetHeadsOnly(true);
        }
        ahead.source.ReadAheadOnce();
        std::size_t units = 0;
        // The bound on steps ends the test if the position stops advancing; the normal way out is
        // the break below.
        for (int step = 0; step < 100000; ++step) {
            // A jump back into chunks given back already, and one ahead past the ring.
            if (step == 300 || step == 700) {
                // The target is worked out from the plain source and given to both, so they go on
                // from the same byte. The jump ahead is 5 * 131072 = 655360 bytes.
                const std::uint64_t to = step == 300 ? plain.source.GetPosition() / 3 : plain.source.GetPosition() + 5 * kChunk;
                plain.source.SetPosition(to);
                ahead.source.SetPosition(to);
            }
            const std::uint32_t n = plain.source.ReadForward(plain.buffer.data());
            ASSERT_EQ(ahead.source.ReadForward(ahead.buffer.data()), n) << step;
            ASSERT_EQ(ahead.source.GetPosition(), plain.source.GetPosition()) << step;
            // A read of 0 is the end only when less than a whole block remains. Elsewhere, as at
            // the block of zeros, it is an interruption, and the next read goes on.
            if (n == 0 && plain.source.GetPosition() + kBlockSize > rec.size()) break;
            if (n == 0) continue;
            ++units;
            ASSERT_TRUE(std::equal(plain.buffer.begin(), plain.buffer.begin() + n, ahead.buffer.begin())) << step;
            ASSERT_EQ(ahead.source.IsAudio(), plain.source.IsAudio()) << step;
            ASSERT_EQ(ahead.source.Channel(), plain.source.Channel()) << step;
            const FrameStartCodes& a = ahead.source.Reader().StartCodes();
            const FrameStartCodes& b = plain.source.Reader().StartCodes();
            ASSERT_EQ(a.valid, b.valid) << step;
            ASSERT_EQ(a.segmentCount, b.segmentCount) << step;
            ASSERT_EQ(a.stop, b.stop) << step;
            // The count is clamped to the number of offsets the array holds, so a larger count
            // cannot lead the comparison past its end.
            for (int k = 0; k < std::min(a.segmentCount, kMaxSegmentOffsets); ++k)
                ASSERT_EQ(a.segmentOffsets[k], b.segmentOffsets[k]) << step;
        }
        // Guards against a loop that ended early. Each unit takes a step, so more than 500 units
        // also prove that the jump at step 300 was made.
        EXPECT_GT(units, 500u);
        EXPECT_EQ(ahead.source.DamagedBlocks(), plain.source.DamagedBlocks());
        EXPECT_GE(plain.source.DamagedBlocks(), 1u);
        ahead.source.Close();
    }
}

// A mapped recording cut short by another program while it is open (or one
// whose pages cannot be read) must not end the process: the lost pages read as
// unwritten blocks, with or without the read-ahead helper.
TEST(StreamSource, MappedFileCutShortWhileOpenReadsOn) {
    test::TempDir dir;
    RecordingBuilder builder(Stamp());
    std::vector<Bytes> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(VideoFrame(i % 3 ? 0xF8 : 0xF9, 0x01, 1500 + 11 * i, i + 1));
    for (const Bytes& f : frames) builder.Append(f);
    const Bytes rec = builder.Append({0, 0, 1, 0xF8}).Finish();
    ASSERT_GT(rec.size(), 16 * kBlockSize);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead);
        // Restored in full for each pass, since the pass before has cut the file down.
        test::WriteFileBytes(dir / "r.KSR", rec);
        Reader r;
        ASSERT_TRUE(r.source.Open((dir / "r.KSR").string(), false));
        ASSERT_TRUE(r.source.Mapped());
        r.source.SetFormatIndex(KS_ROOK);
        // The cut comes after the open and before the first read, so the mapping still spans the
        // lost pages. Touching a mapped page beyond the end of its file raises SIGBUS, which would
        // end the process if it were not dealt with.
        std::filesystem::resize_file(dir / "r.KSR", 4 * kBlockSize);
        if (ahead) r.source.ReadAheadOnce();
        std::vector<Bytes> got;
        for (Bytes f = r.Forward(); !f.empty(); f = r.Forward()) got.push_back(f);
        ASSERT_FALSE(got.empty());
        // What does come out must be an unbroken run from the first frame on. The lost pages may
        // end the reading, but must not yield a made-up or partial unit.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], frames[i]) << i;
        EXPECT_LT(got.size(), frames.size());
        r.source.Close();
    }
}

TEST(StreamSource, PositionBoundsAndClose) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "r.KSR", RecordingBuilder(Stamp()).Append(VideoFrame(0xF9, 1, 9000)).Finish());
    Reader r;
    ASSERT_TRUE(r.source.Open((dir / "r.KSR").string(), false));
    EXPECT_TRUE(r.source.SetPosition(5000));
    EXPECT_EQ(r.source.GetPosition(), 5000u);
    EXPECT_TRUE(r.source.SetPosition(r.source.GetSize()));  // ignored, still true
    EXPECT_EQ(r.source.GetPosition(), 5000u);
    // Leaves a seek position behind, so the check after Close shows that it was really cleared.
    ASSERT_TRUE(r.source.SetSeekPosition(7000));
    r.source.Close();
    EXPECT_FALSE(r.source.IsOpen());
    EXPECT_EQ(r.source.GetSize(), 0u);
    EXPECT_EQ(r.source.GetPosition(), 0u);
    EXPECT_EQ(r.source.GetPath(), "");
    EXPECT_EQ(r.source.Reader().SeekPosition(), 0u);
    EXPECT_EQ(r.Forward(), Bytes{});
}

TEST(StreamSource, OpenFailuresAreSilent) {
    test::TempDir dir;
    // Installed before the first Open, so a message shown by any of the attempts would be caught.
    MessageCapture capture;
    StreamSource s;
    EXPECT_FALSE(s.Open((dir / "missing.KSR").string(), false));
    EXPECT_EQ(s.OpenErrno(), ENOENT);
    EXPECT_FALSE(s.Open(dir.path().string(), false));
    EXPECT_EQ(s.OpenErrno(), EISDIR);
    EXPECT_FALSE(s.Open("/dev/null", true));  // not a block device nor a file
    EXPECT_FALSE(s.IsOpen());
    EXPECT_TRUE(capture.messages.empty());
}

TEST(StreamSource, QueryTimeFollowsValidBlocks) {
    test::TempDir dir;
    const Bytes frame = VideoFrame(0xF9, 1, 100);
    test::WriteFileBytes(dir / "one.KSR", RecordingBuilder(Stamp(1000000000)).Append(frame).Append(frame).Finish());
    test::WriteFileBytes(dir / "two.KSR", RecordingBuilder(Stamp(1100000000)).Append(frame).Append(frame).Finish());
    test::WriteFileBytes(dir / "hour30.KSR", RecordingBuilder(test::CalendarHeader(2024, 2, 3, 30, 0, 0))
                                                 .Append(frame).Append(frame).Finish());
    Reader r;
    // Offset 0 keeps the expected texts independent of the machine's zone. It is set before the
    // first Open and still holds for the second recording, whose time is also read as UTC.
    r.source.Reader().SetTimeZoneOffset(0);
    r.source.SetFormatIndex(KS_ROOK);
    DateTime t{};
    EXPECT_FALSE(r.source.QueryTime(t));  // closed
    ASSERT_TRUE(r.source.Open((dir / "one.KSR").string(), false));
    EXPECT_FALSE(r.source.QueryTime(t));  // no valid block read yet
    ASSERT_FALSE(r.Forward().empty());
    ASSERT_TRUE(r.source.QueryTime(t));
    EXPECT_EQ(FormatDateTime(t), "2001-09-09 01:46:40");

    ASSERT_TRUE(r.source.Open((dir / "two.KSR").string(), false));
    DateTime again{};
    ASSERT_TRUE(r.source.QueryTime(again));  // the last time read, until a block of the new one is read
    EXPECT_EQ(again, t);
    ASSERT_FALSE(r.Forward().empty());
    ASSERT_TRUE(r.source.QueryTime(again));
    EXPECT_EQ(FormatDateTime(again), "2004-11-09 11:33:20");

    // Hour 30 passes the calendar block test but is no displayable time.
    ASSERT_TRUE(r.source.Open((dir / "hour30.KSR").string(), false));
    // The third recording carries calendar headers instead of second counts, so the format has to
    // change before the first read.
    r.source.SetFormatIndex(KS_WREN);
    ASSERT_EQ(r.Forward(), frame);
    EXPECT_EQ(r.source.BlockTime().hour, 30);
    DateTime untouched{};
    // A marker value: a query that fails must leave the caller's time as it was.
    untouched.year = 1234;
    EXPECT_FALSE(r.source.QueryTime(untouched));
    EXPECT_EQ(untouched.year, 1234);
}

TEST(StreamSource, DiskImageIsReadByteSwapped) {
    test::TempDir dir;
    const Bytes a = VideoFrame(0xF9, 0x02, 6001, 1);
    // The fields read as plain numbers: 0x0A is year 10 (2010), then month 1, day 3, 0x0F = 15 h,
    // 0x14 = 20 min, 0x1E = 30 s, and the pacing 2. With the bytes of each pair left swapped, year
    // and month would change places.
    const test::Header head = {0x0A, 0x01, 0x03, 0x0F, 0x14, 0x1E, 0x02, 0x01};
    const Bytes plain = RecordingBuilder(head).Append(a).Append({0, 0, 1, 0xF8}).Finish();
    const Bytes onDisk = test::SwapWords(plain);
    ASSERT_EQ(Bytes(onDisk.begin(), onDisk.begin() + 4), (Bytes{0x01, 0x0A, 0x0F, 0x03}));
    test::WriteFileBytes(dir / "disk.img", onDisk);

    Reader r;
    ASSERT_TRUE(r.source.Open((dir / "disk.img").string(), true));
    r.source.SetFormatIndex(KS_WREN);
    EXPECT_EQ(r.Forward(), a);
    const DateTime t = r.source.BlockTime();
    EXPECT_EQ(FormatDateTime(t), "2010-01-03 15:20:30");
    EXPECT_EQ(r.source.Pacing(), 2);
}

// Six frames fill five blocks, and the cut leaves 20480 - 1000 = 19480 bytes, so the last block
// holds 3096. The recording is kept in memory as the reference for each clip.
class CopyBlockRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingBuilder rb(Stamp());
        for (int i = 0; i < 6; ++i) rb.Append(VideoFrame(0xF9, std::uint8_t(i), 3000, i));
        recording = rb.Finish();
        ASSERT_EQ(recording.size(), 5 * kBlockSize);
        recording.resize(5 * kBlockSize - 1000);  // a short last block
        test::WriteFileBytes(dir / "src.KSR", recording);
    }
    // The expected content of a clip: n bytes from the given offset, with zeros for those beyond
    // the end of the recording.
    Bytes Range(std::size_t from, std::size_t n) const {
        Bytes out(n, 0);
        for (std::size_t i = 0; i < n && from + i < recording.size(); ++i) out[i] = recording[from + i];
        return out;
    }
    test::TempDir dir;
    Bytes recording;
};

TEST(StreamSource, WordSwapOfAnyLengthInPlaceOrIntoAnotherBuffer) {
    // Covers nothing at all, odd lengths with a byte left without a partner, and lengths just
    // below, at and above 16.
    for (const std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 4096u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        Bytes in(n);
        // Neighbouring bytes differ by 7, so a pair that was not swapped cannot pass unnoticed.
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Bytes want = test::SwapWords(in);
        Bytes out(n, 0xEE);
        SwapWords(in.data(), out.data(), n);
        EXPECT_EQ(out, want);
        // In place comes last, because it overwrites the input that the first call needs.
        SwapWords(in.data(), in.data(), n);
        EXPECT_EQ(in, want);
    }
}

TEST_F(CopyBlockRangeTest, CopiesTheWholeBlocksCovering) {
    StreamSource s;
    ASSERT_TRUE(s.Open((dir / "src.KSR").string(), false));
    // 5000 lies in the block starting at 4096 and 9000 in the one ending at 12288, so the clip is
    // 8192 bytes. The next call ends exactly at 4096 and gets a single block, which shows that the
    // end is exclusive.
    ASSERT_TRUE(s.CopyBlockRange(5000, 9000, (dir / "clip.KSR").string()));
    EXPECT_EQ(test::ReadFileBytes(dir / "clip.KSR"), Range(4096, 8192));
    // An existing target is replaced.
    ASSERT_TRUE(s.CopyBlockRange(0, 4096, (dir / "clip.KSR").string()));
    EXPECT_EQ(test::ReadFileBytes(dir / "clip.KSR"), Range(0, 4096));
}

TEST_F(CopyBlockRangeTest, ShortLastBlockIsPaddedWithZeros) {
    StreamSource s;
    ASSERT_TRUE(s.Open((dir / "src.KSR").string(), false));
    // Here last is 19479, whose block starts at 16384. The clip is the 3096 bytes from there on
    // and 1000 zeros.
    const std::uint64_t last = s.GetSize() - 1;
    ASSERT_NE(s.GetSize() % kBlockSize, 0u);
    ASSERT_TRUE(s.CopyBlockRange(last - 10, last, (dir / "clip.KSR").string()));
    const Bytes clip = test::ReadFileBytes(dir / "clip.KSR");
    const std::size_t start = static_cast<std::size_t>(last & ~std::uint64_t{4095});
    EXPECT_EQ(clip, Range(start, kBlockSize));
    EXPECT_EQ(clip.back(), 0);
}

TEST_F(CopyBlockRangeTest, RefusesBadRangesAndTargets) {
    StreamSource s;
    const std::string clip = (dir / "clip.KSR").string();
    EXPECT_FALSE(s.CopyBlockRange(0, 100, clip));  // closed
    ASSERT_TRUE(s.Open((dir / "src.KSR").string(), false));
    const std::uint64_t size = s.GetSize();
    EXPECT_FALSE(s.CopyBlockRange(100, 100, clip));
    EXPECT_FALSE(s.CopyBlockRange(200, 100, clip));
    // The end must stay below the size: size - 1 is accepted in the test above, while size itself
    // is refused.
    EXPECT_FALSE(s.CopyBlockRange(0, size, clip));
    EXPECT_FALSE(s.CopyBlockRange(size, size + 1, clip));
    EXPECT_FALSE(s.CopyBlockRange(0, 100, (dir / "no" / "such" / "dir.KSR").string()));
    EXPECT_FALSE(std::filesystem::exists(clip));
    // The clip must not truncate its own source.
    EXPECT_FALSE(s.CopyBlockRange(0, 100, (dir / "src.KSR").string()));
    EXPECT_EQ(test::ReadFileBytes(dir / "src.KSR"), recording);
}

TEST_F(CopyBlockRangeTest, RefusesMoreThanOneGibibyte) {
    const auto big = dir / "big.KSR";
    {
        std::ofstream(big.string()).put('x');
    }
    // At 3 GiB the file is long enough for the range asked for, so only the limit on the length
    // can refuse it. Being sparse, it takes next to no disk space.
    std::filesystem::resize_file(big, 3ull << 30);  // sparse
    StreamSource s;
    ASSERT_TRUE(s.Open(big.string(), false));
    EXPECT_FALSE(s.CopyBlockRange(4096, 4096 + (1ull << 30) + 1, (dir / "clip.KSR").string()));
    EXPECT_FALSE(std::filesystem::exists(dir / "clip.KSR"));
}

TEST_F(CopyBlockRangeTest, WriteErrorRemovesThePartialTarget) {
    StreamSource s;
    ASSERT_TRUE(s.Open((dir / "src.KSR").string(), false));
    // A file size limit of two blocks makes the third block's write fail.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 2 * kBlockSize;
    // Writing past the limit sends SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write just returns an error that the copy can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit and the signal handler are restored,
    // since both apply to the whole test process.
    const bool copied = s.CopyBlockRange(0, 3 * kBlockSize + 1, (dir / "clip.KSR").string());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(std::filesystem::exists(dir / "clip.KSR"));
    // A device that is full is left in place.
    EXPECT_FALSE(s.CopyBlockRange(0, 100, "/dev/full"));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST_F(CopyBlockRangeTest, ClipOfADiskIsAnOrdinaryFile) {
    test::WriteFileBytes(dir / "disk.img", test::SwapWords(recording));
    StreamSource s;
    ASSERT_TRUE(s.Open((dir / "disk.img").string(), true));
    ASSERT_TRUE(s.CopyBlockRange(0, 9000, (dir / "clip.KSR").string()));
    // Compared with the unswapped recording, so the copy must have turned the bytes back into file
    // order. 9000 lies in the third block, hence three blocks.
    EXPECT_EQ(test::ReadFileBytes(dir / "clip.KSR"), Range(0, 3 * kBlockSize));
    // And it reads as a file with the disk's format.
    Reader r;
    ASSERT_TRUE(r.source.Open((dir / "clip.KSR").string(), false));
    r.source.SetFormatIndex(KS_ROOK);
    EXPECT_EQ(r.Forward(), VideoFrame(0xF9, 0, 3000, 0));
}

// A real block device: a loop device over an image, where the machine allows it.
TEST(StreamSource, LoopDeviceReadsAsADisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    test::TempDir dir;
    const Bytes a = VideoFrame(0xF9, 0x01, 7000, 3);
    Bytes plain = RecordingBuilder(Stamp()).Append(a).Append({0, 0, 1, 0xF8}).Finish();
    // Filled up to 64 KiB, a whole number of sectors, so the size of the device equals that of the
    // image.
    plain.resize(64 * 1024, 0);
    test::WriteFileBytes(dir / "disk.img", test::SwapWords(plain));
    const auto attach = test::RunCommand("losetup --find --show " + test::ShellQuote((dir / "disk.img").string()));
    if (attach.exitStatus != 0) GTEST_SKIP() << "losetup unavailable: " << attach.err;
    std::string device = attach.out;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();

    Reader r;
    // Everything is gathered first and checked after the detach, because a failed assertion
    // returns at once and would leave the loop device attached.
    const bool opened = r.source.Open(device, true);
    const std::uint64_t size = r.source.GetSize();
    const bool block = r.source.IsBlockDevice();
    r.source.SetFormatIndex(KS_ROOK);
    const Bytes got = opened ? r.Forward() : Bytes{};
    // Closed before the detach, so that the device is no longer in use by then.
    r.source.Close();
    test::RunCommand("losetup -d " + test::ShellQuote(device));

    ASSERT_TRUE(opened) << device;
    EXPECT_TRUE(block);
    EXPECT_EQ(size, 64u * 1024u);
    EXPECT_EQ(got, a);
}

}  // namespace
}  // namespace kestrel
