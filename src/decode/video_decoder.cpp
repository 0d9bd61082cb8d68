#include "decode/video_decoder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/bit_reader.h"
#include "decode/coefficient_lookup.h"
#include "decode/tables.h"

namespace kestrel {

namespace {

// Picture geometry by the number of segments found (index = count, 0..17).
struct Geometry {
    int width;
    int height;
};
constexpr Geometry kGeometryBySegments[18] = {
    {320, 112}, {320, 112}, {320, 112}, {320, 112}, {320, 112}, {320, 112}, {320, 112}, {320, 112}, {320, 128},
    {320, 128}, {640, 224}, {640, 224}, {640, 224}, {640, 224}, {640, 224}, {640, 272}, {640, 272}, {640, 272},
};

// Result of decoding one block's codes.
enum class BlockCodes { Failed, DcOnly, WithAc };

// The tables one block's codes are read with, loaded once per segment.
struct BlockTables {
    const FastCoefficient* fast;
    const CoefficientTable* codes;
    const std::uint32_t* quant;  // QuantMatrix in scan order
    const std::uint8_t* store;   // scan position -> block index in the variant's order
};

// A code the short table does not resolve: escape, codes too long for it,
// and bits that start no code.
struct LongCode {
    bool ok;
    bool end;
    int length;  // bits taken, sign and escape fields included
    unsigned run;
    unsigned magnitude;
    unsigned negative;
};

// From the next 32 bits (every such code and its fields fit in 28).
[[gnu::noinline]] LongCode ReadLongCode(std::uint32_t next, const CoefficientTable* codes) {
    LongCode c{false, false, 0, 0, 0, 0};
    const std::uint32_t lookahead = next >> 16;
    if (lookahead < kMinCodeLookahead) return c;
    const CoefficientEntry& e = LookupCoefficient(codes, lookahead);
    const auto field = [next](int at, int bits) { return (next << at) >> (32 - bits); };
    if (e.run < 64) {
        c.run = e.run;
        c.magnitude = e.level;
        c.negative = field(e.length, 1);
        c.length = e.length + 1;
    } else if (e.run == kRunEndOfBlock) {
        c.end = true;
        c.length = e.length;
    } else if (e.run == kRunEscape) {
        c.run = field(e.length, 6);
        const unsigned level = field(e.length + 6, 8);
        c.length = e.length + 14;
        if (level == 0) {
            c.magnitude = field(c.length, 8);
            c.length += 8;
        } else if (level == 128) {
            c.magnitude = (256u - field(c.length, 8)) & 255u;
            c.negative = 1;
            c.length += 8;
        } else if (level > 128) {
            c.magnitude = 256u - level;
            c.negative = 1;
        } else {
            c.magnitude = level;
        }
    } else {
        return c;
    }
    c.ok = true;
    return c;
}

enum class Code { More, End, Bad };

// One coefficient code of a block: the coefficient stored at its place, or the end of the block.
[[gnu::always_inline]] inline Code NextCoefficient(BitReader& bits, std::int16_t* block, const BlockTables& t,
                                                   unsigned& p) {
    const FastCoefficient f = t.fast[bits.Peek(kFastCodeBits)];
    unsigned magnitude;
    unsigned negative;
    if (f.advance != 0) [[likely]] {
        bits.Skip(f.length);
        p += f.advance;
        magnitude = f.magnitude;
        negative = f.negative;
    } else if (f.length != 0) {
        bits.Skip(f.length);  // end of block
        return Code::End;
    } else {
        const LongCode c = ReadLongCode(bits.Peek(32), t.codes);
        if (!c.ok) return Code::Bad;
        bits.Skip(c.length);
        bits.Fill();
        if (c.end) return Code::End;
        p += c.run + 1;
        magnitude = c.magnitude;
        negative = c.negative;
    }
    if (p >= 64) return Code::Bad;
    const std::uint32_t v = std::min<std::uint32_t>((magnitude * t.quant[p]) >> 2, 2047u + negative);
    block[t.store[p]] = static_cast<std::int16_t>((v ^ (0u - negative)) + negative);
    return Code::More;
}

// Reads the DC value and the coefficient codes of one block into `block`
// (which must be all zero on entry), up to its end of block. Each coefficient
// is dequantised, clipped and signed without a branch.
inline BlockCodes ReadBlockCodes(BitReader& bits, std::int16_t* block, const BlockTables& t, unsigned& dc) {
    // A refill leaves at least 56 bits. A short code takes at most kFastCodeBits
    // with its sign and any other code at most 28 with its fields, so after the
    // DC value (8 bits) there is room for a short code and then any code, and
    // after a refill for two short ones and then any: the window is refilled
    // after the second code, then after every third, and after a long one at once.
    static_assert(8 + kFastCodeBits + 28 <= BitReader::kMinBitsAfterRefill);
    static_assert(2 * kFastCodeBits + 28 <= BitReader::kMinBitsAfterRefill);
    bits.Fill();
    dc = bits.Peek(8);
    bits.Skip(8);
    unsigned p = 0;  // scan position of the last coefficient
    // After the DC value two codes, after each refill three (two short ones and any).
    Code c = NextCoefficient(bits, block, t, p);
    if (c == Code::More) [[likely]] {
        c = NextCoefficient(bits, block, t, p);
        bits.Fill();
        while (c == Code::More) [[likely]] {
            c = NextCoefficient(bits, block, t, p);
            if (c != Code::More) break;
            c = NextCoefficient(bits, block, t, p);
            if (c != Code::More) break;
            c = NextCoefficient(bits, block, t, p);
            bits.Fill();
        }
    }
    if (c == Code::Bad) return BlockCodes::Failed;
    return p != 0 ? BlockCodes::WithAc : BlockCodes::DcOnly;
}

inline void FillBlock(std::uint8_t* dst, std::ptrdiff_t stride, unsigned value) {
    for (int y = 0; y < 8; ++y) std::memset(dst + y * stride, static_cast<int>(value), 8);
}

}  // namespace

VideoDecoder::VideoDecoder() {
    CoefficientTablesByLeadingZeros();
    FastCoefficientTable();
    UseVariant(SelectIdctVariant(DetectCpuFeatures()));
}

void VideoDecoder::UseVariant(const IdctVariant& v) {
    variant = &v;
    for (int p = 0; p < 64; ++p) storeScan[p] = static_cast<std::uint8_t>(CoefficientIndex(v, kZigzagScan[p]));
}

int VideoDecoder::SetFormat(int index) {
    header_.format = index;
    header_.quantiserScale = 0;
    header_.width = 0;
    header_.height = 0;
    header_.headerWord = 0;
    UseVariant(SelectIdctVariant(DetectCpuFeatures()));
    return 1;
}

bool VideoDecoder::ParseHeader(const std::uint8_t* data, unsigned length) {
    header_.startCodeWindow = 0xFFFFFFFFu;
    if (data == nullptr || length <= 5) return false;
    if (data[0] != 0 || data[1] != 0 || data[2] != 1 || (data[3] != 0xF8 && data[3] != 0xF9)) return false;

    const unsigned b4 = data[4];
    const unsigned b5 = data[5];
    const int startCodeKey = data[3] == 0xF9 ? 1 : 0;
    switch (header_.format) {
        case KS_WREN:
            header_.dual = 0;
            header_.channel = static_cast<int>(b4 & 7u);
            if (header_.channel >= 4) header_.channel = 0;
            header_.quantiserScale = static_cast<int>((b4 >> 3) & 15u);
            header_.keyFrame = static_cast<int>(b4 >> 7);
            break;
        case KS_TERN:
        case KS_DOVE:
        case KS_DOVE2:
        case KS_ROOK:
            header_.dual = 0;
            header_.channel = static_cast<int>(b4 & 15u);
            header_.quantiserScale = static_cast<int>(b4 >> 4);
            header_.keyFrame = startCodeKey;
            break;
        case KS_LARK:
            header_.dual = 0;
            header_.channel = 0;
            header_.quantiserScale = static_cast<int>((b4 >> 3) & 15u);
            header_.keyFrame = static_cast<int>(b4 >> 7);
            // Byte 6 may lie beyond a 6-byte frame; such a frame has no room for segments anyway.
            if (length < 7) return false;
            header_.headerWord = static_cast<std::uint16_t>(b5 * 256u + data[6]);
            break;
        case KS_DOVE3:
            header_.dual = static_cast<int>(b5 >> 7);
            header_.leftChannel = header_.channel = static_cast<int>(b4 & 15u);
            header_.rightChannel = static_cast<int>((b5 >> 3) & 15u);
            header_.leftAbsent = static_cast<int>((b5 >> 2) & 1u);
            header_.rightAbsent = static_cast<int>((b5 >> 1) & 1u);
            header_.quantiserScale = static_cast<int>(b4 >> 4);
            header_.keyFrame = startCodeKey;
            break;
        default: return false;  // no header layout for this index
    }
    if (header_.quantiserScale == 15) return false;
    return true;
}

unsigned VideoDecoder::ParseFrame(const std::uint8_t* data, unsigned length, const FrameStartCodes& starts) {
    if (!starts.valid) return ParseFrame(data, length);
    if (!ParseHeader(data, length)) return 0;
    const int kept = std::min(starts.segmentCount, kMaxSegmentOffsets);
    for (int i = 0; i < kept; ++i) header_.segmentOffsets[i] = starts.segmentOffsets[i];
    if (starts.stop == 0) return FinishParse(data, length, length, starts.segmentCount);
    // The scan ended on that start code, which begins at byte 5 or later.
    return FinishParse(data, length, starts.stop, starts.segmentCount, 0x00000100u | (starts.stopCode & 0xFFu));
}

unsigned VideoDecoder::ParseFrame(const std::uint8_t* data, unsigned length) {
    if (!ParseHeader(data, length)) return 0;

    // Start codes are found by their 01 byte: at position j it ends a
    // 00 00 01 when the two bytes before it are 0. Only bytes from 5 on take
    // part, and the byte after the 01 must exist, so j runs from 7 to length - 2.
    unsigned result = length;
    int count = 0;
    unsigned j = 7;
#if defined(__SSE2__)
    // Sixteen candidate positions at a time: a bit is set where 00 00 01
    // ends at j (the 01 byte). The loads reach data[j + 15] at most, which
    // stays below length - 1, so the byte after each candidate exists too.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    while (j + 16 < length) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j - 2));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j - 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one))));
        while (mask != 0) {
            const unsigned at = j + static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            const unsigned kind = data[at + 1];
            if (kind >= 0xF8 && kind <= 0xFD) {
                result = at + 1;  // a following video or audio frame
                j = length;
                break;
            }
            if (count < kMaxSegmentOffsets) header_.segmentOffsets[count] = static_cast<int>(at - 2);
            ++count;
        }
        if (j == length) break;
        j += 16;
    }
#endif
    while (j + 1 < length) {
        const void* hit = std::memchr(data + j, 0x01, length - 1 - j);
        if (hit == nullptr) break;
        j = static_cast<unsigned>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[j - 1] == 0 && data[j - 2] == 0) {
            const unsigned kind = data[j + 1];
            if (kind >= 0xF8 && kind <= 0xFD) {
                result = j + 1;  // a following video or audio frame
                break;
            }
            if (count < kMaxSegmentOffsets) header_.segmentOffsets[count] = static_cast<int>(j - 2);
            ++count;
        }
        ++j;
    }
    return FinishParse(data, length, result, count);
}

unsigned VideoDecoder::FinishParse(const std::uint8_t* data, unsigned length, unsigned result, int count,
                                   std::uint32_t knownWindow) {
    if (knownWindow != 0) {
        header_.startCodeWindow = knownWindow;
    } else {
        // The last four bytes the scan took in; the bytes before position 5 never enter it.
        const unsigned last = result == length ? length - 1 : result;
        std::uint32_t window = 0xFFFFFFFFu;
        for (unsigned k = last >= 3 ? last - 3 : 0; k <= last; ++k) window = (window << 8) | (k >= 5 ? data[k] : 0xFFu);
        header_.startCodeWindow = window;
    }
    header_.segmentCount = count;
    if (count < 18) {
        header_.width = kGeometryBySegments[count].width;
        header_.height = kGeometryBySegments[count].height;
    }
    return count == 14 || count == 17 ? result : 0;
}

int VideoDecoder::DecodeFrame(const std::uint8_t* data, unsigned length, std::uint8_t* picture) {
    if (data == nullptr || picture == nullptr || length < 5) return 0;
    const int scale = header_.quantiserScale;
    if (scale <= 0 || scale > 15 || header_.width <= 0 || header_.height <= 0) return 0;

    if (scale != cachedScale) {
        for (int i = 0; i < 64; ++i) QuantMatrix[i] = std::uint32_t{kDefaultIntraMatrix[i]} * unsigned(scale);
        for (int i = 0; i < 64; ++i) scanQuant[i] = QuantMatrix[kZigzagScan[static_cast<std::size_t>(i)]];
        cachedScale = scale;
    }
    const int segments = std::min(header_.segmentCount, kMaxSegmentOffsets);
    for (int s = 0; s < segments; ++s) {
        if (!DecodeSegment(data, length, header_.segmentOffsets[s], picture)) {
            std::memset(blocks, 0, sizeof blocks);
            return 0;
        }
    }
    return 1;
}

bool VideoDecoder::DecodeSegment(const std::uint8_t* data, unsigned length, int offset, std::uint8_t* picture) {
    if (offset < 0 || static_cast<unsigned>(offset) >= length) return false;
    BitReader bits(data, static_cast<std::size_t>(offset), length);
    if (bits.Get(24) != 1u) return false;
    const unsigned row = bits.Get(5);
    if (bits.Overrun()) return false;
    const int w = header_.width;
    const int h = header_.height;
    if (row >= static_cast<unsigned>(h / 16)) return false;

    const int columns = w / 16;
    const std::ptrdiff_t lumaStride = w;
    const std::ptrdiff_t chromaStride = w / 2;
    std::uint8_t* const lumaRow = picture + static_cast<std::ptrdiff_t>(row) * 16 * lumaStride;
    std::uint8_t* const cbRow = picture + w * h + static_cast<std::ptrdiff_t>(row) * 8 * chromaStride;
    std::uint8_t* const crRow = cbRow + w * h / 4;
    const BlockTables tables{FastCoefficientTable(), CoefficientTablesByLeadingZeros(), scanQuant, storeScan};
    const IdctPutFn put = variant->put;
    const bool key = header_.keyFrame != 0;

    // The transform of a block runs after the codes of the next one are read:
    // its coefficients, stored one by one, are then long written, and the
    // vector loads of the transform need not wait for them. Blocks cover
    // distinct samples, so the order of the stores does not matter.
    std::int16_t* pending = nullptr;
    std::uint8_t* pendingDst = nullptr;
    std::ptrdiff_t pendingStride = 0;
    const auto flush = [&] {
        if (pending != nullptr) put(pending, pendingDst, pendingStride);  // leaves the block cleared
        pending = nullptr;
    };
    const auto finish = [&](bool ok) {
        flush();
        return ok;
    };
    int next = 0;

    int col = 0;
    for (;;) {
        unsigned pattern = 0xF;
        if (!key) {
            const unsigned increment = bits.Get(6);
            if (bits.Overrun()) return finish(false);
            if (increment == 0) return finish(true);
            col += static_cast<int>(increment) - 1;
            // An increment past the last column addresses no macroblock of the row.
            if (col >= columns) return finish(false);
            pattern = bits.Get(4);
        }
        std::uint8_t* const luma = lumaRow + 16 * col;
        for (int b = 0; b < 6; ++b) {
            if (b < 4 && ((pattern >> b) & 1u) == 0) continue;
            std::uint8_t* dst;
            std::ptrdiff_t stride;
            if (b < 4) {
                dst = luma + (b & 1) * 8 + (b >> 1) * 8 * lumaStride;
                stride = lumaStride;
            } else {
                dst = (b == 4 ? cbRow : crRow) + 8 * col;
                stride = chromaStride;
            }
            unsigned dc;
            std::int16_t* const block = blocks[next];
            const BlockCodes codes = ReadBlockCodes(bits, block, tables, dc);
            if (codes == BlockCodes::Failed || bits.Overrun()) return finish(false);
            if (codes == BlockCodes::DcOnly) {
                // The transform of a lone DC of 8u is u everywhere; skip it.
                FillBlock(dst, stride, dc);
            } else {
                block[0] = static_cast<std::int16_t>(8 * dc);
                flush();
                pending = block;
                pendingDst = dst;
                pendingStride = stride;
                next ^= 1;
            }
        }
        if (++col >= columns) return finish(true);
    }
}

}  // namespace kestrel
