/*
 * Builds an evidence package: a new folder with a byte-exact master of a source range, AVI working
 * copies, per-channel framemd5 lists and subtitles, a report and BagIt tag files. Build does all
 * of it in a hidden work folder and renames that at the end, so a failed or cancelled run leaves
 * no package. The master is written and closed first, and the later steps read it instead of the
 * source. An ExportJob makes the copies while a second thread decodes the same master for the
 * lists. Hashes are gathered per file, then go into the manifest and last into the tag manifest.
 */
#include "export/evidence_package.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/types.h"
#include "base/version.h"
#include "export/compressor.h"
#include "export/digest.h"
#include "export/export_job.h"
#include "export/frame_hashes.h"
#include "recording/block_time.h"
#include "recording/channel_rule.h"
#include "recording/recording_check.h"
#include "recording/time_text.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// A file written once from start to end, hashed as it is written, and flushed
// to the disk when finished.
class HashedFile {
public:
    bool Open(const std::string& path, std::string* error) {
        path_ = path;
        // O_EXCL makes creation fail when the name is taken, so an existing file is never
        // overwritten.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            *error = "cannot create " + path + ": " + ErrnoText(errno);
            return false;
        }
        buffer_.reserve(kBuffer);
        return true;
    }
    bool IsOpen() const { return fd_ >= 0; }
    bool Write(const void* data, std::size_t n, std::string* error) {
        // The hash and the count cover the bytes handed in, before they reach the disk. They
        // describe the file only once Finish has returned true.
        digest_.Update(data, n);
        bytes_ += n;
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Small writes gather in the buffer. When the next one would overflow it, the buffered
        // bytes go out first to keep the order, and a block of 1 MiB or more then skips the
        // buffer. With 1,000,000 bytes waiting, a write of 100,000 flushes those and is buffered
        // alone.
        if (buffer_.size() + n > kBuffer) {
            if (!Flush(error)) return false;
            if (n >= kBuffer) return WriteOut(p, n, error);
        }
        buffer_.insert(buffer_.end(), p, p + n);
        return true;
    }
    bool Write(const std::string& text, std::string* error) { return Write(text.data(), text.size(), error); }
    // Writes what is buffered, flushes the file to the disk and closes it.
    bool Finish(std::string* error) {
        bool ok = Flush(error);
        // fdatasync comes after the flush because it can only push out what the kernel already
        // holds. After a failed flush it is skipped, which keeps the first error message.
        if (ok && ::fdatasync(fd_) != 0) {
            *error = "cannot write " + path_ + ": " + ErrnoText(errno);
            ok = false;
        }
        // The descriptor is closed even after an earlier failure, but a close error is reported
        // only if nothing failed before it.
        if (::close(fd_) != 0 && ok) {
            *error = "cannot write " + path_ + ": " + ErrnoText(errno);
            ok = false;
        }
        // Marks the file as closed so the destructor does not close the descriptor a second time.
        fd_ = -1;
        sha256_ = digest_.FinishHex();
        return ok;
    }
    // Reached with an open descriptor only when the file was abandoned before Finish. It closes
    // without flushing, so buffered bytes are dropped.
    ~HashedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint64_t Bytes() const { return bytes_; }
    const std::string& Sha256() const { return sha256_; }
    const std::string& Path() const { return path_; }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    bool Flush(std::string* error) {
        if (buffer_.empty()) return true;
        const bool ok = WriteOut(buffer_.data(), buffer_.size(), error);
        buffer_.clear();
        return ok;
    }
    // write may take fewer bytes than asked, so the loop moves on by what was taken until nothing
    // is left. An interrupted call is simply repeated. A return of 0 sets no errno, so it is
    // reported as a full disk.
    bool WriteOut(const std::uint8_t* p, std::size_t n, std::string* error) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = "cannot write " + path_ + ": " + ErrnoText(w < 0 ? errno : ENOSPC);
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    std::string path_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    Digest digest_{"sha256"};
    std::uint64_t bytes_ = 0;
    std::string sha256_;
};

// Hashes a finished file (a working copy: its writer goes back to mend its
// headers, so it is hashed once closed) and flushes it to the disk.
bool HashFinishedFile(const std::string& path, EvidenceFile* out, std::string* error) {
    // A read-only descriptor is enough for the fdatasync below, since that flushes the file's data
    // whoever wrote it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + ErrnoText(errno);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buffer(1 << 20);
    Digest digest("sha256");
    std::uint64_t bytes = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + ErrnoText(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        digest.Update(buffer.data(), static_cast<std::size_t>(n));
        bytes += static_cast<std::uint64_t>(n);
    }
    if (ok && ::fdatasync(fd) != 0) {
        *error = "cannot write " + path + ": " + ErrnoText(errno);
        ok = false;
    }
    ::close(fd);
    // Size and hash are stored on failure too, where they cover only the part read, so the caller
    // has to go by the return value. The path in out is left as the caller set it.
    out->bytes = bytes;
    out->sha256 = digest.FinishHex();
    return ok;
}

// Flushing a file does not make its directory entry durable. This flushes the folder itself, so
// that the names in it survive a power loss.
bool SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The expanded text must fit in 64 bytes with its terminator, because the result of strftime is
// not checked. The formats used here give at most 20 characters.
std::string UtcText(std::time_t t, const char* format) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// A file name part that needs no quoting anywhere: letters, digits, '.', '-', '_'.
std::string SafeName(const std::string& name) {
    std::string s;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores.
        s += plain ? c : '_';
    }
    while (!s.empty() && s.front() == '.') s.erase(s.begin());
    // Leading dots are gone by now, so the name is neither hidden nor "..". For example "..cam 1"
    // gives "cam_1", while "..." leaves nothing and falls back to the fixed name.
    return s.empty() ? std::string("recording") : s;
}

// bag-info.txt takes one line per field.
std::string OneLine(const std::string& text) {
    std::string s = text;
    for (char& c : s) {
        // Each character is replaced on its own, so a CR LF pair becomes two spaces. Without this,
        // a line break in free text would start what looks like another field.
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// "00:01:02,345" of a millisecond count.
std::string SrtTime(std::uint64_t ms) {
    char text[32];
    // Hours are not wrapped at a day; minutes and seconds wrap at 60. For example 3723004 ms gives
    // "01:02:03,004".
    std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ",%03" PRIu64, ms / 3600000,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

// What the block headers of the master tell: its time span, the stretches of
// blocks that do not read as recording blocks, and the gaps in its time.
struct HeaderFacts {
    std::optional<std::int64_t> first, last;  // earliest and latest, on the recorder's clock
    std::vector<std::string> unreadable;      // "blocks 10-12 (bytes 40960-53247)"
    std::vector<std::string> gaps;            // "2026-03-05 14:32:10 to 2026-03-05 14:40:00 (470 s)"
    // Sum of the lengths of all stretches in unreadable, which holds one text per stretch and not
    // per block.
    std::uint64_t unreadableBlocks = 0;
};

// Walks the block headers once in file order. firstBlock is the block of the source at which the
// master starts; it is added to the reported block numbers so that they refer to the source and
// not to the copy.
HeaderFacts ReadHeaderFacts(const std::string& master, bool disk, int formatIndex, std::uint64_t firstBlock) {
    HeaderFacts facts;
    BlockHeaderReader reader(master, disk);
    if (!reader.ok()) return facts;
    const std::uint64_t blocks = reader.Blocks();
    bool bad = false;
    std::uint64_t badFrom = 0;
    std::optional<std::int64_t> previous;
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    // Closes a running stretch of bad blocks, where end is the first block after it; without one
    // it does nothing, so it can be called at each good block. With firstBlock 8, badFrom 2 and
    // end 5, the stretch is blocks 10-12, and with blocks of 4096 bytes that is bytes 40960-53247,
    // both ends included.
    const auto endBad = [&](std::uint64_t end) {
        if (!bad) return;
        const std::uint64_t a = firstBlock + badFrom, b = firstBlock + end - 1;
        char text[128];
        std::snprintf(text, sizeof text, "blocks %" PRIu64 "-%" PRIu64 " of the source (bytes %" PRIu64 "-%" PRIu64 ")", a,
                      b, a * kBlockSize, (b + 1) * kBlockSize - 1);
        facts.unreadable.push_back(text);
        facts.unreadableBlocks += end - badFrom;
        bad = false;
    };
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint8_t* h = reader.Header(i);
        const auto t = h ? BlockHeaderTime(h, formatIndex) : std::nullopt;
        // A block counts as bad when it has no header, when its header gives no time, or when that
        // time cannot be displayed. Only the first bad block of a stretch sets badFrom.
        if (!t || !IsDisplayableTime(*t)) {
            if (!bad) badFrom = i;
            bad = true;
            continue;
        }
        endBad(i);
        const std::int64_t s = ClockSeconds(*t);
        // Takes the minimum and maximum, not the first and last block read, so the span holds even
        // where blocks do not lie in time order.
        if (!facts.first || s < *facts.first) facts.first = s;
        if (!facts.last || s > *facts.last) facts.last = s;
        // Only a forward jump of more than 5 seconds is a gap; a step back in time is not. From
        // 14:32:10 to 14:40:00 gives 470 s. Bad blocks leave previous alone, so time lost across
        // them counts as well.
        if (previous && s - *previous > 5) {
            facts.gaps.push_back(shown(*previous) + " to " + shown(s) + " (" + std::to_string(s - *previous) +
                                 " s without footage)");
        }
        previous = s;
    }
    // A stretch that runs to the end of the master has no good block after it to close it.
    endBad(blocks);
    return facts;
}

// The framemd5 list and subtitles of one channel, written as its pictures come.
struct ChannelLists {
    HashedFile framemd5;
    HashedFile subtitles;
    // One more than the index of the last picture listed. It doubles as the end of the last cue.
    std::int64_t pictures = 0;
    int width = 0, height = 0;
    std::string cueText;          // the cue being gathered
    std::int64_t cueFrom = 0;     // its first picture
    int cues = 0;
    std::uint32_t rate = 30, scale = 1;
};

// Multiplies before dividing so that no fraction is lost early: picture 45 at 30/1 gives 45 * 1000
// * 1 / 30 = 1500 ms. The fallback to 30 avoids a division by zero.
std::uint64_t PictureMs(std::int64_t index, const ChannelLists& c) {
    return static_cast<std::uint64_t>(index) * 1000u * c.scale / (c.rate ? c.rate : 30);
}

// Writes the gathered cue, which ends where the next one starts. An empty text means nothing has
// been gathered yet, as at a channel's first picture. A cue from picture 30 to 60 at 30/1 reads
// "00:00:01,000 --> 00:00:02,000". Numbers start at 1 and the caller sets the next text.
bool WriteCue(ChannelLists& c, std::int64_t endPicture, std::string* error) {
    if (c.cueText.empty()) return true;
    const std::string cue = std::to_string(++c.cues) + "\n" + SrtTime(PictureMs(c.cueFrom, c)) + " --> " +
                            SrtTime(PictureMs(endPicture, c)) + "\n" + c.cueText + "\n\n";
    return c.subtitles.Write(cue, error);
}

}  // namespace

// Puts the work folder beside the target, so the final rename stays inside one parent folder. A
// trailing slash leaves an empty file name, hence the step to the parent path. For "/cases/42/"
// and process id 1234 the result is "/cases/.42.incomplete-1234".
std::string EvidenceWorkFolder(const std::string& out) {
    fs::path p = fs::path(out).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    return (parent / ("." + p.filename().string() + ".incomplete-" + std::to_string(::getpid()))).string();
}

void EvidencePackager::Cancel() {
    // The flag is set before the lock is taken. Build publishes job_ under the same lock and then
    // checks the flag, so a cancel either finds the job here or is noticed there; swapping the two
    // steps would open a window in which it is lost.
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(jobLock_);
    if (job_) job_->Cancel();
}

// Runs in the caller's thread until the package is in place or a step fails. The summary is filled
// along the way, so its contents count only when the result is true.
bool EvidencePackager::Build(const EvidenceRequest& rq, EvidenceSummary* summary, std::string* error) {
    progress_.store(0.0);
    // Taken once at the start and used for both the bagging date and the export time, so the two
    // agree even when the build runs past midnight.
    const std::time_t started = std::time(nullptr);
    std::error_code ec;
    fs::path outPath = fs::path(rq.out).lexically_normal();
    if (outPath.filename().empty()) outPath = outPath.parent_path();
    // symlink_status does not follow links, so a dangling link under the target name counts as
    // existing too.
    if (fs::exists(fs::symlink_status(outPath, ec))) {
        *error = "cannot write " + outPath.string() + ": it exists already (a package goes into a new folder)";
        return false;
    }
    if (outPath.has_parent_path()) fs::create_directories(outPath.parent_path(), ec);
    const std::string work = EvidenceWorkFolder(outPath.string());
    fs::remove_all(work, ec);  // left by an earlier run of this process id
    if (::mkdir(work.c_str(), 0755) != 0) {
        *error = "cannot create " + work + ": " + ErrnoText(errno);
        return false;
    }
    // Whatever ends the build before the rename leaves nothing of it behind.
    struct WorkFolder {
        std::string path;
        // Set only after the rename. The guard is declared before the objects that hold files in
        // the folder open, so on an early return those are destroyed first and the folder is
        // removed last.
        bool kept = false;
        ~WorkFolder() {
            if (kept) return;
            std::error_code e;
            fs::remove_all(path, e);
        }
    } workFolder{work};
    const std::string data = work + "/data";
    if (::mkdir(data.c_str(), 0755) != 0) {
        *error = "cannot create " + data + ": " + ErrnoText(errno);
        return false;
    }
    // Used between the steps: it sets the message as well, so a caller only has to return false.
    const auto cancelled = [&] {
        if (!Cancelled()) return false;
        *error = "cancelled; no package written";
        return true;
    };

    // 1. The master: the source's bytes of the range, read once, hashed and written as they come.
    const int in = ::open(rq.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = rq.source + ": " + ErrnoText(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } inCloser{in};
    struct stat st {};
    std::uint64_t size = 0;
    if (::fstat(in, &st) != 0) {
        *error = rq.source + ": " + ErrnoText(errno);
        return false;
    }
    const bool blockDevice = S_ISBLK(st.st_mode);
    // fstat reports no usable size for a block device, so the kernel is asked for it. If that
    // fails the size stays 0 and the build ends below with no blocks to take.
    if (blockDevice) {
        if (::ioctl(in, BLKGETSIZE64, &size) != 0) size = 0;
    } else {
        size = static_cast<std::uint64_t>(st.st_size);
    }
    // The start is rounded down to a whole block, so the master begins with a block header. With
    // blocks of 4096 bytes a request from 10000 starts at 8192. The end is exclusive and only
    // clamped to the size; a range that is empty after clamping is refused.
    const std::uint64_t from = std::min<std::uint64_t>(rq.from / kBlockSize * kBlockSize, size);
    const std::uint64_t to = std::min<std::uint64_t>(rq.to, size);
    if (from >= to) {
        *error = rq.source + ": no blocks to take";
        return false;
    }
    // A drive has no useful extension, so its whole device name is kept: "/dev/sdb" gives
    // "DISK-sdb". A file "yard 2.KSR" gives "yard_2".
    const std::string stem = SafeName(blockDevice || rq.disk ? "DISK-" + fs::path(rq.source).filename().string()
                                                             : fs::path(rq.source).stem().string());
    summary->masterName = "data/" + stem + ".KSR";
    summary->rangeFrom = from;
    summary->rangeTo = to;
    const std::string masterPath = work + "/" + summary->masterName;
    HashedFile master;
    if (!master.Open(masterPath, error)) return false;
    {
        Digest whole("sha256");
        // With hashSource the whole source is read and only the overlap with the range goes to the
        // master. One pass serves both hashes, so they describe the same read of the bytes.
        const std::uint64_t readFrom = rq.hashSource ? 0 : from;
        const std::uint64_t readTo = rq.hashSource ? size : to;
        ::posix_fadvise(in, static_cast<off_t>(readFrom), static_cast<off_t>(readTo - readFrom), POSIX_FADV_SEQUENTIAL);
        std::vector<std::uint8_t> buffer(1 << 20);
        for (std::uint64_t at = readFrom; at < readTo;) {
            if (cancelled()) return false;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), readTo - at));
            const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            // Reading 0 bytes before readTo means the source became shorter than the size found
            // above. That ends the build, because a short master would not match the stated range.
            if (n <= 0) {
                char where[64];
                std::snprintf(where, sizeof where, " at byte %" PRIu64, at);
                *error = "cannot read " + rq.source + where + ": " + (n < 0 ? ErrnoText(errno) : "the source ended early");
                return false;
            }
            const std::uint64_t end = at + static_cast<std::uint64_t>(n);
            if (rq.hashSource) whole.Update(buffer.data(), static_cast<std::size_t>(n));
            // The part of this chunk that lies in the range, as source offsets. If a chunk covers
            // 0-1048576 and the range starts at 8192, writing starts 8192 bytes into the buffer. A
            // chunk wholly outside gives a >= b and writes nothing.
            const std::uint64_t a = std::max(at, from), b = std::min(end, to);
            if (a < b && !master.Write(buffer.data() + (a - at), static_cast<std::size_t>(b - a), error)) return false;
            at = end;
            // Reading the source takes the first 15 percent of the progress, the copies the next
            // 80.
            progress_.store(0.15 * static_cast<double>(at - readFrom) / static_cast<double>(readTo - readFrom),
                            std::memory_order_relaxed);
        }
        if (rq.hashSource) summary->sourceSha256 = whole.FinishHex();
    }
    // Has to come before anything opens the master by its path, since up to 1 MiB may still sit in
    // the buffer. The hash is not available before this either.
    if (!master.Finish(error)) return false;
    summary->rangeSha256 = master.Sha256();
    std::vector<EvidenceFile> files;
    files.push_back({summary->masterName, master.Bytes(), master.Sha256()});
    // The master is a regular file even when it came from a device, so its own type no longer
    // tells how to read it. This flag carries that over to each later reader.
    const bool masterAsDisk = blockDevice || rq.disk;
    const HeaderFacts facts = ReadHeaderFacts(masterPath, masterAsDisk, rq.formatIndex, from / kBlockSize);
    const auto shown = [](std::int64_t s) { return FormatDateTime(ClockDateTime(s)); };
    if (facts.first) summary->firstTime = shown(*facts.first);
    if (facts.last) summary->lastTime = shown(*facts.last);
    if (rq.clockCorrection && facts.first && facts.last) {
        summary->correctedFirstTime = shown(*facts.first + *rq.clockCorrection);
        summary->correctedLastTime = shown(*facts.last + *rq.clockCorrection);
    }

    // 2. The working copies, made from the master, while another thread decodes
    // it for the framemd5 lists and the subtitles.
    const CompressorInfo* codec = FindCompressor(rq.handler);
    if (!codec) {
        *error = "the compressor " + rq.codecName + " is not available";
        return false;
    }
    auto job = std::make_unique<ExportJob>();
    job->Configure(rq.formatIndex, kBuildAudioFormat, kBuildChannelCount, kBuildAudioRate, 4);
    CompressorOptions options = CompressorOptions::Uncompressed();
    options.handler = codec->handler;
    GlobalCompressorOptions() = options;
    job->SetChannelMask(rq.channelMask);
    job->SetCountedChannelsOnly(!rq.listed);
    job->SetAudio(true);
    job->SetClockCorrection(rq.clockCorrection);
    {
        std::lock_guard<std::mutex> lock(jobLock_);
        job_ = job.get();
        // Catches a cancel that came before job_ was set, when Cancel had no job to pass it on to.
        if (Cancelled()) job->Cancel();
    }
    // Clears job_ under the lock before the job is destroyed, so a Cancel from another thread
    // never reaches a dead object. It is declared after job and so runs first on each return.
    struct JobRelease {
        EvidencePackager* self;
        std::unique_ptr<ExportJob>& job;
        ~JobRelease() {
            {
                std::lock_guard<std::mutex> lock(self->jobLock_);
                self->job_ = nullptr;
            }
            job.reset();
        }
    } jobRelease{this, job};
    if (!job->OpenInput(masterPath, masterAsDisk)) {
        *error = "cannot open the master " + masterPath + ": " + ErrnoText(errno);
        return false;
    }
    const std::string aviBase = data + "/" + stem + ".avi";
    if (!job->Prepare(aviBase)) {
        // A cancel can make Prepare fail, so it is checked first and reported as a cancel rather
        // than as an error of the job.
        if (cancelled()) return false;
        *error = job->FormatRefused() ? "Invalid codec! " + job->LastError() : job->LastError();
        return false;
    }
    if (cancelled()) return false;
    std::uint32_t exported = 0;
    std::string has;
    // Bit i of each mask stands for channel i + 1. A channel is exported when it was asked for,
    // was not left out and has frames. The text in has names the channels with frames whether
    // asked for or not, so the error below can tell the user what could be selected.
    for (int i = 0; i < kMaxChannels; ++i) {
        if ((job->LeftOutChannels() >> i) & 1u) {
            summary->warnings.push_back("left out " + LeftOutText(i, job->FrameCount(i)) + "; no copy of it");
        }
        if (job->FrameCount(i) > 0) has += (has.empty() ? "CH" : ", CH") + std::to_string(i + 1);
        if (((rq.channelMask >> i) & 1u) && !((job->LeftOutChannels() >> i) & 1u) && job->FrameCount(i) > 0) {
            exported |= 1u << i;
        } else if (rq.listed && ((rq.channelMask >> i) & 1u)) {
            summary->warnings.push_back("channel " + std::to_string(i + 1) + " has no video frames in the range");
        }
    }
    if (exported == 0) {
        *error = rq.source + ": no video frames of the selected channels in the range; it holds " +
                 (has.empty() ? std::string("no video frames") : has);
        return false;
    }
    // An empty slot means the channel is not in the package. The loops below go by that, so
    // dropping a channel later only takes a reset of its slot.
    std::vector<std::unique_ptr<ChannelLists>> lists(kMaxChannels);
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!((exported >> i) & 1u)) continue;
        lists[i] = std::make_unique<ChannelLists>();
        lists[i]->rate = job->Rate(i) ? job->Rate(i) : 30;
        lists[i]->scale = job->Scale(i) ? job->Scale(i) : 1;
        const std::string ch = "CH" + std::to_string(i + 1);
        if (!lists[i]->framemd5.Open(data + "/" + ch + ".framemd5", error) ||
            !lists[i]->subtitles.Open(data + "/" + ch + ".srt", error)) {
            return false;
        }
    }
    // Written by the list pass only and read here after the join, so it needs no lock. The two
    // flags below are atomic because they are used while both threads run.
    std::string listError;
    std::atomic<bool> listsFailed{false};
    std::atomic<bool> stopLists{false};
    // Decodes the exported channels of the master in one pass and writes each picture to its
    // channel's lists. While it runs, this pass alone touches the ChannelLists; Build opens the
    // files before it and finishes them after the join.
    const auto listPass = [&] {
        Digest md5("md5");
        const bool whole = ForwardPictures(
            masterPath, masterAsDisk, rq.formatIndex, exported,
            [&](const ChannelPicture& p) {
                ChannelLists& c = *lists[p.channel];
                // Size of a 4:2:0 picture: a full luma plane and two chroma planes of a quarter
                // each. For 704x576 that is 405504 * 3 / 2 = 608256 bytes.
                const std::size_t bytes = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3 / 2;
                // The header needs the picture size, which is known only once the first picture is
                // decoded.
                if (p.index == 0) {
                    c.width = p.width;
                    c.height = p.height;
                    if (!c.framemd5.Write(FrameMd5Header(p.width, p.height), &listError)) return false;
                }
                // One digest serves all pictures of all channels in turn, so FinishHex has to come
                // after each Update to keep the pictures apart.
                md5.Update(p.data, bytes);
                if (!c.framemd5.Write(FrameMd5Line(p.index, bytes, md5.FinishHex()), &listError)) return false;
                std::string text = FormatDateTime(p.time);
                if (rq.clockCorrection) {
                    text += " [" + FormatDateTime(ClockDateTime(ClockSeconds(p.time) + *rq.clockCorrection)) + "]";
                }
                // Pictures with the same text share one cue. If the second changes at picture 30,
                // the cue for pictures 0 to 29 is written then and ends at picture 30, so cues
                // follow each other without a hole.
                if (text != c.cueText) {
                    if (!WriteCue(c, p.index, &listError)) return false;
                    c.cueText = text;
                    c.cueFrom = p.index;
                }
                c.pictures = p.index + 1;
                return true;
            },
            &stopLists);
        bool ok = whole;
        for (auto& c : lists) {
            // The last cue of a channel has no following picture to close it, so it ends at the
            // picture count.
            if (c && ok) ok = WriteCue(*c, c->pictures, &listError);
        }
        // Names a decoding failure only when no write failed and nobody asked the pass to stop, so
        // a cancel is not mistaken for a damaged master.
        if (!whole && listError.empty() && !stopLists.load()) listError = "cannot decode the master " + masterPath;
        if (!ok) {
            listsFailed.store(true);
            Cancel();  // the copies stop too: the package cannot be whole
        }
    };
    if (!job->Start()) {
        *error = "cannot start the export thread";
        return false;
    }
    std::thread listThread;
    try {
        listThread = std::thread(listPass);
    } catch (const std::system_error&) {
        // Without a second thread the pass runs here. The job already works on a thread of its
        // own, so the copies still go on meanwhile.
        listPass();
    }
    while (!job->DoneEvent().Wait(200)) {
        const std::uint64_t total = job->GetSize();
        if (total > 0) {
            // Maps the job's position to 0.15 to 0.95; half way gives 0.55.
            progress_.store(0.15 + 0.8 * static_cast<double>(job->GetPosition()) / static_cast<double>(total),
                            std::memory_order_relaxed);
        }
    }
    // Set before the join, so that after a cancel the join does not have to wait for the rest of
    // the master to be decoded.
    if (Cancelled()) stopLists.store(true);
    if (listThread.joinable()) listThread.join();
    job->StopThread();
    // The outputs are closed before they are hashed further down, because closing still changes
    // them.
    const bool copiesWhole = job->CloseOutputs();
    // Checked before the cancel flag: a failing list pass calls Cancel itself, and the other order
    // would hide the real reason behind a cancel message.
    if (listsFailed.load() && !listError.empty()) {
        *error = listError;
        return false;
    }
    if (cancelled()) return false;
    if (!copiesWhole) {
        *error = job->LastError();
        return false;
    }
    // A channel none of whose frames gave a picture has nothing to show; its files go.
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!lists[i]) continue;
        // Either count at zero drops the channel, so lists and copy stay or go together. The files
        // are closed and unlinked so that the package holds nothing the manifest does not name.
        if (lists[i]->pictures == 0 || job->FramesWritten(i) == 0) {
            summary->warnings.push_back("channel " + std::to_string(i + 1) + ": none of its " +
                                        std::to_string(job->FrameCount(i)) + " frames gave a picture; left out");
            lists[i]->framemd5.Finish(error);
            lists[i]->subtitles.Finish(error);
            ::unlink(lists[i]->framemd5.Path().c_str());
            ::unlink(lists[i]->subtitles.Path().c_str());
            ::unlink(job->OutputName(i).c_str());
            lists[i].reset();
            exported &= ~(1u << i);
            continue;
        }
        if (!lists[i]->framemd5.Finish(error) || !lists[i]->subtitles.Finish(error)) return false;
    }
    if (exported == 0) {
        *error = rq.source + ": no video frame in the range gave a picture";
        return false;
    }
    // The copies are hashed once closed, each on a thread of its own.
    {
        std::vector<EvidenceFile> copies;
        std::vector<std::string> paths;
        for (int i = 0; i < kMaxChannels; ++i) {
            if (!lists[i]) continue;
            // Size and hash are filled in by the hashing thread. The path is relative to the
            // package, as the manifest needs it.
            copies.push_back({"data/" + fs::path(job->OutputName(i)).filename().string(), 0, ""});
            paths.push_back(job->OutputName(i));
        }
        std::vector<std::string> errors(copies.size());
        // Each thread writes only its own element, and the vectors have their full size before the
        // first thread starts, so nothing moves. It is char and not bool because vector<bool>
        // packs several elements into one byte, which threads cannot write separately.
        std::vector<char> ok(copies.size(), 0);
        std::vector<std::thread> hashers;
        for (std::size_t k = 0; k < copies.size(); ++k) {
            // k is captured by value because the loop moves on while the thread runs.
            const auto hash = [&, k] { ok[k] = HashFinishedFile(paths[k], &copies[k], &errors[k]) ? 1 : 0; };
            try {
                hashers.emplace_back(hash);
            } catch (const std::system_error&) {
                hash();
            }
        }
        // All threads are joined before the results are looked at: returning at the first error
        // with others still running would destroy joinable threads and end the process.
        for (auto& t : hashers) t.join();
        for (std::size_t k = 0; k < copies.size(); ++k) {
            if (!ok[k]) {
                *error = errors[k];
                return false;
            }
            files.push_back(copies[k]);
        }
    }
    // The lists were hashed as they were written, so they need no second read.
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!lists[i]) continue;
        files.push_back({"data/" + fs::path(lists[i]->framemd5.Path()).filename().string(), lists[i]->framemd5.Bytes(),
                         lists[i]->framemd5.Sha256()});
        files.push_back({"data/" + fs::path(lists[i]->subtitles.Path()).filename().string(),
                         lists[i]->subtitles.Bytes(), lists[i]->subtitles.Sha256()});
    }
    if (cancelled()) return false;
    progress_.store(0.97, std::memory_order_relaxed);

    // 3. The report and the tag files.
    const std::string exportTime = UtcText(started, "%Y-%m-%dT%H:%M:%SZ");
    const std::string kind = blockDevice || rq.disk ? "drive" : "file";
    std::string channelsLine;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!lists[i]) continue;
        if (!channelsLine.empty()) channelsLine += ", ";
        channelsLine += "CH" + std::to_string(i + 1) + " " + std::to_string(lists[i]->pictures) + " pictures";
    }
    char range[160];
    // The byte range has an exclusive end, the block range an inclusive one. With blocks of 4096
    // bytes, 8192 to 16384 reads "8192-16384 (8192 bytes, blocks 2-3)".
    std::snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64 " (%" PRIu64 " bytes, blocks %" PRIu64 "-%" PRIu64 ")",
                  from, to, to - from, from / kBlockSize, (to - 1) / kBlockSize);
    const std::string asked = (rq.timeFrom.empty() ? std::string("the recording's start") : rq.timeFrom) + " to " +
                              (rq.timeTo.empty() ? std::string("its end") : rq.timeTo);
    const std::string held = summary->firstTime.empty() ? std::string("none")
                                                        : summary->firstTime + " to " + summary->lastTime;
    // Tells apart two reasons for having no corrected time: no correction was given, or no block
    // of the master has a readable time to correct.
    const std::string corrected =
        !rq.clockCorrection ? std::string("none (no clock correction given)")
        : summary->correctedFirstTime.empty()
            ? std::string("none (no footage in the master)")
            : summary->correctedFirstTime + " to " + summary->correctedLastTime + " (recorder's clock " +
                  FormatClockOffset(*rq.clockCorrection) + ")";
    std::string report;
    report += "Kestrel evidence package\n\n";
    report += "Source:              " + rq.source + "\n";
    report += "Source kind:         " + kind + "\n";
    if (kind == "drive") {
        report += "Drive model:         " + (rq.driveModel.empty() ? std::string("unknown") : rq.driveModel) + "\n";
        report += "Drive serial:        " + (rq.driveSerial.empty() ? std::string("unknown") : rq.driveSerial) + "\n";
    }
    report += "Source size:         " + std::to_string(size) + " bytes\n";
    report += "Byte range read:     " + std::string(range) + "\n";
    report += "Range SHA-256:       " + summary->rangeSha256 + "\n";
    report += "Source SHA-256:      " +
              (rq.hashSource ? summary->sourceSha256 : std::string("not computed (no --hash-source)")) + "\n";
    report += "Master:              " + summary->masterName + " (the range, byte for byte)\n";
    report += "Format index:        " + std::to_string(rq.formatIndex) + "\n";
    report += "Time asked:          " + asked + " (recorder's clock)\n";
    report += "Time in the master:  " + held + " (recorder's clock)\n";
    report += "Corrected time:      " + corrected + "\n";
    report += "Channels:            " + channelsLine + "\n";
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!lists[i]) continue;
        report += "  CH" + std::to_string(i + 1) + ": " + std::to_string(lists[i]->width) + "x" +
                  std::to_string(lists[i]->height) + ", " + std::to_string(lists[i]->pictures) +
                  " pictures decoded, " + std::to_string(job->FramesWritten(i)) + " frames in " +
                  fs::path(job->OutputName(i)).filename().string() + " at " + std::to_string(lists[i]->rate) + "/" +
                  std::to_string(lists[i]->scale) + " frames per second\n";
    }
    report += "Working copies:      AVI, " + std::string(codec->description) + " (" + codec->name +
              "), date and time burnt in\n";
    report += "Gaps (over 5 s):     " + (facts.gaps.empty() ? std::string("none") : std::to_string(facts.gaps.size())) + "\n";
    for (const auto& g : facts.gaps) report += "  " + g + "\n";
    report += "Unreadable blocks:   " +
              (facts.unreadable.empty() ? std::string("none") : std::to_string(facts.unreadableBlocks)) + "\n";
    for (const auto& u : facts.unreadable) report += "  " + u + "\n";
    for (const auto& w : summary->warnings) report += "Note:                " + w + "\n";
    report += "Case:                " + rq.caseText + "\n";
    report += "Operator:            " + rq.operatorName + "\n";
    report += "Note:                " + rq.note + "\n";
    report += "Software:            kestrel " + std::string(KESTREL_VERSION) + "\n";
    report += "Exported at:         " + exportTime + " (this machine's clock, UTC)\n\n";
    report += "Files (SHA-256):\n";
    // Lists the files known so far: master, copies and lists. The report cannot hold its own hash,
    // and the tag files are made after it.
    for (const auto& f : files) report += "  " + f.sha256 + "  " + f.path + "  " + std::to_string(f.bytes) + " bytes\n";
    report += "\nThe framemd5 lists can be made again with ffmpeg from the pictures of the master:\n"
              "  kestrel frames MASTER --channel N --yuv CHn.yuv\n"
              "  ffmpeg -f rawvideo -pix_fmt yuv420p -s WxH -i CHn.yuv -f framemd5 -\n";
    {
        HashedFile f;
        if (!f.Open(data + "/report.txt", error) || !f.Write(report, error) || !f.Finish(error)) return false;
        // Added before the manifest is built, so the report counts as payload and is covered by
        // it.
        files.push_back({"data/report.txt", f.Bytes(), f.Sha256()});
    }
    // The order then depends only on the paths, not on the order in which the steps added the
    // files.
    std::sort(files.begin(), files.end(), [](const EvidenceFile& a, const EvidenceFile& b) { return a.path < b.path; });
    std::uint64_t payloadBytes = 0;
    std::string manifest;
    for (const auto& f : files) {
        payloadBytes += f.bytes;
        manifest += f.sha256 + "  " + f.path + "\n";
    }
    std::string info;
    info += "Bagging-Date: " + UtcText(started, "%Y-%m-%d") + "\n";
    info += "Bag-Software-Agent: kestrel " + std::string(KESTREL_VERSION) + "\n";
    // BagIt's form is total bytes, a dot and the number of payload files: three files of 1000
    // bytes together give "1000.3". The count is right only while files holds nothing but payload,
    // so the tag files are appended further down.
    info += "Payload-Oxum: " + std::to_string(payloadBytes) + "." + std::to_string(files.size()) + "\n";
    info += "Export-Time-UTC: " + exportTime + "\n";
    info += "Source-Path: " + OneLine(rq.source) + "\n";
    info += "Source-Kind: " + kind + "\n";
    if (kind == "drive") {
        info += "Source-Drive-Model: " + OneLine(rq.driveModel) + "\n";
        info += "Source-Drive-Serial: " + OneLine(rq.driveSerial) + "\n";
    }
    info += "Source-Size: " + std::to_string(size) + "\n";
    info += "Source-Range: " + std::to_string(from) + "-" + std::to_string(to) + "\n";
    info += "Source-Range-SHA256: " + summary->rangeSha256 + "\n";
    if (rq.hashSource) info += "Source-SHA256: " + summary->sourceSha256 + "\n";
    info += "Master: " + summary->masterName + "\n";
    info += "Master-Read-As: " + std::string(masterAsDisk ? "disk" : "file") + "\n";
    info += "Format-Index: " + std::to_string(rq.formatIndex) + "\n";
    // The field is written even when no block has a readable time; its value is then empty.
    info += "Recorder-Time-From: " + summary->firstTime + "\n";
    info += "Recorder-Time-To: " + summary->lastTime + "\n";
    if (rq.clockCorrection) {
        info += "Clock-Correction: " + FormatClockOffset(*rq.clockCorrection) + "\n";
        info += "Corrected-Time-From: " + summary->correctedFirstTime + "\n";
        info += "Corrected-Time-To: " + summary->correctedLastTime + "\n";
    }
    info += "Channels: " + channelsLine + "\n";
    info += "Working-Copy-Codec: " + codec->name + "\n";
    info += "Gaps: " + std::to_string(facts.gaps.size()) + "\n";
    info += "Unreadable-Blocks: " + std::to_string(facts.unreadableBlocks) + "\n";
    info += "Case: " + OneLine(rq.caseText) + "\n";
    info += "Operator: " + OneLine(rq.operatorName) + "\n";
    info += "Note: " + OneLine(rq.note) + "\n";
    const std::string bagit = "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n";
    std::string tagManifest;
    std::vector<EvidenceFile> tags;
    // The manifest is among these files, so the tag manifest covers the payload hashes too. Each
    // file is finished before its hash is taken.
    for (const auto& [name, text] : {std::pair<std::string, const std::string*>{"bag-info.txt", &info},
                                     {"bagit.txt", &bagit},
                                     {"manifest-sha256.txt", &manifest}}) {
        HashedFile f;
        if (!f.Open(work + "/" + name, error) || !f.Write(*text, error) || !f.Finish(error)) return false;
        tags.push_back({name, f.Bytes(), f.Sha256()});
        tagManifest += f.Sha256() + "  " + name + "\n";
    }
    {
        HashedFile f;
        // Written last because it holds the hashes of the other tag files; it does not list
        // itself. Its own hash goes into the summary and, through the manifest, pins down the
        // whole package.
        if (!f.Open(work + "/tagmanifest-sha256.txt", error) || !f.Write(tagManifest, error) || !f.Finish(error)) {
            return false;
        }
        tags.push_back({"tagmanifest-sha256.txt", f.Bytes(), f.Sha256()});
        summary->tagManifestSha256 = f.Sha256();
    }
    files.insert(files.end(), tags.begin(), tags.end());
    // The last point at which a cancel takes effect; after the rename the package stands.
    if (cancelled()) return false;
    // The files were flushed one by one, their names were not. Flushing both folders before the
    // rename keeps a crash from leaving the final name on a folder with entries missing.
    if (!SyncFolder(data) || !SyncFolder(work)) {
        *error = "cannot write " + work + ": " + ErrnoText(errno);
        return false;
    }
    // The package appears under its name only now, whole.
    if (::rename(work.c_str(), outPath.c_str()) != 0) {
        *error = "cannot rename " + work + " to " + outPath.string() + ": " + ErrnoText(errno);
        return false;
    }
    workFolder.kept = true;
    // The new name is an entry of the parent folder, so that folder is flushed for the rename
    // itself to last.
    SyncFolder(outPath.has_parent_path() ? outPath.parent_path().string() : std::string("."));
    summary->files = files;
    progress_.store(1.0, std::memory_order_relaxed);
    return true;
}

}  // namespace kestrel
