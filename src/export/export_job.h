// Conversion of a recording into one AVI file per selected channel: a scan
// pass that measures the recording, derives each file's frame rate and opens
// the files, and an export pass on the job's own thread that decodes, doubles
// the pictures in height, burns in the date and time, and writes. The job has
// its own source, decoders and writers and does not use the playback engine.
//
// The export pass reads and decodes on the job's thread; by default each
// channel's pictures are then converted, stamped, compressed and written on
// an encoding thread of the channel's own, fed in reading order through a
// bounded hand-over. The lanes compress at the same time but write their
// pictures in reading order, taking turns, and each file's audio in its place
// among that file's pictures: every file comes out byte for byte as it does
// when the job's thread does all the work, and a disk that fills up cuts the
// files where the one-thread pass would, give or take an audio unit.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "decode/audio_decoder.h"
#include "decode/video_decoder.h"
#include "sync/event.h"
#include "sync/worker_thread.h"
#include "export/avi_types.h"
#include "export/channel_avi_writer.h"
#include "export/text_painter.h"
#include "recording/stream_source.h"

namespace kestrel {

// Output file of channel index ch: "-CH<ch+1>" inserted before the last dot
// of the whole path, or appended when there is none.
std::string ExportOutputName(const std::string& outputPath, int channel);
// The name a cut-short export file is kept under: "-incomplete" before the
// last dot of its file name ("CAM4-CH1.AVI" gives "CAM4-CH1-incomplete.AVI"),
// and "-incomplete-2", "-incomplete-3", ... for n > 1.
std::string IncompleteExportName(const std::string& path, int n = 1);
// Renames a cut-short file to the first IncompleteExportName that is free, so
// that it is never taken for a whole export and no other file is replaced.
// Returns the new path; "" when it could not be renamed (it then keeps its name).
std::string KeepAsIncomplete(const std::string& path);
// Output path proposed for an input path: every "KSR", then every "ksr",
// replaced by "AVI".
std::string DefaultExportOutputPath(const std::string& inputPath);

// Doubles a 24-bit bottom-up w x h bitmap into w x 2h: even memory rows copy
// source rows, odd ones average the two source rows around them, and the top
// row repeats the one below it.
void DoubleRows(std::uint8_t* dst, const std::uint8_t* src, int w, int h);

// "YYYY/MM/DD HH:MM:SS" of a block time, on the recorder's clock; with a clock
// correction (seconds added to that clock) the corrected time follows in
// brackets: "YYYY/MM/DD HH:MM:SS [YYYY/MM/DD HH:MM:SS]".
std::string StampText(const DateTime& time, std::optional<std::int64_t> correction = std::nullopt);
using StampBuffer = std::array<char, 48>;
// The same into a caller's buffer (no allocation); the view points into out.
std::string_view FormatStamp(const DateTime& time, StampBuffer& out,
                             std::optional<std::int64_t> correction = std::nullopt);
// Writes the stamp into a 24-bit bottom-up frame: white text with a black
// outline, its cell's top left at (8, 8).
void BurnStamp(const Dib24View& frame, std::string_view text, TextPainter& painter);
// The stamp's font: the default face at the default size.
bool SetStampFont(TextPainter& painter);

// Frame rate of an exported file, rate / scale frames per second.
struct ExportRate {
    std::uint32_t rate = 30;
    std::uint32_t scale = 1;
};
// With audio on audio channel 0 (audioBytes of it, bytesPerSample each at
// sampleRate), the channel's frameCount frames last as long as that audio;
// without it (or less than a millisecond of it), or when that would play the
// frames more than 8 times faster than the video-only rate, the video-only rate stands.
ExportRate ExportFrameRate(std::uint64_t frameCount, std::uint64_t audioBytes, unsigned bytesPerSample,
                           unsigned sampleRate, ExportRate videoOnly);

class ExportJob : public WorkerThread {
public:
    // Receives every exported frame (24-bit bottom-up, w x h) on the thread
    // that encodes it, one call at a time.
    using PreviewSink = std::function<void(const std::uint8_t* frame, int w, int h)>;

    ExportJob();
    // Ends the pass (the running flag is cleared), then completes the files.
    ~ExportJob() override;

    void Configure(int videoFormatIndex, int audioFormatCode, int channelCount, unsigned sampleRate,
                   int audioChannelCount);
    void SetChannelMask(std::uint32_t mask) { channelMask_ = mask; }
    // Of the selected channels, export only those that count as channels
    // (recording/channel_rule.h): stray frames in damaged data make no file.
    // For a default selection; a channel the user chose is exported as asked.
    void SetCountedChannelsOnly(bool on) { countedOnly_ = on; }
    // A correction of the recorder's clock (seconds added to it): the stamps
    // show the corrected time beside the recorder's. Not while the pass runs.
    void SetClockCorrection(std::optional<std::int64_t> seconds) { clockCorrection_ = seconds; }
    // After Prepare: the selected channels that had frames and were left out by that rule.
    std::uint32_t LeftOutChannels() const { return leftOut_; }
    void SetAudio(bool wanted) { audioWanted_ = wanted; }
    void SetPreview(PreviewSink sink) { preview_ = std::move(sink); }
    // Only the units that begin in [from, to) are counted and exported; the
    // frames before `from` are still decoded, so the first pictures are whole.
    // Default: the whole recording.
    void SetByteRange(std::uint64_t from, std::uint64_t to) {
        rangeFrom_ = from;
        rangeTo_ = to;
        decodeFrom_ = 0;
    }
    // Where the export pass begins decoding (at most the range's start): the key frames
    // before the range, so its pictures are whole without reading what lies before them.
    // The scan pass reads the range alone.
    void SetDecodeFrom(std::uint64_t offset) { decodeFrom_ = std::min(offset, rangeFrom_); }
    // Threads that encode during the export pass: 0 (the default) one per
    // exported channel, 1 none (the job's thread does everything), n at most
    // n, the channels shared among them. Not while the pass runs.
    void SetEncodingThreads(int count) { encodingThreads_ = count < 0 ? 0 : count; }

    // Opens the recording (isDisk: read as a raw disk), closing one that is
    // open. Clears an earlier cancel.
    bool OpenInput(const std::string& path, bool isDisk = false);
    // The scan pass, read to the end of the recording (unreadable stretches
    // are passed over); opens the output files of the selected channels that
    // have frames. False when a file cannot be opened or its streams made, and
    // when the job was cancelled (Cancelled() then holds).
    bool Prepare(const std::string& outputPath);
    // Starts the export pass on the job's thread. False when it cannot start.
    bool Start();
    // Asks the scan or the export pass to end after the unit in hand (the
    // files stay valid). Any thread, at any time: a cancel given before the
    // export pass starts ends it at once, and it holds until the next OpenInput.
    void Cancel() {
        cancelled_.store(true, std::memory_order_release);
        stopEvent.Set();
    }
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Completes every output file. A file whose writing failed is cut short:
    // it keeps the frames written before, and when it holds no whole frame it
    // is removed. False when any file was cut short (LastError names each
    // one). The destructor also completes the files.
    bool CloseOutputs();
    // After CloseOutputs: the channel's file was cut short / was removed.
    bool CutShort(int channel) const { return cutShort_.at(channel); }
    bool Removed(int channel) const { return removed_.at(channel); }

    bool IsDone() const { return done_.load(std::memory_order_acquire); }
    // Signalled when the export pass has ended.
    const ManualResetEvent& DoneEvent() const { return doneEvent_; }
    bool IsSourceOpen() const { return sourceOpen_.load(std::memory_order_acquire); }
    std::uint64_t GetPosition() const { return position_.load(std::memory_order_relaxed); }
    std::uint64_t GetSize() const { return size_.load(std::memory_order_relaxed); }

    // Results of the scan pass.
    bool HasAudio() const { return hasAudio_; }
    std::uint32_t FrameCount(int channel) const { return frameCount_.at(channel); }
    std::uint64_t AudioBytes(int audioChannel) const { return audioBytes_.at(audioChannel); }
    std::uint32_t Rate(int channel) const { return rate_.at(channel); }
    std::uint32_t Scale(int channel) const { return scale_.at(channel); }
    const std::string& OutputName(int channel) const { return names_.at(channel); }
    const DibHeader& Header(int channel) const { return header_.at(channel); }
    // Results of the export pass.
    std::int64_t FramesWritten(int channel) const { return frameIndex_.at(channel); }
    const ChannelAviWriter& Writer(int channel) const { return writers_.at(channel); }

    // The reason of the last failure of Prepare or CloseOutputs.
    const std::string& LastError() const { return lastError_; }
    // Prepare failed because the compressor refused the frame format.
    bool FormatRefused() const { return formatRefused_; }

protected:
    void Run() override;

private:
    bool Selected(int channel) const {
        return channel >= 0 && channel < kMaxChannels && ((channelMask_ >> channel) & 1u) != 0;
    }
    int AudioChannelOf() const;
    // One forward read that passes over a block that cannot be read; `end`
    // is set at the end of the recording.
    std::uint32_t ReadOn(std::uint8_t* packet, bool& end);
    // Closes writer i and removes its file when it was cut short without a whole frame.
    void CloseOutput(int i, bool failedBefore);
    struct EncodeLane;
    // Routes an audio unit to the writers that carry its audio channel.
    void RouteAudio(const std::uint8_t* unit, std::uint32_t length, int audioChannel,
                    std::vector<std::uint8_t>& converted);
    // Audio for writer i: written at once, or handed to the writer's lane.
    void DeliverAudio(int i, const std::uint8_t* data, std::uint32_t bytes);
    // Converts, stamps and shows one decoded picture of channel ch into frame.
    void ComposeFrame(const DateTime& time, const std::uint8_t* picture, int w, int h, std::uint8_t* frame,
                      TextPainter& painter);
    // Starts the encoding lanes for the open writers; false when none are wanted or they cannot start.
    bool StartLanes();
    // Ends the lanes: what they hold is written, or dropped when the pass was stopped.
    void EndLanes();
    void LaneBody(EncodeLane& lane);
    // The lanes write their pictures in reading order: each waits for the turn
    // of its number. False when the lanes were abandoned (the pass was stopped).
    bool WaitTurn(std::uint64_t turn);
    void EndTurn();
    // Stops every lane: their turns end and what waits in them is dropped.
    void AbandonLanes();
    bool Stopping() const {
        return !IsRunning() || cancelled_.load(std::memory_order_acquire) || stopEvent.IsSet();
    }

    std::array<ChannelAviWriter, kMaxChannels> writers_;
    StreamSource source_;
    VideoDecoder videoDecoder_;
    AudioDecoder audioDecoder_;
    TextPainter stampPainter_;

    std::uint32_t channelMask_ = 0xFFFFFFFFu;
    bool countedOnly_ = false;
    std::optional<std::int64_t> clockCorrection_;
    std::uint32_t leftOut_ = 0;
    bool audioWanted_ = false;
    bool hasAudio_ = false;
    bool decodeAudio_ = false;
    int videoFormatIndex_ = kBuildVideoFormat;
    int audioFormatCode_ = kBuildAudioFormat;
    int channelCount_ = kBuildChannelCount;
    unsigned sampleRate_ = kBuildAudioRate;
    int audioChannelCount_ = 4;
    PreviewSink preview_;
    std::uint64_t rangeFrom_ = 0;
    std::uint64_t rangeTo_ = UINT64_MAX;
    std::uint64_t decodeFrom_ = 0;
    std::uint64_t unitStart_ = 0;  // where the last read began
    std::mutex previewLock_;  // one preview call at a time
    int encodingThreads_ = 0;
    std::vector<std::unique_ptr<EncodeLane>> lanes_;     // of the running pass
    std::array<EncodeLane*, kMaxChannels> laneOf_{};     // the lane of each channel, null when written in line
    std::uint64_t nextTurn_ = 0;                         // number of the next picture handed to a lane
    std::mutex turnLock_;
    std::condition_variable turnEnded_;
    std::uint64_t turn_ = 0;  // the picture whose write is due
    bool turnsAbandoned_ = false;

    std::array<std::uint32_t, kMaxChannels> frameCount_{};
    std::array<std::uint64_t, 4> audioBytes_{};
    std::array<std::uint32_t, kMaxChannels> rate_{};
    std::array<std::uint32_t, kMaxChannels> scale_{};
    std::array<DibHeader, kMaxChannels> header_{};
    std::array<std::string, kMaxChannels> names_;
    std::array<std::int64_t, kMaxChannels> frameIndex_{};
    std::array<bool, kMaxChannels> cutShort_{};
    std::array<bool, kMaxChannels> removed_{};
    ExportAudioFormat audioFormat_{};

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> done_{false};
    ManualResetEvent doneEvent_;
    std::atomic<bool> sourceOpen_{false};
    std::atomic<std::uint64_t> position_{0};
    std::atomic<std::uint64_t> size_{0};
    std::string lastError_;
    bool formatRefused_ = false;
};

}  // namespace kestrel
