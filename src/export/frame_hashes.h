// The pictures of a recording's channels as its forward decode gives them
// (the same pictures `kestrel frames --yuv` writes), and their ffmpeg
// "framemd5" text: what lets anyone recompute a package's frame hashes with
// ffmpeg alone (-f rawvideo -pix_fmt yuv420p -s WxH -i PICTURES -f framemd5 -).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/types.h"

namespace kestrel {

// The header lines of a framemd5 list of w x h planar 4:2:0 pictures, as
// ffmpeg writes them for raw pictures read at its default rate (1/25).
std::string FrameMd5Header(int w, int h);
// One line of the list: picture `index` (from 0) of `bytes` bytes and its MD5 (hex).
std::string FrameMd5Line(std::int64_t index, std::size_t bytes, const std::string& md5Hex);

// One decoded picture of a channel (0..15), handed out in reading order.
struct ChannelPicture {
    int channel = 0;
    std::int64_t index = 0;  // among the channel's pictures handed out, from 0
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    DateTime time;  // the block time of the frame
};

// Decodes the channels of mask (bit n: channel n) of a recording forward, in
// reading order, each delta frame on its channel's previous picture (all zero
// before its first), and hands out every picture after a successful decode,
// leaving out pictures of another size than the channel's first (they would
// shift a raw picture stream). False when the recording cannot be opened or
// `stop` was set.
bool ForwardPictures(const std::string& path, bool disk, int formatIndex, std::uint32_t mask,
                     const std::function<bool(const ChannelPicture&)>& visit, const std::atomic<bool>* stop = nullptr);

// The same pictures of one channel in pieces that can be decoded at the same
// time: the MD5 (hex) of each picture whose frame begins in [from, to), as
// ForwardPictures gives them, in order. A piece that does not begin at 0
// begins at the channel's first key frame in it that decodes; a piece goes
// on past `to` up to the channel's first key frame there that decodes, so
// the pieces of a recording, joined in order, are its whole list. width and
// height: the size of the channel's first picture (others are left out).
bool ChannelPictureHashes(const std::string& path, bool disk, int formatIndex, int channel, int width, int height,
                          std::uint64_t from, std::uint64_t to, std::vector<std::string>* md5s,
                          const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
