/*
 * Estimates the channel count of a recording by walking its start frame by frame and tallying
 * pictures per channel number. The source supplies blocks of data, the decoder parses their heads,
 * and CountedChannels then decides from the tallies which numbers are real. A path that cannot be
 * opened gives 0, the same as a recording without video.
 */
#include "export/channel_survey.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "recording/channel_rule.h"
#include "recording/frame_reader.h"
#include "recording/stream_source.h"

namespace kestrel {

int SurveyChannelCount(const std::string& path, int formatIndex, std::uint64_t maxBytes) {
    // Only files: opening a device could ask the user about it.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    StreamSource source;
    if (!source.Open(path, false)) return 0;
    source.SetFormatIndex(formatIndex);
    source.SetHeadsOnly(true);
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    std::array<std::uint64_t, kMaxChannels> frames{};
    const std::uint64_t size = source.GetSize();
    const std::uint64_t end = maxBytes < size ? maxBytes : size;
    // The limit is tested before each read, so the last one may run past end.
    while (source.GetPosition() < end) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(buffer.data());
        if (n == 0) {
            if (source.GetPosition() != before) continue;  // a damaged block passed over
            // Nothing was read and the position stood still, so step to the next block boundary or
            // the loop would never end. The mask needs a power of two: with blocks of 4096,
            // position 5000 rounds down to 4096 and moves on to 8192.
            const std::uint64_t next = (before & ~static_cast<std::uint64_t>(kBlockSize - 1)) + kBlockSize;
            if (next >= end) break;
            source.SetPosition(next);
            continue;
        }
        if (source.IsAudio() || decoder.ParseFrame(buffer.data(), n, source.Reader().StartCodes()) == 0) continue;
        // A dual picture carries two half-width channels, each one a pane of its own.
        const FrameHeader h = decoder.Header();
        // -1 marks a side without a picture, which the range check below drops.
        const int channels[2] = {h.dual ? (h.leftAbsent ? -1 : h.leftChannel) : decoder.GetChannel(),
                                 h.dual && !h.rightAbsent ? h.rightChannel : -1};
        for (const int ch : channels)
            if (ch >= 0 && ch < kMaxChannels) ++frames[static_cast<std::size_t>(ch)];
    }
    const std::uint32_t counted = CountedChannels(frames);
    int count = 0;
    // The highest set bit wins, gaps included: channels 0 and 3 give 4.
    for (int ch = 0; ch < kMaxChannels; ++ch)
        if ((counted >> ch) & 1u) count = ch + 1;
    return count;
}

}  // namespace kestrel
