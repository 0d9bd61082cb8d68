#include "recording/format_detection.h"

#include <algorithm>
#include <vector>

#include "decode/video_decoder.h"
#include "recording/frame_reader.h"
#include "recording/stream_source.h"

namespace kestrel {

namespace {

// How much of the recording is judged: enough frames for the times to advance,
// few enough that every command can afford it before it starts.
constexpr std::uint32_t kFramesJudged = 96;
constexpr std::uint64_t kBlocksJudged = 2048;  // 8 MiB
constexpr std::int64_t kWildForward = 31ll * 86400;
constexpr std::int64_t kWildBackward = 60;

// Bytes 0-3 are the start code; the header follows and the first segment right after it.
int FirstSegmentOffset(int index) {
    switch (index) {
        case KS_LARK: return 7;
        case KS_DOVE3: return 6;
        default: return 5;
    }
}

std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::int64_t Seconds(const DateTime& t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The first block valid under either header layout, from the start.
bool FindFirstValidBlock(StreamSource& source, std::uint64_t& start, std::uint64_t& searched) {
    std::vector<std::uint8_t> scratch(kBlockSize);
    std::uint8_t header[kBlockHeaderSize];
    const bool swap = source.Reader().ByteSwap();
    searched = 0;
    for (std::uint64_t offset = 0; offset < source.GetSize(); offset += kBlockSize) {
        const std::uint8_t* block = source.StoredBlock(offset, scratch.data());
        if (!block) break;
        ++searched;
        if (swap) SwapWords(block, header, kBlockHeaderSize);
        else std::copy(block, block + kBlockHeaderSize, header);
        if (CalendarHeaderValid(header) || TimestampHeaderValid(header)) {
            start = offset;
            return true;
        }
    }
    return false;
}

// Reads the start of the recording under one index, with a source of its own
// (a fresh reader: no assembly or scan window left from another index).
FormatFit Judge(const std::string& path, bool isDisk, VideoDecoder& decoder, int index, std::uint64_t start,
                std::vector<std::uint8_t>& buffer) {
    FormatFit fit;
    fit.index = index;
    StreamSource source;
    if (!source.Open(path, isDisk)) {
        fit.misfit = "cannot be read";
        return fit;
    }
    source.SetFormatIndex(index);
    decoder.SetFormat(index);
    FrameReader& reader = source.Reader();
    source.SetPosition(start);
    const std::uint64_t limit = std::min(source.GetSize(), start + kBlocksJudged * kBlockSize);
    bool haveTime = false;
    std::int64_t previous = 0;
    while (fit.frames < kFramesJudged && source.GetPosition() < limit) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(buffer.data());
        if (n == 0) {
            if (source.GetPosition() == before) break;  // the end, or a block that cannot be read
            continue;
        }
        if (source.IsAudio()) continue;
        ++fit.frames;
        if (decoder.ParseFrame(buffer.data(), n) == 0) continue;
        const FrameHeader header = decoder.Header();
        // Local recordings of the live stream keep the live frames' sequence
        // word behind the rewritten header, so their segments begin where the
        // live layout's do.
        const bool localRecording = index == KS_ROOK && header.segmentOffsets[0] == FirstSegmentOffset(KS_LARK);
        if (header.segmentOffsets[0] != FirstSegmentOffset(index) && !localRecording) continue;
        ++fit.parsed;
        const std::uint16_t mask = source.ChannelMask();
        if (mask != 0) {
            if ((mask >> header.channel) & 1u) ++fit.maskHits;
            else ++fit.maskMisses;
        }
        const std::int64_t now = Seconds(source.BlockTime());
        if (haveTime && now != previous) {
            ++fit.timeSteps;
            if (now < previous - kWildBackward || now > previous + kWildForward) ++fit.wildSteps;
        }
        if (!haveTime) fit.firstSeconds = fit.lastSeconds = now;
        fit.firstSeconds = std::min(fit.firstSeconds, now);
        fit.lastSeconds = std::max(fit.lastSeconds, now);
        previous = now;
        haveTime = true;
    }
    fit.blocks = (std::max(source.GetPosition(), start + 1) - start + kBlockSize - 1) / kBlockSize;
    fit.damaged = std::min(reader.Statistics().damagedBlocks, fit.blocks);

    if (fit.damaged >= fit.blocks) fit.misfit = "every block damaged";
    else if (fit.damaged * 2 > fit.blocks) fit.misfit = "most blocks damaged";
    else if (fit.parsed == 0) fit.misfit = "no frame parses";
    else if (fit.parsed * 2 < fit.frames) fit.misfit = "most frames do not parse";
    else if (fit.wildSteps * 2 > fit.timeSteps) fit.misfit = "its times jump by months or years from frame to frame";
    fit.fits = fit.misfit.empty();
    return fit;
}

}  // namespace

bool SameReading(int a, int b) {
    const auto group = [](int i) { return i == KS_DOVE || i == KS_DOVE2 ? static_cast<int>(KS_TERN) : i; };
    return group(a) == group(b);
}

FormatDetection DetectVideoFormat(const std::string& path, bool isDisk) {
    FormatDetection d;
    for (int i = 0; i < kVideoFormatCount; ++i) {
        d.fits[i].index = i;
        d.fits[i].misfit = "no valid block";
    }
    {
        StreamSource source;
        if (!source.Open(path, isDisk)) {
            for (FormatFit& f : d.fits) f.misfit = "cannot be read";
            return d;
        }
        if (!FindFirstValidBlock(source, d.start, d.searched)) return d;
    }
    d.anyValidBlock = true;

    VideoDecoder decoder;
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    for (int i = 0; i < kVideoFormatCount; ++i) {
        if (i == KS_DOVE || i == KS_DOVE2) {
            d.fits[i] = d.fits[KS_TERN];  // read exactly as index 1
            d.fits[i].index = i;
            continue;
        }
        d.fits[i] = Judge(path, isDisk, decoder, i, d.start, buffer);
    }
    // The channel masks tell the byte orders apart where the times cannot (a
    // recording of a single second); they count only when some fitting index
    // agrees with them, so a recorder that leaves them inconsistent still fits.
    const auto maskAgrees = [](const FormatFit& f) { return f.maskMisses <= f.maskHits; };
    bool anyAgrees = false;
    for (const FormatFit& f : d.fits) anyAgrees |= f.fits && maskAgrees(f);
    if (anyAgrees) {
        for (FormatFit& f : d.fits) {
            if (f.fits && !maskAgrees(f)) {
                f.fits = false;
                f.misfit = "its frames' channels are missing from the blocks' channel masks";
            }
        }
    }
    if (d.fits[kBuildVideoFormat].fits) {
        d.index = kBuildVideoFormat;
    } else {
        for (int i = 0; i < kVideoFormatCount && d.index < 0; ++i) {
            if (d.fits[i].fits) d.index = i;
        }
    }
    return d;
}

}  // namespace kestrel
