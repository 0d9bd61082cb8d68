// Encoder speed: key frames, delta frames of a moving test picture, and the
// whole synthesis of a short recording.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "encode/synth.h"
#include "encode/test_picture.h"
#include "encode/video_encoder.h"

namespace {

using kestrel::DrawTestPicture;
using kestrel::FrameSettings;
using kestrel::PictureBytes;
using kestrel::VideoEncoder;

void BM_EncodeKeyFrame(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(kestrel::KS_ROOK, 224, nullptr);
    std::vector<std::uint8_t> picture(PictureBytes(VideoEncoder::kWidth, 224));
    // The argument is the channel whose test picture is drawn, 0 to 3; drawing happens once,
    // before timing.
    DrawTestPicture(static_cast<int>(state.range(0)), 10, VideoEncoder::kWidth, 224, picture.data());
    // The settings keep their defaults here, while BM_EncodeDeltaFrame has to turn key off for its
    // delta frames.
    FrameSettings settings;
    for (auto _ : state) {
        if (!encoder.EncodeFrame(picture.data(), settings, nullptr)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(encoder.FrameLength());
    }
}
BENCHMARK(BM_EncodeKeyFrame)->DenseRange(0, 3);

void BM_EncodeDeltaFrame(benchmark::State& state) {
    VideoEncoder encoder;
    encoder.Configure(kestrel::KS_ROOK, 224, nullptr);
    // The 32 pictures are drawn in advance, so the loop times encoding without drawing.
    std::vector<std::vector<std::uint8_t>> pictures(32,
                                                    std::vector<std::uint8_t>(PictureBytes(VideoEncoder::kWidth, 224)));
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        DrawTestPicture(0, static_cast<int>(i), VideoEncoder::kWidth, 224, pictures[i].data());
    }
    FrameSettings settings;
    // This first encoding, outside the timing, gives the deltas a picture to refer to; key is
    // switched off after it.
    encoder.EncodeFrame(pictures[0].data(), settings, nullptr);
    settings.key = false;
    std::size_t i = 1;
    for (auto _ : state) {
        if (!encoder.EncodeFrame(pictures[i].data(), settings, nullptr)) state.SkipWithError("encode failed");
        // Starting at 1 continues from the picture just encoded. After 31 the index returns to 0,
        // so one delta in 32 codes the jump back to the first picture.
        i = (i + 1) % pictures.size();
    }
}
BENCHMARK(BM_EncodeDeltaFrame);

void BM_SynthesizeSecond(benchmark::State& state) {
    kestrel::SynthOptions options;
    options.seconds = 1;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        std::string error;
        // One iteration is a complete recording of one second, with the other options at their
        // defaults.
        if (!kestrel::SynthesizeRecordingBytes(options, &out, &error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SynthesizeSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
