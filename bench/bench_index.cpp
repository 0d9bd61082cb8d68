// The time index: a build pass over a recording in the page cache, and the load
// of a large kept index (4 million key frames, the size a 2 TB disk gives).
//
//   bench_index                              the benchmarks
//   bench_index --large-entry PATH [KEYS]    keeps a synthetic index of KEYS key frames
//                                            (default 4194304) for the recording at PATH
//                                            in the cache, for timing `kestrel index PATH`
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/synth.h"
#include "recording/time_index.h"

namespace kestrel {
namespace {

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("bench_index_") + std::to_string(getpid()) + "_" + name))
        .string();
}

// A recording of some 64 MiB: a synthetic one repeated (its blocks stand alone).
const std::string& Recording() {
    static std::string path;
    if (!path.empty()) return path;
    SynthOptions o;
    o.seconds = 30;
    std::vector<std::uint8_t> seed;
    std::string error;
    if (!SynthesizeRecordingBytes(o, &seed, &error)) {
        std::fprintf(stderr, "synth: %s\n", error.c_str());
        std::exit(1);
    }
    path = TempPath("rec.KSR");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (std::size_t put = 0; f != nullptr && put < (64u << 20); put += seed.size()) {
        std::fwrite(seed.data(), 1, seed.size(), f);
    }
    if (f != nullptr) std::fclose(f);
    return path;
}

// An index as a 2 TB disk of four channels gives: keys key frames spread over the
// channels, one per second of each, with a gap every 600 of them.
TimeIndex LargeIndex(std::uint64_t size, std::uint64_t keys) {
    TimeIndex ix;
    ix.haveTime = true;
    ix.size = size;
    ix.resumeAt = size;
    ix.complete = true;
    ix.formatIndex = 6;
    const std::int64_t t0 = kSynthDefaultStart;
    const std::uint64_t perChannel = keys / 4;
    for (int ch = 0; ch < 4; ++ch) {
        auto& k = ix.keyFrames[ch];
        k.reserve(perChannel);
        for (std::uint64_t i = 0; i < perChannel; ++i) {
            k.push_back({(i * 4 + static_cast<std::uint64_t>(ch)) * 4096 % size, t0 + static_cast<std::int64_t>(i + i / 600 * 60)});
        }
        for (std::uint64_t i = 0; i < perChannel; i += 600) {
            const std::int64_t from = t0 + static_cast<std::int64_t>(i + i / 600 * 60);
            ix.stretches[ch].push_back({from, from + 599, 600 * 15, 0, size});
        }
    }
    for (std::uint64_t i = 600; i < perChannel; i += 600) {
        const std::int64_t to = t0 + static_cast<std::int64_t>(i + i / 600 * 60);
        ix.gaps.push_back({to - 61, to});
    }
    ix.earliest = t0;
    ix.latest = ix.keyFrames[0].back().time;
    return ix;
}

void BM_BuildIndex(benchmark::State& state) {
    const std::string& path = Recording();
    const auto size = std::filesystem::file_size(path);
    for (auto _ : state) {
        TimeIndex ix;
        std::string error;
        if (!BuildTimeIndex(path, IndexOptions{}, &ix, &error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(ix.KeyFrameCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_LoadLargeIndex(benchmark::State& state) {
    const std::string cache = TempPath("cache");
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const std::string& path = Recording();
    const std::uint64_t keys = static_cast<std::uint64_t>(state.range(0));
    if (!KeepTimeIndex(path, IndexOptions{}, LargeIndex(std::filesystem::file_size(path), keys))) {
        state.SkipWithError("cannot keep the index");
        return;
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        TimeIndex ix;
        bool cached = false;
        std::string error;
        IndexOptions o;
        o.formatIndex = 6;
        if (!LoadTimeIndex(path, o, &ix, &cached, &error) || !cached) state.SkipWithError("not loaded from the cache");
        bytes = 0;
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            bytes += ix.keyFrames[ch].capacity() * sizeof(IndexKeyFrame) +
                     ix.stretches[ch].capacity() * sizeof(IndexStretch);
        }
        bytes += ix.gaps.capacity() * sizeof(IndexGap);
        benchmark::DoNotOptimize(ix.KeyFrameCount());
    }
    state.counters["key_frames"] = static_cast<double>(keys);
    state.counters["index_MiB"] = static_cast<double>(bytes) / 1048576.0;
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
}
BENCHMARK(BM_LoadLargeIndex)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--large-entry") == 0) {
        const std::uint64_t keys = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : (4u << 20);
        std::error_code ec;
        const auto size = std::filesystem::file_size(argv[2], ec);
        if (ec || !kestrel::KeepTimeIndex(argv[2], kestrel::IndexOptions{}, kestrel::LargeIndex(size, keys))) {
            std::fprintf(stderr, "bench_index: cannot keep an index for %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string rec = kestrel::TempPath("rec.KSR");
    std::remove(rec.c_str());
    return 0;
}
