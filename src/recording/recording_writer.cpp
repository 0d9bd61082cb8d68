#include "recording/recording_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/calendar.h"
#include "base/types.h"
#include "recording/block_time.h"
#include "recording/header_check.h"

namespace kestrel {

namespace {

constexpr std::size_t kVideoStagingSize = 131072;
constexpr std::size_t kAudioStagingSize = 32768;
// Written after the last frame: the reader hands a frame out only when the
// next start code arrives.
constexpr std::uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xF8};
// The audio frame's start code (FA plus the audio channel, 0..3) and a
// two-byte head (not zeros: zeros followed by samples 01 F8 would read as a
// start code).
constexpr std::uint8_t kAudioHead[6] = {0x00, 0x00, 0x01, 0xFA, 0xFF, 0xFF};
constexpr int kAudioCodeChannels = 4;

}  // namespace

std::string LocalRecordingFileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text) + ".KSR";
}

std::string LocalRecordingPath(const std::string& folder, const std::string& name) {
    if (folder.size() < 2) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

RecordingWriter::RecordingWriter()
    : now_([] { return std::time(nullptr); }),
      block_(kBlockSize),
      videoStaging_(kVideoStagingSize),
      audioStaging_(kAudioStagingSize) {
    // Less than a block stays staged between calls, so a few hundred frame
    // ends are the most the buffers ever hold: no allocation while writing.
    videoEnds_.ends.reserve(1024);
    audioEnds_.ends.reserve(1024);
    videoEnds_.stored = &videoStored_;
    audioEnds_.stored = &audioStored_;
}

RecordingWriter::~RecordingWriter() { Close(); }

void RecordingWriter::Configure(int sourceKind, int formatIndex, int splitCount) {
    std::lock_guard lock(lock_);
    sourceKind_ = sourceKind;
    formatIndex_ = formatIndex;
    splitCount_ = splitCount;
}

void RecordingWriter::SetClock(std::function<std::time_t()> now) {
    std::lock_guard lock(lock_);
    now_ = std::move(now);
}

bool RecordingWriter::Open(const std::string& path) {
    std::lock_guard lock(lock_);
    if (fd_ >= 0) return true;
    totalWritten_ = 0;
    keySeen_ = false;
    videoStaged_ = 0;
    audioStaged_ = 0;
    blockFill_ = 0;
    blocksOnDisk_ = 0;
    videoStored_ = audioStored_ = 0;
    videoInBlock_ = audioInBlock_ = 0;
    videoEnds_.ends.clear();
    audioEnds_.ends.clear();
    writeFailed_ = false;
    discarded_ = false;
    regularFile_ = false;
    lastError_.clear();
    path_ = path;
    // Non-blocking, so that a FIFO without a reader fails here instead of
    // holding the caller; the writes themselves block as usual.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0) {
        lastError_ = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        lastError_ = "cannot create " + path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    struct stat st {};
    regularFile_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return true;
}

bool RecordingWriter::IsOpen() const {
    std::lock_guard lock(lock_);
    return fd_ >= 0;
}

bool RecordingWriter::WriteFailed() const {
    std::lock_guard lock(lock_);
    return writeFailed_;
}

bool RecordingWriter::Discarded() const {
    std::lock_guard lock(lock_);
    return discarded_;
}

std::string RecordingWriter::Path() const {
    std::lock_guard lock(lock_);
    return path_;
}

std::string RecordingWriter::LastError() const {
    std::lock_guard lock(lock_);
    return lastError_;
}

int RecordingWriter::Pacing() const {
    std::lock_guard lock(lock_);
    return pacing_;
}

std::uint32_t RecordingWriter::TotalWritten() const {
    std::lock_guard lock(lock_);
    return totalWritten_;
}

std::uint64_t RecordingWriter::VideoFramesStored() const {
    std::lock_guard lock(lock_);
    return videoStored_;
}

std::uint64_t RecordingWriter::AudioFramesStored() const {
    std::lock_guard lock(lock_);
    return audioStored_;
}

std::uint64_t RecordingWriter::BytesStored() const {
    std::lock_guard lock(lock_);
    return blocksOnDisk_ * kBlockSize;
}

void RecordingWriter::StagedEnds::Written(std::size_t bytes) {
    std::size_t n = 0;
    while (n < ends.size() && ends[n] <= bytes) ++n;
    *stored += n;
    ends.erase(ends.begin(), ends.begin() + long(n));
    for (auto& e : ends) e -= bytes;
}

void RecordingWriter::FrameEnded(bool audio) {
    // An end that closed a block went out with it.
    if (blockFill_ == 0) ++(audio ? audioStored_ : videoStored_);
    else ++(audio ? audioInBlock_ : videoInBlock_);
}

void RecordingWriter::BuildHeader(bool audio) {
    // The recorder's clock where the stream told it, else this machine's wall
    // clock standing in for it: both layouts carry the fields of a wall clock,
    // so the readers turn either back into the same date and time.
    const DateTime& told = origin_.time;
    const bool recorderTime =
        origin_.hasTime && IsTimestampDate(told) && (!Calendar() || told.year >= 2000);
    const int channel = origin_.channel;
    std::tm local{};
    if (recorderTime) {
        local = ToTm(told);
    } else {
        const std::time_t now = now_ ? now_() : std::time(nullptr);
        localtime_r(&now, &local);
    }
    if (Calendar()) {
        header_[0] = std::uint8_t(local.tm_year + 1900 - 2000);
        header_[1] = std::uint8_t((local.tm_mon + 1) | (audio ? 0x80 : 0x00));
        header_[2] = std::uint8_t(local.tm_mday);
        header_[3] = std::uint8_t(local.tm_hour);
        header_[4] = std::uint8_t(local.tm_min);
        header_[5] = std::uint8_t(local.tm_sec);
        header_[6] = std::uint8_t(pacing_ & 0x7F);
        // Channel mask; the layout's frames name channels 0 to 3 only.
        header_[7] = std::uint8_t(1u << (channel < 4 ? channel : 0));
        return;
    }
    DateTime wall = told;
    if (!recorderTime) {
        wall = DateTime{};
        wall.year = static_cast<std::uint16_t>(local.tm_year + 1900);
        wall.month = static_cast<std::uint16_t>(local.tm_mon + 1);
        wall.day = static_cast<std::uint16_t>(local.tm_mday);
        wall.hour = static_cast<std::uint16_t>(local.tm_hour);
        wall.minute = static_cast<std::uint16_t>(local.tm_min);
        wall.second = static_cast<std::uint16_t>(local.tm_sec);
    }
    // A machine clock outside the layout's years (1970..2099) is written as its start.
    const std::uint32_t seconds = IsTimestampDate(wall) ? DateTimeToTimestamp(wall) : 0u;
    const bool bigEndian = formatIndex_ == 6;
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
        header_[i] = std::uint8_t(seconds >> shift);
    }
    // Channel mask: the frame's channel (the live layout's frames are all channel 0).
    const std::uint16_t mask = std::uint16_t(1u << (formatIndex_ == 2 ? 0 : channel));
    header_[4] = std::uint8_t(bigEndian ? mask >> 8 : mask & 0xFF);
    header_[5] = std::uint8_t(bigEndian ? mask & 0xFF : mask >> 8);
    header_[6] = 0;
    header_[7] = 0;  // pacing and check byte are set per block
}

void RecordingWriter::Fail(int error) {
    writeFailed_ = true;
    lastError_ = "cannot write " + path_ + ": " + std::strerror(error);
    videoInBlock_ = audioInBlock_ = 0;
    videoEnds_.ends.clear();
    audioEnds_.ends.clear();
    // Keep the whole blocks only, so the file still reads as a recording.
    if (ftruncate(fd_, off_t(blocksOnDisk_ * kBlockSize)) != 0) {
        // Not a regular file (a device): nothing to cut.
    }
    CloseFile();
    DiscardIfEmpty();
}

void RecordingWriter::DiscardIfEmpty() {
    if (videoStored_ > 0 || !regularFile_ || path_.empty()) return;
    discarded_ = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

void RecordingWriter::CloseFile() {
    // Some file systems report a failed write only here. Linux closes the
    // descriptor even when it says EINTR, and that says nothing about the data.
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR && !writeFailed_) {
        const int error = errno;
        writeFailed_ = true;
        lastError_ = "cannot write " + path_ + ": " + std::strerror(error);
    }
    fd_ = -1;
    blockFill_ = 0;
    videoStaged_ = 0;
    audioStaged_ = 0;
}

namespace {

// Writes all bytes; the errno of the failure, or 0.
int WriteAll(int fd, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        bytes += n;
        length -= std::size_t(n);
    }
    return 0;
}

}  // namespace

bool RecordingWriter::FlushBlock() {
    const int error = WriteAll(fd_, block_.data(), kBlockSize);
    if (error != 0) {
        Fail(error);
        return false;
    }
    ++blocksOnDisk_;
    blockFill_ = 0;
    videoStored_ += videoInBlock_;
    audioStored_ += audioInBlock_;
    videoInBlock_ = audioInBlock_ = 0;
    return true;
}

// Timestamp layout: the bytes continue the payload stream; every block begins
// with the call's header, its pacing and its check byte.
bool RecordingWriter::AppendStream(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        if (blockFill_ == 0) {
            std::memcpy(block_.data(), header_, 6);
            block_[6] = std::uint8_t(pacing_ & 0x7F);
            block_[7] = HeaderCheck(block_.data(), 7);
            blockFill_ = kBlockHeaderSize;
            totalWritten_ += kBlockHeaderSize;
        }
        const std::size_t take = std::min(length, kBlockSize - blockFill_);
        std::memcpy(block_.data() + blockFill_, bytes, take);
        blockFill_ += take;
        totalWritten_ += std::uint32_t(take);
        bytes += take;
        length -= take;
        if (blockFill_ == kBlockSize && !FlushBlock()) return false;
    }
    return true;
}

bool RecordingWriter::WriteCalendarBlock(const std::uint8_t* payload, std::size_t length, bool audio) {
    std::memcpy(block_.data(), header_, kBlockHeaderSize);
    if (audio) block_[1] |= 0x80;
    std::memcpy(block_.data() + kBlockHeaderSize, payload, length);
    std::memset(block_.data() + kBlockHeaderSize + length, 0, kBlockPayloadSize - length);
    return FlushBlock();
}

bool RecordingWriter::WriteCalendarStaged(std::vector<std::uint8_t>& staging, std::size_t& staged,
                                          StagedEnds& ends, bool audio, bool flushAll) {
    std::size_t done = 0;
    while (staged - done >= kBlockPayloadSize || (flushAll && staged > done)) {
        const std::size_t take = std::min(staged - done, kBlockPayloadSize);
        if (!WriteCalendarBlock(staging.data() + done, take, audio)) return false;
        done += take;
        ends.Written(take);
    }
    if (done > 0) {
        std::memmove(staging.data(), staging.data() + done, staged - done);
        staged -= done;
    }
    return true;
}

bool RecordingWriter::WriteVideo(std::uint8_t* frame, std::size_t length, const FrameOrigin& origin) {
    std::lock_guard lock(lock_);
    origin_ = origin;
    if (origin_.channel < 0 || origin_.channel >= kMaxChannels) origin_.channel = 0;
    BuildHeader(false);
    if (fd_ < 0 || frame == nullptr) return false;
    const bool live = sourceKind_ == kLiveSource;
    // Start code and header byte; live frames also carry their sequence word.
    if (length < (live ? 7u : 5u)) return false;

    const bool key = live ? (frame[4] & 0x80) != 0 : frame[3] == 0xF9;
    if (key) keySeen_ = true;

    if (live) {
        previousSequence_ = currentSequence_;
        currentSequence_ = std::uint16_t(frame[5] * 256 + frame[6]);
        const std::uint16_t gap = std::uint16_t(currentSequence_ - previousSequence_);
        pacing_ = gap >= 2 ? gap : 1;
        const int f = formatIndex_;
        if (f == 1 || f == 3 || f == 4 || f == 5 || f == 6) {
            // Into the one-byte header: key flag to the start code, quantiser from bits 3-6 to 4-7.
            if (frame[4] & 0x80) frame[3] = 0xF9;
            frame[4] = std::uint8_t(frame[4] << 1);
        }
        if (splitCount_ == 16) {
            frame[4] &= 0xF0;
            frame[5] &= 0x07;
        }
        // The channel the stream showed, in the format's channel field (the
        // live layout's unread bits 0-2 would otherwise become one).
        const int channel = origin_.channel;
        if (f == 0) frame[4] = std::uint8_t((frame[4] & 0xF8) | (channel < 4 ? channel : 0));
        else if (f != 2) frame[4] = std::uint8_t((frame[4] & 0xF0) | channel);
    }
    if (!keySeen_) return false;

    if (Calendar()) {
        if (videoStaged_ + length > kVideoStagingSize) return false;
        std::memcpy(videoStaging_.data() + videoStaged_, frame, length);
        videoStaged_ += length;
        videoEnds_.ends.push_back(videoStaged_);
        return WriteCalendarStaged(videoStaging_, videoStaged_, videoEnds_, false, false);
    }
    if (!AppendStream(frame, length)) return false;
    FrameEnded(false);
    return true;
}

bool RecordingWriter::WriteAudio(const std::uint8_t* samples, std::size_t length) {
    std::lock_guard lock(lock_);
    BuildHeader(true);
    if (fd_ < 0 || !keySeen_ || (samples == nullptr && length > 0)) return false;
    if (Calendar()) {
        if (audioStaged_ + length > kAudioStagingSize) return false;
        if (length > 0) std::memcpy(audioStaging_.data() + audioStaged_, samples, length);
        audioStaged_ += length;
        audioEnds_.ends.push_back(audioStaged_);
        return WriteCalendarStaged(audioStaging_, audioStaged_, audioEnds_, true, false);
    }
    // The head and the samples are one run of payload bytes, so a frame that
    // begins in the last bytes of a block continues cleanly in the next.
    std::uint8_t head[sizeof kAudioHead];
    std::memcpy(head, kAudioHead, sizeof head);
    // The sound belongs to the channel of the pictures (channels past the codes' four: the first).
    if (formatIndex_ != 2 && origin_.channel < kAudioCodeChannels) head[3] = std::uint8_t(head[3] + origin_.channel);
    if (!AppendStream(head, sizeof head) || !AppendStream(samples, length)) return false;
    FrameEnded(true);
    return true;
}

bool RecordingWriter::Close() {
    std::lock_guard lock(lock_);
    if (fd_ < 0) return !writeFailed_;
    BuildHeader(false);
    if (Calendar()) {
        if (keySeen_ && videoStaged_ + sizeof kEndCode <= kVideoStagingSize) {
            std::memcpy(videoStaging_.data() + videoStaged_, kEndCode, sizeof kEndCode);
            videoStaged_ += sizeof kEndCode;
        }
        if (!WriteCalendarStaged(videoStaging_, videoStaged_, videoEnds_, false, true)) return false;
        BuildHeader(true);
        if (!WriteCalendarStaged(audioStaging_, audioStaged_, audioEnds_, true, true)) return false;
    } else {
        if (totalWritten_ > 0 && !AppendStream(kEndCode, sizeof kEndCode)) return false;
        if (blockFill_ > 0) {
            const std::size_t pad = kBlockSize - blockFill_;
            std::memset(block_.data() + blockFill_, 0, pad);
            totalWritten_ += std::uint32_t(pad);
            if (!FlushBlock()) return false;
        }
    }
    CloseFile();
    DiscardIfEmpty();
    return !writeFailed_;
}

}  // namespace kestrel
