#include "recording/frame_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTREL_SCAN_AVX2 1
#endif

#include "recording/block_time.h"
#include "recording/header_check.h"

// The scan is defined byte by byte: a 32-bit window of the last four payload
// bytes examined, kept across blocks and calls. It is done here run by run (the
// payload bytes of one block in one direction): the first three bytes of a run
// go through the window one at a time, because a start code may begin in the
// bytes examined before; after them a start code lies wholly inside the run and
// is found by a vector search, and the bytes are collected in bulk.

namespace kestrel {

namespace {

constexpr std::uint32_t kCap = static_cast<std::uint32_t>(kMaxFrameLength);
constexpr std::size_t kBufferEnd = kFrameBufferSize;
constexpr std::uint64_t kBlockMask = ~static_cast<std::uint64_t>(kBlockSize - 1);

inline std::uint32_t Load32BE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint32_t Load32LE(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The searches below find the next start code of a frame boundary: 00 00 01
// followed by a code byte from F8 to maxCode. Segment start codes inside a frame
// (codes below F8) do not stop them.

#if defined(__SSE2__)
// Bit i set where a boundary start code begins at q[i], for i in 0..15. Reads q[0 .. 18].
inline unsigned StartCodeMask16(const std::uint8_t* q, std::uint8_t maxCode) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 3));
    const __m128i prefix =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, _mm_set1_epi8(1)));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(d, _mm_set1_epi8(static_cast<char>(0xF8))), d);
    const __m128i high = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(maxCode))), d);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(prefix, _mm_and_si128(low, high))));
}
#endif

#if defined(__SSE2__)
// Bit i set where 00 00 01 begins at q[i], for i in 0..15. Reads q[0 .. 17].
inline unsigned PrefixMask16(const std::uint8_t* q) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, _mm_set1_epi8(1)))));
}
#endif

inline bool PrefixAt(const std::uint8_t* p, std::size_t k) { return p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; }

inline bool StartCodeAt(const std::uint8_t* p, std::size_t k, std::uint8_t maxCode) {
    return p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1 && p[k + 3] >= 0xF8 && p[k + 3] <= maxCode;
}

// Last k in [lo, hi] where a boundary start code begins; -1 when there is none. Reads p[lo .. hi + 3].
inline std::ptrdiff_t FindStartCodeBackwardSse2(const std::uint8_t* p, std::ptrdiff_t lo, std::ptrdiff_t hi,
                                                std::uint8_t maxCode) {
    std::ptrdiff_t k = hi;  // the candidates still to test are lo .. k
#if defined(__SSE2__)
    for (; k - 15 >= lo; k -= 16) {
        const unsigned mask = StartCodeMask16(p + (k - 15), maxCode);
        if (mask != 0) return (k - 15) + (31 - __builtin_clz(mask));
    }
#endif
    for (; k >= lo; --k)
        if (StartCodeAt(p, static_cast<std::size_t>(k), maxCode)) return k;
    return -1;
}

// Blocks of a file lie one after the other in memory when it is mapped: while a
// block is searched, the one after next is requested, whose page the processor's
// own prefetching would enter only once it is read. (A prefetch never faults, so
// addresses beyond the bytes held are harmless.)
constexpr std::size_t kPrefetchAhead = 2 * kBlockSize;

bool narrowScan = false;

#if defined(KESTREL_SCAN_AVX2)
// The same searches 32 bytes at a time, on processors that have AVX2.
__attribute__((target("avx2"))) inline unsigned StartCodeMask32(const std::uint8_t* q, std::uint8_t maxCode) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3));
    const __m256i prefix = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero)),
                                            _mm256_cmpeq_epi8(c, _mm256_set1_epi8(1)));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(d, _mm256_set1_epi8(static_cast<char>(0xF8))), d);
    const __m256i high = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(static_cast<char>(maxCode))), d);
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(prefix, _mm256_and_si256(low, high))));
}

__attribute__((target("avx2"))) inline unsigned PrefixMask32(const std::uint8_t* q) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero)), _mm256_cmpeq_epi8(c, _mm256_set1_epi8(1)))));
}

__attribute__((target("avx2"))) inline std::uint64_t PrefixMask64Avx2(const std::uint8_t* q) {
    return std::uint64_t{PrefixMask32(q)} | (std::uint64_t{PrefixMask32(q + 32)} << 32);
}

__attribute__((target("avx2"))) void BlockPrefixesAvx2(const std::uint8_t* p, std::uint64_t* masks) {
    for (std::size_t m = 0; m + 1 < kBlockSize / 64; ++m) {
        __builtin_prefetch(p + kPrefetchAhead + 64 * m);
        masks[m] = PrefixMask64Avx2(p + 64 * m);
    }
    masks[kBlockSize / 64 - 1] = (PrefixMask64Avx2(p + kBlockSize - 66) >> 2) &
                                 ((std::uint64_t{1} << (kBlockSize - 4 - (kBlockSize - 64) + 1)) - 1);
}

__attribute__((target("avx2"))) void SwapWordsAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                           6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_shuffle_epi8(v, order));
    }
    for (; i + 1 < n; i += 2) {
        const std::uint8_t even = in[i];
        out[i] = in[i + 1];
        out[i + 1] = even;
    }
    if (i < n && in != out) out[i] = in[i];
}

__attribute__((target("avx2"))) std::ptrdiff_t FindStartCodeBackwardAvx2(const std::uint8_t* p, std::ptrdiff_t lo,
                                                                          std::ptrdiff_t hi, std::uint8_t maxCode) {
    std::ptrdiff_t k = hi;
    for (; k - 31 >= lo; k -= 32) {
        const unsigned mask = StartCodeMask32(p + (k - 31), maxCode);
        if (mask != 0) return (k - 31) + (31 - __builtin_clz(mask));
    }
    for (; k >= lo; --k)
        if (StartCodeAt(p, static_cast<std::size_t>(k), maxCode)) return k;
    return -1;
}

bool HaveAvx2() {
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return have && !narrowScan;
}
#endif

// Bit j set where 00 00 01 begins at q[j], for j in 0..63. Reads q[0 .. 65].
inline std::uint64_t PrefixMask64(const std::uint8_t* q) {
#if defined(__SSE2__)
    return std::uint64_t{PrefixMask16(q)} | (std::uint64_t{PrefixMask16(q + 16)} << 16) |
           (std::uint64_t{PrefixMask16(q + 32)} << 32) | (std::uint64_t{PrefixMask16(q + 48)} << 48);
#else
    std::uint64_t mask = 0;
    for (int j = 0; j < 64; ++j)
        if (PrefixAt(q, static_cast<std::size_t>(j))) mask |= std::uint64_t{1} << j;
    return mask;
#endif
}

// The last 64 candidate positions of a block end 2 bytes before it does; their
// window is loaded 2 bytes early so no load passes the block's last byte. A
// 00 00 01 whose code byte lies in the next block is that block's to find.
constexpr std::size_t kLastWindow = kBlockSize - 66;
constexpr std::uint64_t kLastWindowKeep = (std::uint64_t{1} << (kBlockSize - 4 - (kBlockSize - 64) + 1)) - 1;


void BlockPrefixesNarrow(const std::uint8_t* p, std::uint64_t* masks) {
    for (std::size_t m = 0; m + 1 < kBlockSize / 64; ++m) {
        __builtin_prefetch(p + kPrefetchAhead + 64 * m);
        masks[m] = PrefixMask64(p + 64 * m);
    }
    masks[kBlockSize / 64 - 1] = (PrefixMask64(p + kLastWindow) >> 2) & kLastWindowKeep;
}

// The start codes of a block from its bit masks (bit j of masks[m]: a 00 00 01 at
// 64 m + j), in increasing order, each with the byte after it; returns their
// count. Only the words that have bits are visited; each of them writes four
// entries whatever its count, so a word with four or fewer takes no branch on
// its bits (entries past the count are overwritten by the next word's, and the
// byte they read stays inside the block).
template <bool kWide>
inline std::size_t ListBits(const std::uint8_t* p, const std::uint64_t* masks, std::uint32_t* at) {
    std::uint64_t words = 0;
    for (std::size_t m = 0; m < kBlockSize / 64; ++m) words |= std::uint64_t{masks[m] != 0} << m;
    const auto entry = [p](unsigned position) {
        return position | (std::uint32_t{p[(position + 3) & (kBlockSize - 1)]} << 16);
    };
    std::size_t n = 0;
    for (; words != 0; words &= words - 1) {
        const auto m = static_cast<unsigned>(std::countr_zero(words));
        std::uint64_t mask = masks[m];
        const auto count = static_cast<std::size_t>(std::popcount(mask));
        const unsigned base = 64 * m;
        for (std::size_t k = 0; k < 4; ++k) {
            at[n + k] = entry(base + static_cast<unsigned>(std::countr_zero(mask)));
            mask &= mask - 1;
        }
        for (std::size_t k = 4; k < count; ++k) {
            at[n + k] = entry(base + static_cast<unsigned>(std::countr_zero(mask)));
            mask &= mask - 1;
        }
        n += count;
    }
    return n;
}

#if defined(KESTREL_SCAN_AVX2)
__attribute__((target("avx2,popcnt"))) std::size_t ListBitsAvx2(const std::uint8_t* p, const std::uint64_t* masks,
                                                                 std::uint32_t* at) {
    return ListBits<true>(p, masks, at);
}
#endif

// Every 00 00 01 of a block (all loads first, in one loop without branches on
// the data, so they overlap), then listed from the bit masks so the scan visits
// the start codes without a branch per 64 candidates.
std::size_t BlockStartCodes(const std::uint8_t* p, std::uint32_t* at, bool wide) {
    std::uint64_t masks[kBlockSize / 64];
#if defined(KESTREL_SCAN_AVX2)
    if (wide) {
        BlockPrefixesAvx2(p, masks);
        return ListBitsAvx2(p, masks, at);
    }
#endif
    (void)wide;
    BlockPrefixesNarrow(p, masks);
    return ListBits<false>(p, masks, at);
}

bool WideScanAvailable() {
#if defined(KESTREL_SCAN_AVX2)
    return HaveAvx2();
#else
    return false;
#endif
}

inline std::ptrdiff_t FindStartCodeBackward(const std::uint8_t* p, std::ptrdiff_t lo, std::ptrdiff_t hi,
                                            std::uint8_t maxCode) {
#if defined(KESTREL_SCAN_AVX2)
    if (HaveAvx2()) return FindStartCodeBackwardAvx2(p, lo, hi, maxCode);
#endif
    return FindStartCodeBackwardSse2(p, lo, hi, maxCode);
}

// The start code 00 00 01 xx as the forward window holds it, and as the backward window does (xx 01 00 00).
inline bool ForwardShape(std::uint32_t window) { return (window & 0xFFFFFF00u) == 0x00000100u; }
inline bool BackwardShape(std::uint32_t window) { return (window & 0x00FFFFFFu) == 0x00010000u; }

}  // namespace

void UseNarrowScan(bool narrow) { narrowScan = narrow; }

std::size_t ListBlockStartCodes(const std::uint8_t* block, std::uint32_t* out) {
    return BlockStartCodes(block, out, WideScanAvailable());
}

void SwapWords(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
#if defined(KESTREL_SCAN_AVX2)
    if (HaveAvx2()) {
        SwapWordsAvx2(in, out, n);
        return;
    }
#endif
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#endif
    for (; i + 1 < n; i += 2) {
        const std::uint8_t even = in[i];
        out[i] = in[i + 1];
        out[i + 1] = even;
    }
    if (i < n && in != out) out[i] = in[i];
}

FrameReader::FrameReader(BlockAccess& access)
    : blocks(access),
      wideScan(WideScanAvailable()),
      ownCodes(new std::uint32_t[kMaxBlockStartCodes]),
      frameBuffer(new std::uint8_t[kFrameBufferSize]()), timeZoneWest(StandardTimeOffsetWest()) {
    frameBuffer[0] = 0x00;
    frameBuffer[1] = 0x00;
    frameBuffer[2] = 0x01;
    frameBuffer[3] = 0xF8;
    blockTime.year = 2000;
    blockTime.month = 1;
}

void FrameReader::SetFormatIndex(int index) {
    formatIndex = index;
    blockHeld = false;  // the header layout changes what the block held means
}

void FrameReader::SetByteSwap(bool swap) {
    byteSwap = swap;
    blockHeld = false;
}

void FrameReader::ResetForSource() {
    position = 0;
    audioHandedOutEnd = 0;
    audioHandedOutBegin = UINT64_MAX;
    seekPosition = 0;
    channelMask = 0;
    blockHeld = false;
    damagedCounted = false;
}

bool CalendarHeaderValid(const std::uint8_t* header) {
    const int month = header[1] & 0x7F;
    // The hour is tested against 59 like the minute and second.
    return month >= 1 && month <= 12 && header[2] >= 1 && header[2] <= 31 && header[3] <= 59 && header[4] <= 59 &&
           header[5] <= 59;
}

bool TimestampHeaderValid(const std::uint8_t* header) { return header[7] == HeaderCheck(header, 7); }

void FrameReader::ResetStatistics() {
    statistics = ReadStatistics{};
    damagedCounted = false;
}

inline bool FrameReader::Recognised(std::uint8_t code) const { return code >= 0xF8 && code <= MaxCode(); }

void FrameReader::DropAssembly() {
    assembling = false;
    assembledLength = 0;
}

void FrameReader::DropIfTimestamp() {
    if (!Calendar()) DropAssembly();
}

FrameReader::BlockKind FrameReader::LoadBlock(std::uint64_t blockStart) {
    // Reading the block held again would set the same results from the same header.
    if (blockHeld && blockOffset == blockStart) return blockKind;
    const std::uint8_t* got = blocks.ReadBlock(blockStart, block);
    if (got == nullptr) {
        blockHeld = false;
        return BlockKind::Missing;
    }
    current = got;
    if (byteSwap && !blocks.ExchangesWords()) {
        SwapWords(got, block, kBlockSize);
        current = block;
    }
    blockKind = Interpret();
    blockOffset = blockStart;
    blockHeld = true;
    prefixesReady = false;
    if (blockObserver != nullptr) blockObserver->BlockLoaded(blockStart, current, blockKind != BlockKind::Damaged);
    if (blockKind == BlockKind::Damaged && !(damagedCounted && lastDamaged == blockStart)) {
        ++statistics.damagedBlocks;
        damagedCounted = true;
        lastDamaged = blockStart;
    }
    return blockKind;
}

FrameReader::BlockKind FrameReader::Interpret() {
    BlockKind kind = BlockKind::Payload;
    std::uint8_t h[kBlockHeaderSize];
    std::memcpy(h, current, kBlockHeaderSize);
    if (Calendar()) {
        const bool audio = ((h[1] | h[7]) & 0x80) != 0;
        h[1] &= 0x7F;
        h[7] &= 0x7F;
        // Pacing and channel mask come from valid blocks only: a damaged block's byte 6
        // (0x7F in a block of 0xFF bytes) would hold every later frame for 128 intervals.
        if (!CalendarHeaderValid(h)) return BlockKind::Damaged;
        if (!audio) {
            pacing = h[6] & 0x7F;
            channelMask = h[7];
        }
        blockTime.year = static_cast<std::uint16_t>(2000 + (h[0] & 0x7F));
        blockTime.month = h[1];
        blockTime.day = h[2];
        blockTime.hour = h[3];
        blockTime.minute = h[4];
        blockTime.second = h[5];
        if (audio) kind = BlockKind::Audio;
    } else {
        if (!TimestampHeaderValid(h)) return BlockKind::Damaged;
        pacing = h[6] & 0x7F;
        std::uint32_t seconds;
        if (formatIndex == KS_ROOK) {
            channelMask = static_cast<std::uint16_t>((h[4] << 8) | h[5]);
            seconds = Load32BE(h);
        } else {
            channelMask = static_cast<std::uint16_t>((h[5] << 8) | h[4]);
            seconds = Load32LE(h);
        }
        // Consecutive blocks mostly carry the same second: convert it once.
        if (!convertedValid || seconds != convertedSeconds || timeZoneWest != convertedZone) {
            convertedTime = TimestampToDateTime(seconds, timeZoneWest);
            convertedSeconds = seconds;
            convertedZone = timeZoneWest;
            convertedValid = true;
        }
        blockTime = convertedTime;
    }
    if (IsDisplayableTime(blockTime)) {
        if (!statistics.haveTime) {
            statistics.haveTime = true;
            statistics.firstTime = blockTime;
        }
        statistics.lastTime = blockTime;
    }
    return kind;
}

std::uint32_t FrameReader::HandOutAudioBlock(std::uint8_t* buffer) {
    std::memcpy(buffer, current + kBlockHeaderSize, kBlockPayloadSize);
    frameLength = static_cast<std::uint32_t>(kBlockPayloadSize);
    isAudio = true;
    return frameLength;
}

void FrameReader::RememberRun(std::uint64_t newest, std::size_t count, bool forward) {
    if (count >= 3) {
        recent[0] = newest;
        recent[1] = forward ? newest - 1 : newest + 1;
        recent[2] = forward ? newest - 2 : newest + 2;
    } else if (count == 2) {
        recent[2] = recent[0];
        recent[0] = newest;
        recent[1] = forward ? newest - 1 : newest + 1;
    } else if (count == 1) {
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = newest;
    }
}

std::uint64_t FrameReader::LocationBack(std::size_t stepsBack, std::uint64_t runNewest, std::size_t runCount,
                                        bool forward) const {
    if (stepsBack < runCount) return forward ? runNewest - stepsBack : runNewest + stepsBack;
    return recent[std::min<std::size_t>(stepsBack - runCount, 2)];
}

// ---- forward ----

void FrameReader::StoreForward(const std::uint8_t* bytes, std::size_t n, const std::uint64_t* known) {
    const std::size_t room = kCap - assembledLength;
    const std::size_t k = std::min(n, room);
    if (!headsOnly) {
        std::memcpy(frameBuffer.get() + assembledLength, bytes, k);
    } else {
        if (assembledLength < kHeadBytes) {
            std::memcpy(frameBuffer.get() + assembledLength, bytes, std::min<std::size_t>(k, kHeadBytes - assembledLength));
        }
        if (k == n && n >= 8 && known != nullptr) {
            tail = *known;  // the block's last line need not be read at all
        } else if (k >= 8) {
            tail = (std::uint64_t{Load32BE(bytes + k - 8)} << 32) | Load32BE(bytes + k - 4);
        } else {
            for (std::size_t i = 0; i < k; ++i) tail = (tail << 8) | bytes[i];
        }
    }
    assembledLength += static_cast<std::uint32_t>(k);
}

inline void FrameReader::NoteStartCode(std::uint8_t code, std::uint32_t codeOffset) {
    // Only collected bytes count, and only start codes that begin at byte 5 or later;
    // the parse stops at the first one of a following frame.
    if (codeOffset >= kCap || codeOffset < 8 || starts.stop != 0) return;
    lastCodeOffset = codeOffset;
    if (code >= 0xF8 && code <= 0xFD) {
        starts.stop = codeOffset;
        starts.stopCode = code;
        return;
    }
    if (starts.segmentCount < kMaxSegmentOffsets) starts.segmentOffsets[starts.segmentCount] = static_cast<int>(codeOffset - 3);
    ++starts.segmentCount;
}

FrameReader::Step FrameReader::ForwardStartCode(std::uint8_t code, std::size_t at, std::size_t runStart,
                                                std::uint64_t blockStart, std::uint8_t* buffer,
                                                std::uint32_t& result) {
    std::uint8_t* fb = frameBuffer.get();
    const auto begin = [this] {
        starts.segmentCount = 0;
        starts.stop = 0;
        lastCodeOffset = 0;
    };
    if (!assembling) {
        assembling = true;
        assembledLength = 4;
        fb[0] = 0x00;
        fb[1] = 0x00;
        fb[2] = 0x01;
        fb[3] = code;
        begin();
        return Step::Continue;
    }
    // The collected bytes end with the terminating start code.
    std::uint32_t length = assembledLength - 4;
    const std::uint8_t own = fb[3];
    if (!Calendar() && own >= 0xFA && own <= 0xFD) {
        if (length <= 6) {
            // An audio frame without samples carries nothing: pass it over and go
            // on with the start code that ended it.
            assembledLength = 4;
            fb[3] = code;
            begin();
            return Step::Continue;
        }
        length -= 6;
        std::memcpy(buffer, fb + 6, headsOnly ? std::min<std::uint32_t>(length, kHeadBytes - 6) : length);
        isAudio = true;
        channel = own - 0xFA;
    } else {
        if (!headsOnly) {
            std::memcpy(buffer, fb, length);
        } else {
            std::memcpy(buffer, fb, std::min<std::uint32_t>(length, kHeadBytes));
            if (length > kHeadBytes) {
                // The collected bytes end with the frame's last four and the terminating start code.
                const auto last = static_cast<std::uint32_t>(tail >> 32);
                buffer[length - 4] = static_cast<std::uint8_t>(last >> 24);
                buffer[length - 3] = static_cast<std::uint8_t>(last >> 16);
                buffer[length - 2] = static_cast<std::uint8_t>(last >> 8);
                buffer[length - 1] = static_cast<std::uint8_t>(last);
            }
        }
        isAudio = false;
        channel = fb[4] & (Calendar() ? 0x07 : 0x0F);
        // A start code whose code byte is the first byte of the terminating one lies outside the frame.
        if (lastCodeOffset >= length) {
            if (starts.stop == lastCodeOffset) {
                starts.stop = 0;
            } else {
                --starts.segmentCount;
            }
        }
        starts.valid = true;
    }
    assembling = false;
    frameLength = length;
    const std::size_t runCount = at - runStart + 1;
    // The next forward read begins the next frame with the start code that ended this one.
    position = LocationBack(3, blockStart + at, runCount, true);
    RememberRun(blockStart + at, runCount, true);
    result = length;
    return Step::Done;
}

bool FrameReader::ScanForward(std::size_t from, std::uint64_t blockStart, std::uint8_t* buffer,
                              std::uint32_t& result) {
    const std::uint8_t* p = current;
    std::uint8_t* fb = frameBuffer.get();
    std::size_t i = from;
    const std::size_t head = std::min(kBlockSize, from + 3);
    const std::uint32_t keep = headsOnly ? kHeadBytes : kCap;
    for (; i < head; ++i) {
        const std::uint8_t b = p[i];
        scanWindow = (scanWindow << 8) | b;
        std::uint32_t offset = kCap;  // of b in the frame; kCap: not collected
        if (assembling && assembledLength < kCap) {
            if (assembledLength < keep) fb[assembledLength] = b;
            offset = assembledLength++;
            tail = (tail << 8) | b;
        }
        if (ForwardShape(scanWindow)) {
            if (Recognised(b)) {
                if (ForwardStartCode(b, i, from, blockStart, buffer, result) == Step::Done) return true;
            } else if (assembling) {
                NoteStartCode(b, offset);
            }
        }
    }
    if (i < kBlockSize) {
        // A start code ending at index e >= i lies inside the run: its 00 00 01 begins at e - 3 >= from.
        // Every 00 00 01 of the run is visited in order, 64 candidate positions at a time; two
        // never overlap (the 01 of one cannot be a 00 of the next), so none hides another.
        std::size_t stored = i;
        if (!prefixesReady) {
            // The source may have listed them while it read the block ahead.
            ListedBlock listed;
            haveLastEight = blocks.Listed(blockOffset, listed);
            if (!haveLastEight) {
                listed.codes = ownCodes.get();
                listed.count = BlockStartCodes(p, ownCodes.get(), wideScan);
            }
            codes = listed.codes;
            codeCount = listed.count;
            lastEight = listed.lastEight;
            codeNext = 0;
            prefixesReady = true;
        }
        const std::size_t first = i - 3;
        const std::uint32_t* at = codes;
        const std::size_t count = codeCount;
        const auto where = [](std::uint32_t entry) { return static_cast<std::size_t>(entry & 0xFFFFu); };
        // After a frame the next read begins with the start code that ended it, the one
        // the visit stopped at; otherwise the first one at or after `first` is looked up.
        std::size_t j = codeNext;
        if (j > count || (j < count && where(at[j]) < first) || (j > 0 && where(at[j - 1]) >= first)) {
            j = static_cast<std::size_t>(
                std::partition_point(at, at + count, [&](std::uint32_t entry) { return where(entry) < first; }) - at);
        }
        for (; j < count; ++j) {
            const std::size_t e = where(at[j]) + 3;
            const auto code = static_cast<std::uint8_t>(at[j] >> 16);
            if (!Recognised(code)) {
                // Frame content: a segment's start code.
                if (assembling) {
                    const std::uint64_t offset = assembledLength + (e - stored);
                    NoteStartCode(code, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, kCap)));
                }
                continue;
            }
            if (assembling) StoreForward(p + stored, e + 1 - stored);
            stored = e + 1;
            scanWindow = 0x00000100u | code;
            if (ForwardStartCode(code, e, from, blockStart, buffer, result) == Step::Done) {
                codeNext = j;
                return true;
            }
        }
        if (assembling) StoreForward(p + stored, kBlockSize - stored, haveLastEight ? &lastEight : nullptr);
        scanWindow = haveLastEight ? static_cast<std::uint32_t>(lastEight) : Load32BE(p + kBlockSize - 4);
    }
    RememberRun(blockStart + kBlockSize - 1, kBlockSize - from, true);
    return false;
}

std::uint32_t FrameReader::ReadForward(std::uint8_t* buffer) {
    starts.valid = false;
    if (readDirection == ReadDirection::Backward) {
        DropAssembly();
        audioHandedOutEnd = 0;
    }
    readDirection = ReadDirection::Forward;

    std::uint64_t blockStart = position & kBlockMask;
    std::size_t from = std::max<std::size_t>(kBlockHeaderSize, static_cast<std::size_t>(position - blockStart));
    for (;;) {
        switch (LoadBlock(blockStart)) {
            case BlockKind::Missing:
                DropIfTimestamp();
                isAudio = false;
                return 0;
            case BlockKind::Damaged:
                position = blockStart + kBlockSize;
                DropIfTimestamp();
                isAudio = false;
                return 0;
            case BlockKind::Audio:
                // In the middle of a frame too: the frame resumes in the next block.
                position = blockStart + kBlockSize;
                if (position <= audioHandedOutEnd) {
                    blockStart = position;
                    from = kBlockHeaderSize;
                    continue;
                }
                audioHandedOutEnd = position;
                return HandOutAudioBlock(buffer);
            case BlockKind::Payload:
                break;
        }
        std::uint32_t result = 0;
        if (ScanForward(from, blockStart, buffer, result)) return result;
        blockStart += kBlockSize;
        position = blockStart;
        from = kBlockHeaderSize;
    }
}

// ---- backward ----

void FrameReader::StoreBackward(const std::uint8_t* lowest, std::size_t n) {
    // The bytes are examined from the top down; the buffer fills from its end.
    const std::size_t room = kCap - assembledLength;
    const std::size_t k = std::min(n, room);
    std::memcpy(frameBuffer.get() + kBufferEnd - assembledLength - k, lowest + n - k, k);
    assembledLength += static_cast<std::uint32_t>(k);
}

FrameReader::Step FrameReader::BackwardStartCode(std::uint8_t code, std::size_t at, std::size_t runStart,
                                                 std::uint64_t blockStart, std::uint8_t* buffer,
                                                 std::uint32_t& result) {
    if (!assembling) {
        // The start code of the frame after the wanted one: collect what lies before it.
        assembling = true;
        assembledLength = 0;
        return Step::Continue;
    }
    std::uint32_t length = assembledLength;
    const std::uint8_t* frame = frameBuffer.get() + kBufferEnd - length;
    if (!Calendar() && code >= 0xFA && code <= 0xFD) {
        if (length <= 6) {
            assembledLength = 0;  // no samples: pass it over, collect the frame before it
            return Step::Continue;
        }
        length -= 6;
        std::memcpy(buffer, frame + 6, length);
        isAudio = true;
    } else {
        std::memcpy(buffer, frame, length);
        isAudio = false;
        // A frame of four bytes has no byte 4; the byte after it is the 00 of a start code.
        channel = (length > 4 ? frame[4] : 0) & (Calendar() ? 0x07 : 0x0F);
    }
    assembling = false;
    frameLength = length;
    const std::size_t runCount = runStart - at + 1;
    // The next backward read meets this frame's start code first.
    position = LocationBack(3, blockStart + at, runCount, false) + 1;
    RememberRun(blockStart + at, runCount, false);
    result = length;
    return Step::Done;
}

bool FrameReader::ScanBackward(std::size_t from, std::uint64_t blockStart, std::uint8_t* buffer,
                               std::uint32_t& result) {
    const std::uint8_t* p = current;
    std::uint8_t* fb = frameBuffer.get();
    const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(from);
    const std::ptrdiff_t low = static_cast<std::ptrdiff_t>(kBlockHeaderSize);
    std::ptrdiff_t i = top;
    const std::ptrdiff_t headLow = std::max(low, top - 2);
    for (; i >= headLow; --i) {
        const std::uint8_t b = p[i];
        scanWindow = (scanWindow << 8) | b;
        if (assembling && assembledLength < kCap) {
            fb[kBufferEnd - 1 - assembledLength] = b;
            ++assembledLength;
        }
        const std::uint8_t code = static_cast<std::uint8_t>(scanWindow >> 24);
        if (BackwardShape(scanWindow) && Recognised(code) &&
            BackwardStartCode(code, static_cast<std::size_t>(i), from, blockStart, buffer, result) == Step::Done)
            return true;
    }
    if (i >= low) {
        // A start code completing at index a <= i lies inside the run: 00 00 01 at a, its code at a + 3.
        std::ptrdiff_t unstoredHigh = i;
        const std::uint8_t maxCode = MaxCode();
        for (std::ptrdiff_t limit = i;;) {
            const std::ptrdiff_t a = FindStartCodeBackward(p, low, limit, maxCode);
            if (a < 0) break;
            limit = a - 1;
            if (assembling) StoreBackward(p + a, static_cast<std::size_t>(unstoredHigh - a + 1));
            unstoredHigh = a - 1;
            scanWindow = Load32LE(p + a);
            if (BackwardStartCode(p[a + 3], static_cast<std::size_t>(a), from, blockStart, buffer, result) ==
                Step::Done)
                return true;
        }
        if (assembling && unstoredHigh >= low) StoreBackward(p + low, static_cast<std::size_t>(unstoredHigh - low + 1));
        scanWindow = Load32LE(p + low);
    }
    RememberRun(blockStart + kBlockHeaderSize, from - kBlockHeaderSize + 1, false);
    return false;
}

std::uint32_t FrameReader::ReadBackward(std::uint8_t* buffer) {
    starts.valid = false;
    if (readDirection == ReadDirection::Forward) {
        DropAssembly();
        audioHandedOutBegin = UINT64_MAX;
    }
    readDirection = ReadDirection::Backward;
    if (position == 0) return 0;

    std::uint64_t blockStart = (position - 1) & kBlockMask;
    std::size_t from = static_cast<std::size_t>(position - 1 - blockStart);
    bool first = true;
    for (;;) {
        switch (LoadBlock(blockStart)) {
            case BlockKind::Missing:
                // The position stays one past the byte that could not be read.
                if (!first) position = blockStart + kBlockSize;
                DropIfTimestamp();
                return 0;
            case BlockKind::Damaged:
                position = blockStart;
                DropIfTimestamp();
                return 0;
            case BlockKind::Audio:
                position = blockStart;
                if (blockStart >= audioHandedOutBegin) {  // handed out already: read on before it
                    if (blockStart == 0) return 0;
                    blockStart -= kBlockSize;
                    from = kBlockSize - 1;
                    first = false;
                    continue;
                }
                audioHandedOutBegin = blockStart;
                return HandOutAudioBlock(buffer);
            case BlockKind::Payload:
                break;
        }
        std::uint32_t result = 0;
        if (from >= kBlockHeaderSize && ScanBackward(from, blockStart, buffer, result)) return result;
        if (blockStart == 0) {
            position = 0;
            return 0;
        }
        blockStart -= kBlockSize;
        from = kBlockSize - 1;
        first = false;
    }
}

// ---- first frame at a position ----

bool FrameReader::SetSeekPosition(std::uint64_t offset) {
    const std::uint64_t size = blocks.Size();
    if (size == 0 || offset >= size) return false;
    seekPosition = offset;
    return true;
}

std::uint32_t FrameReader::ReadFirstAt(std::uint8_t* buffer) {
    DropAssembly();
    readDirection = ReadDirection::Forward;
    audioHandedOutEnd = 0;
    audioHandedOutBegin = UINT64_MAX;
    const std::uint64_t size = blocks.Size();
    if (size == 0 || seekPosition >= size - 1) return 0;
    position = seekPosition & kBlockMask;
    for (;;) {
        const std::uint32_t n = ReadForward(buffer);
        if (n == 0) return 0;
        if (!isAudio) return n;
    }
}

}  // namespace kestrel
