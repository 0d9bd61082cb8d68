/*
 * Drives the two AVI writers against real files in a temporary folder and reads the results back
 * through the probe helpers, so the checks rest on what a decoder sees as well as on return codes.
 * Both writers take bottom-up 24-bit frames from TestFrame, while decoded frames come back
 * top-down and are compared after FlipRows. AviWriter sets up file and streams in one Open and
 * answers with codes; ChannelAviWriter splits this into Open and CreateStreams and answers with
 * true or false. Its compressor comes from process-wide options, so the tests that change them put
 * the uncompressed setting back before they end.
 */
#include "export/avi_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/message.h"
#include "export/channel_avi_writer.h"
#include "export/compressor.h"
#include "export/probe_support.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A smooth bottom-up 24-bit test frame whose rows and columns all differ.
std::vector<std::uint8_t> TestFrame(int w, int h, int seed) {
    // Rows are packed without padding. That matches the 24-bit DIB layout as long as a row is a
    // multiple of 4 bytes, as with 64 * 3 = 192.
    std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &f[(static_cast<std::size_t>(y) * w + x) * 3];
            // At 64 by 48 pixels and with the seeds used here no channel wraps: this one reaches
            // at most 40 + 126 + 9 = 175. Wider frames wrap at 256, which the casts allow.
            p[0] = static_cast<std::uint8_t>(40 + x * 2 + seed);
            p[1] = static_cast<std::uint8_t>(60 + y * 3);
            p[2] = static_cast<std::uint8_t>(200 - x - y);
        }
    }
    return f;
}

// Collects the messages shown while it is in scope. The handler holds a pointer to this object, so
// the old handler must be back before the object goes, which the destructor sees to.
struct MessageCapture {
    MessageCapture() {
        previous = SetMessageHandler([this](const std::string& t) { messages.push_back(t); });
    }
    ~MessageCapture() { SetMessageHandler(previous); }
    std::vector<std::string> messages;
    MessageHandler previous;
};

// Each refusal has its own code, and none of them may leave the writer open.
TEST(AviWriter, RefusesWritesAndBadOpensWithTheirCodes) {
    TempDir dir;
    AviWriter writer;
    const auto frame = TestFrame(64, 32, 0);
    // The data pointer is valid here, so the code can come only from the writer's state and not
    // from missing data.
    EXPECT_EQ(writer.WriteVideoFrame(frame.data(), true), kAviNotOpen);
    EXPECT_EQ(writer.WriteAudio(frame.data(), 16), kAviNotOpen);
    EXPECT_EQ(writer.Open("", 24, 64, 32, nullptr, 15), kAviEmptyPath);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);
    const fs::path path = dir / "bad.avi";
    EXPECT_EQ(writer.Open(path, 24, 0, 32, nullptr, 15), kAviBadSize);
    EXPECT_EQ(writer.Open(path, 24, 64, -1, nullptr, 15), kAviBadSize);
    // A depth of 0 counts as a bad size. A depth of 16 is refused later, as a format, with another
    // code and a message.
    EXPECT_EQ(writer.Open(path, 0, 64, 32, nullptr, 15), kAviBadSize);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);
    EXPECT_FALSE(fs::exists(path));
    // The size is fine this time, but the parent folder does not exist, so the file cannot be
    // created.
    EXPECT_EQ(writer.Open((dir / "missing" / "x.avi").string(), 24, 64, 32, nullptr, 15), kAviCreateFailed);
    // After failed opens the writer is still idle.
    EXPECT_EQ(writer.WriteVideoFrame(frame.data(), true), kAviNotOpen);
    // Closing an idle writer is no error, so callers may close without asking for the state first.
    EXPECT_EQ(writer.Close(), kAviOk);
}

TEST(AviWriter, WritesEveryFrameAsKeyFrameAndReadsBack) {
    TempDir dir;
    const fs::path path = dir / "two.avi";
    AviWriter writer;
    ASSERT_EQ(writer.Open(path, 24, 64, 32, nullptr, 15), kAviOk);
    EXPECT_EQ(writer.GetState(), AviWriter::kOpen);
    const auto first = TestFrame(64, 32, 0);
    const auto second = TestFrame(64, 32, 9);
    EXPECT_EQ(writer.WriteVideoFrame(first.data(), false), kAviOk);
    // A null frame is turned down without taking a number: the index below is 2 after three calls.
    EXPECT_EQ(writer.WriteVideoFrame(nullptr, true), kAviNoData);
    EXPECT_EQ(writer.WriteVideoFrame(second.data(), true), kAviOk);
    EXPECT_EQ(writer.GetVideoIndex(), 2);
    EXPECT_EQ(writer.Close(), kAviOk);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);

    const auto streams = test::ProbeStreams(path);
    // The audio stream is there although no audio was written and no format was set; it then
    // defaults to A-law.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "rawvideo");
    EXPECT_EQ(streams[0].at("width"), "64");
    EXPECT_EQ(streams[0].at("height"), "32");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "15/1");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "2");
    EXPECT_EQ(streams[1].at("codec_name"), "pcm_alaw");
    // One letter for each video packet. The first frame was passed with false as its key flag and
    // still comes back as a key frame.
    EXPECT_EQ(test::VideoPacketFlags(path), "KK");
    // The rows went in bottom-up; the decoder hands them back top-down.
    EXPECT_EQ(test::DecodeVideoFrame(path, 0), test::FlipRows(first.data(), 64, 32));
    // The second frame's seed shifts its first colour byte by 9, so frames stored twice or in the
    // wrong order would fail here.
    EXPECT_EQ(test::DecodeVideoFrame(path, 1), test::FlipRows(second.data(), 64, 32));
}

// What decides is the number of video frames: the 320 bytes of audio written below do not save the
// file.
TEST(AviWriter, FileWithoutVideoFramesIsRemovedOnClose) {
    TempDir dir;
    const fs::path path = dir / "empty.avi";
    AviWriter writer;
    ASSERT_EQ(writer.Open(path, 24, 64, 32, nullptr, 15), kAviOk);
    // The file is on disk from Open on, so its absence after Close means that it was deleted.
    EXPECT_TRUE(fs::exists(path));
    const std::vector<std::uint8_t> audio(320, 0xD5);
    EXPECT_EQ(writer.WriteAudio(audio.data(), 320), kAviOk);
    EXPECT_EQ(writer.Close(), kAviOk);
    EXPECT_FALSE(fs::exists(path));
}

TEST(AviWriter, CancelledCompressorChoiceLeavesNoFile) {
    TempDir dir;
    const fs::path path = dir / "cancel.avi";
    AviWriter writer;
    int asked = 0;
    // The chooser runs inside Open. Its false result ends the Open with kAviCancelled, before any
    // file is left behind.
    writer.SetCompressorChooser([&](CompressorOptions&) {
        ++asked;
        return false;
    });
    EXPECT_EQ(writer.Open(path, 24, 64, 32, nullptr, 15), kAviCancelled);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);
    EXPECT_FALSE(fs::exists(path));
    const auto frame = TestFrame(64, 32, 0);
    EXPECT_EQ(writer.WriteVideoFrame(frame.data(), true), kAviNotOpen);
}

// Runs one short file for each audio code and compares both the stream's description and the
// stored bytes.
TEST(AviWriter, AudioFormatFollowsTheConfiguredCode) {
    struct Case {
        int code;
        std::uint32_t bytes;
        std::int64_t samples;    // audio position after the packet
        const char* codec;       // as ffprobe names it
        std::size_t storedBytes;
    };
    // Samples are bytes divided by the sample size, so 640 bytes of 16-bit audio give 320. Several
    // codes share one description: signed 8-bit, mu-law and the unknown code 0 are all labelled
    // pcm_u8.
    const Case cases[] = {
        {KS_ALAW, 320, 320, "pcm_alaw", 320},
        {KS_SPCM16, 640, 320, "pcm_s16le", 640},
        {KS_UPCM16, 640, 320, "pcm_s16le", 640},
        // Whole samples only: the odd byte of 16-bit audio is not stored.
        {KS_SPCM16, 641, 320, "pcm_s16le", 640},
        {KS_UPCM8, 100, 100, "pcm_u8", 100},
        {KS_SPCM8, 100, 100, "pcm_u8", 100},
        {KS_MLAW, 100, 100, "pcm_u8", 100},
        {0, 100, 100, "pcm_u8", 100},
    };
    TempDir dir;
    const auto frame = TestFrame(64, 32, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("audio code " + std::to_string(c.code) + ", " + std::to_string(c.bytes) + " bytes");
        // The byte count is part of the name because KS_SPCM16 occurs twice, and each case needs
        // its own file.
        const fs::path path = dir / ("audio" + std::to_string(c.code) + "-" + std::to_string(c.bytes) + ".avi");
        std::vector<std::uint8_t> audio(c.bytes);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
        AviWriter writer;
        writer.SetAudioFormat(c.code, 16000);
        ASSERT_EQ(writer.Open(path, 24, 64, 32, nullptr, 15), kAviOk);
        // Without a video frame Close would remove the file and leave nothing to probe.
        ASSERT_EQ(writer.WriteVideoFrame(frame.data(), true), kAviOk);
        ASSERT_EQ(writer.WriteAudio(audio.data(), c.bytes), kAviOk);
        EXPECT_EQ(writer.GetAudioPosition(), c.samples);
        ASSERT_EQ(writer.Close(), kAviOk);
        const auto streams = test::ProbeStreams(path);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[1].at("codec_name"), c.codec);
        EXPECT_EQ(streams[1].at("sample_rate"), "16000");
        EXPECT_EQ(streams[1].at("channels"), "1");
        const auto stored = test::ExtractAudio(path);
        // The stored bytes are a plain prefix of the input, so the code changes the label but not
        // the data. For 641 bytes the prefix is 640 long.
        EXPECT_EQ(stored, std::vector<std::uint8_t>(audio.begin(), audio.begin() + c.storedBytes));
    }
}

// A refused format leaves no file behind and tells the user with one message for each attempt.
TEST(AviWriter, RefusedFrameFormatShowsInvalidCodec) {
    TempDir dir;
    MessageCapture capture;
    AviWriter writer;
    const fs::path path = dir / "refused.avi";
    // Only 24-bit frames can be stored.
    EXPECT_EQ(writer.Open(path, 16, 64, 32, nullptr, 15), kAviFormatRefused);
    // A header that describes another frame size than the frames given.
    DibHeader other = MakeDib24Header(64, 64);
    // The header says 64 by 64 while the arguments say 64 by 32, so the two must agree before a
    // file is opened.
    EXPECT_EQ(writer.Open(path, 24, 64, 32, &other, 15), kAviFormatRefused);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(capture.messages, (std::vector<std::string>{"Invalid codec!", "Invalid codec!"}));
    // The encoder may be absent from a build; the rest of the test does not depend on it.
    if (const CompressorInfo* h264 = FindCompressorByName("h264")) {
        // 4:2:0 encoders cannot take frames of odd size.
        writer.SetCompressorChooser([&](CompressorOptions& o) {
            o.handler = h264->handler;
            return true;
        });
        EXPECT_EQ(writer.Open(path, 24, 65, 33, nullptr, 15), kAviFormatRefused);
        // The capture is still installed, so this refusal adds the third message to the two above.
        EXPECT_EQ(capture.messages.size(), 3u);
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(AviWriter, ReopeningCompletesThePreviousFile) {
    TempDir dir;
    AviWriter writer;
    const auto frame = TestFrame(64, 32, 3);
    ASSERT_EQ(writer.Open(dir / "a.avi", 24, 64, 32, nullptr, 10), kAviOk);
    ASSERT_EQ(writer.WriteVideoFrame(frame.data(), true), kAviOk);
    // Opening while a file is open closes the first one. Its frame count must be complete on disk,
    // and the index starts again at 0 for the new file.
    ASSERT_EQ(writer.Open(dir / "b.avi", 24, 64, 32, nullptr, 10), kAviOk);
    EXPECT_EQ(writer.GetVideoIndex(), 0);
    const auto a = test::ProbeStreams(dir / "a.avi");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].at("nb_read_frames"), "1");
    EXPECT_EQ(writer.Close(), kAviOk);
    // The second file received no frame, so the usual removal on Close applies to it.
    EXPECT_FALSE(fs::exists(dir / "b.avi"));
}

// One thread writes without pause while another closes. The file must hold exactly the frames
// whose write returned kAviOk.
TEST(AviWriter, CloseDuringWritesKeepsTheFileConsistent) {
    TempDir dir;
    const fs::path path = dir / "race.avi";
    AviWriter writer;
    ASSERT_EQ(writer.Open(path, 24, 64, 32, nullptr, 25), kAviOk);
    const auto frame = TestFrame(64, 32, 1);
    std::atomic<int> written{0};
    std::atomic<bool> unexpected{false};
    // The feeder stops only on kAviNotOpen. While Close is under way it may be told kAviClosing or
    // kAviWriteBusy, and it simply tries again; any other code is noted for the main thread to
    // check after the join.
    std::thread feeder([&] {
        for (;;) {
            const int r = writer.WriteVideoFrame(frame.data(), true);
            if (r == kAviOk) ++written;
            else if (r == kAviNotOpen) return;  // closed
            else if (r != kAviClosing && r != kAviWriteBusy) unexpected = true;
        }
    });
    while (written.load() < 5) std::this_thread::yield();
    // At least five frames are stored by now, so Close has a file to keep rather than remove.
    EXPECT_EQ(writer.Close(), kAviOk);
    feeder.join();
    EXPECT_FALSE(unexpected.load());
    const auto streams = test::ProbeStreams(path);
    ASSERT_FALSE(streams.empty());
    // A frame reported as written but lost, or stored although its write was refused, would make
    // these two counts differ.
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(written.load()));
}

// Rate and scale are given as a fraction, so frame rates that are not whole numbers survive into
// the file.
TEST(ChannelAviWriter, WritesTheGivenRateScaleAndAudio) {
    TempDir dir;
    const fs::path path = dir / "ch.avi";
    ChannelAviWriter writer;
    ASSERT_TRUE(writer.Open(path));
    const DibHeader header = MakeDib24Header(64, 32);
    const WaveFormat alaw = ExportAudioFormatFor(KS_ALAW, 16000).format;
    ASSERT_TRUE(writer.CreateStreams(450000, 60000, &header, &alaw));
    EXPECT_TRUE(writer.IsOpen());
    for (int i = 0; i < 3; ++i) {
        const auto frame = TestFrame(64, 32, i);
        EXPECT_TRUE(writer.WriteVideo(i, frame.data()));
    }
    std::vector<std::uint8_t> audio(320);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(writer.WriteAudio(audio.data(), 320));
    EXPECT_TRUE(writer.WriteAudio(audio.data(), 320));
    // A-law takes one byte for each sample, so two packets of 320 bytes move the position to 640.
    EXPECT_EQ(writer.AudioPosition(), 640);
    EXPECT_TRUE(writer.Close());
    EXPECT_FALSE(writer.IsOpen());

    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("r_frame_rate"), "15/2");  // 450000 / 60000 = 7.5 frames per second
    EXPECT_EQ(streams[0].at("nb_read_frames"), "3");
    EXPECT_EQ(streams[1].at("codec_name"), "pcm_alaw");
    // The tag is the wave format number stored in the stream header; 6 is the one for A-law.
    EXPECT_EQ(streams[1].at("codec_tag"), "0x0006");
    EXPECT_EQ(test::ExtractAudio(path).size(), 640u);
}

TEST(ChannelAviWriter, RefusedAudioFormatRefusesAllWrites) {
    TempDir dir;
    ChannelAviWriter writer;
    ASSERT_TRUE(writer.Open(dir / "refused.avi"));
    const DibHeader header = MakeDib24Header(64, 32);
    WaveFormat odd = ExportAudioFormatFor(KS_ALAW, 16000).format;
    odd.formatTag = 0x55;  // not a raw sample format
    // CreateStreams still returns true for a refused audio format. The refusal shows in Failed and
    // in the writes that follow, so the return value alone does not tell a caller that the streams
    // are usable.
    EXPECT_TRUE(writer.CreateStreams(30, 1, &header, &odd));
    EXPECT_TRUE(writer.Failed());
    const auto frame = TestFrame(64, 32, 0);
    // The video format was fine, but a refused audio format blocks pictures as well.
    EXPECT_FALSE(writer.WriteVideo(0, frame.data()));
    EXPECT_FALSE(writer.WriteAudio(frame.data(), 100));
}

TEST(ChannelAviWriter, WithoutAudioThereIsNoAudioStream) {
    TempDir dir;
    const fs::path path = dir / "video.avi";
    ChannelAviWriter writer;
    ASSERT_TRUE(writer.Open(path));
    const DibHeader header = MakeDib24Header(64, 32);
    ASSERT_TRUE(writer.CreateStreams(30, 1, &header, nullptr));
    const auto frame = TestFrame(64, 32, 0);
    // Audio for a file without an audio stream counts as success, so a caller need not treat
    // silent recordings differently.
    EXPECT_TRUE(writer.WriteAudio(frame.data(), 100));  // ignored
    EXPECT_TRUE(writer.WriteVideo(0, frame.data()));
    EXPECT_TRUE(writer.Close());
    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_type"), "video");
}

TEST(ChannelAviWriter, OpenOfAnUncreatableFileFails) {
    TempDir dir;
    ChannelAviWriter writer;
    EXPECT_FALSE(writer.Open(dir / "no" / "such" / "dir.avi"));
    // A failed Open sets the same failure flag as a refused format, and the writer does not count
    // as open.
    EXPECT_TRUE(writer.Failed());
    EXPECT_FALSE(writer.IsOpen());
}

TEST(ChannelAviWriter, CompressorChoiceAndName) {
    // A leftover choice in the shared options. Constructing a writer must reset it, which the
    // temporary writer on the next line shows.
    GlobalCompressorOptions().handler = MakeFourCC('M', 'J', 'P', 'G');
    { ChannelAviWriter resets; }
    EXPECT_EQ(GlobalCompressorOptions(), CompressorOptions::Uncompressed());
    EXPECT_EQ(GlobalCompressorOptions().quality, 0xFFFFFFFFu);
    EXPECT_EQ(GlobalCompressorOptions().keyFrameEvery, 1u);
    EXPECT_EQ(ChannelAviWriter::CompressorName(), "");

    // The chooser changes the options and then cancels. The change is dropped and the options end
    // as Cleared, which differs from the Uncompressed default they had before.
    EXPECT_FALSE(ChannelAviWriter::ChooseCompressor([](CompressorOptions& o) {
        o.handler = MakeFourCC('M', 'J', 'P', 'G');
        return false;
    }));
    EXPECT_EQ(GlobalCompressorOptions(), CompressorOptions::Cleared());
    EXPECT_EQ(ChannelAviWriter::CompressorName(), "");
    // A missing chooser is treated like a cancelled choice.
    EXPECT_FALSE(ChannelAviWriter::ChooseCompressor(nullptr));

    ASSERT_NE(FindCompressorByName("mjpeg"), nullptr);
    // The chooser fills in the whole set first, because the cancelled choice above left cleared
    // options behind.
    EXPECT_TRUE(ChannelAviWriter::ChooseCompressor([](CompressorOptions& o) {
        o = CompressorOptions::Uncompressed();
        o.handler = MakeFourCC('M', 'J', 'P', 'G');
        return true;
    }));
    EXPECT_EQ(ChannelAviWriter::CompressorName(), "Motion JPEG");
    // The options outlive this test, so later tests in the same process would otherwise record as
    // Motion JPEG.
    GlobalCompressorOptions() = CompressorOptions::Uncompressed();
}

TEST(ChannelAviWriter, EveryOfferedCompressorWritesReadableFrames) {
    const auto& list = AvailableCompressors();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().handler, kHandlerUncompressed);
    // Lossless choices get a limit of 0, lossy ones a limit of 6 steps out of 255.
    const std::map<std::string, std::pair<std::string, int>> expected = {
        // codec as ffprobe names it, largest mean difference per byte allowed
        {"uncompressed", {"rawvideo", 0}}, {"mjpeg", {"mjpeg", 6}}, {"ffv1", {"ffv1", 0}},
        {"mpeg4", {"mpeg4", 6}},           {"h264", {"h264", 6}},
    };
    TempDir dir;
    // Both sides are even, as 4:2:0 encoders require.
    const int w = 64, h = 48;
    for (const CompressorInfo& c : list) {
        SCOPED_TRACE(c.name);
        // A compressor added to the list must get an entry in the table above, or the test stops
        // here.
        ASSERT_TRUE(expected.count(c.name));
        const fs::path path = dir / (c.name + ".avi");
        {
            ChannelAviWriter writer;
            // This must come after the writer is constructed, since the constructor resets the
            // shared options, and before the streams are created from them.
            GlobalCompressorOptions().handler = c.handler;
            ASSERT_TRUE(writer.Open(path));
            const DibHeader header = MakeDib24Header(w, h);
            ASSERT_TRUE(writer.CreateStreams(25, 1, &header, nullptr));
            for (int i = 0; i < 3; ++i) {
                const auto frame = TestFrame(w, h, i * 4);
                ASSERT_TRUE(writer.WriteVideo(i, frame.data()));
            }
            ASSERT_TRUE(writer.Close());
        }
        const auto streams = test::ProbeStreams(path);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].at("codec_name"), expected.at(c.name).first);
        EXPECT_EQ(streams[0].at("width"), std::to_string(w));
        EXPECT_EQ(streams[0].at("height"), std::to_string(h));
        EXPECT_EQ(streams[0].at("nb_read_frames"), "3");
        const auto decoded = test::DecodeVideoFrame(path, 0);
        const auto source = TestFrame(w, h, 0);
        const auto want = test::FlipRows(source.data(), w, h);
        ASSERT_EQ(decoded.size(), want.size());
        long long diff = 0;
        // Sums the absolute differences over 64 * 48 * 3 = 9216 bytes; the division below turns
        // the sum into a whole mean for each byte.
        for (std::size_t i = 0; i < want.size(); ++i) diff += std::abs(int{decoded[i]} - int{want[i]});
        EXPECT_LE(diff / static_cast<long long>(want.size()), expected.at(c.name).second);
    }
    GlobalCompressorOptions() = CompressorOptions::Uncompressed();
}

// Past 1 GiB the file continues in OpenDML extension chunks; players read
// every frame through its extended index. Writes about 1.1 GB, so it runs
// only on request.
TEST(ChannelAviWriter, FilesPastOneGibibyteStayReadable) {
    // The variable's presence is what counts, not its value.
    if (!std::getenv("KESTREL_LARGE_TESTS")) GTEST_SKIP() << "set KESTREL_LARGE_TESTS=1 to write a 1.1 GB file";
    TempDir dir;
    const fs::path path = dir / "large.avi";
    // 1300 * 860160 is about 1.118 billion bytes. The 1249th frame is the one that takes the
    // picture data over 1 GiB, so some fifty frames lie beyond it.
    const int w = 640, h = 448, frames = 1300;  // 860160 bytes each
    {
        ChannelAviWriter writer;
        ASSERT_TRUE(writer.Open(path));
        const DibHeader header = MakeDib24Header(w, h);
        ASSERT_TRUE(writer.CreateStreams(15, 1, &header, nullptr));
        auto frame = TestFrame(w, h, 0);
        for (int i = 0; i < frames; ++i) {
            // Marks each frame with the low byte of its number in the first pixel of the bottom
            // row, without building a new picture each time.
            frame[0] = static_cast<std::uint8_t>(i);
            ASSERT_TRUE(writer.WriteVideo(i, frame.data()));
        }
        ASSERT_TRUE(writer.Close());
    }
    EXPECT_GT(fs::file_size(path), 1ull << 30);
    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(frames));
    const auto last = test::DecodeVideoFrame(path, frames - 1);
    ASSERT_EQ(last.size(), static_cast<std::size_t>(w) * h * 3);
    // After decoding, the bottom row is the last one, so the mark is at its start. For frame 1299
    // it is 1299 - 5 * 256 = 19.
    EXPECT_EQ(last[static_cast<std::size_t>(h - 1) * w * 3], static_cast<std::uint8_t>(frames - 1));
}

}  // namespace
}  // namespace kestrel
