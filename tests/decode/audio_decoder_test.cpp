/*
 * Checks the G.711 expansion and compression functions on their own, then the audio decoder that
 * turns coded bytes into PCM. The expansion is pinned by known values and, where ffmpeg is
 * installed, by its output for all 256 codes; compression is then judged against that expansion.
 * The decoder tests first set a format with MakeWaveFormat and then call ConvertSamples, which
 * relies on the stored format. Output buffers are prefilled with a marker byte, so a write past
 * the reported count can be seen.
 */
#include "decode/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/g711.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// Element i holds the value i, so a position in the converted output also names the code that
// produced it.
std::vector<std::uint8_t> AllCodes() {
    std::vector<std::uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
    return codes;
}

// Runs one conversion on a fresh decoder and returns the whole buffer, unused tail included, so
// that callers can inspect what was left alone. outCount keeps the caller's value unless
// ConvertSamples writes it.
std::vector<std::uint8_t> Convert(int format, const std::vector<std::uint8_t>& in, unsigned& outCount) {
    AudioDecoder decoder;
    WaveFormat wf;
    // Must come before ConvertSamples, which takes no format argument and uses the one stored
    // here. The wave record itself is not used.
    decoder.MakeWaveFormat(format, 16000, &wf);
    // Two bytes per input byte is the largest expansion, so at least four marker bytes remain
    // after any correct output, and an empty input still gets a real buffer.
    std::vector<std::uint8_t> out(2 * in.size() + 4, 0xEE);
    decoder.ConvertSamples(in.data(), static_cast<unsigned>(in.size()), out.data(), outCount);
    return out;
}

// A-law codes are stored XORed with 0x55 and a clear top bit means negative: 0x55 becomes segment
// 0, step 0, hence -8. Mu-law codes are stored complemented: 0x00 becomes exponent 7, mantissa 15,
// and ((15 << 3) + 132) << 7, less 132, is 32124, taken as negative.
TEST(G711, ExpansionKnownValues) {
    EXPECT_EQ(AlawToLinear(0x55), -8);
    EXPECT_EQ(AlawToLinear(0xD5), 8);
    EXPECT_EQ(AlawToLinear(0x00), -5504);
    EXPECT_EQ(AlawToLinear(0x80), 5504);
    EXPECT_EQ(AlawToLinear(0x2A), -32256);  // largest magnitudes
    EXPECT_EQ(AlawToLinear(0xAA), 32256);
    EXPECT_EQ(MulawToLinear(0x00), -32124);
    EXPECT_EQ(MulawToLinear(0x80), 32124);
    EXPECT_EQ(MulawToLinear(0x7F), 0);
    EXPECT_EQ(MulawToLinear(0xFF), 0);
    EXPECT_EQ(MulawToLinear(0xFE), 8);
    EXPECT_EQ(MulawToLinear(0x7E), -8);
}

// Both expansions, all 256 codes, against an independent decoder.
TEST(G711, ExpansionMatchesFfmpeg) {
    if (test::RunCommand("command -v ffmpeg").exitStatus != 0) GTEST_SKIP() << "ffmpeg is not on PATH";
    test::TempDir dir;
    test::WriteFileBytes(dir / "codes.raw", AllCodes());
    const struct {
        const char* name;
        const std::array<std::int16_t, 256>& table;
    } laws[] = {{"alaw", kAlawToLinearTable}, {"mulaw", kMulawToLinearTable}};
    for (const auto& law : laws) {
        SCOPED_TRACE(law.name);
        const auto out = dir / (std::string(law.name) + ".s16");
        // The code file has no header, so the coding, rate and channel count must be given before
        // -i. Asking for s16le fixes the byte order that the comparison below assumes.
        const auto result = test::RunCommand("ffmpeg -v error -nostdin -y -f " + std::string(law.name) +
                                             " -ar 8000 -ac 1 -i " + test::ShellQuote((dir / "codes.raw").string()) +
                                             " -f s16le " + test::ShellQuote(out.string()));
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const auto pcm = test::ReadFileBytes(out);
        // Fatal on mismatch, because the loop below indexes up to byte 511.
        ASSERT_EQ(pcm.size(), 512u);
        for (int c = 0; c < 256; ++c) {
            // Joins the low byte and the high byte, then the cast restores the sign: F8 FF gives
            // 0xFFF8, which is -8.
            const auto expected = static_cast<std::int16_t>(pcm[2 * c] | pcm[2 * c + 1] << 8);
            EXPECT_EQ(law.table[static_cast<std::size_t>(c)], expected) << "code " << c;
        }
    }
}

// Compression over every 16-bit sample: it inverts the expansion, it is
// monotone, and its error stays within half a quantisation step (mu-law
// clips beyond its largest level).
TEST(G711, CompressionInvertsExpansionWithinHalfAStep) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(LinearToAlaw(AlawToLinear(static_cast<std::uint8_t>(c))), c) << "A-law code " << c;
        const int mu = c == 0x7F ? 0xFF : c;  // the negative zero compresses as the positive one
        EXPECT_EQ(LinearToMulaw(MulawToLinear(static_cast<std::uint8_t>(c))), mu) << "mu-law code " << c;
    }
    // Starts below any 16-bit value, so the first monotonicity check cannot fail.
    int previousA = -32768 * 2, previousMu = -32768 * 2;
    // The counter is an int because a 16-bit one could never pass 32767 and end the loop.
    for (int x = -32768; x <= 32767; ++x) {
        const auto sample = static_cast<std::int16_t>(x);
        const std::uint8_t a = LinearToAlaw(sample);
        const int qa = AlawToLinear(a);
        // Undoes the XOR with 0x55 before taking the three segment bits.
        const int segmentA = ((a ^ 0x55) >> 4) & 7;
        // Segments 0 and 1 share a step of 16, so the half step is 8 in both; the shift alone
        // would give 4 for segment 0. From segment 1 up the step doubles, reaching a half step of
        // 4 << 7 = 512 in segment 7.
        const int halfStepA = segmentA <= 1 ? 8 : 4 << segmentA;
        ASSERT_LE(std::abs(x - qa), halfStepA) << "A-law sample " << x;
        ASSERT_GE(qa, previousA) << "A-law sample " << x;
        previousA = qa;

        const std::uint8_t mu = LinearToMulaw(sample);
        const int qmu = MulawToLinear(mu);
        // The code is complemented, so it is inverted before the exponent bits are read. Exponent
        // 0 has a step of 8 and a half step of 4.
        const int exponent = ((~mu) >> 4) & 7;
        // The top level 32124 plus its half step of 512 gives 32636. Samples beyond that must take
        // the largest code of their sign, 0x80 for positive and 0x00 for negative.
        if (std::abs(x) <= 32124 + 512) {
            ASSERT_LE(std::abs(x - qmu), 4 << exponent) << "mu-law sample " << x;
        } else {
            ASSERT_EQ(mu, x > 0 ? 0x80 : 0x00) << "mu-law sample " << x;
        }
        ASSERT_GE(qmu, previousMu) << "mu-law sample " << x;
        previousMu = qmu;
    }
}

// In each expected record the fourth value is the third times the fifth, as in 11025 * 2 = 22050.
// The A-law and mu-law rows describe the expanded 16-bit output, not the coded input. Codes 0 and
// 9 still succeed and get the 8-bit record.
TEST(AudioDecoder, WaveFormatPerCoding) {
    const struct {
        int format;
        std::uint32_t rate;
        WaveFormat expected;
    } cases[] = {
        {KS_SPCM8, 16000, {1, 1, 16000, 16000, 1, 8, 0}},
        {KS_UPCM8, 8000, {1, 1, 8000, 8000, 1, 8, 0}},
        {KS_UPCM16, 8000, {1, 1, 8000, 16000, 2, 16, 0}},
        {KS_SPCM16, 11025, {1, 1, 11025, 22050, 2, 16, 0}},
        {KS_ALAW, 16000, {1, 1, 16000, 32000, 2, 16, 0}},
        {KS_MLAW, 8000, {1, 1, 8000, 16000, 2, 16, 0}},
        {0, 16000, {1, 1, 16000, 16000, 1, 8, 0}},
        {9, 16000, {1, 1, 16000, 16000, 1, 8, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        AudioDecoder decoder;
        // No expected record contains a 9, so a field left unwritten shows up in the comparison.
        WaveFormat wf{9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(decoder.MakeWaveFormat(c.format, c.rate, &wf), 1);
        EXPECT_EQ(wf, c.expected);
        EXPECT_EQ(decoder.format, c.format);
        EXPECT_EQ(decoder.sampleRate, c.rate);
    }
    AudioDecoder decoder;
    EXPECT_EQ(decoder.format, 1);
    EXPECT_EQ(decoder.sampleRate, 8000u);
    // A null record makes the call return 0, yet the format and rate still change.
    EXPECT_EQ(decoder.MakeWaveFormat(KS_ALAW, 16000, nullptr), 0);
    EXPECT_EQ(decoder.format, KS_ALAW);  // stored even without a record
    EXPECT_EQ(decoder.sampleRate, 16000u);
}

// Signed 8-bit input has its top bit flipped, so 0x00 becomes 0x80 and 0x7F becomes 0xFF. Both
// 16-bit PCM codings pass the bytes through. The G.711 codings write each sample low byte first:
// -5504 is 0xEA80, stored as 80 EA.
TEST(AudioDecoder, ConvertsEachCoding) {
    const std::vector<std::uint8_t> in = {0x00, 0x80, 0x7F, 0xFF, 0x55, 0x01};
    const struct {
        int format;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {KS_UPCM8, in},
        {KS_SPCM8, {0x80, 0x00, 0xFF, 0x7F, 0xD5, 0x81}},
        {KS_UPCM16, in},
        {KS_SPCM16, in},
        // A-law: -5504, 5504, -848, 848, -8, -5248
        {KS_ALAW, {0x80, 0xEA, 0x80, 0x15, 0xB0, 0xFC, 0x50, 0x03, 0xF8, 0xFF, 0x80, 0xEB}},
        // mu-law: -32124, 32124, 0, 0, -716, -31100
        {KS_MLAW, {0x84, 0x82, 0x7C, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x34, 0xFD, 0x84, 0x86}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        unsigned outCount = 12345;
        const auto out = Convert(c.format, in, outCount);
        // Fatal on mismatch, since outCount is used as an iterator offset and an index below.
        ASSERT_EQ(outCount, c.expected.size());
        // The factor counts output bytes per input byte: 16-bit PCM must give 1 here, because six
        // bytes in are six bytes out, while A-law and mu-law give 2.
        EXPECT_EQ(outCount, in.size() * AudioDecoder::OutputBytesPerSample(c.format));
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + outCount), c.expected);
        EXPECT_EQ(out[outCount], 0xEE) << "wrote past the output";
        // A known format must set the count to 0 for empty input, not leave the old 77 in place.
        unsigned emptyCount = 77;
        Convert(c.format, {}, emptyCount);
        EXPECT_EQ(emptyCount, 0u);
    }
}

TEST(AudioDecoder, ExpandingCodingsWriteEveryTableEntryLittleEndian) {
    for (int format : {KS_ALAW, KS_MLAW}) {
        const auto& table = format == KS_ALAW ? kAlawToLinearTable : kMulawToLinearTable;
        unsigned outCount = 0;
        const auto out = Convert(format, AllCodes(), outCount);
        ASSERT_EQ(outCount, 512u);
        for (std::size_t c = 0; c < 256; ++c) {
            EXPECT_EQ(static_cast<std::int16_t>(out[2 * c] | out[2 * c + 1] << 8), table[c]) << "code " << c;
        }
    }
}

// For an unknown format ConvertSamples leaves both the count and the buffer untouched, so a caller
// that reads the count must have set it beforehand.
TEST(AudioDecoder, UnrecognisedFormatConvertsNothing) {
    for (int format : {0, 7, -1}) {
        unsigned outCount = 99;
        const auto out = Convert(format, {1, 2, 3}, outCount);
        EXPECT_EQ(outCount, 99u);
        EXPECT_EQ(AudioDecoder::OutputBytesPerSample(format), 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

}  // namespace
}  // namespace kestrel
