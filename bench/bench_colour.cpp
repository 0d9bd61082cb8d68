// Colour conversion cost per 640 x 224 picture, for each conversion.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decode/colour.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 224;

const std::vector<std::uint8_t>& Picture() {
    // The picture is filled once and shared by the benchmarks here. The fixed seed gives the same
    // noise in each run, so timings of different runs and conversions compare on equal input.
    static const std::vector<std::uint8_t> picture = [] {
        std::vector<std::uint8_t> p(kestrel::PictureBytes(kWidth, kHeight));
        std::mt19937 rng(1);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        return p;
    }();
    return picture;
}

// The conversion receives no size for its destination, so bytesPerPixel and rowFactor must match
// what it writes. ConvertToDib24Doubled, with 3 and 2, gets 640 * 224 * 2 * 3 = 860160 bytes,
// twice the buffer of ConvertToDib24.
void Run(benchmark::State& state, kestrel::ColourConversion convert, std::size_t bytesPerPixel, int rowFactor) {
    const auto& src = Picture();
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(kWidth) * kHeight * rowFactor * bytesPerPixel);
    for (auto _ : state) {
        convert(dst.data(), src.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        // Together with DoNotOptimize on the pointer, this makes the written pixels count as
        // observed; without the pair the compiler could drop the stores being timed.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // pictures
}

void BM_ConvertToRgb555(benchmark::State& s) { Run(s, kestrel::ConvertToRgb555, 2, 1); }
void BM_ConvertToRgb565(benchmark::State& s) { Run(s, kestrel::ConvertToRgb565, 2, 1); }
void BM_ConvertToBgr565(benchmark::State& s) { Run(s, kestrel::ConvertToBgr565, 2, 1); }
void BM_ConvertToRgb24(benchmark::State& s) { Run(s, kestrel::ConvertToRgb24, 3, 1); }
void BM_ConvertToRgb32(benchmark::State& s) { Run(s, kestrel::ConvertToRgb32, 4, 1); }
void BM_ConvertToDib24(benchmark::State& s) { Run(s, kestrel::ConvertToDib24, 3, 1); }
void BM_ConvertToDib24Doubled(benchmark::State& s) { Run(s, kestrel::ConvertToDib24Doubled, 3, 2); }

void BM_SurfaceToDib24(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const std::size_t bpp = static_cast<std::size_t>(kestrel::PixelFormatBytes(code));
    std::vector<std::uint8_t> surface(static_cast<std::size_t>(kWidth) * kHeight * bpp);
    // The surface is filled once, before timing, by the forward conversion for the same code, so
    // the timed loop reads pixels that really have that layout.
    kestrel::ConversionForCode(code)(surface.data(), Picture().data(), kWidth, kHeight);
    std::vector<std::uint8_t> dib(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        kestrel::SurfaceToDib24(code, dib.data(), surface.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(dib.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SplitPicture(benchmark::State& state) {
    const auto& src = Picture();
    // Each half has its own buffer, sized for a picture of 320 x 224.
    std::vector<std::uint8_t> left(kestrel::PictureBytes(kWidth / 2, kHeight));
    std::vector<std::uint8_t> right(left.size());
    for (auto _ : state) {
        kestrel::SplitPicture(kWidth, src.data(), kHeight, left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Each processor-dependent form of the drawing paths' conversions:
// range(0) = form (0 scalar, 1 SSE2, 2 the processor's best), range(1) = layout.
void BM_ConvertForm(benchmark::State& state) {
    // Form 0 keeps the default features. Form 1 copies just the SSE2 flag from detection, so a
    // processor without SSE2 is never asked to run it; the label then shows which form was really
    // selected.
    kestrel::CpuFeatures features;
    if (state.range(0) == 1) features.sse2 = kestrel::DetectCpuFeatures().sse2;
    if (state.range(0) == 2) features = kestrel::DetectCpuFeatures();
    const kestrel::ColourVariant& form = kestrel::SelectColourVariant(features);
    const auto layout = static_cast<kestrel::ColourLayout>(state.range(1));
    state.SetLabel(form.name);
    const auto& src = Picture();
    // One size serves the layouts registered below: 4 bytes per pixel and twice the rows, 640 *
    // 224 * 8 = 1146880 bytes.
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(kWidth) * kHeight * 4 * 2);
    for (auto _ : state) {
        kestrel::ConvertWith(form, layout, dst.data(), src.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The software path's stretch of one picture into a 321 x 225 pane (the
// four-pane layout), converting only the sampled pixels into 32-bit rows:
// range(0) = form as above.
void BM_ConvertSampledPane(benchmark::State& state) {
    kestrel::CpuFeatures features;
    if (state.range(0) == 1) features.sse2 = kestrel::DetectCpuFeatures().sse2;
    if (state.range(0) == 2) features = kestrel::DetectCpuFeatures();
    const kestrel::ColourVariant& form = kestrel::SelectColourVariant(features);
    state.SetLabel(form.name);
    constexpr int kPaneWidth = 321, kPaneHeight = 225;
    // The source column for each pane column, rounded down: 0, 1 and 2 give 0, 1 and 3, and the
    // last, 320, gives 638, so the index stays below 640. The table is the same for each row and
    // is made before timing.
    std::vector<std::uint32_t> columns(kPaneWidth);
    for (int x = 0; x < kPaneWidth; ++x) {
        columns[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x * kWidth / kPaneWidth);
    }
    std::vector<std::uint32_t> pane(static_cast<std::size_t>(kPaneWidth) * kPaneHeight);
    const auto& src = Picture();
    for (auto _ : state) {
        for (int y = 0; y < kPaneHeight; ++y) {
            // Rows are sampled the same way, y * 224 / 225: pane rows 0 and 1 both take source row
            // 0, row 2 takes row 1, and the last, 224, takes row 223.
            form.convertSampledRow(pane.data() + static_cast<std::size_t>(y) * kPaneWidth, src.data(), kWidth, kHeight,
                                   y * kHeight / kPaneHeight, columns.data(), kPaneWidth);
        }
        benchmark::DoNotOptimize(pane.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // panes
}

}  // namespace

BENCHMARK(BM_ConvertSampledPane)->DenseRange(0, 2);
// Three forms by three layouts make nine runs. The order of the lists matters: the first becomes
// range(0), the form, and the second range(1), the layout.
BENCHMARK(BM_ConvertForm)
    ->ArgsProduct({{0, 1, 2},
                   {static_cast<int>(kestrel::ColourLayout::Rgb565), static_cast<int>(kestrel::ColourLayout::Rgb32),
                    static_cast<int>(kestrel::ColourLayout::Dib24)}});
BENCHMARK(BM_ConvertToRgb555);
BENCHMARK(BM_ConvertToRgb565);
BENCHMARK(BM_ConvertToBgr565);
BENCHMARK(BM_ConvertToRgb24);
BENCHMARK(BM_ConvertToRgb32);
BENCHMARK(BM_ConvertToDib24);
BENCHMARK(BM_ConvertToDib24Doubled);
// Each argument is a pixel format code, used for the surface's pixel size as well as for both
// conversions.
BENCHMARK(BM_SurfaceToDib24)->DenseRange(1, 5);
BENCHMARK(BM_SplitPicture);

BENCHMARK_MAIN();
