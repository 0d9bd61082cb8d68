// Turns the 4096-byte blocks of a recording into frames: video frames, audio
// frames of the timestamp layout and audio blocks of the calendar layout,
// reading forward, backward, or from the start of the block holding a seek
// position. One reader per source; it keeps its assembly state between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/types.h"
#include "decode/frame_start_codes.h"

namespace kestrel {

// What a source may find out about a block while it reads it ahead.
struct ListedBlock {
    const std::uint32_t* codes = nullptr;  // its start codes, as ListBlockStartCodes gives them
    std::size_t count = 0;
    std::uint64_t lastEight = 0;  // its last eight bytes, big-endian (the last one lowest)
};

// Block access a source gives its reader.
class BlockAccess {
public:
    virtual ~BlockAccess() = default;
    // The kBlockSize bytes of the block at offset (a multiple of kBlockSize), or nullptr
    // when fewer are there (no block). They stay valid until the next call; scratch
    // (kBlockSize bytes of the caller's) may be used to hold them.
    virtual const std::uint8_t* ReadBlock(std::uint64_t offset, std::uint8_t* scratch) = 0;
    // Size in bytes of the file or disk.
    virtual std::uint64_t Size() const = 0;
    // True when ReadBlock hands out blocks already after the raw-disk exchange
    // (a source that exchanges whole stretches at once); the reader then skips it.
    virtual bool ExchangesWords() const { return false; }
    // What the source found out about the block at offset while it read the block
    // (valid as long as the block is): false when it found nothing, and the reader
    // then looks for itself.
    virtual bool Listed(std::uint64_t offset, ListedBlock& out) {
        (void)offset;
        (void)out;
        return false;
    }
};

enum class ReadDirection { Forward, Backward };

// Told of each block the reader loads (once per load, in the order of the reads):
// its offset, its bytes after the raw-disk exchange, and whether its header passed
// the layout's check. For a pass that maps the blocks while it reads the frames.
class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    virtual void BlockLoaded(std::uint64_t offset, const std::uint8_t* block, bool valid) = 0;
};

// Tests: make the start-code search use its 16-byte variant even where a wider one exists
// (for readers built afterwards).
void UseNarrowScan(bool narrow);

// Every 00 00 01 xx whose four bytes lie in one block (after the raw-disk
// exchange), in increasing order of position: entry = position of the first 00
// | xx << 16. Two cannot overlap, so a block holds at most kBlockSize / 3 + 1;
// out has room for kMaxBlockStartCodes entries. Returns the count.
inline constexpr std::size_t kMaxBlockStartCodes = kBlockSize / 3 + 5;
std::size_t ListBlockStartCodes(const std::uint8_t* block, std::uint32_t* out);

// Raw disks store every 16-bit word byte-swapped: exchanges the two bytes of
// each word of in[0..n) into out (in may be out; an odd last byte is copied).
void SwapWords(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// The validity tests of the two block-header layouts, on the 8 header bytes
// after the raw-disk exchange: the calendar fields in range (the audio-block
// flags ignored), or the check byte matching.
bool CalendarHeaderValid(const std::uint8_t* header);
bool TimestampHeaderValid(const std::uint8_t* header);

// What the reads have met since the last ResetStatistics.
struct ReadStatistics {
    std::uint64_t damagedBlocks = 0;  // damaged or unwritten blocks (each counted once when met twice in a row)
    bool haveTime = false;            // a valid block with a displayable time was read
    DateTime firstTime;               // its time
    DateTime lastTime;                // time of the latest such block read
};

class FrameReader {
public:
    explicit FrameReader(BlockAccess& blocks);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Index 0 selects the calendar header layout, 1..6 the timestamp layout
    // (its fields big-endian exactly under index 6).
    void SetFormatIndex(int index);
    int FormatIndex() const { return formatIndex; }
    // Raw disks store every 16-bit word byte-swapped.
    void SetByteSwap(bool swap);
    bool ByteSwap() const { return byteSwap; }
    // Seconds west of UTC used for timestamp blocks; the platform's standard-time
    // offset by default.
    void SetTimeZoneOffset(long westSeconds) { timeZoneWest = westSeconds; }

    // Each returns the length handed out into buffer (>= kMaxFrameLength bytes), 0 for none.
    std::uint32_t ReadForward(std::uint8_t* buffer);
    std::uint32_t ReadBackward(std::uint8_t* buffer);
    bool SetSeekPosition(std::uint64_t offset);  // refused when the size is 0 or offset >= size
    std::uint32_t ReadFirstAt(std::uint8_t* buffer);

    std::uint64_t Position() const { return position; }
    void SetPosition(std::uint64_t offset) {  // bounds are the source's business
        position = offset;
        audioHandedOutEnd = 0;
        audioHandedOutBegin = UINT64_MAX;
    }
    std::uint64_t SeekPosition() const { return seekPosition; }
    // A source (re)opened or closed: positions and channel mask 0, the block held is forgotten.
    void ResetForSource();
    // Forget the block held, so the next read fetches it again.
    void ForgetBlock() { blockHeld = false; }

    // For callers that only count: forward reads hand out the first kHeadBytes
    // bytes of a frame and, of a video frame, also its last four; the rest of the
    // buffer is left as it was. Lengths, channels and start codes stay exact.
    static constexpr std::uint32_t kHeadBytes = 64;
    void SetHeadsOnly(bool on) { headsOnly = on; }

    // Results of the last read.
    std::uint32_t FrameLength() const { return frameLength; }
    // The start codes inside the video frame a forward read handed out last
    // (not valid after other reads), for the frame-header parse.
    const FrameStartCodes& StartCodes() const { return starts; }
    bool IsAudio() const { return isAudio; }
    int Channel() const { return channel; }
    const DateTime& BlockTime() const { return blockTime; }
    int Pacing() const { return pacing; }
    std::uint16_t ChannelMask() const { return channelMask; }
    void SetChannelMask(std::uint16_t mask) { channelMask = mask; }

    // Assembly state, for diagnostics and tests.
    bool Assembling() const { return assembling; }
    std::uint32_t AssembledLength() const { return assembledLength; }
    std::uint32_t ScanWindow() const { return scanWindow; }
    ReadDirection Direction() const { return readDirection; }

    const ReadStatistics& Statistics() const { return statistics; }
    void ResetStatistics();
    // nullptr: none (the default).
    void SetBlockObserver(BlockObserver* observer) { blockObserver = observer; }

private:
    enum class BlockKind { Missing, Damaged, Audio, Payload };
    enum class Step { Continue, Done };

    bool Calendar() const { return formatIndex == 0; }
    bool Recognised(std::uint8_t code) const;
    std::uint8_t MaxCode() const { return Calendar() ? 0xF9 : 0xFD; }  // the last code of a frame boundary
    BlockKind LoadBlock(std::uint64_t blockStart);
    BlockKind Interpret();
    void DropAssembly();
    void DropIfTimestamp();
    std::uint32_t HandOutAudioBlock(std::uint8_t* buffer);

    bool ScanForward(std::size_t from, std::uint64_t blockStart, std::uint8_t* buffer, std::uint32_t& result);
    Step ForwardStartCode(std::uint8_t code, std::size_t at, std::size_t runStart, std::uint64_t blockStart,
                          std::uint8_t* buffer, std::uint32_t& result);
    // known: the eight bytes that end bytes[0..n), when known without reading them.
    void StoreForward(const std::uint8_t* bytes, std::size_t n, const std::uint64_t* known = nullptr);
    // A 00 00 01 code that is frame content, its code byte at codeOffset of the frame.
    void NoteStartCode(std::uint8_t code, std::uint32_t codeOffset);

    bool ScanBackward(std::size_t from, std::uint64_t blockStart, std::uint8_t* buffer, std::uint32_t& result);
    Step BackwardStartCode(std::uint8_t code, std::size_t at, std::size_t runStart, std::uint64_t blockStart,
                           std::uint8_t* buffer, std::uint32_t& result);
    void StoreBackward(const std::uint8_t* lowest, std::size_t n);

    // Locations of the payload bytes examined last, newest first, kept per run of
    // bytes so the start of a start code split over blocks can be found again.
    void RememberRun(std::uint64_t newest, std::size_t count, bool forward);
    std::uint64_t LocationBack(std::size_t stepsBack, std::uint64_t runNewest, std::size_t runCount,
                               bool forward) const;

    BlockAccess& blocks;
    bool wideScan;  // the processor runs the 32-byte search (chosen once)
    // The start codes of the block held (ListBlockStartCodes), found once per block
    // for the forward scan: the source's list, or one made here in ownCodes.
    std::unique_ptr<std::uint32_t[]> ownCodes;
    const std::uint32_t* codes = nullptr;
    std::size_t codeCount = 0;
    std::size_t codeNext = 0;  // where the visit stopped after the last frame
    bool haveLastEight = false;  // the source told the block's last eight bytes
    std::uint64_t lastEight = 0;
    bool prefixesReady = false;

    std::uint64_t position = 0;
    std::uint64_t seekPosition = 0;
    // End of the furthest calendar audio block handed out by forward reads since the
    // last jump. After a frame, reading resumes at its terminating start code, which may
    // lie before an audio block already handed out; that block is not handed out twice.
    std::uint64_t audioHandedOutEnd = 0;
    // The same for backward reads: start of the nearest audio block handed out.
    std::uint64_t audioHandedOutBegin = UINT64_MAX;
    alignas(64) std::uint8_t block[kBlockSize] = {};  // the block after the raw-disk exchange
    const std::uint8_t* current = block;              // the block read last: `block` or the source's bytes
    std::uint32_t scanWindow = 0xFFFFFFFFu;
    std::unique_ptr<std::uint8_t[]> frameBuffer;  // kFrameBufferSize bytes
    bool assembling = false;
    std::uint32_t assembledLength = 0;
    bool headsOnly = false;
    std::uint64_t tail = 0;  // heads only: the last eight bytes collected
    FrameStartCodes starts;  // of the frame under assembly, then of the one handed out
    std::uint32_t lastCodeOffset = 0;  // code byte of the last start code noted (0: none)
    ReadDirection readDirection = ReadDirection::Forward;
    int formatIndex = 0;
    bool byteSwap = false;
    long timeZoneWest = 0;

    std::uint32_t frameLength = 0;
    bool isAudio = false;
    int channel = 0;
    DateTime blockTime;
    int pacing = 0;
    std::uint16_t channelMask = 0;

    // The block in `block` and what it was found to be; read again only when another is wanted.
    bool blockHeld = false;
    std::uint64_t blockOffset = 0;
    BlockKind blockKind = BlockKind::Missing;

    // The last time field converted, and its result.
    bool convertedValid = false;
    std::uint32_t convertedSeconds = 0;
    long convertedZone = 0;
    DateTime convertedTime;

    std::uint64_t recent[3] = {};
    bool damagedCounted = false;
    std::uint64_t lastDamaged = 0;
    ReadStatistics statistics;
    BlockObserver* blockObserver = nullptr;
};

}  // namespace kestrel
