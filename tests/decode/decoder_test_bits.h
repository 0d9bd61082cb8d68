// Hand-built bit streams for the decoder tests: an MSB-first bit writer and
// helpers that write blocks, segments and frames in the codec's syntax.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decode/tables.h"

namespace kestrel::test {

class BitWriter {
public:
    // Appends the low n bits of value, most significant first.
    void Put(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1u);
    }
    void PutBit(unsigned bit) {
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80u >> used_));
        used_ = (used_ + 1) & 7;
    }
    // Fills the last byte with one bits (never forms a start code).
    void PadWithOnes() {
        while (used_ != 0) PutBit(1);
    }
    std::size_t BitCount() const { return bytes_.size() * 8 - (used_ ? 8 - used_ : 0); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;  // bits used in the last byte
};

// One AC coefficient before dequantisation: `run` zeros then a level (nonzero).
struct Ac {
    int run;
    int level;
    bool escape = false;  // force the escape form even when a code exists
};

inline void PutEscape(BitWriter& w, int run, int level) {
    w.Put(kEscapeBits, kEscapeLength);
    w.Put(static_cast<std::uint32_t>(run), 6);
    const int m = std::abs(level);
    if (m < 128) {
        w.Put(static_cast<std::uint32_t>(level > 0 ? m : 256 - m), 8);
    } else if (level > 0) {
        w.Put(0, 8);
        w.Put(static_cast<std::uint32_t>(m), 8);
    } else {
        w.Put(128, 8);
        w.Put(static_cast<std::uint32_t>(256 - m), 8);
    }
}

inline void PutAc(BitWriter& w, const Ac& ac) {
    const CoefficientCode* code = ac.escape ? nullptr : FindCoefficientCode(ac.run, std::abs(ac.level));
    if (code == nullptr) {
        PutEscape(w, ac.run, ac.level);
        return;
    }
    w.Put(code->bits, code->length);
    w.PutBit(ac.level < 0 ? 1 : 0);
}

inline void PutEndOfBlock(BitWriter& w) { w.Put(kEndOfBlockBits, kEndOfBlockLength); }

inline void PutBlock(BitWriter& w, unsigned dc, const std::vector<Ac>& acs = {}) {
    w.Put(dc, 8);
    for (const Ac& ac : acs) PutAc(w, ac);
    PutEndOfBlock(w);
}

// A segment writer: start code and row already written.
inline BitWriter StartSegment(unsigned row) {
    BitWriter w;
    w.Put(1, 24);
    w.Put(row, 5);
    return w;
}

inline std::vector<std::uint8_t> FinishSegment(BitWriter w) {
    w.PadWithOnes();
    return w.Bytes();
}

// A key-frame row whose blocks hold only a DC value dc(col, block).
template <typename DcFn>
std::vector<std::uint8_t> KeyRowOfDc(unsigned row, int columns, DcFn dc) {
    BitWriter w = StartSegment(row);
    for (int col = 0; col < columns; ++col) {
        for (int b = 0; b < 6; ++b) PutBlock(w, dc(col, b));
    }
    return FinishSegment(w);
}

// A delta-frame row that codes nothing.
inline std::vector<std::uint8_t> EmptyDeltaRow(unsigned row) {
    BitWriter w = StartSegment(row);
    w.Put(0, 6);
    return FinishSegment(w);
}

// Start code 00 00 01 `kind`, the header bytes, then the segments.
inline std::vector<std::uint8_t> MakeFrame(std::uint8_t kind, const std::vector<std::uint8_t>& header,
                                           const std::vector<std::vector<std::uint8_t>>& segments) {
    std::vector<std::uint8_t> f = {0, 0, 1, kind};
    f.insert(f.end(), header.begin(), header.end());
    for (const auto& s : segments) f.insert(f.end(), s.begin(), s.end());
    return f;
}

// Header byte of layout 2 (the build's format): channel and quantiser scale.
inline std::uint8_t Layout2Header(int channel, int scale) { return static_cast<std::uint8_t>((scale << 4) | channel); }

}  // namespace kestrel::test
