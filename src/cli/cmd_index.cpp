// `kestrel index`: the time index of a recording or disk (built, or loaded from the
// user's cache) as a timeline: first and last time, each channel's stretches, the gaps.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "recording/recording_check.h"
#include "recording/stream_source.h"
#include "recording/time_index.h"

namespace kestrel::cli {

namespace {

// Turns a command line into a time index and prints it, as JSON or as text for a reader. The
// arguments are checked first, then the path, then whether the data is a recording, and only after
// that is the format index chosen and the index loaded or built. The index is complete before a
// printer sees it, and the printers only read it. A failure on the way ends the command with one
// message before any timeline is printed. Channels are counted from 0 in the index and from 1 in
// the output.
constexpr const char* kUsage = "kestrel index PATH [--json] [--rebuild] [--format-index N] [--disk] [--quiet]";

// The JSON part of this text describes the keys PrintJson writes, so a key changed there has to be
// changed here as well.
constexpr const char* kHelp =
    "Builds the time index of a recording or disk in one pass over its blocks, or loads it from\n"
    "the cache ($XDG_CACHE_HOME/kestrel, else ~/.cache/kestrel; never an entry of a changed or\n"
    "other source; a recording that has grown is indexed on from where its entry ended), and\n"
    "prints the timeline in time order: a ring that has gone round reads from its oldest footage.\n"
    "\n"
    "  --json              print one JSON object instead of the timeline\n"
    "  --rebuild           build it anew, whatever the cache holds\n"
    "  --format-index N    video format index 0..6 (default: detected from the recording)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "\n"
    "Times are the recorder's clock as the blocks carry it (\"YYYY-MM-DD HH:MM:SS\"), the same\n"
    "whatever the machine's time zone.\n"
    "JSON fields: path, size (bytes), format_index, earliest and latest (the first and last time in\n"
    "time order; null when no block has one), duration_s (latest - earliest), channels (object from\n"
    "the channel number as text, \"1\"..\"16\", to {\"stretches\": [{from, to, frames, first_byte,\n"
    "end_byte}, ...]} in time order; a stretch ends where its channel has no footage for more than\n"
    "5 seconds; end_byte below first_byte: it runs on across the end of the ring), key_frames (channel\n"
    "as text to its count), gaps (list of from, to and seconds: no channel has footage for more than\n"
    "5 seconds), damaged (list of from_byte, to_byte and unwritten: stretches of blocks whose header\n"
    "fails its check, unwritten ones holding only zeros or only ones), damaged_blocks, cached (true\n"
    "when loaded from the cache).\n"
    "Not a recording (no valid block header): exit status 1.\n";

// 33554432 bytes (32 MiB). The progress callback does nothing for a smaller total.
constexpr std::uint64_t kProgressFrom = 32ull << 20;

// "1:02:03" or "2:03"; days as "2d 1:02:03".
std::string Span(std::int64_t seconds) {
    // Widened to long long because the formats use %lld, while std::int64_t may be a plain long.
    char buf[64];
    const long long s = seconds;
    if (s >= 86400) {
        // 93784 seconds give 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds: "1d
        // 2:03:04".
        std::snprintf(buf, sizeof buf, "%lldd %lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    } else if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        // The leading number is not padded: 125 gives "2:05" and 0 gives "0:00".
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    }
    return buf;
}

// Absence is told by haveTime and not by the value of t, so the number passed in does not matter
// when the index has no time.
std::string JsonTime(const TimeIndex& ix, std::int64_t t) {
    return ix.haveTime ? JsonString(FormatIndexTime(t)) : "null";
}

// Adds up the lengths of the ranges. toByte lies just past the range, so with blocks of 4096 bytes
// the range 8192 to 20480 counts (20480 - 8192) / 4096 = 3 blocks.
std::uint64_t DamagedBlocks(const TimeIndex& ix) {
    std::uint64_t n = 0;
    for (const IndexDamage& d : ix.damaged) n += (d.toByte - d.fromByte) / kBlockSize;
    return n;
}

// Writes the object by hand. In lists the comma goes before an item, never after it, so no item
// needs to know whether another follows.
void PrintJson(const std::string& path, const TimeIndex& ix, bool cached) {
    std::printf("{\n");
    std::printf("  \"path\": %s,\n", JsonString(path).c_str());
    std::printf("  \"size\": %llu,\n", static_cast<unsigned long long>(ix.size));
    std::printf("  \"format_index\": %d,\n", ix.formatIndex);
    std::printf("  \"earliest\": %s,\n", JsonTime(ix, ix.earliest).c_str());
    std::printf("  \"latest\": %s,\n", JsonTime(ix, ix.latest).c_str());
    // Depends on the same flag as the two times above, so the three fields are null together.
    if (ix.haveTime) std::printf("  \"duration_s\": %lld,\n", static_cast<long long>(ix.latest - ix.earliest));
    else std::printf("  \"duration_s\": null,\n");
    std::printf("  \"channels\": {");
    // Channels without stretches are skipped, so the number of the channel cannot tell whether a
    // comma is due. With only CH3 and CH5, "3" is the first item and "5" gets the comma.
    bool firstChannel = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const auto& list = ix.stretches[ch];
        if (list.empty()) continue;
        std::printf("%s\n    \"%d\": {\"stretches\": [", firstChannel ? "" : ",", ch + 1);
        // Nothing is skipped in this list, so the position alone decides about the comma.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const IndexStretch& s = list[i];
            std::printf("%s\n      {\"from\": %s, \"to\": %s, \"frames\": %llu, \"first_byte\": %llu, "
                        "\"end_byte\": %llu}",
                        i == 0 ? "" : ",", JsonString(FormatIndexTime(s.from)).c_str(),
                        JsonString(FormatIndexTime(s.to)).c_str(), static_cast<unsigned long long>(s.frames),
                        static_cast<unsigned long long>(s.firstByte), static_cast<unsigned long long>(s.endByte));
        }
        std::printf("\n    ]}");
        firstChannel = false;
    }
    // Without a channel the object closes on the same line as {}.
    std::printf("%s},\n", firstChannel ? "" : "\n  ");
    std::printf("  \"key_frames\": {");
    // The flag was cleared by the loop above; without this reset the next object would begin with
    // a comma.
    firstChannel = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        // Tests the stretches and not the key frames, so both objects name the same channels and a
        // channel without a key frame is listed with 0.
        if (ix.stretches[ch].empty()) continue;
        std::printf("%s\"%d\": %llu", firstChannel ? "" : ", ", ch + 1,
                    static_cast<unsigned long long>(ix.keyFrames[ch].size()));
        firstChannel = false;
    }
    std::printf("},\n");
    std::printf("  \"gaps\": [");
    for (std::size_t i = 0; i < ix.gaps.size(); ++i) {
        const IndexGap& g = ix.gaps[i];
        std::printf("%s\n    {\"from\": %s, \"to\": %s, \"seconds\": %lld}", i == 0 ? "" : ",",
                    JsonString(FormatIndexTime(g.from)).c_str(), JsonString(FormatIndexTime(g.to)).c_str(),
                    static_cast<long long>(g.to - g.from));
    }
    std::printf("%s],\n", ix.gaps.empty() ? "" : "\n  ");
    std::printf("  \"damaged\": [");
    for (std::size_t i = 0; i < ix.damaged.size(); ++i) {
        const IndexDamage& d = ix.damaged[i];
        std::printf("%s\n    {\"from_byte\": %llu, \"to_byte\": %llu, \"unwritten\": %s}", i == 0 ? "" : ",",
                    static_cast<unsigned long long>(d.fromByte), static_cast<unsigned long long>(d.toByte),
                    d.unwritten ? "true" : "false");
    }
    std::printf("%s],\n", ix.damaged.empty() ? "" : "\n  ");
    std::printf("  \"damaged_blocks\": %llu,\n", static_cast<unsigned long long>(DamagedBlocks(ix)));
    // The last field, so it has no comma. A field added after it needs one here.
    std::printf("  \"cached\": %s\n", cached ? "true" : "false");
    std::printf("}\n");
}

// Prints the same index in words. Unlike the JSON it adds up each channel's frames over its
// stretches.
void PrintText(const std::string& path, const TimeIndex& ix, bool cached) {
    std::printf("%s\n", path.c_str());
    if (!ix.haveTime) {
        std::printf("  time          none\n");
    } else {
        std::printf("  time          %s .. %s\n", FormatIndexTime(ix.earliest).c_str(),
                    FormatIndexTime(ix.latest).c_str());
        std::printf("  duration      %s\n", Span(ix.latest - ix.earliest).c_str());
    }
    // Stays false when every channel is empty, and the output then says so in one line.
    bool any = false;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const auto& list = ix.stretches[ch];
        if (list.empty()) continue;
        any = true;
        std::uint64_t frames = 0;
        for (const IndexStretch& s : list) frames += s.frames;
        // %-2d pads the number to two places, so the columns of CH1 and CH16 line up.
        std::printf("  CH%-2d          %llu frames, %llu key, %zu stretch%s\n", ch + 1,
                    static_cast<unsigned long long>(frames),
                    static_cast<unsigned long long>(ix.keyFrames[ch].size()), list.size(),
                    list.size() == 1 ? "" : "es");
        for (const IndexStretch& s : list) {
            std::printf("                %s .. %s  %s, %llu frames\n", FormatIndexTime(s.from).c_str(),
                        FormatIndexTime(s.to).c_str(), Span(s.to - s.from).c_str(),
                        static_cast<unsigned long long>(s.frames));
        }
    }
    if (!any) std::printf("  video         none\n");
    for (const IndexGap& g : ix.gaps) {
        std::printf("  gap           %s .. %s (%s without footage)\n", FormatIndexTime(g.from).c_str(),
                    FormatIndexTime(g.to).c_str(), Span(g.to - g.from).c_str());
    }
    if (!ix.damaged.empty()) {
        // A part of the damaged total, not an addition to it: 10 blocks with 4 unwritten leave 6
        // that hold something else.
        std::uint64_t unwritten = 0;
        for (const IndexDamage& d : ix.damaged) {
            if (d.unwritten) unwritten += (d.toByte - d.fromByte) / kBlockSize;
        }
        std::printf("  damaged       %llu blocks in %zu stretch%s (%llu unwritten)\n",
                    static_cast<unsigned long long>(DamagedBlocks(ix)), ix.damaged.size(),
                    ix.damaged.size() == 1 ? "" : "es", static_cast<unsigned long long>(unwritten));
    }
    std::printf("  index         %s\n", cached ? "loaded from the cache" : "built");
}

// Returns the exit status of the command. Each check returns at once, so later steps can rely on
// the earlier ones.
int RunIndex(const std::vector<std::string>& argv) {
    Args args(argv, {"format-index"}, {"json", "rebuild", "disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("index", args.error(), kUsage);
    const auto format = args.integer("format-index", 0, 6);
    // Asked a second time because reading the number can itself record an error, such as a value
    // outside 0 to 6.
    if (!args.ok()) return UsageError("index", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("index", "expects one PATH", kUsage);

    std::string path = args.positional()[0];
    // From here on the path is an ordinary one, and the output shows it as /dev/stdin too.
    if (path == "-") path = "/dev/stdin";
    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    // A block device is read as a disk even without the option.
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, disk)) return Fail(*problem);
    const FormatChoice choice = ChooseFormatIndex("index", path, disk, format);

    IndexOptions options;
    options.disk = disk;
    options.formatIndex = choice.index;
    options.rebuild = args.has("rebuild");
    std::optional<Progress> progress;
    // Holds a reference to progress, which is therefore declared before the load and outlives it.
    // The display is made on the first call with a large enough total, so small recordings show
    // none.
    options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
        if (total < kProgressFrom || total == 0) return;
        if (!progress) progress.emplace("index");
        progress->Update(static_cast<double>(done) / static_cast<double>(total));
    };

    TimeIndex ix;
    bool cached = false;
    std::string error;
    std::string shown;
    // Catches messages shown during the load so they can become part of the one error line. A
    // later message replaces an earlier one.
    MessageHandler previous = SetMessageHandler([&shown](const std::string& text) { shown = text; });
    const bool ok = LoadTimeIndex(path, options, &ix, &cached, &error);
    // The temporary handler refers to a local string, so the former one must be back before this
    // function returns, on failure too.
    SetMessageHandler(previous);
    if (progress) {
        if (ok) progress->Done();
        else progress->Finish();
    }
    if (!ok) {
        // A caught message goes before the error text of the load.
        if (!shown.empty()) return Fail(path + ": cannot determine its size (" + shown + ")");
        return Fail(error);
    }
    if (args.has("json")) PrintJson(path, ix, cached);
    else PrintText(path, ix, cached);
    return FinishOutput();
}

}  // namespace

KESTREL_COMMAND("index", "the timeline of a recording or disk in time order, kept in the cache", RunIndex);

}  // namespace kestrel::cli
