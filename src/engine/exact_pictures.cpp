#include "engine/exact_pictures.h"

#include <algorithm>
#include <cstring>


namespace kestrel {

namespace {

// The offset `count` payload bytes before `position`, stepping over block headers.
std::uint64_t PayloadBack(std::uint64_t position, std::uint64_t count) {
    while (position > 0) {
        std::uint64_t inBlock = position % kBlockSize;
        if (inBlock == 0) inBlock = kBlockSize;
        const std::uint64_t payload = inBlock > kBlockHeaderSize ? inBlock - kBlockHeaderSize : 0;
        if (payload >= count) return position - count;
        count -= payload;
        position -= inBlock;
    }
    return 0;
}

// Frames that begin before `to` may end up to one longest frame (and its block headers) later.
constexpr std::uint64_t kFrameReach = (kMaxFrameLength / kBlockPayloadSize + 4) * kBlockSize;

}  // namespace

std::uint64_t FrameStartBehind(std::uint64_t positionAfterStartCode) { return PayloadBack(positionAfterStartCode, 4); }

std::uint64_t FrameStartBefore(std::uint64_t endPosition, std::uint32_t length) {
    return PayloadBack(endPosition, length);
}

ReversePictures::ReversePictures(PlaybackSource& from, int formatIndex, int wanted, int keep)
    : source(from),
      channel(wanted),
      bound(std::max(1, keep)),
      frame(new std::uint8_t[kFrameBufferSize]),
      ringInfo(static_cast<std::size_t>(this->bound)) {
    decoder.SetFormat(formatIndex);
    found.reserve(static_cast<std::size_t>(std::max(2 * bound, 128)));
}

void ReversePictures::Restart(std::uint64_t from, std::uint64_t to) {
    from_ = from;
    to_ = to;
    const std::uint64_t size = source.GetSize();
    anchor = to >= size || size - to <= kFrameReach ? size : to + kFrameReach;
    atStart = false;
    cached = 0;
    remaining = 0;
    leftOut = 0;
    filling = false;
    restarted = true;
}

bool ReversePictures::Next(ExactPicture& out) {
    if (!restarted) return false;
    while (filling || cached == 0) {
        if (!filling && !BeginFill()) return false;
        while (filling) FillStep();
    }
    --cached;
    const Slot& s = ringInfo[static_cast<std::size_t>(cached)];
    out.data = pictures.get() + static_cast<std::size_t>(cached) * kExactPictureBytes;
    out.width = s.width;
    out.height = s.height;
    out.start = s.start;
    out.time = s.time;
    return true;
}

bool ReversePictures::ReadAhead() {
    if (!restarted || (cached > 0 && !filling)) return false;  // the next pictures are there
    if (!filling) return BeginFill();                           // false: none are left
    FillStep();
    return true;
}

bool ReversePictures::BeginFill() {
    if (remaining == 0 && !FindInterval()) return false;
    if (!pictures) pictures.reset(new std::uint8_t[static_cast<std::size_t>(bound) * kExactPictureBytes]);
    if (!work) {
        work.reset(new std::uint8_t[kExactPictureBytes]);
        std::memset(work.get(), 0, kExactPictureBytes);
    }
    fillKeep = std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(bound));
    fillIndex = 0;
    fillExact = true;
    cached = 0;
    filling = true;
    return true;
}

// Reads backward from the anchor to the channel's nearest key frame; the
// channel's frames met on the way (the key frame included) form the interval.
bool ReversePictures::FindInterval() {
    if (atStart) return false;
    PlaybackSource& reader = source;
    reader.SetPositionUpToSize(anchor);
    std::uint64_t inWindow = 0;
    found.clear();
    for (;;) {
        const std::uint64_t before = reader.GetPosition();
        const std::uint32_t n = reader.ReadBackward(frame.get());
        if (n == 0) {
            if (reader.GetPosition() != before) continue;  // a damaged block passed over
            // The start: delta frames with no key frame before them cannot be exact.
            leftOut += inWindow;
            atStart = true;
            return false;
        }
        if (reader.IsAudio() || decoder.ParseFrame(frame.get(), n) == 0 || decoder.GetChannel() != channel) continue;
        const std::uint64_t start = PayloadBack(reader.GetPosition(), 4);
        if (start < from_ && inWindow == 0) {
            atStart = true;  // everything in the window has been handed out
            return false;
        }
        found.push_back({start, n});
        if (InWindow(start)) ++inWindow;
        if (decoder.Header().keyFrame) {
            remaining = found.size();
            afterKey = reader.GetPosition();
            return true;
        }
    }
}

std::uint32_t ReversePictures::ReadFrameAt(std::uint64_t start, std::uint32_t length) {
    PlaybackSource& reader = source;
    reader.SetPosition(start);
    for (;;) {
        const std::uint32_t n = reader.ReadForward(frame.get());
        if (n == 0) return 0;  // damage or the end where the frame was: it is not there as it was
        if (reader.IsAudio()) continue;  // a sound block inside the frame comes first
        return n == length ? n : 0;
    }
}

// Decodes the next frame of the interval forward from its key frame, keeping the pictures of its last
// frames still to be handed out (at most `bound`). Only the channel's own frames are read, each where
// the backward search found it.
void ReversePictures::FillStep() {
    PlaybackSource& reader = source;
    const std::uint64_t firstKept = remaining - fillKeep + 1;
    const std::uint64_t index = ++fillIndex;
    const Found& f = found[found.size() - static_cast<std::size_t>(index)];
    const std::uint32_t n = fillExact ? ReadFrameAt(f.start, f.length) : 0;
    bool keepIt = false;
    if (n == 0 || decoder.ParseFrame(frame.get(), n) == 0 || decoder.GetChannel() != channel ||
        (index == 1 && !decoder.Header().keyFrame)) {
        // Not the frame the backward search found (the recording changed under us), or a frame after
        // one: nothing from here on in the interval can be exact.
        fillExact = false;
        if (InWindow(f.start)) ++leftOut;
    } else {
        const bool ok = decoder.DecodeFrame(frame.get(), n, work.get()) != 0;
        ++decoded;
        if (index == 1 && !ok) fillExact = false;  // a damaged key frame: nothing after it can be exact
        keepIt = ok && fillExact && index >= firstKept && InWindow(f.start);
    }
    if (keepIt) {
        Slot& s = ringInfo[static_cast<std::size_t>(cached)];
        s.width = decoder.GetWidth();
        s.height = decoder.GetHeight();
        s.start = f.start;
        s.time = reader.BlockTime();
        std::memcpy(pictures.get() + static_cast<std::size_t>(cached) * kExactPictureBytes, work.get(),
                    static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 3 / 2);
        ++cached;
    }
    if (index < remaining) return;
    filling = false;
    remaining = fillExact ? remaining - fillKeep : 0;
    if (remaining == 0) anchor = afterKey;
}

ExactPictureAt::ExactPictureAt(PlaybackSource& from, int formatIndex)
    : source(from), frame(new std::uint8_t[kFrameBufferSize]), work(new std::uint8_t[kExactPictureBytes]) {
    decoder.SetFormat(formatIndex);
}

bool ExactPictureAt::Find(int wanted, std::uint64_t to, ExactPicture& out) {
    PlaybackSource& reader = source;
    const std::uint64_t size = reader.GetSize();
    reader.SetPositionUpToSize(to >= size || size - to <= kFrameReach ? size : to + kFrameReach);
    // Backward to the channel's last frame before `to`, then on to its key frame.
    std::uint64_t target = UINT64_MAX;
    std::uint64_t keyStart = 0;
    for (;;) {
        const std::uint64_t before = reader.GetPosition();
        const std::uint32_t n = reader.ReadBackward(frame.get());
        if (n == 0) {
            if (reader.GetPosition() != before) continue;  // a damaged block passed over
            return false;  // no key frame before it: the picture cannot be exact
        }
        if (reader.IsAudio() || decoder.ParseFrame(frame.get(), n) == 0 || decoder.GetChannel() != wanted) continue;
        const std::uint64_t start = PayloadBack(reader.GetPosition(), 4);
        if (start >= to) continue;
        if (target == UINT64_MAX) target = start;
        if (decoder.Header().keyFrame) {
            keyStart = start;
            break;
        }
    }
    // Forward from the key frame, every frame of the channel decoded in order up to the target.
    reader.SetPosition(keyStart);
    bool first = true;
    for (;;) {
        const std::uint64_t before = reader.GetPosition();
        const std::uint32_t n = reader.ReadForward(frame.get());
        if (n == 0) {
            if (reader.GetPosition() != before) continue;
            return false;  // the recording ended early (it changed under us)
        }
        if (reader.IsAudio() || decoder.ParseFrame(frame.get(), n) == 0 || decoder.GetChannel() != wanted) continue;
        if (before > target) return false;
        if (first && (before != keyStart || !decoder.Header().keyFrame)) return false;
        const bool ok = decoder.DecodeFrame(frame.get(), n, work.get()) != 0;
        ++decoded;
        if (first && !ok) return false;  // a damaged key frame: nothing after it can be exact
        first = false;
        if (before != target) continue;
        if (!ok) return false;
        out.data = work.get();
        out.width = decoder.GetWidth();
        out.height = decoder.GetHeight();
        out.start = before;
        out.time = reader.BlockTime();
        return true;
    }
}

}  // namespace kestrel
