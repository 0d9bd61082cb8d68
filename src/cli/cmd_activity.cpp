// `kestrel activity`: the stretches in which a channel's picture changed
// inside a region, read from the coded stream without decoding it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/time_range.h"
#include "engine/activity_search.h"
#include "recording/block_time.h"
#include "recording/recording_check.h"
#include "recording/stream_source.h"
#include "recording/time_index.h"
#include "recording/time_text.h"

namespace kestrel::cli {

namespace {

// The option names here and in kHelp are typed by hand and have to match the two lists given to
// Args in RunActivity.
constexpr const char* kUsage =
    "kestrel activity PATH --channel N [--region X,Y,W,H] [--start TIME] [--end TIME | --duration D]\n"
    "                      [--threshold P] [--min-duration S] [--json | --csv] [--format-index N] [--disk]\n"
    "                      [--quiet]";

// The defaults named here live in ActivitySearchOptions, which RunActivity overrides only for
// options that were given; a default changed there has to be changed in this text too.
constexpr const char* kHelp =
    "Finds the stretches of time in which channel N's picture changed inside a region, from the coded\n"
    "stream alone: which macroblocks and luma blocks each delta frame codes, and how their mean\n"
    "brightness and detail moved, with no decoding of the pictures. A frame's level is the share of the\n"
    "region's 8 x 8 luma blocks (of a 100 x 100 pixel area in bigger regions, at most 100 %) that\n"
    "changed in clusters of at least 10 blocks, so sensor noise and a flickering spot up to 17 pixels\n"
    "across do not count; frames at or above the threshold are active, active frames\n"
    "less than 2 s apart form one stretch, and stretches shorter than the least duration are left out.\n"
    "Key frames code the whole picture and are bridged: they neither start nor end a stretch.\n"
    "\n"
    "  --channel N         channel to search, 1..16 (CH1 is the recording's channel 0)\n"
    "  --region X,Y,W,H    the rectangle in the channel's picture coordinates (640 wide, 224 or 272\n"
    "                      lines high); the whole picture when not given\n"
    "  --threshold P       the level of an active frame in percent, above 0 up to 100 (default 5)\n"
    "  --min-duration S    least length of a stretch in seconds (default 0.5; 0 keeps every one)\n"
    "  --start TIME        only frames that begin in a block at or after TIME: \"YYYY-MM-DD HH:MM:SS\"\n"
    "                      on the recording's clock, \"HH:MM:SS\" on its first day, or +90s / +1:30\n"
    "                      after its first time; reading begins at the channel's key frame before it,\n"
    "                      which the time index names (kept in $XDG_CACHE_HOME/kestrel, made when missing)\n"
    "  --end TIME          only frames in blocks before TIME\n"
    "  --duration D        the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n"
    "  --json              one JSON object: {\"events\": [{\"from\", \"to\", \"peak\", \"mean\", \"frames\"},\n"
    "                      ...], \"channel\", \"region\", \"threshold\", \"width\", \"height\"}; times as\n"
    "                      \"YYYY-MM-DD HH:MM:SS\", peak and mean in percent of the region, and the\n"
    "                      counts delta_frames, quiet_frames (passed by their lengths alone),\n"
    "                      key_frames and damaged_frames\n"
    "  --csv               the stretches as comma-separated lines under a header line\n"
    "  --format-index N    video format index 0..6 (default: detected from the recording)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "\n"
    "Without --json or --csv one line per stretch: from, to, peak and mean. The stretches come in time\n"
    "order. A channel without pictures fails (exit status 1) naming the channels the recording has.\n";

// Reads four integers and leaves *out alone on failure. The extra %c catches trailing text:
// "100,40,100,100" converts four items and passes, "100,40,100,100x" converts five and is refused.
// Range checks are the caller's.
bool ParseRegion(const std::string& text, ActivityRect* out) {
    int v[4];
    char tail;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
    out->x = v[0];
    out->y = v[1];
    out->width = v[2];
    out->height = v[3];
    return true;
}

// Drops the fraction instead of rounding, so a stretch within one second shows the same time at
// both ends.
std::string Shown(double seconds) {
    return FormatDateTime(ClockDateTime(static_cast<std::int64_t>(std::floor(seconds))));
}

// One decimal and no percent sign, so that the same text serves as a JSON number, a CSV field and
// a table column.
std::string Percent(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Runs in stages: option checks that need no file and end in a usage error, then checks of the
// path, then the search, then the output. Results are printed only after every check has passed,
// so a failed run writes no partial JSON or CSV from here.
int RunActivity(const std::vector<std::string>& argv) {
    Args args(argv, {"channel", "region", "start", "end", "duration", "threshold", "min-duration", "format-index"},
              {"json", "csv", "disk"});
    // Tested before ok(), so that --help ahead of a bad word still prints the help.
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("activity", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("activity", "give exactly one recording", kUsage);
    const auto channel = args.integer("channel", 1, kMaxChannels);
    const auto formatIndex = args.integer("format-index", 0, 6);
    const auto threshold = args.number("threshold", 0.0, 100.0);
    const auto minDuration = args.number("min-duration", 0.0, 86400.0);
    // A getter returns nullopt both for an absent and for a malformed option; only this second
    // look at ok() tells them apart.
    if (!args.ok()) return UsageError("activity", args.error(), kUsage);
    if (!channel) return UsageError("activity", "--channel: is required", kUsage);
    // The range of number() includes its lower end, so 0 has to be refused separately.
    if (threshold && *threshold <= 0.0) return UsageError("activity", "--threshold: takes a value above 0", kUsage);
    if (args.has("json") && args.has("csv")) return UsageError("activity", "give --json or --csv, not both", kUsage);
    ActivityRect region;
    if (auto r = args.value("region")) {
        if (!ParseRegion(*r, &region)) {
            return UsageError("activity", "--region: takes X,Y,W,H in whole pixels, e.g. 100,40,100,100", kUsage);
        }
        // The picture's height is not known before the stream is read, so the taller of the two,
        // 272, is the limit here. A region at y 230 with height 20 passes (250), and is refused
        // after the search if the picture turns out to have 224 lines.
        if (region.x < 0 || region.y < 0 || region.width <= 0 || region.height <= 0 || region.x + region.width > 640 ||
            region.y + region.height > 272) {
            return UsageError("activity", "--region: must lie inside the picture (640 wide, at most 272 high), " +
                                              std::string("with a width and height above 0"),
                              kUsage);
        }
    }
    std::string timeError;
    // Checks the times before the recording is touched, so that a mistake in them is a usage error
    // and not a failure.
    if (!CheckTimeOptions(args, &timeError)) return UsageError("activity", timeError, kUsage);
    // Channels count from 1 for the user and from 0 in the engine; the messages and output below
    // add the 1 back.
    const int wanted = static_cast<int>(*channel) - 1;
    const std::string path = args.positional()[0] == "-" ? "/dev/stdin" : args.positional()[0];

    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    // Settled before the next two calls, as both the recording check and the format detection
    // depend on how the path is read.
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, disk)) return Fail(*problem);
    const int format = ChooseFormatIndex("activity", path, disk, formatIndex).index;
    BlockRange range;
    // Leaves the end open; only time options narrow the range.
    range.to = UINT64_MAX;
    if (HasTimeOptions(args) && !ResolveTimeRange(args, path, disk, format, &range, &timeError)) {
        return Fail(timeError);
    }

    StreamSource source;
    // Cleared so that a failed Open with no system error behind it does not print the reason of
    // some earlier call.
    errno = 0;
    if (!source.Open(path, disk)) return Fail(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    if (source.GetSize() == 0) return Fail(path + ": is empty");
    source.SetFormatIndex(format);

    ActivitySearchOptions options;
    options.channel = wanted;
    options.region = region;
    if (threshold) options.threshold = *threshold;
    if (minDuration) options.minDuration = *minDuration;
    options.from = range.from;
    options.to = range.to;
    if (HasTimeOptions(args)) {
        // The time index (kept, or made now and kept) names the channel's key frame
        // before the window: reading from there gives the first frames of the window
        // the picture they change. Without one the window is read on its own.
        IndexOptions indexOptions;
        indexOptions.disk = disk;
        indexOptions.formatIndex = format;
        TimeIndex index;
        bool cached = false;
        std::string why;
        IndexKeyFrame key;
        // A failure here is no error for the command: warmFrom keeps its default. The key frame is
        // looked up by the window's start time, but compared by offset, since one at or after
        // range.from is read with the window anyway and needs no lead-in.
        if (LoadTimeIndex(path, indexOptions, &index, &cached, &why) &&
            index.KeyFrameAtOrBefore(wanted, range.start, &key) && key.offset < range.from) {
            options.warmFrom = key.offset;
        }
    }
    Progress progress("activity");
    // The callback holds a reference, so the bar has to outlive the search.
    options.progress = [&progress](double f) { progress.Update(f); };
    ActivitySearchResult result;
    std::string error;
    if (!SearchActivity(source, options, &result, &error)) {
        // Ends the bar's line first; otherwise the error text would be appended to the bar.
        progress.Finish();
        return Fail(path + ": " + error);
    }
    progress.Done();
    // No frames at all is a failure, most likely a wrong channel number. Frames without any
    // stretch are a valid, empty result and go on to the output.
    if (result.deltaFrames + result.keyFrames == 0) {
        std::string has;
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            // Bit n stands for channel n counted from 0: a mask of 5 (bits 0 and 2) gives "CH1,
            // CH3".
            if ((result.channelsSeen >> ch) & 1u) has += (has.empty() ? "CH" : ", CH") + std::to_string(ch + 1);
        }
        std::string why = "no pictures of CH" + std::to_string(wanted + 1);
        if (HasTimeOptions(args)) why += " between the times";
        why += has.empty() ? "; the recording has no video frames" : "; the recording has " + has;
        return Fail(path + ": " + why);
    }
    // Completes the earlier region check with the real height. Only a region that starts below the
    // picture fails; one that starts inside it and reaches past the bottom is let through.
    if (args.has("region") && region.y >= result.height) {
        return Fail("--region: starts below the picture of CH" + std::to_string(wanted + 1) + " (" +
                    std::to_string(result.width) + " x " + std::to_string(result.height) + ")");
    }

    const std::vector<ActivityEvent>& events = result.events;
    if (args.has("json")) {
        std::printf("{\n  \"events\": [");
        for (std::size_t i = 0; i < events.size(); ++i) {
            const ActivityEvent& e = events[i];
            // The comma goes before every element but the first, so none trails after the last.
            std::printf("%s\n    {\"from\": %s, \"to\": %s, \"peak\": %s, \"mean\": %s, \"frames\": %d}",
                        i ? "," : "", JsonString(Shown(e.from)).c_str(), JsonString(Shown(e.to)).c_str(),
                        Percent(e.peak).c_str(), Percent(e.mean).c_str(), e.frames);
        }
        // With no stretches the bracket closes at once and gives an empty array; otherwise it goes
        // on its own line.
        std::printf("%s],\n", events.empty() ? "" : "\n  ");
        std::printf("  \"channel\": %d,\n", wanted + 1);
        if (args.has("region")) {
            std::printf("  \"region\": {\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d},\n", region.x, region.y,
                        region.width, region.height);
        } else {
            // Null tells a reader that no region was given, as opposed to one that covers the
            // picture.
            std::printf("  \"region\": null,\n");
        }
        // Taken from options, not from the command line, so the default shows up when --threshold
        // was left out.
        std::printf("  \"threshold\": %s,\n", FormatNumber(options.threshold).c_str());
        std::printf("  \"width\": %d,\n  \"height\": %d,\n", result.width, result.height);
        std::printf("  \"delta_frames\": %llu,\n  \"quiet_frames\": %llu,\n  \"key_frames\": %llu,\n",
                    static_cast<unsigned long long>(result.deltaFrames),
                    static_cast<unsigned long long>(result.skippedFrames),
                    static_cast<unsigned long long>(result.keyFrames));
        std::printf("  \"damaged_frames\": %llu\n}\n", static_cast<unsigned long long>(result.damagedFrames));
    } else if (args.has("csv")) {
        // Printed even when there are no stretches, so the columns are always named.
        std::printf("from,to,peak,mean,frames\n");
        for (const ActivityEvent& e : events) {
            std::printf("%s,%s,%s,%s,%d\n", Shown(e.from).c_str(), Shown(e.to).c_str(), Percent(e.peak).c_str(),
                        Percent(e.mean).c_str(), e.frames);
        }
    } else {
        for (const ActivityEvent& e : events) {
            // Five places hold the widest value, "100.0", and keep the columns aligned.
            std::printf("%s  %s  peak %5s %%  mean %5s %%\n", Shown(e.from).c_str(), Shown(e.to).c_str(),
                        Percent(e.peak).c_str(), Percent(e.mean).c_str());
        }
        // The summary goes to stderr, so that standard output carries nothing but the stretches
        // when it is piped.
        std::fprintf(stderr, "activity: %zu stretches on CH%d", events.size(), wanted + 1);
        if (result.damagedFrames > 0) {
            std::fprintf(stderr, ", %llu damaged frames passed over",
                         static_cast<unsigned long long>(result.damagedFrames));
        }
        std::fputc('\n', stderr);
    }
    // The printf results above are not looked at one by one; a failed write is caught here and
    // changes the exit status.
    return FinishOutput();
}

}  // namespace

// The name is repeated as a literal in the usage errors, the format choice and the progress label
// above; a rename has to reach them all.
KESTREL_COMMAND("activity", "find where a channel's picture changed inside a region", RunActivity);

}  // namespace kestrel::cli
