// The activity meter on hand-built frames: which blocks it counts as coded and
// changed, the AC levels it adds up from every form of code, the cluster rule,
// and the test by segment lengths alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "decode/activity.h"
#include "decode/decoder_test_bits.h"
#include "decode/video_decoder.h"

namespace kestrel {
namespace {

using test::Ac;
using test::BitWriter;

constexpr int kColumns = 40;
constexpr int kRows = 14;

std::vector<std::uint8_t> KeyFrame(unsigned dc) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < kRows; ++r) rows.push_back(test::KeyRowOfDc(r, kColumns, [dc](int, int) { return dc; }));
    std::vector<std::uint8_t> f = test::MakeFrame(0xF9, {test::Layout2Header(0, 3)}, rows);
    f.resize(f.size() + 16, 0);
    return f;
}

// A delta frame whose row `row` codes the macroblocks from column `col` on, all
// four luma blocks each, with the given DC values and AC codes per luma block.
struct CodedMacroblock {
    unsigned dc[4];
    std::vector<Ac> acs;
};
std::vector<std::uint8_t> DeltaFrame(unsigned row, int col, const std::vector<CodedMacroblock>& mbs) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < kRows; ++r) {
        if (r != row || mbs.empty()) {
            rows.push_back(test::EmptyDeltaRow(r));
            continue;
        }
        BitWriter w = test::StartSegment(r);
        for (std::size_t i = 0; i < mbs.size(); ++i) {
            w.Put(i == 0 ? static_cast<unsigned>(col + 1) : 1u, 6);
            w.Put(0b1111, 4);
            for (int b = 0; b < 4; ++b) test::PutBlock(w, mbs[i].dc[b], mbs[i].acs);
            test::PutBlock(w, 128);
            test::PutBlock(w, 128);
        }
        w.Put(0, 6);
        rows.push_back(test::FinishSegment(w));
    }
    std::vector<std::uint8_t> f = test::MakeFrame(0xF8, {test::Layout2Header(0, 3)}, rows);
    f.resize(f.size() + 16, 0);
    return f;
}

struct Measured {
    bool ok;
    FrameActivity activity;
    bool mayCode;
};

// Row 5, macroblock columns 20 to 22: 12 luma blocks.
constexpr ActivityRect kRegion{320, 80, 48, 16};

Measured Measure(ActivityMeter& meter, const std::vector<std::uint8_t>& frame) {
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    const unsigned n = static_cast<unsigned>(frame.size() - 16);
    EXPECT_NE(decoder.ParseFrame(frame.data(), n), 0u);
    Measured m{};
    const FrameHeader h = decoder.Header();
    m.mayCode = meter.MayCodeRegion(h, n);
    m.ok = h.keyFrame ? meter.NoteKey(frame.data(), n, h) : meter.MeasureDelta(frame.data(), n, h, &m.activity);
    return m;
}

TEST(ActivityMeter, AddsUpTheAcLevelsOfEveryFormOfCode) {
    struct Case {
        const char* what;
        std::vector<Ac> acs;
        unsigned sum;  // per block
    };
    const std::vector<Case> cases = {
        {"DC only", {}, 0},
        {"short codes", {{0, 1}, {0, -1}, {1, 1}, {0, 2}}, 5},
        {"many short codes in a row", {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, 8},
        {"long codes", {{0, 40}, {31, 1}, {0, -12}}, 53},
        {"escapes of each form", {{2, 100, true}, {0, -100, true}, {1, 200, true}, {0, -200, true}}, 600},
    };
    for (const Case& c : cases) {
        ActivityMeter meter;
        meter.SetRegion(kRegion);
        ASSERT_TRUE(Measure(meter, KeyFrame(100)).ok) << c.what;
        const Measured m = Measure(meter, DeltaFrame(5, 20, {{{100, 100, 100, 100}, c.acs}, {{100, 100, 100, 100}, c.acs}}));
        ASSERT_TRUE(m.ok) << c.what;
        EXPECT_EQ(m.activity.codedMacroblocks, 2) << c.what;
        EXPECT_EQ(m.activity.codedLumaBlocks, 8) << c.what;
        EXPECT_EQ(m.activity.magnitude, 8 * c.sum) << c.what;
        EXPECT_EQ(m.activity.regionLumaBlocks, 12) << c.what;
        EXPECT_EQ(m.activity.regionMacroblocks, 3) << c.what;
    }
}

TEST(ActivityMeter, CountsChangedBlocksOnlyInClustersOfTheLeastSize) {
    ActivityMeter meter;
    meter.SetRegion(kRegion);
    ASSERT_TRUE(Measure(meter, KeyFrame(100)).ok);
    const unsigned step = static_cast<unsigned>(meter.Tuning().dcStep);
    // Two macroblocks resent with the same content: coded, not changed.
    Measured same = Measure(meter, DeltaFrame(5, 20, {{{100, 100, 100, 100}, {}}, {{100, 100, 100, 100}, {}}}));
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.activity.codedLumaBlocks, 8);
    EXPECT_EQ(same.activity.changedLumaBlocks, 0);
    // A DC step just below the least one does not count either.
    Measured small = Measure(meter, DeltaFrame(5, 20, {{{100 + step - 1, 100, 100, 100}, {}}}));
    EXPECT_EQ(small.activity.changedLumaBlocks, 0);
    // Eight changed blocks (two macroblocks) make a cluster too small to be movement.
    Measured eight = Measure(meter, DeltaFrame(5, 20, {{{150, 150, 150, 150}, {}}, {{150, 150, 150, 150}, {}}}));
    EXPECT_EQ(eight.activity.changedLumaBlocks, 8);
    EXPECT_EQ(eight.activity.movingLumaBlocks, 0);
    EXPECT_EQ(eight.activity.Level(), 0.0);
    // Twelve (the whole region) do; the level is their share of it.
    Measured twelve = Measure(meter, DeltaFrame(5, 20, {{{60, 60, 60, 60}, {}}, {{60, 60, 60, 60}, {}}, {{60, 60, 60, 60}, {}}}));
    EXPECT_EQ(twelve.activity.changedLumaBlocks, 12);
    EXPECT_EQ(twelve.activity.movingLumaBlocks, 12);
    EXPECT_DOUBLE_EQ(twelve.activity.Level(), 100.0);
    // The same macroblocks right of the region (columns 23 to 25) are not counted at all.
    Measured outside = Measure(meter, DeltaFrame(5, 23, {{{10, 10, 10, 10}, {}}, {{10, 10, 10, 10}, {}}, {{10, 10, 10, 10}, {}}}));
    EXPECT_EQ(outside.activity.codedMacroblocks, 0);
    EXPECT_EQ(outside.activity.changedLumaBlocks, 0);
}

TEST(ActivityMeter, TellsQuietFramesBySegmentLengths) {
    ActivityMeter meter;
    meter.SetRegion(kRegion);
    ASSERT_TRUE(Measure(meter, KeyFrame(100)).ok);
    EXPECT_FALSE(Measure(meter, DeltaFrame(5, 20, {})).mayCode);                        // nothing coded
    EXPECT_TRUE(Measure(meter, DeltaFrame(5, 0, {{{100, 100, 100, 100}, {}}})).mayCode);  // the region's row
    EXPECT_FALSE(Measure(meter, DeltaFrame(9, 20, {{{100, 100, 100, 100}, {}}})).mayCode);  // another row
}

}  // namespace
}  // namespace kestrel
