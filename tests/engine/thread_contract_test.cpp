// The engine's thread contract: what the worker uses (the audio output, the
// decoder's format) is set up only while no worker runs or by the worker's own
// prologue, and what the worker calls back may ask the engine about itself.
// These tests are meant for the thread-sanitizer run, where breaking the
// contract shows as a data race even when the timing is lucky.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "audio/audio_device.h"
#include "engine/audio_output_sink.h"
#include "engine/player_engine.h"
#include "engine_fakes.h"

namespace kestrel {
namespace {

using test::kPlayForward;
using test::kReady;

// A device that plays 64 bytes at each position query, so that the loop
// always finds room again soon and keeps calling it. The plain counter makes a
// call into a destroyed device visible to the sanitizers.
class PlayingDevice final : public AudioDevice {
public:
    bool Prepare(LoopHeader& header) override {
        ++calls_;
        header.prepared = true;
        return true;
    }
    bool Submit(LoopHeader&) override { return ++calls_ != 0; }
    bool GetPosition(std::uint32_t& bytes) override {
        ++calls_;
        position_ += 64;
        bytes = position_;
        return true;
    }
    bool Pause() override { return ++calls_ != 0; }
    bool Restart() override { return ++calls_ != 0; }
    bool SetVolume(std::uint32_t) override { return true; }  // may come from another thread

private:
    unsigned calls_ = 0;
    std::uint32_t position_ = 0;
};

// Audio and video units of channel 0 in turn: heard at speed 1 under format 6 with split 4.
std::vector<test::Unit> SoundAndPictures(int pairs) {
    std::vector<test::Unit> units;
    for (int i = 0; i < pairs; ++i) {
        units.push_back(test::AudioUnit(0, static_cast<std::uint8_t>(i), 256));
        test::Unit v;
        units.push_back(v);
    }
    return units;
}

// Counts the sound devices opened; a base of DeviceRig so that it exists
// before the engine, whose set-up opens the first.
struct DeviceCount {
    std::atomic<int> devicesOpened{0};
};

// An engine in Player mode over a recording of sound and pictures, with the
// live queues set, playing into a real sound output on PlayingDevices.
struct DeviceRig : DeviceCount, test::LiveRig {
    DeviceRig()
        : test::LiveRig(1, 4, SoundAndPictures(4000),
                        MakeAudioOutputSink([this](const WaveFormat&) -> std::unique_ptr<AudioDevice> {
                            ++devicesOpened;
                            return std::make_unique<PlayingDevice>();
                        })) {}

    bool PushSound() { return test::LiveRig::PushSound(0x2A, 256); }
};

TEST(ThreadContract, SwitchingModeDuringPlaybackStopsThePlayingLoopBeforeTheSoundDeviceIsOpenedAgain) {
    DeviceRig rig;
    PlayerEngine& e = *rig.engine;
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(e.SetMode(1, 4));
        const int opened = rig.devicesOpened.load();
        const std::size_t shown = rig.Shown();
        ASSERT_TRUE(e.OpenAndPlay("scripted", false));
        // Playing at normal speed: the worker services the device and writes sound into it.
        ASSERT_TRUE(rig.WaitShown(shown + 3));
        ASSERT_EQ(e.GetState(), kPlayForward);
        ASSERT_TRUE(e.SetMode(mode, 4));
        EXPECT_FALSE(e.HasThread());
        EXPECT_EQ(e.GetState(), kReady);
        EXPECT_EQ(rig.devicesOpened.load(), opened + 1);
        EXPECT_EQ(e.GetMode(), mode);
    }
}

TEST(ThreadContract, ARunningLiveLoopKeepsItsDeviceAndFormatAcrossASwitchToClientModeAndStopsForPlayerMode) {
    DeviceRig rig;
    PlayerEngine& e = *rig.engine;
    ASSERT_TRUE(e.SetMode(2, 1));
    ASSERT_TRUE(e.StartLiveLoop());
    rig.PushSound();
    rig.PushVideo(1);
    ASSERT_TRUE(rig.WaitShown(1));
    const int opened = rig.devicesOpened.load();
    // Client mode again (the menu command while a stream is shown): the loop goes on with what it uses.
    ASSERT_TRUE(e.SetMode(2, 1));
    EXPECT_TRUE(e.HasThread());
    EXPECT_EQ(rig.devicesOpened.load(), opened);
    rig.PushSound();
    rig.PushVideo(2);
    ASSERT_TRUE(rig.WaitShown(2));
    EXPECT_EQ(rig.decoder->parsedFormat, KS_LARK);
    // Player mode ends the live loop before the device is opened again.
    rig.PushSound();
    ASSERT_TRUE(e.SetMode(1, 4));
    EXPECT_FALSE(e.HasThread());
    EXPECT_EQ(rig.devicesOpened.load(), opened + 1);
}

TEST(ThreadContract, ConnectingWhileTheLiveLoopDecodesLeavesTheDecoderToTheLoop) {
    DeviceRig rig;
    PlayerEngine& e = *rig.engine;
    ASSERT_TRUE(e.SetMode(2, 1));
    ASSERT_TRUE(e.StartLiveLoop());
    std::atomic<bool> feeding{true};
    // Pictures keep coming while the user-interface thread connects.
    std::thread feeder([&] {
        for (std::uint32_t i = 0; feeding.load(); ++i) {
            rig.PushVideo(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(rig.WaitShown(2));
    EXPECT_FALSE(e.StartLiveLoop());  // one loop at a time; the running one goes on
    ASSERT_TRUE(rig.WaitShown(rig.Shown() + 2));
    // Nothing listens on port 1: the client keeps trying while the loop decodes.
    EXPECT_EQ(e.ConnectDirect("127.0.0.1", 1, ""), 1);
    ASSERT_TRUE(rig.WaitShown(rig.Shown() + 2));
    e.GetNetClient().Stop();
    EXPECT_EQ(e.ConnectDynamic("127.0.0.1", 1, "DVR", ""), 1);
    ASSERT_TRUE(rig.WaitShown(rig.Shown() + 2));
    feeding = false;
    feeder.join();
    e.StopAll();
    EXPECT_FALSE(e.HasThread());
    EXPECT_EQ(rig.decoder->parsedFormat, KS_LARK);
}

TEST(ThreadContract, AStateListenerMayAskTheEngineAboutItsThreadWhileStopPlaybackWaits) {
    // Left to leak when the stop hangs, so that a fault fails the test instead of hanging it.
    auto* rig = new test::Rig(test::VideoUnits(4000));
    PlayerEngine& e = *rig->engine;
    std::atomic<int> answers{0};
    ManualResetEvent playing;
    e.SetStateListener([&](int s) {
        if (e.HasThread()) ++answers;  // asked on the worker, also on its way out
        if (s == kPlayForward) playing.Set();
    });
    ASSERT_TRUE(rig->Open());
    ASSERT_TRUE(playing.Wait(20000));
    ManualResetEvent stopped;
    std::thread stopper([&] {
        e.StopPlayback();
        stopped.Set();
    });
    if (!stopped.Wait(20000)) {
        stopper.detach();
        FAIL() << "StopPlayback deadlocked with the listener asking HasThread";
    }
    stopper.join();
    EXPECT_EQ(answers.load(), 2);  // PlayForward, then Ready on the way out
    EXPECT_EQ(e.GetState(), kReady);
    delete rig;
}

#ifndef NDEBUG
TEST(ThreadContractDeathTest, DebugBuildsStopASetUpCallWhileTheWorkerRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::Rig rig(test::VideoUnits(8));
    rig.engine->Play(8);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.WaitPaused());  // paused, but the worker still runs
    EXPECT_DEATH(rig.engine->SetStateListener([](int) {}), "the state listener is set only while no worker runs");
    EXPECT_DEATH(rig.engine->SetLiveQueues(nullptr, nullptr), "the live queues are set only while no worker runs");
    EXPECT_DEATH(rig.engine->Configure({0, 0, 640, 448}, 6, 5, 4, 16000, 4), "configured only while no worker runs");
    rig.engine->StopPlayback();
    rig.engine->SetLiveQueues(nullptr, nullptr);  // allowed again
}
#endif

}  // namespace
}  // namespace kestrel
