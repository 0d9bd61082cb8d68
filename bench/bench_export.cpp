// Per-frame costs of the export path: the date stamp, and a 640 x 448 frame
// through each compressor into an AVI file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "export/avi_file.h"
#include "export/channel_avi_writer.h"
#include "export/compressor.h"
#include "export/export_job.h"
#include "export/text_painter.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 448;

std::vector<std::uint8_t> Frame(int seed) {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Rows follow each other without padding: 640 * 3 = 1920 bytes is already a multiple
            // of 4, as DIB rows require.
            std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            // Values wrap at 256, so x = 300 gives 44 with seed 0. The seed changes the first and
            // third bytes of a pixel; the second depends on y alone.
            p[0] = static_cast<std::uint8_t>(x + seed);
            p[1] = static_cast<std::uint8_t>(y * 2);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
        }
    }
    return f;
}

void BM_BurnStamp(benchmark::State& state) {
    kestrel::TextPainter painter;
    if (!kestrel::SetStampFont(painter)) {
        state.SkipWithError("no default font");
        return;
    }
    auto frame = Frame(0);
    const std::string text = "2026/01/02 03:04:05";
    for (auto _ : state) {
        // The same frame is stamped over and over, so later iterations draw over the earlier
        // stamp.
        kestrel::BurnStamp(kestrel::Dib24View{frame.data(), kWidth, kHeight}, text, painter);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BurnStamp);

void BM_WriteFrame(benchmark::State& state, const std::string& codec) {
    // A codec that cannot be found is reported as a skipped benchmark, and the other codecs still
    // run.
    const kestrel::CompressorInfo* info = kestrel::FindCompressorByName(codec);
    if (!info) {
        state.SkipWithError("compressor not available");
        return;
    }
    kestrel::QuietCodecLogging();
    // mkstemp writes the chosen name into this array, so it has to be writable.
    char path[] = "/tmp/kestrel-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    // The descriptor is not needed further: the writer opens the file by its path.
    close(fd);
    {
        // The inner scope destroys the writer before the file is unlinked, on the failure path
        // too.
        kestrel::ChannelAviWriter writer;
        // The options are global to the process, so each run sets its own codec, before the
        // streams are created.
        kestrel::GlobalCompressorOptions().handler = info->handler;
        const kestrel::DibHeader header = kestrel::MakeDib24Header(kWidth, kHeight);
        if (!writer.Open(path) || !writer.CreateStreams(15, 1, &header, nullptr)) {
            state.SkipWithError("cannot open the file");
        } else {
            // Two different frames alternate, so a codec that predicts from the previous frame has
            // changes to code.
            const std::vector<std::uint8_t> frames[2] = {Frame(0), Frame(7)};
            std::int64_t index = 0;
            for (auto _ : state) {
                if (!writer.WriteVideo(index, frames[index & 1].data())) {
                    state.SkipWithError("write failed");
                    break;
                }
                ++index;
            }
            // The index counts frames written successfully, which stays right when the loop ends
            // early.
            state.SetItemsProcessed(index);
        }
    }
    unlink(path);
}
BENCHMARK_CAPTURE(BM_WriteFrame, uncompressed, std::string("uncompressed"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFrame, mjpeg, std::string("mjpeg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFrame, ffv1, std::string("ffv1"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFrame, mpeg4, std::string("mpeg4"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFrame, h264, std::string("h264"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
