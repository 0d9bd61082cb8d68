#include "recording/recording_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/types.h"
#include "recording/block_time.h"
#include "recording/header_check.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ReadFileBytes;
using test::TempDir;

constexpr std::time_t kNow = 1700000000;  // 0x6553F100

// What a block written at `when` without the recorder's clock carries: this
// machine's wall clock then, as a recorder stamps its own (0x6553F100 under UTC).
DateTime WallClock(std::time_t when) {
    std::tm wall{};
    localtime_r(&when, &wall);
    return DateTime{std::uint16_t(wall.tm_year + 1900), std::uint16_t(wall.tm_mon + 1), std::uint16_t(wall.tm_wday),
                    std::uint16_t(wall.tm_mday),        std::uint16_t(wall.tm_hour),    std::uint16_t(wall.tm_min),
                    std::uint16_t(wall.tm_sec),         0};
}
Bytes Stamp(std::time_t when, bool bigEndian) {
    const std::uint32_t s = DateTimeToTimestamp(WallClock(when));
    if (bigEndian) return {std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8), std::uint8_t(s)};
    return {std::uint8_t(s), std::uint8_t(s >> 8), std::uint8_t(s >> 16), std::uint8_t(s >> 24)};
}
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A live frame: start code F8, header byte (key flag bit 7, quantiser bits 3-6),
// the sequence word, then content without zero bytes.
Bytes LiveFrame(bool key, std::uint16_t sequence, std::size_t length, std::uint8_t fill = 0x5A) {
    Bytes f(length, fill);
    f[0] = 0x00;
    f[1] = 0x00;
    f[2] = 0x01;
    f[3] = 0xF8;
    f[4] = std::uint8_t((key ? 0x80 : 0x00) | (5 << 3));
    f[5] = std::uint8_t(sequence >> 8);
    f[6] = std::uint8_t(sequence);
    return f;
}

// The frame as the writer stores it for the one-byte header layout.
Bytes Rewritten(Bytes f) {
    if (f[4] & 0x80) f[3] = 0xF9;
    f[4] = std::uint8_t(f[4] << 1);
    return f;
}

struct Unit {
    Bytes bytes;
    bool audio;
};

std::vector<Unit> ReadBack(const std::filesystem::path& path, int formatIndex) {
    StreamSource source;
    EXPECT_TRUE(source.Open(path.string(), false));
    source.SetFormatIndex(formatIndex);
    std::vector<Unit> units;
    Bytes buffer(kFrameBufferSize);
    test::ReadForwardToTheEnd(source, buffer.data(), [&](std::uint32_t n) {
        units.push_back({Bytes(buffer.begin(), buffer.begin() + n), source.IsAudio()});
    });
    return units;
}

bool HeaderValid(const Bytes& file, std::size_t block) {
    return file[block * 4096 + 7] == HeaderCheck(file.data() + block * 4096, 7);
}

void ConfigureLive(RecordingWriter& w, int formatIndex, int split = 4) {
    w.Configure(RecordingWriter::kLiveSource, formatIndex, split);
    w.SetClock([] { return kNow; });
}

TEST(RecordingWriter, TimestampLayoutPacksFramesAcrossBlocks) {
    TempDir dir;
    const auto path = dir / "live.KSR";
    RecordingWriter w;
    w.Configure(RecordingWriter::kLiveSource, KS_ROOK, 4);
    w.SetClock([] { return kNow; });
    ASSERT_TRUE(w.Open(path.string()));

    Bytes delta = LiveFrame(false, 99, 300);
    EXPECT_FALSE(w.WriteVideo(delta.data(), delta.size()));  // nothing before the first key frame
    EXPECT_FALSE(w.WriteAudio(Bytes(10, 0x11).data(), 10));
    EXPECT_EQ(w.TotalWritten(), 0u);

    Bytes key = LiveFrame(true, 100, 5000);
    const Bytes keyStored = Rewritten(key);
    ASSERT_TRUE(w.WriteVideo(key.data(), key.size()));
    EXPECT_EQ(key, keyStored);  // rewritten in place
    EXPECT_EQ(w.TotalWritten(), 8u + 4088u + 8u + 912u);
    Bytes next = LiveFrame(false, 101, 700, 0x6B);
    const Bytes nextStored = Rewritten(next);
    ASSERT_TRUE(w.WriteVideo(next.data(), next.size()));
    EXPECT_EQ(w.TotalWritten(), 5016u + 700u);  // continues block 1 at offset 920
    // Only block 0 is in the file yet, and no frame ends in it.
    EXPECT_EQ(w.VideoFramesStored(), 0u);
    EXPECT_EQ(w.BytesStored(), 4096u);
    const Bytes samples(500, 0x33);
    ASSERT_TRUE(w.WriteAudio(samples.data(), samples.size()));
    EXPECT_TRUE(w.Close());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.VideoFramesStored(), 2u);
    EXPECT_EQ(w.AudioFramesStored(), 1u);
    EXPECT_EQ(w.BytesStored(), 8192u);

    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 8192u);  // padded to the block boundary
    for (std::size_t b = 0; b < 2; ++b) {
        EXPECT_TRUE(HeaderValid(file, b));
        // Format index 6: time most significant first, channel mask 00 01.
        EXPECT_EQ(Bytes(file.begin() + long(b * 4096), file.begin() + long(b * 4096 + 6)),
                  Concat(Stamp(kNow, true), {0x00, 0x01}));
    }
    EXPECT_TRUE(std::equal(keyStored.begin(), keyStored.begin() + 4088, file.begin() + 8));
    EXPECT_TRUE(std::equal(nextStored.begin(), nextStored.end(), file.begin() + 4096 + 920));

    const auto units = ReadBack(path, KS_ROOK);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].bytes, keyStored);
    EXPECT_EQ(units[1].bytes, nextStored);
    EXPECT_TRUE(units[2].audio);
    EXPECT_EQ(units[2].bytes, samples);  // the reader's six skipped bytes are the start code and the head
}

TEST(RecordingWriter, PacingFollowsSequenceGaps) {
    TempDir dir;
    RecordingWriter w;
        ConfigureLive(w, KS_DOVE);
    ASSERT_TRUE(w.Open((dir / "p.KSR").string()));
    const struct {
        std::uint16_t sequence;
        int pacing;
    } steps[] = {{100, 100}, {101, 1}, {103, 2}, {103, 1}, {65535, 65432}, {0, 1}, {7, 7}};
    for (const auto& s : steps) {
        Bytes f = LiveFrame(true, s.sequence, 40);
        ASSERT_TRUE(w.WriteVideo(f.data(), f.size()));
        EXPECT_EQ(w.Pacing(), s.pacing) << s.sequence;
    }
    // Each block carries the pacing at the time it is started, 7 bits of it.
    Bytes big = LiveFrame(true, 9, 4100);
    ASSERT_TRUE(w.WriteVideo(big.data(), big.size()));
    w.Close();
    const Bytes file = ReadFileBytes(dir / "p.KSR");
    ASSERT_EQ(file.size(), 8192u);
    EXPECT_EQ(file[6], 100 & 0x7F);
    EXPECT_EQ(file[4096 + 6], 2);
    // Format index 3 uses the little-endian order for time and mask.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), Concat(Stamp(kNow, false), {0x01, 0x00}));
    EXPECT_TRUE(HeaderValid(file, 0));
    EXPECT_TRUE(HeaderValid(file, 1));
}

TEST(RecordingWriter, LiveHeaderRewriteByFormatAndSplit) {
    TempDir dir;
    const struct {
        int format;
        int split;
        std::uint8_t code, byte4, byte5;
    } cases[] = {
        {KS_ROOK, 4, 0xF9, 0x50, 0x12},   // key flag into the start code, quantiser up one bit
        {KS_TERN, 4, 0xF9, 0x50, 0x12},
        {KS_LARK, 4, 0xF8, 0xA8, 0x12},   // the live layout itself: unchanged
        {KS_WREN, 4, 0xF8, 0xA8, 0x12},
        {KS_ROOK, 16, 0xF9, 0x50, 0x02},  // split 16 masks bytes 4 and 5
    };
    for (const auto& c : cases) {
        RecordingWriter w;
        ConfigureLive(w, c.format, c.split);
        ASSERT_TRUE(w.Open((dir / "r.KSR").string()));
        Bytes f = LiveFrame(true, 0x1234, 20);
        ASSERT_TRUE(w.WriteVideo(f.data(), f.size()));
        EXPECT_EQ(f[3], c.code) << c.format << "/" << c.split;
        EXPECT_EQ(f[4], c.byte4) << c.format << "/" << c.split;
        EXPECT_EQ(f[5], c.byte5) << c.format << "/" << c.split;
        w.Close();
    }
    RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
    ASSERT_TRUE(w.Open((dir / "s.KSR").string()));
    Bytes tooShort = {0x00, 0x00, 0x01, 0xF8, 0x80, 0x00};
    EXPECT_FALSE(w.WriteVideo(tooShort.data(), tooShort.size()));
    EXPECT_EQ(tooShort, (Bytes{0x00, 0x00, 0x01, 0xF8, 0x80, 0x00}));
}

// What the stream told of the channel and the recorder's clock is what the
// recording holds: in the frames' channel field, the block headers' time and
// channel mask, and the audio frames' code. Without it: channel 0 (whatever
// the live header's unread bits hold) and the writer's clock.
TEST(RecordingWriter, LiveRecordingKeepsTheStreamsChannelAndTime) {
    TempDir dir;
    FrameOrigin told;
    told.channel = 2;
    told.hasTime = true;
    told.time = DateTime{2026, 1, 5, 2, 3, 4, 5, 0};
    const DateTime here = WallClock(kNow);  // as read back
    const struct {
        int format;
        FrameOrigin origin;
        int channel;  // read back
        DateTime time;
        int audioChannel;  // -1: not looked at
    } cases[] = {
        {KS_ROOK, told, 2, told.time, 2},
        {KS_TERN, told, 2, told.time, 2},
        {KS_WREN, told, 2, told.time, -1},  // calendar audio blocks have no channel
        {KS_ROOK, FrameOrigin{}, 0, here, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " channel " << c.origin.channel);
        const auto path = dir / "r.KSR";
        RecordingWriter w;
        ConfigureLive(w, c.format);
        ASSERT_TRUE(w.Open(path.string()));
        for (int i = 0; i < 3; ++i) {
            Bytes f = LiveFrame(i == 0, std::uint16_t(i), 3000);
            f[4] |= 0x05;  // bits the live layout does not read
            ASSERT_TRUE(w.WriteVideo(f.data(), f.size(), c.origin));
            const Bytes samples(2500, 0x33);
            ASSERT_TRUE(w.WriteAudio(samples.data(), samples.size()));
        }
        ASSERT_TRUE(w.Close());

        StreamSource source;
        ASSERT_TRUE(source.Open(path.string(), false));
        source.SetFormatIndex(c.format);
        int video = 0, audio = 0;
        Bytes buffer(kFrameBufferSize);
        test::ReadForwardToTheEnd(source, buffer.data(), [&](std::uint32_t) {
            const DateTime t = source.BlockTime();
            EXPECT_EQ(FormatDateTime(t), FormatDateTime(c.time));
            if (source.IsAudio()) {
                ++audio;
                if (c.audioChannel >= 0) {
                    EXPECT_EQ(source.Channel(), c.audioChannel);
                }
                return;
            }
            ++video;
            EXPECT_EQ(source.Channel(), c.channel);
            EXPECT_EQ(source.ChannelMask(), 1u << c.channel);
        });
        EXPECT_EQ(video, 3);
        EXPECT_GT(audio, 0);
    }
}

// An audio frame that begins in the last bytes of a block continues in the next
// block behind its header, start code and head included.
TEST(RecordingWriter, AudioFrameAcrossABlockBoundaryReadsBack) {
    TempDir dir;
    for (std::size_t keyLength : {4084u, 4086u, 4087u, 4088u}) {
        SCOPED_TRACE(keyLength);
        const auto path = dir / "a.KSR";
        RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
        ASSERT_TRUE(w.Open(path.string()));
        Bytes key = LiveFrame(true, 1, keyLength);
        const Bytes keyStored = Rewritten(key);
        ASSERT_TRUE(w.WriteVideo(key.data(), key.size()));
        Bytes samples(300);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t(0x80 | i);
        ASSERT_TRUE(w.WriteAudio(samples.data(), samples.size()));
        w.Close();
        const Bytes file = ReadFileBytes(path);
        ASSERT_EQ(file.size() % 4096, 0u);
        for (std::size_t b = 0; b < file.size() / 4096; ++b) EXPECT_TRUE(HeaderValid(file, b)) << b;
        const auto units = ReadBack(path, KS_ROOK);
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].bytes, keyStored);
        EXPECT_TRUE(units[1].audio);
        EXPECT_EQ(units[1].bytes, samples);
    }
}

TEST(RecordingWriter, CalendarLayoutStagesWholeBlocks) {
    TempDir dir;
    const auto path = dir / "cal.KSR";
    RecordingWriter w;
        ConfigureLive(w, KS_WREN);
    ASSERT_TRUE(w.Open(path.string()));
    Bytes a = LiveFrame(true, 1, 3000, 0x21);
    Bytes b = LiveFrame(false, 2, 3000, 0x22);
    ASSERT_TRUE(w.WriteVideo(a.data(), a.size()));
    ASSERT_TRUE(w.WriteVideo(b.data(), b.size()));
    EXPECT_EQ(ReadFileBytes(path).size(), 4096u);  // one block; 1912 bytes wait
    EXPECT_EQ(w.VideoFramesStored(), 1u);            // the first frame ends in it
    const Bytes samples(5000, 0x44);
    ASSERT_TRUE(w.WriteAudio(samples.data(), samples.size()));
    EXPECT_EQ(w.AudioFramesStored(), 0u);
    Bytes tooBig = LiveFrame(true, 3, 131072);
    EXPECT_FALSE(w.WriteVideo(tooBig.data(), tooBig.size()));  // would overflow the staging buffer
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(w.VideoFramesStored(), 2u);
    EXPECT_EQ(w.AudioFramesStored(), 1u);
    EXPECT_EQ(w.BytesStored(), 4u * 4096u);

    const Bytes file = ReadFileBytes(path);
    // Video block, audio block, then on closing the staged video and the staged audio.
    ASSERT_EQ(file.size(), 4u * 4096u);
    std::tm local{};
    const std::time_t now = kNow;
    localtime_r(&now, &local);
    EXPECT_EQ(file[0], local.tm_year + 1900 - 2000);
    EXPECT_EQ(file[1], local.tm_mon + 1);
    EXPECT_EQ(file[2], local.tm_mday);
    EXPECT_EQ(file[3], local.tm_hour);
    EXPECT_EQ(file[7], 1);
    EXPECT_EQ(file[4096 + 1], (local.tm_mon + 1) | 0x80);  // audio block flag

    const auto units = ReadBack(path, KS_WREN);
    std::vector<Bytes> video;
    Bytes audio;
    for (const auto& u : units) {
        if (u.audio) audio.insert(audio.end(), u.bytes.begin(), u.bytes.end());
        else video.push_back(u.bytes);
    }
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0], a);
    EXPECT_EQ(video[1], b);
    ASSERT_EQ(audio.size(), 2u * 4088u);  // audio blocks are handed out whole, the last padded with zeros
    EXPECT_EQ(Bytes(audio.begin(), audio.begin() + 5000), samples);
    EXPECT_EQ(Bytes(audio.begin() + 5000, audio.end()), Bytes(2 * 4088 - 5000, 0));
}

TEST(RecordingWriter, OpenAndCloseRules) {
    TempDir dir;
    RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
    EXPECT_FALSE(w.Open((dir / "missing" / "x.KSR").string()));
    EXPECT_FALSE(w.IsOpen());
    Bytes key = LiveFrame(true, 1, 50);
    EXPECT_FALSE(w.WriteVideo(key.data(), key.size()));

    ASSERT_TRUE(w.Open((dir / "one.KSR").string()));
    EXPECT_TRUE(w.Open((dir / "two.KSR").string()));  // already open: unchanged
    EXPECT_FALSE(std::filesystem::exists(dir / "two.KSR"));
    EXPECT_FALSE(w.Discarded());
    EXPECT_TRUE(w.Close());
    // A recording that never saw a key frame is no recording: its file goes.
    EXPECT_FALSE(std::filesystem::exists(dir / "one.KSR"));
    EXPECT_TRUE(w.Discarded());
    EXPECT_EQ(w.Path(), (dir / "one.KSR").string());

    // Delta frames and sound before any key frame: the same. One picture keeps the file.
    for (const bool withKey : {false, true}) {
        ASSERT_TRUE(w.Open((dir / "three.KSR").string()));
        EXPECT_FALSE(w.Discarded());
        Bytes delta = LiveFrame(false, 5, 60);
        w.WriteVideo(delta.data(), delta.size());
        w.WriteAudio(Bytes(100, 0x33).data(), 100);
        Bytes frame = LiveFrame(withKey, 6, 60);
        w.WriteVideo(frame.data(), frame.size());
        EXPECT_TRUE(w.Close());
        EXPECT_EQ(std::filesystem::exists(dir / "three.KSR"), withKey) << withKey;
        EXPECT_EQ(w.Discarded(), !withKey) << withKey;
    }
}

TEST(RecordingWriter, FullDeviceStopsTheRecording) {
    RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
    ASSERT_TRUE(w.Open("/dev/full"));
    Bytes key = LiveFrame(true, 1, 9000);
    EXPECT_FALSE(w.WriteVideo(key.data(), key.size()));
    EXPECT_FALSE(w.IsOpen());
    EXPECT_TRUE(w.WriteFailed());
    EXPECT_EQ(w.LastError(), std::string("cannot write /dev/full: ") + std::strerror(ENOSPC));
    Bytes more = LiveFrame(true, 2, 100);
    EXPECT_FALSE(w.WriteVideo(more.data(), more.size()));
    EXPECT_FALSE(w.Close());  // the failure stays the answer until the next Open

    // Frames that fit in the block being filled reach the device only at the close: it fails.
    ASSERT_TRUE(w.Open("/dev/full"));
    EXPECT_FALSE(w.WriteFailed());
    Bytes small = LiveFrame(true, 3, 100);
    EXPECT_TRUE(w.WriteVideo(small.data(), small.size()));
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(w.WriteFailed());
    EXPECT_EQ(w.LastError(), std::string("cannot write /dev/full: ") + std::strerror(ENOSPC));
    EXPECT_EQ(w.VideoFramesStored(), 0u);
    EXPECT_EQ(w.BytesStored(), 0u);
    // A device is never removed, even when it got no picture.
    EXPECT_FALSE(w.Discarded());
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// A file-size limit in a child process stands in for a disk that fills up.
TEST(RecordingWriter, WriteErrorKeepsTheWholeBlocksWritten) {
    TempDir dir;
    const auto path = dir / "limited.KSR";
    std::vector<Bytes> stored;
    for (int i = 0; i < 8; ++i) stored.push_back(Rewritten(LiveFrame(i == 0, std::uint16_t(i), 2500, 0x30 + i)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{3 * 4096 + 1000, 3 * 4096 + 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
        if (!w.Open(path.string())) _exit(10);
        int accepted = 0;
        for (int i = 0; i < 8; ++i) {
            Bytes f = LiveFrame(i == 0, std::uint16_t(i), 2500, std::uint8_t(0x30 + i));
            if (w.WriteVideo(f.data(), f.size())) ++accepted;
        }
        const bool closed = w.Close();
        // Whole blocks are written as they fill: the fourth fails during frame 6.
        if (closed || !w.WriteFailed() || w.IsOpen() || accepted != 6) _exit(11);
        // The file keeps the three blocks, with the four frames that end in them.
        _exit(w.BytesStored() == 3 * 4096 && w.VideoFramesStored() == 4 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(ReadFileBytes(path).size(), 3u * 4096u);
    // Frames 0 to 3 fill 10000 of the 12264 payload bytes; the reader gets every frame ended by a start code.
    const auto units = ReadBack(path, KS_ROOK);
    ASSERT_EQ(units.size(), 4u);
    for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].bytes, stored[i]) << i;
}

// A write error before the first picture was whole leaves no file behind:
// the block that reached the disk holds only the start of a picture.
TEST(RecordingWriter, WriteErrorBeforeAWholePictureRemovesTheFile) {
    TempDir dir;
    const auto path = dir / "limited.KSR";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096 + 1000, 4096 + 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        RecordingWriter w;
        ConfigureLive(w, KS_ROOK);
        if (!w.Open(path.string())) _exit(10);
        Bytes key = LiveFrame(true, 1, 9000);
        if (w.WriteVideo(key.data(), key.size()) || !w.WriteFailed()) _exit(11);
        _exit(w.Discarded() && w.VideoFramesStored() == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LocalRecordingName, NameAndPath) {
    const std::time_t when = 1700000000;
    const std::string name = LocalRecordingFileName(when);
    std::tm local{};
    localtime_r(&when, &local);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%04d%02d%02d-%02d%02d%02d.KSR", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(name, expected);

    EXPECT_EQ(LocalRecordingPath("/home/u/Rec", "n.KSR"), "/home/u/Rec/n.KSR");
    EXPECT_EQ(LocalRecordingPath("/home/u/Rec/", "n.KSR"), "/home/u/Rec/n.KSR");
    EXPECT_EQ(LocalRecordingPath("", "n.KSR"), "n.KSR");
    EXPECT_EQ(LocalRecordingPath("/", "n.KSR"), "n.KSR");
    EXPECT_EQ(LocalRecordingPath("ab", "n.KSR"), "ab/n.KSR");
}

}  // namespace
}  // namespace kestrel
