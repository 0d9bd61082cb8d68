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

// A 64-bit hash of 8-byte words (the tail byte-wise): quick enough to check a
// 64 MiB entry in a few milliseconds, and good enough to catch damage.
struct Hash {
    std::uint64_t h = 0x6A09E667F3BCC908ull;
    void Add(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            Mix(w);
        }
        std::uint64_t tail = n;
        for (; i < n; ++i) tail = tail << 8 | p[i];
        Mix(tail);
    }
    void Mix(std::uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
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
    *out = hash.h;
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

class Writer {
public:
    void Raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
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
    std::vector<std::uint8_t> bytes;
};

class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool Raw(void* out, std::size_t n) {
        if (n > n_ - at_) return false;
        std::memcpy(out, p_ + at_, n);
        at_ += n;
        return true;
    }
    bool U64(std::uint64_t* v) { return Raw(v, 8); }
    bool I64(std::int64_t* v) { return Raw(v, 8); }
    bool Text(std::string* s) {
        std::uint64_t n = 0;
        if (!U64(&n) || n > 4096 || n > n_ - at_) return false;
        s->assign(reinterpret_cast<const char*>(p_ + at_), n);
        at_ += n;
        return true;
    }
    template <class T>
    bool List(std::vector<T>* v) {
        std::uint64_t n = 0;
        if (!U64(&n) || n > (n_ - at_) / sizeof(T)) return false;
        v->resize(n);
        return n == 0 || Raw(v->data(), n * sizeof(T));
    }
    bool AtEnd() const { return at_ == n_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

static_assert(sizeof(IndexStretch) == 40 && sizeof(IndexKeyFrame) == 16 && sizeof(IndexGap) == 16,
              "the entry stores these as they lie in memory");

std::vector<std::uint8_t> Encode(const SourceKey& key, std::uint64_t samples, const TimeIndex& ix) {
    Writer w;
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
    Hash h;
    h.Add(w.bytes.data(), w.bytes.size());
    w.U64(h.h);
    return std::move(w.bytes);
}

bool Decode(const std::vector<std::uint8_t>& bytes, SourceKey* key, std::uint64_t* samples, TimeIndex* ix) {
    if (bytes.size() < sizeof kMagic + 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    std::uint64_t stored;
    std::memcpy(&stored, bytes.data() + bytes.size() - 8, 8);
    Hash h;
    h.Add(bytes.data(), bytes.size() - 8);
    if (h.h != stored) return false;
    Reader r(bytes.data() + sizeof kMagic, bytes.size() - sizeof kMagic - 8);
    std::uint64_t version = 0, disk = 0, haveTime = 0, complete = 0;
    std::int64_t format = 0;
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
    ok = ok && r.List(&ix->gaps) && r.U64(&damaged) && damaged <= bytes.size() / 32;
    if (!ok) return false;
    ix->damaged.resize(damaged);
    for (IndexDamage& d : ix->damaged) {
        std::uint64_t unwritten = 0;
        if (!r.U64(&d.fromByte) || !r.U64(&d.toByte) || !r.U64(&unwritten) || !r.I64(&d.after)) return false;
        d.unwritten = unwritten != 0;
    }
    return r.AtEnd() && ix->complete && ix->resumeAt <= ix->size;
}

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1ll << 32);
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < out->size()) {
            const ssize_t n = read(fd, out->data() + got, out->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else got += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return ok;
}

bool MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

// Written beside the entry and renamed over it, so a reader sees the old entry or the new, whole.
bool WriteAtomically(const std::string& target, const std::vector<std::uint8_t>& bytes) {
    std::random_device rd;
    const std::string temp = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t put = 0;
    while (ok && put < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else put += static_cast<std::size_t>(n);
    }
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
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h.h));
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
    std::vector<std::uint8_t> bytes;
    bool usable = !options.rebuild && ReadWhole(entry, &bytes) && Decode(bytes, &keptKey, &keptSamples, &kept) &&
                  SameIdentity(key, keptKey) &&
                  (options.formatIndex < 0 || options.formatIndex == kept.formatIndex);
    bytes.clear();
    bytes.shrink_to_fit();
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
    SourceKey now;
    std::uint64_t nowSamples = 0;
    if (MakeKey(path, options.disk, &now) && now.size >= out->size && MakeFolders(folder) &&
        SampleHashOf(path, SampledEnd(*out), &nowSamples)) {
        // Grown while the pass ran (a live recording): kept as of the pass, so that
        // the next load indexes on from there.
        if (now.size != out->size) {
            now.size = out->size;
            now.mtimeNs = -1;
        }
        if (WriteAtomically(entry, Encode(now, nowSamples, *out))) {
            Bound(folder, options.cacheLimit, entry);
        }
    }
    return true;
}

}  // namespace kestrel
