// The pictures of one channel handed out last first, each exactly the picture
// that forward decoding gives for its frame: the key frame at or before the
// frame, then every delta frame of the channel up to it, decoded in order.
//
// A delta frame only updates the blocks it carries, so decoding it over any
// other picture than its predecessor's shows a picture that never existed.
// Reading backward, the object finds the channel's key frame before the
// pictures still to hand out, decodes that interval forward once into a ring
// of decoded pictures (allocated once) and hands them out newest first. An
// interval longer than the ring is decoded again for its earlier part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "engine/engine_ports.h"

namespace kestrel {

// Bytes of one decoded picture slot: the largest picture, 640 x 272, planar 4:2:0.
inline constexpr std::size_t kExactPictureBytes = 640 * 272 * 3 / 2;

// Where a frame begins that a backward read handed out, from the position the read left (just after
// the frame's start code).
std::uint64_t FrameStartBehind(std::uint64_t positionAfterStartCode);
// Where a frame of `length` bytes begins that a forward read handed out, from the position the read
// left (the start code that ends it).
std::uint64_t FrameStartBefore(std::uint64_t endPosition, std::uint32_t length);

struct ExactPicture {
    const std::uint8_t* data = nullptr;  // width x height x 3/2 bytes; valid until the next call
    int width = 0;
    int height = 0;
    std::uint64_t start = 0;  // offset of the first byte of the frame's start code
    DateTime time;            // the block time a forward read reports for the frame
};

class ReversePictures {
public:
    // Pictures kept from one decoding pass: enough for a key interval of 60 frames.
    static constexpr int kDefaultBound = 60;

    // wanted: the channel, 0..15; the source's format index must be set. keep: the ring's bound.
    ReversePictures(PlaybackSource& from, int formatIndex, int wanted, int keep = kDefaultBound);
    ReversePictures(const ReversePictures&) = delete;
    ReversePictures& operator=(const ReversePictures&) = delete;

    // Hand out the pictures of the frames that begin in [from, to), last first
    // (to: the source's size or beyond for all). Moves the source's position.
    // Without Restart, nothing is handed out.
    void Restart(std::uint64_t from = 0, std::uint64_t to = UINT64_MAX);
    // The next picture; false when none is left.
    bool Next(ExactPicture& out);
    // One step of work ahead on the pictures Next hands out next (the backward search for their
    // key frame, or one decode), so that Next has them at once; false when there was none to do
    // (they are there, or none are left). Moves the source's position.
    bool ReadAhead();
    // Whether ReadAhead has work: the pass it would begin writes over the pictures handed out.
    bool HasWorkAhead() const { return restarted && (filling || (cached == 0 && (remaining > 0 || !atStart))); }

    // Frames of the channel in the window that got no picture because no key
    // frame before them decoded whole (a damaged key frame, a channel that
    // begins with delta frames).
    std::uint64_t LeftOut() const { return leftOut; }
    // Frames decoded since construction (each pass counts again): the cost.
    std::uint64_t Decoded() const { return decoded; }
    int Bound() const { return bound; }
    // Bytes the ring of pictures takes once allocated, and what it holds now.
    std::size_t CacheBytes() const { return static_cast<std::size_t>(bound) * kExactPictureBytes; }
    std::size_t HeldBytes() const { return pictures ? CacheBytes() : 0; }

private:
    struct Slot {
        int width = 0;
        int height = 0;
        std::uint64_t start = 0;
        DateTime time;
    };

    bool FindInterval();
    // A pass over the interval from its key frame: begun (false: no interval is left), then one
    // frame at a time until `filling` ends.
    bool BeginFill();
    void FillStep();
    // Reads the frame that begins at start, of `length` bytes as the backward search found it; 0 when
    // the frame there is not that one.
    std::uint32_t ReadFrameAt(std::uint64_t start, std::uint32_t length);
    bool InWindow(std::uint64_t start) const { return start >= from_ && start < to_; }

    PlaybackSource& source;
    int channel;
    int bound;
    VideoDecoder decoder;
    std::unique_ptr<std::uint8_t[]> frame;     // kFrameBufferSize
    std::unique_ptr<std::uint8_t[]> work;      // the picture being decoded forward
    std::unique_ptr<std::uint8_t[]> pictures;  // bound ringInfo of kExactPictureBytes
    std::vector<Slot> ringInfo;
    // The channel's frames of the interval as the backward search met them (newest first): the
    // forward pass reads only these, not the other channels' frames between them.
    struct Found {
        std::uint64_t start = 0;
        std::uint32_t length = 0;
    };
    std::vector<Found> found;
    int cached = 0;  // ringInfo filled by the last pass, handed out from the top
    bool restarted = false;
    // The pass under way: pictures it keeps, frames of the interval read so far, whether they still chain.
    bool filling = false;
    std::uint64_t fillKeep = 0;
    std::uint64_t fillIndex = 0;
    bool fillExact = true;

    std::uint64_t from_ = 0;
    std::uint64_t to_ = UINT64_MAX;
    std::uint64_t anchor = 0;  // backward reads from here meet the frames not yet handed out
    bool atStart = false;      // the backward search reached the start of the window or recording
    // The interval being handed out: how many of the channel's frames from its key frame on are
    // still to be handed out, and where to search next.
    std::uint64_t remaining = 0;
    std::uint64_t afterKey = 0;

    std::uint64_t leftOut = 0;
    std::uint64_t decoded = 0;
};

// One exact picture of any channel at a time, decoded forward from the channel's key frame into a
// single picture, without a ring: what a jump needs (one picture per channel) and what going on
// forward from another position needs. One of these serves every channel.
class ExactPictureAt {
public:
    ExactPictureAt(PlaybackSource& from, int formatIndex);
    ExactPictureAt(const ExactPictureAt&) = delete;
    ExactPictureAt& operator=(const ExactPictureAt&) = delete;

    // The picture of the channel's last frame that begins before `to` (valid until the next call);
    // false when it has none that is exact. Moves the source's position.
    bool Find(int wanted, std::uint64_t to, ExactPicture& out);
    std::uint64_t Decoded() const { return decoded; }

private:
    PlaybackSource& source;
    VideoDecoder decoder;
    std::unique_ptr<std::uint8_t[]> frame;  // kFrameBufferSize
    std::unique_ptr<std::uint8_t[]> work;   // the picture being decoded forward
    std::uint64_t decoded = 0;
};

}  // namespace kestrel
