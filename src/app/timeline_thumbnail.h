// Small pictures of a channel at a time, for the timeline's pointer: the key
// frame at or before the time, decoded by itself from a reader of its own (the
// engine's is left alone), kept for the next look at the same key frame.
#pragma once

#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/video_decoder.h"
#include "recording/stream_source.h"
#include "recording/time_index.h"

namespace kestrel::app {

class TimelineThumbnails {
public:
    static constexpr int kWidth = 160;

    // The source the pictures come from (opened at the first picture asked for).
    void SetSource(const std::string& path, bool isDisk);
    void Close();
    // The picture of channel at time (null when the index has no key frame of it
    // there or the frame does not decode).
    QImage At(const TimeIndex& index, int channel, std::int64_t time);

private:
    QImage Decode(int formatIndex, int channel, std::uint64_t offset);

    std::string path_;
    bool disk_ = false;
    std::unique_ptr<StreamSource> source_;
    VideoDecoder decoder_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> picture_;
    std::vector<std::uint8_t> rgb_;
    std::map<std::pair<int, std::uint64_t>, QImage> kept_;
};

}  // namespace kestrel::app
