// `kestrel export`: one AVI file per selected channel of a recording.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/clock_option.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/time_range.h"
#include "recording/channel_rule.h"
#include "recording/recording_check.h"
#include "recording/time_text.h"
#include "cli/stop_signals.h"
#include "export/avi_file.h"
#include "export/compressor.h"
#include "export/digest.h"
#include "export/export_log.h"
#include "export/export_job.h"
#include "sync/event.h"

namespace kestrel::cli {

namespace {

// Drives an ExportJob through two passes, a scan that prepares the output files and an export that
// fills them, each on a thread while the calling thread shows progress and passes on stop signals.
// A channel mask runs through the whole of RunExport: the option sets it, the scan narrows it, and
// the later loops use it to decide which files are kept, named and logged. The job must be
// configured and its outputs checked against the input before Prepare, and its thread stopped
// before the outputs are closed. Files without pictures are removed, while a cancelled export
// keeps what it has written.
constexpr const char* kUsage =
    "kestrel export PATH OUT [--channels LIST] [--no-audio] [--codec NAME] [--format-index N] [--disk]\n"
    "                        [--start TIME] [--end TIME | --duration D] [--clock-offset OFFSET] [--quiet]";

// The arguments must follow the order of the %s marks: usage, compressor list, clock option text.
// The list is asked for at run time, so the help shows what this build offers.
void PrintHelp() {
    std::printf(
        "usage: %s\n\n"
        "Converts a recording into one AVI file per channel. Each file holds the channel's pictures,\n"
        "doubled in height, with the date and time of their blocks at the top left (the recorder's\n"
        "clock; with a clock correction the corrected time follows in brackets), and sound: the\n"
        "files of CH1 to CH4 carry the sound recorded with their own channel (audio channels 1 to 4),\n"
        "those of CH5 to CH16 the sound of audio channel 1; in recordings of format index 0 the one\n"
        "sound of the recording goes with CH1 and CH5 to CH16. When the recording holds sound, every\n"
        "file has a sound stream; it stays empty where the recording holds none for that file.\n\n"
        "  PATH              recording file or raw disk (a block device is read as a disk)\n"
        "  OUT               base name of the files: CAPTURE.AVI gives CAPTURE-CH1.AVI, CAPTURE-CH2.AVI, ...;\n"
        "                    a name without an extension gets .avi (CAPTURE gives CAPTURE-CH1.avi, ...);\n"
        "                    an existing folder (or a name ending in /) takes the recording's name with\n"
        "                    KSR replaced by AVI; an empty OUT is the recording's path with KSR replaced by AVI.\n"
        "                    A file that would replace the recording itself is refused\n"
        "  --channels LIST   channels to export, e.g. 1,3 (default: every channel that has frames, but\n"
        "                    not a channel of fewer than 3 frames while another has 30 or more: stray\n"
        "                    frames in damaged data, left out with a note on stderr);\n"
        "                    listed channels without frames get no file, nor does a channel none of\n"
        "                    whose frames can be decoded\n"
        "  --no-audio        files without audio\n"
        "  --codec NAME      video compressor: %s (default uncompressed)\n"
        "  --format-index N  video format index 0..6 (default: detected from the recording)\n"
        "  --disk            read PATH as a raw disk\n"
        "  --start TIME      only the frames and sound of blocks at or after TIME: \"YYYY-MM-DD HH:MM:SS\"\n"
        "                    on the recording's clock, \"HH:MM:SS\" on its first day, or +90s / +1:30\n"
        "                    after its first time (decoding begins at the key frames before it, so\n"
        "                    pictures are whole)\n"
        "  --end TIME        only those of blocks before TIME\n"
        "  --duration D      the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n"
        "%s\n"
        "The whole recording (with the time options, the window) is read, across unwritten stretches of any\n"
        "length.\n"
        "Ctrl-C (or SIGTERM) stops the export, also during the scan before the files are made; the files\n"
        "keep the frames written so far and stay valid, and the exit status is 130 (143 for SIGTERM).\n"
        "Prints the path of every file written. A file cut short by a write failure (a full disk) is\n"
        "named on standard error, and removed when it holds no whole frame; the exit status is then 1.\n"
        "A whole export adds a line to the export log, $XDG_DATA_HOME/kestrel/exports.log: the SHA-256\n"
        "of the recording's bytes read and of each file (see kestrel verify --log).\n",
        kUsage, CompressorNameList().c_str(), kClockOffsetHelp);
}

// Bit n - 1 stands for channel n, so 16,2 sets bits 15 and 1, and repeats change nothing. An item
// may have a leading zero, as in 07, but not three digits. When the result is false the mask may
// be partly filled.
bool ParseChannels(const std::string& text, std::uint32_t& mask) {
    mask = 0;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        const int n = std::stoi(item);
        if (n < 1 || n > kMaxChannels) return false;
        mask |= 1u << (n - 1);
    }
    // Catches the final comma, after which std::getline yields no further item, and the empty
    // text, for which the loop does not run at all.
    return mask != 0 && !text.empty() && text.back() != ',';
}

// Works out the one base name from which each channel's file name is made. An empty OUT is derived
// from the input path, a folder takes the input's file name, and other text is used as a name.
std::string OutputBase(const std::string& input, const std::string& out) {
    namespace fs = std::filesystem;
    // The channel's suffix goes before the extension; without one it would end the name.
    const auto withExtension = [](const std::string& base) {
        // CAPTURE becomes CAPTURE.avi, while a name that already has an extension of whatever kind
        // is left as it is.
        return fs::path(base).extension().empty() ? base + ".avi" : base;
    };
    if (out.empty()) return withExtension(DefaultExportOutputPath(input));
    std::error_code ec;
    // A trailing slash marks a folder even if none exists there. The error code form of
    // is_directory does not throw, and a path that cannot be looked up counts as a plain name.
    if (out.back() != '/' && !fs::is_directory(out, ec)) return withExtension(out);
    // Just the file name is passed, so the input's own folder does not get into the output path.
    std::string name = DefaultExportOutputPath(fs::path(input).filename().string());
    const std::string ext = fs::path(name).extension().string();
    // Covers inputs whose name does not end up with an AVI extension, as can happen with a device
    // node: a name that comes back as sdb becomes sdb.AVI.
    if (ext != ".AVI" && ext != ".avi") name += ".AVI";
    return (fs::path(out) / name).string();
}

// The output name among the channels of mask that is the input itself (the same
// file, also through another name), if any.
std::optional<std::string> OutputOverInput(const std::string& input, const std::string& base, std::uint32_t mask) {
    struct stat in {};
    // If the input cannot be looked up there is nothing to compare with, and no clash is reported.
    if (::stat(input.c_str(), &in) != 0) return std::nullopt;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((mask >> i) & 1u)) continue;
        const std::string name = ExportOutputName(base, i);
        struct stat st {};
        // Comparing device and inode finds the recording behind hard links, symbolic links and
        // other spellings too. An output that does not exist yet fails the stat and so is no
        // clash.
        if (::stat(name.c_str(), &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino) return name;
    }
    return std::nullopt;
}

// Removes the files a preparation created; they hold no frames.
void RemoveCreated(ExportJob& job) {
    // The paths are collected while the writers are still open, because being open is what marks a
    // file as created by this job. They are unlinked after the outputs have been closed.
    std::vector<std::string> created;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (job.Writer(i).IsOpen()) created.push_back(job.Writer(i).Path());
    }
    job.CloseOutputs();
    for (const std::string& path : created) ::unlink(path.c_str());
}

// Waits until done is signalled, showing how far the scan has read; every
// stop request meanwhile is passed to the job.
void WaitForScan(const ManualResetEvent& done, StopSignals& stop, ExportJob& job) {
    // Returns once done is set, and not on a stop request: that is passed on as a cancel, and the
    // wait goes on until the scan has ended. The scan thread can therefore be joined straight
    // afterwards.
    Progress progress("scan");
    for (;;) {
        pollfd fds[2] = {{done.NativeHandle(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        ::poll(fds, stop.Fd() >= 0 ? 2 : 1, 200);
        // Taken before the event is looked at, so a request that arrives together with the end of
        // the scan still reaches the job.
        if (stop.Take()) job.Cancel();
        if (done.IsSet()) {
            // A scan that was stopped is not shown as complete.
            if (stop.Received() == 0 && !job.Cancelled()) progress.Done();
            return;
        }
        // The size can be 0, and the test keeps the division below from running then.
        const std::uint64_t size = job.GetSize();
        if (size > 0) progress.Update(static_cast<double>(job.GetPosition()) / static_cast<double>(size));
    }
}

// A whole export goes into the export log: the source's bytes read and the files made, with their hashes.
void LogAviExport(const std::string& input, const BlockRange& range, const ExportJob& job, std::uint32_t mask) {
    // Must run after the outputs are closed, since the hashes are read back from the finished
    // files. The source hash covers the same byte range that the job was given.
    ExportLogEntry entry;
    entry.kind = "avi";
    entry.source = input;
    entry.rangeSha256 = Sha256OfFile(input, range.from, range.to);
    for (int i = 0; i < kMaxChannels; ++i) {
        // Leaves out what has no file to hash: channels not selected, without frames, with their
        // file removed, or without a single picture written.
        if (!((mask >> i) & 1u) || job.FrameCount(i) == 0 || job.Removed(i) || job.FramesWritten(i) == 0) continue;
        const std::string name = std::filesystem::absolute(job.OutputName(i)).lexically_normal().string();
        // Names and hashes are joined by commas in the same channel order, so the nth hash belongs
        // to the nth name.
        entry.output += (entry.output.empty() ? "" : ",") + name;
        entry.outputSha256 += (entry.outputSha256.empty() ? "" : ",") + Sha256OfFile(name);
    }
    std::string error;
    if (!AppendExportLog(ExportLogPath(), entry, &error)) Warn(error + " (the files are whole)");
}

// Argument and recording checks come first, then the setup of the job, the scan, the choice of
// channels, the export and the report. Each later exit has to deal with what exists by then: after
// the scan RemoveCreated clears files without frames, and after the export those without a picture
// are unlinked one by one.
int RunExport(const std::vector<std::string>& argv) {
    Args args(argv, {"channels", "codec", "format-index", "start", "end", "duration", "clock-offset"},
              {"no-audio", "disk"});
    if (args.help()) {
        PrintHelp();
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("export", args.error(), kUsage);
    if (args.positional().size() != 2) return UsageError("export", "needs PATH and OUT", kUsage);
    const std::string input = args.positional()[0];
    const std::string out = args.positional()[1];
    // Without a list, every channel that has frames: the scan leaves the others without a file.
    std::uint32_t mask = (1u << kMaxChannels) - 1;
    const bool listed = args.has("channels");
    if (auto list = args.value("channels")) {
        if (!ParseChannels(*list, mask)) {
            return UsageError("export", "--channels " + *list + ": takes channel numbers 1..16 separated by commas",
                              kUsage);
        }
    }
    const auto formatIndex = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("export", args.error(), kUsage);
    // Without the option the files are uncompressed, unlike the evidence command, which looks for
    // a compressing codec first.
    const CompressorInfo* codec = FindCompressorByName(args.value("codec").value_or("uncompressed"));
    if (!codec) {
        return UsageError("export", "--codec " + args.value("codec").value_or("") + ": takes one of " +
                                        CompressorNameList(), kUsage);
    }
    std::string timeError;
    if (!CheckTimeOptions(args, &timeError)) return UsageError("export", timeError, kUsage);
    std::string clockError;
    if (!CheckClockOffsetOption(args, &clockError)) return UsageError("export", clockError, kUsage);
    // Filled by the path check below, so disk can be worked out only after that call.
    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(input, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(input, disk)) return Fail(*problem);
    const FormatChoice format = ChooseFormatIndex("export", input, disk, formatIndex);
    BlockRange range;
    // The largest offset stands for no upper limit and stays in place when no time option is
    // given.
    range.to = UINT64_MAX;
    if (HasTimeOptions(args) && !ResolveTimeRange(args, input, disk, format.index, &range, &timeError)) {
        return Fail(timeError);
    }
    std::optional<std::int64_t> correction;
    if (!ResolveClockCorrection(args, input, &correction, &clockError)) return Fail(clockError);

    // Ctrl-C and termination requests become a stop request; built before the scan and export threads start.
    StopSignals stop;
    QuietCodecLogging();
    ExportJob job;
    job.Configure(format.index, kBuildAudioFormat, kBuildChannelCount, kBuildAudioRate, 4);
    job.SetByteRange(range.from, range.to);
    // Decoding begins at the selected channels' key frames before the window, not at the start.
    if (range.from > 0) job.SetDecodeFrom(DecodeStart(input, disk, format.index, range.from, mask));
    // The job takes one byte range, so the wrapped part is left out and the user is told which
    // blocks it covers. The end is exclusive, hence the 1 taken off for the last block's number.
    if (range.wraps) {
        Warn("the window runs on at the start of the disk (blocks " + std::to_string(range.wrapFrom / kBlockSize) +
             " to " + std::to_string(range.wrapTo / kBlockSize - 1) +
             "), which these files leave out; export that part with a --start after the disk's wrap");
    }
    // The job's writers reset the shared choice when they are built; the choice comes after.
    CompressorOptions options = CompressorOptions::Uncompressed();
    options.handler = codec->handler;
    GlobalCompressorOptions() = options;
    job.SetChannelMask(mask);
    // Without a list, a channel made only by stray frames in damaged data gets no file.
    job.SetCountedChannelsOnly(!listed);
    job.SetAudio(!args.has("no-audio"));
    job.SetClockCorrection(correction);
    if (correction) {
        Warn("clock correction " + FormatClockOffset(*correction) +
             ": the stamps show the recorder's time, then the corrected time in brackets");
    }

    // Cleared so that the message does not show a leftover reason when opening fails without
    // setting errno.
    errno = 0;
    if (!job.OpenInput(input, disk)) return Fail(input + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    const std::string base = OutputBase(input, out);
    // Has to come before Prepare, which creates the output files: opening the recording for
    // writing under one of these names could destroy it. The whole mask is tested, including
    // channels that may turn out to have no frames.
    if (auto same = OutputOverInput(input, base, mask)) {
        return Fail("cannot write " + *same + ": it is the recording being exported");
    }

    // The scan pass runs on a thread of its own so that a stop request can end it.
    bool prepared = false;
    ManualResetEvent scanned;
    std::thread scan;
    try {
        scan = std::thread([&] {
            prepared = job.Prepare(base);
            scanned.Set();
        });
    } catch (const std::system_error&) {
        prepared = job.Prepare(base);  // no thread to spare: a scan that cannot be interrupted
        scanned.Set();
    }
    // Also called when the scan ran in place. The event is set by then, and the wait ends on its
    // first pass.
    WaitForScan(scanned, stop, job);
    if (scan.joinable()) scan.join();
    // Comes before the test of prepared, so a scan ended by a signal exits with the signal's
    // status instead of reporting an error.
    if (stop.Received() != 0) {
        RemoveCreated(job);
        Warn("cancelled during the scan of " + input + "; no files written");
        return stop.ExitStatus();
    }
    if (!prepared) {
        // Copied before RemoveCreated closes the outputs, so the text shown is the one the scan
        // left.
        const std::string error = job.LastError();
        RemoveCreated(job);
        return Fail(job.FormatRefused() ? "Invalid codec! " + error : error);
    }
    // Left-out channels are dropped from the mask, so the loops below treat them as not selected.
    // The warnings that follow therefore ask the job for them and not the mask.
    mask &= ~job.LeftOutChannels();
    for (int i = 0; i < kMaxChannels; ++i) {
        if ((job.LeftOutChannels() >> i) & 1u) {
            Warn("left out " + LeftOutText(i, job.FrameCount(i)) + "; no file for it");
        }
    }
    bool any = false;
    std::string has;
    for (int i = 0; i < kMaxChannels; ++i) {
        // Lists all channels with frames, selected or not, as in CH1, CH3, so that a failed
        // selection can tell the user what the recording does hold. The flag any looks at the
        // selected ones alone.
        if (job.FrameCount(i) > 0) has += (has.empty() ? "CH" : ", CH") + std::to_string(i + 1);
        if (((mask >> i) & 1u) && job.FrameCount(i) > 0) any = true;
    }
    const std::string between = HasTimeOptions(args) ? " between the times" : "";
    if (!any) {
        // One failure instead of a warning per channel.
        if (!listed) return Fail(input + ": no video frames" + between + " to export");
        return Fail(input + ": no video frames of the selected channels" + between + "; the recording has " +
                    (has.empty() ? std::string("no video frames") : has));
    }
    // Without a list the channels without frames are simply not exported.
    for (int i = 0; listed && i < kMaxChannels; ++i) {
        if (((mask >> i) & 1u) && job.FrameCount(i) == 0) {
            Warn("channel " + std::to_string(i + 1) + " has no video frames" + between + "; no file for it");
        }
    }

    // The scan has already created files, and they hold no pictures yet, so a failed start removes
    // them.
    if (!job.Start()) {
        RemoveCreated(job);
        return Fail("cannot start the export thread");
    }
    {
        Progress progress("export");
        for (;;) {
            pollfd fds[2] = {{job.DoneEvent().NativeHandle(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            ::poll(fds, stop.Fd() >= 0 ? 2 : 1, 200);
            const std::uint64_t size = job.GetSize();
            // Updated before the test for the end, so the last position is still shown when the
            // job has just finished.
            if (size > 0) progress.Update(static_cast<double>(job.GetPosition()) / static_cast<double>(size));
            if (job.IsDone()) break;
            // The loop goes on after a cancel until the job reports that it is done, which lets it
            // end its files in an orderly way.
            if (stop.Take()) job.Cancel();
        }
        if (stop.Received() == 0) progress.Done();
    }
    // The thread must be finished before the outputs are closed, or it could still be writing to
    // them.
    job.StopThread();
    const bool complete = job.CloseOutputs();
    // A channel whose frames all failed to decode (damage that only looks like its
    // frames) got a file without a single picture: that is no export of it.
    const bool cancelled = stop.Received() != 0;
    int kept = 0;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((mask >> i) & 1u) || job.FrameCount(i) == 0 || job.Removed(i)) continue;
        // Cancelled and cut-short channels are passed over, because there a count of zero has
        // another cause than failed decoding.
        if (!cancelled && !job.CutShort(i) && job.FramesWritten(i) == 0) {
            ::unlink(job.OutputName(i).c_str());
            Warn("channel " + std::to_string(i + 1) + ": none of its " + std::to_string(job.FrameCount(i)) +
                 (job.FrameCount(i) == 1 ? " frame" : " frames") + " gave a picture; no file for it");
            continue;
        }
        // Counts the channels whose files stay on disk, which decides below whether the export
        // produced anything.
        ++kept;
    }
    // Limited to runs that were neither cut short nor cancelled, since those get their own
    // messages further down.
    if (complete && !cancelled && kept == 0) return Fail(input + ": no video frame" + between + " gave a picture");
    // Only files that exist are named: one cut short without a whole frame was removed.
    for (int i = 0; i < kMaxChannels; ++i) {
        // Mirrors the removal loop above: a file is named unless it was removed there or by the
        // job. The two conditions must be changed together, or a path could be printed that does
        // not exist.
        if (((mask >> i) & 1u) && job.FrameCount(i) > 0 && !job.Removed(i) &&
            (cancelled || job.CutShort(i) || job.FramesWritten(i) > 0)) {
            std::printf("%s\n", job.OutputName(i).c_str());
        }
    }
    // Remembered and not returned at once, so that failed printing does not hide the warnings
    // below; it decides the exit status at the very end.
    const bool printed = FinishOutput() == kExitOk;
    if (!complete) {
        // The job's error text can hold several lines, and each becomes a warning of its own ahead
        // of the closing summary.
        std::istringstream reasons(job.LastError());
        for (std::string line; std::getline(reasons, line);) Warn(line);
        int cut = 0;
        for (int i = 0; i < kMaxChannels; ++i) cut += job.CutShort(i) ? 1 : 0;
        // Comes before the test for a stop request, so an export that was both cut short and
        // cancelled ends as a failure.
        return Fail(std::to_string(cut) + (cut == 1 ? " channel was" : " channels were") + " cut short");
    }
    if (stop.Received() != 0) {
        Warn("cancelled; the files hold the frames written so far");
        return stop.ExitStatus();
    }
    // Reached by exports that were neither cut short nor cancelled. A log that cannot be written
    // leads to a warning and does not change the exit status.
    LogAviExport(input, range, job, mask);
    return printed ? kExitOk : kExitFailure;
}

}  // namespace

KESTREL_COMMAND("export", "convert a recording into one AVI file per channel", RunExport);

}  // namespace kestrel::cli
