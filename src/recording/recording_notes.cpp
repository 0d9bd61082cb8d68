/*
 * Keeps activity regions and bookmarks in two tab-separated text files, each line tied to its
 * recording by path and size. Loading makes the recording's key, picks out its lines and checks
 * the numeric fields, skipping a line that fails. Saving turns the entries into text fields and
 * rewrites the whole file, carrying over the lines of other recordings.
 */
#include "recording/recording_notes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "recording/clock_correction.h"
#include "recording/recording_key.h"

namespace kestrel {

namespace {

using Key = RecordingKey;

// Taken from the clock correction file's path, so that these lists always lie in the same folder
// as that file.
std::string DataFolder() {
    return std::filesystem::path(ClockCorrectionFile()).parent_path().string();
}

// A line: size, then `fieldCount` fields, then the path (which may hold tabs).
struct Line {
    std::uint64_t size = 0;
    std::vector<std::string> fields;
    std::string path;
};

// Splits at the first fieldCount + 1 tabs only, so tabs in the path survive. With three fields,
// "4096<tab>100<tab>2<tab>gate<tab>/a/b" gives size 4096, the fields 100, 2 and gate, and the path
// /a/b.
std::optional<Line> Parse(const std::string& text, int fieldCount) {
    Line line;
    std::size_t at = 0;
    std::vector<std::string> parts;
    for (int i = 0; i < fieldCount + 1; ++i) {
        const std::size_t tab = text.find('\t', at);
        if (tab == std::string::npos) return std::nullopt;
        parts.push_back(text.substr(at, tab - at));
        at = tab + 1;
    }
    line.path = text.substr(at);
    if (line.path.empty() || parts[0].empty()) return std::nullopt;
    char* end = nullptr;
    // Cleared first because strtoull leaves errno alone on success, and an old error would look
    // like an overflow.
    errno = 0;
    line.size = std::strtoull(parts[0].c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    line.fields.assign(parts.begin() + 1, parts.end());
    return line;
}

// Accepts s only if all of it is a decimal number within lo..hi; *out is left untouched otherwise.
bool ToInt(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ToDouble(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Written as a negated range test so that NaN, which strtod accepts and which fails both
    // comparisons, is refused too.
    if (*end != '\0' || !(v >= 0 && v <= 100)) return false;
    *out = v;
    return true;
}

// The recording's entries as field lists; the other lines as they are.
std::vector<std::vector<std::string>> ReadLines(const std::string& file, const Key& key, int fieldCount,
                                                std::vector<std::string>* others) {
    std::vector<std::vector<std::string>> mine;
    // A file that does not exist yet yields no lines, the same as an empty list.
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        const auto line = Parse(text, fieldCount);
        if (line && line->path == key.path) {
            if (line->size == key.size) mine.push_back(line->fields);
            // A file of another size at the same path: what was kept is of no use to it.
            continue;
        }
        // Lines that do not parse are handed back here too, so a save carries them over unchanged;
        // empty ones are dropped.
        if (others && !text.empty()) others->push_back(text);
    }
    return mine;
}

bool WriteLines(const std::string& file, const Key& key, const std::vector<std::vector<std::string>>& entries,
                int fieldCount, std::string* error) {
    // The path is written as it is at the end of the line, so a line break in it would split the
    // entry in two at the next read.
    if (key.path.find('\n') != std::string::npos) {
        if (error) *error = key.path + ": a path with a line break cannot be kept";
        return false;
    }
    std::vector<std::string> others;
    // The returned entries are ignored on purpose: this recording's old lines, whatever their
    // size, give way to the new entries, and an empty list removes them.
    ReadLines(file, key, fieldCount, &others);
    std::error_code ec;
    // The result is not looked at: if the folder is missing, opening the temporary file fails and
    // that is reported below.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    // Written beside it and renamed over it: a crash leaves the old or the new list, never half of one.
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& line : others) out << line << '\n';
        for (const auto& fields : entries) {
            out << key.size;
            for (const std::string& f : fields) out << '\t' << f;
            out << '\t' << key.path << '\n';
        }
        // Flushed before the test, so that a write error still held back by the buffer, such as a
        // full disk, shows before the rename.
        out.flush();
        if (!out) {
            if (error) *error = temporary + ": " + std::strerror(errno);
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        if (error) *error = file + ": " + std::strerror(errno);
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

// A note stays on one line and one field.
std::string OneLine(const std::string& note) {
    // Each such character becomes one space, so "a\r\nb" is kept with two spaces between the
    // letters.
    std::string out = note;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// %g keeps six significant digits: 0.1234567 is stored as 0.123457.
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Counts of the fields between size and path. The savers must write exactly this many and the
// loaders index no further, or Parse would cut the path at the wrong tab.
constexpr int kRegionFields = 6;
constexpr int kBookmarkFields = 3;

}  // namespace

std::string ActivityRegionFile() { return DataFolder() + "/activity-regions"; }
std::string BookmarkFile() { return DataFolder() + "/bookmarks"; }

// A recording that cannot be opened gives an empty list, which the caller cannot tell from one
// without regions.
std::vector<KeptActivityRegion> LoadActivityRegions(const std::string& recordingPath) {
    std::vector<KeptActivityRegion> out;
    const auto key = RecordingKeyOf(recordingPath, nullptr);
    if (!key) return out;
    for (const auto& f : ReadLines(ActivityRegionFile(), *key, kRegionFields, nullptr)) {
        long long v[5];
        KeptActivityRegion r;
        // One field out of range drops the whole line, and the other lines still load. Width and
        // height start at 1, so an empty region is never returned.
        if (!ToInt(f[0], 0, 15, &v[0]) || !ToInt(f[1], 0, 4096, &v[1]) || !ToInt(f[2], 0, 4096, &v[2]) ||
            !ToInt(f[3], 1, 4096, &v[3]) || !ToInt(f[4], 1, 4096, &v[4]) || !ToDouble(f[5], &r.threshold))
            continue;
        r.channel = static_cast<int>(v[0]);
        r.x = static_cast<int>(v[1]);
        r.y = static_cast<int>(v[2]);
        r.width = static_cast<int>(v[3]);
        r.height = static_cast<int>(v[4]);
        // The last line for a channel wins and moves to the end: lines for channels 2, 5, 2 load
        // as 5, 2.
        std::erase_if(out, [&](const KeptActivityRegion& o) { return o.channel == r.channel; });
        out.push_back(r);
    }
    return out;
}

bool SaveActivityRegions(const std::string& recordingPath, const std::vector<KeptActivityRegion>& regions,
                         std::string* error) {
    const auto key = RecordingKeyOf(recordingPath, error);
    if (!key) return false;
    std::vector<std::vector<std::string>> lines;
    for (const KeptActivityRegion& r : regions) {
        lines.push_back({std::to_string(r.channel), std::to_string(r.x), std::to_string(r.y),
                         std::to_string(r.width), std::to_string(r.height), Number(r.threshold)});
    }
    return WriteLines(ActivityRegionFile(), *key, lines, kRegionFields, error);
}

std::vector<Bookmark> LoadBookmarks(const std::string& recordingPath) {
    std::vector<Bookmark> out;
    const auto key = RecordingKeyOf(recordingPath, nullptr);
    if (!key) return out;
    for (const auto& f : ReadLines(BookmarkFile(), *key, kBookmarkFields, nullptr)) {
        long long time = 0, channel = 0;
        // The time may be any 64-bit value, so only text that is no number or overflows is
        // refused; the note is taken unchecked and may be empty.
        if (!ToInt(f[0], INT64_MIN, INT64_MAX, &time) || !ToInt(f[1], 0, 15, &channel)) continue;
        out.push_back({time, static_cast<int>(channel), f[2]});
    }
    return out;
}

bool SaveBookmarks(const std::string& recordingPath, const std::vector<Bookmark>& bookmarks, std::string* error) {
    // The key is made afresh on each save, so the lines carry the size the recording has now.
    const auto key = RecordingKeyOf(recordingPath, error);
    if (!key) return false;
    std::vector<std::vector<std::string>> lines;
    for (const Bookmark& b : bookmarks)
        lines.push_back({std::to_string(b.time), std::to_string(b.channel), OneLine(b.note)});
    return WriteLines(BookmarkFile(), *key, lines, kBookmarkFields, error);
}

}  // namespace kestrel
