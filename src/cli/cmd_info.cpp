// `kestrel info`: scans a whole recording forward and summarises what it holds.
#include <array>
#include <cerrno>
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
#include "decode/video_decoder.h"
#include "recording/block_time.h"
#include "recording/stream_source.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage = "kestrel info PATH [--json] [--decode] [--format-index N] [--disk]";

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
    "JSON fields: path, size (bytes), blocks (size / 4096 rounded up: a short last block counts),\n"
    "damaged_blocks (blocks met whose header fails its check, unwritten blocks, and blocks that\n"
    "cannot be read), format_index, format_detected (true when it was detected, not given), channels\n"
    "(channel 1..16, video_frames = frames the frame-header parse accepts, key_frames, width and\n"
    "height of the channel's last such frame, and with --decode decoded_frames), audio (channel\n"
    "1..16, or null for the audio blocks of the calendar layout; units handed out and their bytes),\n"
    "first_time and last_time (\"YYYY-MM-DD HH:MM:SS\", the local time of the first and last block\n"
    "with a valid header and a displayable date; null when none).\n";

constexpr std::uint64_t kProgressFrom = 32ull << 20;
constexpr std::size_t kPictureBytes = 640 * 272 * 3 / 2;

struct ChannelCount {
    std::uint64_t videoFrames = 0;
    std::uint64_t keyFrames = 0;
    std::uint64_t decodedFrames = 0;
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[]> picture;  // reference picture of --decode
};

struct AudioCount {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
};

struct Summary {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t damaged = 0;
    int formatIndex = 0;
    bool formatDetected = false;
    bool formatFitsNone = false;
    bool decode = false;
    std::array<ChannelCount, kMaxChannels> channels;
    std::map<int, AudioCount> audio;  // -1: calendar audio blocks
    std::optional<DateTime> first;
    std::optional<DateTime> last;
};

std::string JsonTime(const std::optional<DateTime>& t) { return t ? JsonString(FormatDateTime(*t)) : "null"; }

void PrintJson(const Summary& s) {
    std::printf("{\n");
    std::printf("  \"path\": %s,\n", JsonString(s.path).c_str());
    std::printf("  \"size\": %llu,\n", static_cast<unsigned long long>(s.size));
    std::printf("  \"blocks\": %llu,\n", static_cast<unsigned long long>((s.size + kBlockSize - 1) / kBlockSize));
    std::printf("  \"damaged_blocks\": %llu,\n", static_cast<unsigned long long>(s.damaged));
    std::printf("  \"format_index\": %d,\n", s.formatIndex);
    std::printf("  \"format_detected\": %s,\n", s.formatDetected ? "true" : "false");
    std::printf("  \"channels\": [");
    bool firstItem = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const ChannelCount& c = s.channels[ch];
        if (c.videoFrames == 0) continue;
        std::printf("%s\n    {\"channel\": %d, \"video_frames\": %llu, \"key_frames\": %llu, \"width\": %d, "
                    "\"height\": %d",
                    firstItem ? "" : ",", ch + 1, static_cast<unsigned long long>(c.videoFrames),
                    static_cast<unsigned long long>(c.keyFrames), c.width, c.height);
        if (s.decode) std::printf(", \"decoded_frames\": %llu", static_cast<unsigned long long>(c.decodedFrames));
        std::printf("}");
        firstItem = false;
    }
    std::printf("%s],\n", firstItem ? "" : "\n  ");
    std::printf("  \"audio\": [");
    firstItem = true;
    for (const auto& [ch, a] : s.audio) {
        const std::string channel = ch < 0 ? "null" : std::to_string(ch + 1);
        std::printf("%s\n    {\"channel\": %s, \"units\": %llu, \"bytes\": %llu}", firstItem ? "" : ",",
                    channel.c_str(), static_cast<unsigned long long>(a.units),
                    static_cast<unsigned long long>(a.bytes));
        firstItem = false;
    }
    std::printf("%s],\n", firstItem ? "" : "\n  ");
    std::printf("  \"first_time\": %s,\n", JsonTime(s.first).c_str());
    std::printf("  \"last_time\": %s\n", JsonTime(s.last).c_str());
    std::printf("}\n");
}

void PrintText(const Summary& s) {
    const unsigned long long blocks = (s.size + kBlockSize - 1) / kBlockSize;
    std::printf("%s\n", s.path.c_str());
    std::printf("  size          %llu bytes, %llu blocks, %llu damaged\n", static_cast<unsigned long long>(s.size),
                blocks, static_cast<unsigned long long>(s.damaged));
    std::printf("  format index  %d (%s)\n", s.formatIndex,
                s.formatFitsNone ? "fits no index" : s.formatDetected ? "detected" : "given");
    if (s.first) {
        std::printf("  time          %s .. %s\n", FormatDateTime(*s.first).c_str(), FormatDateTime(*s.last).c_str());
    } else {
        std::printf("  time          none\n");
    }
    bool any = false;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const ChannelCount& c = s.channels[ch];
        if (c.videoFrames == 0) continue;
        any = true;
        std::printf("  CH%-2d          %llu video frames, %llu key, %dx%d", ch + 1,
                    static_cast<unsigned long long>(c.videoFrames), static_cast<unsigned long long>(c.keyFrames),
                    c.width, c.height);
        if (s.decode) std::printf(", %llu decoded", static_cast<unsigned long long>(c.decodedFrames));
        std::printf("\n");
    }
    if (!any) std::printf("  video         none\n");
    for (const auto& [ch, a] : s.audio) {
        if (ch < 0) {
            std::printf("  audio blocks  %llu units, %llu bytes\n", static_cast<unsigned long long>(a.units),
                        static_cast<unsigned long long>(a.bytes));
        } else {
            std::printf("  audio CH%-2d    %llu units, %llu bytes\n", ch + 1, static_cast<unsigned long long>(a.units),
                        static_cast<unsigned long long>(a.bytes));
        }
    }
    if (s.audio.empty()) std::printf("  audio         none\n");
}

void Scan(StreamSource& source, Summary& s) {
    std::vector<std::uint8_t> buffer(kFrameBufferSize, 0);
    VideoDecoder decoder;
    decoder.SetFormat(s.formatIndex);
    const bool calendar = s.formatIndex == KS_WREN;
    std::optional<Progress> progress;
    if (s.size >= kProgressFrom) progress.emplace("Scanning");
    std::uint64_t unreadable = 0;
    unsigned sinceUpdate = 0;
    // Counting needs only each frame's head and the start codes the reader met on the way.
    source.SetHeadsOnly(!s.decode);
    if (!s.decode) source.ReadAheadOnce();
    // The map entry of each audio channel (-1: calendar audio blocks), found once.
    std::array<AudioCount*, kMaxChannels + 1> audioSlots{};

    for (;;) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(buffer.data());
        if (progress && ++sinceUpdate >= 512) {
            sinceUpdate = 0;
            progress->Update(static_cast<double>(source.GetPosition()) / static_cast<double>(s.size));
        }
        if (n == 0) {
            if (source.GetPosition() != before) continue;  // a damaged block passed over
            // No progress: the end, or a block that cannot be read, which is passed over.
            const std::uint64_t next = (before & ~static_cast<std::uint64_t>(kBlockSize - 1)) + kBlockSize;
            if (next >= s.size) break;
            ++unreadable;
            source.SetPosition(next);
            continue;
        }
        if (source.IsAudio()) {
            const int channel = calendar ? -1 : source.Channel();
            const auto k = static_cast<std::size_t>(channel + 1);
            AudioCount* slot = nullptr;
            if (k < audioSlots.size()) {
                if (audioSlots[k] == nullptr) audioSlots[k] = &s.audio[channel];
                slot = audioSlots[k];
            }
            AudioCount& a = slot != nullptr ? *slot : s.audio[channel];
            ++a.units;
            a.bytes += n;
            continue;
        }
        if (decoder.ParseFrame(buffer.data(), n, source.Reader().StartCodes()) == 0) continue;
        const int ch = decoder.GetChannel();
        if (ch < 0 || ch >= kMaxChannels) continue;
        ChannelCount& c = s.channels[ch];
        ++c.videoFrames;
        if (decoder.Header().keyFrame) ++c.keyFrames;
        c.width = decoder.GetWidth();
        c.height = decoder.GetHeight();
        if (s.decode) {
            if (!c.picture) c.picture.reset(new std::uint8_t[kPictureBytes]());
            if (decoder.DecodeFrame(buffer.data(), n, c.picture.get()) == 1) ++c.decodedFrames;
        }
    }
    if (progress) {
        progress->Update(1.0);
        progress->Finish();
    }
    const ReadStatistics& stats = source.Reader().Statistics();
    s.damaged = stats.damagedBlocks + unreadable;
    if (stats.haveTime) {
        s.first = stats.firstTime;
        s.last = stats.lastTime;
    }
}

int RunInfo(const std::vector<std::string>& argv) {
    Args args(argv, {"format-index"}, {"json", "decode", "disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (!args.ok()) return UsageError("info", args.error(), kUsage);
    const auto format = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("info", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("info", "expects one PATH", kUsage);

    Summary s;
    s.path = args.positional()[0];
    s.decode = args.has("decode");

    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(s.path, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    const FormatChoice choice = ChooseFormatIndex("info", s.path, disk, format);
    s.formatIndex = choice.index;
    s.formatDetected = choice.detected;
    s.formatFitsNone = choice.fitsNone;

    std::string shown;
    MessageHandler previous = SetMessageHandler([&shown](const std::string& text) { shown = text; });
    StreamSource source;
    const bool opened = source.Open(s.path, disk);
    SetMessageHandler(previous);
    if (!opened) {
        if (!shown.empty()) return Fail(shown + ": cannot determine the size of " + s.path);
        return Fail("cannot open " + s.path + ": " + std::strerror(source.OpenErrno()));
    }
    s.size = source.GetSize();
    if (s.size == 0) return Fail(s.path + " is empty");
    source.SetFormatIndex(s.formatIndex);
    Scan(source, s);

    if (args.has("json")) PrintJson(s);
    else PrintText(s);
    return std::fflush(stdout) == 0 ? kExitOk : Fail("cannot write the output");
}

}  // namespace

KESTREL_COMMAND("info", "scan a recording and summarise its channels, audio and times", RunInfo);

}  // namespace kestrel::cli
