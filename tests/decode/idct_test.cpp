// The reference inverse DCT: accuracy by the IEEE 1180 procedure, exactness
// against a plain transcription of its integer arithmetic, and the clamps.
#include "decode/idct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace kestrel {
namespace {

using Block = std::array<std::int16_t, 64>;

// The pseudo-random generator of the IEEE 1180 test procedure: integers in -L..H.
class Ieee1180Random {
public:
    // Both bounds are given as magnitudes. The mask clears the top and lowest bits, so x stays
    // below 1 after the division and high is never exceeded: 256 and 255 give 512 values from -256
    // to 255.
    int Next(int low, int high) {
        state_ = state_ * 1103515245u + 12345u;
        const std::uint32_t i = state_ & 0x7FFFFFFEu;
        double x = static_cast<double>(i) / static_cast<double>(0x7FFFFFFF);
        x *= static_cast<double>(low + high + 1);
        return static_cast<int>(x) - low;
    }

private:
    // Each new generator starts from the same state and repeats the same sequence.
    std::uint32_t state_ = 1;
};

// With these factors the rows are orthonormal, so one table serves both directions: the forward
// transform sums over x and the inverse over u. A constant block of 128 has a DC coefficient of 8
// * 128 = 1024.
struct CosTable {
    double c[8][8];  // c[u][x] = C(u)/2 * cos((2x+1) u pi / 16)
    CosTable() {
        const double pi = std::acos(-1.0);
        for (int u = 0; u < 8; ++u) {
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            for (int x = 0; x < 8; ++x) c[u][x] = 0.5 * cu * std::cos((2 * x + 1) * u * pi / 16.0);
        }
    }
};
const CosTable kCos;

// Double-precision forward DCT of the samples, rounded and clipped to -2048..2047.
Block ForwardDct(const int (&f)[64]) {
    // The transform is separable: this pass turns sample rows into horizontal frequencies, and the
    // next one transforms the columns of tmp.
    double tmp[64];
    for (int y = 0; y < 8; ++y) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += kCos.c[u][x] * f[8 * y + x];
            tmp[8 * y + u] = s;
        }
    }
    Block out{};
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += kCos.c[v][y] * tmp[8 * y + u];
            // Adding 0.5 before floor sends halves upward, so -2.5 becomes -2. The clamp precedes
            // the cast so that the value fits 16 bits.
            out[8 * v + u] = static_cast<std::int16_t>(std::clamp(std::floor(s + 0.5), -2048.0, 2047.0));
        }
    }
    return out;
}

// Double-precision inverse DCT, rounded and clipped to -256..255.
Block ReferenceInverse(const Block& in) {
    // The mirror of ForwardDct, summing over frequencies instead of positions. Keeping doubles
    // between the passes leaves only the final rounding.
    double tmp[64];
    for (int v = 0; v < 8; ++v) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += kCos.c[u][x] * in[8 * v + u];
            tmp[8 * v + x] = s;
        }
    }
    Block out{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += kCos.c[v][y] * tmp[8 * v + x];
            out[8 * y + x] = static_cast<std::int16_t>(std::clamp(std::floor(s + 0.5), -256.0, 255.0));
        }
    }
    return out;
}

// The transform works in place; taking the block by value keeps the caller's copy for further
// comparisons.
Block Signed(Block b) {
    ReferenceIdctSigned(b.data());
    return b;
}

// low and high are the magnitudes passed to the generator, and sign multiplies each sample
// afterwards.
struct AccuracyCase {
    int low, high, sign;
};

TEST(ReferenceIdct, MeetsTheIeee1180Accuracy) {
    const AccuracyCase cases[] = {{256, 255, 1}, {256, 255, -1}, {5, 5, 1}, {5, 5, -1}, {300, 300, 1}, {300, 300, -1}};
    constexpr int kBlocks = 10000;
    for (const AccuracyCase& c : cases) {
        // Restarting here gives the two cases of a range the same samples with opposite signs,
        // which would bring out rounding that favours one direction.
        Ieee1180Random rng;
        double sumError[64] = {};
        double sumSquared[64] = {};
        int peak = 0;
        for (int n = 0; n < kBlocks; ++n) {
            int samples[64];
            for (int& s : samples) s = c.sign * rng.Next(c.low, c.high);
            const Block coefficients = ForwardDct(samples);
            // Both inverses start from the same rounded coefficients, so the loss in the forward
            // transform does not count as an error.
            const Block expected = ReferenceInverse(coefficients);
            const Block actual = Signed(coefficients);
            for (int i = 0; i < 64; ++i) {
                const int e = actual[i] - expected[i];
                peak = std::max(peak, std::abs(e));
                // Errors keep their sign here, so opposite ones cancel and a steady bias remains;
                // the squares below do not cancel.
                sumError[i] += e;
                sumSquared[i] += e * e;
            }
        }
        double totalError = 0, totalSquared = 0, worstMean = 0, worstMse = 0;
        for (int i = 0; i < 64; ++i) {
            totalError += sumError[i];
            totalSquared += sumSquared[i];
            // The absolute value is taken after summing. At the limit of 0.015, one position may
            // be off by a net 150 over 10000 blocks.
            worstMean = std::max(worstMean, std::abs(sumError[i]) / kBlocks);
            worstMse = std::max(worstMse, sumSquared[i] / kBlocks);
        }
        SCOPED_TRACE(testing::Message() << "range -" << c.low << ".." << c.high << " sign " << c.sign);
        EXPECT_LE(peak, 1);
        EXPECT_LE(worstMse, 0.06);
        EXPECT_LE(totalSquared / (64.0 * kBlocks), 0.02);
        EXPECT_LE(worstMean, 0.015);
        EXPECT_LE(std::abs(totalError) / (64.0 * kBlocks), 0.0015);
    }
    // A zero block must come out as exact zeros, which the averaged limits would not guarantee.
    EXPECT_EQ(Signed(Block{}), Block{});
}

// The integer arithmetic written out plainly in 64 bits, without the shortcuts
// for rows and columns of zeros. `overflow` is set when a value leaves the
// 32-bit range, where the two cannot be compared.
Block PlainInteger(const Block& in, int low, int high, bool& overflow) {
    overflow = false;
    // Notes a value outside 32 bits but returns it unchanged, so the arithmetic continues in 64
    // bits.
    auto chk = [&](std::int64_t v) {
        if (v < INT32_MIN || v > INT32_MAX) overflow = true;
        return v;
    };
    std::int64_t r[64];
    for (int i = 0; i < 8; ++i) {
        const std::int16_t* a = &in[static_cast<std::size_t>(8 * i)];
        // The factor 2048 followed by the shift by 8 leaves row results 8 times larger, keeping
        // three fraction bits for the columns. The 128 is half of 256 and reaches each output
        // through x0, so it rounds all eight.
        std::int64_t x0 = chk(2048 * std::int64_t{a[0]} + 128), x1 = 2048 * std::int64_t{a[4]};
        std::int64_t x2 = a[6], x3 = a[2], x4 = a[1], x5 = a[7], x6 = a[5], x7 = a[3], t, s;
        // Sharing t saves a multiplication per rotation: t + 2276 * x4 equals 2841 * x4 + 565 *
        // x5, and t - 3406 * x5 equals 565 * x4 - 2841 * x5.
        t = chk(565 * (x4 + x5));
        x4 = chk(t + 2276 * x4);
        x5 = chk(t - 3406 * x5);
        t = chk(2408 * (x6 + x7));
        x6 = chk(t - 799 * x6);
        x7 = chk(t - 4017 * x7);
        s = chk(x0 + x1);
        x0 = chk(x0 - x1);
        t = chk(1108 * (x3 + x2));
        x2 = chk(t - 3784 * x2);
        x3 = chk(t + 1568 * x3);
        x1 = chk(x4 + x6);
        x4 = chk(x4 - x6);
        x6 = chk(x5 + x7);
        x5 = chk(x5 - x7);
        x7 = chk(s + x3);
        s = chk(s - x3);
        x3 = chk(x0 + x2);
        x0 = chk(x0 - x2);
        // 181 / 256 approximates 1 / sqrt(2). x2 can be reused only now that x3 and x0 have taken
        // its old value, and x4 must keep its own until the next line has read it.
        x2 = chk(181 * chk(x4 + x5) + 128) >> 8;
        x4 = chk(181 * chk(x4 - x5) + 128) >> 8;
        const std::int64_t out[8] = {x7 + x1, x3 + x2, x0 + x4, s + x6, s - x6, x0 - x4, x3 - x2, x7 - x1};
        for (int k = 0; k < 8; ++k) {
            const std::int64_t v = chk(out[k]) >> 8;
            // Row results have to fit 16 bits as well, because the transform under comparison
            // keeps them in that width.
            if (v < INT16_MIN || v > INT16_MAX) overflow = true;
            r[8 * i + k] = v;
        }
    }
    Block result{};
    for (int j = 0; j < 8; ++j) {
        std::int64_t c[8];
        for (int k = 0; k < 8; ++k) c[k] = r[8 * k + j];
        // The second pass uses 256 instead of 2048, and 8192 is half of the final divisor 16384. A
        // lone DC of 1024 becomes 8192 after the rows, then (256 * 8192 + 8192) >> 14 = 128.
        std::int64_t x0 = 256 * c[0] + 8192, x1 = 256 * c[4], x2 = c[6], x3 = c[2], x4 = c[1], x5 = c[7], x6 = c[5],
                     x7 = c[3], t, s;
        // The products are 8 times too large beside x0 and x1, so they are shifted by 3. The 4
        // added to t rounds both results derived from it.
        t = chk(565 * (x4 + x5) + 4);
        x4 = chk(t + 2276 * x4) >> 3;
        x5 = chk(t - 3406 * x5) >> 3;
        t = chk(2408 * (x6 + x7) + 4);
        x6 = chk(t - 799 * x6) >> 3;
        x7 = chk(t - 4017 * x7) >> 3;
        s = chk(x0 + x1);
        x0 = chk(x0 - x1);
        t = chk(1108 * (x3 + x2) + 4);
        x2 = chk(t - 3784 * x2) >> 3;
        x3 = chk(t + 1568 * x3) >> 3;
        x1 = chk(x4 + x6);
        x4 = chk(x4 - x6);
        x6 = chk(x5 + x7);
        x5 = chk(x5 - x7);
        x7 = chk(s + x3);
        s = chk(s - x3);
        x3 = chk(x0 + x2);
        x0 = chk(x0 - x2);
        x2 = chk(181 * chk(x4 + x5) + 128) >> 8;
        x4 = chk(181 * chk(x4 - x5) + 128) >> 8;
        const std::int64_t out[8] = {x7 + x1, x3 + x2, x0 + x4, s + x6, s - x6, x0 - x4, x3 - x2, x7 - x1};
        for (int k = 0; k < 8; ++k) {
            // The limits are applied in 64 bits before narrowing, so a large value saturates
            // instead of wrapping.
            result[static_cast<std::size_t>(8 * k + j)] =
                static_cast<std::int16_t>(std::clamp<std::int64_t>(chk(out[k]) >> 14, low, high));
        }
    }
    return result;
}

// Runs the byte store on a copy and returns its samples widened to 16 bits, so they compare
// directly with the other blocks.
Block Put(Block b) {
    std::uint8_t out[8 + 8 * 24 + 8];
    std::fill(std::begin(out), std::end(out), 0xEE);
    ReferenceIdctPut(b.data(), out + 8 + 3, 24);  // stride 24, offset into a larger buffer
    Block r{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 24; ++x) {
            const std::uint8_t v = out[8 + y * 24 + x];
            // The samples occupy columns 3 to 10 of each 24-byte row. The other 16 columns must
            // still hold the fill value, which catches stores wider than 8 bytes.
            if (x >= 3 && x < 11)
                r[static_cast<std::size_t>(8 * y + x - 3)] = v;
            else
                EXPECT_EQ(v, 0xEE) << "written outside the block at row " << y << " column " << x;
        }
    }
    return r;
}

TEST(ReferenceIdct, EqualsThePlainIntegerArithmetic) {
    std::mt19937 rng(42);
    int compared = 0;
    for (int n = 0; n < 20000; ++n) {
        Block b{};
        switch (n % 4) {
            case 0: {  // transform of random samples, as decoded pictures have
                int samples[64];
                const int range = 1 + static_cast<int>(rng() % 300);
                // Samples are spread evenly over -range..range, with range itself between 1 and
                // 300.
                for (int& s : samples) s = static_cast<int>(rng() % (2 * range + 1)) - range;
                b = ForwardDct(samples);
                break;
            }
            case 1:  // DC only and a few coefficients: the shortcut paths
                b[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
                for (int i = 0, m = static_cast<int>(rng() % 3); i < m; ++i) {
                    // The index may be 0 and replace the DC, or repeat, so m is only an upper
                    // bound.
                    b[rng() % 64] = static_cast<std::int16_t>(static_cast<int>(rng() % 801) - 400);
                }
                break;
            case 2:  // sparse large coefficients
                for (int i = 0, m = 1 + static_cast<int>(rng() % 4); i < m; ++i) {
                    b[rng() % 64] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
                }
                break;
            default:  // dense small coefficients
                for (auto& v : b) v = static_cast<std::int16_t>(static_cast<int>(rng() % 61) - 30);
                break;
        }
        bool overflow = false;
        const Block plainSigned = PlainInteger(b, -256, 255, overflow);
        // Outside 32 bits the plain form and the real one may differ legitimately, so such blocks
        // are left out. One check covers both calls, since low and high affect only the final
        // clamp.
        if (overflow) continue;
        const Block plainBytes = PlainInteger(b, 0, 255, overflow);
        ASSERT_EQ(Signed(b), plainSigned) << "block " << n;
        ASSERT_EQ(Put(b), plainBytes) << "block " << n;
        ++compared;
    }
    EXPECT_GT(compared, 19000);  // the comparison is not vacuous
}

TEST(ReferenceIdct, ByteStoreClampsLikeTheSignedTransform) {
    // Over the whole coefficient range, including blocks whose 32-bit
    // intermediates wrap, the byte store is the signed result clamped to 0..255.
    std::mt19937 rng(3);
    for (int n = 0; n < 5000; ++n) {
        Block b{};
        const int m = 1 + static_cast<int>(rng() % 64);
        // Positions can repeat, so m bounds the number of nonzero coefficients from above.
        for (int i = 0; i < m; ++i) b[rng() % 64] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
        const Block s = Signed(b);
        const Block p = Put(b);
        // Clamping the signed result again loses nothing, because 0..255 lies within its own range
        // of -256..255.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], std::clamp<int>(s[i], 0, 255)) << "block " << n << " at " << i;
    }
}

TEST(ReferenceIdct, VectorFormEqualsScalarBitForBit) {
    if (!DetectCpuFeatures().avx2) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937 rng(11);
    for (int n = 0; n < 20000; ++n) {
        Block b{};
        // Half of the blocks come from transformed samples, a quarter from random coefficients in
        // -2048..2047 and a quarter from arbitrary 16-bit values.
        if (n % 2 == 0) {
            int samples[64];
            const int range = 1 + static_cast<int>(rng() % 300);
            for (int& v : samples) v = static_cast<int>(rng() % (2 * range + 1)) - range;
            b = ForwardDct(samples);
        } else if (n % 4 != 3) {
            // Any density up to the full coefficient range, so 32-bit wrap-around occurs too.
            const int m = 1 + static_cast<int>(rng() % 64);
            for (int i = 0; i < m; ++i) {
                b[rng() % 64] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
            }
        } else {
            // Beyond what dequantisation gives: any 16-bit values, so the row results
            // lose their high bits when they are kept to 16 bits.
            for (auto& v : b) v = static_cast<std::int16_t>(rng());
        }
        Block scalar = b, vector{};
        const IdctVariant avx2{IdctVariantKind::Reference, "avx2", &ReferenceIdctPutAvx2,
                                 kVectorCoefficientOrder.data()};
        // The vector form expects its own coefficient order, so each raster index is mapped first;
        // the scalar form gets the block as it is.
        for (int i = 0; i < 64; ++i) vector[static_cast<std::size_t>(CoefficientIndex(avx2, i))] = b[i];
        // The strides differ, 8 against 16, so the comparison also covers how the vector form
        // steps from row to row.
        std::uint8_t a[64], v[8 * 16];
        ReferenceIdctPut(scalar.data(), a, 8);
        ReferenceIdctPutAvx2(vector.data(), v, 16);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(v[16 * y + x], a[8 * y + x]) << "block " << n << " at " << y << "," << x;
        }
        // Both leave the block cleared for the next one.
        ASSERT_EQ(scalar, Block{});
        ASSERT_EQ(vector, Block{});
    }
}

TEST(ReferenceIdct, KnownValues) {
    // DC only: every sample is (8 * DC + 32) >> 6, clamped.
    struct Case {
        int dc;
        int sample;
        int signedSample;
    };
    // For -8 the formula gives (-64 + 32) >> 6 = -1, stored as 0 in a byte. 4 is the smallest
    // input that rounds up to 1, while 3 gives 56 >> 6 = 0.
    const Case cases[] = {{1024, 128, 128}, {8, 1, 1},        {2040, 255, 255}, {-8, 0, -1},
                          {-2048, 0, -256}, {2047, 255, 255}, {4, 1, 1},        {3, 0, 0}};
    for (const Case& c : cases) {
        Block b{};
        b[0] = static_cast<std::int16_t>(c.dc);
        EXPECT_EQ(Put(b), [&] {
            Block e;
            e.fill(static_cast<std::int16_t>(c.sample));
            return e;
        }()) << c.dc;
        // A DC-only block is flat, so a single inner sample stands for the signed result.
        EXPECT_EQ(Signed(b)[27], c.signedSample) << c.dc;
    }
    // One horizontal cosine: symmetric halves of opposite sign around the mean.
    Block b{};
    b[0] = 1024;
    b[1] = 100;
    const Block p = Put(b);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // With no vertical frequency present, each row must equal the first.
            EXPECT_EQ(p[static_cast<std::size_t>(8 * y + x)], p[static_cast<std::size_t>(x)]);
            // Mirrored samples lie equally far above and below the mean of 128, so they add up to
            // 256; rounding may shift the sum by one.
            EXPECT_NEAR(p[static_cast<std::size_t>(8 * y + x)] + p[static_cast<std::size_t>(8 * y + 7 - x)], 256, 1);
        }
    }
    // The first cosine falls from left to right, from about 145 at the left edge to 111 at the
    // right, and crosses the mean between columns 3 and 4.
    EXPECT_GT(p[0], p[3]);
    EXPECT_GT(p[3], p[4]);
}

}  // namespace
}  // namespace kestrel
