// Frame extraction speed: ReadForward over a generated recording file (page
// cache warm), in both header layouts, as a file and as a disk image.
//
//   bench_reader [benchmark options]
//   bench_reader --write FILE MIB     writes a generated timestamp-layout recording of MIB MiB
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/types.h"
#include "recording/header_check.h"
#include "recording/stream_source.h"

namespace kestrel {
namespace {

// Frames like the recorder's: a video frame of 14 segments of compressed-looking
// bytes per channel in turn, an audio frame now and then; blocks of 4096 bytes.
std::vector<std::uint8_t> MakeRecording(std::size_t bytes, int format, bool swap) {
    // The fixed seed makes each run generate the same bytes, so timings can be compared between
    // runs.
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> stream;
    // The loop below can overshoot by one frame and its audio, about 21 KB at most, so this
    // reserve spares any regrowth.
    stream.reserve(bytes + 200000);
    // One payload per whole block: the stream must reach this length, or the copy into the last
    // block would read past its end.
    const std::size_t payloadWanted = bytes / kBlockSize * kBlockPayloadSize;
    int frame = 0;
    while (stream.size() < payloadWanted) {
        const int channel = frame % 4;
        const std::size_t length = 6000 + rng() % 14000;
        // The fourth byte changes on each 30th frame; as channels rotate by four, frames 0, 30, 60
        // and 90 fall on channels 0, 2, 0 and 2. The fifth carries the channel in its low bits:
        // channel 3 gives 0x23 or 0x43.
        const std::uint8_t head[5] = {0, 0, 1, std::uint8_t(frame % 30 == 0 ? 0xF9 : 0xF8),
                                      std::uint8_t(format == KS_WREN ? (0x20 | channel) : (0x40 | channel))};
        stream.insert(stream.end(), head, head + 5);
        for (int row = 0; row < 14; ++row) {
            const std::uint8_t seg[4] = {0, 0, 1, std::uint8_t(row << 3)};
            stream.insert(stream.end(), seg, seg + 4);
            // Integer division drops the remainder: a length of 6000 gives 14 segments of 428
            // bytes, 5992 in all.
            for (std::size_t i = 0; i < length / 14; ++i) {
                std::uint8_t b = std::uint8_t(rng());
                if (b == 0 && !stream.empty() && stream.back() == 0) b = 0x55;  // no stray start codes
                stream.push_back(b);
            }
        }
        if (format != KS_WREN && channel == 3) {
            const std::uint8_t audio[6] = {0, 0, 1, 0xFA, 0x10, 0x40};
            stream.insert(stream.end(), audio, audio + 6);
            // The pattern hits zero once in 128 bytes (first at i = 85), so it cannot form a start
            // code either.
            for (int i = 0; i < 1066; ++i) stream.push_back(std::uint8_t(0x55 ^ (i & 0x7F)));
        }
        ++frame;
    }
    std::vector<std::uint8_t> out(bytes / kBlockSize * kBlockSize);
    std::uint32_t seconds = 1700000000;
    for (std::size_t b = 0; b * kBlockSize < out.size(); ++b) {
        std::uint8_t* block = out.data() + b * kBlockSize;
        // The clock moves one second per 64 blocks, starting with block 0, so 64 MiB of 4096-byte
        // blocks spans 256 seconds.
        if (b % 64 == 0) ++seconds;
        if (format == KS_WREN) {
            // Only the minute and second follow the clock; the first four bytes stay fixed, so the
            // time wraps after an hour's worth of blocks.
            const std::uint8_t h[8] = {24, 5, 17, 12, std::uint8_t(seconds / 60 % 60), std::uint8_t(seconds % 60), 1,
                                       0x0F};
            std::memcpy(block, h, 8);
        } else {
            std::uint8_t h[8] = {std::uint8_t(seconds >> 24), std::uint8_t(seconds >> 16), std::uint8_t(seconds >> 8),
                                 std::uint8_t(seconds), 0, 0x0F, 1, 0};
            // The check covers the seven bytes before it, so they must be final by now.
            h[7] = HeaderCheck(h, 7);
            std::memcpy(block, h, 8);
        }
        // Blocks cut the stream without regard to frames, so a frame runs on across block headers
        // and the reader has to join the pieces.
        std::memcpy(block + 8, stream.data() + b * kBlockPayloadSize, kBlockPayloadSize);
        // Swapping comes last and covers header and payload alike; the check byte was computed on
        // the unswapped order.
        if (swap)
            for (std::size_t i = 0; i < kBlockSize; i += 2) std::swap(block[i], block[i + 1]);
    }
    return out;
}

std::string WriteTemp(const std::vector<std::uint8_t>& bytes, const char* name) {
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    return path;
}

void ReadForwardThroughput(benchmark::State& state, int format, bool disk) {
    // A whole number of blocks, so the generated file is exactly this long and the read loop can
    // use it as the file's end.
    const std::size_t size = 64u << 20;
    const std::string name = "kestrel-bench-reader-" + std::to_string(format) + (disk ? "-disk" : "") + ".KSR";
    // Generating and writing happen before the timed loop, so they don't count towards the result.
    const std::string path = WriteTemp(MakeRecording(size, format, disk), name.c_str());
    StreamSource source;
    if (!source.Open(path, disk)) std::abort();
    source.SetFormatIndex(format);
    std::vector<std::uint8_t> buffer(kFrameBufferSize);
    std::uint64_t units = 0;
    for (auto _ : state) {
        source.SetPosition(0);
        while (source.GetPosition() + kBlockSize <= size) {
            const std::uint32_t n = source.ReadForward(buffer.data());
            // A zero before the end does not stop the pass, it just isn't counted; the loop
            // therefore depends on ReadForward moving the position even when it returns nothing.
            if (n == 0 && source.GetPosition() + kBlockSize > size) break;
            units += n != 0;
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    // Counts the whole file per pass, block headers included, not just the extracted frames.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
    source.Close();
    std::filesystem::remove(path);
}

void BM_ReadForwardTimestamp(benchmark::State& s) { ReadForwardThroughput(s, KS_ROOK, false); }
void BM_ReadForwardCalendar(benchmark::State& s) { ReadForwardThroughput(s, KS_WREN, false); }
void BM_ReadForwardDiskImage(benchmark::State& s) { ReadForwardThroughput(s, KS_ROOK, true); }

BENCHMARK(BM_ReadForwardTimestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadForwardCalendar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadForwardDiskImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments; with any other argument count,
    // --write falls through and is rejected as unrecognized.
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        const std::size_t mib = std::strtoull(argv[3], nullptr, 10);
        const auto bytes = kestrel::MakeRecording(mib << 20, kestrel::KS_ROOK, false);
        std::FILE* f = std::fopen(argv[2], "wb");
        // Closing is checked too, since buffered bytes may only fail to reach the disk at that
        // point.
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
