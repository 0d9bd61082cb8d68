// `kestrel clip`: copies the whole blocks covering a byte range of a recording
// (or raw disk) into a new recording file, unchanged but for the disk's byte order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "recording/stream_source.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage = "kestrel clip PATH --from BYTES --to BYTES OUT [--format-index N] [--disk]";

constexpr const char* kHelp =
    "Copies the blocks that cover the byte range [--from, --to) of the recording PATH into the new file\n"
    "OUT, whole and unchanged (a raw disk's blocks are written in file byte order). At most 1 GiB.\n"
    "OUT - writes the clip to standard output (and the summary line to standard error).\n"
    "\n"
    "  --from BYTES        start offset; its block is the first copied\n"
    "  --to BYTES          end offset, after --from and inside the recording\n"
    "  --format-index N    video format index of the recording 0..6 (default: detected)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n";

constexpr std::uint64_t kClipLimit = 1073741824;  // 1 GiB

int RunClip(const std::vector<std::string>& argv) {
    Args args(argv, {"from", "to", "format-index"}, {"disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (!args.ok()) return UsageError("clip", args.error(), kUsage);
    if (args.positional().size() != 2) return UsageError("clip", "give the recording and the output file", kUsage);
    const auto from = args.integer("from", 0, INT64_MAX);
    const auto to = args.integer("to", 0, INT64_MAX);
    const auto formatIndex = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("clip", args.error(), kUsage);
    if (!from || !to) return UsageError("clip", "--from and --to are required", kUsage);
    if (*from >= *to) return UsageError("clip", "--from must lie before --to", kUsage);

    const std::string path = args.positional()[0];
    const std::string target = args.positional()[1];
    if (auto problem = RecordingPathProblem(path)) return Fail(*problem);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail("cannot open " + path + ": " + std::strerror(errno));
    const bool disk = args.has("disk") || S_ISBLK(st.st_mode);
    const bool toStdout = target == "-";
    if (toStdout && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "kestrel: clip: OUT -: standard output is a terminal; send it to a pipe or a file\n");
        return kExitUsage;
    }
    StreamSource source;
    if (!source.Open(path, disk)) return Fail("cannot open " + path);
    source.SetFormatIndex(ChooseFormatIndex("clip", path, disk, formatIndex).index);

    const std::uint64_t size = source.GetSize();
    const auto start = std::uint64_t(*from);
    const auto end = std::uint64_t(*to);
    if (start >= size || end >= size) {
        return Fail("the range must lie inside the recording (" + std::to_string(size) + " bytes)");
    }
    const std::uint64_t first = start & ~std::uint64_t(kBlockSize - 1);
    const std::uint64_t last = (end + kBlockSize - 1) & ~std::uint64_t(kBlockSize - 1);
    if (last - first > kClipLimit) return Fail("a clip holds at most 1 GiB");
    if (toStdout) {
        errno = 0;
        if (!source.CopyBlockRange(start, end, STDOUT_FILENO)) {
            std::fprintf(stderr, "kestrel: clip: cannot write the clip to standard output: %s\n",
                         errno ? std::strerror(errno) : "it is the recording itself");
            return kExitFailure;
        }
    } else if (!source.CopyBlockRange(start, end, target)) {
        struct stat out {};
        if (::stat(target.c_str(), &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
            return Fail("the clip cannot replace its own recording");
        }
        return Fail("cannot write the clip to " + target);
    }
    std::fprintf(toStdout ? stderr : stdout, "%s: blocks %llu to %llu (%llu bytes)\n",
                toStdout ? "standard output" : target.c_str(),
                static_cast<unsigned long long>(first / kBlockSize),
                static_cast<unsigned long long>(last / kBlockSize - 1), static_cast<unsigned long long>(last - first));
    return kExitOk;
}

}  // namespace

KESTREL_COMMAND("clip", "copy the blocks of a byte range into a new recording", RunClip);

}  // namespace kestrel::cli
