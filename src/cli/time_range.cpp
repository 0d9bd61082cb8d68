#include "cli/time_range.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "engine/exact_pictures.h"
#include "recording/block_header.h"
#include "recording/block_time.h"
#include "recording/frame_reader.h"
#include "recording/recording_check.h"
#include "recording/stream_source.h"
#include "recording/time_text.h"

namespace kestrel::cli {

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

namespace {

// Finds blocks by their times with few reads: block headers are read one at a
// time, unwritten holes of a sparse image are skipped by the file system, and
// a search assumes time grows with the offset inside the stretch it is given.
class BlockTimes {
public:
    BlockTimes(const std::string& path, bool disk, int formatIndex)
        : swap_(disk), format_(formatIndex) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode)) {
            std::uint64_t bytes = 0;
            if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) size_ = bytes;
        } else if (::fstat(fd_, &st) == 0) {
            size_ = static_cast<std::uint64_t>(st.st_size);
            regular_ = S_ISREG(st.st_mode);
        }
        // Only headers are read: the kernel's read-ahead would fetch far more.
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    }
    ~BlockTimes() {
        if (fd_ >= 0) ::close(fd_);
    }
    BlockTimes(const BlockTimes&) = delete;
    BlockTimes& operator=(const BlockTimes&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint64_t Size() const { return size_; }
    std::uint64_t Blocks() const { return (size_ + kBlockSize - 1) / kBlockSize; }

    // The time of block i when its header is valid and its time displayable.
    std::optional<std::int64_t> At(std::uint64_t i) {
        std::uint8_t raw[kBlockHeaderSize];
        std::size_t got = 0;
        while (got < sizeof raw) {
            const ssize_t n = ::pread(fd_, raw + got, sizeof raw - got, static_cast<off_t>(i * kBlockSize + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        std::uint8_t header[kBlockHeaderSize];
        if (swap_) SwapWords(raw, header, sizeof raw);
        else std::memcpy(header, raw, sizeof raw);
        const auto t = BlockHeaderTime(header, format_);
        if (!t || !IsDisplayableTime(*t)) return std::nullopt;
        return ClockSeconds(*t);
    }

    struct Timed {
        std::uint64_t block;
        std::int64_t time;
    };
    // The first block in [i, limit) with a time: a few blocks one by one, then
    // probes ever farther apart, so a long unwritten stretch costs few reads.
    std::optional<Timed> Next(std::uint64_t i, std::uint64_t limit) {
        std::uint64_t step = 1;
        std::uint64_t missed = UINT64_MAX;  // the last block probed without a time
        for (std::uint64_t tried = 0; i < limit; ++tried) {
            const std::uint64_t data = DataFrom(i);
            if (data != i) missed = UINT64_MAX;  // a hole holds no time
            i = data;
            if (i >= limit) break;
            if (auto t = At(i)) {
                // A probe far ahead may have passed the stretch's first blocks: the edge
                // between the last probe without a time and this one is looked for.
                if (missed == UINT64_MAX || i - missed <= 1) return Timed{i, *t};
                std::uint64_t lo = missed, hi = i;
                std::int64_t time = *t;
                while (hi - lo > 1) {
                    const std::uint64_t mid = lo + (hi - lo) / 2;
                    if (auto m = At(mid)) {
                        hi = mid;
                        time = *m;
                    } else {
                        lo = mid;
                    }
                }
                return Timed{hi, time};
            }
            missed = i;
            if (tried >= kNear) step = std::min<std::uint64_t>(step * 2, kFarthestStep);
            i += step;
        }
        return std::nullopt;
    }
    // The last block in [floor, i] with a time, the same way backward.
    std::optional<Timed> Previous(std::uint64_t i, std::uint64_t floor) {
        std::uint64_t step = 1;
        std::uint64_t missed = UINT64_MAX;
        for (std::uint64_t tried = 0;; ++tried) {
            if (i < floor) return std::nullopt;
            if (auto t = At(i)) {
                if (missed == UINT64_MAX || missed - i <= 1) return Timed{i, *t};
                std::uint64_t lo = i, hi = missed;
                std::int64_t time = *t;
                while (hi - lo > 1) {
                    const std::uint64_t mid = lo + (hi - lo) / 2;
                    if (auto m = At(mid)) {
                        lo = mid;
                        time = *m;
                    } else {
                        hi = mid;
                    }
                }
                return Timed{lo, time};
            }
            missed = i;
            if (tried >= kNear) step = std::min<std::uint64_t>(step * 2, kFarthestStep);
            if (i - floor < step) {
                if (i == floor) return std::nullopt;
                step = i - floor;
            }
            i -= step;
        }
    }
    // The first block in [lo, hi) with a time for which `after` holds, where
    // `after` is false for the stretch's early times and true for its later ones.
    template <typename Pred>
    std::optional<Timed> First(std::uint64_t lo, std::uint64_t hi, Pred after) {
        std::optional<Timed> best;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const auto t = Next(mid, hi);
            if (!t) {
                hi = mid;
            } else if (after(t->time)) {
                best = t;
                hi = mid;
            } else {
                lo = t->block + 1;
            }
        }
        return best;
    }

private:
    static constexpr std::uint64_t kNear = 64;
    static constexpr std::uint64_t kFarthestStep = 1u << 16;  // 256 MiB

    // The first block at or after i that holds data (a sparse file's holes read as zeros).
    std::uint64_t DataFrom(std::uint64_t i) {
        if (!regular_) return i;
        const off_t at = ::lseek(fd_, static_cast<off_t>(i * kBlockSize), SEEK_DATA);
        if (at < 0) return errno == ENXIO ? UINT64_MAX : i;
        return std::max<std::uint64_t>(i, static_cast<std::uint64_t>(at) / kBlockSize);
    }

    int fd_ = -1;
    bool swap_ = false;
    bool regular_ = false;
    int format_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace

bool ResolveTimeRange(const Args& args, const std::string& path, bool disk, int formatIndex, BlockRange* range,
                      std::string* error) {
    BlockTimes times(path, disk, formatIndex);
    if (!times.ok()) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::uint64_t blocks = times.Blocks();
    const auto head = blocks > 0 ? times.Next(0, blocks) : std::nullopt;
    if (!head) {
        *error = path + ": no block with a time under format index " + std::to_string(formatIndex);
        return false;
    }
    const auto tail = times.Previous(blocks - 1, head->block);
    // Stretches in time order, as [first block, end block). A ring that has wrapped
    // holds older footage behind the newer: it begins where the times fall below the first.
    struct Stretch {
        std::uint64_t from, to;
    };
    std::vector<Stretch> stretches;
    // The seam may fall inside one second: the older part's last blocks may bear the
    // newer part's first time, and are passed over to find an older one.
    auto olderEnd = tail;
    for (int k = 0; olderEnd && olderEnd->time == head->time && olderEnd->block > head->block && k < 4096; ++k) {
        olderEnd = times.Previous(olderEnd->block - 1, head->block);
    }
    if (olderEnd && olderEnd->time < head->time) {
        const std::int64_t newest = head->time;
        const auto older =
            times.First(head->block, olderEnd->block + 1, [&](std::int64_t t) { return t < newest; });
        if (older) {
            stretches.push_back({older->block, blocks});
            stretches.push_back({0, older->block});
        }
    }
    if (stretches.empty()) stretches.push_back({0, blocks});
    // The first displayable time in time order, as `info` shows it: the offsets count from it.
    const auto earliest = times.Next(stretches.front().from, stretches.front().to);
    const auto latest = times.Previous(stretches.back().to - 1, stretches.back().from);
    const std::int64_t first = earliest ? earliest->time : head->time;
    const std::int64_t last = latest ? latest->time : tail ? tail->time : head->time;

    std::string why;
    std::int64_t start = first;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    if (auto v = args.value("start")) start = *ParseTimePoint(*v, first, &why);
    if (auto v = args.value("end")) end = *ParseTimePoint(*v, first, &why);
    if (auto v = args.value("duration")) end = start + *ParseDuration(*v, &why);
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    if (end <= start) {
        *error = "--end " + shown(end) + " does not lie after --start " + shown(start);
        return false;
    }
    std::vector<Stretch> spans;
    for (const Stretch& s : stretches) {
        const auto from = times.First(s.from, s.to, [&](std::int64_t t) { return t >= start; });
        if (!from || from->time >= end) continue;
        // The last block with a time before the first one at or after the end.
        const auto past = times.First(from->block, s.to, [&](std::int64_t t) { return t >= end; });
        const auto lastIn = times.Previous(past ? past->block - 1 : s.to - 1, from->block);
        if (!lastIn) continue;
        spans.push_back({from->block * kBlockSize, std::min<std::uint64_t>((lastIn->block + 1) * kBlockSize,
                                                                           times.Size())});
    }
    range->start = start;
    range->end = end;
    if (spans.empty()) {
        const bool open = end == std::numeric_limits<std::int64_t>::max();
        *error = path + ": no block between " + shown(start) +
                 (open ? std::string(" and the end") : " and " + shown(end)) + " (the recording runs from " +
                 shown(first) + " to " + shown(last) + ")";
        return false;
    }
    range->from = spans[0].from;
    range->to = spans[0].to;
    range->wraps = spans.size() > 1;
    if (range->wraps) {
        range->wrapFrom = spans[1].from;
        range->wrapTo = spans[1].to;
    }
    return true;
}

std::uint64_t DecodeStart(const std::string& path, bool disk, int formatIndex, std::uint64_t from,
                          std::uint32_t channels, std::uint64_t floor) {
    // How far back the key frames are looked for; with several channels, how far back at
    // least, so that every channel that shows in the window has been met.
    constexpr std::uint64_t kFarthest = 64u << 20;
    constexpr std::uint64_t kAllChannelsMet = 8u << 20;
    if (from <= floor) return floor;
    StreamSource source;
    if (!source.Open(path, disk)) return floor;
    source.SetFormatIndex(formatIndex);
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    const bool one = std::popcount(channels) == 1;
    std::uint32_t met = 0, keyed = 0;
    std::uint64_t start = from;
    source.SetPosition(from);
    for (;;) {
        const std::uint64_t before = source.GetPosition();
        if (before < floor || from - before > kFarthest) return floor;
        const std::uint32_t n = source.ReadBackward(frame.data());
        if (n == 0) {
            if (source.GetPosition() < before) continue;  // a damaged block passed over
            break;                                          // the start of the recording
        }
        if (source.IsAudio() || decoder.ParseFrame(frame.data(), n) == 0) continue;
        const int ch = decoder.GetChannel();
        if (ch < 0 || ch >= kMaxChannels || !((channels >> ch) & 1u)) continue;
        const std::uint32_t bit = 1u << ch;
        met |= bit;
        if (!decoder.Header().keyFrame || (keyed & bit)) continue;
        keyed |= bit;
        start = std::min(start, FrameStartBehind(source.GetPosition()));
        if (one) return std::max(start, floor);
        if ((met & ~keyed) == 0 && (keyed == channels || from - source.GetPosition() >= kAllChannelsMet)) break;
    }
    // At the start of the recording: a channel met without its key frame is decoded as
    // the whole recording decodes it, from the start.
    if ((met & ~keyed) != 0) return floor;
    return std::max(start, floor);
}

}  // namespace kestrel::cli
