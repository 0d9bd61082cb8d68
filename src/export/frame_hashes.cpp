/*
 * Decodes a recording from front to back and hands its pictures to a callback, or returns the MD5
 * of each picture of one channel within a byte range; two helpers format such hashes as a frame
 * checksum text. Each pass has its own source, decoder and picture buffers, so pieces of one
 * recording can be hashed at the same time. Pieces meet at key frames, and their lists joined in
 * order follow the recording.
 */
#include "export/frame_hashes.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "decode/video_decoder.h"
#include "export/digest.h"
#include "export/av_library.h"
#include "recording/stream_source.h"

namespace kestrel {

namespace {
// A source's reader reads the time zone (tzset) when it is built; pieces decoded
// at the same time build theirs one after another.
std::unique_ptr<StreamSource> MakeSource() {
    // Shared by all callers, and held only while the source is built; reading and decoding go on
    // without it.
    static std::mutex making;
    std::lock_guard<std::mutex> lock(making);
    return std::make_unique<StreamSource>();
}
}  // namespace

std::string FrameMd5Header(int w, int h) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: %s\n#tb 0: 1/25\n"
                  "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n#sar 0: 0/1\n"
                  "#stream#, dts,        pts, duration,     size, hash\n",
                  LIBAVFORMAT_IDENT, w, h);
    return text;
}

// The index serves as both dts and pts and the duration is one tick, so the times count pictures
// and do not follow the recorder's clock: index 7 gives 0, 7, 7, 1 before the byte count.
std::string FrameMd5Line(std::int64_t index, std::size_t bytes, const std::string& md5Hex) {
    char text[160];
    std::snprintf(text, sizeof text, "0, %10" PRId64 ", %10" PRId64 ", %8d, %8zu, %s\n", index, index, 1, bytes,
                  md5Hex.c_str());
    return text;
}

// Returns false when the source cannot be opened, when stopped, or when visit returns false. The
// data handed to visit is the buffer the channel's next frame is decoded into, so a visitor must
// copy what it wants to keep and leave the bytes unchanged.
bool ForwardPictures(const std::string& path, bool disk, int formatIndex, std::uint32_t mask,
                     const std::function<bool(const ChannelPicture&)>& visit, const std::atomic<bool>* stop) {
    constexpr int kMaxW = 640;
    constexpr int kMaxH = 272;
    const std::unique_ptr<StreamSource> made = MakeSource();
    StreamSource& source = *made;
    if (!source.Open(path, disk)) return false;
    source.SetFormatIndex(formatIndex);
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    // Each channel's reference picture, and the size of its first picture.
    std::vector<std::vector<std::uint8_t>> pictures(kMaxChannels);
    std::int64_t count[kMaxChannels] = {};
    int width[kMaxChannels] = {};
    int height[kMaxChannels] = {};
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(frame.data());
        if (n == 0) {
            if (source.GetPosition() == before) break;  // the end (or a read error)
            continue;                                   // a damaged block passed over
        }
        if (source.IsAudio()) continue;
        if (decoder.ParseFrame(frame.data(), n) == 0) continue;
        const int ch = decoder.GetChannel();
        // The range is tested first, since the channel is then used as a shift count and an array
        // index.
        if (ch < 0 || ch >= kMaxChannels || !((mask >> ch) & 1u)) continue;
        std::vector<std::uint8_t>& picture = pictures[ch];
        // Allocated at the channel's first frame and kept between frames, because later frames
        // build on the picture before them.
        if (picture.empty()) picture.assign(kMaxW * kMaxH * 3 / 2, 0);
        if (decoder.DecodeFrame(frame.data(), n, picture.data()) == 0) continue;
        const int w = decoder.GetWidth();
        const int h = decoder.GetHeight();
        // The channel's first decoded picture fixes its size. One of another size is dropped after
        // decoding and takes no index, so the indexes a visitor sees have no gaps.
        if (count[ch] > 0 && (w != width[ch] || h != height[ch])) continue;
        width[ch] = w;
        height[ch] = h;
        ChannelPicture out;
        out.channel = ch;
        out.index = count[ch]++;
        out.data = picture.data();
        out.width = w;
        out.height = h;
        out.time = source.BlockTime();
        if (!visit(out)) return false;
    }
    return true;
}

// Appends to md5s without clearing it, and a stopped pass leaves the hashes made so far. With
// pieces split at offset 1000 and key frames at 900 and 1200, the first piece runs on up to the
// frame at 1200 and the second begins with it.
bool ChannelPictureHashes(const std::string& path, bool disk, int formatIndex, int channel, int width, int height,
                          std::uint64_t from, std::uint64_t to, std::vector<std::string>* md5s,
                          const std::atomic<bool>* stop) {
    const std::unique_ptr<StreamSource> made = MakeSource();
    StreamSource& source = *made;
    if (!source.Open(path, disk)) return false;
    source.SetFormatIndex(formatIndex);
    if (from > 0 && !source.SetPosition(from)) return false;
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    std::vector<std::uint8_t> picture(640 * 272 * 3 / 2, 0);
    Digest md5("md5");
    bool started = from == 0;  // the first piece decodes from the all-zero picture, as a forward read does
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(frame.data());
        if (n == 0) {
            if (source.GetPosition() == before) break;
            continue;
        }
        if (source.IsAudio()) continue;
        if (decoder.ParseFrame(frame.data(), n) == 0 || decoder.GetChannel() != channel) continue;
        const bool key = decoder.Header().keyFrame != 0;
        // Judged by where the read began, so a frame that starts exactly at `to` is already past
        // the range.
        const bool past = before >= to;
        if (!started && !key) continue;
        // This comes before the key frame test below: a key frame that fails to decode neither
        // ends this piece nor starts the next, so both agree on where they meet.
        if (decoder.DecodeFrame(frame.data(), n, picture.data()) == 0) continue;
        // A key frame that decodes is the same picture whatever came before it: the next piece starts there.
        if (past && key) break;
        started = true;
        if (decoder.GetWidth() != width || decoder.GetHeight() != height) continue;
        // Covers the picture alone, not the whole buffer: 352 x 240 gives 126720 bytes.
        md5.Update(picture.data(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2);
        md5s->push_back(md5.FinishHex());
    }
    return true;
}

}  // namespace kestrel
