// MSB-first bit reader over one frame's bytes with a cached 64-bit window.
//
// The window is left-aligned: its top `count` bits are the next bits of the
// stream; the bits below them are zero or the stream's following bits. Refills
// add whole bytes, loaded big-endian eight at a time while they lie inside the
// data, without a test of how many are wanted (the load is or-ed in below the
// valid bits and the count rounded up to 56..63). The reader never loads a
// byte at or beyond `end`: past the end it supplies zero bits and keeps
// counting, so a caller can check once per element whether it consumed more
// than the data holds (Overrun) instead of testing on every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrel {

class BitReader {
public:
    // Starts at byte `start` of data[0..end).
    BitReader(const std::uint8_t* data, std::size_t start, std::size_t end) : data_(data), pos_(start), end_(end) {
        Refill();
    }

    // Guarantees at least kMinBitsAfterRefill bits in the window when fewer
    // than `need` are there. `need` must not exceed kMinBitsAfterRefill.
    void Ensure(int need) {
        if (count_ < need) Refill();
    }
    // Tops the window up to at least kMinBitsAfterRefill bits whatever it
    // holds: cheaper than Ensure where the reads between refills vary in length.
    void Fill() { Refill(); }

    // The next n (1..32) bits without consuming them. Needs Ensure(n) first.
    std::uint32_t Peek(int n) const { return static_cast<std::uint32_t>(window_ >> (64 - n)); }
    // Peeks one bit at `offset` bits ahead (0 = next bit). Needs Ensure(offset + 1).
    std::uint32_t PeekBit(int offset) const { return static_cast<std::uint32_t>(window_ >> (63 - offset)) & 1u; }

    // Consumes n (0..kMinBitsAfterRefill) bits already in the window.
    void Skip(int n) {
        window_ <<= n;
        count_ -= n;
    }

    // Reads n (1..32) bits; refills when needed.
    std::uint32_t Get(int n) {
        Ensure(n);
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }

    // True when more bits were consumed than data[0..end) holds.
    bool Overrun() const { return pos_ * 8 - static_cast<std::size_t>(count_) > end_ * 8; }

    // Bit position of the next bit, counted from byte 0 of the data.
    std::size_t BitPosition() const { return pos_ * 8 - static_cast<std::size_t>(count_); }

    static constexpr int kMinBitsAfterRefill = 56;

private:
    // count_ stays within 0..63.
    void Refill() {
        if (pos_ + 8 > end_) {
            const NearEnd r = RefillNearEnd(data_, pos_, end_, window_, count_);
            window_ = r.window;
            pos_ = r.pos;
            count_ = r.count;
            return;
        }
        std::uint64_t v;
        std::memcpy(&v, data_ + pos_, 8);
        // Bits below the valid ones are either zero or these same stream bits.
        window_ |= __builtin_bswap64(v) >> count_;
        pos_ += static_cast<std::size_t>((63 - count_) >> 3);  // whole bytes that fit below the valid bits
        count_ |= 56;
    }

    struct NearEnd {
        std::uint64_t window;
        std::size_t pos;
        int count;
    };

    // The last bytes one at a time, then zero bits. Takes and returns the state
    // by value, so the reader's address never escapes and its fields can live
    // in registers.
    [[gnu::noinline, gnu::cold]] static NearEnd RefillNearEnd(const std::uint8_t* data, std::size_t pos,
                                                              std::size_t end, std::uint64_t window, int count) {
        const int bytes = (63 - count) >> 3;
        for (int i = 0; i < bytes; ++i) {
            const std::size_t p = pos + static_cast<std::size_t>(i);
            if (p < end) window |= std::uint64_t{data[p]} << (56 - count - 8 * i);
        }
        return {window, pos + static_cast<std::size_t>(bytes), count + 8 * bytes};
    }

    std::uint64_t window_ = 0;
    int count_ = 0;
    const std::uint8_t* data_;
    std::size_t pos_;  // next byte to load; may pass end_ (zero bits are supplied there)
    std::size_t end_;
};

}  // namespace kestrel
