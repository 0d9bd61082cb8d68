// Writes the seed corpus of the fuzz targets from `kestrel synth` recordings:
//   fuzz_corpus_tool OUT_DIR RECORDING:FORMAT_INDEX...
// Seeds are kept small (a few KiB) so that a bounded run mutates them often.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/types.h"
#include "net/live_stream.h"
#include "net/wire_protocol.h"
#include "recording/stream_source.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::size_t kSeedLimit = 4096;
// A whole key frame of the coarsest synthetic pictures is about 5 KiB.
constexpr std::size_t kKeySeedLimit = 8192;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

struct Units {
    Bytes blocks;  // the first two blocks of the file
    Bytes keyFrame, deltaFrame, audio;  // the smallest of each kind
};

Units Read(const std::string& path, int formatIndex) {
    Units u;
    std::ifstream in(path, std::ios::binary);
    u.blocks.resize(2 * kestrel::kBlockSize);
    in.read(reinterpret_cast<char*>(u.blocks.data()), std::streamsize(u.blocks.size()));
    u.blocks.resize(std::size_t(in.gcount()));

    kestrel::StreamSource source;
    if (!source.Open(path, false)) return u;
    source.SetFormatIndex(formatIndex);
    Bytes frame(kestrel::kFrameBufferSize);
    auto keep = [](Bytes& slot, const std::uint8_t* data, std::size_t n) {
        if (slot.empty() || n < slot.size()) slot.assign(data, data + n);
    };
    for (int misses = 0; misses < 5;) {
        const std::uint32_t n = source.ReadForward(frame.data());
        if (n == 0) {
            ++misses;
            continue;
        }
        misses = 0;
        if (source.IsAudio()) keep(u.audio, frame.data(), n);
        else if (n >= 4 && frame[3] == kestrel::kVideoKeyCode) keep(u.keyFrame, frame.data(), n);
        else keep(u.deltaFrame, frame.data(), n);
    }
    return u;
}

Bytes Live(const Bytes& frame, int formatIndex, std::uint16_t sequence) {
    Bytes out(frame.size() + 16);
    out.resize(kestrel::MakeLiveVideoFrame(frame.data(), frame.size(), formatIndex, sequence, out.data(), out.size()));
    return out;
}

Bytes LiveAudio(const Bytes& samples, std::size_t count) {
    const std::size_t n = std::min(count, samples.size());
    Bytes out(n + 8);
    out.resize(kestrel::MakeLiveAudioFrame(samples.data(), n, out.data(), out.size()));
    return out;
}

Bytes Cut(Bytes b, std::size_t limit = kSeedLimit) {
    if (b.size() > limit) b.resize(limit);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR RECORDING:FORMAT_INDEX...\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto colon = arg.rfind(':');
        if (colon == std::string::npos) return 2;
        const std::string path = arg.substr(0, colon);
        const int format = std::stoi(arg.substr(colon + 1));
        const Units u = Read(path, format);
        if (u.blocks.size() < kestrel::kBlockSize || u.keyFrame.empty()) {
            std::fprintf(stderr, "%s: no frames read\n", path.c_str());
            return 1;
        }
        const std::string tag = "f" + std::to_string(format);

        // Frame reader: 16 steering bytes (format index first), then whole blocks.
        Bytes steer(16, 0);
        steer[0] = std::uint8_t(format);
        ok &= Write(out / "reader", tag + "-one-block", steer + Bytes(u.blocks.begin(), u.blocks.begin() + 4096));
        if (u.blocks.size() >= 2 * kestrel::kBlockSize) {
            steer[2] = 2;  // a backward read among the forward ones
            ok &= Write(out / "reader", tag + "-two-blocks", steer + u.blocks);
        }

        // Frame parse and decode: the format index, then one frame.
        ok &= Write(out / "decoder", tag + "-key", Cut(Bytes{std::uint8_t(format)} + u.keyFrame, kKeySeedLimit));
        if (!u.deltaFrame.empty()) {
            ok &= Write(out / "decoder", tag + "-delta", Cut(Bytes{std::uint8_t(format)} + u.deltaFrame));
        }

        // Stream parser: the chunk size, then a live stream of frames, sound and messages.
        const Bytes status = kestrel::BuildControlMessage(kestrel::kStatusFiveCode, {0, 0, 0, 0, 1});
        const Bytes close = kestrel::BuildControlMessage(kestrel::kServerCloseCode, {});
        const Bytes& small = u.deltaFrame.empty() ? u.keyFrame : u.deltaFrame;
        Bytes stream = Live(small, format, 1) + status;
        if (!u.audio.empty()) stream = stream + LiveAudio(u.audio, 256);
        stream = stream + Live(small, format, 2) + kestrel::BuildControlMessage(kestrel::kStatusOneCode, {3}) +
                 Bytes{0, 0, 1, 0xF8} + close;
        ok &= Write(out / "stream_parser", tag + "-live", Cut(Bytes{7} + stream));
    }

    // Login replies: the chunk size, then what a DVR answers.
    using kestrel::BuildLoginReply;
    ok &= Write(out / "login_reply", "accepted", Bytes{6} + BuildLoginReply(kestrel::kLoginAccepted, 0));
    ok &= Write(out / "login_reply", "wait-accepted",
                Bytes{6} + BuildLoginReply(kestrel::kLoginWait, 0) + BuildLoginReply(kestrel::kLoginAccepted, 0));
    ok &= Write(out / "login_reply", "refused", Bytes{0} + BuildLoginReply(kestrel::kLoginRefused, 2));
    ok &= Write(out / "login_reply", "refused-too", Bytes{11} + BuildLoginReply(kestrel::kLoginRefusedToo, 7));
    // Dynamic-address replies.
    ok &= Write(out / "ddns_reply", "reply", Bytes{6, 0x55, 0xAA, 0x55, 0xAA, 10, 0, 0, 5, 0x49, 0x22, 0, 0});
    ok &= Write(out / "ddns_reply", "short", Bytes{2, 0x55, 0xAA, 0x55, 0xAA, 127, 0, 0});
    // Command-line times: the first byte picks the parser (odd: a duration) and the first time.
    const auto text = [](std::uint8_t pick, const std::string& t) {
        Bytes b{pick};
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    ok &= Write(out / "time_text", "date-time", text(2, "2026-01-02 03:04:05"));
    ok &= Write(out / "time_text", "time-of-day", text(4, "23:59:59"));
    ok &= Write(out / "time_text", "offset", text(6, "+1:30"));
    ok &= Write(out / "time_text", "duration", text(1, "1h30m"));
    ok &= Write(out / "time_text", "duration-clock", text(3, "1:02:03"));
    // A settings file as the player writes it, and one with another section and a comment.
    const auto file = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    ok &= Write(out / "settings", "written", file("[Kestrel Player]\nCapture Path=/home/u/Videos/Kestrel/Capture\n"
                                                   "Volume=32768\nTime Format=%Y/%m/%d %H:%M:%S\nUse DDraw=1\n"));
    ok &= Write(out / "settings", "sections", file("; kept\n[Other]\na=1\n\n[Kestrel Player]\nPort=8841\r\n"));
    return ok ? 0 : 1;
}
