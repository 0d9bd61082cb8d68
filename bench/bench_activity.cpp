// The activity meter against the decoder on the same delta frames, and the
// writer of the still-scene recording that bench/activity_compare.sh searches.
//
//   bench_activity [benchmark options]
//   bench_activity --write-still FILE SECONDS CHANNELS
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/activity.h"
#include "decode/video_decoder.h"
#include "encode/synth.h"
#include "encode/test_picture.h"

namespace {

using namespace kestrel;

// Delta frames of CH1's detailed test picture (texture that pans, sensor noise).
const std::vector<std::vector<std::uint8_t>>& DetailedFrames() {
    // Built once, on the first call, and shared by both benchmarks, so the synthesis stays outside
    // their timed loops and both measure the same frames.
    static const std::vector<std::vector<std::uint8_t>> frames = [] {
        std::vector<std::vector<std::uint8_t>> out;
        SynthOptions o;
        o.channels = 1;
        o.seconds = 2;
        o.audio = false;
        o.detail = true;
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (!SynthesizeRecordingBytes(o, &bytes, &error)) std::abort();
        // Cut the frames out again by their start codes (delta frames only).
        std::vector<std::uint8_t> current;
        // Joining the blocks without their headers makes a frame that crosses a block boundary
        // contiguous. A trailing piece shorter than a block is not read.
        for (std::size_t b = 0; b + kBlockSize <= bytes.size(); b += kBlockSize) {
            current.insert(current.end(), bytes.begin() + static_cast<long>(b + kBlockHeaderSize),
                           bytes.begin() + static_cast<long>(b + kBlockSize));
        }
        // SIZE_MAX means that no start code has been met yet.
        std::size_t start = SIZE_MAX;
        for (std::size_t i = 0; i + 4 <= current.size(); ++i) {
            // A unit begins with the bytes 0, 0, 1 and a type of 0xF8 or above; only type 0xF8 is
            // kept. A unit is stored when the next code closes it: with 0xF9 at 0, 0xF8 at 900 and
            // another code at 1500, nothing is stored at 900, and bytes 900 to 1499 are stored at
            // 1500.
            if (current[i] || current[i + 1] || current[i + 2] != 1 || current[i + 3] < 0xF8) continue;
            if (start != SIZE_MAX && current[start + 3] == 0xF8) {
                std::vector<std::uint8_t> f(current.begin() + static_cast<long>(start), current.begin() + static_cast<long>(i));
                // The 16 zero bytes keep reads just past the frame's end inside the buffer. The
                // benchmarks subtract them again: a 600-byte frame is stored as 616 bytes and
                // passed as 600.
                f.resize(f.size() + 16, 0);
                out.push_back(std::move(f));
            }
            start = i;
        }
        return out;
    }();
    return frames;
}

void BM_DecodeDelta(benchmark::State& state) {
    const auto& frames = DetailedFrames();
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    std::vector<std::uint8_t> picture(640 * 272 * 3 / 2, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        const unsigned n = static_cast<unsigned>(f.size() - 16);
        // Parsing comes first, and a result of 0 skips the decoding. BM_MeasureDelta pays for the
        // same parsing, so the two timings differ by decoding against measuring.
        if (decoder.ParseFrame(f.data(), n) != 0) benchmark::DoNotOptimize(decoder.DecodeFrame(f.data(), n, picture.data()));
    }
}
BENCHMARK(BM_DecodeDelta);

void BM_MeasureDelta(benchmark::State& state) {
    const auto& frames = DetailedFrames();
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    ActivityMeter meter;
    // Argument 1 limits the meter to one region, set once before timing; argument 0 leaves the
    // meter as constructed.
    if (state.range(0) != 0) meter.SetRegion({300, 60, 100, 100});
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        const unsigned n = static_cast<unsigned>(f.size() - 16);
        FrameActivity a;
        // The decoder serves here for its parser alone: Header() is read after ParseFrame has
        // accepted this very frame.
        if (decoder.ParseFrame(f.data(), n) != 0) benchmark::DoNotOptimize(meter.MeasureDelta(f.data(), n, decoder.Header(), &a));
    }
}
BENCHMARK(BM_MeasureDelta)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    // The flag needs exactly three values after it; with any other count the arguments go to the
    // benchmark library instead.
    if (argc == 5 && std::strcmp(argv[1], "--write-still") == 0) {
        // A still scene: background texture and faint sensor noise (+-1 level), nothing moves.
        SynthOptions o;
        o.seconds = std::atof(argv[3]);
        o.channels = std::atoi(argv[4]);
        o.audio = false;
        o.draw = [](int channel, int frame, int w, int h, std::uint8_t* picture) {
            ActivityScene scene;
            scene.noise = 1;
            DrawActivityScene(scene, channel, frame, w, h, picture);
        };
        std::string error;
        if (!SynthesizeRecording(argv[2], o, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // Initialize takes the library's own options out of argv and has to run before the benchmarks
    // start.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
