// `kestrel export`: one AVI file per selected channel of a recording.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "export/avi_file.h"
#include "export/compressor.h"
#include "export/export_job.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage =
    "kestrel export PATH OUT [--channels LIST] [--no-audio] [--codec NAME] [--format-index N] [--disk]";

void PrintHelp() {
    std::printf(
        "usage: %s\n\n"
        "Converts a recording into one AVI file per channel. Each file holds the channel's pictures,\n"
        "doubled in height, with the date and time of their blocks at the top left, and the audio.\n\n"
        "  PATH              recording file or raw disk (a block device is read as a disk)\n"
        "  OUT               base name of the files: CAPTURE.AVI gives CAPTURE-CH1.AVI, CAPTURE-CH2.AVI, ...;\n"
        "                    an existing folder (or a name ending in /) takes the recording's name with\n"
        "                    KSR replaced by AVI; an empty OUT is the recording's path with KSR replaced by AVI\n"
        "  --channels LIST   channels to export, e.g. 1,3 (default 1,2,3,4); channels without frames get no file\n"
        "  --no-audio        files without audio\n"
        "  --codec NAME      video compressor: %s (default uncompressed)\n"
        "  --format-index N  video format index 0..6 (default 6)\n"
        "  --disk            read PATH as a raw disk\n\n"
        "Ctrl-C stops the export; the files keep the frames written so far and stay valid.\n"
        "Prints the path of every file written.\n",
        kUsage, CompressorNameList().c_str());
}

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
    return mask != 0 && !text.empty() && text.back() != ',';
}

bool IsBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::string OutputBase(const std::string& input, const std::string& out) {
    namespace fs = std::filesystem;
    if (out.empty()) return DefaultExportOutputPath(input);
    std::error_code ec;
    if (out.back() != '/' && !fs::is_directory(out, ec)) return out;
    std::string name = DefaultExportOutputPath(fs::path(input).filename().string());
    const std::string ext = fs::path(name).extension().string();
    if (ext != ".AVI" && ext != ".avi") name += ".AVI";
    return (fs::path(out) / name).string();
}

// Removes the files a failed preparation created; they hold no frames.
void RemoveCreated(ExportJob& job) {
    job.CloseOutputs();
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!job.Writer(i).Path().empty() && job.FrameCount(i) > 0) ::unlink(job.OutputName(i).c_str());
    }
}

int RunExport(const std::vector<std::string>& argv) {
    Args args(argv, {"channels", "codec", "format-index"}, {"no-audio", "disk"});
    if (args.help()) {
        PrintHelp();
        return kExitOk;
    }
    if (!args.ok()) return UsageError("export", args.error(), kUsage);
    if (args.positional().size() != 2) return UsageError("export", "needs PATH and OUT", kUsage);
    const std::string input = args.positional()[0];
    const std::string out = args.positional()[1];
    std::uint32_t mask = 0xF;
    if (auto list = args.value("channels")) {
        if (!ParseChannels(*list, mask)) {
            return UsageError("export", "--channels takes channel numbers 1..16 separated by commas", kUsage);
        }
    }
    const auto formatIndex = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("export", args.error(), kUsage);
    const CompressorInfo* codec = FindCompressorByName(args.value("codec").value_or("uncompressed"));
    if (!codec) {
        return UsageError("export", "--codec takes one of: " + CompressorNameList(), kUsage);
    }

    QuietCodecLogging();
    ExportJob job;
    job.Configure(static_cast<int>(formatIndex.value_or(kBuildVideoFormat)), kBuildAudioFormat, kBuildChannelCount,
                  kBuildAudioRate, 4);
    // The job's writers reset the shared choice when they are built; the choice comes after.
    CompressorOptions options = CompressorOptions::Uncompressed();
    options.handler = codec->handler;
    GlobalCompressorOptions() = options;
    job.SetChannelMask(mask);
    job.SetAudio(!args.has("no-audio"));

    const bool disk = args.has("disk") || IsBlockDevice(input);
    if (!job.OpenInput(input, disk)) return Fail("cannot open " + input);
    const std::string base = OutputBase(input, out);

    // Ctrl-C and termination requests are taken as a stop request by the wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    if (!job.Prepare(base)) {
        RemoveCreated(job);
        if (signalFd >= 0) ::close(signalFd);
        if (job.FormatRefused()) {
            std::fprintf(stderr, "Invalid codec!\n");
            return Fail(job.LastError());
        }
        return Fail(job.LastError());
    }
    bool any = false;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((mask >> i) & 1u)) continue;
        if (job.FrameCount(i) == 0) {
            std::fprintf(stderr, "kestrel export: channel %d has no video frames; no file for it\n", i + 1);
        } else {
            any = true;
        }
    }
    if (!any) {
        if (signalFd >= 0) ::close(signalFd);
        return Fail("no video frames of the selected channels in " + input);
    }

    if (!job.Start()) {
        job.CloseOutputs();
        if (signalFd >= 0) ::close(signalFd);
        return Fail("cannot start the export thread");
    }
    bool cancelled = false;
    {
        Progress progress("export");
        for (;;) {
            pollfd fds[2] = {{job.DoneEvent().NativeHandle(), POLLIN, 0}, {signalFd, POLLIN, 0}};
            const int ready = ::poll(fds, signalFd >= 0 ? 2 : 1, 200);
            const std::uint64_t size = job.GetSize();
            if (size > 0) progress.Update(static_cast<double>(job.GetPosition()) / static_cast<double>(size));
            if (job.IsDone()) break;
            if (ready > 0 && signalFd >= 0 && (fds[1].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (::read(signalFd, &info, sizeof info) > 0 && !cancelled) {
                    cancelled = true;
                    job.Cancel();
                }
            }
        }
        if (!cancelled) progress.Update(1.0);
    }
    if (signalFd >= 0) ::close(signalFd);
    job.StopThread();
    const bool complete = job.CloseOutputs();
    for (int i = 0; i < kMaxChannels; ++i) {
        if (((mask >> i) & 1u) && job.FrameCount(i) > 0) std::printf("%s\n", job.OutputName(i).c_str());
    }
    if (!complete) return Fail(job.LastError());
    if (cancelled) return Fail("export cancelled; the files hold the frames written so far");
    return kExitOk;
}

}  // namespace

KESTREL_COMMAND("export", "convert a recording into one AVI file per channel", RunExport);

}  // namespace kestrel::cli
