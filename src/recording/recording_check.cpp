#include "recording/recording_check.h"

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

namespace kestrel {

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

// An unwritten block: its header all zero bytes or all 0xFF, as a recorder leaves its disk.
bool IsBlankHeader(const std::uint8_t* h) {
    const std::uint8_t first = h[0];
    if (first != 0x00 && first != 0xFF) return false;
    return std::all_of(h, h + kBlockHeaderSize, [first](std::uint8_t b) { return b == first; });
}

// Whether the headers read like a recording's; `blocks` gets how many were examined.
bool LooksLikeRecording(BlockHeaderReader& reader, std::uint64_t& blocks) {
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
            const auto t = BlockHeaderTime(h, layouts[k]);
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

BlockHeaderReader::BlockHeaderReader(const std::string& path, bool disk) : swap_(disk) {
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

BlockHeaderReader::~BlockHeaderReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t BlockHeaderReader::Blocks() const { return (size_ + kBlockSize - 1) / kBlockSize; }

const std::uint8_t* BlockHeaderReader::Header(std::uint64_t i) {
    std::size_t got = 0;
    while (got < kBlockHeaderSize) {
        const ssize_t n = ::pread(fd_, raw_ + got, kBlockHeaderSize - got, static_cast<off_t>(i * kBlockSize + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        got += static_cast<std::size_t>(n);
    }
    if (!swap_) return raw_;
    SwapWords(raw_, header_, kBlockHeaderSize);
    return header_;
}

std::optional<std::string> RecordingPathProblem(const std::string& path, bool* blockDevice) {
    // Recordings are read by their blocks' positions (detection and the time window look
    // ahead, play reads backward), which a stream cannot give: the error says what to do.
    constexpr const char* kSaveFirst = "a recording is read from a file or a disk; save the stream to a file first";
    if (path == "-") return "-: standard input is a stream; " + std::string(kSaveFirst);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + ": is a directory, not a recording";
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
        const char* what = S_ISCHR(st.st_mode) ? "a terminal or device" : "a pipe";
        return path + ": is not a recording file or a disk (" + what + "; " + kSaveFirst + ")";
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return path + ": is not a recording file or a disk";
    // Opened once here, so no permission reads the same in every command.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return path + ": " + std::strerror(errno);
    ::close(fd);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return path + ": is empty";
    if (blockDevice) *blockDevice = S_ISBLK(st.st_mode);
    return std::nullopt;
}

std::optional<std::string> NotARecording(const std::string& path, bool disk, bool* otherLayoutReads) {
    if (otherLayoutReads) *otherLayoutReads = false;
    std::uint64_t blocks = 0;
    {
        BlockHeaderReader reader(path, disk);
        if (!reader.ok()) return std::nullopt;  // the caller's open tells why
        if (LooksLikeRecording(reader, blocks)) return std::nullopt;
    }
    BlockHeaderReader sized(path, disk);
    const bool all = blocks == sized.Blocks();
    std::string message = path + ": not a recording (no valid block in " + (all ? "" : "the first ") +
                          std::to_string(blocks) + (blocks == 1 ? " block)" : " blocks)");
    BlockHeaderReader swapped(path, !disk);
    std::uint64_t ignored = 0;
    if (otherLayoutReads) *otherLayoutReads = swapped.ok() && LooksLikeRecording(swapped, ignored);
    return message;
}

}  // namespace kestrel
