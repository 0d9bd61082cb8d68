// Builds small synthetic recordings for tests: block headers of both layouts,
// frames, and a payload stream cut into 4096-byte blocks with raw blocks
// (audio blocks, damaged blocks) placed between payload blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/types.h"
#include "recording/header_check.h"

namespace kestrel::test {

using Bytes = std::vector<std::uint8_t>;
using Header = std::array<std::uint8_t, 8>;

inline Header TimestampHeader(std::uint32_t seconds, std::uint16_t mask, int pacing, int formatIndex) {
    Header h{};
    if (formatIndex == KS_ROOK) {
        h = {std::uint8_t(seconds >> 24), std::uint8_t(seconds >> 16), std::uint8_t(seconds >> 8), std::uint8_t(seconds),
             std::uint8_t(mask >> 8), std::uint8_t(mask), std::uint8_t(pacing), 0};
    } else {
        h = {std::uint8_t(seconds), std::uint8_t(seconds >> 8), std::uint8_t(seconds >> 16), std::uint8_t(seconds >> 24),
             std::uint8_t(mask), std::uint8_t(mask >> 8), std::uint8_t(pacing), 0};
    }
    h[7] = HeaderCheck(h.data(), 7);
    return h;
}

inline Header CalendarHeader(int year, int month, int day, int hour, int minute, int second, int pacing = 0,
                             std::uint8_t mask = 1, bool audio = false) {
    Header h = {std::uint8_t(year - 2000), std::uint8_t(month), std::uint8_t(day), std::uint8_t(hour),
                std::uint8_t(minute), std::uint8_t(second), std::uint8_t(pacing), mask};
    if (audio) h[1] |= 0x80;
    return h;
}

inline Bytes Block(const Header& header, const Bytes& payload) {
    Bytes b(kBlockSize, 0);
    std::memcpy(b.data(), header.data(), 8);
    std::memcpy(b.data() + 8, payload.data(), std::min(payload.size(), kBlockPayloadSize));
    return b;
}

// Content bytes that never form 00 00 01 (no zero bytes at all).
inline Bytes Filler(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = std::uint8_t(0x02 + (seed >> 16) % 0xF0);
    }
    return b;
}

// A video frame of total length n (>= 5): start code 00 00 01 code, byte 4, then filler.
inline Bytes VideoFrame(std::uint8_t code, std::uint8_t byte4, std::size_t n, std::uint32_t seed = 1) {
    Bytes f = {0x00, 0x00, 0x01, code, byte4};
    Bytes rest = Filler(n - 5, seed);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

// A timestamp-layout audio frame: 00 00 01 FA+channel, a two-byte head, the samples.
inline Bytes AudioFrame(int channel, const Bytes& samples) {
    Bytes f = {0x00, 0x00, 0x01, std::uint8_t(0xFA + channel), 0xA1, 0xA2};
    f.insert(f.end(), samples.begin(), samples.end());
    return f;
}

// Frames the video decoder accepts: 14 or 17 segments. A delta frame whose
// segments all end at once (increment 0) decodes and leaves the picture as it
// was; a key frame sets every block to DC 128 (mid grey). byte4 carries the
// channel and quantiser scale (and in the calendar layout the key flag).
inline Bytes DeltaVideoFrame(std::uint8_t byte4, int rows = 14) {
    Bytes f = {0x00, 0x00, 0x01, 0xF8, byte4};
    for (int r = 0; r < rows; ++r) {
        const Bytes seg = {0x00, 0x00, 0x01, std::uint8_t(r << 3), 0x00};
        f.insert(f.end(), seg.begin(), seg.end());
    }
    return f;
}

inline Bytes KeyVideoFrame(std::uint8_t byte4, int rows = 14, std::uint8_t code = 0xF9) {
    Bytes f = {0x00, 0x00, 0x01, code, byte4};
    for (int r = 0; r < rows; ++r) {
        Bytes bits;  // one bit per entry
        auto put = [&](unsigned value, int count) {
            for (int i = count - 1; i >= 0; --i) bits.push_back(std::uint8_t((value >> i) & 1));
        };
        put(r, 5);
        for (int block = 0; block < 40 * 6; ++block) {
            put(0x80, 8);  // DC 128
            put(0x2, 2);   // end of block
        }
        while (bits.size() % 8 != 0) bits.push_back(1);
        Bytes seg = {0x00, 0x00, 0x01};
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            unsigned byte = 0;
            for (int k = 0; k < 8; ++k) byte = (byte << 1) | bits[i + k];
            seg.push_back(std::uint8_t(byte));
        }
        f.insert(f.end(), seg.begin(), seg.end());
    }
    // Room for the decoder's look-ahead after the last end of block.
    f.push_back(0xFF);
    f.push_back(0xFF);
    return f;
}

// Cuts a payload stream into blocks. Each payload block takes the header set
// last; raw blocks are placed after the payload block being filled.
class RecordingBuilder {
public:
    explicit RecordingBuilder(const Header& header) : header_(header) {}

    RecordingBuilder& SetHeader(const Header& header) {
        header_ = header;
        return *this;
    }
    RecordingBuilder& Append(const Bytes& bytes) {
        for (std::uint8_t b : bytes) {
            if (fill_ == 0) StartBlock();
            out_[current_ + kBlockHeaderSize + fill_] = b;
            if (++fill_ == kBlockPayloadSize) EndBlock();
        }
        return *this;
    }
    // A whole block (audio block, damaged block, ...) after the payload block being filled.
    RecordingBuilder& Raw(const Bytes& block) {
        if (fill_ == 0) out_.insert(out_.end(), block.begin(), block.end());
        else pending_.push_back(block);
        return *this;
    }
    // Fills the payload block being filled up to its end with byte value.
    RecordingBuilder& PadBlock(std::uint8_t value = 0xEE) {
        while (fill_ != 0) Append(Bytes{value});
        return *this;
    }
    // Offset in the file of the next payload byte to be appended.
    std::uint64_t NextOffset() const {
        return fill_ == 0 ? out_.size() + kBlockHeaderSize : current_ + kBlockHeaderSize + fill_;
    }
    // The recording; a payload block being filled is completed with 0xEE bytes.
    Bytes Finish() {
        PadBlock();
        return out_;
    }

private:
    void StartBlock() {
        current_ = out_.size();
        out_.resize(out_.size() + kBlockSize, 0);
        std::memcpy(out_.data() + current_, header_.data(), 8);
    }
    void EndBlock() {
        fill_ = 0;
        while (!pending_.empty()) {
            out_.insert(out_.end(), pending_.front().begin(), pending_.front().end());
            pending_.pop_front();
        }
    }

    Header header_;
    Bytes out_;
    std::size_t current_ = 0;
    std::size_t fill_ = 0;
    std::deque<Bytes> pending_;
};

// Exchanges the bytes of every 16-bit word, as a recorder's disk stores them.
inline Bytes SwapWords(Bytes b) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

}  // namespace kestrel::test
