/*
 * Encodes planar 4:2:0 pictures into frames made of one start-code segment per macroblock row.
 * Blocks are coded from the source itself, not as differences, so a delta frame simply resends the
 * macroblocks that have moved away from the reference. EncodeFrame has EncodeAt write a whole
 * frame at one quantiser scale and tries coarser scales until it fits, then parses and decodes the
 * result. The decoded picture becomes the reference, and its distance from the source decides what
 * the next delta frame sends. Frames must therefore be encoded in playing order, and Configure
 * starts a new chain.
 */
#include "encode/video_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "decode/tables.h"

namespace kestrel {

namespace {

constexpr int kLumaBlocksPerMacroblock = 4;

// Orthonormal 8-point DCT-II basis scaled so that coefficient 0 of a block is
// eight times its mean, the scaling the decoder's inverse transform expects.
struct DctBasis {
    double t[8][8];  // t[x][u]: basis function u at sample x
    DctBasis() {
        const double pi = std::acos(-1.0);
        for (int u = 0; u < 8; ++u) {
            // The constant basis function sums to 8 x 0.35355 = 2.828 over a row, and the two
            // passes together give a factor of 8: a block of 100s has coefficient 800.
            const double scale = u == 0 ? 0.5 / std::sqrt(2.0) : 0.5;
            for (int x = 0; x < 8; ++x) t[x][u] = scale * std::cos((2 * x + 1) * u * pi / 16.0);
        }
    }
};

const DctBasis& Basis() {
    // Built on first use; the language guarantees a single initialisation even when several
    // threads get here at once.
    static const DctBasis basis;
    return basis;
}

// coefficients[v * 8 + u]: v vertical, u horizontal frequency (raster order).
void ForwardDct(const std::uint8_t* source, int stride, std::array<double, 64>& coefficients) {
    // Flat blocks are common in test pictures and need no transform.
    bool flat = true;
    for (int y = 0; y < 8 && flat; ++y) {
        for (int x = 0; x < 8; ++x) flat = flat && source[y * stride + x] == source[0];
    }
    if (flat) {
        // The array still holds the previous block's coefficients, so it has to be cleared. The DC
        // value is the one the full transform would give.
        coefficients.fill(0.0);
        coefficients[0] = 8.0 * source[0];
        return;
    }
    // Loops ordered so that the innermost one runs over independent outputs.
    const auto& b = Basis().t;
    // The transform is separable: the first pass turns rows into horizontal frequencies, the
    // second combines them into vertical ones. That takes 1024 multiplications instead of 4096 for
    // the direct sum.
    double rows[8][8] = {};
    for (int y = 0; y < 8; ++y) {
        const std::uint8_t* line = source + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < 8; ++x) {
            const double sample = line[x];
            for (int u = 0; u < 8; ++u) rows[y][u] += b[x][u] * sample;
        }
    }
    double out[8][8] = {};
    for (int y = 0; y < 8; ++y) {
        for (int v = 0; v < 8; ++v) {
            const double weight = b[y][v];
            for (int u = 0; u < 8; ++u) out[v][u] += weight * rows[y][u];
        }
    }
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) coefficients[static_cast<std::size_t>(v * 8 + u)] = out[v][u];
    }
}

// The level (0..255) whose dequantised value, as the decoder computes it, is
// closest to the magnitude.
int QuantiseMagnitude(double magnitude, int weight, bool negative) {
    // Level 1 comes back as weight / 4: below half of that, 0 is closer.
    if (2.0 * magnitude <= static_cast<double>(weight >> 2)) return 0;
    const int limit = negative ? 2048 : 2047;
    // Inverts value = level * weight / 4. For weight 32 and magnitude 100 the guess is 13, which
    // comes back as 104, while level 12 comes back as 96. Both are off by 4, and the strict
    // comparison below keeps the smaller level.
    const int guess = static_cast<int>(magnitude * 4.0 / weight + 0.5);
    int best = 0;
    double bestError = magnitude;
    // The neighbours are tried too because the shift drops fractions and the limit cuts large
    // values, so plain rounding can miss the closer level.
    for (int level = std::max(1, guess - 1); level <= std::min(255, guess + 1); ++level) {
        const int value = std::min((level * weight) >> 2, limit);
        const double error = std::fabs(value - magnitude);
        if (error < bestError) {
            bestError = error;
            best = level;
        }
    }
    return best;
}

// Both blocks are read with one stride, so they must come from planes of equal width. The largest
// sum is 64 * 255 * 255 = 4161600, which leaves an int ample room for adding two of them.
int SumOfSquares(const std::uint8_t* a, const std::uint8_t* b, int stride) {
    int sum = 0;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const int d = a[y * stride + x] - b[y * stride + x];
            sum += d * d;
        }
    }
    return sum;
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// Besides building the bytes, this is the check of scale and channel that the encoder relies on.
// After a failure the header must not be used: it may be untouched or hold just the start code.
bool BuildFrameHeader(int formatIndex, const FrameSettings& settings, bool key, int scale,
                      std::vector<std::uint8_t>* header, std::string* error) {
    if (scale < 1 || scale > 14) {
        SetError(error, "quantiser scale " + std::to_string(scale) + " is outside 1..14");
        return false;
    }
    const int channel = settings.channel;
    // KS_WREN has room for a small channel number below the scale bits and KS_LARK writes no
    // channel at all; the others give it the low four bits. A larger number would spill into the
    // scale.
    const int channelLimit = formatIndex == KS_WREN ? 3 : formatIndex == KS_LARK ? 0 : 15;
    if (channel < 0 || channel > channelLimit) {
        SetError(error, "channel " + std::to_string(channel + 1) + " cannot be carried by video format index " +
                            std::to_string(formatIndex));
        return false;
    }
    header->assign({0x00, 0x00, 0x01, static_cast<std::uint8_t>(key ? 0xF9 : 0xF8)});
    const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
    switch (formatIndex) {
        // A key frame of channel 2 at scale 4 gives 0x80 | 0x20 | 0x02 = 0xA2.
        case KS_WREN: header->push_back(u8((key ? 0x80 : 0) | (scale << 3) | channel)); break;
        case KS_LARK:
            header->push_back(u8((key ? 0x80 : 0) | (scale << 3)));
            header->push_back(u8(settings.headerWord >> 8));
            header->push_back(u8(settings.headerWord & 0xFF));
            break;
        case KS_DOVE3: {
            const auto& d = settings.dualFields;
            if (d.rightChannel < 0 || d.rightChannel > 15) {
                SetError(error, "right channel " + std::to_string(d.rightChannel + 1) + " is outside 1..16");
                return false;
            }
            header->push_back(u8((scale << 4) | channel));
            // The right channel sits in bits 3 to 6, so 15 is the largest that stays clear of the
            // dual flag. Right channel 5 with both halves present gives 0x80 | 0x28 = 0xA8.
            header->push_back(u8((d.dual ? 0x80 : 0) | (d.rightChannel << 3) | (d.leftAbsent ? 0x04 : 0) |
                                 (d.rightAbsent ? 0x02 : 0)));
            break;
        }
        case KS_TERN:
        case KS_DOVE:
        case KS_DOVE2:
        case KS_ROOK: header->push_back(u8((scale << 4) | channel)); break;
        default:
            SetError(error, "video format index " + std::to_string(formatIndex) + " is outside 0..6");
            return false;
    }
    return true;
}

// Joins two half-width pictures side by side, plane by plane because the chroma planes start at
// different offsets in the half and the full layout. The output must not overlap either input, as
// the rows are copied with memcpy.
void ComposeDualPicture(const std::uint8_t* left, const std::uint8_t* right, int height, std::uint8_t* out) {
    constexpr int half = VideoEncoder::kWidth / 2;
    struct Plane {
        int width, height;
        std::size_t halfOffset, fullOffset;
    };
    const std::size_t halfLuma = static_cast<std::size_t>(half) * height;
    const std::size_t fullLuma = static_cast<std::size_t>(VideoEncoder::kWidth) * height;
    const Plane planes[3] = {{half, height, 0, 0},
                             {half / 2, height / 2, halfLuma, fullLuma},
                             {half / 2, height / 2, halfLuma + halfLuma / 4, fullLuma + fullLuma / 4}};
    for (const auto& p : planes) {
        for (int y = 0; y < p.height; ++y) {
            // p.width is the row length of a half, so the joined row is twice as long.
            std::uint8_t* line = out + p.fullOffset + static_cast<std::size_t>(y) * p.width * 2;
            std::memcpy(line, left + p.halfOffset + static_cast<std::size_t>(y) * p.width, p.width);
            std::memcpy(line + p.width, right + p.halfOffset + static_cast<std::size_t>(y) * p.width, p.width);
        }
    }
}

// The frame buffer has one size for all formats and heights and is allocated once here. Configure
// sizes the arrays that depend on the height.
VideoEncoder::VideoEncoder() : frame_(kFrameBufferSize, 0) {
    std::string ignored;
    Configure(formatIndex_, height_, &ignored);
}

// Both arguments are checked before a member changes, so a refused call leaves the running format
// and its reference intact.
bool VideoEncoder::Configure(int formatIndex, int height, std::string* error) {
    if (formatIndex < 0 || formatIndex > 6) {
        SetError(error, "video format index " + std::to_string(formatIndex) + " is outside 0..6");
        return false;
    }
    if (height != 224 && height != 272) {
        SetError(error, "picture height " + std::to_string(height) + " is not 224 or 272");
        return false;
    }
    formatIndex_ = formatIndex;
    height_ = height;
    reference_.assign(PictureSize(), 0);
    lumaError_.assign(static_cast<std::size_t>(kWidth / 8) * (height / 8), 0);
    chromaError_.assign(static_cast<std::size_t>(kMacroblockColumns) * (height / 16), 0);
    // The zeroed reference is not a decoded picture, so the next frame has to be a key frame.
    hasReference_ = false;
    frameLength_ = 0;
    decoder_.SetFormat(formatIndex);
    return true;
}

bool VideoEncoder::EncodeFrame(const std::uint8_t* picture, const FrameSettings& settings, std::string* error) {
    if (picture == nullptr) {
        SetError(error, "no picture to encode");
        return false;
    }
    // Without a reference a delta frame has nothing to build on, so a key frame is made even when
    // none was asked for. lastKey_ tells what was really sent.
    const bool key = settings.key || !hasReference_;
    std::vector<std::uint8_t> header;
    // Called for its checks and message alone; EncodeAt builds the header again for the scale it
    // uses. A scale that passes here is at most 14, which is what lets the loop below end.
    if (!BuildFrameHeader(formatIndex_, settings, key, settings.quantiserScale, &header, error)) return false;

    int scale = settings.quantiserScale;
    // A failed attempt leaves the reference and the stored errors alone, so the next one starts
    // from the same state. A request for scale 4 that first fits at 6 takes three passes.
    while (!EncodeAt(picture, settings, key, scale)) {
        if (scale == 14) {
            SetError(error, "the picture does not fit into one frame even at quantiser scale 14");
            return false;
        }
        ++scale;
    }
    // A longer earlier attempt may have left bytes behind the end of this frame.
    std::memset(frame_.data() + frameLength_, 0, kFrameBufferSpare);

    // The parse must find exactly our segments where we put them: anything else
    // means a start code was emulated, and the frame would not play.
    const unsigned length = static_cast<unsigned>(frameLength_);
    const bool parsed = decoder_.ParseFrame(frame_.data(), length) != 0;
    const FrameHeader parse = decoder_.Header();
    if (!parsed || parse.segmentCount != height_ / 16 || parse.keyFrame != (key ? 1 : 0)) {
        SetError(error, "internal error: the encoded frame does not parse");
        hasReference_ = false;
        return false;
    }
    for (int r = 0; r < height_ / 16; ++r) {
        if (parse.segmentOffsets[r] != segmentOffsets_[static_cast<std::size_t>(r)]) {
            SetError(error, "internal error: a start code was emulated inside segment " + std::to_string(r));
            hasReference_ = false;
            return false;
        }
    }
    // The reference is what the decoder shows, not the source picture. Comparing later pictures
    // with the source instead would hide the quantisation loss that the viewer sees.
    if (decoder_.DecodeFrame(frame_.data(), length, reference_.data()) != 1) {
        SetError(error, "internal error: the encoded frame does not decode");
        // The failed decode may have changed part of the reference, so it cannot serve for another
        // delta frame.
        hasReference_ = false;
        return false;
    }
    hasReference_ = true;
    lastKey_ = key;
    lastScale_ = scale;

    // Remember how far each block we sent is from its source: a later frame
    // resends a block only when it moves away from the reference by more than that.
    const int rows = height_ / 16;
    const std::size_t lumaSize = static_cast<std::size_t>(kWidth) * height_;
    const int chromaStride = kWidth / 2;
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < kMacroblockColumns; ++col) {
            const std::size_t mb = static_cast<std::size_t>(r) * kMacroblockColumns + col;
            const std::uint8_t sent = sentPattern_[mb];
            for (int b = 0; b < kLumaBlocksPerMacroblock; ++b) {
                // A block that was not sent keeps its older error, which still describes the
                // version standing in the reference.
                if (!(sent & (1 << b))) continue;
                const int x = col * 16 + (b & 1) * 8;
                const int y = r * 16 + (b >> 1) * 8;
                const std::size_t offset = static_cast<std::size_t>(y) * kWidth + x;
                lumaError_[static_cast<std::size_t>(y / 8) * (kWidth / 8) + x / 8] =
                    SumOfSquares(picture + offset, reference_.data() + offset, kWidth);
            }
            // Bit 4 marks a coded macroblock. Cb and Cr are sent together, so one sum stands for
            // both.
            if (sent & 0x10) {
                const std::size_t offset = static_cast<std::size_t>(r) * 8 * chromaStride + col * 8;
                chromaError_[mb] =
                    SumOfSquares(picture + lumaSize + offset, reference_.data() + lumaSize + offset, chromaStride) +
                    SumOfSquares(picture + lumaSize * 5 / 4 + offset, reference_.data() + lumaSize * 5 / 4 + offset,
                                 chromaStride);
            }
        }
    }
    return true;
}

// Writes one complete attempt and returns false when the bits exceed the buffer limit. Counters
// and sentPattern_ start afresh here, so after success they describe the accepted attempt alone.
bool VideoEncoder::EncodeAt(const std::uint8_t* picture, const FrameSettings& settings, bool key, int scale) {
    std::vector<std::uint8_t> header;
    std::string ignored;
    BuildFrameHeader(formatIndex_, settings, key, scale, &header, &ignored);
    std::memcpy(frame_.data(), header.data(), header.size());
    bits_.Reset(frame_.data(), kMaxEncodedLength, header.size());
    escapes_ = 0;
    codedMacroblocks_ = 0;

    const int rows = height_ / 16;
    const std::size_t lumaSize = static_cast<std::size_t>(kWidth) * height_;
    const std::uint8_t* cb = picture + lumaSize;
    const std::uint8_t* cr = picture + lumaSize * 5 / 4;
    const std::uint8_t* refCb = reference_.data() + lumaSize;
    const std::uint8_t* refCr = reference_.data() + lumaSize * 5 / 4;
    const int chromaStride = kWidth / 2;
    sentPattern_.assign(static_cast<std::size_t>(rows) * kMacroblockColumns, 0);

    for (int r = 0; r < rows; ++r) {
        // Noted before the start code is written, so that EncodeFrame can compare it with the
        // offset the parser finds.
        segmentOffsets_[static_cast<std::size_t>(r)] = static_cast<int>(bits_.Position());
        bits_.Put(0x000001, 24);
        bits_.Put(static_cast<std::uint32_t>(r), 5);
        int lastColumn = -1;
        for (int col = 0; col < kMacroblockColumns; ++col) {
            const std::size_t mb = static_cast<std::size_t>(r) * kMacroblockColumns + col;
            const std::size_t chromaOffset = static_cast<std::size_t>(r) * 8 * chromaStride + col * 8;
            // These values stand for a key frame, which sends every block and therefore writes
            // neither increment nor pattern.
            unsigned pattern = 0x0F;
            bool chroma = true;
            if (!key) {
                pattern = 0;
                for (int b = 0; b < kLumaBlocksPerMacroblock; ++b) {
                    const int x = col * 16 + (b & 1) * 8;
                    const int y = r * 16 + (b >> 1) * 8;
                    const std::size_t offset = static_cast<std::size_t>(y) * kWidth + x;
                    const int known = lumaError_[static_cast<std::size_t>(y / 8) * (kWidth / 8) + x / 8];
                    // With a known error of 500 and a threshold of 200, a distance of 700 is left
                    // alone and 701 is sent. Without the known error, a coarsely quantised block
                    // would be sent again and again although its source stands still.
                    if (SumOfSquares(picture + offset, reference_.data() + offset, kWidth) > known + changeThreshold_) {
                        pattern |= 1u << b;
                    }
                }
                const int chromaDistance = SumOfSquares(cb + chromaOffset, refCb + chromaOffset, chromaStride) +
                                           SumOfSquares(cr + chromaOffset, refCr + chromaOffset, chromaStride);
                chroma = chromaDistance > chromaError_[mb] + changeThreshold_;
                // The increment field reaches at most 62 skipped macroblocks.
                const bool forced = col - lastColumn > 63;
                // Nothing is written for a skipped macroblock; the increment of the next coded one
                // accounts for it.
                if (pattern == 0 && !chroma && !forced) continue;
                // Counting starts from column -1, so an increment is at least 1 and 0 stays free
                // to end the row. After column 4, coding column 7 writes 3.
                bits_.Put(static_cast<std::uint32_t>(col - lastColumn), 6);
                bits_.Put(pattern, 4);
            }
            ++codedMacroblocks_;
            sentPattern_[mb] = static_cast<std::uint8_t>(pattern | 0x10);
            for (int b = 0; b < kLumaBlocksPerMacroblock; ++b) {
                if (!(pattern & (1u << b))) continue;
                const int x = col * 16 + (b & 1) * 8;
                const int y = r * 16 + (b >> 1) * 8;
                EncodeBlock(picture + static_cast<std::size_t>(y) * kWidth + x, kWidth, scale);
            }
            // Chroma follows whenever the macroblock is coded, even if luma alone changed, because
            // the pattern has no bits for it.
            EncodeBlock(cb + chromaOffset, chromaStride, scale);
            EncodeBlock(cr + chromaOffset, chromaStride, scale);
            lastColumn = col;
            if (bits_.Overflow()) return false;
        }
        if (!key && lastColumn != kMacroblockColumns - 1) bits_.Put(0, 6);  // increment 0 ends the row
        // The next segment has to start on a whole byte, since offsets and the frame length are
        // counted in bytes.
        bits_.PadToByte(1);
        if (bits_.Overflow()) return false;
    }
    frameLength_ = bits_.Position();
    return !bits_.Overflow();
}

// Writes the DC value in 8 bits, then run and level pairs in zigzag order, then the end mark.
// coefficients_ is scratch space overwritten by each call.
void VideoEncoder::EncodeBlock(const std::uint8_t* source, int stride, int scale) {
    ForwardDct(source, stride, coefficients_);
    // A DC of 0 would allow a run of zero bits long enough to form a start code.
    const long dc = std::lround(coefficients_[0] / 8.0);
    // A block of all 0 is thus sent as 1, one level brighter than its source.
    bits_.Put(static_cast<std::uint32_t>(std::clamp<long>(dc, 1, 255)), 8);

    // Counts the zeros since the last coded coefficient. Zeros after the final one are not
    // written, as the end mark covers them.
    int run = 0;
    for (int p = 1; p < 64; ++p) {
        const int k = kZigzagScan[static_cast<std::size_t>(p)];
        const double value = coefficients_[static_cast<std::size_t>(k)];
        const bool negative = value < 0;
        // The scale multiplies the matrix weight, so a coarser scale turns more coefficients into
        // 0. This is how a retry in EncodeFrame saves bits.
        const int level =
            QuantiseMagnitude(std::fabs(value), kDefaultIntraMatrix[static_cast<std::size_t>(k)] * scale, negative);
        if (level == 0) {
            ++run;
            continue;
        }
        if (const CoefficientCode* code = FindCoefficientCode(run, level)) {
            bits_.Put(code->bits, code->length);
            bits_.Put(negative ? 1 : 0, 1);
        } else {
            ++escapes_;
            bits_.Put(kEscapeBits, kEscapeLength);
            bits_.Put(static_cast<std::uint32_t>(run), 6);
            // Magnitudes below 128 take one byte and larger ones two, led by 0 or 128 for the
            // sign. Level 200 is written as 0, 200 and -200 as 128, 56, while -5 is just 251. -128
            // needs the long form because a single 128 is the prefix.
            if (!negative && level < 128) {
                bits_.Put(static_cast<std::uint32_t>(level), 8);
            } else if (!negative) {
                bits_.Put(0, 8);
                bits_.Put(static_cast<std::uint32_t>(level), 8);
            } else if (level < 128) {
                bits_.Put(static_cast<std::uint32_t>(256 - level), 8);
            } else {
                bits_.Put(128, 8);
                bits_.Put(static_cast<std::uint32_t>(256 - level), 8);
            }
        }
        run = 0;
    }
    bits_.Put(kEndOfBlockBits, kEndOfBlockLength);
}

}  // namespace kestrel
