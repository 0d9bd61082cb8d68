// `kestrel disks`: the raw drives, listed as the Disk Select dialog lists them.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command.h"
#include "recording/disk_list.h"

namespace kestrel::cli {

namespace {

// Turns the result of ListDisks into either plain lines or a JSON list on standard output. Both
// folders it searches can be replaced by options, so the listing can be run against another
// directory tree.
constexpr const char* kUsage = "kestrel disks [--json] [--sys-block DIR] [--dev DIR]";

constexpr const char* kHelp =
    "Lists the whole-disk block devices that open for reading, numbered DISK0..DISK9 in name order,\n"
    "one line each: the number, the media word (Fixed, Removable or Unknown) and the size in MB.\n"
    "A drive that cannot be opened (no permission, for instance) keeps its number and is left out;\n"
    "empty devices (size 0) are not counted. Read a listed drive with `kestrel info DEVICE`.\n"
    "\n"
    "  --json           print a JSON list of {number, line, device, media, size, model, serial} instead\n"
    "                   (model and serial as the system reports them; \"\" when it does not)\n"
    "  --sys-block DIR  where the block devices are listed (default /sys/block)\n"
    "  --dev DIR        where their device nodes are (default /dev)\n";

int RunDisks(const std::vector<std::string>& argv) {
    Args args(argv, {"sys-block", "dev"}, {"json"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("disks", args.error(), kUsage);
    if (!args.positional().empty()) return UsageError("disks", "takes no arguments", kUsage);

    // The two defaults are the usual Linux places; each option replaces its own folder
    // independently of the other.
    const std::vector<DiskEntry> disks =
        ListDisks(args.value("sys-block").value_or("/sys/block"), args.value("dev").value_or("/dev"));
    if (args.has("json")) {
        std::printf("[");
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const DiskEntry& d = disks[i];
            // Text fields go through JsonString, while number and size are printed bare. The comma
            // stands before each entry except the first, so the list has no trailing comma.
            std::printf("%s\n  {\"number\": %d, \"line\": %s, \"device\": %s, \"media\": %s, \"size\": %llu, "
                        "\"model\": %s, \"serial\": %s}",
                        i ? "," : "", d.number, JsonString(d.line).c_str(), JsonString(d.devicePath).c_str(),
                        JsonString(d.media).c_str(), static_cast<unsigned long long>(d.size),
                        JsonString(d.model).c_str(), JsonString(d.serial).c_str());
        }
        // With no disks this closes the bracket directly and prints [] on one line; otherwise the
        // bracket gets a line of its own.
        std::printf("%s]\n", disks.empty() ? "" : "\n");
    } else {
        for (const DiskEntry& d : disks) std::printf("%s\n", d.line.c_str());
        // An empty list is a warning and not a failure: the exit status still comes from
        // FinishOutput. In JSON form the empty list itself tells the caller.
        if (disks.empty()) Warn("no drive could be opened");
    }
    return FinishOutput();
}

}  // namespace

KESTREL_COMMAND("disks", "list the raw drives a recording can be read from", RunDisks);

}  // namespace kestrel::cli
