// A plain model of the frame reader for differential tests: one byte at a
// time through the 32-bit window, every block read again whenever it is needed,
// the locations of the last four bytes examined kept byte by byte. Slow and
// obvious, so the fast reader can be checked against it on random recordings.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/types.h"
#include "recording/block_time.h"
#include "recording/header_check.h"

namespace kestrel::test {

// Walks a recording held in memory in 4096-byte blocks, each an 8-byte header and 4088 payload
// bytes, and hands out one frame or audio unit per call. Both directions load blocks through Read,
// pass payload bytes to Examine, and cut a frame where two recognised start codes enclose it. The
// position, window and partly assembled frame live on between calls, so a frame can continue after
// an audio block has been returned in its middle. Changing direction drops the partial frame.
class ReferenceReader {
public:
    ReferenceReader(std::vector<std::uint8_t> data, int formatIndex, bool byteSwap, long westOffset)
        : data_(std::move(data)), format_(formatIndex), swap_(byteSwap), west_(westOffset), fb_(kFrameBufferSize) {
        fb_[2] = 1;
        fb_[3] = 0xF8;
        blockTime.year = 2000;
        blockTime.month = 1;
    }

    // Going forward this is the next byte to examine; going backward it is one past that byte, so
    // 8192 means the block starting at 4096 is read next.
    std::uint64_t position = 0;
    std::uint64_t seekPosition = 0;
    // Starts as all ones because zeros would pass for bytes already seen: a first 01 F8 would then
    // look like a complete start code.
    std::uint32_t window = 0xFFFFFFFFu;
    bool assembling = false;
    std::uint32_t length = 0;
    bool backward = false;
    std::uint32_t frameLength = 0;
    bool isAudio = false;
    int channel = 0;
    DateTime blockTime;
    int pacing = 0;
    std::uint16_t mask = 0;
    std::uint64_t damaged = 0;

    void SetPosition(std::uint64_t offset) {
        if (offset < data_.size()) position = offset;
    }
    bool SetSeekPosition(std::uint64_t offset) {
        if (data_.empty() || offset >= data_.size()) return false;
        seekPosition = offset;
        return true;
    }

    // Returns the unit's length, or 0 both at the end and at a damaged block. The two differ in
    // position: a damaged block is stepped over, so the next call goes on behind it, while a
    // missing one leaves position where it is. A last frame with no start code after it is not
    // returned.
    std::uint32_t ReadForward(std::uint8_t* out) {
        if (backward) Drop();
        backward = false;
        Kind k = Read(position & ~std::uint64_t{4095});
        if (k == Missing) return Zero(true);
        if (k == Damaged) {
            position = (position & ~std::uint64_t{4095}) + 4096;
            return Zero(true);
        }
        if (k == Audio) {
            position = (position & ~std::uint64_t{4095}) + 4096;
            return AudioBlock(out);
        }
        for (;;) {
            if (position % 4096 >= 8) {
                const std::uint8_t b = blk_[position % 4096];
                Examine(b, position);
                // Stored before the start code test, so by the time the next code is recognised
                // its four bytes are already counted in length.
                if (assembling && length < kMaxFrameLength) fb_[length++] = b;
                if ((window >> 8) == 1 && Recognised(b)) {
                    if (!assembling) {
                        assembling = true;
                        length = 4;
                        fb_[0] = 0;
                        fb_[1] = 0;
                        fb_[2] = 1;
                        fb_[3] = b;
                    } else {
                        // Takes off the following start code: a 300-byte frame has length 304
                        // here.
                        std::uint32_t n = length - 4;
                        const std::uint8_t own = fb_[3];
                        const bool audio = format_ != 0 && own >= 0xFA;
                        // Six bytes or fewer leave no samples after the skipped head, so the unit
                        // is passed over and the code just found opens the next one.
                        if (audio && n <= 6) {
                            length = 4;
                            fb_[3] = b;
                        } else {
                            assembling = false;
                            if (audio) {
                                n -= 6;
                                std::memcpy(out, fb_.data() + 6, n);
                                isAudio = true;
                                channel = own - 0xFA;
                            } else {
                                std::memcpy(out, fb_.data(), n);
                                isAudio = false;
                                channel = fb_[4] & (format_ == 0 ? 7 : 15);
                            }
                            frameLength = n;
                            // Back to the first zero of the following start code, so the next call
                            // opens with it. The stored location is needed because a code can
                            // straddle a header: with bytes at 4094, 4095, 4104 and 4105,
                            // subtracting 3 would give 4102 instead of 4094.
                            position = locations_[3];
                            return n;
                        }
                    }
                }
            }
            ++position;
            if (position % 4096 == 0) {
                k = Read(position);
                if (k == Missing) return Zero(true);
                if (k == Damaged) {
                    position += 4096;
                    return Zero(true);
                }
                if (k == Audio) {
                    position += 4096;
                    return AudioBlock(out);
                }
                position += 8;
            }
        }
    }

    // Finds the start code that ends a frame first, then collects bytes down to the code that
    // begins it. Bytes after the last start code are therefore not returned.
    std::uint32_t ReadBackward(std::uint8_t* out) {
        if (!backward) Drop();
        backward = true;
        if (position == 0) return 0;
        const std::uint64_t start = (position - 1) & ~std::uint64_t{4095};
        Kind k = Read(start);
        if (k == Missing) return Zero(false);
        if (k == Damaged) {
            position = start;
            return Zero(false);
        }
        if (k == Audio) {
            position = start;
            return AudioBlock(out);
        }
        --position;
        for (;;) {
            if (position % 4096 >= 8) {
                const std::uint8_t b = blk_[position % 4096];
                Examine(b, position);
                // Filled from the end of the buffer downwards, so the bytes lie in file order once
                // the frame is complete.
                if (assembling && length < kMaxFrameLength) fb_[kFrameBufferSize - 1 - length++] = b;
                const std::uint8_t code = std::uint8_t(window >> 24);
                // Bytes arrive reversed, code first and then 01 00 00, which puts the code in the
                // window's top byte.
                if ((window & 0xFFFFFF) == 0x010000 && Recognised(code)) {
                    if (!assembling) {
                        assembling = true;
                        length = 0;
                    } else {
                        // Nothing to take off here: length was reset after the closing code, and
                        // the frame's own start code has been stored with it.
                        std::uint32_t n = length;
                        const std::uint8_t* f = fb_.data() + kFrameBufferSize - n;
                        const bool audio = format_ != 0 && code >= 0xFA;
                        if (audio && n <= 6) {
                            length = 0;
                        } else {
                            assembling = false;
                            if (audio) {
                                n -= 6;
                                std::memcpy(out, f + 6, n);
                                isAudio = true;
                            } else {
                                std::memcpy(out, f, n);
                                isAudio = false;
                                channel = (n > 4 ? f[4] : 0) & (format_ == 0 ? 7 : 15);
                            }
                            frameLength = n;
                            // One past this frame's code byte, so the next call examines the same
                            // start code again, now as the end of the frame before it.
                            position = locations_[3] + 1;
                            return n;
                        }
                    }
                }
            }
            if (position == 0) return 0;
            --position;
            if (position % 4096 == 4095) {
                const std::uint64_t s = position - 4095;
                k = Read(s);
                if (k == Missing) {
                    position += 1;
                    return Zero(false);
                }
                if (k == Damaged) {
                    position = s;
                    return Zero(false);
                }
                if (k == Audio) {
                    position = s;
                    return AudioBlock(out);
                }
            }
        }
    }

    // Starts at the beginning of the block holding seekPosition, so 5000 reads from 4096, and
    // passes over audio until a video frame or a 0 comes back. The empty check must come first,
    // since size() - 1 would wrap.
    std::uint32_t ReadFirstAt(std::uint8_t* out) {
        Drop();
        backward = false;
        if (data_.empty() || seekPosition >= data_.size() - 1) return 0;
        position = seekPosition & ~std::uint64_t{4095};
        for (;;) {
            const std::uint32_t n = ReadForward(out);
            if (n == 0 || !isAudio) return n;
        }
    }

private:
    enum Kind { Missing, Damaged, Audio, Payload };

    bool Recognised(std::uint8_t c) const { return c >= 0xF8 && c <= (format_ == 0 ? 0xF9 : 0xFD); }
    void Drop() {
        assembling = false;
        length = 0;
    }
    // Format 0 keeps its partial frame across a gap, so a later call can go on filling it; the
    // other formats start afresh. Going backward, isAudio keeps its last value.
    std::uint32_t Zero(bool forward) {
        if (format_ != 0) Drop();
        if (forward) isAudio = false;
        return 0;
    }
    std::uint32_t AudioBlock(std::uint8_t* out) {
        std::memcpy(out, blk_ + 8, 4088);
        frameLength = 4088;
        isAudio = true;
        return 4088;
    }
    // Locations run from newest at index 0 to oldest at index 3, in step with the window's bytes,
    // so index 3 is where a just recognised code was first met.
    void Examine(std::uint8_t b, std::uint64_t at) {
        window = (window << 8) | b;
        locations_[3] = locations_[2];
        locations_[2] = locations_[1];
        locations_[1] = locations_[0];
        locations_[0] = at;
    }
    Kind Read(std::uint64_t start) {
        // A cut-off last block counts as missing, even if some of its payload is there.
        if (start + 4096 > data_.size()) return Missing;
        std::memcpy(blk_, data_.data() + start, 4096);
        if (swap_)
            for (int i = 0; i < 4096; i += 2) std::swap(blk_[i], blk_[i + 1]);
        Kind kind = Payload;
        if (format_ == 0) {
            // The audio flag is the top bit of byte 1 or byte 7 and must be cleared before the
            // range check: 0x8B is an audio block of month 11, not a bad month.
            const bool audio = ((blk_[1] | blk_[7]) & 0x80) != 0;
            blk_[1] &= 0x7F;
            blk_[7] &= 0x7F;
            if (blk_[1] < 1 || blk_[1] > 12 || blk_[2] < 1 || blk_[2] > 31 || blk_[3] > 59 || blk_[4] > 59 ||
                blk_[5] > 59)
                return CountDamaged(start);
            // An audio block leaves pacing and mask as the last video block set them.
            if (!audio) {  // valid blocks only
                pacing = blk_[6] & 0x7F;
                mask = blk_[7];
            }
            blockTime.year = std::uint16_t(2000 + (blk_[0] & 0x7F));
            blockTime.month = blk_[1];
            blockTime.day = blk_[2];
            blockTime.hour = blk_[3];
            blockTime.minute = blk_[4];
            blockTime.second = blk_[5];
            if (audio) kind = Audio;
        } else {
            if (blk_[7] != HeaderCheck(blk_, 7)) return CountDamaged(start);
            pacing = blk_[6] & 0x7F;  // valid blocks only
            std::uint32_t t;
            // Format 6 stores time and mask most significant byte first, the others least
            // significant first: 65 53 F1 00 reads as 0x6553F100 here, and 00 F1 53 65 gives the
            // same value below.
            if (format_ == 6) {
                mask = std::uint16_t(blk_[4] << 8 | blk_[5]);
                t = std::uint32_t(blk_[0]) << 24 | std::uint32_t(blk_[1]) << 16 | std::uint32_t(blk_[2]) << 8 | blk_[3];
            } else {
                mask = std::uint16_t(blk_[5] << 8 | blk_[4]);
                t = std::uint32_t(blk_[3]) << 24 | std::uint32_t(blk_[2]) << 16 | std::uint32_t(blk_[1]) << 8 | blk_[0];
            }
            blockTime = TimestampToDateTime(t, west_);
        }
        return kind;
    }
    Kind CountDamaged(std::uint64_t start) {
        // Blocks are loaded again on later calls, so one damaged block met twice in a row counts
        // once. The counted_ flag is needed because 0 is itself a valid block start.
        if (!(counted_ && lastDamaged_ == start)) ++damaged;
        counted_ = true;
        lastDamaged_ = start;
        return Damaged;
    }

    std::vector<std::uint8_t> data_;
    int format_;
    bool swap_;
    long west_;
    std::vector<std::uint8_t> fb_;
    std::uint8_t blk_[4096] = {};
    std::uint64_t locations_[4] = {};
    bool counted_ = false;
    std::uint64_t lastDamaged_ = 0;
};

}  // namespace kestrel::test
