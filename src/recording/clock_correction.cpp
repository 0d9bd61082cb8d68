/*
 * Keeps one time offset per recording in a tab-separated text file. Loading and saving both derive
 * a key from the recording's path and parse the whole file through ReadEntries. Loading then looks
 * for an entry that matches both path and size, while saving drops the entries for that path, adds
 * the new one and rewrites the file. Nothing is cached between calls, so each load sees what the
 * file holds at that moment.
 */
#include "recording/clock_correction.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "recording/recording_key.h"

namespace kestrel {

namespace {

struct Entry {
    std::int64_t offset = 0;
    std::uint64_t size = 0;
    std::string path;
};

// The kept lines; lines that do not parse are kept as they are, so nothing is lost.
void ReadEntries(std::vector<Entry>& entries, std::vector<std::string>& others) {
    std::ifstream in(ClockCorrectionFile());
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Entry e;
        std::string offset, size;
        // The path is read last and takes the rest of the line, so a path containing tabs
        // survives.
        if (std::getline(fields, offset, '\t') && std::getline(fields, size, '\t') &&
            std::getline(fields, e.path) && !e.path.empty()) {
            char* end = nullptr;
            // Overflow shows only in errno, so it is cleared first. The end pointer rejects
            // trailing text such as "12x", and the separate empty checks are needed because an
            // empty field would otherwise pass as 0.
            errno = 0;
            e.offset = std::strtoll(offset.c_str(), &end, 10);
            const bool offsetOk = errno == 0 && end && *end == '\0' && !offset.empty();
            e.size = std::strtoull(size.c_str(), &end, 10);
            if (offsetOk && errno == 0 && end && *end == '\0' && !size.empty()) {
                entries.push_back(std::move(e));
                continue;
            }
        }
        if (!line.empty()) others.push_back(line);
    }
}

}  // namespace

std::string ClockCorrectionFile() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // A relative value is ignored. With HOME=/home/u the result is
    // /home/u/.local/share/kestrel/clock-corrections; without HOME it starts at the current
    // directory.
    if (data && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/kestrel/clock-corrections";
}

std::optional<std::int64_t> LoadClockCorrection(const std::string& recordingPath) {
    const auto key = RecordingKeyOf(recordingPath, nullptr);
    if (!key) return std::nullopt;
    std::vector<Entry> entries;
    std::vector<std::string> others;
    ReadEntries(entries, others);
    for (const Entry& e : entries) {
        if (e.path == key->path && e.size == key->size && e.offset != 0) return e.offset;
    }
    return std::nullopt;
}

bool SaveClockCorrection(const std::string& recordingPath, std::int64_t offset, std::string* error) {
    const auto key = RecordingKeyOf(recordingPath, error);
    if (!key) return false;
    // Entries are read back line by line, so a line break would split this one in two.
    if (key->path.find('\n') != std::string::npos) {
        if (error) *error = recordingPath + ": a path with a line break cannot be kept";
        return false;
    }
    std::vector<Entry> entries;
    std::vector<std::string> others;
    ReadEntries(entries, others);
    // Matches on path alone, unlike loading, so an entry left by an earlier file of another size
    // goes too.
    std::erase_if(entries, [&](const Entry& e) { return e.path == key->path; });
    if (offset != 0) entries.push_back({offset, key->size, key->path});

    const std::filesystem::path file = ClockCorrectionFile();
    std::error_code ec;
    // An error here is not reported at once; opening the temporary file then fails and the stream
    // check below returns it.
    std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside it and renamed over it: a crash leaves the old or the new list, never half of one.
    const std::string temporary = file.string() + ".new";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& line : others) out << line << '\n';
        for (const Entry& e : entries) out << e.offset << '\t' << e.size << '\t' << e.path << '\n';
        out.flush();
        if (!out) {
            if (error) *error = temporary + ": " + std::strerror(errno);
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        if (error) *error = file.string() + ": " + std::strerror(errno);
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace kestrel
