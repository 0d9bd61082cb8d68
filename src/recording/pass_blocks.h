// Blocks for a pass that reads a whole file or disk once, forward, and looks at
// little of each block (the time index): read ahead in large chunks by two
// helper threads, which also do the raw-disk exchange and list each block's
// start codes, and handed to the frame reader where they lie. Nothing is
// mapped and the page cache is left to the kernel, as a plain copy leaves it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/frame_reader.h"

namespace kestrel {

class PassBlocks final : public BlockAccess {
public:
    PassBlocks() = default;
    ~PassBlocks() override;
    PassBlocks(const PassBlocks&) = delete;
    PassBlocks& operator=(const PassBlocks&) = delete;

    // Opens path (a file or a block device); false with errno's value in *err.
    bool Open(const std::string& path, bool disk, int* err);
    // Starts the helpers reading at from (rounded down to a block); the blocks wanted
    // next should lie at or after it.
    void Start(std::uint64_t from);

    const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t* scratch) override;
    std::uint64_t Size() const override { return size_; }
    bool ExchangesWords() const override { return swap_; }
    bool Listed(std::uint64_t offset, ListedBlock& out) override;

private:
    static constexpr std::size_t kChunk = 128u << 10;  // bytes per read: a ring that stays in the caches
    static constexpr std::size_t kSlots = 16;
    static constexpr std::size_t kHelpers = 2;
    static constexpr std::size_t kChunkBlocks = kChunk / kBlockSize;
    struct Listing {
        std::uint32_t first = 0;  // into the slot's codes
        std::uint32_t count = 0;
        std::uint64_t lastEight = 0;
    };
    struct Slot {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t got = 0;
        std::uint64_t chunk = UINT64_MAX;  // the chunk it holds when ready
        std::vector<std::uint32_t> codes;
        std::vector<Listing> listed;
    };
    void Helper(std::size_t first);
    void Stop();
    const std::uint8_t* Alone(std::uint64_t offset, std::uint8_t* scratch);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool swap_ = false;
    std::uint64_t start_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a chunk arrived or the helpers ended
    std::condition_variable room_;   // a slot was given back or the pass stops
    std::uint64_t released_ = 0;     // chunks before it are done with (guarded)
    std::uint64_t notified_ = 0;     // released_ as the helpers were last woken for (guarded)
    std::uint64_t end_ = UINT64_MAX; // no chunk from here on comes (guarded)
    bool stop_ = false;              // guarded
    // The reader's side only.
    std::uint64_t held_ = UINT64_MAX;  // the chunk known ready, read without the lock
    std::uint64_t heldReleased_ = 0;   // released_ as last set here
    std::uint64_t lastBlock_ = UINT64_MAX;
    const Listing* lastListing_ = nullptr;
    const std::uint32_t* lastCodes_ = nullptr;
};

}  // namespace kestrel
