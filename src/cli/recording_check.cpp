#include "cli/recording_check.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/types.h"
#include "recording/block_header.h"
#include "recording/block_time.h"
#include "recording/frame_reader.h"
#include "recording/time_text.h"

namespace kestrel::cli {

namespace {

// Neighbouring blocks of a recording are at most this far apart in time.
constexpr std::int64_t kCloseSeconds = 60;
// Headers that pass by chance come alone or repeat one time (tables in programs
// repeat a passing header block after block): a recording has a few neighbouring
// pairs and a time that moves on; a small file needs one pair.
constexpr int kPairsNeeded = 4;
constexpr std::uint64_t kSmallFileBlocks = 16;
// A file (or disk) that shows no recording in its first GiB is taken as none:
// reading a whole disk of something else would take hours.
constexpr std::uint64_t kLookBlocks = (1ull << 30) / kBlockSize;

// Reads the headers of a file's blocks: only their first bytes, so a long
// stretch of something else costs a system call per block, not its bytes.
class HeaderReader {
public:
    HeaderReader(const std::string& path, bool disk) : swap_(disk) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode)) {
            std::uint64_t bytes = 0;
            if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) size_ = bytes;
        } else if (::fstat(fd_, &st) == 0) {
            size_ = static_cast<std::uint64_t>(st.st_size);
        }
    }
    ~HeaderReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint64_t Size() const { return size_; }
    // Whole or short blocks: a short last block counts, as for `info`.
    std::uint64_t Blocks() const { return (size_ + kBlockSize - 1) / kBlockSize; }

    // The header of block i (in file byte order), nullptr when it cannot be
    // read or the block is shorter than a header.
    const std::uint8_t* Header(std::uint64_t i) {
        std::size_t got = 0;
        while (got < kBlockHeaderSize) {
            const ssize_t n = ::pread(fd_, raw_ + got, kBlockHeaderSize - got,
                                      static_cast<off_t>(i * kBlockSize + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            got += static_cast<std::size_t>(n);
        }
        if (!swap_) return raw_;
        SwapWords(raw_, header_, kBlockHeaderSize);
        return header_;
    }

private:
    int fd_ = -1;
    bool swap_ = false;
    std::uint64_t size_ = 0;
    std::uint8_t raw_[kBlockHeaderSize] = {};
    std::uint8_t header_[kBlockHeaderSize] = {};
};

// An unwritten block: its header all zero bytes or all 0xFF, as a recorder leaves its disk.
bool IsBlankHeader(const std::uint8_t* h) {
    const std::uint8_t first = h[0];
    if (first != 0x00 && first != 0xFF) return false;
    return std::all_of(h, h + kBlockHeaderSize, [first](std::uint8_t b) { return b == first; });
}

// Whether the headers read like a recording's; `blocks` gets how many were examined.
bool LooksLikeRecording(HeaderReader& reader, std::uint64_t& blocks) {
    const long west = StandardTimeOffsetWest();
    // The calendar layout, and the timestamp layout with either byte order of its time.
    const int layouts[] = {KS_WREN, KS_ROOK, KS_TERN};
    struct Seen {
        std::optional<std::int64_t> time;  // of the last valid block
        std::uint64_t block = 0;
        std::optional<std::int64_t> pairedTime;  // of the last block of such a pair
        int pairs = 0;     // neighbouring valid blocks at most a minute apart, in order
        int advances = 0;  // the time moved on
    } seen[3];
    std::uint64_t valid[3] = {0, 0, 0};
    std::uint64_t blank = 0;
    const bool small = reader.Blocks() <= kSmallFileBlocks;
    blocks = std::min(reader.Blocks(), kLookBlocks);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint8_t* h = reader.Header(i);
        if (!h) continue;
        if (IsBlankHeader(h)) {
            ++blank;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const auto t = BlockHeaderTime(h, layouts[k], west);
            // Recorders date their blocks in this century; other dates are bytes that happen to pass.
            if (!t || t->year < 2000 || t->year > 2099) continue;
            ++valid[k];
            Seen& z = seen[k];
            const std::int64_t s = ClockSeconds(*t);
            const auto later = [s](const std::optional<std::int64_t>& before) {
                return before && s > *before && s - *before <= kCloseSeconds;
            };
            // The time may move on only across a damaged stretch (a short recording
            // holds many blocks per second), whose noise may hold a header that passes
            // by chance: a later block counts against the last one that had a neighbour.
            if (later(z.time) || later(z.pairedTime)) ++z.advances;
            if (z.time && z.block + 1 == i && s >= *z.time && s - *z.time <= kCloseSeconds) {
                ++z.pairs;
                z.pairedTime = s;
                if (small) return true;
            }
            if (z.pairs >= kPairsNeeded && z.advances > 0) return true;
            z.time = s;
            z.block = i;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (blocks > 0 && valid[k] == reader.Blocks()) return true;
        // A short recording followed by unwritten space (a recorder's disk, a file cut out of
        // one): every written block is valid and at least one pair of them neighbours.
        if (valid[k] >= 2 && valid[k] + blank == reader.Blocks() && seen[k].pairs > 0) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> NotARecording(const std::string& path, bool disk) {
    std::uint64_t blocks = 0;
    {
        HeaderReader reader(path, disk);
        if (!reader.ok()) return std::nullopt;  // the caller's open tells why
        if (LooksLikeRecording(reader, blocks)) return std::nullopt;
    }
    HeaderReader sized(path, disk);
    const bool all = blocks == sized.Blocks();
    std::string message = path + ": not a recording (no valid block in " + (all ? "" : "the first ") +
                          std::to_string(blocks) + (blocks == 1 ? " block)" : " blocks)");
    HeaderReader swapped(path, !disk);
    std::uint64_t ignored = 0;
    if (swapped.ok() && LooksLikeRecording(swapped, ignored)) {
        message += disk ? "; it reads as a recording file without --disk" : "; it reads as a raw disk: give --disk";
    }
    return message;
}

bool HasTimeOptions(const Args& args) { return args.has("start") || args.has("end") || args.has("duration"); }

bool CheckTimeOptions(const Args& args, std::string* error) {
    std::string why;
    if (args.has("end") && args.has("duration")) {
        *error = "give --end or --duration, not both";
        return false;
    }
    for (const char* name : {"start", "end"}) {
        if (auto v = args.value(name); v && !ParseTimePoint(*v, 0, &why)) {
            *error = std::string("--") + name + ": " + why;
            return false;
        }
    }
    if (auto v = args.value("duration")) {
        const auto d = ParseDuration(*v, &why);
        if (!d) {
            *error = "--duration: " + why;
            return false;
        }
        if (*d == 0) {
            *error = "--duration: takes a length above 0";
            return false;
        }
    }
    return true;
}

bool ResolveTimeRange(const Args& args, const std::string& path, bool disk, int formatIndex, BlockRange* range,
                      std::string* error) {
    HeaderReader reader(path, disk);
    if (!reader.ok()) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const long west = StandardTimeOffsetWest();
    const std::uint64_t blocks = reader.Blocks();
    // The first displayable time, as `info` shows it: the offsets count from it.
    std::optional<std::int64_t> first, lastSeen;
    for (std::uint64_t i = 0; i < blocks && !first; ++i) {
        const std::uint8_t* h = reader.Header(i);
        if (!h) continue;
        const auto t = BlockHeaderTime(h, formatIndex, west);
        if (t && IsDisplayableTime(*t)) first = ClockSeconds(*t);
    }
    if (!first) {
        *error = path + ": no block with a time under format index " + std::to_string(formatIndex);
        return false;
    }
    std::string why;
    std::int64_t start = *first;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    if (auto v = args.value("start")) start = *ParseTimePoint(*v, *first, &why);
    if (auto v = args.value("end")) end = *ParseTimePoint(*v, *first, &why);
    if (auto v = args.value("duration")) end = start + *ParseDuration(*v, &why);
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    if (end <= start) {
        *error = "--end " + shown(end) + " does not lie after --start " + shown(start);
        return false;
    }
    bool any = false;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint8_t* h = reader.Header(i);
        if (!h) continue;
        const auto t = BlockHeaderTime(h, formatIndex, west);
        if (!t || !IsDisplayableTime(*t)) continue;
        const std::int64_t s = ClockSeconds(*t);
        lastSeen = s;
        if (s < start || s >= end) continue;
        if (!any) range->from = i * kBlockSize;
        any = true;
        range->to = std::min<std::uint64_t>((i + 1) * kBlockSize, reader.Size());
    }
    range->start = start;
    range->end = end;
    if (!any) {
        const bool open = end == std::numeric_limits<std::int64_t>::max();
        *error = path + ": no block between " + shown(start) +
                 (open ? std::string(" and the end") : " and " + shown(end)) + " (the recording runs from " +
                 shown(*first) + " to " + shown(*lastSeen) + ")";
        return false;
    }
    return true;
}

}  // namespace kestrel::cli
