// Costs on the live and playback paths: one frame through a queue, an event
// round trip between threads, and storing a picture in the video window.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "sync/event.h"
#include "sync/frame_queue.h"
#include "present/video_window.h"

namespace kestrel {
namespace {

void BM_FrameQueuePushPop(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    FrameQueue q("Default");
    q.Allocate(131072, 16);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(size), 7), out(131072);
    PacketRecord push;
    push.data = in.data();
    push.capacity = size;
    push.length = size;
    PacketRecord pop;
    pop.data = out.data();
    pop.capacity = 131072;
    for (auto _ : state) {
        q.Push(push);
        q.Pop(pop);
        benchmark::DoNotOptimize(pop.length);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FrameQueuePushPop)->Arg(4096)->Arg(32768)->Arg(131072);

// Ping-pong through two events: the wake-up latency a waiting loop pays.
void BM_EventRoundTrip(benchmark::State& state) {
    ManualResetEvent ping, pong, stop;
    std::thread peer([&] {
        for (;;) {
            if (WaitAny({&stop, &ping}, kWaitInfinite) == 0) return;
            ping.Reset();
            pong.Set();
        }
    });
    for (auto _ : state) {
        ping.Set();
        pong.Wait();
        pong.Reset();
    }
    stop.Set();
    peer.join();
}
BENCHMARK(BM_EventRoundTrip);

void BM_PresentFrame(benchmark::State& state) {
    VideoWindow window;
    window.Create({0, 0, 1280, 896});
    window.SetChannelCount(4);
    window.SetSplit(4, 0);
    std::vector<std::uint8_t> picture(640 * 224 * 3 / 2, 90);
    int channel = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.PresentFrame(channel, {}, picture.data(), 640, 224));
        channel = (channel + 1) & 3;
    }
}
BENCHMARK(BM_PresentFrame);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
