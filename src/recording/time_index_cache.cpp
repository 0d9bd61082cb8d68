// The kept time indexes: one file per source in the user's cache folder.
//
// An entry holds what identifies the source when it was indexed (its path; for a
// file its device, inode, size and modification time; for a drive its model and
// serial; for both a hash of sampled blocks) and the index, and ends with a
// checksum of everything before it. An entry is only answered for the same
// source unchanged; a source that has only grown (its sampled blocks still the
// same) is indexed on from where the entry ended. Anything else, a damaged entry
// or a foreign file included, is rebuilt, never trusted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recording/disk_list.h"
#include "recording/time_index.h"

namespace kestrel {

namespace {

constexpr char kMagic[8] = {'K', 'S', 'T', 'I', 'D', 'X', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kBlock = kBlockSize;
constexpr int kSamples = 64;
const char* const kSuffix = ".kti";

// A 64-bit hash in four lanes of 8-byte words, fed in pieces of any size with the
// same result: quick enough to check a 64 MiB entry in a few milliseconds, and
// good enough to catch damage.
class Hash {
public:
    void Add(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        total_ += n;
        if (pending_ > 0) {
            const std::size_t take = std::min(n, sizeof buffer_ - pending_);
            std::memcpy(buffer_ + pending_, p, take);
            pending_ += take;
            p += take;
            n -= take;
            if (pending_ < sizeof buffer_) return;
            Block(buffer_);
            pending_ = 0;
        }
        for (; n >= sizeof buffer_; n -= sizeof buffer_, p += sizeof buffer_) Block(p);
        std::memcpy(buffer_, p, n);
        pending_ = n;
    }
    void Mix(std::uint64_t w) { Add(&w, sizeof w); }
    std::uint64_t Value() const {
        std::uint64_t h = total_;
        for (std::uint64_t lane : lanes_) h = Step(h, lane);
        for (std::size_t i = 0; i < pending_; ++i) h = Step(h, buffer_[i]);
        return Step(h, 0x243F6A8885A308D3ull);
    }

private:
    static std::uint64_t Step(std::uint64_t h, std::uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }
    void Block(const std::uint8_t* b) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t w;
            std::memcpy(&w, b + 8 * i, 8);
            lanes_[i] = Step(lanes_[i], w);
        }
    }
    std::uint64_t lanes_[4] = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
                               0xA54FF53A5F1D36F1ull};
    std::uint8_t buffer_[32] = {};
    std::size_t pending_ = 0;
    std::uint64_t total_ = 0;
};

// What identifies the source.
struct SourceKey {
    bool disk = false;
    std::string path;  // as made absolute
    std::uint64_t device = 0, inode = 0;
    std::int64_t mtimeNs = 0;  // 0 for drives
    std::uint64_t size = 0;
    std::string model, serial;  // drives
};

bool SameIdentity(const SourceKey& a, const SourceKey& b) {
    return a.disk == b.disk && a.path == b.path && a.device == b.device && a.inode == b.inode &&
           a.model == b.model && a.serial == b.serial;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

bool MakeKey(const std::string& path, bool disk, SourceKey* key) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    key->disk = disk;
    key->path = AbsolutePath(path);
    if (S_ISBLK(st.st_mode)) {
        // A drive: the same node may hold another drive tomorrow, so it is known by model and serial.
        key->disk = true;
        for (const DiskEntry& d : ScanDisks().disks) {
            if (AbsolutePath(d.devicePath) == key->path) {
                key->model = d.model;
                key->serial = d.serial;
            }
        }
        key->device = static_cast<std::uint64_t>(st.st_rdev);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const off_t end = lseek(fd, 0, SEEK_END);
        close(fd);
        if (end <= 0) return false;
        key->size = static_cast<std::uint64_t>(end);
        return true;
    }
    if (!S_ISREG(st.st_mode)) return false;  // only files and drives are kept
    key->device = static_cast<std::uint64_t>(st.st_dev);
    key->inode = static_cast<std::uint64_t>(st.st_ino);
    key->mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    key->size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// A hash of kSamples whole blocks spread evenly over [0, end) (end rounded down to
// a block), read as stored; false when they cannot be read.
bool SampleHash(int fd, std::uint64_t end, std::uint64_t* out) {
    const std::uint64_t blocks = end / kBlock;
    Hash hash;
    hash.Mix(blocks);
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t previous = UINT64_MAX;
    for (int i = 0; i < kSamples && blocks > 0; ++i) {
        const std::uint64_t b = blocks == 1 ? 0 : (blocks - 1) * static_cast<std::uint64_t>(i) / (kSamples - 1);
        if (b == previous) continue;
        previous = b;
        std::size_t got = 0;
        while (got < kBlock) {
            const ssize_t n = pread(fd, block.data() + got, kBlock - got, static_cast<off_t>(b * kBlock + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        hash.Add(block.data(), kBlock);
    }
    *out = hash.Value();
    return true;
}

bool SampleHashOf(const std::string& path, std::uint64_t end, std::uint64_t* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = SampleHash(fd, end, out);
    close(fd);
    return ok;
}

// The range the samples cover: whole blocks before where the pass ended (the blocks
// after it may still be written by a live recording).
std::uint64_t SampledEnd(const TimeIndex& ix) { return std::min(ix.resumeAt, ix.size) & ~(kBlock - 1); }

// ---- the entry's bytes ----

bool WriteAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Writes the entry through a small buffer, hashing what it writes.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd), buffer_(kBuffer) {}
    void Raw(const void* p, std::size_t n) {
        hash_.Add(p, n);
        Put(p, n);
    }
    void U64(std::uint64_t v) { Raw(&v, 8); }
    void I64(std::int64_t v) { Raw(&v, 8); }
    void Text(const std::string& s) {
        U64(s.size());
        Raw(s.data(), s.size());
    }
    template <class T>
    void List(const std::vector<T>& v) {
        U64(v.size());
        if (!v.empty()) Raw(v.data(), v.size() * sizeof(T));
    }
    // The checksum, and the rest out.
    bool Finish() {
        const std::uint64_t sum = hash_.Value();
        Put(&sum, 8);
        return ok_ && (fill_ == 0 || WriteAll(fd_, buffer_.data(), fill_));
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    void Put(const void* data, std::size_t n) {
        if (!ok_) return;
        if (fill_ + n > kBuffer) {
            ok_ = WriteAll(fd_, buffer_.data(), fill_);
            fill_ = 0;
            if (n >= kBuffer) {  // a long list goes out from where it lies
                ok_ = ok_ && WriteAll(fd_, data, n);
                return;
            }
        }
        std::memcpy(buffer_.data() + fill_, data, n);
        fill_ += n;
    }
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t fill_ = 0;
    bool ok_ = true;
    Hash hash_;
};

// A long list's room, not yet touched, is asked to be given in large pages: a
// 64 MiB list then costs a few dozen page faults instead of some sixteen thousand.
// Only a hint; nothing depends on it being taken.
void AskForLargePages(const void* room, std::uint64_t bytes) {
    constexpr std::uintptr_t kLarge = 2u << 20;
    if (bytes < 2 * kLarge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(room) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(room) + bytes) & ~(kLarge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads an entry through a small buffer, hashing what it reads; long lists are
// read straight into their exactly reserved place, so a loaded index costs its own
// size only.
class Reader {
public:
    Reader(int fd, std::uint64_t contentSize) : fd_(fd), left_(contentSize), buffer_(kBuffer) {}
    bool Raw(void* out, std::size_t n) {
        auto* o = static_cast<std::uint8_t*>(out);
        if (n > Left()) return false;
        const std::size_t first = std::min(n, fill_ - at_);
        std::memcpy(o, buffer_.data() + at_, first);
        at_ += first;
        o += first;
        n -= first;
        if (n >= kDirect) {
            // Straight into place, in pieces, each hashed while it is still in the processor's cache.
            while (n > 0) {
                const std::size_t piece = std::min(n, kDirect);
                if (!ReadAll(o, piece)) return false;
                hash_.Add(o, piece);
                left_ -= piece;
                o += piece;
                n -= piece;
            }
            return true;
        }
        if (n > 0) {
            if (!Refill()) return false;
            std::memcpy(o, buffer_.data(), n);
            at_ = n;
        }
        return true;
    }
    bool U64(std::uint64_t* v) { return Raw(v, 8); }
    bool I64(std::int64_t* v) { return Raw(v, 8); }
    bool Text(std::string* s) {
        std::uint64_t n = 0;
        if (!U64(&n) || n > 4096) return false;
        s->resize(n);
        return Raw(s->data(), n);
    }
    template <class T>
    bool List(std::vector<T>* v) {
        std::uint64_t n = 0;
        // A count the entry cannot hold is damage: nothing is allocated for it.
        if (!U64(&n) || n > Left() / sizeof(T)) return false;
        v->clear();
        v->reserve(n);  // exact: the list never moves while it fills
        AskForLargePages(v->data(), n * sizeof(T));
        // Grown and read into piece by piece: a piece's zero fill, the read into it and
        // its hash meet the same cache lines, so the fresh pages go out to memory once.
        constexpr std::uint64_t kPiece = kDirect / sizeof(T) * 4;
        for (std::uint64_t done = 0; done < n;) {
            const auto k = static_cast<std::size_t>(std::min(kPiece, n - done));
            v->resize(v->size() + k);
            if (!Raw(v->data() + done, k * sizeof(T))) return false;
            done += k;
        }
        return true;
    }
    std::uint64_t Left() const { return left_ + (fill_ - at_); }
    // All read, and the checksum after it matches.
    bool Verify() {
        std::uint64_t stored = 0;
        return Left() == 0 && ReadAll(reinterpret_cast<std::uint8_t*>(&stored), 8) && stored == hash_.Value();
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    static constexpr std::size_t kDirect = 64u << 10;  // longer reads go straight to their place
    bool ReadAll(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = read(fd_, out, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool Refill() {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, left_));
        if (want == 0 || !ReadAll(buffer_.data(), want)) return false;
        hash_.Add(buffer_.data(), want);
        left_ -= want;
        fill_ = want;
        at_ = 0;
        return true;
    }
    int fd_;
    std::uint64_t left_;  // content bytes not yet read from the file
    std::vector<std::uint8_t> buffer_;
    std::size_t fill_ = 0, at_ = 0;
    Hash hash_;
};

static_assert(sizeof(IndexStretch) == 40 && sizeof(IndexKeyFrame) == 16 && sizeof(IndexGap) == 16,
              "the entry stores these as they lie in memory");

bool Encode(int fd, const SourceKey& key, std::uint64_t samples, const TimeIndex& ix) {
    Writer w(fd);
    w.Raw(kMagic, sizeof kMagic);
    w.U64(kVersion);
    w.U64(key.disk ? 1 : 0);
    w.Text(key.path);
    w.U64(key.device);
    w.U64(key.inode);
    w.I64(key.mtimeNs);
    w.U64(key.size);
    w.Text(key.model);
    w.Text(key.serial);
    w.U64(samples);
    w.U64(ix.haveTime ? 1 : 0);
    w.I64(ix.earliest);
    w.I64(ix.latest);
    w.U64(ix.size);
    w.I64(ix.formatIndex);
    w.U64(ix.complete ? 1 : 0);
    w.U64(ix.resumeAt);
    w.I64(ix.lastReadTime);
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        w.List(ix.stretches[ch]);
        w.List(ix.keyFrames[ch]);
    }
    w.List(ix.gaps);
    w.U64(ix.damaged.size());
    for (const IndexDamage& d : ix.damaged) {
        w.U64(d.fromByte);
        w.U64(d.toByte);
        w.U64(d.unwritten ? 1 : 0);
        w.I64(d.after);
    }
    return w.Finish();
}

bool DecodeFrom(Reader& r, SourceKey* key, std::uint64_t* samples, TimeIndex* ix) {
    char magic[sizeof kMagic];
    std::uint64_t version = 0, disk = 0, haveTime = 0, complete = 0;
    std::int64_t format = 0;
    if (!r.Raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
    if (!r.U64(&version) || version != kVersion) return false;
    bool ok = r.U64(&disk) && r.Text(&key->path) && r.U64(&key->device) && r.U64(&key->inode) &&
              r.I64(&key->mtimeNs) && r.U64(&key->size) && r.Text(&key->model) && r.Text(&key->serial) &&
              r.U64(samples) && r.U64(&haveTime) && r.I64(&ix->earliest) && r.I64(&ix->latest) &&
              r.U64(&ix->size) && r.I64(&format) && r.U64(&complete) && r.U64(&ix->resumeAt) &&
              r.I64(&ix->lastReadTime);
    if (!ok || format < 0 || format > 6) return false;
    key->disk = disk != 0;
    ix->haveTime = haveTime != 0;
    ix->complete = complete != 0;
    ix->formatIndex = static_cast<int>(format);
    for (int ch = 0; ch < kMaxChannels && ok; ++ch) ok = r.List(&ix->stretches[ch]) && r.List(&ix->keyFrames[ch]);
    std::uint64_t damaged = 0;
    ok = ok && r.List(&ix->gaps) && r.U64(&damaged) && damaged <= r.Left() / 32;
    if (!ok) return false;
    ix->damaged.resize(damaged);
    for (IndexDamage& d : ix->damaged) {
        std::uint64_t unwritten = 0;
        if (!r.U64(&d.fromByte) || !r.U64(&d.toByte) || !r.U64(&unwritten) || !r.I64(&d.after)) return false;
        d.unwritten = unwritten != 0;
    }
    return r.Verify() && ix->complete && ix->resumeAt <= ix->size;
}

// The entry at path, when it is whole and this build's; false for anything else.
bool ReadEntry(const std::string& path, SourceKey* key, std::uint64_t* samples, TimeIndex* ix) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 8;
    if (ok) {
        Reader r(fd, static_cast<std::uint64_t>(st.st_size) - 8);
        ok = DecodeFrom(r, key, samples, ix);
    }
    close(fd);
    if (!ok) *ix = TimeIndex{};  // nothing of a damaged entry is kept
    return ok;
}

bool MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

// Written beside the entry and renamed over it, so a reader sees the old entry or the new, whole.
bool WriteAtomically(const std::string& target, const SourceKey& key, std::uint64_t samples, const TimeIndex& ix) {
    std::random_device rd;
    const std::string temp = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = Encode(fd, key, samples, ix);
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Drops the oldest entries (by when they were last written or used) until the
// folder holds no more than limit bytes; keep is never dropped.
void Bound(const std::string& folder, std::uint64_t limit, const std::string& keep) {
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type time;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, kSuffix) != 0) continue;
        std::error_code e2;
        const std::uint64_t size = e.file_size(e2);
        if (e2) continue;
        const auto time = e.last_write_time(e2);
        if (e2) continue;
        entries.push_back({e.path(), time, size});
        total += size;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const Entry& e : entries) {
        if (total <= limit) break;
        if (e.path.string() == keep) continue;
        std::error_code e2;
        if (std::filesystem::remove(e.path, e2)) total -= e.size;
    }
}

std::string EntryPath(const std::string& folder, const SourceKey& key) {
    Hash h;
    h.Add(key.path.data(), key.path.size());
    h.Mix(key.disk ? 1 : 0);
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h.Value()));
    return folder + "/" + name + kSuffix;
}

}  // namespace

std::string TimeIndexCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kestrel";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.cache/kestrel";
}

bool LoadTimeIndex(const std::string& path, const IndexOptions& options, TimeIndex* out, bool* cached,
                   std::string* error) {
    if (cached != nullptr) *cached = false;
    SourceKey key;
    if (!MakeKey(path, options.disk, &key)) return BuildTimeIndex(path, options, out, error);  // not kept
    const std::string folder = TimeIndexCacheFolder();
    const std::string entry = EntryPath(folder, key);

    TimeIndex kept;
    SourceKey keptKey;
    std::uint64_t keptSamples = 0;
    bool usable = !options.rebuild && ReadEntry(entry, &keptKey, &keptSamples, &kept) &&
                  SameIdentity(key, keptKey) &&
                  (options.formatIndex < 0 || options.formatIndex == kept.formatIndex);
    std::uint64_t samples = 0;
    if (usable) usable = SampleHashOf(path, SampledEnd(kept), &samples) && samples == keptSamples;

    // Drives change without telling (no modification time): their size and samples decide.
    const bool unchanged = usable && key.size == keptKey.size && key.mtimeNs == keptKey.mtimeNs &&
                           kept.size == keptKey.size;
    if (unchanged) {
        *out = std::move(kept);
        if (cached != nullptr) *cached = true;
        return true;
    }
    const bool grown = usable && !key.disk && key.size > kept.size;
    bool built = grown ? ExtendTimeIndex(path, options, kept, out, error)
                       : BuildTimeIndex(path, options, out, error);
    if (!built) return false;
    // Kept for next time; a cache that cannot be written costs only the next pass.
    KeepTimeIndex(path, options, *out);
    return true;
}

bool KeepTimeIndex(const std::string& path, const IndexOptions& options, const TimeIndex& index) {
    SourceKey now;
    std::uint64_t samples = 0;
    if (!index.complete || !MakeKey(path, options.disk, &now) || now.size < index.size) return false;
    const std::string folder = TimeIndexCacheFolder();
    if (!MakeFolders(folder) || !SampleHashOf(path, SampledEnd(index), &samples)) return false;
    // Grown while the pass ran (a live recording): kept as of the pass, so that
    // the next load indexes on from there.
    if (now.size != index.size) {
        now.size = index.size;
        now.mtimeNs = -1;
    }
    const std::string entry = EntryPath(folder, now);
    if (!WriteAtomically(entry, now, samples, index)) return false;
    Bound(folder, options.cacheLimit, entry);
    return true;
}

}  // namespace kestrel
