// `kestrel synth`: writes a synthetic recording (the demo and the test fixtures).
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command.h"
#include "encode/block_packer.h"
#include "encode/synth.h"

namespace kestrel::cli {

namespace {

// Turns command-line options into a SynthOptions and has a synthetic recording written from it.
// RunSynth parses and checks the options, with ParseStart handling the date, and then asks
// PlanSynthesis whether they work together. The plan feeds only the rate warning and the choice to
// show progress; SynthesizeRecording gets the options themselves and writes the file. Errors in
// the options end the command before that call.
constexpr const char* kUsage =
    "kestrel synth OUT [--channels N] [--seconds S] [--height 224|272] [--no-audio] [--format-index N]\n"
    "                  [--fps F] [--key-interval K] [--quantiser Q] [--start \"YYYY-MM-DD HH:MM:SS\"]\n"
    "                  [--detail low|high]";

constexpr const char* kHelp =
    "Writes a recording with moving test pictures (a different pattern per channel, a moving box and a\n"
    "frame counter), key and delta frames and A-law tones (a different pitch per channel), paced to\n"
    "play in real time. The same options always give the same file.\n"
    "\n"
    "  --channels N        channels 1..16 (default 4; format index 0: at most 4; index 2: 1)\n"
    "  --seconds S         length in seconds (default 10)\n"
    "  --height H          picture height, 224 or 272 (default 224)\n"
    "  --no-audio          no sound\n"
    "  --format-index N    video format index 0..6 (default 6); index 5 writes dual pictures\n"
    "  --fps F             wanted pictures per second of each channel (default 15; the block pacing\n"
    "                      rounds it to whole frame intervals, and says so when that changes it)\n"
    "  --key-interval K    frames of a channel from one key frame to the next (default 30; 1: key only)\n"
    "  --quantiser Q       quantiser scale 1..14 (default 4; raised for a frame that would not fit)\n"
    "  --start T           time of the first block, \"YYYY-MM-DD HH:MM:SS\" on the recorder's clock\n"
    "                      (default 2026-01-02 03:04:05)\n"
    "  --detail D          low: the plain test pictures (default); high: camera-like texture and noise\n"
    "                      over them (larger frames, for speed measurements)\n";

// Gives the start as seconds, with the text read as UTC and no time zone applied. Returns nothing
// when the text has the wrong shape or a field is out of range.
std::optional<std::int64_t> ParseStart(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The extra %c catches trailing text: a clean date fills 6 fields, while "2026-01-02
    // 03:04:05x" fills 7 and is refused. The widths are upper limits, so "2026-1-2 3:4:5" passes.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
        return std::nullopt;
    }
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const std::int64_t seconds = UtcSeconds(y, mo, d, h, mi, s);
    // Reject days that do not exist in the month (the date would roll over).
    const DateTime back = UtcDateTime(seconds);
    if (back.day != d || back.month != mo) return std::nullopt;
    return seconds;
}

int RunSynth(const std::vector<std::string>& argv) {
    Args args(argv, {"channels", "seconds", "height", "format-index", "fps", "key-interval", "quantiser", "start",
               "detail"},
              {"no-audio"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("synth", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("synth", "give exactly one output file", kUsage);

    SynthOptions options;
    // Only options that were given are written, so the rest keep the defaults of SynthOptions. A
    // bad value is recorded in args and reported once, after all of them have been parsed.
    if (auto v = args.integer("channels", 1, 16)) options.channels = static_cast<int>(*v);
    if (auto v = args.number("seconds", 0.001, 86400)) options.seconds = *v;
    if (auto v = args.integer("height", 224, 272)) options.height = static_cast<int>(*v);
    if (auto v = args.integer("format-index", 0, 6)) options.formatIndex = static_cast<int>(*v);
    if (auto v = args.number("fps", 0.01, 1000)) options.fps = *v;
    if (auto v = args.integer("key-interval", 1, 1000000)) options.keyInterval = static_cast<int>(*v);
    if (auto v = args.integer("quantiser", 1, 14)) options.quantiserScale = static_cast<int>(*v);
    if (!args.ok()) return UsageError("synth", args.error(), kUsage);
    // The range above lets through values in between, such as 250, which are refused here.
    if (options.height != 224 && options.height != 272) {
        return UsageError("synth", "--height takes 224 or 272", kUsage);
    }
    if (auto start = args.value("start")) {
        auto seconds = ParseStart(*start);
        if (!seconds) return UsageError("synth", "--start takes a date \"YYYY-MM-DD HH:MM:SS\"", kUsage);
        options.startTime = *seconds;
    }
    options.audio = !args.has("no-audio");
    if (auto detail = args.value("detail")) {
        if (*detail != "low" && *detail != "high") return UsageError("synth", "--detail takes low or high", kUsage);
        options.detail = *detail == "high";
    }

    SynthPlan plan;
    std::string error;
    // A refusal here is reported as a usage error, since it comes from the options and nothing has
    // been written yet.
    if (!PlanSynthesis(options, &plan, &error)) return UsageError("synth", error, kUsage);
    // Differences up to 1% of the wanted rate pass silently: for 15 pictures a second, 14.9 says
    // nothing and 14.8 warns.
    if (std::fabs(plan.picturesPerSecond - options.fps) > 0.01 * options.fps) {
        // Rates as people write them, to two decimals ("3.75", "1000", never "1e+03").
        const auto rate = [](double x) { return FormatNumber(std::round(x * 100) / 100); };
        Warn(rate(plan.picturesPerSecond) + " pictures a second per channel, not " + rate(options.fps) +
             ": the channels take turns, each picture lasting a whole number of " +
             FormatNumber(std::round(plan.frameIntervalUs / 100.0) / 10) + " ms frame intervals");
    }

    std::optional<Progress> progress;
    // Short runs show no progress: 4 streams of 150 pictures make 600 and show it, 4 of 149 make
    // 596 and do not. The cast widens the product so long recordings do not overflow an int.
    if (static_cast<long long>(plan.framesPerStream) * plan.pictureStreams >= 600) {
        progress.emplace("synth");
        // The callback refers to the local progress object, which must therefore stay in place
        // until SynthesizeRecording has returned.
        options.progress = [&progress](double fraction) { progress->Update(fraction); };
    }
    const bool ok = SynthesizeRecording(args.positional()[0], options, &error);
    // The progress display is ended before any error is reported, and differently for success and
    // failure.
    if (progress) {
        if (ok) progress->Done();
        else progress->Finish();
    }
    if (!ok) return Fail(error);
    return kExitOk;
}

}  // namespace

KESTREL_COMMAND("synth", "write a synthetic recording (test pictures, A-law tones)", RunSynth);

}  // namespace kestrel::cli
