// libFuzzer target for the frame reader: any recording bytes, read with any
// mix of forward and backward reads, seeks and jumps, must hand out units that
// fit the caller's buffer and never read outside the recording. A second
// reader handing out heads only must agree with it, and the start codes noted
// by forward reads must give the frame-header parse what its own scan gives.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "recording/frame_reader.h"

namespace {

class Bytes final : public kestrel::BlockAccess {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
    const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t*) override {
        if (offset % kestrel::kBlockSize != 0 || offset + kestrel::kBlockSize > data_.size()) return nullptr;
        return data_.data() + offset;
    }
    std::uint64_t Size() const override { return data_.size(); }

private:
    std::vector<std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 16 bytes steer: format index, byte swap and the operations.
    if (size < 16) return 0;
    Bytes blocks(data + 16, size - 16);
    kestrel::FrameReader reader(blocks);
    reader.SetFormatIndex(data[0] % 7);
    reader.SetByteSwap((data[1] & 1) != 0);
    reader.SetTimeZoneOffset(0);
    kestrel::FrameReader heads(blocks);
    heads.SetFormatIndex(data[0] % 7);
    heads.SetByteSwap((data[1] & 1) != 0);
    heads.SetTimeZoneOffset(0);
    heads.SetHeadsOnly(true);
    static std::vector<std::uint8_t> buffer(kestrel::kFrameBufferSize);
    static std::vector<std::uint8_t> headBuffer(kestrel::kFrameBufferSize);
    static kestrel::VideoDecoder scanning, given;
    scanning.SetFormat(data[0] % 7);
    given.SetFormat(data[0] % 7);
    for (int step = 0; step < 400; ++step) {
        const std::uint8_t op = data[2 + step % 14] ^ static_cast<std::uint8_t>(step);
        std::uint32_t n = 0;
        std::uint32_t h = 0;
        bool forward = false;
        switch (op % 5) {
            case 0:
            case 1:
                n = reader.ReadForward(buffer.data());
                h = heads.ReadForward(headBuffer.data());
                forward = true;
                break;
            case 2:
                n = reader.ReadBackward(buffer.data());
                h = heads.ReadBackward(headBuffer.data());
                break;
            case 3: {
                const std::uint64_t at = (static_cast<std::uint64_t>(op) * 977u) % (blocks.Size() + 1);
                if (reader.SetSeekPosition(at)) {
                    heads.SetSeekPosition(at);
                    n = reader.ReadFirstAt(buffer.data());
                    h = heads.ReadFirstAt(headBuffer.data());
                    forward = true;
                }
                break;
            }
            default: {
                const std::uint64_t at = (static_cast<std::uint64_t>(op) * 1531u) % (blocks.Size() + 1);
                reader.SetPosition(at);
                heads.SetPosition(at);
                break;
            }
        }
        if (n > kestrel::kMaxFrameLength || (n != 0 && n != reader.FrameLength())) std::abort();
        if (h != n || heads.Position() != reader.Position() || heads.IsAudio() != reader.IsAudio() ||
            heads.Channel() != reader.Channel())
            std::abort();
        if (!forward || n == 0 || reader.IsAudio()) continue;
        // A video frame: the heads reader gave its first bytes and its last four.
        const std::uint32_t head = n < kestrel::FrameReader::kHeadBytes ? n : kestrel::FrameReader::kHeadBytes;
        if (std::memcmp(headBuffer.data(), buffer.data(), head) != 0) std::abort();
        if (n >= 4 && std::memcmp(headBuffer.data() + n - 4, buffer.data() + n - 4, 4) != 0) std::abort();
        const unsigned a = scanning.ParseFrame(buffer.data(), n);
        const unsigned b = given.ParseFrame(headBuffer.data(), n, heads.StartCodes());
        if (a != b || !reader.StartCodes().valid) std::abort();
        if (a != 0) {
            const kestrel::FrameHeader x = scanning.Header();
            const kestrel::FrameHeader y = given.Header();
            if (x.segmentCount != y.segmentCount || x.startCodeWindow != y.startCodeWindow || x.width != y.width ||
                x.height != y.height || x.channel != y.channel || x.keyFrame != y.keyFrame)
                std::abort();
            for (int i = 0; i < x.segmentCount && i < kestrel::kMaxSegmentOffsets; ++i)
                if (x.segmentOffsets[i] != y.segmentOffsets[i]) std::abort();
        }
    }
    return 0;
}
