// `kestrel clip`: copies the whole blocks covering a byte range of a recording
// (or raw disk) into a new recording file, unchanged but for the disk's byte order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/time_range.h"
#include "recording/recording_check.h"
#include "recording/stream_source.h"

namespace kestrel::cli {

namespace {

// Settles what to copy before anything is written: RunClip checks the options, then the path, then
// opens a StreamSource, and turns bytes or times into whole-block offsets. A time range can come
// back in two parts when the disk has wrapped; both parts then go to one output, the first range
// before the wrapped one. Copying to a named file and copying to standard output take different
// routes for the wrapped case and share the last stretch of RunClip otherwise. Command-line
// mistakes leave through UsageError, and problems with the recording or the output through Fail.
constexpr const char* kUsage =
    "kestrel clip PATH (--from BYTES --to BYTES | --start TIME [--end TIME | --duration D]) OUT\n"
    "                  [--format-index N] [--disk]";

constexpr const char* kHelp =
    "Copies the blocks that cover the byte range [--from, --to) of the recording PATH into the new file\n"
    "OUT, whole and unchanged (a raw disk's blocks are written in file byte order). At most 1 GiB.\n"
    "OUT - writes the clip to standard output (and the summary line to standard error).\n"
    "\n"
    "  --from BYTES        start offset; its block is the first copied\n"
    "  --to BYTES          end offset, after --from and at most the recording's size\n"
    "  --start TIME        instead of bytes: from the first block at or after TIME, \"YYYY-MM-DD HH:MM:SS\"\n"
    "                      on the recording's clock, \"HH:MM:SS\" on its first day, or +90s / +1:30 after\n"
    "                      its first time (default: the first time)\n"
    "  --end TIME          to the last block before TIME (default: the end)\n"
    "  --duration D        the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n"
    "  --format-index N    video format index of the recording 0..6 (default: detected)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "\n"
    "On a disk that has wrapped (its newest footage before the oldest) the times are taken in time\n"
    "order: a window that runs on past the wrap is copied in two parts, the older first.\n";

// Compared with the rounded total of both parts, not with the range as typed. A total of exactly 1
// GiB still passes.
constexpr std::uint64_t kClipLimit = 1073741824;  // 1 GiB

int RunClip(const std::vector<std::string>& argv) {
    Args args(argv, {"from", "to", "format-index", "start", "end", "duration"}, {"disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("clip", args.error(), kUsage);
    if (args.positional().size() != 2) return UsageError("clip", "give the recording and the output file", kUsage);
    // A bad number is reported through args, which is why ok() is asked again after these three
    // calls. The lower bound of 0 lets the offsets be cast to unsigned further down without
    // changing their value.
    const auto from = args.integer("from", 0, INT64_MAX);
    const auto to = args.integer("to", 0, INT64_MAX);
    const auto formatIndex = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("clip", args.error(), kUsage);
    std::string timeError;
    if (!CheckTimeOptions(args, &timeError)) return UsageError("clip", timeError, kUsage);
    const bool timed = HasTimeOptions(args);
    if (timed && (from || to)) return UsageError("clip", "give bytes (--from, --to) or times, not both", kUsage);
    // Past this check both offsets are present whenever timed is false, so the code below may
    // dereference them in the byte case.
    if (!timed && (!from || !to)) return UsageError("clip", "--from and --to (or --start) are required", kUsage);
    // Equal offsets are refused too, because the range is half-open and would hold no byte.
    if (!timed && *from >= *to) {
        return UsageError("clip", "--from " + std::to_string(*from) + ": must lie before --to " + std::to_string(*to),
                          kUsage);
    }

    const std::string path = args.positional()[0];
    const std::string target = args.positional()[1];
    const bool toStdout = target == "-";
    // Checked before the recording is opened, so binary blocks do not end up on a terminal.
    if (toStdout && isatty(STDOUT_FILENO)) {
        return UsageError("clip", "OUT -: standard output is a terminal; send it to a pipe or a file", kUsage);
    }
    bool blockDevice = false;
    // This call also fills blockDevice, so it has to come before disk is worked out.
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, disk)) return Fail(*problem);
    const int format = ChooseFormatIndex("clip", path, disk, formatIndex).index;
    StreamSource source;
    // Cleared so that a failure of Open that sets no errno gets the general text instead of the
    // reason for some earlier error.
    errno = 0;
    if (!source.Open(path, disk)) return Fail(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    source.SetFormatIndex(format);

    const std::uint64_t size = source.GetSize();
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Filled in the timed case alone. With byte offsets it keeps its default state, and the code
    // below counts on wraps being false there.
    BlockRange range;
    if (timed) {
        if (!ResolveTimeRange(args, path, disk, format, &range, &timeError)) return Fail(timeError);
        start = range.from;
        end = range.to;
    } else {
        start = std::uint64_t(*from);
        end = std::uint64_t(*to);
        // The end may equal the size, since it is exclusive, but the start may not. Only byte
        // offsets need this test; a time range comes from ResolveTimeRange.
        if (start >= size || end > size) {
            return Fail("--from " + std::to_string(start) + " --to " + std::to_string(end) +
                        ": the range must lie inside the recording (" + std::to_string(size) + " bytes)");
        }
    }
    // The start is rounded down and the end up, by masks that need kBlockSize to be a power of
    // two. If blocks were 4096 bytes, 5000 to 9000 would become 4096 to 12288, which is blocks 1
    // and 2.
    const std::uint64_t first = start & ~std::uint64_t(kBlockSize - 1);
    // This end is exclusive and can lie past the recording when its last block is short, which is
    // why the copies below cap it at size.
    const std::uint64_t last = (end + kBlockSize - 1) & ~std::uint64_t(kBlockSize - 1);
    // A window over a ring's wrap goes on at the disk's start: that part follows, so the
    // clip holds the window in time order.
    const std::uint64_t wrapFirst = range.wraps ? range.wrapFrom : 0;
    // Without a wrap both wrap offsets are 0 and add nothing to the total.
    const std::uint64_t wrapLast = range.wraps ? range.wrapTo : 0;
    const std::uint64_t total = (last - first) + (wrapLast - wrapFirst);
    if (total > kClipLimit) {
        return Fail("a clip holds at most 1 GiB; this range covers " + std::to_string(total >> 20) + " MiB");
    }
    if (range.wraps && !toStdout) {
        // One file made of both parts: the second is appended to the first.
        errno = 0;
        // CopyBlockRange takes the offset of the last byte, so 1 is taken off the exclusive end.
        // Given a name, it makes the file that the second part is then added to.
        const bool firstCopied = source.CopyBlockRange(first, std::min(last, size) - 1, target);
        // Opened without O_CREAT, as the first copy has already made the file. If that copy
        // failed, out stays -1 and the second copy is skipped.
        const int out = firstCopied ? ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        const bool copiedBoth = out >= 0 && source.CopyBlockRange(wrapFirst, std::min(wrapLast, size) - 1, out);
        // Kept before close and unlink, either of which could overwrite errno.
        const int error = errno;
        if (out >= 0) ::close(out);
        if (!copiedBoth) {
            // A clip with one part missing is removed. After a failed first copy the name is left
            // alone here, since the file under it need not come from this run.
            if (firstCopied) ::unlink(target.c_str());
            return Fail("cannot write the clip " + target + ": " +
                        (error != 0 ? std::strerror(error) : "the recording could not be read"));
        }
        // The ends are exclusive, so 1 is taken off to name the last block: a part ending at the
        // offset of block 5 is shown as ending with block 4.
        std::fprintf(stdout, "%s: blocks %llu to %llu, then %llu to %llu (%llu bytes)\n", target.c_str(),
                     static_cast<unsigned long long>(first / kBlockSize),
                     static_cast<unsigned long long>(last / kBlockSize - 1),
                     static_cast<unsigned long long>(wrapFirst / kBlockSize),
                     static_cast<unsigned long long>(wrapLast / kBlockSize - 1),
                     static_cast<unsigned long long>(total));
        return FinishOutput();
    }
    // A wrapped range that gets here goes to standard output, as the file case has returned. The
    // first part must be written before the shared copy below adds the second.
    if (range.wraps && !source.CopyBlockRange(first, std::min(last, size) - 1, STDOUT_FILENO)) {
        return Fail(std::string("cannot write the clip to standard output: ") + std::strerror(errno));
    }
    // The copy takes offsets inside the recording: its end is the last byte of the last block
    // (a short last block is copied whole, filled up with zeros).
    const std::uint64_t copyFrom = range.wraps ? wrapFirst : first;
    const std::uint64_t copyTo = std::min(range.wraps ? wrapLast : last, size) - 1;
    errno = 0;
    // A range that is empty after the cap at size is not handed on; it ends as a failure below.
    const bool copied = copyFrom < copyTo && (toStdout ? source.CopyBlockRange(copyFrom, copyTo, STDOUT_FILENO)
                                                       : source.CopyBlockRange(copyFrom, copyTo, target));
    if (!copied) {
        // Saved first, because the stat calls below can change errno.
        const int error = errno;
        struct stat in {};
        struct stat out {};
        const int outStat = toStdout ? ::fstat(STDOUT_FILENO, &out) : ::stat(target.c_str(), &out);
        // Device and inode together identify a file, so the recording is recognised through a link
        // or another spelling of its path as well. Both stat calls must have succeeded, or
        // zero-filled structures would be compared.
        const bool own = ::stat(path.c_str(), &in) == 0 && outStat == 0 && out.st_dev == in.st_dev &&
                         out.st_ino == in.st_ino;
        if (toStdout) {
            // Appended to the recording itself (">> PATH"), the copy would read what it writes.
            return Fail(std::string("cannot write the clip to standard output: ") +
                        (own ? "it is the recording itself"
                             : error != 0 ? std::strerror(error) : "the recording could not be read"));
        }
        if (own) return Fail(target + ": is the recording itself; a clip cannot replace it");
        return Fail("cannot write the clip " + target + ": " +
                    (error != 0 ? std::strerror(error) : "the recording could not be read"));
    }
    // The clip itself occupies standard output here, so the summary goes to standard error and
    // does not mix with the blocks.
    if (range.wraps) {
        std::fprintf(stderr, "standard output: blocks %llu to %llu, then %llu to %llu (%llu bytes)\n",
                     static_cast<unsigned long long>(first / kBlockSize),
                     static_cast<unsigned long long>(last / kBlockSize - 1),
                     static_cast<unsigned long long>(wrapFirst / kBlockSize),
                     static_cast<unsigned long long>(wrapLast / kBlockSize - 1),
                     static_cast<unsigned long long>(total));
        return FinishOutput();
    }
    std::fprintf(toStdout ? stderr : stdout, "%s: blocks %llu to %llu (%llu bytes)\n",
                toStdout ? "standard output" : target.c_str(),
                static_cast<unsigned long long>(first / kBlockSize),
                static_cast<unsigned long long>(last / kBlockSize - 1),
                static_cast<unsigned long long>(last - first));
    return FinishOutput();
}

}  // namespace

KESTREL_COMMAND("clip", "copy the blocks of a byte range into a new recording", RunClip);

}  // namespace kestrel::cli
