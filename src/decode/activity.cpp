#include "decode/activity.h"

#include <algorithm>
#include <cstdlib>

#include "decode/bit_reader.h"
#include "decode/coefficient_lookup.h"

namespace kestrel {

namespace {

// A delta row that codes no macroblock is its start code, the row number and
// a zero increment (35 bits, padded to 5 bytes); the smallest coded
// macroblock adds 30 bits. So a row of 8 bytes or fewer codes nothing.
constexpr unsigned kEmptyRowBytes = 8;

// Several short codes at one lookup: for each value of the next kRunBits bits,
// the whole codes (with their sign bits) that lie in them one after the other,
// up to and with an end of block: their bits, the scan positions they advance,
// the sum of their levels. Walking a block is one dependent lookup per entry
// instead of per code. length 0: the first code does not fit (read it alone).
constexpr int kRunBits = 12;

struct CodeRun {
    std::uint8_t length;
    std::uint8_t advance;
    std::uint8_t end;  // the run closes with the end of block
    std::uint8_t pad;
    std::uint16_t magnitude;
    std::uint16_t pad2;
};

const CodeRun* CodeRunTable() {
    static const std::vector<CodeRun> table = [] {
        std::vector<CodeRun> t(std::size_t{1} << kRunBits, CodeRun{0, 0, 0, 0, 0, 0});
        const FastCoefficient* fast = FastCoefficientTable();
        for (unsigned v = 0; v < t.size(); ++v) {
            CodeRun r{0, 0, 0, 0, 0, 0};
            int used = 0;
            unsigned advance = 0;
            while (used < kRunBits) {
                // The bits left, left-aligned in kFastCodeBits with zeros after them; a
                // code decoded from them is right when its length fits in what is left.
                const unsigned rest = (v << used) & ((1u << kRunBits) - 1u);
                const FastCoefficient f = fast[rest >> (kRunBits - kFastCodeBits)];
                if (f.length == 0 || used + f.length > kRunBits) break;
                used += f.length;
                if (f.advance == 0) {
                    r.end = 1;
                    break;
                }
                advance += f.advance;
                r.magnitude = static_cast<std::uint16_t>(r.magnitude + f.magnitude);
            }
            if (advance > 255) advance = 255;
            r.length = static_cast<std::uint8_t>(used);
            r.advance = static_cast<std::uint8_t>(advance);
            if (used == 0) r = CodeRun{0, 0, 0, 0, 0, 0};
            t[v] = r;
        }
        return t;
    }();
    return table.data();
}

// Reads one block's DC value and codes up to its end of block, adding up the
// AC levels; nothing is dequantised or transformed. False on a damaged code.
inline bool SkimBlock(BitReader& bits, const CodeRun* runs, const FastCoefficient* fast, const CoefficientTable* codes,
                      unsigned& dc, unsigned& sum) {
    bits.Ensure(8);
    dc = bits.Peek(8);
    bits.Skip(8);
    unsigned p = 0;
    sum = 0;
    for (;;) {
        // Every code with its sign or escape fields fits in 28 bits, a run in
        // kRunBits: after one run there is still room for any code.
        static_assert(kRunBits + 28 <= 40 && 40 <= BitReader::kMinBitsAfterRefill);
        bits.Ensure(40);
        CodeRun r = runs[bits.Peek(kRunBits)];
        if (r.length != 0) [[likely]] {
            bits.Skip(r.length);
            p += r.advance;
            sum += r.magnitude;
            if (p >= 64) return false;
            if (r.end) return true;
            r = runs[bits.Peek(kRunBits)];
            if (r.length != 0) [[likely]] {
                bits.Skip(r.length);
                p += r.advance;
                sum += r.magnitude;
                if (p >= 64) return false;
                if (r.end) return true;
                continue;
            }
        }
        const FastCoefficient f = fast[bits.Peek(kFastCodeBits)];
        if (f.advance != 0) [[likely]] {
            bits.Skip(f.length);
            p += f.advance;
            sum += f.magnitude;
        } else if (f.length != 0) {
            bits.Skip(f.length);  // end of block
            return true;
        } else {
            const std::uint32_t next = bits.Peek(32);
            const std::uint32_t lookahead = next >> 16;
            if (lookahead < kMinCodeLookahead) return false;
            const CoefficientEntry& e = LookupCoefficient(codes, lookahead);
            const auto field = [next](int at, int n) { return (next << at) >> (32 - n); };
            unsigned run;
            unsigned magnitude;
            int taken;
            if (e.run < 64) {
                run = e.run;
                magnitude = e.level;
                taken = e.length + 1;
            } else if (e.run == kRunEndOfBlock) {
                bits.Skip(e.length);
                return true;
            } else if (e.run == kRunEscape) {
                run = field(e.length, 6);
                const unsigned level = field(e.length + 6, 8);
                taken = e.length + 14;
                if (level == 0) {
                    magnitude = field(taken, 8);
                    taken += 8;
                } else if (level == 128) {
                    magnitude = (256u - field(taken, 8)) & 255u;
                    taken += 8;
                } else {
                    magnitude = level > 128 ? 256u - level : level;
                }
            } else {
                return false;
            }
            bits.Skip(taken);
            p += run + 1;
            sum += magnitude;
        }
        if (p >= 64) return false;
    }
}

}  // namespace

ActivityMeter::ActivityMeter()
    : dc_(kBlockColumns * kBlockRows, 0),
      ac_(kBlockColumns * kBlockRows, 0),
      known_(kBlockColumns * kBlockRows, 0),
      changed_(kBlockColumns * kBlockRows, 0),
      stack_(kBlockColumns * kBlockRows, 0) {
    CoefficientTablesByLeadingZeros();
    FastCoefficientTable();
    CodeRunTable();
}

void ActivityMeter::Reset() {
    std::fill(known_.begin(), known_.end(), std::uint8_t{0});
    referenced_ = false;
    refWidth_ = refHeight_ = 0;
}

ActivityMeter::Span ActivityMeter::SpanFor(const ActivityRect& region, int width, int height) {
    int x0 = 0, y0 = 0, x1 = width, y1 = height;
    if (region.width > 0 && region.height > 0) {
        x0 = std::clamp(region.x, 0, width);
        y0 = std::clamp(region.y, 0, height);
        x1 = std::clamp(region.x + region.width, 0, width);
        y1 = std::clamp(region.y + region.height, 0, height);
    }
    Span s{};
    // Luma blocks that the rectangle touches at all.
    s.blockX0 = x0 / 8;
    s.blockY0 = y0 / 8;
    s.blockX1 = std::max(s.blockX0, (x1 + 7) / 8);
    s.blockY1 = std::max(s.blockY0, (y1 + 7) / 8);
    s.firstCol = s.blockX0 / 2;
    s.lastCol = (s.blockX1 - 1) / 2;
    s.firstRow = s.blockY0 / 2;
    s.lastRow = (s.blockY1 - 1) / 2;
    return s;
}

bool ActivityMeter::MayCodeRegion(const FrameHeader& header, unsigned length) const {
    if (header.width <= 0 || header.height <= 0) return true;
    const Span span = SpanFor(region_, header.width, header.height);
    const int segments = std::min(header.segmentCount, kMaxSegmentOffsets);
    for (int s = span.firstRow; s <= span.lastRow && s < segments; ++s) {
        const unsigned begin = static_cast<unsigned>(header.segmentOffsets[s]);
        const unsigned end = s + 1 < segments ? static_cast<unsigned>(header.segmentOffsets[s + 1]) : length;
        if (end < begin || end - begin > kEmptyRowBytes) return true;
    }
    return false;
}

bool ActivityMeter::NoteKey(const std::uint8_t* data, unsigned length, const FrameHeader& header) {
    FrameActivity ignored;
    return Walk(data, length, header, true, &ignored);
}

bool ActivityMeter::MeasureDelta(const std::uint8_t* data, unsigned length, const FrameHeader& header,
                                 FrameActivity* out) {
    return Walk(data, length, header, false, out);
}

bool ActivityMeter::Walk(const std::uint8_t* data, unsigned length, const FrameHeader& header, bool key,
                         FrameActivity* out) {
    *out = FrameActivity{};
    const int w = header.width;
    const int h = header.height;
    if (data == nullptr || w <= 0 || h <= 0 || w > kBlockColumns * 8 || h > kBlockRows * 8) return false;
    if (w != refWidth_ || h != refHeight_) {
        // Another geometry: the blocks' last values say nothing about these.
        std::fill(known_.begin(), known_.end(), std::uint8_t{0});
        referenced_ = false;
        refWidth_ = w;
        refHeight_ = h;
    }
    const Span span = SpanFor(region_, w, h);
    const int spanW = span.blockX1 - span.blockX0;
    const int spanH = span.blockY1 - span.blockY0;
    out->regionLumaBlocks = spanW * spanH;
    out->regionMacroblocks = (span.lastRow - span.firstRow + 1) * (span.lastCol - span.firstCol + 1);
    if (spanW <= 0 || spanH <= 0) return true;
    std::fill(changed_.begin(), changed_.begin() + spanW * spanH, std::uint8_t{0});

    const CodeRun* runs = CodeRunTable();
    const FastCoefficient* fast = FastCoefficientTable();
    const CoefficientTable* codes = CoefficientTablesByLeadingZeros();
    const int columns = w / 16;
    const int segments = std::min(header.segmentCount, kMaxSegmentOffsets);
    const int dcStep = tuning_.dcStep;
    const int acStep = tuning_.acStep;
    for (int s = 0; s < segments; ++s) {
        const int offset = header.segmentOffsets[s];
        if (offset < 0 || static_cast<unsigned>(offset) >= length) return false;
        BitReader bits(data, static_cast<std::size_t>(offset), length);
        if (bits.Get(24) != 1u) return false;
        const int row = static_cast<int>(bits.Get(5));
        if (bits.Overrun() || row >= h / 16) return false;
        if (row < span.firstRow || row > span.lastRow) continue;  // not read at all
        int col = 0;
        for (;;) {
            unsigned pattern = 0xF;
            if (!key) {
                const unsigned increment = bits.Get(6);
                if (bits.Overrun()) return false;
                if (increment == 0) break;
                col += static_cast<int>(increment) - 1;
                if (col >= columns) return false;
                pattern = bits.Get(4);
            }
            // Past the region's last column the rest of the row does not matter.
            if (col > span.lastCol) break;
            const bool inColumns = col >= span.firstCol;
            if (inColumns) ++out->codedMacroblocks;
            for (int b = 0; b < 6; ++b) {
                if (b < 4 && ((pattern >> b) & 1u) == 0) continue;
                unsigned dc, sum;
                if (!SkimBlock(bits, runs, fast, codes, dc, sum) || bits.Overrun()) return false;
                if (b >= 4 || !inColumns) continue;
                const int bx = 2 * col + (b & 1);
                const int by = 2 * row + (b >> 1);
                if (bx < span.blockX0 || bx >= span.blockX1 || by < span.blockY0 || by >= span.blockY1) continue;
                ++out->codedLumaBlocks;
                out->magnitude += sum;
                const int at = by * kBlockColumns + bx;
                if (!key && known_[at]) {
                    const int dDc = std::abs(static_cast<int>(dc) - dc_[at]);
                    const int dAc = std::abs(static_cast<int>(sum) - ac_[at]);
                    if (dDc >= dcStep || dAc >= std::max(acStep, ac_[at] / 2)) {
                        changed_[(by - span.blockY0) * spanW + (bx - span.blockX0)] = 1;
                        ++out->changedLumaBlocks;
                    }
                }
                dc_[at] = static_cast<std::uint8_t>(dc);
                ac_[at] = static_cast<std::uint16_t>(std::min(sum, 65535u));
                known_[at] = 1;
            }
            if (++col >= columns) break;
        }
    }
    if (key) referenced_ = true;
    out->movingLumaBlocks = out->changedLumaBlocks >= tuning_.minCluster ? Clusters(span) : 0;
    return true;
}

int ActivityMeter::Clusters(const Span& span) {
    const int spanW = span.blockX1 - span.blockX0;
    const int spanH = span.blockY1 - span.blockY0;
    int moving = 0;
    for (int start = 0; start < spanW * spanH; ++start) {
        if (changed_[start] != 1) continue;
        // Flood one cluster, marking its blocks 2.
        int top = 0;
        int size = 0;
        stack_[top++] = static_cast<std::uint16_t>(start);
        changed_[start] = 2;
        while (top > 0) {
            const int at = stack_[--top];
            ++size;
            const int x = at % spanW;
            const int y = at / spanW;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= spanW || ny >= spanH) continue;
                    const int n = ny * spanW + nx;
                    if (changed_[n] != 1) continue;
                    changed_[n] = 2;
                    stack_[top++] = static_cast<std::uint16_t>(n);
                }
            }
        }
        if (size >= tuning_.minCluster) moving += size;
    }
    return moving;
}

}  // namespace kestrel
