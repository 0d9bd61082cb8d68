// What a user keeps about one recording beside the clock correction: the
// activity search's regions and the bookmarks. Kept in $XDG_DATA_HOME/kestrel/
// (default ~/.local/share/kestrel/), a file each, a line per entry: the
// recording's size in bytes, the entry's fields and the recording's absolute
// path, tab-separated. A recording is known by its path and size, as for the
// clock correction; lines of other recordings and lines that do not parse are
// kept as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// A channel's search region in its picture's coordinates and the threshold (percent).
struct KeptActivityRegion {
    int channel = 0;  // 0..15
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double threshold = 0;
    friend bool operator==(const KeptActivityRegion&, const KeptActivityRegion&) = default;
};

// A moment worth coming back to: recorder's clock seconds, a channel and a note (one line).
struct Bookmark {
    std::int64_t time = 0;
    int channel = 0;
    std::string note;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

std::string ActivityRegionFile();
std::string BookmarkFile();

// The kept entries of the recording at path (none when it cannot be looked at).
std::vector<KeptActivityRegion> LoadActivityRegions(const std::string& recordingPath);
std::vector<Bookmark> LoadBookmarks(const std::string& recordingPath);
// Replaces the recording's kept entries. False with error when the recording or the store
// cannot be read or written.
bool SaveActivityRegions(const std::string& recordingPath, const std::vector<KeptActivityRegion>& regions,
                         std::string* error);
bool SaveBookmarks(const std::string& recordingPath, const std::vector<Bookmark>& bookmarks, std::string* error);

}  // namespace kestrel
