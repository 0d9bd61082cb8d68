// libFuzzer target for the live stream parser: any byte stream, cut into
// chunks at places the input chooses, must stay within the buffers, yield only
// well-formed units, and give exactly what the same bytes give fed one at a time.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "net/stream_parser.h"

namespace {

using Units = std::vector<std::vector<std::uint8_t>>;

kestrel::FrameQueue* MakeQueue(int size) {
    auto* q = new kestrel::FrameQueue("Default");
    // A chunk of at most 64 bytes completes at most 17 units.
    q->Allocate(size, 32);
    return q;
}

struct Side {
    kestrel::FrameQueue* video = MakeQueue(131072);
    kestrel::FrameQueue* audio = MakeQueue(4096);
};

void Drain(kestrel::FrameQueue& q, std::vector<std::uint8_t>& buffer, std::size_t limit, bool video, Units& out) {
    out.clear();
    kestrel::PacketRecord r;
    r.data = buffer.data();
    r.capacity = int(buffer.size());
    while (q.Pop(r)) {
        if (r.length < 0 || std::size_t(r.length) > limit) std::abort();
        if (video && (r.length < 4 || r.data[0] != 0 || r.data[1] != 0 || r.data[2] != 1 ||
                      (r.data[3] != 0xF8 && r.data[3] != 0xF9)))
            std::abort();
        out.emplace_back(r.data, r.data + r.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Side* chunked = new Side;
    static Side* bytewise = new Side;
    static std::vector<std::uint8_t> buffer(131072);
    static Units got[4];

    kestrel::StreamParser a(chunked->video, chunked->audio);
    kestrel::StreamParser b(bytewise->video, bytewise->audio);
    int eventsA = 0, eventsB = 0;
    a.SetEventHandler([&](kestrel::StreamEvent e) { eventsA += e == kestrel::StreamEvent::ServerClose ? 100 : 1; });
    b.SetEventHandler([&](kestrel::StreamEvent e) { eventsB += e == kestrel::StreamEvent::ServerClose ? 100 : 1; });
    // The first byte picks the chunk size, so splits inside units are explored too.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        a.Feed(data + at, n);
        for (std::size_t i = 0; i < n; ++i) b.Feed(data + at + i, 1);
        if (a.ControlLength() > kestrel::kControlAssemblySize) std::abort();
        Drain(*chunked->video, buffer, 131068, true, got[0]);
        Drain(*bytewise->video, buffer, 131068, true, got[1]);
        Drain(*chunked->audio, buffer, 4092, false, got[2]);
        Drain(*bytewise->audio, buffer, 4092, false, got[3]);
        if (got[0] != got[1] || got[2] != got[3] || eventsA != eventsB) std::abort();
        if (a.ParserState() != b.ParserState() || a.VideoLength() != b.VideoLength() ||
            a.AudioLength() != b.AudioLength() || a.StatusWords() != b.StatusWords())
            std::abort();
    }
    return 0;
}
