// libFuzzer target for the live stream parser: any byte stream, cut into
// chunks at places the input chooses, must stay within the buffers and yield
// only well-formed units.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "net/stream_parser.h"

namespace {

void Drain(kestrel::FrameQueue& q, std::vector<std::uint8_t>& buffer, std::size_t limit, bool video) {
    kestrel::PacketRecord r;
    r.data = buffer.data();
    r.capacity = int(buffer.size());
    while (q.Pop(r)) {
        if (r.length < 0 || std::size_t(r.length) > limit) std::abort();
        if (video && (r.length < 4 || r.data[0] != 0 || r.data[1] != 0 || r.data[2] != 1 ||
                      (r.data[3] != 0xF8 && r.data[3] != 0xF9)))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrel::FrameQueue* video = [] {
        auto* q = new kestrel::FrameQueue("Default");
        q->Allocate(131072, 16);
        return q;
    }();
    static kestrel::FrameQueue* audio = [] {
        auto* q = new kestrel::FrameQueue("Default");
        q->Allocate(4096, 16);
        return q;
    }();
    static std::vector<std::uint8_t> buffer(131072);

    kestrel::StreamParser parser(video, audio);
    parser.SetEventHandler([](kestrel::StreamEvent) {});
    // The first byte picks the chunk size, so splits inside units are explored too.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
        parser.Feed(data + at, std::min(chunk, size - at));
        if (parser.ControlLength() > kestrel::kControlAssemblySize) std::abort();
        Drain(*video, buffer, 131068, true);
        Drain(*audio, buffer, 4092, false);
    }
    return 0;
}
