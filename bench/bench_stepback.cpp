// Step back through the engine: the time from the command to the picture in
// the window, on a 16-channel recording with a key frame every 60 frames,
// over steps from many positions (a jump to each, then steps back from it).
// Reported as the median and 95th percentile in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "encode/synth.h"
#include "engine/player_engine.h"
#include "present/video_window.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// A window sink that notes when a picture arrives, and the engine's states.
class ArrivalSink : public VideoWindowSurface {
public:
    void PictureStored(VideoWindow&, int, bool) override {
        std::lock_guard lock(mutex_);
        if (!arrived_) {
            arrived_ = true;
            at_ = Clock::now();
        }
        changed_.notify_all();
    }
    void RepaintAll(VideoWindow&, bool) override {}
    void State(int s) {
        std::lock_guard lock(mutex_);
        states_.push_back(s);
        changed_.notify_all();
    }
    void Arm() {
        std::lock_guard lock(mutex_);
        arrived_ = false;
        states_.clear();
    }
    // The arrival time of the first picture since Arm, once the engine paused again.
    bool WaitPicture(Clock::time_point* at) {
        std::unique_lock lock(mutex_);
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ && Paused(); });
        *at = at_;
        return ok;
    }
    bool WaitPaused() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Paused(); });
    }

private:
    bool Paused() const {
        return std::find(states_.begin(), states_.end(), static_cast<int>(PlaybackState::Pause)) != states_.end();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    Clock::time_point at_{};
    std::vector<int> states_;
};

std::string SixteenChannelRecording() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / ("kestrel-stepback-" + std::to_string(getpid()) + ".KSR"))
                .string();
        SynthOptions o;
        o.channels = 16;
        o.seconds = 40;
        o.audio = false;
        o.keyInterval = 60;
        std::string error;
        if (!SynthesizeRecording(p, o, &error)) std::fprintf(stderr, "synth failed: %s\n", error.c_str());
        return p;
    }();
    return path;
}

void BM_StepBackToPicture(benchmark::State& state) {
    const std::string path = SixteenChannelRecording();
    ArrivalSink sink;  // outlives the engine
    PlayerEngine engine;
    engine.Configure({0, 0, 1280, 896}, 6, KS_ALAW, 16, 16000, 4);
    engine.SetMode(static_cast<int>(EngineMode::Player), 16);
    engine.SetSplit(16, 0);
    engine.GetVideoWindow().SetSurface(&sink);
    engine.SetStateListener([&](int s) { sink.State(s); });
    sink.Arm();
    if (!engine.OpenAndPlay(path, false)) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    engine.Pause();
    sink.WaitPaused();
    const std::uint64_t size = engine.GetSize();
    std::vector<double> ms;
    // Jumps to positions spread over the recording (not on block or interval
    // boundaries), then a few steps back from each.
    constexpr int kStepsPerPosition = 8;
    std::uint64_t position = size / 7;
    int step = kStepsPerPosition;
    for (auto _ : state) {
        if (step == kStepsPerPosition) {
            state.PauseTiming();
            sink.Arm();
            engine.SeekTo(position);
            sink.WaitPaused();
            position = (position + size / 7 + 12345) % (size - size / 16) + size / 32;
            step = 0;
            state.ResumeTiming();
        }
        sink.Arm();
        const auto sent = Clock::now();
        engine.StepBack();
        Clock::time_point at;
        if (!sink.WaitPicture(&at)) {
            state.SkipWithError("no picture after a step back");
            break;
        }
        const double took = std::chrono::duration<double, std::milli>(at - sent).count();
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
        ++step;
    }
    engine.StopPlayback();
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["steps"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_StepBackToPicture)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(kestrel::SixteenChannelRecording());
    return 0;
}
