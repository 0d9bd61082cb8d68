// Most-significant-bit-first writer into a caller-owned byte buffer of fixed
// capacity. Writing past the capacity sets the overflow flag instead of
// writing, so an encoder can notice an oversized frame and try again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

class BitWriter {
public:
    void Reset(std::uint8_t* buffer, std::size_t capacity, std::size_t start = 0) {
        buffer_ = buffer;
        capacity_ = capacity;
        position_ = start;
        accumulator_ = 0;
        pending_ = 0;
        overflow_ = false;
    }

    // Appends the low `bits` bits of value (bits <= 32).
    void Put(std::uint32_t value, int bits) {
        for (int left = bits; left > 0;) {
            const int take = left > 16 ? 16 : left;
            left -= take;
            const std::uint32_t part = (value >> left) & ((1u << take) - 1u);
            accumulator_ = (accumulator_ << take) | part;
            pending_ += take;
            while (pending_ >= 8) {
                pending_ -= 8;
                Emit(static_cast<std::uint8_t>(accumulator_ >> pending_));
            }
        }
    }

    // Completes the last byte with copies of `bit`.
    void PadToByte(int bit) {
        if (pending_ == 0) return;
        const int fill = 8 - pending_;
        Put(bit ? (1u << fill) - 1u : 0u, fill);
    }

    // Bytes completed so far (a partial last byte is not counted).
    std::size_t Position() const { return position_; }
    bool Overflow() const { return overflow_; }
    bool Aligned() const { return pending_ == 0; }

private:
    void Emit(std::uint8_t byte) {
        if (position_ >= capacity_) {
            overflow_ = true;
            return;
        }
        buffer_[position_++] = byte;
    }

    std::uint8_t* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t position_ = 0;
    std::uint64_t accumulator_ = 0;
    int pending_ = 0;
    bool overflow_ = false;
};

}  // namespace kestrel
