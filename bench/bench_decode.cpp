// Decoding speed: ParseFrame + DecodeFrame per picture for key and delta
// frames, and the inverse DCT per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/idct.h"
#include "decode/video_decoder.h"
#include "encode/test_picture.h"
#include "encode/video_encoder.h"

namespace kestrel {
namespace {

constexpr int kW = 640;
constexpr int kH = 224;
// Luma takes 640 * 224 = 143360 bytes and the two chroma planes half as much again, 215040 in all.
constexpr std::size_t kPicture = kW * kH * 3 / 2;

// A picture with detail in every block: waves of several frequencies and noise,
// moved by `shift` pixels so that consecutive pictures differ everywhere.
std::vector<std::uint8_t> TexturedPicture(int shift) {
    std::vector<std::uint8_t> p(kPicture);
    // The generator restarts with the same seed for each picture, so the noise stays in place
    // while the waves move with the shift.
    std::mt19937 rng(5);
    auto at = [&](int x, int y, double f) {
        // The sum stays within 128 +- (50 + 30 + 8), that is 40 to 216, so the clamp is a guard
        // for changed amplitudes. The noise is converted to double before 8 is subtracted, because
        // the generator's result is unsigned and would wrap below zero.
        const double v = 128 + 50 * std::sin((x + shift) * 0.11 * f) * std::cos(y * 0.07 * f) +
                         30 * std::sin((x + y + 2 * shift) * 0.31 * f) + static_cast<double>(rng() % 17) - 8;
        return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    };
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) p[static_cast<std::size_t>(y * kW + x)] = at(x, y, 1.0);
    }
    for (std::size_t i = kW * kH; i < kPicture; ++i) {
        // The chroma bytes are treated as one run of rows 320 wide: byte 35840 after the luma is x
        // 0, y 112. The factor 0.5 halves the wave frequencies.
        const int c = static_cast<int>(i - kW * kH);
        p[i] = at(c % (kW / 2), c / (kW / 2), 0.5);
    }
    return p;
}

// A length of 0 marks a failed encoding. After a success, data is longer than length by
// kFrameBufferSpare zero bytes.
struct EncodedFrame {
    std::vector<std::uint8_t> data;  // with the spare bytes the frame buffers have
    unsigned length = 0;
};

// Each call moves the encoder on, so the order of calls matters: a delta frame needs an earlier
// picture to have gone through the same encoder.
EncodedFrame Encode(VideoEncoder& encoder, const std::vector<std::uint8_t>& picture, bool key, int scale) {
    FrameSettings settings;
    settings.key = key;
    settings.quantiserScale = scale;
    std::string error;
    EncodedFrame f;
    if (!encoder.EncodeFrame(picture.data(), settings, &error)) {
        std::fprintf(stderr, "encoding failed: %s\n", error.c_str());
        return f;
    }
    f.length = static_cast<unsigned>(encoder.FrameLength());
    // The frame keeps its own copy and so does not depend on the encoder's buffer.
    f.data.assign(encoder.FrameData(), encoder.FrameData() + f.length);
    f.data.resize(f.length + kFrameBufferSpare, 0);
    return f;
}

void DecodeLoop(benchmark::State& state, const EncodedFrame& frame) {
    if (frame.length == 0) {
        state.SkipWithError("no frame");
        return;
    }
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    std::vector<std::uint8_t> picture(kPicture, 0);
    for (auto _ : state) {
        // Parsing must precede decoding, and 0 from either is a failure. The buffer is kept
        // between iterations, so a delta frame is applied over the previous iteration's output
        // rather than the encoder's reference; the result is good for timing, not for checking the
        // picture.
        if (decoder.ParseFrame(frame.data.data(), frame.length) == 0 ||
            decoder.DecodeFrame(frame.data.data(), frame.length, picture.data()) == 0) {
            state.SkipWithError("frame did not decode");
            return;
        }
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    // The byte rate counts compressed input, not decoded pixels.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame.length);
    state.counters["frame_bytes"] = frame.length;
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeKeyFrameTextured(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(KS_ROOK, kH, nullptr);
    // The argument is the quantiser scale: a larger one quantises more coarsely and leaves less
    // coefficient data to decode.
    DecodeLoop(state, Encode(encoder, TexturedPicture(0), true, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeKeyFrameTextured)->Arg(2)->Arg(4)->Arg(8);

void BM_DecodeDeltaFrameTextured(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(KS_ROOK, kH, nullptr);
    // The key frame's data is dropped; the call is made to give the encoder the reference for the
    // delta frame that follows.
    Encode(encoder, TexturedPicture(0), true, 4);
    DecodeLoop(state, Encode(encoder, TexturedPicture(3), false, 4));
}
BENCHMARK(BM_DecodeDeltaFrameTextured);

void BM_DecodeKeyFrameTestPicture(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(KS_ROOK, kH, nullptr);
    std::vector<std::uint8_t> picture(kPicture);
    DrawTestPicture(0, 10, kW, kH, picture.data());
    DecodeLoop(state, Encode(encoder, picture, true, 4));
}
BENCHMARK(BM_DecodeKeyFrameTestPicture);

void BM_DecodeDeltaFrameTestPicture(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(KS_ROOK, kH, nullptr);
    std::vector<std::uint8_t> picture(kPicture);
    DrawTestPicture(0, 10, kW, kH, picture.data());
    Encode(encoder, picture, true, 4);
    // Consecutive pictures, 10 and 11, give the delta frame one step of the test picture's motion
    // to code.
    DrawTestPicture(0, 11, kW, kH, picture.data());
    DecodeLoop(state, Encode(encoder, picture, false, 4));
}
BENCHMARK(BM_DecodeDeltaFrameTestPicture);

void BM_ParseFrame(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(KS_ROOK, kH, nullptr);
    // Same picture and scale as BM_DecodeKeyFrameTextured at 4, so the two results show what share
    // of that time parsing takes.
    const EncodedFrame frame = Encode(encoder, TexturedPicture(0), true, 4);
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.ParseFrame(frame.data.data(), frame.length));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame.length);
}
BENCHMARK(BM_ParseFrame);

// Coefficient blocks as a textured picture gives them: dense at low frequencies.
std::vector<std::int16_t> IdctBlocks(int count) {
    std::mt19937 rng(9);
    std::vector<std::int16_t> blocks(static_cast<std::size_t>(count) * 64, 0);
    for (int b = 0; b < count; ++b) {
        std::int16_t* blk = &blocks[static_cast<std::size_t>(b) * 64];
        // The first coefficient is a multiple of 8 from 0 to 2040.
        blk[0] = static_cast<std::int16_t>(8 * (rng() % 256));
        for (int i = 1; i < 64; ++i) {
            const int r = i / 8, c = i % 8;
            // Row plus column below 5 leaves 14 positions besides the first, and about two in
            // three of them get a value from -200 to 200. Index 11 (row 1, column 3) qualifies, 12
            // does not. The cast to int keeps the subtraction signed.
            if (r + c < 5 && rng() % 3 != 0) blk[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 401) - 200);
        }
    }
    return blocks;
}

void BM_IdctPut(benchmark::State& state, const IdctVariant& variant) {
    constexpr int kCount = 256;
    const std::vector<std::int16_t> source = IdctBlocks(kCount);
    // The alignment lets a vector form of the transform use aligned loads and stores.
    alignas(16) std::int16_t work[64];
    alignas(16) std::uint8_t out[8 * kW];
    // The copy of each block (the transform destroys it) is timed too; it is a
    // small part of the cost.
    for (auto _ : state) {
        for (int b = 0; b < kCount; ++b) {
            std::memcpy(work, &source[static_cast<std::size_t>(b) * 64], sizeof work);
            // Blocks go side by side across a strip 640 wide and 8 high: 80 fit, so block 79 lands
            // at offset 632 and block 80 starts again at 0.
            variant.put(work, out + 8 * (b % 80), kW);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCount);
}
// Empty features select the form that needs no processor extensions; the next line takes the
// choice for this processor.
BENCHMARK_CAPTURE(BM_IdctPut, reference, SelectIdctVariant(CpuFeatures{}));
BENCHMARK_CAPTURE(BM_IdctPut, selected, SelectIdctVariant(DetectCpuFeatures()));

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
