// `kestrel verify`: checks an evidence package (or any BagIt bag), or the export log.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command.h"
#include "export/bag_verify.h"
#include "export/export_log.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage = "kestrel verify (DIR | --log [FILE]) [--quiet]";

void PrintHelp() {
    std::printf(
        "usage: %s\n\n"
        "Checks a BagIt bag (RFC 8493), such as a package of kestrel evidence, without trusting the\n"
        "program that made it: every file is hashed again against every manifest it has (SHA-256,\n"
        "SHA-512, SHA-1, MD5), files that are missing from the bag or were added to it are found,\n"
        "the Payload-Oxum of bag-info.txt is checked, and each CHn.framemd5 list of a package is\n"
        "checked against the pictures of its master, decoded again.\n"
        "Prints \"valid\" and exits 0 when everything matches; otherwise prints one line per file,\n"
        "\"changed: PATH\", \"missing: PATH\" or \"added: PATH\" (or \"unsafe:\"/\"bad:\"), each with\n"
        "the reason, and exits 1.\n\n"
        "  --log [FILE]      check the export log instead (default $XDG_DATA_HOME/kestrel/exports.log):\n"
        "                    each line carries the SHA-256 of the line before it, so an edited or\n"
        "                    removed line breaks the chain, and FILE.head (replaced after each line)\n"
        "                    names the last line and the count, so a removed or edited last line\n"
        "                    is told too; prints \"valid\" or each broken line (\"head: \" when the\n"
        "                    head file is missing or damaged). It cannot tell a log whose last lines\n"
        "                    were removed when its head file was replaced to match\n",
        kUsage);
}

// The problem list alone does not decide the result: the readable flag is tested first, so a log
// that could not be read is never reported as valid on the strength of an empty list.
int VerifyLog(const std::string& path) {
    bool readable = false;
    int lines = 0;
    const auto problems = VerifyExportLog(path, &readable, &lines);
    if (!readable) return Fail("cannot read " + path);
    if (problems.empty()) {
        std::printf("valid\n");
        // Only the word "valid" goes to standard output. The line count goes to standard error, so
        // a script can compare the output exactly.
        std::fprintf(stderr, "verify: %s: %d lines, each chained to the one before it\n", path.c_str(), lines);
        return FinishOutput();
    }
    for (const auto& p : problems) {
        if (p.line == 0) std::printf("head: %s\n", p.detail.c_str());
        else std::printf("line %d: %s\n", p.line, p.detail.c_str());
    }
    // The result of FinishOutput is dropped because the exit status comes from Fail in any case.
    FinishOutput();
    return Fail(path + ": " + std::to_string(problems.size()) + (problems.size() == 1 ? " break" : " breaks") +
                " in the chain of lines");
}

int RunVerify(const std::vector<std::string>& argv) {
    // --log is read as a bare flag and its optional FILE arrives as a positional: `--log my.log`
    // leaves one positional, which becomes the path, while `--log` alone leaves none and selects
    // ExportLogPath().
    Args args(argv, {}, {"log"});
    if (args.help()) {
        PrintHelp();
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("verify", args.error(), kUsage);
    if (args.has("log")) {
        if (args.positional().size() > 1) return UsageError("verify", "--log takes at most one FILE", kUsage);
        return VerifyLog(args.positional().empty() ? ExportLogPath() : args.positional()[0]);
    }
    if (args.positional().size() != 1) return UsageError("verify", "give exactly one package folder", kUsage);
    const std::string dir = args.positional()[0];
    const BagCheck check = VerifyBag(dir);
    // A folder that is no bag gets a single message instead of a list per file. The first problem
    // supplies the reason, and the fixed text covers an empty list, on which front() would be
    // undefined.
    if (!check.isBag) {
        return Fail(dir + ": not a BagIt bag (" +
                    (check.problems.empty() ? std::string("no bagit.txt") : check.problems.front().detail) + ")");
    }
    if (check.problems.empty()) {
        std::printf("valid\n");
        std::fprintf(stderr, "verify: %s: %llu files, %llu bytes hashed; %d framemd5 lists match the master\n",
                     dir.c_str(), static_cast<unsigned long long>(check.files),
                     static_cast<unsigned long long>(check.bytes), check.framemd5Lists);
        return FinishOutput();
    }
    // A problem of kind "missing" prints as "missing: PATH (reason)", so the kind is the prefix
    // that scripts can match.
    for (const auto& p : check.problems) std::printf("%s: %s (%s)\n", p.kind.c_str(), p.path.c_str(), p.detail.c_str());
    FinishOutput();
    return Fail(dir + ": " + std::to_string(check.problems.size()) +
                (check.problems.size() == 1 ? " file does" : " files do") + " not match the package as it was made");
}

}  // namespace

// Registration runs while statics are initialised, before main looks up a command. RunVerify has
// internal linkage and is reached through the pointer stored here.
KESTREL_COMMAND("verify", "check an evidence package (any BagIt bag) or the export log", RunVerify);

}  // namespace kestrel::cli
