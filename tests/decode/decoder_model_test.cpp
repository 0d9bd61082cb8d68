// The block decoder against a plain model of the codec on many random frames:
// a bit-by-bit reader, each code looked up by comparing it with every code of
// the table, dequantisation as written, the scalar reference transform for
// every coded block, blocks stored in order. Pictures and results must be the
// same for valid frames, for frames with codes the tables resolve the long way
// (escapes, long codes), and for corrupt or cut frames, whose partly decoded
// pictures must agree as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "decode/decoder_test_bits.h"
#include "decode/idct.h"
#include "decode/tables.h"
#include "decode/video_decoder.h"

namespace kestrel {
namespace {

using test::Ac;
using test::BitWriter;

// The size gives 40 columns and 14 rows of 16x16 units, so a row number fits the 5 bits a segment
// has for it. The picture is planar: 143360 luma bytes, then two chroma planes of 35840 bytes,
// 215040 in all.
constexpr int kW = 640;
constexpr int kH = 224;
constexpr std::size_t kPictureSize = kW * kH * 3 / 2;
constexpr int kColumns = kW / 16;

// Holds an absolute bit position and an end given in bytes. Reads past the end yield zero bits and
// still advance the position, so a caller has to ask Over() before it trusts a value that could
// come from there.
class ModelBits {
public:
    ModelBits(const std::uint8_t* data, std::size_t start, std::size_t end) : data_(data), bit_(start * 8), end_(end) {}
    std::uint32_t Peek(int n) const {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t b = bit_ + static_cast<std::size_t>(i);
            // The highest bit of a byte comes first: bit 10 of the data is in byte 1 and is
            // shifted down by 5.
            const unsigned bit = b / 8 < end_ ? (data_[b / 8] >> (7 - b % 8)) & 1u : 0u;
            v = (v << 1) | bit;
        }
        return v;
    }
    std::uint32_t Get(int n) {
        const std::uint32_t v = Peek(n);
        bit_ += static_cast<std::size_t>(n);
        return v;
    }
    // Consuming exactly the last bit is not yet over, hence the strict comparison.
    bool Over() const { return bit_ > end_ * 8; }

private:
    const std::uint8_t* data_;
    std::size_t bit_;
    std::size_t end_;
};

// Decodes one block into 64 raster coefficients; false on failure.
bool ModelBlock(ModelBits& bits, int scale, std::int16_t (&coef)[64], bool& any) {
    // Only coded positions are stored below, so the rest must start at zero.
    std::memset(coef, 0, sizeof coef);
    // The DC value is multiplied by 8 whatever the quantiser scale, so 255 gives 2040.
    coef[0] = static_cast<std::int16_t>(8 * bits.Get(8));
    any = false;
    int p = 0;
    for (;;) {
        // Position 0 is the DC, so a first code with run 0 lands on scan position 1.
        ++p;
        // A value below 16 means twelve leading zero bits, which is a failure. The zeros read past
        // the end also come here, so cut data cannot keep the loop going.
        if (bits.Peek(16) < 16) return false;
        if (bits.Peek(kEndOfBlockLength) == kEndOfBlockBits) {
            bits.Get(kEndOfBlockLength);
            break;
        }
        int run = 0;
        unsigned magnitude = 0;
        bool negative = false;
        if (bits.Peek(kEscapeLength) == kEscapeBits) {
            bits.Get(kEscapeLength);
            run = static_cast<int>(bits.Get(6));
            const unsigned level = bits.Get(8);
            // Levels of 128 and more in magnitude take a second byte: 0 then 200 is +200, while
            // 128 then 56 is -(256 - 56) = -200. One byte is enough below that, as 253 is -3.
            if (level == 0) {
                magnitude = bits.Get(8);
            } else if (level == 128) {
                magnitude = (256u - bits.Get(8)) & 255u;
                negative = true;
            } else if (level > 128) {
                magnitude = 256u - level;
                negative = true;
            } else {
                magnitude = level;
            }
        } else {
            const CoefficientCode* found = nullptr;
            for (const CoefficientCode& c : kCoefficientCodes) {
                if (bits.Peek(c.length) == c.bits) found = &c;
            }
            if (found == nullptr) return false;
            bits.Get(found->length);
            run = found->run;
            magnitude = found->level;
            // The sign bit follows a table code. The escape form has none, because its level bytes
            // carry the sign.
            negative = bits.Get(1) != 0;
        }
        p += run;
        // Checked before the scan table is indexed. A first run of 62 reaches position 63, the
        // last one; a run of 63 fails the block.
        if (p >= 64) return false;
        const int k = kZigzagScan[static_cast<std::size_t>(p)];
        // The shift works on the magnitude, so negative values round toward zero too: level -5
        // with weight 19 and scale 3 gives 285 >> 2 = 71 and then -71, where shifting -285 would
        // give -72.
        const std::uint32_t v = (magnitude * std::uint32_t{kDefaultIntraMatrix[static_cast<std::size_t>(k)]} *
                                 static_cast<std::uint32_t>(scale)) >>
                                2;
        coef[k] = static_cast<std::int16_t>(negative ? -static_cast<std::int32_t>(std::min(v, 2048u))
                                                     : static_cast<std::int32_t>(std::min(v, 2047u)));
        any = true;
    }
    return true;
}

// Blocks are stored as soon as they are decoded, so a false result leaves the earlier ones in pic.
// The caller has already checked that offset lies within length.
bool ModelSegment(const std::uint8_t* data, unsigned length, int offset, int scale, bool key,
                  std::vector<std::uint8_t>& pic) {
    ModelBits bits(data, static_cast<std::size_t>(offset), length);
    if (bits.Get(24) != 1u) return false;
    const unsigned row = bits.Get(5);
    if (bits.Over() || row >= kH / 16) return false;
    int col = 0;
    for (;;) {
        // Key frames carry neither increments nor patterns; their columns follow one another with
        // four luma blocks coded.
        unsigned pattern = 0xF;
        if (!key) {
            const unsigned increment = bits.Get(6);
            // Must come before the test for 0, since zero bits read past the end would look like a
            // proper end of the row.
            if (bits.Over()) return false;
            if (increment == 0) return true;
            // col already points past the last coded column, so an increment of 1 means no gap.
            // After column 0, an increment of 3 leads to column 3.
            col += static_cast<int>(increment) - 1;
            if (col >= kColumns) return false;
            pattern = bits.Get(4);
        }
        for (int b = 0; b < 6; ++b) {
            // The pattern covers the four luma blocks only; chroma blocks 4 and 5 are present in
            // every coded column.
            if (b < 4 && ((pattern >> b) & 1u) == 0) continue;
            std::int16_t coef[64];
            bool any = false;
            // A block that needed bits past the end is dropped before it is stored, even if its
            // codes were valid.
            if (!ModelBlock(bits, scale, coef, any) || bits.Over()) return false;
            std::uint8_t* dst;
            std::ptrdiff_t stride;
            if (b < 4) {
                // Row 1, column 2, block 3 starts at 24 * 640 + 32 + 8 = 15400.
                dst = pic.data() + (16 * row + 8 * (b >> 1)) * kW + 16 * col + 8 * (b & 1);
                stride = kW;
            } else {
                dst = pic.data() + kW * kH + (b == 5 ? kW * kH / 4 : 0) + 8 * row * (kW / 2) + 8 * col;
                stride = kW / 2;
            }
            ReferenceIdctPut(coef, dst, stride);
        }
        // A row coded up to its last column ends here without an end marker.
        if (++col >= kColumns) return true;
    }
}

// Returns 1 when the segments decode and 0 at the first failure, after which later segments are
// left undecoded and their rows keep what pic held.
int ModelDecode(const std::uint8_t* data, unsigned length, const FrameHeader& h, std::vector<std::uint8_t>& pic) {
    const int segments = std::min(h.segmentCount, kMaxSegmentOffsets);
    for (int s = 0; s < segments; ++s) {
        const int offset = h.segmentOffsets[s];
        if (offset < 0 || static_cast<unsigned>(offset) >= length) return 0;
        if (!ModelSegment(data, length, offset, h.quantiserScale, h.keyFrame != 0, pic)) return 0;
    }
    return 1;
}

// A random coefficient: mostly short codes, now and then long ones, escapes of
// every form, and levels large enough to clip.
Ac RandomAc(std::mt19937& rng) {
    const int r = static_cast<int>(rng() % 100);
    if (r < 55) return {static_cast<int>(rng() % 3), (rng() % 2 ? 1 : -1) * (1 + static_cast<int>(rng() % 3))};
    if (r < 80) return {static_cast<int>(rng() % 12), (rng() % 2 ? 1 : -1) * (1 + static_cast<int>(rng() % 6))};
    if (r < 90) return {static_cast<int>(rng() % 32), (rng() % 2 ? 1 : -1) * (1 + static_cast<int>(rng() % 40))};
    // Levels stop at 255, the most that the second escape byte can express. Half of these
    // coefficients are escaped even if a table code exists.
    return {static_cast<int>(rng() % 20), (rng() % 2 ? 1 : -1) * (1 + static_cast<int>(rng() % 255)), rng() % 2 == 0};
}

std::vector<Ac> RandomBlock(std::mt19937& rng, bool mayOverrun) {
    std::vector<Ac> acs;
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 3) return acs;  // DC only
    const int n = kind < 8 ? 1 + static_cast<int>(rng() % 8) : 1 + static_cast<int>(rng() % 40);
    int p = 0;
    for (int i = 0; i < n; ++i) {
        Ac ac = RandomAc(rng);
        // Within the block, unless a run past its end (which fails the frame) is wanted.
        if (p + ac.run + 1 > 63 && !(mayOverrun && rng() % 1000 == 0)) break;
        // Counts positions as the decoder does: the zeros of the run plus the coefficient itself.
        p += ac.run + 1;
        acs.push_back(ac);
    }
    return acs;
}

std::vector<std::uint8_t> RandomFrame(std::mt19937& rng, bool key, int scale, bool mayOverrun) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < kH / 16; ++r) {
        BitWriter w = test::StartSegment(r);
        if (key) {
            for (int col = 0; col < kColumns; ++col) {
                for (int b = 0; b < 6; ++b) test::PutBlock(w, rng() % 256, RandomBlock(rng, mayOverrun));
            }
        } else {
            // col is the last coded column, so starting at -1 lets a first step of 1 select column
            // 0.
            int col = -1;
            for (;;) {
                const int step = 1 + static_cast<int>(rng() % 4);
                if (col + step >= kColumns) break;
                col += step;
                w.Put(static_cast<std::uint32_t>(step), 6);
                const unsigned pattern = rng() % 16;
                w.Put(pattern, 4);
                for (int b = 0; b < 6; ++b) {
                    if (b < 4 && ((pattern >> b) & 1u) == 0) continue;
                    test::PutBlock(w, rng() % 256, RandomBlock(rng, mayOverrun));
                }
            }
            // The end marker is written only while columns remain, because a decoder stops by
            // itself after the last one.
            if (col + 1 < kColumns) w.Put(0, 6);
        }
        rows.push_back(test::FinishSegment(w));
    }
    return test::MakeFrame(key ? 0xF9 : 0xF8, {test::Layout2Header(0, scale)}, rows);
}

TEST(DecoderModel, RandomFramesDecodeAsThePlainModelDecodes) {
    std::mt19937 rng(2024);
    std::vector<IdctVariant> variants = {SelectIdctVariant(CpuFeatures{})};
    if (DetectCpuFeatures().avx2) variants.push_back(SelectIdctVariant(DetectCpuFeatures()));
    int compared = 0, failed = 0;
    for (int n = 0; n < 160; ++n) {
        // The frame kind repeats every 3 frames and the damage every 4, so 12 frames cover each
        // pairing.
        const bool key = n % 3 != 2;
        const int scale = 1 + static_cast<int>(rng() % 14);
        const int damage = n % 4;  // 0: none, 1: flipped bits, 2: cut short, 3: maybe a run past a block's end
        std::vector<std::uint8_t> frame = RandomFrame(rng, key, scale, damage == 3);
        std::vector<std::uint8_t> original = frame;
        // The spare bytes are nonzero while the model reads zeros past the end, so a decoder that
        // lets them affect its result can be told apart.
        original.resize(frame.size() + kFrameBufferSpare, 0xA5);
        const auto originalLength = static_cast<unsigned>(frame.size());
        unsigned length = static_cast<unsigned>(frame.size());
        if (damage == 1) {
            // A few flipped bits anywhere after the header.
            for (int k = 0; k < 3; ++k) frame[5 + rng() % (frame.size() - 5)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        } else if (damage == 2) {
            // At least the 4-byte start code and the header byte survive the cut.
            length = 5 + static_cast<unsigned>(rng() % (frame.size() - 5));  // cut short
        }
        std::vector<std::uint8_t> data(frame.begin(), frame.begin() + length);
        data.resize(length + kFrameBufferSpare, 0xA5);

        VideoDecoder probe;
        probe.SetFormat(KS_ROOK);
        // Frames the parser rejects are skipped and not counted. The model relies on the parsed
        // header for offsets and scale, so the comparison is about decoding the segments.
        if (probe.ParseFrame(data.data(), length) == 0) continue;
        const FrameHeader h = probe.Header();
        // Delta frames update what the picture holds.
        std::vector<std::uint8_t> start(kPictureSize);
        // Random content also reveals writes to blocks that the frame does not code.
        for (auto& v : start) v = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> want = start;
        const int wantResult = ModelDecode(data.data(), length, h, want);
        for (const IdctVariant& v : variants) {
            VideoDecoder d;
            d.SetFormat(KS_ROOK);
            d.UseVariant(v);
            ASSERT_NE(d.ParseFrame(data.data(), length), 0u);
            std::vector<std::uint8_t> got = start;
            ASSERT_EQ(d.DecodeFrame(data.data(), length, got.data()), wantResult) << "frame " << n << " " << v.name;
            ASSERT_TRUE(got == want) << "frame " << n << " " << v.name;
            // After a failure the same decoder decodes the next frame as a fresh one does.
            if (wantResult == 0) {
                VideoDecoder fresh;
                fresh.SetFormat(KS_ROOK);
                fresh.UseVariant(v);
                if (fresh.ParseFrame(original.data(), originalLength) != 0) {
                    ASSERT_NE(d.ParseFrame(original.data(), originalLength), 0u);
                    std::vector<std::uint8_t> a = start, b = start;
                    const int ra = fresh.DecodeFrame(original.data(), originalLength, a.data());
                    ASSERT_EQ(d.DecodeFrame(original.data(), originalLength, b.data()), ra);
                    ASSERT_TRUE(a == b) << "frame " << n << " " << v.name;
                }
            }
        }
        ++compared;
        failed += wantResult == 0;
    }
    // Both kinds of outcome were compared, not only one.
    EXPECT_GT(compared, 60);
    // These minimums fail the test if a change to the generator leaves too few good or bad frames.
    EXPECT_GT(failed, 10);
    EXPECT_GT(compared - failed, 30);
}

}  // namespace
}  // namespace kestrel
