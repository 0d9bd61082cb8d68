// `kestrel evidence`: a BagIt evidence package of a stretch of a recording.
#include <poll.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/clock_option.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/stop_signals.h"
#include "cli/time_range.h"
#include "export/avi_file.h"
#include "export/compressor.h"
#include "export/evidence_package.h"
#include "export/export_log.h"
#include "recording/disk_list.h"
#include "recording/recording_check.h"
#include "recording/time_text.h"
#include "recording/block_time.h"
#include "sync/event.h"

namespace kestrel::cli {

namespace {

// Gathers the options, the time window, the clock correction and the drive's identity into one
// EvidenceRequest and has an EvidencePackager build the package from it. RunEvidence runs the
// build on a worker thread while its own thread shows progress and turns stop signals into a
// cancel. Request, summary and error text are shared with the worker by reference, so they are
// read again after the join. A finished package is entered in the export log, and its files are
// printed with their hashes.
constexpr const char* kUsage =
    "kestrel evidence PATH --out DIR [--start TIME] [--end TIME | --duration D] [--channels LIST]\n"
    "                          [--case TEXT] [--operator TEXT] [--note TEXT] [--codec NAME] [--hash-source]\n"
    "                          [--clock-offset OFFSET] [--format-index N] [--disk] [--quiet]";

// The working copies' compressor when none is asked for: H.264 where the build has it.
const CompressorInfo* DefaultEvidenceCodec() {
    // The first name that this build knows wins, so the order is the order of preference. With
    // none of them found the result is null, which callers have to handle.
    for (const char* name : {"h264", "mpeg4", "mjpeg", "ffv1", "uncompressed"}) {
        if (const CompressorInfo* c = FindCompressorByName(name)) return c;
    }
    return nullptr;
}

// Built at run time because it names the compressors of this build and the default among them. The
// arguments at the end must keep the order of the %s marks: usage, compressor list, default, clock
// option text.
void PrintHelp() {
    const CompressorInfo* fallback = DefaultEvidenceCodec();
    std::printf(
        "usage: %s\n\n"
        "Writes an evidence package of a stretch of a recording into the new folder DIR: a BagIt bag\n"
        "(RFC 8493, version 1.0, SHA-256 manifests) that anyone can check without this program.\n"
        "data/ holds\n"
        "  NAME.KSR          the master: the source's own blocks of the stretch, byte for byte (a recording)\n"
        "  NAME-CHn.avi      a working copy of each channel, with the date and time burnt in\n"
        "  CHn.framemd5      the MD5 of each picture of the master's forward decode, in ffmpeg's framemd5\n"
        "                    format (kestrel frames MASTER --channel n --yuv F; ffmpeg -f rawvideo\n"
        "                    -pix_fmt yuv420p -s WxH -i F -f framemd5 - gives the same lines)\n"
        "  CHn.srt           subtitles giving each picture's time on the recorder's clock (with a clock\n"
        "                    correction the corrected time follows in brackets, as in the stamps)\n"
        "  report.txt        where it all came from: source, byte range and its SHA-256, times,\n"
        "                    channels and their pictures, gaps and unreadable blocks, case, operator\n"
        "and the bag's tag files are bagit.txt, bag-info.txt (the same facts as fields),\n"
        "manifest-sha256.txt and tagmanifest-sha256.txt.\n\n"
        "  PATH              recording file or raw disk (a block device is read as a disk); only read\n"
        "  --out DIR         the package's folder; it must not exist yet\n"
        "  --start TIME      the stretch's first blocks: \"YYYY-MM-DD HH:MM:SS\" on the recording's clock,\n"
        "                    \"HH:MM:SS\" on its first day, or +90s / +1:30 after its first time\n"
        "  --end TIME        the stretch ends before TIME\n"
        "  --duration D      the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n"
        "                    (without them: the whole recording)\n"
        "  --channels LIST   channels of the working copies, e.g. 1,3 (default: every channel with frames)\n"
        "  --case TEXT       case reference, written into the report and bag-info.txt\n"
        "  --operator TEXT   who makes the package\n"
        "  --note TEXT       a note\n"
        "  --codec NAME      working copies' compressor: %s (default %s)\n"
        "  --hash-source     also the SHA-256 of the whole source (reads all of it)\n"
        "%s"
        "                      (without it the correction kept for the recording applies; the report\n"
        "                      and bag-info.txt then give the corrected time range too)\n"
        "  --format-index N  video format index 0..6 (default: detected from the recording)\n"
        "  --disk            read PATH as a raw disk\n\n"
        "The package is made in a hidden folder beside DIR and renamed to DIR once whole: a full disk,\n"
        "Ctrl-C or SIGTERM leaves no DIR (exit status 1, 130 or 143). A line goes to the export log,\n"
        "$XDG_DATA_HOME/kestrel/exports.log (see kestrel verify --log). Prints DIR and its files.\n",
        kUsage, CompressorNameList().c_str(), fallback ? fallback->name.c_str() : "uncompressed", kClockOffsetHelp);
}

// Turns a list such as 1,3 into a mask with bit n - 1 set for channel n, here bits 0 and 2, which
// is 5. A channel given twice sets the same bit again and does no harm. On failure mask can hold
// the channels read so far, so callers must not use it then.
bool ParseChannelList(const std::string& text, std::uint32_t& mask) {
    mask = 0;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // At most two digits are let through, so std::stoi can neither throw on this text nor
        // overflow. Signs and spaces are refused as well.
        if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        const int n = std::stoi(item);
        if (n < 1 || n > kMaxChannels) return false;
        mask |= 1u << (n - 1);
    }
    // std::getline gives no empty item after a final comma, so a text like 1, passes the loop and
    // has to be caught here. The empty test comes before back(), which needs at least one
    // character.
    return mask != 0 && !text.empty() && text.back() != ',';
}

// Checks run from the command line to the recording and then to the times, and each failure
// returns before the package is begun. The worker thread is started after all of them have passed.
int RunEvidence(const std::vector<std::string>& argv) {
    Args args(argv, {"out", "channels", "case", "operator", "note", "codec", "format-index", "start", "end", "duration",
                     "clock-offset"},
              {"hash-source", "disk"});
    if (args.help()) {
        PrintHelp();
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("evidence", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("evidence", "give exactly one recording", kUsage);
    if (!args.has("out") || args.value("out")->empty()) return UsageError("evidence", "--out: is required", kUsage);
    const std::string input = args.positional()[0];
    // One bit for each channel, which stands when no list is given. The shift needs kMaxChannels
    // to stay below the 32 bits of the mask.
    std::uint32_t mask = (1u << kMaxChannels) - 1;
    if (auto list = args.value("channels")) {
        if (!ParseChannelList(*list, mask)) {
            return UsageError("evidence",
                              "--channels " + *list + ": takes channel numbers 1..16 separated by commas", kUsage);
        }
    }
    const auto formatIndex = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("evidence", args.error(), kUsage);
    const CompressorInfo* codec =
        args.has("codec") ? FindCompressorByName(*args.value("codec")) : DefaultEvidenceCodec();
    // Null means an unknown name, or a build in which no default was found. Either must end here,
    // since codec is dereferenced below.
    if (!codec) {
        return UsageError("evidence",
                          "--codec " + args.value("codec").value_or("") + ": takes one of " + CompressorNameList(),
                          kUsage);
    }
    std::string timeError;
    if (!CheckTimeOptions(args, &timeError)) return UsageError("evidence", timeError, kUsage);
    std::string clockError;
    if (!CheckClockOffsetOption(args, &clockError)) return UsageError("evidence", clockError, kUsage);
    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(input, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(input, disk)) return Fail(*problem);
    const FormatChoice format = ChooseFormatIndex("evidence", input, disk, formatIndex);
    BlockRange range;
    // Without time options nothing narrows the range, so it runs from the default start to the
    // largest offset, meaning no upper limit.
    range.to = UINT64_MAX;
    if (HasTimeOptions(args) && !ResolveTimeRange(args, input, disk, format.index, &range, &timeError)) {
        return Fail(timeError);
    }
    // Empty means that no correction applies, which differs from a correction of zero.
    std::optional<std::int64_t> correction;
    if (!ResolveClockCorrection(args, input, &correction, &clockError)) return Fail(clockError);

    EvidenceRequest rq;
    rq.source = input;
    rq.disk = disk;
    rq.formatIndex = format.index;
    rq.from = range.from;
    rq.to = range.to;
    if (HasTimeOptions(args)) {
        const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
        rq.timeFrom = shown(range.start);
        // The largest value marks a window without an end; timeTo is then left as it is instead of
        // showing a meaningless date.
        if (range.end != std::numeric_limits<std::int64_t>::max()) rq.timeTo = shown(range.end);
    }
    rq.clockCorrection = correction;
    if (correction) {
        Warn("clock correction " + FormatClockOffset(*correction) +
             ": the report gives the corrected times, the subtitles and stamps show them in brackets");
    }
    rq.channelMask = mask;
    // The mask looks the same for a full list and for no list, so the request also says whether
    // the user chose the channels.
    rq.listed = args.has("channels");
    rq.handler = codec->handler;
    rq.codecName = codec->name;
    rq.caseText = args.value("case").value_or("");
    rq.operatorName = args.value("operator").value_or("");
    rq.note = args.value("note").value_or("");
    rq.hashSource = args.has("hash-source");
    rq.out = *args.value("out");
    if (disk) {
        // Follows links, so a disk named through a link is compared by its real device path. If
        // the path cannot be resolved, the name as given is used. The buffer comes from malloc and
        // must be freed; freeing null is allowed.
        char* real = ::realpath(input.c_str(), nullptr);
        const std::string device = real ? real : input;
        std::free(real);
        // When no listed drive has this path, the model and serial in the request stay unset.
        for (const DiskEntry& d : ListDisks()) {
            if (d.devicePath == device) {
                rq.driveModel = d.model;
                rq.driveSerial = d.serial;
            }
        }
    }

    // Ctrl-C and termination requests become a cancel; built before any thread starts.
    StopSignals stop;
    QuietCodecLogging();
    EvidencePackager packager;
    EvidenceSummary summary;
    std::string error;
    bool built = false;
    ManualResetEvent done;
    std::thread worker;
    // The event is set last, so the results are in place when the waiting loop sees it. Everything
    // is captured by reference, so these locals must outlive the worker.
    const auto build = [&] {
        built = packager.Build(rq, &summary, &error);
        done.Set();
    };
    try {
        worker = std::thread(build);
    } catch (const std::system_error&) {
        // With no thread to be had, the build runs right here. The event is already set when the
        // loop below starts, so the loop ends on its first pass, and a signal cannot cancel the
        // build midway.
        build();
    }
    {
        Progress progress("evidence");
        for (;;) {
            // Wakes when the build ends or a signal comes, and otherwise after 200 ms to refresh
            // the progress. The result of poll is not needed, as both states are asked for
            // directly. Without a valid signal descriptor only the first entry is polled.
            pollfd fds[2] = {{done.NativeHandle(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            ::poll(fds, stop.Fd() >= 0 ? 2 : 1, 200);
            // A cancel does not leave the loop: the build has to come to its own end first, so
            // that it is not cut off in the middle of its work.
            if (stop.Take()) packager.Cancel();
            if (done.IsSet()) break;
            progress.Update(packager.Progress());
        }
        if (built) progress.Done();
        else progress.Finish();
    }
    // The thread is not joinable when the build ran in place. After this the worker is gone, and
    // built, summary and error can be read without a lock.
    if (worker.joinable()) worker.join();
    // Asked before built, so that a build ended by a signal exits with that signal's status and
    // not as an ordinary failure.
    if (stop.Received() != 0) {
        Warn("cancelled; no package written");
        return stop.ExitStatus();
    }
    if (!built) return Fail(error);
    for (const auto& w : summary.warnings) Warn(w);
    std::string logError;
    // The package path is stored absolute, so the entry still makes sense when read from another
    // working directory. The normalising works on the text alone and does not follow links.
    ExportLogEntry entry{"evidence", input, summary.rangeSha256,
                         std::filesystem::absolute(rq.out).lexically_normal().string(), summary.tagManifestSha256,
                         rq.caseText, rq.operatorName};
    // The package is finished by now, so a log that cannot be written is a warning and leaves the
    // exit status alone.
    if (!AppendExportLog(ExportLogPath(), entry, &logError)) Warn(logError + " (the package is whole)");
    std::printf("%s\n", rq.out.c_str());
    for (const auto& f : summary.files) std::printf("  %s  %s\n", f.sha256.c_str(), f.path.c_str());
    return FinishOutput();
}

}  // namespace

KESTREL_COMMAND("evidence", "write a BagIt evidence package: master, working copies, hashes, report", RunEvidence);

}  // namespace kestrel::cli
