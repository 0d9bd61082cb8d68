// Block access over bytes in memory, for reader tests without files.
#pragma once

#include <cstring>
#include <vector>

#include "recording/frame_reader.h"

namespace kestrel::test {

class MemoryBlocks : public BlockAccess {
public:
    explicit MemoryBlocks(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}
    const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t* scratch) override {
        ++reads;
        if (offset >= data.size() || data.size() - offset < kBlockSize) return nullptr;
        // Every other read through the caller's scratch bytes, so both ways are exercised.
        if (reads % 2 == 0) return data.data() + offset;
        std::memcpy(scratch, data.data() + offset, kBlockSize);
        return scratch;
    }
    std::uint64_t Size() const override { return data.size(); }

    std::vector<std::uint8_t> data;
    std::size_t reads = 0;
};

}  // namespace kestrel::test
