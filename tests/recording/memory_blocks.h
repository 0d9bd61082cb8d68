// Block access over bytes in memory, for reader tests without files.
#pragma once

#include <cstring>
#include <vector>

#include "recording/frame_reader.h"

namespace kestrel::test {

class MemoryBlocks : public BlockAccess {
public:
    explicit MemoryBlocks(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}
    std::size_t ReadBlock(std::uint64_t offset, std::uint8_t* out) override {
        ++reads;
        if (offset >= data.size()) return 0;
        const std::size_t n = std::min<std::size_t>(kBlockSize, data.size() - offset);
        std::memcpy(out, data.data() + offset, n);
        return n;
    }
    std::uint64_t Size() const override { return data.size(); }

    std::vector<std::uint8_t> data;
    std::size_t reads = 0;
};

}  // namespace kestrel::test
