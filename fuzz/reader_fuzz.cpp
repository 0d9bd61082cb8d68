// libFuzzer target for the frame reader: any recording bytes, read with any
// mix of forward and backward reads, seeks and jumps, must hand out units that
// fit the caller's buffer and never read outside the recording.
//
// Built and run by scripts/fuzz.sh (CMake option KESTREL_FUZZ, clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/types.h"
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
    static std::vector<std::uint8_t> buffer(kestrel::kFrameBufferSize);
    for (int step = 0; step < 400; ++step) {
        const std::uint8_t op = data[2 + step % 14] ^ static_cast<std::uint8_t>(step);
        std::uint32_t n = 0;
        switch (op % 5) {
            case 0:
            case 1: n = reader.ReadForward(buffer.data()); break;
            case 2: n = reader.ReadBackward(buffer.data()); break;
            case 3:
                if (reader.SetSeekPosition((static_cast<std::uint64_t>(op) * 977u) % (blocks.Size() + 1)))
                    n = reader.ReadFirstAt(buffer.data());
                break;
            default: reader.SetPosition((static_cast<std::uint64_t>(op) * 1531u) % (blocks.Size() + 1)); break;
        }
        if (n > kestrel::kMaxFrameLength || (n != 0 && n != reader.FrameLength())) std::abort();
    }
    return 0;
}
