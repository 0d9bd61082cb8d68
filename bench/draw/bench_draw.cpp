// Drawing-speed driver: plays a recording into the Qt video widget on one
// drawing path for a number of seconds and reports its CPU time and the C++
// allocations made once playback is under way.
//
//   bench_draw RECORDING --software|--accelerated [--seconds S]
//
// Prints one JSON line: {"path":..., "accelerated":..., "cpu_ms":..., "wall_ms":...,
// "allocations_after_warmup":..., "last_error":...}
#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/resource.h>

#include "engine/player_engine.h"
#include "present/qt/video_widget.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long long> allocations{0};

long long CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_draw RECORDING --software|--accelerated [--seconds S]\n");
        return 2;
    }
    const std::string recording = argv[1];
    const bool accelerated = std::strcmp(argv[2], "--accelerated") == 0;
    double seconds = 20;
    for (int i = 3; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    QApplication app(argc, argv);
    kestrel::PlayerEngine engine;
    // The main window's video area in the player: 641 x 449 inside a 645 x 550 window.
    engine.Configure({0, 0, 641, 449}, kestrel::KS_ROOK, kestrel::KS_ALAW, 4, 16000, 4);
    engine.SetMode(1, 4);
    kestrel::VideoWindow& window = engine.GetVideoWindow();
    window.SetTextColour(0xFFFF80);
    window.SetOutlineColour(0);
    window.SetOsdFont(16, 0, 500, false, "Arial");
    kestrel::gui::VideoWidget widget(window);
    widget.resize(641, 449);
    widget.show();
    window.SetUseDDraw(accelerated);
    window.SetSplit(4, 0);
    if (!engine.OpenAndPlay(recording, false)) {
        std::fprintf(stderr, "bench_draw: cannot play %s\n", recording.c_str());
        return 1;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    const long long cpuStart = CpuMs();
    // Allocations are counted after a warm-up second (fonts, surfaces, first labels).
    QTimer::singleShot(1000, [] { counting.store(true); });
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QApplication::quit);
    app.exec();
    counting.store(false);
    const long long cpu = CpuMs() - cpuStart;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            wallStart).count();
    const bool usedAccelerated = widget.UsesAcceleratedPath();
    engine.StopAll();
    std::printf("{\"path\":\"%s\",\"accelerated\":%s,\"cpu_ms\":%lld,\"wall_ms\":%lld,\"allocations_after_warmup\":%lld,"
                "\"last_error\":\"%s\"}\n",
                accelerated ? "accelerated" : "software", usedAccelerated ? "true" : "false", cpu,
                static_cast<long long>(wall), allocations.load(), widget.lastError().toUtf8().constData());
    return 0;
}
