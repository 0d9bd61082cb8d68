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

std::string NowUtc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

constexpr const char* kPreviousLabel = "previous-sha256=";

}  // namespace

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

bool AppendExportLog(const std::string& logPath, const ExportLogEntry& e, std::string* error, const std::string& when) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(logPath).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    const int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + logPath + ": " + std::strerror(errno);
        return false;
    }
    // Two exports that end together take turns, so each line names the one before it.
    ::flock(fd, LOCK_EX);
    std::string previous;
    {
        std::ifstream in(logPath, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) previous = line;
        }
    }
    const std::string prevHash = previous.empty() ? std::string(kFirstPrevious) : Sha256Hex(previous);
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
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!ok) *error = "cannot write " + logPath + ": " + std::strerror(reason);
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
    return problems;
}

}  // namespace kestrel
