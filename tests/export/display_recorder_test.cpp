/*
 * Feeds a DisplayRecorder with pictures and sound as the player and the live client would, then
 * checks the composed frames and the finished AVI files. In player mode pictures gather in panes,
 * and a frame is written when a channel delivers a second time; in client mode live pictures and
 * audio packets cause the writes themselves. Several tests use a file size limit or an unread pipe
 * to make writing fail or stall. Others compare encoding on the recorder's own thread with
 * encoding in the caller. The recorder writes through the fixture's AviWriter, so the tests read
 * frame and audio counts directly from that.
 */
#include "export/display_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "decode/colour.h"
#include "export/compressor.h"
#include "export/probe_support.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The player's rate is a base rate for the format, divided for the pacing and by the number of
// channels in the mask, capped by the rate of the picture height and cut to a whole number.
TEST(DisplayRecording, FrameRateRules) {
    struct Case {
        int height, format, pacing;
        std::uint16_t mask;
        int rate;
    };
    // In the remarks, A follows from the height (30 at 224 lines, 25 at 272) and B from format and
    // height. Pacing 1 halves B and pacing 3 quarters it. With an empty mask there is no channel
    // count to divide by, so A is used as it stands.
    const Case player[] = {
        {224, KS_ROOK, 0, 0x000F, 15},  // B 60 / 1 / 4
        {224, KS_WREN, 0, 0x000F, 7},   // 30 / 4 = 7.5
        {224, KS_LARK, 0, 0x0001, 30},  // min(A, B)
        {272, KS_ROOK, 0, 0x000F, 12},  // 50 / 4 = 12.5
        {272, KS_DOVE3, 0, 0x0003, 25}, // 100 / 2, capped at A
        {224, KS_DOVE3, 1, 0x000F, 15}, // 120 / 2 / 4
        {224, KS_ROOK, 3, 0x0001, 15},  // 60 / 4
        {224, KS_ROOK, 0, 0x0000, 30},  // no channel present: A
        {224, KS_ROOK, 0, 0xFFFF, 3},   // 60 / 16 = 3.75
    };
    for (const Case& c : player) {
        EXPECT_EQ(PlayerRecordingFrameRate(c.height, c.format, c.pacing, c.mask), c.rate)
            << c.height << " lines, format " << c.format << ", pacing " << c.pacing << ", mask " << c.mask;
    }
    // In client mode only 224 lines with every picture captured give 30; the other three
    // combinations give 25.
    EXPECT_EQ(ClientRecordingFrameRate(272, kCaptureEveryPicture), 25);
    EXPECT_EQ(ClientRecordingFrameRate(272, kCaptureLowSpeed), 25);
    EXPECT_EQ(ClientRecordingFrameRate(224, kCaptureEveryPicture), 30);
    EXPECT_EQ(ClientRecordingFrameRate(224, kCaptureLowSpeed), 25);
    // The recorded frame has twice the lines of the source picture: 224 become 448, and 272 become
    // 544.
    EXPECT_EQ(RecordingFrameHeader(640, 224), MakeDib24Header(640, 448));
    EXPECT_EQ(RecordingFrameHeader(640, 272).sizeImage, 640u * 544 * 3);
}

TEST(DisplayRecording, LabelText) {
    // The label text passes through local time, so the zone is fixed; tzset makes the C library
    // take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // The third field is the day of the week and the fourth the day of the month: Friday the 7th,
    // as the labels below show.
    const DateTime stamp{2008, 3, 5, 7, 14, 5, 9, 0};
    const std::string format = "%Y/%m/%d %H:%M:%S";
    // Channels count from 0 in the code and from 1 in the label.
    EXPECT_EQ(CaptureLabelText(0, stamp, true, true, format), "CH1 2008/03/07 14:05:09");
    EXPECT_EQ(CaptureLabelText(0, stamp, true, true, "%y/%m/%d %p %I:%M:%S"), "CH1 08/03/07 PM 02:05:09");
    // The time appears only when both flags are true. With either one false the label ends after
    // the channel number and its space.
    EXPECT_EQ(CaptureLabelText(1, stamp, true, false, format), "CH2 ");
    EXPECT_EQ(CaptureLabelText(2, stamp, false, true, format), "CH3 ");
    // A date of all zeros adds no time, unlike the year 1800 below, which is formatted as the
    // start of 1970.
    EXPECT_EQ(CaptureLabelText(15, DateTime{}, true, true, format), "CH16 ");
    EXPECT_EQ(CaptureLabelText(0, stamp, true, true, ""), "CH1 ");
    // A year before 1900 stands for the time value 0.
    EXPECT_EQ(CaptureLabelText(0, DateTime{1800, 1, 0, 1, 0, 0, 0, 0}, true, true, "%Y"), "CH1 1970");
    // Longer than 128 characters once formatted: nothing is appended.
    EXPECT_EQ(CaptureLabelText(0, stamp, true, true, std::string(130, 'x')), "CH1 ");
    // Pure black is lifted to 5, 5, 5, while the pale yellow used for labels passes through
    // unchanged.
    EXPECT_EQ(LabelColour(Rgb{0, 0, 0}), (Rgb{5, 5, 5}));
    EXPECT_EQ(LabelColour(Rgb{255, 255, 128}), (Rgb{255, 255, 128}));
}

// A flat grey picture: every pixel converts to (y, y, y).
std::vector<std::uint8_t> FlatPicture(int w, int h, std::uint8_t y) {
    // The buffer starts at 128 throughout, the neutral value for both colour planes; the first w *
    // h bytes, the brightness plane, then get y.
    std::vector<std::uint8_t> p(PictureBytes(w, h), 128);
    std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(w) * h, y);
    return p;
}

// Pixel (x, y) of a top-down frame.
const std::uint8_t* At(const std::vector<std::uint8_t>& frame, int w, int x, int y) {
    // Rows are taken as packed, and the position is not checked, so callers must stay inside the
    // frame.
    return &frame[(static_cast<std::size_t>(y) * w + x) * 3];
}

// The match is exact, which suits uncompressed files but would be too strict after a lossy
// encoder.
bool IsGrey(const std::uint8_t* p, int v) { return p[0] == v && p[1] == v && p[2] == v; }

// True when a pixel of the label colour lies in the label's corner of the pane.
bool HasLabel(const std::vector<std::uint8_t>& frame, int w, int left, int top) {
    // Searches 20 rows by 56 columns near the pane's top left corner. One pixel of the exact label
    // colour is enough, and a flat grey picture cannot supply it because its three bytes are
    // equal.
    for (int y = top + 2; y < top + 22; ++y) {
        for (int x = left + 4; x < left + 60; ++x) {
            const std::uint8_t* p = At(frame, w, x, y);
            if (p[0] == 128 && p[1] == 255 && p[2] == 255) return true;  // blue, green, red of pale yellow
        }
    }
    return false;
}

// Sets up a recorder for four channels in four panes. The recorder is built on the writer, so the
// writer is declared first: it is then constructed before the recorder and destroyed after it.
class DisplayRecorderTest : public ::testing::Test {
protected:
    DisplayRecorderTest() : recorder(writer) {
        setenv("TZ", "UTC", 1);
        tzset();
        recorder.SetLayout(4, 4, 0);
        recorder.SetLabelStyle(CaptureLabelStyle{});
    }
    TempDir dir;
    AviWriter writer;
    DisplayRecorder recorder;
    // Friday 2 January 2026, 03:04:05, in the same field order as the label test above.
    const DateTime stamp{2026, 1, 5, 2, 3, 4, 5, 0};
};

TEST_F(DisplayRecorderTest, PlayerFramesHoldEveryChannelInItsPaneWithItsLabel) {
    const fs::path path = dir / "player.avi";
    // The size given is that of the source pictures; the file itself gets the doubled height.
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    EXPECT_TRUE(recorder.IsRecording());
    EXPECT_EQ(writer.GetFrameHeader(), MakeDib24Header(640, 448));
    // Each channel has its own grey, so a picture in the wrong pane is noticed.
    const int grey[4] = {60, 100, 140, 180};
    for (int ch = 0; ch < 4; ++ch) {
        const auto p = FlatPicture(640, 224, static_cast<std::uint8_t>(grey[ch]));
        recorder.PresentPicture(ch, stamp, p.data(), 640, 224);
    }
    // Four pictures fill the panes, but nothing is written yet: the recorder learns that the frame
    // is complete when a channel delivers again.
    EXPECT_EQ(writer.GetVideoIndex(), 0);
    EXPECT_EQ(recorder.CaptureMask(), 0xFu);
    // Channel 0 delivers again: the frame with the four first pictures is written.
    const auto again = FlatPicture(640, 224, 220);
    recorder.PresentPicture(0, stamp, again.data(), 640, 224);
    EXPECT_EQ(writer.GetVideoIndex(), 1);
    // The repeated picture already belongs to the next frame, so the mask starts over with channel
    // 0 alone.
    EXPECT_EQ(recorder.CaptureMask(), 0x1u);
    recorder.Stop();
    EXPECT_FALSE(recorder.IsRecording());

    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("width"), "640");
    EXPECT_EQ(streams[0].at("height"), "448");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "15/1");
    // The second frame, begun with grey 220, was never completed, and Stop does not write it.
    EXPECT_EQ(streams[0].at("nb_read_frames"), "1");
    const auto frame = test::DecodeVideoFrame(path, 0);
    ASSERT_EQ(frame.size(), 640u * 448 * 3);
    // Panes measure 320 by 224, two across and two down; channel 3 therefore starts at (320, 224).
    const int left[4] = {0, 320, 0, 320};
    const int top[4] = {0, 0, 224, 224};
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_TRUE(IsGrey(At(frame, 640, left[ch] + 160, top[ch] + 112), grey[ch]));
        // The pane's last pixel shows that the picture is scaled right up to the edge.
        EXPECT_TRUE(IsGrey(At(frame, 640, left[ch] + 319, top[ch] + 223), grey[ch]));
        EXPECT_TRUE(HasLabel(frame, 640, left[ch], top[ch]));
    }
}

TEST_F(DisplayRecorderTest, HiddenOrRefusedPicturesAreNotComposed) {
    recorder.SetLayout(4, 1, 0);  // only channel 0 on the page
    ASSERT_EQ(recorder.Start(dir / "hidden.avi", 640, 224, 15), kAviOk);
    // At 704 * 224 = 157696 pixels the buffer exceeds the 640 * 240 = 153600 of the largest other
    // size claimed below.
    const auto p = FlatPicture(704, 224, 90);
    // Four pictures that must be ignored, each for its own reason: a channel not on the page, a
    // width above the recording's, a height other than the recording's, and a channel number past
    // the last of four.
    recorder.PresentPicture(1, stamp, p.data(), 640, 224);
    recorder.PresentPicture(0, stamp, p.data(), 704, 224);
    recorder.PresentPicture(0, stamp, p.data(), 640, 240);
    recorder.PresentPicture(4, stamp, p.data(), 640, 224);
    EXPECT_EQ(recorder.CaptureMask(), 0u);
    const auto half = FlatPicture(320, 224, 90);
    recorder.PresentPicture(0, stamp, half.data(), 320, 224);  // half of a dual picture, stretched over the pane
    EXPECT_EQ(recorder.CaptureMask(), 1u);
    std::vector<std::uint8_t> composed(recorder.ComposedFrame(), recorder.ComposedFrame() + 640 * 448 * 3);
    // The composed frame is held bottom-up, hence the flip. With a single pane the point (600,
    // 400) belongs to channel 0; in a split of four it would lie in channel 3.
    EXPECT_TRUE(IsGrey(At(test::FlipRows(composed.data(), 640, 448), 640, 600, 400), 90));
    recorder.Stop();
}

TEST_F(DisplayRecorderTest, StoppingBeforeAnyFrameLeavesNoFile) {
    const fs::path path = dir / "nothing.avi";
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    EXPECT_TRUE(fs::exists(path));
    const auto p = FlatPicture(640, 224, 90);
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);  // composed, never completed
    // An incomplete frame is dropped on Stop, so the writer closes with no video frame and removes
    // the file.
    recorder.Stop();
    EXPECT_FALSE(fs::exists(path));
    // Not recording: feeding does nothing.
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    recorder.LivePicture(p.data(), 640, 224);
    EXPECT_EQ(writer.GetState(), AviWriter::kIdle);
}

TEST_F(DisplayRecorderTest, RepaintDrawsStoredPicturesAndLabelsOnBlack) {
    ASSERT_EQ(recorder.Start(dir / "repaint.avi", 640, 224, 15), kAviOk);
    const auto p = FlatPicture(640, 224, 150);
    // Only the first entry is filled; the other three stand for channels that have no stored
    // picture.
    DisplayRecorder::StoredPane panes[4];
    panes[0] = {p.data(), 640, 224, stamp, true};
    // A repaint fills the frame from the stored pictures in one go, without waiting for channels
    // to deliver.
    recorder.Repaint(panes, 4);
    const auto frame = test::FlipRows(recorder.ComposedFrame(), 640, 448);
    EXPECT_TRUE(IsGrey(At(frame, 640, 160, 112), 150));
    EXPECT_TRUE(IsGrey(At(frame, 640, 480, 112), 0));  // channel 1 has no picture: black
    // The labels are drawn for the empty panes too. Column and row follow from the channel: 3
    // gives 3 % 2 * 320 = 320 and 3 / 2 * 224 = 224.
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(HasLabel(frame, 640, ch % 2 * 320, ch / 2 * 224)) << ch;
    recorder.Stop();
}

// Live pictures are written as they come, and an audio packet writes the last picture once more,
// so two pictures and one packet make three frames.
TEST_F(DisplayRecorderTest, ClientModeWritesEachPictureAndRepeatsItWithAudio) {
    const fs::path path = dir / "live.avi";
    ASSERT_EQ(recorder.Start(path, 640, 224, ClientRecordingFrameRate(224, kCaptureEveryPicture)), kAviOk);
    const auto first = FlatPicture(640, 224, 70);
    auto second = FlatPicture(640, 224, 200);
    second[0] = 10;  // one odd sample so the row order shows
    recorder.LivePicture(first.data(), 640, 224);
    recorder.LivePicture(second.data(), 640, 224);
    const std::vector<std::uint8_t> audio(320, 0x55);
    recorder.LiveAudio(audio.data(), 320);
    recorder.Stop();
    EXPECT_EQ(recorder.GetCaptureMode(), kCaptureEveryPicture);

    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), "3");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "30/1");
    EXPECT_EQ(test::ExtractAudio(path), audio);
    // Builds the expected frame with the same conversion that doubles the lines, then turns it
    // top-down as the decoder does. Nothing is lost in the uncompressed file, so the bytes can be
    // compared exactly.
    std::vector<std::uint8_t> doubled(640 * 448 * 3);
    ConvertToDib24Doubled(doubled.data(), second.data(), 640, 224);
    const auto want = test::FlipRows(doubled.data(), 640, 448);
    EXPECT_EQ(test::DecodeVideoFrame(path, 1), want);
    EXPECT_EQ(test::DecodeVideoFrame(path, 2), want);  // the audio packet repeats the last picture
}

TEST_F(DisplayRecorderTest, LowSpeedModeWritesOnlyWithAudioPackets) {
    const fs::path path = dir / "slow.avi";
    // The mode is chosen before Start. Stop puts it back to kCaptureEveryPicture, so it has to be
    // chosen again for each slow recording.
    recorder.SetCaptureMode(kCaptureLowSpeed);
    ASSERT_EQ(recorder.Start(path, 640, 224, ClientRecordingFrameRate(224, kCaptureLowSpeed)), kAviOk);
    const auto picture = FlatPicture(640, 224, 120);
    recorder.LivePicture(picture.data(), 640, 224);  // not written in this mode
    EXPECT_EQ(writer.GetVideoIndex(), 0);
    // Handing over a snapshot writes no frame by itself either.
    recorder.Snapshot(picture.data(), 640, 224);
    EXPECT_EQ(writer.GetVideoIndex(), 0);
    const std::vector<std::uint8_t> audio(100, 0xD5);
    // The audio packet is what triggers the frame; its grey of 120, checked below, shows that it
    // holds the picture handed over earlier.
    recorder.LiveAudio(audio.data(), 100);
    EXPECT_EQ(writer.GetVideoIndex(), 1);
    recorder.Stop();
    EXPECT_EQ(recorder.GetCaptureMode(), kCaptureEveryPicture);
    const auto frame = test::DecodeVideoFrame(path, 0);
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(IsGrey(At(frame, 640, 320, 200), 120));
    const auto streams = test::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("r_frame_rate"), "25/1");
}

TEST_F(DisplayRecorderTest, PlayerAudioKeepsOnlyChannelZeroUnderTheBuildsFormat) {
    const fs::path path = dir / "audio.avi";
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    // Different lengths and byte values make it possible to tell which packets were stored.
    const std::vector<std::uint8_t> zero(200, 0x10), one(300, 0x20);
    recorder.WritePlayerAudio(zero.data(), 200, 0, KS_ROOK);
    // Under KS_ROOK the sound of channel 1 is dropped, while under KS_DOVE on the next line it is
    // kept. The position is therefore 200 + 300 = 500 and not 800.
    recorder.WritePlayerAudio(one.data(), 300, 1, KS_ROOK);
    recorder.WritePlayerAudio(one.data(), 300, 1, KS_DOVE);
    EXPECT_EQ(writer.GetAudioPosition(), 500);
    const auto p = FlatPicture(640, 224, 90);
    // Two pictures of channel 0 complete one frame, without which Stop would delete the file and
    // its audio.
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    recorder.Stop();
    auto want = zero;
    want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(test::ExtractAudio(path), want);
}

// Reads what is there without waiting; the descriptor is non-blocking.
void DrainAvailable(int fd) {
    // The loop ends when read returns -1 for an empty pipe or 0 for a closed one. On a blocking
    // descriptor it would hang as long as the writer keeps the pipe open.
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
}

TEST_F(DisplayRecorderTest, APainterTakesTheWindowLockWhileARecordingFrameIsStuckOnItsWayToDisk) {
    // A pipe nobody reads stands for a disk that stops answering: the first
    // frame (860 KB) cannot get through its 64 KB buffer.
    const fs::path path = dir / "stuck.avi";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The read end is opened before recording starts, because opening a pipe for writing normally
    // waits for a reader. Non-blocking mode lets this open return although no writer exists yet.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    VideoWindow window;
    window.Create({0, 0, 640, 448});
    window.SetChannelCount(4);
    ASSERT_TRUE(window.SetSplit(4, 0));
    window.SetEngineMode(1);
    window.SetCaptureSink(&recorder);
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    window.SetAviCapture(true);
    // The header has to be out of the pipe, or the poll below would report it in place of the
    // first frame.
    DrainAvailable(reader);  // the file header

    const auto picture = FlatPicture(640, 224, 90);
    // The fifth call blocks inside the write until the pipe is emptied, so it needs a thread of
    // its own.
    std::thread presenter([&] {
        // The second picture of channel 0 completes the first frame, which goes to the writer.
        for (int ch : {0, 1, 2, 3, 0}) window.PresentFrame(ch, stamp, picture.data(), 640, 224);
    });
    // Bytes in the pipe prove that the writer has started on the frame, so the painter begins
    // while the write is stuck.
    pollfd frameArrives{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&frameArrives, 1, 30000), 1) << "the frame was never written";

    std::promise<void> locked;
    std::thread painter([&] {
        {
            std::lock_guard lock(window.Lock());
        }
        // A repaint of the user interface does not wait for the frame either.
        window.RepaintAll();
        // Reached only when both the lock and the repaint have been obtained.
        locked.set_value();
    });
    // The outcome is stored and checked at the end. The threads must be released and joined first,
    // since destroying a joinable thread ends the program.
    const bool painted = locked.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;

    // Let the writer through, then end the recording.
    std::thread drain([&] {
        ::fcntl(reader, F_SETFL, 0);
        // The descriptor is blocking from here on, so the loop waits for more data and ends only
        // when the writer closes its end.
        std::vector<char> buffer(1 << 16);
        while (::read(reader, buffer.data(), buffer.size()) > 0) {
        }
    });
    presenter.join();
    painter.join();
    window.SetAviCapture(false);
    recorder.Stop();
    // Stop closes the pipe's write end, which ends the drain loop, so this join has to come after
    // it.
    drain.join();
    ::close(reader);
    window.SetCaptureSink(nullptr);
    EXPECT_TRUE(painted) << "the window lock or the repaint waited for the frame being written";
    EXPECT_EQ(writer.GetVideoIndex(), 1);
}

// Once a write fails, the recorder keeps that error, writes nothing more and still allows a new
// recording afterwards.
TEST_F(DisplayRecorderTest, TheFirstFailedWriteIsKeptAndNothingIsWrittenAfterIt) {
    const fs::path path = dir / "limited.avi";
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    EXPECT_EQ(recorder.LastError(), "");
    // A file size limit of two and a half frames (860 KB each): the third frame cannot be stored.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // 860160 * 5 / 2 = 2150400 bytes: two frames take 1720320, and a third would need 2580480.
    // Only the soft limit is lowered, so it can be raised again.
    small.rlim_cur = 640 * 448 * 3 * 5 / 2;
    // By default this signal ends the process. Ignoring it turns the crossing into a failed write
    // with the error File too large.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto p = FlatPicture(640, 224, 90);
    const std::vector<std::uint8_t> audio(320, 0x55);
    std::int64_t framesAtFailure = -1;
    // Eight pictures could complete seven frames, far more than the limit admits, so several calls
    // follow the failure.
    for (int i = 0; i < 8; ++i) {
        recorder.PresentPicture(0, stamp, p.data(), 640, 224);  // from the second on, each completes a frame
        recorder.WritePlayerAudio(audio.data(), 320, 0, KS_ROOK);
        // Notes the frame count when the error first shows, to be compared with the count after
        // the remaining calls.
        if (framesAtFailure < 0 && !recorder.LastError().empty()) framesAtFailure = writer.GetVideoIndex();
    }
    const std::int64_t frames = writer.GetVideoIndex();
    const std::int64_t audioPosition = writer.GetAudioPosition();
    const std::string error = recorder.LastError();
    const int stopped = recorder.Stop();
    // The limit applies to the whole process, so it is lifted before the checks and before the
    // next recording.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_GE(framesAtFailure, 2);
    EXPECT_EQ(frames, framesAtFailure);  // not one more write after the failure
    EXPECT_LT(audioPosition, 8 * 320);
    EXPECT_EQ(stopped, kAviWriteRefused);  // the index could not be written either
    EXPECT_EQ(recorder.LastError(), error);  // the first failure is the one kept
    EXPECT_TRUE(fs::exists(path));           // with what it holds

    // A new recording starts without the old failure.
    ASSERT_EQ(recorder.Start(dir / "next.avi", 640, 224, 15), kAviOk);
    EXPECT_EQ(recorder.LastError(), "");
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    EXPECT_EQ(recorder.Stop(), kAviOk);
    EXPECT_EQ(recorder.LastError(), "");
}

// Here recording itself succeeds and the trouble appears only in Stop, whose result must not be
// lost.
TEST_F(DisplayRecorderTest, ClosingAFileThatCannotBeCompletedIsAFailure) {
    const fs::path path = dir / "tail.avi";
    ASSERT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
    const auto p = FlatPicture(640, 224, 90);
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    recorder.PresentPicture(0, stamp, p.data(), 640, 224);
    ASSERT_EQ(writer.GetVideoIndex(), 1);
    ASSERT_EQ(recorder.LastError(), "");
    // No room beyond what the file holds now: only the completion is refused.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = fs::file_size(path);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int stopped = recorder.Stop();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    // Completing the file needs bytes beyond its present end, so the limit refuses them. The error
    // is then available from both the recorder and the writer.
    EXPECT_EQ(stopped, kAviWriteRefused);
    EXPECT_NE(recorder.LastError(), "");
    EXPECT_NE(writer.LastError(), "");
}

// Through a compressor the frames are encoded on the recorder's own thread;
// the file is byte for byte the one written when the feeders encode.
TEST_F(DisplayRecorderTest, ACompressedRecordingEncodedOnItsOwnThreadIsTheSameFile) {
    const CompressorInfo* mjpeg = FindCompressorByName("mjpeg");
    if (!mjpeg) GTEST_SKIP() << "no MJPEG compressor in this build";
    // The chooser is kept by the writer and answers for each recording below, so all of them use
    // the same compressor.
    writer.SetCompressorChooser([&](CompressorOptions& options) {
        options = CompressorOptions::Uncompressed();
        options.handler = mjpeg->handler;
        return true;
    });
    // A fixed seed gives the same noise in each run, and both recordings use this one set of
    // pictures.
    std::mt19937 rng(11);
    std::vector<std::vector<std::uint8_t>> pictures(6, std::vector<std::uint8_t>(PictureBytes(640, 224)));
    for (auto& p : pictures) {
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint8_t> audio(320);
    // Feeds the same sequence in both runs, so the encoding thread is the one thing that differs.
    auto record = [&](bool thread, const fs::path& path) {
        recorder.SetEncodingThread(thread);
        EXPECT_EQ(recorder.Start(path, 640, 224, 15), kAviOk);
        for (int i = 0; i < 22; ++i) {
            recorder.PresentPicture(i % 4, stamp, pictures[i % pictures.size()].data(), 640, 224);
            // The buffer is overwritten in each round. The threaded file can match only if the
            // recorder has taken its bytes by the time the call returns.
            std::fill(audio.begin(), audio.end(), static_cast<std::uint8_t>(i));
            recorder.WritePlayerAudio(audio.data(), 320, 0, KS_ROOK);
        }
        // Client mode's feeders as well: a picture, and the capture buffer again with audio.
        recorder.LivePicture(pictures[1].data(), 640, 224);
        recorder.LiveAudio(audio.data(), 320);
        // The file is read right after this, so Stop must not return before the queued frames are
        // encoded and stored.
        EXPECT_EQ(recorder.Stop(), kAviOk);
        EXPECT_EQ(recorder.LastError(), "");
        return std::make_pair(test::ReadFileBytes(path), writer.GetVideoIndex());
    };
    const auto [inLine, inLineFrames] = record(false, dir / "in-line.avi");
    const auto [threaded, threadedFrames] = record(true, dir / "threaded.avi");
    // Channel 0 comes round at i = 4, 8, 12, 16 and 20, which completes the five composed frames;
    // pictures 20 and 21 begin a sixth that is not written.
    EXPECT_EQ(inLineFrames, 7);  // five composed frames, the live picture, and it again with the audio
    EXPECT_EQ(threadedFrames, inLineFrames);
    ASSERT_FALSE(inLine.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the contents of both
    // files.
    EXPECT_TRUE(threaded == inLine) << threaded.size() << " bytes against " << inLine.size();
    const auto streams = test::ProbeStreams(dir / "threaded.avi");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "7");

    // A write refused on the encoding thread is kept as the recording's failure, as in line.
    {
        recorder.SetEncodingThread(true);
        const fs::path limited = dir / "limited.avi";
        ASSERT_EQ(recorder.Start(limited, 640, 224, 15), kAviOk);
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // Half the size of the complete file, so the limit is met while frames are still being
        // written.
        small.rlim_cur = threaded.size() / 2;
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 22; ++i) {
            recorder.PresentPicture(i % 4, stamp, pictures[i % pictures.size()].data(), 640, 224);
        }
        // The feeding calls return nothing here, so the failure on the other thread is seen
        // through this result and LastError.
        const int stopped = recorder.Stop();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(stopped, kAviWriteRefused);
        EXPECT_NE(recorder.LastError().find("File too large"), std::string::npos) << recorder.LastError();
        EXPECT_LT(writer.GetVideoIndex(), 5);
        EXPECT_TRUE(fs::exists(limited));
    }

    // Pictures and audio fed from two threads at once reach the file whole.
    recorder.SetEncodingThread(true);
    ASSERT_EQ(recorder.Start(dir / "two-feeders.avi", 640, 224, 15), kAviOk);
    // Sound and pictures arrive in no fixed order, so the checks below are on totals and not on a
    // byte comparison.
    std::thread sound([&] {
        const std::vector<std::uint8_t> unit(320, 0x55);
        for (int i = 0; i < 40; ++i) recorder.WritePlayerAudio(unit.data(), 320, 0, KS_ROOK);
    });
    for (int i = 0; i < 20; ++i) recorder.PresentPicture(i % 4, stamp, pictures[0].data(), 640, 224);
    // The sound thread must finish before Stop, or packets might arrive when recording has already
    // ended.
    sound.join();
    EXPECT_EQ(recorder.Stop(), kAviOk);
    // Twenty pictures complete a frame at i = 4, 8, 12 and 16. The last four fill a frame that no
    // further picture completes.
    EXPECT_EQ(writer.GetVideoIndex(), 4);
    EXPECT_EQ(writer.GetAudioPosition(), 40 * 320);
    const auto fed = test::ProbeStreams(dir / "two-feeders.avi");
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].at("nb_read_frames"), "4");
}

TEST_F(DisplayRecorderTest, StartFailuresLeaveTheRecorderIdle) {
    // Writer failures come through Start with their own codes, and none of them may leave the
    // recorder recording.
    EXPECT_EQ(recorder.Start("", 640, 224, 15), kAviEmptyPath);
    EXPECT_EQ(recorder.Start((dir / "x" / "y.avi").string(), 640, 224, 15), kAviCreateFailed);
    EXPECT_EQ(recorder.Start((dir / "big.avi").string(), 720, 576, 15), kAviBadSize);
    EXPECT_FALSE(recorder.IsRecording());
}

}  // namespace
}  // namespace kestrel
