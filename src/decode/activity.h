// Where a picture changed, read from the coded stream without decoding it.
//
// A delta frame codes only the macroblocks, and within them the luma blocks,
// that changed; each coded block carries its mean brightness (the DC value)
// and AC codes whose levels say how much detail it holds. The meter walks the
// variable-length codes of the rows that cross a region, with no
// dequantisation, no inverse transform and no store, and keeps per luma block
// the DC value and the sum of AC levels it showed last. A coded block of the
// region counts as changed when either moved by more than a step; changed
// blocks count as movement only in clusters of a least size, so the scattered
// blocks that sensor noise makes the encoder resend, and a small flickering
// spot, stay out.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/video_decoder.h"

namespace kestrel {

// A rectangle of the channel's picture in its own pixel coordinates (say 640 x 224).
struct ActivityRect {
    int x = 0;
    int y = 0;
    int width = 0;  // 0 (or less): the whole picture
    int height = 0;
};

// What one delta frame coded inside the region.
struct FrameActivity {
    int regionMacroblocks = 0;
    int codedMacroblocks = 0;
    int regionLumaBlocks = 0;
    int codedLumaBlocks = 0;
    int changedLumaBlocks = 0;  // coded blocks whose DC value or AC levels moved by more than a step
    int movingLumaBlocks = 0;   // changed blocks in clusters of at least the least size
    std::uint32_t magnitude = 0;  // sum of the AC levels of the region's coded luma blocks
    // The frame's activity: movingLumaBlocks as a percentage of the region, or of
    // a 100 x 100 pixel area (13 x 13 blocks) in a bigger region, so that a person
    // counts the same in a door's region and in the whole picture; at most 100.
    double Level() const {
        const int base = regionLumaBlocks < kLevelBaseBlocks ? regionLumaBlocks : kLevelBaseBlocks;
        if (base <= 0) return 0.0;
        const double level = 100.0 * movingLumaBlocks / base;
        return level < 100.0 ? level : 100.0;
    }
    static constexpr int kLevelBaseBlocks = 13 * 13;
    double CodedShare() const { return regionMacroblocks > 0 ? 100.0 * codedMacroblocks / regionMacroblocks : 0.0; }
};

struct ActivityTuning {
    int dcStep = 6;       // DC units (one unit is one level of the block's mean brightness)
    int acStep = 48;      // sum of AC levels; also at least half of the block's last sum
    int minCluster = 10;  // luma blocks, neighbours counted in eight directions
};

class ActivityMeter {
public:
    ActivityMeter();

    void SetRegion(const ActivityRect& region) { region_ = region; }
    void SetTuning(const ActivityTuning& tuning) { tuning_ = tuning; }
    const ActivityTuning& Tuning() const { return tuning_; }
    // Forget the blocks' last values (a jump, or another recording).
    void Reset();

    // A delta frame parsed by a VideoDecoder (header = its Header()). False when
    // its codes are damaged inside the rows read: out then holds nothing usable.
    bool MeasureDelta(const std::uint8_t* data, unsigned length, const FrameHeader& header, FrameActivity* out);
    // A key frame: notes the DC values and AC sums of the region's blocks, the
    // reference the following delta frames are compared with. False when damaged.
    bool NoteKey(const std::uint8_t* data, unsigned length, const FrameHeader& header);
    // True once a key frame (or a delta frame) of this geometry has given the region's blocks values.
    bool HasReference() const { return referenced_; }

    // Whether a delta frame may code anything in the region's rows, from its
    // segment offsets and length alone (a row without any coded macroblock is a
    // few bytes long). The recorder writes the rows in order, so segment i is
    // taken to be row i. False means the frame needs no reading: nothing changed.
    bool MayCodeRegion(const FrameHeader& header, unsigned length) const;

    // The region clipped to a picture of width x height, in macroblocks and luma blocks.
    struct Span {
        int firstRow, lastRow;      // macroblock rows, inclusive
        int firstCol, lastCol;      // macroblock columns
        int blockX0, blockX1;       // luma block columns, [x0, x1)
        int blockY0, blockY1;       // luma block rows
    };
    static Span SpanFor(const ActivityRect& region, int width, int height);

private:
    bool Walk(const std::uint8_t* data, unsigned length, const FrameHeader& header, bool key, FrameActivity* out);
    int Clusters(const Span& span);

    static constexpr int kBlockColumns = 80;  // 640 / 8
    static constexpr int kBlockRows = 34;     // 272 / 8
    ActivityRect region_;
    ActivityTuning tuning_;
    bool referenced_ = false;
    int refWidth_ = 0;
    int refHeight_ = 0;
    // Per luma block of the picture: the last DC value and AC sum, and whether known.
    std::vector<std::uint8_t> dc_;
    std::vector<std::uint16_t> ac_;
    std::vector<std::uint8_t> known_;
    // Per luma block of the frame being measured: changed (1), then visited in the cluster count.
    std::vector<std::uint8_t> changed_;
    std::vector<std::uint16_t> stack_;
};

}  // namespace kestrel
