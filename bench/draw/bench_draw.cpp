// Drawing-speed driver: plays a recording into the Qt video widget on one
// drawing path for a number of seconds and reports its CPU time and the
// allocations made once playback is under way: every malloc, calloc, realloc
// and aligned allocation of the process (Qt, the GL driver and the C++
// operator new all end there), and those per picture shown.
//
//   bench_draw RECORDING --software|--accelerated [--seconds S]
//
// Prints one JSON line: {"path":..., "accelerated":..., "cpu_ms":..., "wall_ms":...,
// "pictures":..., "paints":..., "allocations_after_warmup":..., "allocations_per_picture":...,
// "last_error":...}
#include <QApplication>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "engine/player_engine.h"
#include "gui/qt/video_widget.h"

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

// The C library's own allocator under the names the process calls.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

inline void CountAllocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

void* malloc(std::size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    CountAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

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
    kestrel::gui::VideoWidget::DrawingCounts atWarmup;
    QTimer::singleShot(1000, [&] {
        atWarmup = widget.Counts();
        counting.store(true);
    });
    // The path as it drew: quitting takes the GL window down, which counts as a lost surface.
    bool usedAccelerated = false;
    QString lastError;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] {
        usedAccelerated = widget.UsesAcceleratedPath();
        lastError = widget.lastError();
        QApplication::quit();
    });
    app.exec();
    counting.store(false);
    const kestrel::gui::VideoWidget::DrawingCounts atEnd = widget.Counts();
    const long long pictures = static_cast<long long>(atEnd.pictures - atWarmup.pictures);
    const long long paints = static_cast<long long>(atEnd.paints - atWarmup.paints);
    const long long cpu = CpuMs() - cpuStart;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            wallStart).count();
    engine.StopAll();
    const long long allocated = allocations.load();
    std::printf("{\"path\":\"%s\",\"accelerated\":%s,\"cpu_ms\":%lld,\"wall_ms\":%lld,\"pictures\":%lld,"
                "\"paints\":%lld,\"allocations_after_warmup\":%lld,\"allocations_per_picture\":%.2f,"
                "\"last_error\":\"%s\"}\n",
                accelerated ? "accelerated" : "software", usedAccelerated ? "true" : "false", cpu,
                static_cast<long long>(wall), pictures, paints, allocated,
                pictures > 0 ? static_cast<double>(allocated) / static_cast<double>(pictures) : 0.0,
                lastError.toUtf8().constData());
    return 0;
}
