#include "recording/pass_blocks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel {

namespace {

std::size_t ReadFull(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

}  // namespace

PassBlocks::~PassBlocks() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
}

bool PassBlocks::Open(const std::string& path, bool disk, int* err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *err = errno;
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        *err = errno;
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    size_ = bytes;
    swap_ = disk;
    return true;
}

void PassBlocks::Start(std::uint64_t from) {
    Stop();
    start_ = from & ~static_cast<std::uint64_t>(kBlockSize - 1);
    if (slots_.empty()) {
        slots_.resize(kSlots);
        for (Slot& s : slots_) {
            s.bytes.reset(new std::uint8_t[kChunk]);
            s.listed.resize(kChunkBlocks);
            s.codes.resize(kChunkBlocks * 64);  // grows for blocks dense in start codes
        }
    }
    for (Slot& s : slots_) s.chunk = UINT64_MAX;
    released_ = heldReleased_ = notified_ = 0;
    end_ = UINT64_MAX;
    stop_ = false;
    held_ = lastBlock_ = UINT64_MAX;
    for (std::size_t h = 0; h < kHelpers; ++h) helpers_.emplace_back([this, h] { Helper(h); });
}

void PassBlocks::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
}

void PassBlocks::Helper(std::size_t first) {
    for (std::uint64_t k = first;; k += kHelpers) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return stop_ || k < released_ + kSlots; });
            if (stop_ || k >= end_) break;
        }
        // The slot's last chunk lies before released_: the reader is done with it.
        Slot& s = slots_[k % kSlots];
        const std::size_t got = ReadFull(fd_, s.bytes.get(), kChunk, start_ + k * kChunk);
        if (swap_) SwapWords(s.bytes.get(), s.bytes.get(), got);
        std::uint32_t at = 0;
        for (std::size_t b = 0; b + kBlockSize <= got; b += kBlockSize) {
            if (s.codes.size() < at + kMaxBlockStartCodes) s.codes.resize(at + kMaxBlockStartCodes);
            Listing& l = s.listed[b / kBlockSize];
            std::uint64_t last;
            std::memcpy(&last, s.bytes.get() + b + kBlockSize - 8, 8);
            l.lastEight = __builtin_bswap64(last);
            l.first = at;
            l.count = static_cast<std::uint32_t>(ListBlockStartCodes(s.bytes.get() + b, s.codes.data() + at));
            at += l.count;
        }
        s.got = got;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s.chunk = k;
            // A short chunk is the end or a read error: the reader reads on block by block.
            if (got < kChunk && k + 1 < end_) end_ = k + 1;
        }
        ready_.notify_all();
        if (got < kChunk) break;
    }
    ready_.notify_all();
}

const std::uint8_t* PassBlocks::Alone(std::uint64_t offset, std::uint8_t* scratch) {
    lastBlock_ = UINT64_MAX;
    if (fd_ < 0 || ReadFull(fd_, scratch, kBlockSize, offset) != kBlockSize) return nullptr;
    if (swap_) SwapWords(scratch, scratch, kBlockSize);
    return scratch;
}

const std::uint8_t* PassBlocks::ReadBlock(std::uint64_t offset, std::uint8_t* scratch) {
    if (helpers_.empty() || offset < start_) return Alone(offset, scratch);
    const std::uint64_t k = (offset - start_) / kChunk;
    // Behind what is kept (a frame resumed far back) or beyond the read-ahead: read alone.
    if (k < heldReleased_ || k >= heldReleased_ + kSlots) return Alone(offset, scratch);
    Slot& s = slots_[k % kSlots];
    if (k != held_) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The chunk before stays: a frame may end with a start code begun in the block before.
        if (k > released_ + 1) {
            released_ = k - 1;
            heldReleased_ = released_;
            // The helpers are woken for several slots at once, and always before the reader waits.
            if (released_ >= notified_ + kSlots / 2) {
                notified_ = released_;
                room_.notify_all();
            }
        }
        if (s.chunk != k && notified_ != released_) {
            notified_ = released_;
            room_.notify_all();
        }
        ready_.wait(lock, [&] { return s.chunk == k || k >= end_; });
        if (s.chunk != k) return Alone(offset, scratch);
        held_ = k;
    }
    const auto within = static_cast<std::size_t>(offset - start_ - k * kChunk);
    if (within + kBlockSize > s.got) return Alone(offset, scratch);
    lastBlock_ = offset;
    lastListing_ = &s.listed[within / kBlockSize];
    lastCodes_ = s.codes.data();
    const std::uint8_t* block = s.bytes.get() + within;
    // The reader looks at few lines of a block, written on another core: its header and,
    // at each frame boundary, the bytes before the start code. Those lines of the next
    // block are requested now, so they have arrived when it is read.
    if (within + 2 * kBlockSize <= s.got) {
        const std::uint8_t* next = block + kBlockSize;
        const Listing& l = lastListing_[1];
        __builtin_prefetch(next);
        for (std::uint32_t i = 0; i < l.count; ++i) {
            const std::uint32_t entry = s.codes[l.first + i];
            if ((entry >> 16) < 0xF8) continue;
            const std::uint32_t at = entry & 0xFFFFu;
            __builtin_prefetch(next + at);
            if (at >= 8) __builtin_prefetch(next + at - 8);
        }
    }
    return block;
}

bool PassBlocks::Listed(std::uint64_t offset, ListedBlock& out) {
    if (offset != lastBlock_) return false;
    out.codes = lastCodes_ + lastListing_->first;
    out.count = lastListing_->count;
    out.lastEight = lastListing_->lastEight;
    return true;
}

}  // namespace kestrel
