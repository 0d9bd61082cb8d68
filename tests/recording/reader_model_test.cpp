// The fast reader against the byte-by-byte model on random recordings dense in
// start codes (split over block boundaries, inside frames, next to audio and
// damaged blocks), under random sequences of reads, seeks and jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "recording/block_builder.h"
#include "recording/frame_reader.h"
#include "recording/memory_blocks.h"
#include "recording/reference_reader.h"

namespace kestrel {
namespace {

using test::Bytes;

// One generated recording and the settings a reader needs for it. When swap is set, bytes already
// holds the swapped form.
struct Recording {
    Bytes bytes;
    int format;
    bool swap;
};

// Builds a recording of 40 to 119 blocks from the seed. The share of each block kind is set by one
// draw per block: 6 in 100 are damaged, in the calendar layout 8 in 100 are audio blocks, and the
// rest carry dense payload.
Recording MakeRecording(std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int formats[] = {KS_WREN, KS_ROOK, KS_TERN, KS_DOVE3};
    const int format = formats[pick(4)];
    const bool calendar = format == KS_WREN;
    std::uint32_t seconds = 1600000000u + rng() % 100000000u;

    // Makes headers that pass the validity test. Hours run up to 49, which is valid here because
    // the reader tests the hour against 59. The audio argument has no effect on timestamp headers.
    auto header = [&](bool audio) {
        if (calendar)
            return test::CalendarHeader(2000 + pick(40), 1 + pick(12), 1 + pick(28), pick(50), pick(60), pick(60),
                                        pick(256), std::uint8_t(rng()), audio);
        // Time moves on by 0 to 2 seconds per header, so it does not run backward within a
        // recording.
        seconds += static_cast<std::uint32_t>(pick(3));
        return test::TimestampHeader(seconds, std::uint16_t(rng()), pick(256), format);
    };

    const int blocks = 40 + pick(80);
    Bytes out;
    for (int k = 0; k < blocks; ++k) {
        const int kind = pick(100);
        Bytes block(kBlockSize);
        if (kind < 6) {
            // damaged or unwritten
            if (pick(2)) std::fill(block.begin(), block.end(), 0);
            else {
                for (auto& b : block) b = std::uint8_t(rng());
                // Random bytes could form a valid header by chance. Day 0, or a check byte with
                // one bit flipped, rules that out.
                if (calendar) block[2] = 0;
                else block[7] = std::uint8_t(HeaderCheck(block.data(), 7) ^ 0x40);
            }
        } else if (kind < 14 && calendar) {
            test::Header h = header(false);
            // The audio flag may stand in either byte, so both places get exercised.
            if (pick(2)) h[1] |= 0x80;
            else h[7] |= 0x80;
            block = test::Block(h, test::Filler(kBlockPayloadSize, rng()));
        } else {
            const test::Header h = header(false);
            std::memcpy(block.data(), h.data(), 8);
            // Payload dense in 00, 01 and frame codes; now and then a long run without any.
            const bool quiet = pick(12) == 0;
            for (std::size_t i = 8; i < kBlockSize; ++i) {
                const int r = pick(100);
                // Quiet bytes lie between 0x02 and 0xF1, which keeps out 00, 01 and the frame
                // codes 0xF8 to 0xFD. Otherwise the mix gives roughly one start code per 500
                // bytes.
                if (quiet) block[i] = std::uint8_t(0x02 + pick(0xF0));
                else if (r < 30) block[i] = 0x00;
                else if (r < 45) block[i] = 0x01;
                else if (r < 60) block[i] = std::uint8_t(0xF8 + pick(6));
                else block[i] = std::uint8_t(rng());
            }
        }
        out.insert(out.end(), block.begin(), block.end());
    }
    if (pick(3) == 0) out.resize(out.size() - 1 - pick(4000));  // a short last block
    const bool swap = pick(4) == 0;
    // Comes last, since headers, check bytes and start codes are all built in plain order.
    if (swap) out = test::SwapWords(out);
    return {out, format, swap};
}

// Names a failing step: seed and op are enough to run the same sequence again.
struct Where {
    std::uint32_t seed;
    int op;
    const char* name;
};

std::ostream& operator<<(std::ostream& os, const Where& w) {
    return os << "seed " << w.seed << " op " << w.op << " " << w.name;
}

// Compares everything the reader reports after an operation, not just the bytes handed out, so a
// drift in hidden state shows at the step that caused it. A failing ASSERT leaves this helper, not
// the test that called it.
void ExpectSameState(const FrameReader& fast, const test::ReferenceReader& model, const Where& where) {
    ASSERT_EQ(fast.Position(), model.position) << where;
    ASSERT_EQ(fast.ScanWindow(), model.window) << where;
    ASSERT_EQ(fast.Assembling(), model.assembling) << where;
    // The length counts only while a frame is open; outside assembly the two may differ.
    if (model.assembling) {
        ASSERT_EQ(fast.AssembledLength(), model.length) << where;
    }
    ASSERT_EQ(fast.FrameLength(), model.frameLength) << where;
    ASSERT_EQ(fast.IsAudio(), model.isAudio) << where;
    ASSERT_EQ(fast.Channel(), model.channel) << where;
    ASSERT_EQ(fast.BlockTime(), model.blockTime) << where;
    ASSERT_EQ(fast.Pacing(), model.pacing) << where;
    ASSERT_EQ(fast.ChannelMask(), model.mask) << where;
    ASSERT_EQ(fast.Statistics().damagedBlocks, model.damaged) << where;
}

// The start codes of a handed-out frame as a plain scan of its bytes finds them.
FrameStartCodes ScanStartCodes(const std::uint8_t* frame, std::uint32_t length) {
    FrameStartCodes want;
    // Starts at 5 to pass over the frame's own start code and the byte after it. The bound keeps s
    // + 3 inside the frame, so a frame shorter than 9 bytes yields nothing.
    for (std::uint32_t s = 5; s + 3 < length; ++s) {
        if (frame[s] != 0 || frame[s + 1] != 0 || frame[s + 2] != 1) continue;
        const std::uint8_t code = frame[s + 3];
        if (code >= 0xF8 && code <= 0xFD) {
            // Holds the index of the code byte, not of the first 00: a code beginning at 20 gives
            // 23. The smallest possible value is 8, so 0 can stand for "none found".
            want.stop = s + 3;
            want.stopCode = code;
            break;
        }
        // Offsets are stored up to the array's capacity, while the count below goes on rising, so
        // it can exceed the number stored.
        if (want.segmentCount < kMaxSegmentOffsets) want.segmentOffsets[want.segmentCount] = static_cast<int>(s);
        ++want.segmentCount;
    }
    return want;
}

void ExpectStartCodes(const FrameReader& fast, const std::uint8_t* frame, std::uint32_t length, const Where& where) {
    const FrameStartCodes want = ScanStartCodes(frame, length);
    const FrameStartCodes& got = fast.StartCodes();
    ASSERT_EQ(got.segmentCount, want.segmentCount) << where;
    // Limited to the stored offsets, because segmentCount may be larger than the array.
    for (int i = 0; i < std::min(want.segmentCount, kMaxSegmentOffsets); ++i)
        ASSERT_EQ(got.segmentOffsets[i], want.segmentOffsets[i]) << where << " segment " << i;
    ASSERT_EQ(got.stop, want.stop) << where;
    if (want.stop != 0) {
        ASSERT_EQ(got.stopCode, want.stopCode) << where;
    }
}

// Runs the test once with the narrow scan and once without, so both have to match the same model.
// The switch lies outside the fixture, which is why TearDown puts it back for the tests that
// follow.
class FrameReaderModel : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { UseNarrowScan(GetParam()); }
    void TearDown() override { UseNarrowScan(false); }
};

INSTANTIATE_TEST_SUITE_P(Scans, FrameReaderModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Narrow" : "Widest"; });

// Drives three readers through the same operations: the fast reader, a second one that hands out
// heads only, and the model. After each step the returned length, the bytes and the full state
// must agree.
TEST_P(FrameReaderModel, RandomRecordingsAndOperations) {
    Bytes fastOut(kFrameBufferSize);
    Bytes modelOut(kFrameBufferSize);
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        const Recording rec = MakeRecording(seed);
        test::MemoryBlocks blocks(rec.bytes);
        FrameReader fast(blocks);
        fast.SetFormatIndex(rec.format);
        fast.SetByteSwap(rec.swap);
        fast.SetTimeZoneOffset(-3600);
        // The same reads handing out heads only must agree in everything but the bytes left out.
        FrameReader heads(blocks);
        heads.SetFormatIndex(rec.format);
        heads.SetByteSwap(rec.swap);
        heads.SetTimeZoneOffset(-3600);
        heads.SetHeadsOnly(true);
        Bytes headsOut(kFrameBufferSize);
        test::ReferenceReader model(rec.bytes, rec.format, rec.swap, -3600);

        std::mt19937 rng(seed * 7919u);
        int zeros = 0;
        for (int op = 0; op < 1500; ++op) {
            // Out of 100 draws, 55 read forward, 35 read backward, 5 seek and read, and 5 jump.
            const int r = static_cast<int>(rng() % 100);
            const char* name = "";
            std::uint32_t a = 0;
            std::uint32_t b = 0;
            std::uint32_t h = 0;
            bool forward = false;
            if (r < 55) {
                name = "forward";
                forward = true;
                a = fast.ReadForward(fastOut.data());
                b = model.ReadForward(modelOut.data());
                h = heads.ReadForward(headsOut.data());
            } else if (r < 90) {
                name = "backward";
                a = fast.ReadBackward(fastOut.data());
                b = model.ReadBackward(modelOut.data());
                h = heads.ReadBackward(headsOut.data());
            } else if (r < 95) {
                name = "first-at";
                forward = true;
                // The range reaches two past the last valid position, so refusals are compared as
                // well. The read below runs even when the seek was refused.
                const std::uint64_t at = rng() % (rec.bytes.size() + 2);
                ASSERT_EQ(fast.SetSeekPosition(at), model.SetSeekPosition(at));
                heads.SetSeekPosition(at);
                a = fast.ReadFirstAt(fastOut.data());
                b = model.ReadFirstAt(modelOut.data());
                h = heads.ReadFirstAt(headsOut.data());
            } else {
                name = "jump";
                const std::uint64_t at = rng() % (rec.bytes.size() + 2);
                // An out-of-range jump goes to the model alone. The state check below then passes
                // only if the model ignores it and stays where the readers are.
                if (at < rec.bytes.size()) {
                    fast.SetPosition(at);
                    heads.SetPosition(at);
                }
                model.SetPosition(at);
            }
            const Where where{seed, op, name};
            // Checked first, because a is used as the length of the comparison below.
            ASSERT_EQ(a, b) << where;
            ASSERT_TRUE(std::equal(fastOut.begin(), fastOut.begin() + a, modelOut.begin())) << where;
            ExpectSameState(fast, model, where);
            ExpectSameState(heads, model, where);
            ASSERT_EQ(h, a) << where;
            const bool video = a > 0 && !fast.IsAudio();
            if (forward && video) {
                ASSERT_TRUE(fast.StartCodes().valid) << where;
                ExpectStartCodes(fast, fastOut.data(), a, where);
                // Compared against the full reader's bytes, as the heads-only output lacks the
                // middle of the frame. The offsets must still be those of the whole frame.
                ExpectStartCodes(heads, fastOut.data(), a, where);
            } else if (r < 95) {
                ASSERT_FALSE(fast.StartCodes().valid) << where;
            }
            if (a > 0) {
                // Heads: the first bytes always, and a video frame's last four.
                const bool audioFrame = fast.IsAudio() && rec.format != KS_WREN;
                const std::uint32_t head =
                    forward ? std::min<std::uint32_t>(a, FrameReader::kHeadBytes - (audioFrame ? 6 : 0)) : a;
                ASSERT_TRUE(std::equal(headsOut.begin(), headsOut.begin() + head, fastOut.begin())) << where;
                if (forward && video && a >= 4) {
                    ASSERT_TRUE(std::equal(headsOut.begin() + (a - 4), headsOut.begin() + a, fastOut.begin() + (a - 4)))
                        << where;
                }
            }
            // Long runs of empty reads at either end: jump somewhere else.
            zeros = (a == 0) ? zeros + 1 : 0;
            // The ninth empty step in a row triggers a jump; jumps count as empty steps too. This
            // position is always in range, so all three take it and stay in step.
            if (zeros > 8) {
                const std::uint64_t at = rng() % rec.bytes.size();
                fast.SetPosition(at);
                heads.SetPosition(at);
                model.SetPosition(at);
                zeros = 0;
            }
        }
    }
}

}  // namespace
}  // namespace kestrel
