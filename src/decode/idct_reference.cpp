// The integer reference inverse DCT: a row pass to 16-bit intermediates, then
// a column pass with the final clamp. Intermediates are 32-bit with the
// machine's wrap-around, so corrupt coefficient blocks give the same samples
// as on any 32-bit two's-complement implementation instead of undefined
// behaviour; all right shifts are arithmetic.
#include <array>
#include <cstdint>
#include <cstring>

#include "decode/idct.h"

namespace kestrel {

namespace {

using U = std::uint32_t;

// Arithmetic shift of a value kept unsigned for its wrap-around: 0xFFFFFF00 (-256) shifted by 8
// gives 0xFFFFFFFF (-1), where a plain unsigned shift would give 0x00FFFFFF.
inline U Sar(U v, int n) { return static_cast<U>(static_cast<std::int32_t>(v) >> n); }
// Sign-extends first, so that unsigned products have the same low 32 bits as signed ones.
inline U Wide(std::int16_t v) { return static_cast<U>(static_cast<std::int32_t>(v)); }

struct ClampTable {
    std::array<std::int16_t, 1024> values{};
    ClampTable() {
        for (int i = 0; i < 1024; ++i) {
            const int v = i - 512;
            values[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
};

// The function-local static is built once, on the first call, even when several threads arrive
// together.
const ClampTable& Clamp() {
    static const ClampTable table;
    return table;
}

// Clamp to 0..255 through the table; values outside its range clamp the same way.
struct ByteClamp {
    // Points at the entry for 0, so indexes from -512 to 511 are valid.
    const std::int16_t* table = Clamp().values.data() + 512;
    std::int32_t operator()(U v) const {
        const auto s = static_cast<std::int32_t>(v);
        // One unsigned comparison tests both ends: -512 becomes 0 and 511 becomes 1023, while -513
        // wraps to a huge value and fails.
        if (static_cast<U>(s + 512) < 1024u) return table[s];
        return s < 0 ? 0 : 255;
    }
};

struct SignedClamp {
    std::int32_t operator()(U v) const {
        const auto s = static_cast<std::int32_t>(v);
        return s < -256 ? -256 : s > 255 ? 255 : s;
    }
};

inline void RowPass(std::int16_t* row) {
    std::uint64_t ac;
    std::memcpy(&ac, row, 8);
    std::uint64_t high;
    std::memcpy(&high, row + 4, 8);
    // With little-endian storage the low 16 bits of ac are row[0], so the mask leaves row[1] to
    // row[3], and the test asks whether all seven AC coefficients are zero.
    if (((ac & ~std::uint64_t{0xFFFF}) | high) == 0) {
        // Equals the full computation for a lone DC: for 100, (100 * 2048 + 128) >> 8 is 800, the
        // same as 100 * 8. The cast wraps to 16 bits just as the stores at the end do.
        const auto v = static_cast<std::int16_t>(row[0] * 8);
        for (int i = 0; i < 8; ++i) row[i] = v;
        return;
    }
    // The 128 is half of the final divisor 256; it reaches all eight outputs through x0 and rounds
    // them.
    U x0 = Wide(row[0]) * 2048u + 128u;
    U x1 = Wide(row[4]) * 2048u;
    U x2 = Wide(row[6]);
    U x3 = Wide(row[2]);
    U x4 = Wide(row[1]);
    U x5 = Wide(row[7]);
    U x6 = Wide(row[5]);
    U x7 = Wide(row[3]);

    // The shared product t saves a multiplication per pair. Each later line reads only t and the
    // old value of the variable it overwrites, so t must be computed before either changes.
    U t = 565u * (x4 + x5);
    x4 = t + 2276u * x4;
    x5 = t - 3406u * x5;
    t = 2408u * (x6 + x7);
    x6 = t - 799u * x6;
    x7 = t - 4017u * x7;

    U s = x0 + x1;
    x0 -= x1;
    t = 1108u * (x3 + x2);
    x2 = t - 3784u * x2;
    x3 = t + 1568u * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = s + x3;
    s -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    // 181 / 256 approximates 1 / sqrt(2), and the 128 rounds the shift. x2 must come first because
    // the next line overwrites x4.
    x2 = Sar(181u * (x4 + x5) + 128u, 8);
    x4 = Sar(181u * (x4 - x5) + 128u, 8);

    row[0] = static_cast<std::int16_t>(Sar(x7 + x1, 8));
    row[1] = static_cast<std::int16_t>(Sar(x3 + x2, 8));
    row[2] = static_cast<std::int16_t>(Sar(x0 + x4, 8));
    row[3] = static_cast<std::int16_t>(Sar(s + x6, 8));
    row[4] = static_cast<std::int16_t>(Sar(s - x6, 8));
    row[5] = static_cast<std::int16_t>(Sar(x0 - x4, 8));
    row[6] = static_cast<std::int16_t>(Sar(x3 - x2, 8));
    row[7] = static_cast<std::int16_t>(Sar(x7 - x1, 8));
}

// Column c of the row-pass output; out(y, value) receives the clamped samples.
template <typename ClampFn, typename Out>
inline void ColumnPass(const std::int16_t* block, int c, ClampFn clamp, Out out) {
    const std::int16_t* col = block + c;
    if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
        // The full path's (256 * v + 8192) >> 14 reduces to (v + 32) >> 6. A block with only a DC
        // of 800 leaves the row pass as 6400, and (6400 + 32) >> 6 is 100 in every sample.
        const std::int32_t v = clamp(Sar(Wide(col[0]) + 32u, 6));
        for (int y = 0; y < 8; ++y) out(y, v);
        return;
    }
    // The scale is 256 here, an eighth of the row pass's 2048, to match the other products, which
    // are shifted right by 3 below. The 8192 is half of 1 << 14 and rounds the final shift.
    U x0 = Wide(col[0]) * 256u + 8192u;
    U x1 = Wide(col[32]) * 256u;
    U x2 = Wide(col[48]);
    U x3 = Wide(col[16]);
    U x4 = Wide(col[8]);
    U x5 = Wide(col[56]);
    U x6 = Wide(col[40]);
    U x7 = Wide(col[24]);

    // The 4 added to t rounds both shifts by 3 that use it.
    U t = 565u * (x4 + x5) + 4u;
    x4 = Sar(t + 2276u * x4, 3);
    x5 = Sar(t - 3406u * x5, 3);
    t = 2408u * (x6 + x7) + 4u;
    x6 = Sar(t - 799u * x6, 3);
    x7 = Sar(t - 4017u * x7, 3);

    U s = x0 + x1;
    x0 -= x1;
    t = 1108u * (x3 + x2) + 4u;
    x2 = Sar(t - 3784u * x2, 3);
    x3 = Sar(t + 1568u * x3, 3);
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = s + x3;
    s -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = Sar(181u * (x4 + x5) + 128u, 8);
    x4 = Sar(181u * (x4 - x5) + 128u, 8);

    out(0, clamp(Sar(x7 + x1, 14)));
    out(1, clamp(Sar(x3 + x2, 14)));
    out(2, clamp(Sar(x0 + x4, 14)));
    out(3, clamp(Sar(s + x6, 14)));
    out(4, clamp(Sar(s - x6, 14)));
    out(5, clamp(Sar(x0 - x4, 14)));
    out(6, clamp(Sar(x3 - x2, 14)));
    out(7, clamp(Sar(x7 - x1, 14)));
}

// One code path for both clamps: rows in place, then columns into `out`.
template <typename ClampFn, typename Out>
inline void Transform(std::int16_t* block, ClampFn clamp, Out out) {
    // All rows must be finished first, since each column takes a value from every row.
    for (int r = 0; r < 8; ++r) RowPass(block + 8 * r);
    for (int c = 0; c < 8; ++c) {
        ColumnPass(block, c, clamp, [&](int y, std::int32_t v) { out(y, c, v); });
    }
}

}  // namespace

void ReferenceIdctPut(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
    Transform(block, ByteClamp{},
              [dst, stride](int y, int x, std::int32_t v) { dst[y * stride + x] = static_cast<std::uint8_t>(v); });
    // The row pass has left intermediates in the block, and the block decoder writes only the
    // coefficients it reads, so anything left here would leak into the next block.
    std::memset(block, 0, 64 * sizeof *block);
}

// Takes raster order, like ReferenceIdctPut, but leaves samples in the block instead of zeros.
void ReferenceIdctSigned(std::int16_t* block) {
    std::int16_t out[64];
    Transform(block, SignedClamp{},
              [&out](int y, int x, std::int32_t v) { out[8 * y + x] = static_cast<std::int16_t>(v); });
    std::memcpy(block, out, sizeof out);
}

void PrepareReferenceIdct() { Clamp(); }

}  // namespace kestrel
