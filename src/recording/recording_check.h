// Looks at a recording before it is opened, without reading its frames: can
// the path be read as one at all, and do its block headers read like a
// recording's. The command line and the window refuse what fails here with
// the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recording/block_header.h"

namespace kestrel {

// What is wrong with PATH as a recording, checked before it is opened: only a
// regular file or a block device is read (opening a FIFO would wait for a
// writer for ever, a directory holds no blocks). nullopt when it may be
// opened; blockDevice (when given) tells whether it is a disk. "-" and pipes
// are refused with what to do instead (save the stream to a file).
std::optional<std::string> RecordingPathProblem(const std::string& path, bool* blockDevice = nullptr);

// "PATH: not a recording (no valid block in N blocks)" when the file's block
// headers (the first GiB of them) do not read as a recording's under either
// layout, nullopt otherwise. One random block in 256 passes the timestamp
// check, the calendar one has no check byte, and programs hold tables that
// repeat a passing header block after block, so it takes four pairs of
// neighbouring valid headers dated 2000..2099 and at most a minute apart in
// order, one of them with the time moving on (in a file of up to 16 blocks one
// such pair), or a file whose every block is valid, or whose written blocks (two
// or more, two of them neighbours) are all valid and the rest unwritten.
// otherLayoutReads (when given) tells whether the path does read as a
// recording with the other word order (a disk read as a file, or the reverse).
std::optional<std::string> NotARecording(const std::string& path, bool disk, bool* otherLayoutReads = nullptr);

// Reads the headers of a file's blocks: only their first bytes, so a long
// stretch of something else costs a system call per block, not its bytes.
class BlockHeaderReader {
public:
    BlockHeaderReader(const std::string& path, bool disk);
    ~BlockHeaderReader();
    BlockHeaderReader(const BlockHeaderReader&) = delete;
    BlockHeaderReader& operator=(const BlockHeaderReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint64_t Size() const { return size_; }
    // Whole or short blocks: a short last block counts, as for `info`.
    std::uint64_t Blocks() const;

    // The header of block i (in file byte order), nullptr when it cannot be
    // read or the block is shorter than a header.
    const std::uint8_t* Header(std::uint64_t i);

private:
    int fd_ = -1;
    bool swap_ = false;
    std::uint64_t size_ = 0;
    std::uint8_t raw_[kBlockHeaderSize] = {};
    std::uint8_t header_[kBlockHeaderSize] = {};
};

}  // namespace kestrel
