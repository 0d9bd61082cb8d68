// `kestrel info`: scans a whole recording forward and summarises what it holds.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "recording/recording_check.h"
#include "decode/format_table.h"
#include "decode/video_decoder.h"
#include "recording/block_time.h"
#include "recording/channel_rule.h"
#include "recording/stream_source.h"
#include "recording/time_index.h"
#include "recording/time_text.h"

namespace kestrel::cli {

namespace {

// Reads a recording once from front to back and reports what the pass met. RunInfo checks the
// arguments and the path, opens the source and fills the first fields of a Summary; Scan adds the
// counts, and a printer then only reads the result. Size, format index and the decode choice must
// be set before Scan, which depends on them. A time index builder watches the blocks during the
// same pass and supplies the times and gaps. Which channels count is decided after the last frame,
// since it takes the totals of all of them.
constexpr const char* kUsage = "kestrel info PATH [--json] [--decode] [--format-index N] [--disk] [--quiet]";

// The JSON part of this text has to follow the keys PrintJson writes.
constexpr const char* kHelp =
    "Scans the whole recording forward and reports its size, its damaged blocks, the video frames and\n"
    "key frames of every channel, the audio, and the first and last time recorded.\n"
    "\n"
    "  --json              print one JSON object instead of the summary\n"
    "  --decode            also decode every channel (each with its own picture) and count the\n"
    "                      frames that decode\n"
    "  --format-index N    video format index 0..6 (default: detected from the recording, 6 where\n"
    "                      several fit); 0 reads calendar block headers, 1..6 timestamp headers\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "\n"
    "PATH - (or /dev/stdin) reads standard input when it is a file or a disk (info - < FILE); a\n"
    "recording from a pipe is refused: save it to a file first.\n"
    "\n"
    "JSON fields: path, size (bytes), blocks (size / 4096 rounded up: a short last block counts),\n"
    "damaged_blocks (blocks met whose header fails its check, unwritten blocks, and blocks that\n"
    "cannot be read), format_index, format_detected (true when it was detected, not given), channels\n"
    "(channel 1..16, video_frames = frames the frame-header parse accepts, key_frames, width and\n"
    "height of the channel's last such frame, and with --decode decoded_frames), ignored_channels\n"
    "(channels left out because their frames are strays in damaged data: channel, video_frames,\n"
    "reason; fewer than 3 frames while another channel has 30 or more), audio (channel\n"
    "1..16, or null for the audio blocks of the calendar layout; units handed out and their bytes),\n"
    "first_time and last_time (\"YYYY-MM-DD HH:MM:SS\" on the recorder's clock: the earliest and\n"
    "latest time of a block with a valid header, in time order, not reading order; null when none),\n"
    "duration_s (seconds from first_time to last_time; null when none), frame_rate (channel, as\n"
    "text, to pictures per second at the recording's pace), audio_format (e.g. \"A-law, 16 kHz,\n"
    "mono\"; null without audio), gaps (list of from, to and seconds, in time order: no channel has\n"
    "footage for more than 5 seconds).\n"
    "The summary shows the same in words (\"left out\" names the ignored channels).\n"
    "Not a recording (no valid block header): exit status 1.\n";

// 33554432 bytes (32 MiB). Scan compares the whole size with it, so a smaller recording gets no
// progress display.
constexpr std::uint64_t kProgressFrom = 32ull << 20;
// One and a half bytes for each of 640 x 272 pixels: 174080 * 3 / 2 = 261120. Scan allocates this
// much per channel for DecodeFrame to write into, so it must not be smaller than a decoded
// picture.
constexpr std::size_t kPictureBytes = 640 * 272 * 3 / 2;

// What one channel adds up to. Width and height are overwritten by each accepted frame, so the
// last one stands. The picture is allocated only when a frame is to be decoded and lives as long
// as the Summary.
struct ChannelCount {
    std::uint64_t videoFrames = 0;
    std::uint64_t keyFrames = 0;
    std::uint64_t decodedFrames = 0;
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[]> picture;  // reference picture of --decode
};

// A unit is one audio result of ReadForward, and bytes is the sum of the sizes it returned.
struct AudioCount {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
};

// The length is stored beside the two times because it is taken from the clock seconds of the
// index before they become calendar times.
struct Gap {
    DateTime from;
    DateTime to;
    std::int64_t seconds = 0;
};

// Carries everything from the scan to the printers. The array is indexed by channel from 0, and
// the output adds 1.
struct Summary {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t damaged = 0;
    int formatIndex = 0;
    bool formatDetected = false;
    // Only the text output shows this; there it goes before detected and given.
    bool formatFitsNone = false;
    bool decode = false;
    std::array<ChannelCount, kMaxChannels> channels;
    std::map<int, AudioCount> audio;  // -1: calendar audio blocks
    // Set together with last or not at all, so the code tests only first before it reads either.
    std::optional<DateTime> first;
    std::optional<DateTime> last;
    std::vector<Gap> gaps;
    double pacedSeconds = 0;  // the time the video frames take at the recording's pace
    std::uint32_t counted = 0;  // the channels that count (stray frames in damaged data make none)
    std::uint32_t leftOut = 0;  // channels that had frames and were left out

    // One bit per channel, the lowest for CH1: a mask of 5 (binary 101) holds CH1 and CH3.
    bool Counted(int ch) const { return ((counted >> ch) & 1u) != 0; }
    bool LeftOut(int ch) const { return ((leftOut >> ch) & 1u) != 0; }
};

// "12.3 MiB" and the like: one decimal, the largest unit that keeps it at 1 or more.
std::string HumanSize(std::uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    // Below 1 KiB the exact number is given, so the division that follows starts at 1.0 or more.
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    // The limit keeps the index inside the four units, so very large sizes stay in TiB. 5242880
    // bytes start as 5120 KiB and become 5.0 MiB after one step.
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

// Describes the audio constants of the build; nothing here is read from the recording.
std::string AudioFormat() {
    // The two companded codings are matched by name first. What remains is split by order: up to
    // KS_SPCM8 is 8-bit, anything above it 16-bit.
    const char* coding = kBuildAudioFormat == KS_ALAW    ? "A-law"
                         : kBuildAudioFormat == KS_MLAW  ? "mu-law"
                         : kBuildAudioFormat <= KS_SPCM8 ? "8-bit PCM"
                                                         : "16-bit PCM";
    // Dividing by 1000.0 instead of 1000 keeps the fraction: a rate of 22050 gives 22.05.
    return std::string(coding) + ", " + FormatNumber(kBuildAudioRate / 1000.0) + " kHz, mono";
}

// Empty when no block had a time. The lower bound of 0 keeps a negative length out of the output.
std::optional<std::int64_t> DurationSeconds(const Summary& s) {
    if (!s.first) return std::nullopt;
    return std::max<std::int64_t>(0, ClockSeconds(*s.last) - ClockSeconds(*s.first));
}

// Pictures per second of a channel at the recording's pace.
double FrameRate(const Summary& s, const ChannelCount& c) {
    // The paced time is the sum over the frames of all channels, so each rate is a share of one
    // common time. With 100 frames on CH1, 50 on CH2 and 10 paced seconds, the rates are 10 and 5.
    // Without any paced time the rate is 0 and nothing is divided.
    return s.pacedSeconds > 0 ? static_cast<double>(c.videoFrames) / s.pacedSeconds : 0.0;
}

// Two decimals at most: "15", "7.5", "14.93".
std::string Rate(double r) { return FormatNumber(std::round(r * 100.0) / 100.0); }

// "1:02:03" or "2:03".
std::string Span(std::int64_t seconds) {
    char buf[48];
    // Hours are not split into days here: 90000 seconds give "25:00:00".
    if (seconds >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return buf;
}

std::string JsonTime(const std::optional<DateTime>& t) { return t ? JsonString(FormatDateTime(*t)) : "null"; }

// One flag serves all the lists in turn. It must be set again before each, or the list would begin
// with a comma.
void PrintJson(const Summary& s) {
    std::printf("{\n");
    std::printf("  \"path\": %s,\n", JsonString(s.path).c_str());
    std::printf("  \"size\": %llu,\n", static_cast<unsigned long long>(s.size));
    // Rounds up so that a short last block counts: 10000 bytes give (10000 + 4095) / 4096 = 3
    // blocks.
    std::printf("  \"blocks\": %llu,\n", static_cast<unsigned long long>((s.size + kBlockSize - 1) / kBlockSize));
    std::printf("  \"damaged_blocks\": %llu,\n", static_cast<unsigned long long>(s.damaged));
    std::printf("  \"format_index\": %d,\n", s.formatIndex);
    std::printf("  \"format_detected\": %s,\n", s.formatDetected ? "true" : "false");
    std::printf("  \"channels\": [");
    bool firstItem = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const ChannelCount& c = s.channels[ch];
        // A channel passed over here is either listed under ignored_channels or, if it had no
        // frames, not at all.
        if (!s.Counted(ch)) continue;
        std::printf("%s\n    {\"channel\": %d, \"video_frames\": %llu, \"key_frames\": %llu, \"width\": %d, "
                    "\"height\": %d",
                    firstItem ? "" : ",", ch + 1, static_cast<unsigned long long>(c.videoFrames),
                    static_cast<unsigned long long>(c.keyFrames), c.width, c.height);
        // Written only with --decode, so a missing field means not decoded, while 0 means that no
        // frame decoded.
        if (s.decode) std::printf(", \"decoded_frames\": %llu", static_cast<unsigned long long>(c.decodedFrames));
        std::printf("}");
        firstItem = false;
    }
    std::printf("%s],\n", firstItem ? "" : "\n  ");
    std::printf("  \"ignored_channels\": [");
    firstItem = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (!s.LeftOut(ch)) continue;
        std::printf("%s\n    {\"channel\": %d, \"video_frames\": %llu, \"reason\": \"stray frames in damaged data\"}",
                    firstItem ? "" : ",", ch + 1, static_cast<unsigned long long>(s.channels[ch].videoFrames));
        firstItem = false;
    }
    std::printf("%s],\n", firstItem ? "" : "\n  ");
    std::printf("  \"audio\": [");
    firstItem = true;
    // The map is sorted by key, so the entry for -1 comes before the numbered channels.
    for (const auto& [ch, a] : s.audio) {
        const std::string channel = ch < 0 ? "null" : std::to_string(ch + 1);
        std::printf("%s\n    {\"channel\": %s, \"units\": %llu, \"bytes\": %llu}", firstItem ? "" : ",",
                    channel.c_str(), static_cast<unsigned long long>(a.units),
                    static_cast<unsigned long long>(a.bytes));
        firstItem = false;
    }
    std::printf("%s],\n", firstItem ? "" : "\n  ");
    std::printf("  \"first_time\": %s,\n", JsonTime(s.first).c_str());
    std::printf("  \"last_time\": %s,\n", JsonTime(s.last).c_str());
    const auto duration = DurationSeconds(s);
    // The temporary string lives until the whole printf statement ends, so its c_str() stays valid
    // for the call.
    std::printf("  \"duration_s\": %s,\n", duration ? std::to_string(*duration).c_str() : "null");
    std::printf("  \"frame_rate\": {");
    firstItem = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const ChannelCount& c = s.channels[ch];
        if (!s.Counted(ch)) continue;
        std::printf("%s\"%d\": %s", firstItem ? "" : ", ", ch + 1, Rate(FrameRate(s, c)).c_str());
        firstItem = false;
    }
    std::printf("},\n");
    // The format is a constant of the build, so it is held back when there was no audio for it to
    // describe.
    std::printf("  \"audio_format\": %s,\n", s.audio.empty() ? "null" : JsonString(AudioFormat()).c_str());
    std::printf("  \"gaps\": [");
    firstItem = true;
    for (const Gap& g : s.gaps) {
        std::printf("%s\n    {\"from\": %s, \"to\": %s, \"seconds\": %lld}", firstItem ? "" : ",",
                    JsonString(FormatDateTime(g.from)).c_str(), JsonString(FormatDateTime(g.to)).c_str(),
                    static_cast<long long>(g.seconds));
        firstItem = false;
    }
    // Ends the last field, hence no comma after the bracket.
    std::printf("%s]\n", firstItem ? "" : "\n  ");
    std::printf("}\n");
}

// The same Summary in words. Items that do not apply are left out or shown as none.
void PrintText(const Summary& s) {
    const unsigned long long blocks = (s.size + kBlockSize - 1) / kBlockSize;
    std::printf("%s\n", s.path.c_str());
    std::printf("  size          %s (%llu bytes), %llu blocks, %llu damaged\n", HumanSize(s.size).c_str(),
                static_cast<unsigned long long>(s.size), blocks, static_cast<unsigned long long>(s.damaged));
    std::printf("  format index  %d (%s)\n", s.formatIndex,
                s.formatFitsNone ? "fits no index" : s.formatDetected ? "detected" : "given");
    if (s.first) {
        std::printf("  time          %s .. %s\n", FormatDateTime(*s.first).c_str(), FormatDateTime(*s.last).c_str());
        // The duration has a value here, because it is empty only when first is.
        std::printf("  duration      %s\n", Span(*DurationSeconds(s)).c_str());
        for (const Gap& g : s.gaps) {
            std::printf("  gap           %s .. %s (%s without blocks)\n", FormatDateTime(g.from).c_str(),
                        FormatDateTime(g.to).c_str(), Span(g.seconds).c_str());
        }
    } else {
        std::printf("  time          none\n");
    }
    bool any = false;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const ChannelCount& c = s.channels[ch];
        if (!s.Counted(ch)) continue;
        any = true;
        std::printf("  CH%-2d          %llu video frames, %llu key, %dx%d, %s frames/s", ch + 1,
                    static_cast<unsigned long long>(c.videoFrames), static_cast<unsigned long long>(c.keyFrames),
                    c.width, c.height, Rate(FrameRate(s, c)).c_str());
        if (s.decode) std::printf(", %llu decoded", static_cast<unsigned long long>(c.decodedFrames));
        std::printf("\n");
    }
    if (!any) std::printf("  video         none\n");
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (s.LeftOut(ch)) std::printf("  left out      %s\n", LeftOutText(ch, s.channels[ch].videoFrames).c_str());
    }
    for (const auto& [ch, a] : s.audio) {
        if (ch < 0) {
            std::printf("  audio blocks  %llu units, %s\n", static_cast<unsigned long long>(a.units),
                        HumanSize(a.bytes).c_str());
        } else {
            std::printf("  audio CH%-2d    %llu units, %s\n", ch + 1, static_cast<unsigned long long>(a.units),
                        HumanSize(a.bytes).c_str());
        }
    }
    // Printed once for the whole recording, as the same format applies to every audio entry.
    if (!s.audio.empty()) std::printf("  audio format  %s\n", AudioFormat().c_str());
    if (s.audio.empty()) std::printf("  audio         none\n");
}

// Reads to the end and fills the counts, times and gaps of s. The source must be open and set to
// the same format index as s, because the decoder here is set from s.
void Scan(StreamSource& source, Summary& s) {
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    VideoDecoder decoder;
    decoder.SetFormat(s.formatIndex);
    // In this layout audio is not assigned to a channel; all of it is counted under the key -1.
    const bool calendar = s.formatIndex == KS_WREN;
    std::optional<Progress> progress;
    if (s.size >= kProgressFrom) progress.emplace("Scanning");
    std::uint64_t unreadable = 0;
    unsigned sinceUpdate = 0;
    // Times, gaps and damage in time order come from the time index the same pass builds.
    TimeIndexBuilder timeline(s.formatIndex);
    source.Reader().SetBlockObserver(&timeline);
    // Counting needs only each frame's head and the start codes the reader met on the way.
    source.SetHeadsOnly(!s.decode);
    if (!s.decode) source.ReadAheadOnce();
    // The map entry of each audio channel (-1: calendar audio blocks), found once.
    std::array<AudioCount*, kMaxChannels + 1> audioSlots{};

    for (;;) {
        // Kept for two uses: to see whether a read without data moved on, and as the start of a
        // frame in the index.
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(buffer.data());
        // Updates the display on every 512th read only, so drawing it does not slow down the loop.
        if (progress && ++sinceUpdate >= 512) {
            sinceUpdate = 0;
            progress->Update(static_cast<double>(source.GetPosition()) / static_cast<double>(s.size));
        }
        if (n == 0) {
            if (source.GetPosition() != before) continue;  // a damaged block passed over
            // No progress: the end, or a block that cannot be read, which is passed over.
            const std::uint64_t next = (before & ~static_cast<std::uint64_t>(kBlockSize - 1)) + kBlockSize;
            // From position 10000 the block begins at 8192 and the next at 12288. If the size is
            // 12288 or less the scan is over; otherwise the block is counted and stepped over.
            if (next >= s.size) break;
            ++unreadable;
            // The builder is given the start of the block, rounded down in the same way, so the
            // index can take account of it.
            timeline.Unreadable(before & ~static_cast<std::uint64_t>(kBlockSize - 1));
            // Without this step the next read would start at the same place and the loop would not
            // end.
            source.SetPosition(next);
            continue;
        }
        if (source.IsAudio()) {
            const int channel = calendar ? -1 : source.Channel();
            // Shifts by one so that -1 uses slot 0 and CH1 slot 1. A channel outside the array
            // gets no slot and is looked up in the map each time.
            const auto k = static_cast<std::size_t>(channel + 1);
            AudioCount* slot = nullptr;
            if (k < audioSlots.size()) {
                // The stored pointer stays valid because std::map does not move its elements when
                // others are added.
                if (audioSlots[k] == nullptr) audioSlots[k] = &s.audio[channel];
                slot = audioSlots[k];
            }
            AudioCount& a = slot != nullptr ? *slot : s.audio[channel];
            ++a.units;
            a.bytes += n;
            continue;
        }
        // Must come before the channel, size and key frame are asked for, as they describe the
        // frame just parsed. A result of 0 means the frame was refused, and it is counted nowhere.
        if (decoder.ParseFrame(buffer.data(), n, source.Reader().StartCodes()) == 0) continue;
        const int ch = decoder.GetChannel();
        // The channel is about to index an array of kMaxChannels entries.
        if (ch < 0 || ch >= kMaxChannels) continue;
        ChannelCount& c = s.channels[ch];
        ++c.videoFrames;
        if (decoder.Header().keyFrame) ++c.keyFrames;
        // Gives the index the bytes from where this read began to where it stopped, so it has to
        // happen before the next read moves the position.
        timeline.VideoFrame(ch, decoder.Header().keyFrame != 0, before, source.GetPosition());
        c.width = decoder.GetWidth();
        c.height = decoder.GetHeight();
        // The interval is divided by 1e6 to give seconds, and a pacing of 0 counts it once. An
        // interval of 40000 adds 0.04 s at pacing 0 and 0.08 s at pacing 1.
        s.pacedSeconds += (source.Pacing() + 1) * FrameIntervalFor(s.formatIndex, c.height) / 1e6;
        if (s.decode) {
            // The trailing () sets the buffer to zero, so the first frame starts from a defined
            // picture. Each channel keeps its own, because frames of different channels come
            // interleaved and would otherwise overwrite each other's reference.
            if (!c.picture) c.picture.reset(new std::uint8_t[kPictureBytes]());
            if (decoder.DecodeFrame(buffer.data(), n, c.picture.get()) == 1) ++c.decodedFrames;
        }
    }
    if (progress) progress->Done();
    std::array<std::uint64_t, kMaxChannels> frames{};
    // Only the final totals can tell stray frames from a real channel, since the rule weighs one
    // channel against the others.
    for (int ch = 0; ch < kMaxChannels; ++ch) frames[ch] = s.channels[ch].videoFrames;
    s.counted = CountedChannels(frames);
    s.leftOut = LeftOutChannels(frames);
    const ReadStatistics& stats = source.Reader().Statistics();
    // The reader's own count lacks the blocks this loop had to step over, so they are added.
    s.damaged = stats.damagedBlocks + unreadable;
    // The builder is a local object, and the source outlives it. The reader must not keep a
    // pointer to it after this function.
    source.Reader().SetBlockObserver(nullptr);
    TimeIndex ix;
    timeline.Finish(s.size, source.GetPosition(), true, &ix);
    // Without a time both stay empty, which the printers show as null or none.
    if (ix.haveTime) {
        s.first = ClockDateTime(ix.earliest);
        s.last = ClockDateTime(ix.latest);
    }
    for (const IndexGap& g : ix.gaps) s.gaps.push_back({ClockDateTime(g.from), ClockDateTime(g.to), g.to - g.from});
}

// Returns the exit status. The cheap checks come before the source is opened, and nothing is
// printed to standard output until the scan has finished.
int RunInfo(const std::vector<std::string>& argv) {
    Args args(argv, {"format-index"}, {"json", "decode", "disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("info", args.error(), kUsage);
    const auto format = args.integer("format-index", 0, 6);
    // Reading the number can record an error of its own, so the state is asked for again.
    if (!args.ok()) return UsageError("info", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("info", "expects one PATH", kUsage);

    Summary s;
    s.path = args.positional()[0];
    // "-" is standard input: a file or disk given with < is read; a pipe is refused, saying why.
    if (s.path == "-") s.path = "/dev/stdin";
    s.decode = args.has("decode");

    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(s.path, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    // Comes before the format is chosen, so data that is no recording ends here with its own
    // message.
    if (auto problem = NotARecording(s.path, disk)) return Fail(*problem);
    const FormatChoice choice = ChooseFormatIndex("info", s.path, disk, format);
    s.formatIndex = choice.index;
    s.formatDetected = choice.detected;
    s.formatFitsNone = choice.fitsNone;

    std::string shown;
    // Collects what opening the source would have shown, so that a failure is told in one line
    // with the path. Only the last message is kept.
    MessageHandler previous = SetMessageHandler([&shown](const std::string& text) { shown = text; });
    StreamSource source;
    const bool opened = source.Open(s.path, disk);
    // Put back before the result is looked at, so both outcomes leave the former handler in place
    // and nothing refers to the local string later.
    SetMessageHandler(previous);
    if (!opened) {
        if (!shown.empty()) return Fail(s.path + ": cannot determine its size (" + shown + ")");
        return Fail(s.path + ": " + std::strerror(source.OpenErrno()));
    }
    s.size = source.GetSize();
    // An empty input is refused here, so Scan always has at least one byte to read.
    if (s.size == 0) return Fail(s.path + ": is empty");
    // The source and the decoder in Scan must agree on the layout, so both take it from the same
    // field.
    source.SetFormatIndex(s.formatIndex);
    Scan(source, s);

    if (args.has("json")) PrintJson(s);
    else PrintText(s);
    return FinishOutput();
}

}  // namespace

KESTREL_COMMAND("info", "scan a recording and summarise its channels, audio and times", RunInfo);

}  // namespace kestrel::cli
