#include "recording/stream_source.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/message.h"
#include "recording/block_time.h"

namespace kestrel {

namespace {

constexpr std::size_t kCacheSize = 256 * 1024;
// The read-ahead ring: chunks as large as a plain copy program reads, few enough
// that each helper's share of the ring stays in its core's second-level cache,
// and enough that the helpers are woken for a megabyte at a time (each wake-up
// costs the reader a system call).
constexpr std::size_t kAheadChunk = 128 * 1024;
constexpr std::size_t kAheadSlots = 16;
constexpr std::size_t kAheadBlocks = kAheadChunk / kBlockSize;
constexpr std::uint64_t kAheadWake = kAheadSlots / 2;  // chunks given back per wake-up of the helpers
constexpr std::uint64_t kCopyLimit = 1073741824ull;  // 1 GiB
// The stretch around the reader whose pages stay resident: enough for a jump back
// to a key frame or a backward frame's assembly; what lies farther behind is given
// back (the mapping's pages and the page cache's), so playing through a large
// recording costs neither its size in memory nor other programs' cache.
constexpr std::uint64_t kResidentKeep = 16u << 20;
constexpr std::uint64_t kPageMask = 4095;

// A mapped file whose pages cannot be read (a bad sector, or the file cut short by
// another program) raises SIGBUS on the access. Pages of our own mappings that
// fault are replaced by zero pages, which the reader takes as unwritten blocks, so a
// damaged file is read on instead of ending the process. Other SIGBUS faults keep
// their usual effect.
struct MappedRange {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
};
std::array<MappedRange, 64> gMappedRanges;
struct sigaction gPreviousBusAction {};
std::atomic<bool> gBusGuardInstalled{false};
std::uintptr_t gPageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (const MappedRange& r : gMappedRanges) {
        const std::uintptr_t b = r.begin.load(std::memory_order_acquire);
        if (b != 0 && at >= b && at < r.end.load(std::memory_order_acquire)) {
            const std::uintptr_t page = gPageSize;
            void* start = reinterpret_cast<void*>(at & ~(page - 1));
            if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
            break;
        }
    }
    // Not ours (or the page could not be replaced): what would have happened without us.
    if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
        if (gPreviousBusAction.sa_sigaction != nullptr) {
            gPreviousBusAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
        gPreviousBusAction.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

// Registers a mapping with the guard; false when no slot is free (the file is then read instead).
bool GuardMapping(const void* map, std::size_t length) {
    if (!gBusGuardInstalled.exchange(true)) {
        gPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBusAction);
    }
    const auto b = reinterpret_cast<std::uintptr_t>(map);
    for (MappedRange& r : gMappedRanges) {
        std::uintptr_t expected = 0;
        if (r.begin.compare_exchange_strong(expected, b, std::memory_order_acq_rel)) {
            r.end.store(b + length, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void UnguardMapping(const void* map) {
    const auto b = reinterpret_cast<std::uintptr_t>(map);
    for (MappedRange& r : gMappedRanges) {
        if (r.begin.load(std::memory_order_acquire) == b) {
            r.end.store(0, std::memory_order_release);
            r.begin.store(0, std::memory_order_release);
            return;
        }
    }
}

// Reads until n bytes, end of file or an error; returns the bytes read.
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

bool WriteFull(int fd, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

StreamSource::StreamSource() : cache(new std::uint8_t[kCacheSize]), reader(*this) {}

StreamSource::~StreamSource() { Close(); }

bool StreamSource::Open(const std::string& openPath, bool isDisk) {
    if (IsOpen()) Close();
    const int handle = ::open(openPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        openErrno = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        openErrno = errno;
        ::close(handle);
        return false;
    }
    // Only files and block devices hold blocks; a directory opens but cannot be read.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        openErrno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(handle);
        return false;
    }
    reader.ResetForSource();
    reader.ResetStatistics();
    byteSwap = isDisk;
    reader.SetByteSwap(isDisk);
    blockDevice = S_ISBLK(st.st_mode);
    std::uint64_t bytes = 0;
    if (blockDevice) {
        if (::ioctl(handle, BLKGETSIZE64, &bytes) != 0) {
            openErrno = errno;
            ::close(handle);
            ShowMessage("Open Error");
            return false;
        }
    } else {
        bytes = static_cast<std::uint64_t>(st.st_size);
    }
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A recording file is mapped, so scanning reads it in place at memory speed; raw
    // disks are read in chunks, since every block is exchanged anyway.
    if (!isDisk && !blockDevice && bytes >= kBlockSize && bytes <= SIZE_MAX) {
        void* map = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ, MAP_SHARED, handle, 0);
        if (map != MAP_FAILED && !GuardMapping(map, static_cast<std::size_t>(bytes))) {
            ::munmap(map, static_cast<std::size_t>(bytes));
            map = MAP_FAILED;
        }
        if (map != MAP_FAILED) {
            ::madvise(map, static_cast<std::size_t>(bytes), MADV_SEQUENTIAL);
            mapped = static_cast<const std::uint8_t*>(map);
            mappedLength = static_cast<std::size_t>(bytes);
        }
    }
    fd = handle;
    size = bytes;
    path = openPath;
    cacheLength = 0;
    residentFrom = residentTo = 0;
    releaseCount = 0;
    openErrno = 0;
    return true;
}

void StreamSource::ReadAheadOnce() {
    if (fd < 0 || aheadActive) return;
    if (!aheadRing) {
        aheadRing.reset(new std::uint8_t[kAheadChunk * kAheadSlots]);
        aheadLength.reset(new std::size_t[kAheadSlots]());
        aheadCodes.reset(new std::uint32_t[kAheadSlots * kAheadBlocks * kMaxBlockStartCodes]);
        aheadBlocks.reset(new AheadBlock[kAheadSlots * kAheadBlocks]());
        aheadReady.reset(new std::atomic<std::uint64_t>[kAheadSlots]);
    }
    for (std::size_t i = 0; i < kAheadSlots; ++i) aheadReady[i].store(0, std::memory_order_relaxed);
    aheadStart = reader.Position() & ~static_cast<std::uint64_t>(kBlockSize - 1);
    aheadReleased.store(0, std::memory_order_relaxed);
    aheadEnd.store(UINT64_MAX, std::memory_order_relaxed);
    stopReadAhead.store(false, std::memory_order_relaxed);
    ringBlock = UINT64_MAX;
    aheadActive = true;
    // One helper copies about as fast as the reader scans; a second one keeps the
    // copying ahead where the process may run on the cores for it.
    unsigned processors = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<unsigned>(CPU_COUNT(&allowed));
    const unsigned helpers = processors >= 4 ? 2 : 1;
    // A lone helper only copies: listing as well would leave the reader waiting for it.
    aheadLists = helpers > 1;
    for (unsigned h = 0; h < helpers; ++h) readAhead[h] = std::thread([this, h, helpers] { ReadAheadLoop(h, helpers); });
}

void StreamSource::ReadAheadLoop(unsigned helper, unsigned helpers) {
    std::uint64_t missing = helper;  // the first chunk of this helper's that it does not read
    for (std::uint64_t k = helper;; k += helpers) {
        missing = k;
        // A slot is free once the reader has moved past the chunk it held.
        for (std::uint64_t r = aheadReleased.load(std::memory_order_acquire); k >= r + kAheadSlots;
             r = aheadReleased.load(std::memory_order_acquire)) {
            if (stopReadAhead.load(std::memory_order_relaxed)) break;
            aheadReleased.wait(r, std::memory_order_acquire);
        }
        if (stopReadAhead.load(std::memory_order_relaxed)) break;
        const std::size_t slot = k % kAheadSlots;
        std::uint8_t* bytes = aheadRing.get() + slot * kAheadChunk;
        const std::size_t got = ReadFull(fd, bytes, kAheadChunk, aheadStart + k * kAheadChunk);
        if (byteSwap) SwapWords(bytes, bytes, got);
        // The search runs here, while the bytes are in this core's cache.
        std::uint32_t* codes = aheadCodes.get() + slot * kAheadBlocks * kMaxBlockStartCodes;
        std::uint32_t first = 0;
        for (std::size_t b = 0; aheadLists && b + kBlockSize <= got; b += kBlockSize) {
            AheadBlock& listed = aheadBlocks[slot * kAheadBlocks + b / kBlockSize];
            const std::uint8_t* end = bytes + b + kBlockSize;
            std::uint64_t last;
            std::memcpy(&last, end - 8, 8);
            listed.lastEight = __builtin_bswap64(last);
            listed.first = first;
            listed.count = static_cast<std::uint32_t>(ListBlockStartCodes(bytes + b, codes + first));
            first += listed.count;
        }
        aheadLength[slot] = got;
        aheadReady[slot].store(k + 1, std::memory_order_release);
        aheadEvents.fetch_add(1, std::memory_order_release);
        aheadEvents.notify_all();
        // A short chunk is the end of the file or a read error: the reads take over after it.
        if (got < kAheadChunk) {
            missing = k + 1;
            break;
        }
    }
    std::uint64_t end = aheadEnd.load(std::memory_order_relaxed);
    while (missing < end && !aheadEnd.compare_exchange_weak(end, missing, std::memory_order_acq_rel)) {
    }
    aheadEvents.fetch_add(1, std::memory_order_release);
    aheadEvents.notify_all();
}

// The block at offset from the read-ahead ring; nullptr when it is not in the
// ring's stretch (then it is read as usual).
const std::uint8_t* StreamSource::FromRing(std::uint64_t offset) {
    if (offset < aheadStart) return nullptr;
    const std::uint64_t k = (offset - aheadStart) / kAheadChunk;
    const std::uint64_t released = aheadReleased.load(std::memory_order_relaxed);
    // Given back already (a jump backwards), or beyond the ring (a jump ahead).
    if (k < released || k >= released + kAheadSlots) return nullptr;
    if (k > released + 1) {
        // The chunks before the one before are done with: the block handed out last lies in
        // this one, and a frame may end with a start code that began in the block before.
        // The helpers waiting for a slot are woken for several at once, and always before
        // the reader itself waits.
        aheadReleased.store(k - 1, std::memory_order_release);
        if ((k - 1) / kAheadWake != released / kAheadWake) aheadReleased.notify_all();
    }
    const std::size_t slot = k % kAheadSlots;
    for (;;) {
        const std::uint32_t events = aheadEvents.load(std::memory_order_acquire);
        if (aheadReady[slot].load(std::memory_order_acquire) == k + 1) break;
        if (k >= aheadEnd.load(std::memory_order_acquire)) return nullptr;  // no helper reads it
        aheadReleased.notify_all();
        aheadEvents.wait(events, std::memory_order_acquire);
    }
    const std::size_t within = static_cast<std::size_t>(offset - aheadStart - k * kAheadChunk);
    if (within + kBlockSize > aheadLength[slot]) return nullptr;
    ringBlock = offset;
    ringListed = &aheadBlocks[slot * kAheadBlocks + within / kBlockSize];
    const std::uint8_t* block = aheadRing.get() + slot * kAheadChunk + within;
    // A scan that takes the start codes from the lists reads few lines of a block: its
    // header and, at each frame boundary, the frame's last bytes and the next one's
    // head, all written on another core. Those lines of the next block are requested
    // now, so they have arrived when it is read.
    if (aheadLists && within + 2 * kBlockSize <= aheadLength[slot]) {
        const std::uint8_t* next = block + kBlockSize;
        const AheadBlock& listed = ringListed[1];
        const std::uint32_t* codes = aheadCodes.get() + slot * kAheadBlocks * kMaxBlockStartCodes + listed.first;
        __builtin_prefetch(next);
        for (std::uint32_t i = 0; i < listed.count; ++i) {
            const std::uint32_t entry = codes[i];
            // Boundaries only (codes from F8 on); the others request the header line again.
            __builtin_prefetch(next + ((entry >> 16) >= 0xF8 ? (entry & 0xFFFFu) : 0u));
        }
    }
    return block;
}

bool StreamSource::Listed(std::uint64_t offset, ListedBlock& out) {
    if (!aheadActive || !aheadLists || offset != ringBlock) return false;
    const std::size_t slot = static_cast<std::size_t>((offset - aheadStart) / kAheadChunk % kAheadSlots);
    out.codes = aheadCodes.get() + slot * kAheadBlocks * kMaxBlockStartCodes + ringListed->first;
    out.count = ringListed->count;
    out.lastEight = ringListed->lastEight;
    return true;
}

void StreamSource::StopReadAhead() {
    if (aheadActive) {
        stopReadAhead.store(true, std::memory_order_relaxed);
        // A changed count wakes a helper that waits for a free slot.
        aheadReleased.store(UINT64_MAX / 2, std::memory_order_release);
        aheadReleased.notify_all();
        for (std::thread& t : readAhead) {
            if (t.joinable()) t.join();
        }
    }
    aheadActive = false;
    ringBlock = UINT64_MAX;
}

void StreamSource::Unmap() {
    StopReadAhead();
    if (mapped != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(mapped), mappedLength);
        UnguardMapping(mapped);
    }
    mapped = nullptr;
    mappedLength = 0;
}

void StreamSource::Close() {
    // The stretch last read stays cached: a command run again at the same place finds it.
    residentFrom = residentTo = 0;
    Unmap();
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    size = 0;
    path.clear();
    cacheLength = 0;
    reader.ResetForSource();
}

bool StreamSource::IsOpen() const { return fd >= 0; }

std::uint64_t StreamSource::GetSize() const { return size; }

const std::string& StreamSource::GetPath() const { return path; }

std::uint64_t StreamSource::GetPosition() const { return reader.Position(); }

bool StreamSource::SetPosition(std::uint64_t offset) {
    if (offset < size) reader.SetPosition(offset);
    return true;
}

bool StreamSource::QueryTime(DateTime& out) const {
    if (!IsOpen()) return false;
    const DateTime& t = reader.BlockTime();
    if (!IsDisplayableTime(t)) return false;
    out = t;
    return true;
}

void StreamSource::SetFormatIndex(int index) { reader.SetFormatIndex(index); }

std::uint32_t StreamSource::ReadForward(std::uint8_t* buffer) { return reader.ReadForward(buffer); }

std::uint32_t StreamSource::ReadBackward(std::uint8_t* buffer) { return reader.ReadBackward(buffer); }

bool StreamSource::SetSeekPosition(std::uint64_t offset) { return reader.SetSeekPosition(offset); }

std::uint32_t StreamSource::ReadFirstAt(std::uint8_t* buffer) { return reader.ReadFirstAt(buffer); }

std::uint32_t StreamSource::FrameLength() const { return reader.FrameLength(); }

bool StreamSource::IsAudio() const { return reader.IsAudio(); }

int StreamSource::Channel() const { return reader.Channel(); }

DateTime StreamSource::BlockTime() const { return reader.BlockTime(); }

int StreamSource::Pacing() const { return reader.Pacing(); }

std::uint16_t StreamSource::ChannelMask() const { return reader.ChannelMask(); }

std::uint64_t StreamSource::DamagedBlocks() const { return reader.Statistics().damagedBlocks; }

FrameReader& StreamSource::Reader() { return reader; }

bool StreamSource::FillCache(std::uint64_t chunkStart) {
    cacheStart = chunkStart;
    cacheLength = ReadFull(fd, cache.get(), kCacheSize, chunkStart);
    if (byteSwap) SwapWords(cache.get(), cache.get(), cacheLength);
    return cacheLength > 0;
}

void StreamSource::Release(std::uint64_t from, std::uint64_t to) {
    // Whole pages only: the pages at either edge may still be read.
    from = (from + kPageMask) & ~kPageMask;
    to &= ~kPageMask;
    if (to <= from) return;
    if (mapped != nullptr && from < mappedLength) {
        const std::uint64_t end = std::min<std::uint64_t>(to, mappedLength);
        ::madvise(const_cast<std::uint8_t*>(mapped) + from, static_cast<std::size_t>(end - from), MADV_DONTNEED);
    }
    ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    ++releaseCount;
}

void StreamSource::NoteResident(std::uint64_t offset) {
    const std::uint64_t end = offset + kBlockSize;
    if (residentFrom < residentTo && offset >= residentFrom && end <= residentTo) return;
    if (residentFrom >= residentTo || end + kResidentKeep < residentFrom || offset > residentTo + kResidentKeep) {
        // A jump: what was read around the old place goes at once.
        if (residentFrom < residentTo) Release(residentFrom, residentTo);
        residentFrom = offset;
        residentTo = end;
        return;
    }
    residentFrom = std::min(residentFrom, offset);
    residentTo = std::max(residentTo, end);
    if (residentTo - residentFrom <= 2 * kResidentKeep) return;
    // Played on (either way): the far side of the stretch is given back.
    const std::uint64_t keepFrom = offset > kResidentKeep ? offset - kResidentKeep : 0;
    const std::uint64_t keepTo = end + kResidentKeep;
    if (residentFrom < keepFrom) {
        Release(residentFrom, keepFrom);
        residentFrom = keepFrom;
    }
    if (residentTo > keepTo) {
        Release(keepTo, residentTo);
        residentTo = keepTo;
    }
}

// Blocks as the reader wants them: after the raw-disk exchange.
const std::uint8_t* StreamSource::ReadBlock(std::uint64_t offset, std::uint8_t* scratch) {
    if (fd < 0) return nullptr;
    ringBlock = UINT64_MAX;
    NoteResident(offset);
    if (aheadActive) {
        if (const std::uint8_t* b = FromRing(offset)) return b;
    }
    // Beyond the mapping (a file that has grown since it was opened) blocks are read.
    if (offset < mappedLength && mappedLength - offset >= kBlockSize) return mapped + offset;
    const auto inCache = [&] { return offset >= cacheStart && offset + kBlockSize <= cacheStart + cacheLength; };
    if (!inCache()) {
        // A block missing from a fresh chunk lies at the end of the file or behind a read
        // error; it is read alone so a bad sector elsewhere in the chunk costs only itself,
        // and a file that grows is seen growing.
        FillCache(offset & ~static_cast<std::uint64_t>(kCacheSize - 1));
        if (!inCache()) {
            if (ReadFull(fd, scratch, kBlockSize, offset) != kBlockSize) return nullptr;
            if (byteSwap) SwapWords(scratch, scratch, kBlockSize);
            return scratch;
        }
    }
    return cache.get() + (offset - cacheStart);
}

const std::uint8_t* StreamSource::StoredBlock(std::uint64_t offset, std::uint8_t* scratch) {
    const std::uint8_t* block = ReadBlock(offset, scratch);
    if (block == nullptr || !byteSwap) return block;
    SwapWords(block, scratch, kBlockSize);  // the exchange undone
    return scratch;
}

bool StreamSource::ClipRange(std::uint64_t from, std::uint64_t to, std::uint64_t& start, std::uint64_t& end) const {
    if (!IsOpen() || from >= to || from >= size || to >= size) return false;
    start = from & ~static_cast<std::uint64_t>(kBlockSize - 1);
    end = (to + kBlockSize - 1) & ~static_cast<std::uint64_t>(kBlockSize - 1);
    return end - start <= kCopyLimit;
}

bool StreamSource::CopyBlocks(std::uint64_t start, std::uint64_t end, int out) {
    std::vector<std::uint8_t> chunk(kCacheSize);
    for (std::uint64_t at = start; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCacheSize, end - at));
        const std::size_t got = ReadFull(fd, chunk.data(), want, at);
        if (got < want) {
            // A read error inside the source: the clip would not be a copy.
            if (at + got < size) return false;
            // The last block of a source whose size is not a multiple of the block size.
            std::memset(chunk.data() + got, 0, want - got);
        }
        if (byteSwap) SwapWords(chunk.data(), chunk.data(), want);
        if (!WriteFull(out, chunk.data(), want)) return false;
        // A clip is read once: its pages need not stay cached.
        ::posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(want), POSIX_FADV_DONTNEED);
        at += want;
    }
    return true;
}

bool StreamSource::CopyBlockRange(std::uint64_t from, std::uint64_t to, const std::string& targetPath) {
    std::uint64_t start = 0, end = 0;
    if (!ClipRange(from, to, start, end)) return false;

    // Writing the clip over its own source would truncate the recording being copied.
    struct stat sourceStat {};
    struct stat targetStat {};
    if (::fstat(fd, &sourceStat) == 0 && ::stat(targetPath.c_str(), &targetStat) == 0 &&
        sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino)
        return false;

    const int out = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const bool regular = ::fstat(out, &targetStat) == 0 && S_ISREG(targetStat.st_mode);
    bool ok = CopyBlocks(start, end, out);
    if (::close(out) != 0) ok = false;
    if (!ok && regular) ::unlink(targetPath.c_str());
    return ok;
}

bool StreamSource::CopyBlockRange(std::uint64_t from, std::uint64_t to, int out) {
    std::uint64_t start = 0, end = 0;
    if (!ClipRange(from, to, start, end)) return false;
    // The descriptor is the caller's (standard output): it is neither truncated nor closed.
    struct stat sourceStat {};
    struct stat targetStat {};
    if (::fstat(fd, &sourceStat) == 0 && ::fstat(out, &targetStat) == 0 && S_ISREG(targetStat.st_mode) &&
        sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino)
        return false;
    return CopyBlocks(start, end, out);
}

}  // namespace kestrel
