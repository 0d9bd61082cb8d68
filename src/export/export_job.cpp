#include "export/export_job.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <numeric>
#include <system_error>
#include <thread>

#include "decode/colour.h"
#include "decode/format_table.h"
#include "export/hand_over.h"
#include "recording/channel_rule.h"
#include "recording/time_text.h"

namespace kestrel {

namespace {

constexpr std::size_t kPacketBufferBytes = 262144;
constexpr std::size_t kPictureBufferBytes = 414720;
constexpr std::size_t kAudioBufferBytes = 32768;
// Input bytes converted per step, so expanding codings fit the audio buffer.
constexpr std::uint32_t kAudioChunk = kAudioBufferBytes / 2;

// rate / scale as a fraction whose terms fit 32 bits.
void ReduceRate(std::uint64_t rate, std::uint64_t scale, std::uint32_t& outRate, std::uint32_t& outScale) {
    if (rate == 0 || scale == 0) {
        outRate = 30;
        outScale = 1;
        return;
    }
    const std::uint64_t g = std::gcd(rate, scale);
    rate /= g;
    scale /= g;
    while (rate > 0xFFFFFFFFull || scale > 0xFFFFFFFFull) {
        rate = (rate + 1) / 2;
        scale = (scale + 1) / 2;
    }
    outRate = static_cast<std::uint32_t>(std::max<std::uint64_t>(rate, 1));
    outScale = static_cast<std::uint32_t>(std::max<std::uint64_t>(scale, 1));
}

}  // namespace

namespace {
// How much faster than their own pace the sound may make the pictures go.
constexpr double kMaxAudioSpeedUp = 8.0;
}  // namespace

ExportRate ExportFrameRate(std::uint64_t frameCount, std::uint64_t audioBytes, unsigned bytesPerSample,
                           unsigned sampleRate, ExportRate videoOnly) {
    if (sampleRate == 0 || bytesPerSample == 0) return videoOnly;
    // Audio duration in milliseconds, counted in samples.
    const std::uint64_t audioMs = audioBytes / bytesPerSample * 1000 / sampleRate;
    if (audioMs == 0 || frameCount == 0) return videoOnly;
    ExportRate r;
    ReduceRate(frameCount * 1000, audioMs, r.rate, r.scale);
    // Sound far shorter than the pictures (damage that only looks like a few sound
    // units, or sound lost for most of the recording) would play them in a flash,
    // at rates the file cannot take: then it does not time them.
    if (videoOnly.scale > 0 && static_cast<double>(r.rate) * videoOnly.scale >
                                   kMaxAudioSpeedUp * static_cast<double>(videoOnly.rate) * r.scale) {
        return videoOnly;
    }
    return r;
}

std::string ExportOutputName(const std::string& outputPath, int channel) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-CH%d", channel + 1);
    const std::size_t dot = outputPath.rfind('.');
    if (dot == std::string::npos) return outputPath + suffix;
    return outputPath.substr(0, dot) + suffix + outputPath.substr(dot);
}

std::string IncompleteExportName(const std::string& path, int n) {
    std::string tag = "-incomplete";
    if (n > 1) tag += "-" + std::to_string(n);
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot in a folder name, or a hidden file's leading dot, is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0)
        return path + tag;
    return path.substr(0, dot) + tag + path.substr(dot);
}

std::string KeepAsIncomplete(const std::string& path) {
    for (int n = 1; n < 1000; ++n) {
        const std::string target = IncompleteExportName(path, n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return {};
        // A file system without the no-replace rename: look first.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        return ::rename(path.c_str(), target.c_str()) == 0 ? target : std::string();
    }
    return {};
}

std::string DefaultExportOutputPath(const std::string& inputPath) {
    std::string s = inputPath;
    for (const char* from : {"KSR", "ksr"}) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 3)) s.replace(at, 3, "AVI");
    }
    return s;
}

void DoubleRows(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
    if (!dst || !src || w <= 0 || h <= 0) return;
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    const int rows = 2 * h;
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* out = dst + static_cast<std::size_t>(r) * row;
        const std::uint8_t* a = src + static_cast<std::size_t>(r / 2) * row;
        if ((r & 1) && r != rows - 1) {
            const std::uint8_t* b = a + row;
            for (std::size_t i = 0; i < row; ++i) out[i] = static_cast<std::uint8_t>((a[i] + b[i]) >> 1);
        } else {
            std::memcpy(out, a, row);
        }
    }
}

std::string_view FormatStamp(const DateTime& t, StampBuffer& out, std::optional<std::int64_t> correction) {
    int n = std::snprintf(out.data(), out.size(), "%02d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
    if (correction && n > 0 && n < static_cast<int>(out.size())) {
        const DateTime c = CorrectedTime(t, *correction);
        n += std::snprintf(out.data() + n, out.size() - static_cast<std::size_t>(n),
                           " [%02d/%02d/%02d %02d:%02d:%02d]", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    return std::string_view(out.data(), static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(out.size()) - 1)));
}

std::string StampText(const DateTime& t, std::optional<std::int64_t> correction) {
    StampBuffer buffer;
    return std::string(FormatStamp(t, buffer, correction));
}

bool SetStampFont(TextPainter& painter) { return painter.SetFont("", 16, 400, false); }

void BurnStamp(const Dib24View& frame, std::string_view text, TextPainter& painter) {
    constexpr Rgb kBlack{0, 0, 0};
    constexpr Rgb kWhite{255, 255, 255};
    painter.Draw(frame, 9, 9, text, kBlack);
    painter.Draw(frame, 7, 9, text, kBlack);
    painter.Draw(frame, 7, 7, text, kBlack);
    painter.Draw(frame, 9, 7, text, kBlack);
    painter.Draw(frame, 8, 8, text, kWhite);
}

ExportJob::ExportJob() { SetStampFont(stampPainter_); }

ExportJob::~ExportJob() {
    // The pass ends at its next turn; the stop event is the fallback when it does not end in time.
    WaitForExit();
    StopThread();
    CloseOutputs();
}

void ExportJob::Configure(int videoFormatIndex, int audioFormatCode, int channelCount, unsigned sampleRate,
                          int audioChannelCount) {
    videoFormatIndex_ = videoFormatIndex;
    audioFormatCode_ = audioFormatCode;
    channelCount_ = channelCount;
    sampleRate_ = sampleRate;
    audioChannelCount_ = audioChannelCount;
    done_ = false;
    doneEvent_.Reset();
}

bool ExportJob::OpenInput(const std::string& path, bool isDisk) {
    if (source_.IsOpen()) source_.Close();
    sourceOpen_ = false;
    cancelled_.store(false, std::memory_order_release);
    if (!source_.Open(path, isDisk)) {
        lastError_ = "cannot open " + path;
        return false;
    }
    size_.store(source_.GetSize(), std::memory_order_relaxed);
    position_.store(0, std::memory_order_relaxed);
    sourceOpen_ = true;
    return true;
}

int ExportJob::AudioChannelOf() const {
    // Calendar audio blocks carry no channel: they are the recording's one audio channel.
    return videoFormatIndex_ == KS_WREN ? 0 : source_.Channel();
}

std::uint32_t ExportJob::ReadOn(std::uint8_t* packet, bool& end) {
    const std::uint64_t before = source_.GetPosition();
    unitStart_ = before;
    const std::uint32_t n = source_.ReadForward(packet);
    if (n == 0 && source_.GetPosition() == before) {
        // No progress: the end, or a block that cannot be read, which is passed over.
        const std::uint64_t next = (before & ~static_cast<std::uint64_t>(kBlockSize - 1)) + kBlockSize;
        if (next >= source_.GetSize()) end = true;
        else source_.SetPosition(next);
    }
    position_.store(source_.GetPosition(), std::memory_order_relaxed);
    return n;
}

bool ExportJob::Prepare(const std::string& outputPath) {
    lastError_.clear();
    formatRefused_ = false;
    if (!source_.IsOpen()) {
        lastError_ = "no recording is open";
        return false;
    }
    hasAudio_ = false;
    std::vector<std::uint8_t> packet(kPacketBufferBytes);
    frameCount_.fill(0);
    audioBytes_.fill(0);
    std::array<bool, kMaxChannels> measured{};
    // Where a channel's first frames do not decode (damage that passes the header
    // parse), the size and rate come from its first frame that does: a bogus first
    // header would otherwise give the file a size none of its pictures has.
    std::vector<std::uint8_t> scratch(kPictureBufferBytes);
    rate_.fill(30);
    scale_.fill(1);

    audioFormat_ = ExportAudioFormatFor(audioFormatCode_, sampleRate_);
    decodeAudio_ = audioFormat_.decode;
    audioDecoder_.MakeWaveFormat(audioFormatCode_, sampleRate_, nullptr);
    for (int i = 0; i < kMaxChannels; ++i) {
        header_[i] = MakeDib24Header(0, 0);
        names_[i] = ExportOutputName(outputPath, i);
    }
    source_.SetFormatIndex(videoFormatIndex_);
    videoDecoder_.SetFormat(videoFormatIndex_);
    done_ = false;
    doneEvent_.Reset();

    // The whole range is read: unwritten stretches of any length may lie between recorded ones.
    source_.SetPosition(rangeFrom_ == UINT64_MAX ? 0 : rangeFrom_);
    for (bool end = false; !end;) {
        if (cancelled_.load(std::memory_order_acquire)) {
            lastError_ = "cancelled";
            return false;
        }
        const std::uint32_t n = ReadOn(packet.data(), end);
        if (n == 0) continue;
        if (unitStart_ >= rangeTo_) break;
        if (unitStart_ < rangeFrom_) continue;
        if (source_.IsAudio()) {
            hasAudio_ = true;
            const int ch = AudioChannelOf();
            if (ch >= 0 && ch < 4) audioBytes_[ch] += n;
            continue;
        }
        if (videoDecoder_.ParseFrame(packet.data(), n) == 0) continue;
        const int ch = videoDecoder_.GetChannel();
        if (ch < 0 || ch >= kMaxChannels) continue;
        ++frameCount_[ch];
        if (!measured[ch] && Selected(ch)) {
            const int w = videoDecoder_.GetWidth();
            const int h = videoDecoder_.GetHeight();
            const bool fits = PictureBytes(w, h) <= scratch.size();
            if (fits && videoDecoder_.DecodeFrame(packet.data(), n, scratch.data()) == 1) measured[ch] = true;
            // Until a frame decodes, the first frame's size stands.
            if (!measured[ch] && header_[ch].width != 0) continue;
            header_[ch] = MakeDib24Header(w, 2 * h);
            const int present = std::max(1, std::popcount(static_cast<unsigned>(source_.ChannelMask() & 0xFFFFu)));
            const bool half = IsHalfRateFormat(videoFormatIndex_);
            const std::uint32_t base = h == 272 ? (half ? 25 : 50) : (half ? 30 : 60);
            ReduceRate(base, static_cast<std::uint64_t>(source_.Pacing() + 1) * present, rate_[ch], scale_[ch]);
        }
    }

    leftOut_ = 0;
    if (countedOnly_) {
        std::array<std::uint64_t, kMaxChannels> frames{};
        for (int i = 0; i < kMaxChannels; ++i) frames[i] = frameCount_[i];
        leftOut_ = kestrel::LeftOutChannels(frames) & channelMask_;
        channelMask_ &= ~leftOut_;
    }

    const unsigned bytesPerSample = (audioFormatCode_ == KS_UPCM16 || audioFormatCode_ == KS_SPCM16) ? 2 : 1;
    const bool withAudio = audioWanted_ && hasAudio_;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (frameCount_[i] == 0 || !Selected(i)) continue;
        // Video lasts as long as channel 0's audio; without that audio the video-only timing stands.
        const ExportRate r =
            ExportFrameRate(frameCount_[i], audioBytes_[0], bytesPerSample, sampleRate_, {rate_[i], scale_[i]});
        rate_[i] = r.rate;
        scale_[i] = r.scale;
        if (!writers_[i].Open(names_[i])) {
            // The writer's reason begins with what failed ("cannot create the file: ...").
            lastError_ = names_[i] + ": " + writers_[i].LastError();
            return false;
        }
        if (!writers_[i].CreateStreams(rate_[i], scale_[i], &header_[i], withAudio ? &audioFormat_.format : nullptr)) {
            formatRefused_ = writers_[i].FormatRefused();
            lastError_ = names_[i] + ": " + writers_[i].LastError();
            return false;
        }
    }
    source_.SetPosition(decodeFrom_);
    position_.store(decodeFrom_, std::memory_order_relaxed);
    return true;
}

bool ExportJob::Start() { return StartThread(ThreadPriority::Normal) == 1; }

// What the job's thread hands to an encoding lane: a decoded picture of a
// channel (planar 4:2:0) or audio bytes for a writer.
struct LaneItem {
    std::uint64_t turn = 0;  // a picture's place in reading order among the pictures handed to lanes
    bool audio = false;
    int channel = 0;
    std::int64_t index = 0;  // frame position of a picture
    DateTime time{};         // block time of a picture, for its stamp
    int width = 0;
    int height = 0;
};

struct ExportJob::EncodeLane {
    HandOver<LaneItem> ring;
    std::vector<std::uint8_t> frame;  // the converted, doubled picture
    TextPainter painter;
    std::thread thread;
};

namespace {
// Slots per lane: enough to ride over the unevenness of the reading order
// (audio units take a slot each), few enough to keep the pass's memory small.
constexpr int kLaneSlots = 6;
constexpr std::size_t kLaneSlotBytes = std::max(kPictureBufferBytes, kPacketBufferBytes);
constexpr std::size_t kFrameBufferBytes = kPictureBufferBytes * 3;  // 1244160 bytes: 720 x 576 x 3
}  // namespace

void ExportJob::RouteAudio(const std::uint8_t* unit, std::uint32_t length, int audioChannel,
                           std::vector<std::uint8_t>& converted) {
    auto writeToRouted = [&](const std::uint8_t* data, std::uint32_t bytes) {
        for (int i = 0; i < kMaxChannels; ++i) {
            if (!writers_[i].IsOpen()) continue;
            const bool sharesChannel0 = (audioChannelCount_ == 1 || i >= audioChannelCount_) && audioChannel == 0;
            if (sharesChannel0 || audioChannel == i) DeliverAudio(i, data, bytes);
        }
    };
    if (!decodeAudio_) {
        writeToRouted(unit, length);
        return;
    }
    for (std::uint32_t offset = 0; offset < length;) {
        const std::uint32_t count = std::min(kAudioChunk, length - offset);
        unsigned out = 0;
        audioDecoder_.ConvertSamples(unit + offset, count, converted.data(), out);
        writeToRouted(converted.data(), out);
        offset += count;
    }
}

void ExportJob::DeliverAudio(int i, const std::uint8_t* data, std::uint32_t bytes) {
    EncodeLane* lane = laneOf_[i];
    if (!lane) {
        writers_[i].WriteAudio(data, bytes);
        return;
    }
    auto* slot = lane->ring.Acquire();
    if (!slot) return;  // the lane was stopped
    const std::size_t n = std::min<std::size_t>(bytes, lane->ring.Capacity());
    slot->header = LaneItem{};
    slot->header.audio = true;
    slot->header.channel = i;
    std::memcpy(slot->bytes, data, n);
    slot->length = n;
    lane->ring.Publish();
}

void ExportJob::ComposeFrame(const DateTime& time, const std::uint8_t* picture, int w, int h, std::uint8_t* frame,
                             TextPainter& painter) {
    ConvertToDib24Doubled(frame, picture, w, h);
    StampBuffer stamp{};
    BurnStamp(Dib24View{frame, w, 2 * h}, FormatStamp(time, stamp, clockCorrection_), painter);
    if (preview_) {
        std::lock_guard g(previewLock_);
        preview_(frame, w, 2 * h);
    }
}

bool ExportJob::WaitTurn(std::uint64_t turn) {
    std::unique_lock g(turnLock_);
    turnEnded_.wait(g, [&] { return turnsAbandoned_ || turn_ == turn; });
    return !turnsAbandoned_;
}

void ExportJob::EndTurn() {
    {
        std::lock_guard g(turnLock_);
        ++turn_;
    }
    turnEnded_.notify_all();
}

void ExportJob::AbandonLanes() {
    {
        std::lock_guard g(turnLock_);
        turnsAbandoned_ = true;
    }
    turnEnded_.notify_all();
    for (auto& lane : lanes_) lane->ring.Drop();
}

void ExportJob::LaneBody(EncodeLane& lane) {
    while (auto* slot = lane.ring.Take()) {
        if (Stopping()) {
            // The pass was stopped: nothing more is written, and what waits is dropped.
            lane.ring.GiveBack();
            AbandonLanes();
            break;
        }
        const LaneItem& item = slot->header;
        ChannelAviWriter& writer = writers_[item.channel];
        if (item.audio) {
            // Audio keeps its place among its own file's writes; it takes no
            // turn, so that it never holds a lane back from compressing.
            writer.WriteAudio(slot->bytes, static_cast<std::uint32_t>(slot->length));
            lane.ring.GiveBack();
            continue;
        }
        // Compressed while the other lanes compress; written in its turn.
        ComposeFrame(item.time, slot->bytes, item.width, item.height, lane.frame.data(), lane.painter);
        writer.EncodeVideo(item.index, lane.frame.data());
        if (!WaitTurn(item.turn)) {
            lane.ring.GiveBack();
            break;
        }
        writer.CommitVideo();
        frameIndex_[item.channel] = item.index + 1;
        EndTurn();
        lane.ring.GiveBack();
    }
}

bool ExportJob::StartLanes() {
    laneOf_.fill(nullptr);
    lanes_.clear();
    nextTurn_ = 0;
    turn_ = 0;
    turnsAbandoned_ = false;
    if (encodingThreads_ == 1) return false;
    std::vector<int> channels;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (writers_[i].IsOpen()) channels.push_back(i);
    }
    if (channels.empty()) return false;
    const std::size_t count =
        encodingThreads_ == 0 ? channels.size() : std::min(channels.size(), static_cast<std::size_t>(encodingThreads_));
    for (std::size_t k = 0; k < count; ++k) {
        auto lane = std::make_unique<EncodeLane>();
        if (!lane->ring.Allocate(kLaneSlots, kLaneSlotBytes)) break;
        lane->frame.assign(kFrameBufferBytes, 0);
        SetStampFont(lane->painter);
        EncodeLane* raw = lane.get();
        try {
            raw->thread = std::thread([this, raw] { LaneBody(*raw); });
        } catch (const std::system_error&) {
            break;
        }
        lanes_.push_back(std::move(lane));
    }
    if (lanes_.size() < count) {
        // Short of threads or memory: the job's thread does it all, as with one thread.
        EndLanes();
        return false;
    }
    for (std::size_t k = 0; k < channels.size(); ++k) laneOf_[channels[k]] = lanes_[k % count].get();
    return true;
}

void ExportJob::EndLanes() {
    if (Stopping()) AbandonLanes();
    for (auto& lane : lanes_) lane->ring.Finish();
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    lanes_.clear();
    laneOf_.fill(nullptr);
}

void ExportJob::Run() {
    // The stop event is not reset here: a cancel given since the scan began must end the pass.
    std::vector<std::uint8_t> packet(kPacketBufferBytes);
    std::vector<std::uint8_t> converted(kAudioBufferBytes);
    // Each channel keeps its own reference picture, so a delta frame updates its own channel only.
    std::vector<std::uint8_t> pictures;
    std::array<std::uint8_t*, kMaxChannels> picture{};
    int exported = 0;
    for (int i = 0; i < kMaxChannels; ++i) exported += writers_[i].IsOpen() ? 1 : 0;
    pictures.assign(static_cast<std::size_t>(exported) * kPictureBufferBytes, 0);
    for (int i = 0, k = 0; i < kMaxChannels; ++i) {
        if (writers_[i].IsOpen()) picture[i] = pictures.data() + static_cast<std::size_t>(k++) * kPictureBufferBytes;
    }
    frameIndex_.fill(0);
    std::array<std::int64_t, kMaxChannels> nextIndex{};
    source_.SetFormatIndex(videoFormatIndex_);
    videoDecoder_.SetFormat(videoFormatIndex_);
    const bool withAudio = audioWanted_ && hasAudio_;
    const bool laned = !Stopping() && StartLanes();
    // In line, the job's thread converts into this buffer itself.
    std::vector<std::uint8_t> frame(laned ? 0 : kFrameBufferBytes);

    for (bool end = false; !end && !Stopping();) {
        const std::uint32_t n = ReadOn(packet.data(), end);
        if (n == 0) continue;
        if (unitStart_ >= rangeTo_) break;
        const bool inRange = unitStart_ >= rangeFrom_;
        if (source_.IsAudio()) {
            if (withAudio && inRange) RouteAudio(packet.data(), n, AudioChannelOf(), converted);
            continue;
        }
        if (videoDecoder_.ParseFrame(packet.data(), n) == 0) continue;
        const int ch = videoDecoder_.GetChannel();
        if (!Selected(ch) || !writers_[ch].IsOpen()) continue;
        const int w = videoDecoder_.GetWidth();
        const int h = videoDecoder_.GetHeight();
        // A picture of another size than the channel's file cannot go into it.
        if (w != header_[ch].width || 2 * h != header_[ch].height) continue;
        if (PictureBytes(w, h) > kPictureBufferBytes || static_cast<std::size_t>(w) * 2 * h * 3 > kFrameBufferBytes)
            continue;
        if (videoDecoder_.DecodeFrame(packet.data(), n, picture[ch]) == 0 || !inRange) continue;
        const std::int64_t index = nextIndex[ch]++;
        EncodeLane* lane = laneOf_[ch];
        if (!lane) {
            ComposeFrame(source_.BlockTime(), picture[ch], w, h, frame.data(), stampPainter_);
            writers_[ch].WriteVideo(index, frame.data());
            frameIndex_[ch] = index + 1;
            continue;
        }
        auto* slot = lane->ring.Acquire();
        if (!slot) continue;  // the lane was stopped; the loop ends at its next turn
        slot->header = LaneItem{nextTurn_++, false, ch, index, source_.BlockTime(), w, h};
        slot->length = PictureBytes(w, h);
        std::memcpy(slot->bytes, picture[ch], slot->length);
        lane->ring.Publish();
    }
    if (laned) EndLanes();
    source_.Close();
    sourceOpen_ = false;
    done_.store(true, std::memory_order_release);
    doneEvent_.Set();
}

void ExportJob::CloseOutput(int i, bool failedBefore) {
    const std::string reason = writers_[i].LastError();
    const std::string path = writers_[i].Path();
    if (writers_[i].Close() && !failedBefore) return;
    cutShort_[i] = true;
    const std::string why = reason.empty() ? writers_[i].LastError() : reason;
    std::string what = "writing " + names_[i] + " failed" + (why.empty() ? "" : ": " + why);
    const AviContents contents = InspectAvi(path);
    if (contents.videoFrames == 0) {
        removed_[i] = std::remove(path.c_str()) == 0;
        what += removed_[i] ? "; it held no whole frame and was removed" : "; it holds no whole frame";
    } else {
        // The piece of a chunk that did not fit is cut off, so readers meet only whole frames.
        (void)::truncate(path.c_str(), static_cast<off_t>(contents.wholeBytes));
        what += "; the file keeps the " + std::to_string(contents.videoFrames) +
                (contents.videoFrames == 1 ? " whole frame" : " whole frames") + " written before";
    }
    lastError_ += (lastError_.empty() ? "" : "\n") + what;
}

bool ExportJob::CloseOutputs() {
    bool any = false;
    for (int i = 0; i < kMaxChannels; ++i) any = any || writers_[i].IsOpen();
    if (!any) return true;
    lastError_.clear();
    cutShort_.fill(false);
    removed_.fill(false);
    // Files that failed go first: removing the ones without a frame gives room
    // (on a full disk) for the others to be completed.
    for (int i = 0; i < kMaxChannels; ++i) {
        if (writers_[i].IsOpen() && writers_[i].Failed()) CloseOutput(i, true);
    }
    for (int i = 0; i < kMaxChannels; ++i) {
        if (writers_[i].IsOpen()) CloseOutput(i, false);
    }
    return std::none_of(cutShort_.begin(), cutShort_.end(), [](bool b) { return b; });
}

}  // namespace kestrel
