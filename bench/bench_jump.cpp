// The memory a jump costs: on a 16-channel recording with a key frame every 60
// frames, the process's peak resident memory after forward play alone and
// after jumps to positions spread over the recording (each jump shows every
// channel's exact picture at its target). Prints both peaks and their
// difference in MiB.
//
//   bench_jump [JUMPS]   (default 12)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "encode/synth.h"
#include "engine/player_engine.h"
#include "present/video_window.h"

namespace kestrel {
namespace {

// Counts the pictures the window stores.
class CountingSink : public VideoWindowSurface {
public:
    void PictureStored(VideoWindow&, int, bool) override {
        std::lock_guard lock(mutex_);
        ++pictures_;
        changed_.notify_all();
    }
    void RepaintAll(VideoWindow&, bool) override {}
    void State(int s) {
        std::lock_guard lock(mutex_);
        state_ = s;
        ++states_;
        changed_.notify_all();
    }
    long States() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    // Until the engine paused after `since` state changes.
    bool WaitPausedAfter(long since) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return states_ > since && state_ == static_cast<int>(PlaybackState::Pause);
        });
    }
    long Pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int state_ = -1;
    long states_ = 0;
    long pictures_ = 0;
};

// VmHWM of this process in KiB.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

int Run(int jumps) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kestrel-jump-" + std::to_string(getpid()) + ".KSR")).string();
    SynthOptions o;
    o.channels = 16;
    o.seconds = 30;
    o.audio = false;
    o.keyInterval = 60;
    std::string error;
    if (!SynthesizeRecording(path, o, &error)) {
        std::fprintf(stderr, "synth failed: %s\n", error.c_str());
        return 1;
    }
    int result = 0;
    {
        CountingSink sink;  // outlives the engine
        PlayerEngine engine;
        engine.Configure({0, 0, 1280, 896}, 6, KS_ALAW, 16, 16000, 4);
        engine.SetMode(static_cast<int>(EngineMode::Player), 16);
        engine.SetSplit(16, 0);
        engine.GetVideoWindow().SetSurface(&sink);
        engine.SetStateListener([&](int s) { sink.State(s); });
        engine.Play(8);
        long since = sink.States();
        if (!engine.OpenAndPlay(path, false) || !sink.WaitPausedAfter(since)) {
            std::fprintf(stderr, "cannot play the recording\n");
            result = 1;
        } else {
            // Forward play to the end at x8: every channel decoded, nothing cached.
            const long forward = PeakKiB();
            const std::uint64_t size = engine.GetSize();
            std::uint64_t position = size / 7;
            for (int i = 0; i < jumps; ++i) {
                since = sink.States();
                engine.SeekTo(position);
                sink.WaitPausedAfter(since);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other channels' pictures
                position = (position + size / 7 + 12345) % (size - size / 16) + size / 32;
            }
            const long jumped = PeakKiB();
            std::printf("16 channels, key frame every 60: peak after forward play %ld KiB, after %d jumps %ld KiB "
                        "(+%.1f MiB); %ld pictures shown\n",
                        forward, jumps, jumped, static_cast<double>(jumped - forward) / 1024.0, sink.Pictures());
        }
        engine.StopPlayback();
    }
    std::filesystem::remove(path);
    return result;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) { return kestrel::Run(argc > 1 ? std::atoi(argv[1]) : 12); }
