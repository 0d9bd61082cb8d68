// Read access to one recording: a recording file, a raw disk (block device)
// or a disk image file read as a disk. Hosts the frame reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/types.h"
#include "recording/frame_reader.h"

namespace kestrel {

class StreamSource : private BlockAccess {
public:
    StreamSource();
    ~StreamSource();
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    // isDisk: read as a raw disk (byte exchange of every 16-bit word; size of a
    // block device by ioctl). Fails silently when the path cannot be opened;
    // shows "Open Error" when the size cannot be determined.
    bool Open(const std::string& path, bool isDisk);
    void Close();
    bool IsOpen() const;

    std::uint64_t GetSize() const;
    const std::string& GetPath() const;
    std::uint64_t GetPosition() const;
    bool SetPosition(std::uint64_t offset);  // ignored (still true) when offset >= size
    bool QueryTime(DateTime& out) const;

    void SetFormatIndex(int index);
    std::uint32_t ReadForward(std::uint8_t* buffer);   // buffer holds >= kMaxFrameLength bytes
    std::uint32_t ReadBackward(std::uint8_t* buffer);
    bool SetSeekPosition(std::uint64_t offset);
    std::uint32_t ReadFirstAt(std::uint8_t* buffer);

    // Results of the last read.
    std::uint32_t FrameLength() const;
    bool IsAudio() const;
    int Channel() const;
    DateTime BlockTime() const;
    int Pacing() const;
    std::uint16_t ChannelMask() const;

    // Damaged or unwritten blocks met by the reads since Open.
    std::uint64_t DamagedBlocks() const;

    // Raw copy of the whole blocks covering [from, to) into a new recording file.
    bool CopyBlockRange(std::uint64_t from, std::uint64_t to, const std::string& targetPath);
    // The same onto an open descriptor (a pipe, standard output), written at its position.
    bool CopyBlockRange(std::uint64_t from, std::uint64_t to, int outFd);

    FrameReader& Reader();
    // The block at offset (a multiple of kBlockSize) as stored, before the raw-disk
    // exchange; nullptr when there is none. Valid until the next read.
    const std::uint8_t* StoredBlock(std::uint64_t offset, std::uint8_t* scratch);
    // For callers that only count (see FrameReader::SetHeadsOnly).
    void SetHeadsOnly(bool on) { reader.SetHeadsOnly(on); }
    // True while a recording file is read through a memory mapping.
    bool Mapped() const { return mapped != nullptr; }
    // For one forward pass over a whole recording (a scan that only counts): helper
    // threads read the file ahead of the reader, once, in large chunks into a small
    // ring of buffers, and list the start codes of each block while its bytes are
    // in their cache. The reads are then served from the ring: the copy out of the
    // page cache and the search happen beside the scan, which reads little more
    // than the block headers and the frames' heads. Blocks outside the ring's
    // stretch (a jump, the end, a file that has grown) are read as usual. Ends
    // with the file, or with Close.
    void ReadAheadOnce();

    // errno of the last failed open (0 after a successful one), for callers that explain failures.
    int OpenErrno() const { return openErrno; }
    bool IsBlockDevice() const { return blockDevice; }
    // How often pages behind the reader were given back since Open (for tests).
    std::uint64_t Releases() const { return releaseCount; }

private:
    const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t* scratch) override;
    std::uint64_t Size() const override { return size; }
    bool ExchangesWords() const override { return byteSwap; }
    bool Listed(std::uint64_t offset, ListedBlock& out) override;
    void ReadAheadLoop(unsigned helper, unsigned helpers);
    bool FillCache(std::uint64_t chunkStart);
    const std::uint8_t* FromRing(std::uint64_t offset);
    void StopReadAhead();
    void Unmap();
    // Keeps the pages near offset and gives back what the reader has left behind.
    void NoteResident(std::uint64_t offset);
    void Release(std::uint64_t from, std::uint64_t to);
    // The whole blocks [start, end) of the byte range [from, to); false when it is no clip.
    bool ClipRange(std::uint64_t from, std::uint64_t to, std::uint64_t& start, std::uint64_t& end) const;
    bool CopyBlocks(std::uint64_t start, std::uint64_t end, int out);

    int fd = -1;
    std::string path;
    std::uint64_t size = 0;
    bool byteSwap = false;
    bool blockDevice = false;
    int openErrno = 0;
    // Recording files are mapped: blocks are served in place, without a copy.
    const std::uint8_t* mapped = nullptr;
    std::size_t mappedLength = 0;
    // The read-ahead ring: chunk k of the pass (file offset aheadStart + k * chunk) is
    // read by helper k % helpers into slot k % slots once the reader has moved past
    // the chunk that slot held before (aheadReleased > k - slots); aheadReady[slot]
    // is then k + 1. A helper stops after its first short chunk (aheadEnd: the
    // lowest such chunk + 1). aheadEvents counts what the reader may wait for.
    std::thread readAhead[2];
    std::atomic<bool> stopReadAhead{false};
    std::unique_ptr<std::uint8_t[]> aheadRing;
    std::unique_ptr<std::size_t[]> aheadLength;         // bytes read into each slot
    // Per slot, the start codes of its blocks one after the other, and per block where
    // its own begin, how many, and its last eight bytes.
    struct AheadBlock {
        std::uint64_t lastEight;
        std::uint32_t first;
        std::uint32_t count;
    };
    std::unique_ptr<std::uint32_t[]> aheadCodes;
    std::unique_ptr<AheadBlock[]> aheadBlocks;
    std::unique_ptr<std::atomic<std::uint64_t>[]> aheadReady;
    std::uint64_t aheadStart = 0;
    std::atomic<std::uint64_t> aheadReleased{0};        // chunks the reader is done with
    std::atomic<std::uint64_t> aheadEnd{0};
    std::atomic<std::uint32_t> aheadEvents{0};
    // The block handed out last from the ring, for StartCodes.
    std::uint64_t ringBlock = UINT64_MAX;
    const AheadBlock* ringListed = nullptr;
    bool aheadLists = false;  // the helpers list the blocks' start codes
    bool aheadActive = false;
    // Otherwise (raw disks, and what lies beyond the mapping) read-ahead: whole
    // aligned chunks are read at once, exchanged as a whole for raw disks, and
    // blocks served from them.
    std::unique_ptr<std::uint8_t[]> cache;
    std::uint64_t cacheStart = 0;
    std::size_t cacheLength = 0;
    // The bytes read since the last release; only they are given back, never
    // what another program may hold cached elsewhere in the file.
    std::uint64_t residentFrom = 0;
    std::uint64_t residentTo = 0;
    std::uint64_t releaseCount = 0;
    FrameReader reader;
};

}  // namespace kestrel
