// The export log: one line for every evidence package and every AVI export,
// appended to $XDG_DATA_HOME/kestrel/exports.log (~/.local/share/... when
// unset). Each line ends with the SHA-256 of the line before it (64 zeros for
// the first), so an edited or removed line breaks the chain after it.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

struct ExportLogEntry {
    std::string kind;          // "evidence" or "avi"
    std::string source;        // path of the recording or drive
    std::string rangeSha256;   // of the source's bytes that were read
    std::string output;        // the package's folder, or the AVI files (comma separated)
    std::string outputSha256;  // the package's tagmanifest, or the AVI files' hashes (comma separated)
    std::string caseText;
    std::string operatorName;
};

// The log's path: $XDG_DATA_HOME/kestrel/exports.log, else ~/.local/share/kestrel/exports.log.
std::string ExportLogPath();
// The head beside the log (LOG.head): the count of lines and the SHA-256 of
// the last one, replaced atomically after each append.
std::string ExportLogHeadPath(const std::string& logPath);
// Appends one line (creating the folder and the file); false with `error`
// when it cannot. `when`: the UTC time text; "" for now.
bool AppendExportLog(const std::string& logPath, const ExportLogEntry& entry, std::string* error,
                     const std::string& when = "");

struct ExportLogProblem {
    int line = 0;  // 1-based; 0 for the head file
    std::string detail;
};
// Checks the chain and the head; the problems name the first line after each
// break (line 0: the head itself is missing or damaged).
// readable is false when the file cannot be read.
std::vector<ExportLogProblem> VerifyExportLog(const std::string& logPath, bool* readable, int* lines);

}  // namespace kestrel
