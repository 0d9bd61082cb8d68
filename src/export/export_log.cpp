/*
 * Appends one tab-separated line per export to a text log and keeps a small head file beside it.
 * AppendExportLog takes a file lock, reads the log for its last line and count, writes the new
 * line with the hash of that last line, and replaces the head before it lets the lock go.
 * VerifyExportLog walks the same chain again and then compares its end with the head. Both hash a
 * line without its newline and pass over empty lines when they look for the line before, so a
 * change to either rule must be made in both.
 */
#include "export/export_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "export/digest.h"

namespace kestrel {

namespace {

constexpr const char* kFirstPrevious = "0000000000000000000000000000000000000000000000000000000000000000";

// A field may hold anything but the separators: tab, newline and backslash are escaped.
std::string Field(const std::string& text) {
    // The backslash is doubled so that the escapes stay unambiguous: a real tab becomes \t, while
    // a backslash followed by the letter t becomes \\t.
    std::string s;
    for (char c : text) {
        if (c == '\\') s += "\\\\";
        else if (c == '\t') s += "\\t";
        else if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else s += c;
    }
    return s;
}

// The text takes 20 characters for a four-digit year, so it fits the buffer with its terminator.
// gmtime_r fills the local tm, where gmtime would share one between threads.
std::string NowUtc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

constexpr const char* kPreviousLabel = "previous-sha256=";

// The head names the log's last line (its SHA-256) and the count of lines, so a
// removed or edited last line, which no later line covers, is still told.
bool WriteHead(const std::string& logPath, int lines, const std::string& lastSha, std::string* error) {
    const std::string head = ExportLogHeadPath(logPath);
    // The temporary file lies in the head's own folder, because rename replaces a file atomically
    // only within one file system. The process id keeps two processes from writing the same
    // temporary file.
    const std::string temp = head + ".tmp-" + std::to_string(::getpid());
    const std::string text = "lines=" + std::to_string(lines) + "\tlast-sha256=" + lastSha + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    int reason = errno;
    if (ok) {
        // A short write counts as a failure. The fsync comes before the rename, so the head's name
        // is not given to contents that have yet to reach the disk.
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        // Saved at once, since the close and unlink that follow may change errno before the
        // message is built.
        reason = errno;
        ::close(fd);
    }
    if (ok && ::rename(temp.c_str(), head.c_str()) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        *error = "cannot write " + head + ": " + std::strerror(reason);
        return false;
    }
    // The rename itself must survive a power cut too.
    const std::string parent = std::filesystem::path(head).parent_path().string();
    // A bare file name has an empty parent, which means the current folder. A failure here is not
    // reported, as the new head is already in place.
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

struct Head {
    int lines = 0;
    std::string lastSha;
};

// Accepts one line of the form WriteHead produces. The head may be partly filled when this returns
// false, so its values count only after true.
bool ReadHead(const std::string& logPath, Head* head) {
    std::ifstream in(ExportLogHeadPath(logPath), std::ios::binary);
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    const auto tab = text.find('\t');
    if (text.rfind("lines=", 0) != 0 || tab == std::string::npos ||
        text.compare(tab + 1, 12, "last-sha256=") != 0) {
        return false;
    }
    // The 6 skips "lines=". The number has to end exactly at the tab, so "12x" is refused, and the
    // upper bound keeps the cast to int in range. The hash begins at tab + 13: the tab itself and
    // the 12 characters of "last-sha256=".
    char* end = nullptr;
    const long n = std::strtol(text.c_str() + 6, &end, 10);
    if (end != text.c_str() + tab || n < 0 || n > 1000000000L) return false;
    head->lines = static_cast<int>(n);
    head->lastSha = text.substr(tab + 13);
    return head->lastSha.size() == 64;
}

}  // namespace

// A relative XDG_DATA_HOME is ignored in favour of HOME; with HOME unset or empty too, the path is
// relative to the current folder.
std::string ExportLogPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/kestrel/exports.log";
}

std::string ExportLogHeadPath(const std::string& logPath) { return logPath + ".head"; }

bool AppendExportLog(const std::string& logPath, const ExportLogEntry& e, std::string* error, const std::string& when) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(logPath).parent_path();
    // The error code is dropped because the open below fails when the folder is missing, and gives
    // the reason.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    const int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + logPath + ": " + std::strerror(errno);
        return false;
    }
    // Two exports that end together take turns, so each line names the one before it.
    ::flock(fd, LOCK_EX);
    std::string previous;
    int count = 0;
    {
        // Closing this second stream leaves the lock held, because flock belongs to the open file
        // behind fd. A POSIX fcntl lock would be lost here.
        std::ifstream in(logPath, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            ++count;
            if (!line.empty()) previous = line;
        }
    }
    const std::string prevHash = previous.empty() ? std::string(kFirstPrevious) : Sha256Hex(previous);
    // The hash stands last on the line, and the check searches for its label from the end, so a
    // case text that contains "previous-sha256=" does not mislead it.
    const std::string line = "time=" + (when.empty() ? NowUtc() : when) + "\tkind=" + Field(e.kind) +
                             "\tsource=" + Field(e.source) + "\trange-sha256=" + Field(e.rangeSha256) +
                             "\toutput=" + Field(e.output) + "\toutput-sha256=" + Field(e.outputSha256) +
                             "\tcase=" + Field(e.caseText) + "\toperator=" + Field(e.operatorName) + "\t" +
                             kPreviousLabel + prevHash + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int reason = errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) *error = "cannot write " + logPath + ": " + std::strerror(reason);
    // Still under the lock, so the head always names the line just written.
    if (ok) ok = WriteHead(logPath, count + 1, Sha256Hex(line.substr(0, line.size() - 1)), error);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

std::vector<ExportLogProblem> VerifyExportLog(const std::string& logPath, bool* readable, int* lines) {
    std::vector<ExportLogProblem> problems;
    std::ifstream in(logPath, std::ios::binary);
    *readable = static_cast<bool>(in);
    *lines = 0;
    std::string previous;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.empty()) {
            problems.push_back({n, "an empty line"});
            continue;
        }
        const std::string expected = previous.empty() ? std::string(kFirstPrevious) : Sha256Hex(previous);
        const auto at = line.rfind(kPreviousLabel);
        if (at == std::string::npos) {
            problems.push_back({n, "the line carries no hash of the line before it"});
        } else if (line.substr(at + std::strlen(kPreviousLabel)) != expected) {
            problems.push_back({n, n == 1 ? "the first line is not the log's first: lines before it were removed"
                                          : "the line before it was edited or removed"});
        }
        previous = line;
    }
    *lines = n;
    // An unreadable log returns an empty list, so callers must look at readable before they take
    // no problems to mean an intact log.
    if (!*readable) return problems;
    Head head;
    if (!ReadHead(logPath, &head)) {
        problems.push_back({0, "the head file " + ExportLogHeadPath(logPath) +
                                   " is missing or damaged: a removed or edited last line cannot be told"});
    } else if (!previous.empty() && Sha256Hex(previous) == head.lastSha) {
        // The last line is the one written last; a count that differs is a break the chain names.
    } else if (head.lines > n) {
        problems.push_back({n + 1, head.lines - n == 1
                                       ? std::string("the log's last line was removed (its head names ") +
                                             std::to_string(head.lines) + " lines)"
                                       : std::to_string(head.lines - n) + " last lines were removed (its head names " +
                                             std::to_string(head.lines) + " lines)"});
    } else {
        if (head.lines == n) {
            problems.push_back({n, "the log's last line was edited (it is not the one its head names)"});
        } else {
            problems.push_back({head.lines + 1, "lines from here on were not written by an export (the head names " +
                                                    std::to_string(head.lines) + " lines)"});
        }
    }
    return problems;
}

}  // namespace kestrel
