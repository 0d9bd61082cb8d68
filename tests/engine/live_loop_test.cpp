#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/player_engine.h"
#include "recording/block_time.h"
#include "sync/frame_queue.h"
#include "engine_fakes.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// A live-loop engine in Client mode that also takes frames for the recording writer.
struct LiveRig : test::LiveRig {
    // Queues the picture of unit index stamped at second `second`.
    bool PushVideo(std::uint32_t index, std::uint16_t second) {
        return test::LiveRig::PushVideo(index, DateTime{2026, 3, 2, 4, 5, 6, second, 0});
    }
    // A frame that both the fake decoder and the recording writer take: 'V',
    // the unit index in bytes 2-5, the writer's key flag in bit 7 of byte 4.
    void PushRecordable(std::uint32_t index, bool key, std::size_t length, const std::uint8_t* info = nullptr) {
        std::vector<std::uint8_t> bytes(length, 0x5A);
        bytes[0] = 'V';
        bytes[1] = 0;
        std::memcpy(bytes.data() + 2, &index, 4);
        bytes[4] = key ? 0x80 : 0x00;
        bytes[6] = 0;
        bytes[7] = 0;
        PacketRecord r;
        r.data = bytes.data();
        r.capacity = static_cast<int>(bytes.size());
        r.length = static_cast<int>(bytes.size());
        if (info) std::memcpy(r.info, info, kPacketInfoSize);
        ASSERT_TRUE(video.Push(r));
    }
    // Starts the live loop recording into path and waits until two frames too
    // small to fill a block were shown: the writer still holds them both.
    void RecordTwoSmallFrames(const std::string& path) {
        ASSERT_TRUE(engine->StartLiveLoop());
        ASSERT_TRUE(engine->StartLocalRecording(path));
        PushRecordable(1, true, 300);
        PushRecordable(2, false, 300);
        ASSERT_TRUE(WaitShown(2));
    }
    bool PushSound(std::uint8_t fill) { return test::LiveRig::PushSound(fill, 32); }
};

TEST(LiveLoop, ShowsQueuedPicturesWithTheirStampsAndPlaysSoundOnce) {
    LiveRig rig;
    EXPECT_FALSE(rig.engine->OpenAndPlay("missing", false));
    // Frames queued before the loop starts are taken too.
    ASSERT_TRUE(rig.PushVideo(7, 1));
    ASSERT_TRUE(rig.PushSound(0x11));
    ASSERT_TRUE(rig.engine->StartLiveLoop());
    ASSERT_TRUE(rig.PushVideo(8, 2));
    ASSERT_TRUE(rig.observer.WaitUntil([&] { return rig.observer.Units().size() == 2; }));
    EXPECT_EQ(rig.decoder->parsedFormat, KS_LARK);  // set by the loop itself before its first parse
    EXPECT_EQ(rig.observer.Units(), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(rig.engine->GetVideoWindow().GetStamp(0).second, 2);
    EXPECT_EQ(rig.engine->GetFrameInterval(), 33333);  // 224 lines under the live format
    EXPECT_EQ(rig.engine->GetState(), test::kReady);  // the live loop has no playback state

    ASSERT_TRUE(rig.audio->WaitWrites(1));  // the first sound packet is heard

    // A full ring drops the packet: one try, no retry.
    rig.audio->SetRoom(0);
    ASSERT_TRUE(rig.PushSound(0x12));
    ASSERT_TRUE(rig.audio->WaitRefusals(1));
    rig.audio->SetRoom(-1);
    ASSERT_TRUE(rig.PushSound(0x13));
    ASSERT_TRUE(rig.audio->WaitWrites(2));
    const auto writes = rig.audio->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes.size(), 64u);  // 32 A-law codes expanded
    EXPECT_NE(writes[0].bytes, writes[1].bytes);  // 0x11 and 0x13: the refused 0x12 is gone
    EXPECT_EQ(rig.audio->Refusals(), 1);
    rig.engine->StopAll();
    EXPECT_FALSE(rig.engine->HasThread());
}

TEST(LiveLoop, UndecodablePacketsAreDroppedAndStopReturnsWhileIdle) {
    LiveRig rig;
    ASSERT_TRUE(rig.engine->StartLiveLoop());
    std::uint8_t junk[16] = {'X'};
    PacketRecord r;
    r.data = junk;
    r.capacity = sizeof junk;
    r.length = sizeof junk;
    ASSERT_TRUE(rig.video.Push(r));
    ASSERT_TRUE(rig.PushVideo(5, 0));
    ASSERT_TRUE(rig.observer.WaitUntil([&] { return !rig.observer.Units().empty(); }));
    EXPECT_EQ(rig.observer.Units(), (std::vector<std::uint32_t>{5}));
    rig.engine->StopAll();  // the loop waits without a limit; the stop event must end it
    EXPECT_FALSE(rig.engine->HasThread());
    ASSERT_TRUE(rig.engine->SetMode(1, 4));
    EXPECT_FALSE(rig.engine->StartLiveLoop());  // the live loop belongs to Client mode
}

// A full device stands in for a full disk: the failure stops the recording,
// and the engine says so, naming the file, instead of reporting a clean stop.
TEST(LiveLoop, LocalRecordingFailuresAreReportedWithTheirReason) {
    const std::string full = std::string("cannot write /dev/full: ") + std::strerror(ENOSPC);
    {
        SCOPED_TRACE("a write while recording");
        LiveRig rig;
        ASSERT_TRUE(rig.engine->StartLiveLoop());
        ASSERT_TRUE(rig.engine->StartLocalRecording("/dev/full"));
        EXPECT_EQ(rig.engine->GetLocalRecordingError(), "");
        rig.PushRecordable(1, true, 9000);  // fills two blocks
        ASSERT_TRUE(test::PollUntil([&] { return !rig.engine->IsLocalRecording(); }));
        EXPECT_NE(rig.engine->GetLocalRecordingError().find(full), std::string::npos);
        const auto status = rig.engine->GetLocalRecordingStatus();
        EXPECT_TRUE(status.failed);
        EXPECT_FALSE(status.recording);
        EXPECT_EQ(status.bytes, 0u);
        EXPECT_FALSE(rig.engine->StopLocalRecording());
        // The live view goes on.
        rig.PushRecordable(2, false, 100);
        EXPECT_TRUE(rig.WaitShown(2));
        rig.engine->StopAll();
    }
    {
        SCOPED_TRACE("the last block, written by the stop");
        LiveRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.RecordTwoSmallFrames("/dev/full"));
        EXPECT_TRUE(rig.engine->IsLocalRecording());  // nothing has gone to the device yet
        EXPECT_FALSE(rig.engine->StopLocalRecording());
        EXPECT_NE(rig.engine->GetLocalRecordingError().find(full), std::string::npos);
        rig.engine->StopAll();
    }
    {
        SCOPED_TRACE("the close at the end of the live loop");
        LiveRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.RecordTwoSmallFrames("/dev/full"));
        rig.engine->StopAll();
        EXPECT_FALSE(rig.engine->IsLocalRecording());
        EXPECT_NE(rig.engine->GetLocalRecordingError().find(full), std::string::npos);
        EXPECT_TRUE(rig.engine->GetLocalRecordingStatus().failed);
    }
}

TEST(LiveLoop, LocalRecordingThatSucceedsReportsWhatTheFileHolds) {
    test::TempDir dir;
    {
        LiveRig rig;
        ASSERT_TRUE(rig.engine->StartLiveLoop());
        EXPECT_FALSE(rig.engine->StartLocalRecording((dir / "missing" / "x.KSR").string()));
        EXPECT_NE(rig.engine->GetLocalRecordingError().find(std::strerror(ENOENT)), std::string::npos);
        // A new start clears the old reason.
        ASSERT_TRUE(rig.engine->StartLocalRecording((dir / "stopped.KSR").string()));
        EXPECT_EQ(rig.engine->GetLocalRecordingError(), "");
        rig.PushRecordable(1, true, 5000);
        rig.PushRecordable(2, false, 700);
        ASSERT_TRUE(rig.WaitShown(2));
        EXPECT_TRUE(rig.engine->StopLocalRecording());
        EXPECT_EQ(rig.engine->GetLocalRecordingError(), "");
        const auto status = rig.engine->GetLocalRecordingStatus();
        EXPECT_FALSE(status.failed);
        EXPECT_GE(status.videoFrames, 1u);  // the second may have come after the stop
        EXPECT_EQ(status.bytes, std::filesystem::file_size(dir / "stopped.KSR"));
        EXPECT_EQ(status.bytes % kBlockSize, 0u);
        EXPECT_GT(status.bytes, 0u);
        EXPECT_FALSE(rig.engine->StopLocalRecording());  // nothing runs any more
        rig.engine->StopAll();
    }
    {
        // Ended by the live loop, which has handled every frame it showed.
        LiveRig rig;
        ASSERT_TRUE(rig.engine->StartLiveLoop());
        ASSERT_TRUE(rig.engine->StartLocalRecording((dir / "ended.KSR").string()));
        rig.PushRecordable(1, true, 5000);
        ASSERT_TRUE(rig.PushSound(0x21));
        ASSERT_TRUE(rig.audio->WaitWrites(1));
        rig.PushRecordable(2, false, 700);
        rig.PushRecordable(3, false, 200);
        ASSERT_TRUE(rig.WaitShown(3));
        rig.engine->StopAll();
        EXPECT_EQ(rig.engine->GetLocalRecordingError(), "");
        const auto status = rig.engine->GetLocalRecordingStatus();
        EXPECT_FALSE(status.recording);
        EXPECT_FALSE(status.failed);
        EXPECT_EQ(status.videoFrames, 3u);
        EXPECT_EQ(status.audioFrames, 1u);
        EXPECT_EQ(status.bytes, std::filesystem::file_size(dir / "ended.KSR"));
        EXPECT_EQ(status.bytes, 2u * kBlockSize);
    }
}

// What the stream told of a frame (its packet's info bytes: the recorder's
// time, the channel, the word 1 for a told time) is what the recording holds.
TEST(LiveLoop, LocalRecordingKeepsTheChannelAndTimeTheStreamTold) {
    test::TempDir dir;
    const DateTime told{2026, 1, 5, 2, 3, 4, 5, 0};
    std::uint8_t info[kPacketInfoSize] = {};
    std::memcpy(info, &told, sizeof told);
    const std::uint16_t channel = 2, recorderTime = 1;
    std::memcpy(info + 16, &channel, 2);
    std::memcpy(info + 18, &recorderTime, 2);
    LiveRig rig;
    ASSERT_TRUE(rig.engine->StartLiveLoop());
    ASSERT_TRUE(rig.engine->StartLocalRecording((dir / "told.KSR").string()));
    rig.PushRecordable(1, true, 300, info);
    ASSERT_TRUE(rig.WaitShown(1));
    rig.engine->StopAll();
    const auto file = test::ReadFileBytes(dir / "told.KSR");
    ASSERT_EQ(file.size(), kBlockSize);
    // The build's format: the time most significant byte first, then the channel mask 00 04.
    const std::uint32_t seconds = DateTimeToTimestamp(told);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 6),
              (std::vector<std::uint8_t>{std::uint8_t(seconds >> 24), std::uint8_t(seconds >> 16),
                                         std::uint8_t(seconds >> 8), std::uint8_t(seconds), 0x00, 0x04}));
    EXPECT_EQ(file[kBlockHeaderSize + 4] & 0x0F, 2);  // the frame's channel field
}

}  // namespace
}  // namespace kestrel
