// Recording of what the user watches into the engine's AviWriter. In player
// mode the recorder composes recording frames from the pictures the window
// presents (each channel in its pane of the current page, with its capture
// label); in client mode it writes the live picture, doubled in height, as it
// arrives or with each audio packet.
//
// Who calls what (all feeding calls are cheap no-ops while no recording runs):
//   - user-interface thread: Start / Stop (the AVI button), SetCaptureMode
//     (the "Internet low speed?" answer);
//   - the video window, as its capture sink: under its lock the layout and
//     label settings whenever they change, and in player mode while recording
//     each stored picture of a visible channel and every repaint. These are
//     only copied into buffers of the recorder's own (allocated once); the
//     presenting thread composes, compresses and writes them in CaptureCommit
//     after the window lock is released. SetLayout, SetLabelStyle,
//     PresentPicture and Repaint serve the same purpose without a window;
//   - player loop: WritePlayerAudio for every audio unit read forward;
//   - client mode, on the live loop: LivePicture after each decoded picture,
//     Snapshot when aviSnapshotEvent fires, LiveAudio after each audio packet.
//
// When the file's frames go through a compressor, the frames and the audio
// are handed, in the order they are written, through a bounded hand-over to
// an encoding thread of the recorder's own, which writes them; the file is
// the same as when they are written at once. Stop waits for what was handed
// over before it closes the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/types.h"
#include "export/avi_types.h"
#include "export/avi_writer.h"
#include "export/hand_over.h"
#include "export/text_painter.h"
#include "present/pane_layout.h"
#include "present/video_window.h"

namespace kestrel {

// Capture modes of client mode: frames with every picture (7) or only with
// audio packets, refreshed by the 40 ms snapshot (6, for slow links).
inline constexpr int kCaptureLowSpeed = 6;
inline constexpr int kCaptureEveryPicture = 7;

// Label settings of the window that the recording frames repeat.
struct CaptureLabelStyle {
    bool showTime = true;
    std::string timeFormat = "%Y/%m/%d %H:%M:%S";
    Rgb textColour{255, 255, 128};
    Rgb outlineColour{5, 5, 5};
    int fontHeight = 16;
    int fontWidth = 0;
    int fontWeight = 500;
    bool italic = false;
    std::string face = "Arial";
};

// Black is kept off the label colours: it is stored as red, green and blue 5.
Rgb LabelColour(Rgb colour);

// "CH<n> " followed, when showTime is set, the stamp's year is not 0 and the
// channel has a picture, by the stamp on the recorder's clock (no time zone
// applied) formatted with timeFormat (at most 128 characters; nothing when formatting fails).
std::string CaptureLabelText(int channel, const DateTime& stamp, bool hasPicture, bool showTime,
                             const std::string& timeFormat);
// The same into a caller's buffer (no allocation); the view points into out.
using LabelBuffer = std::array<char, 160>;
std::string_view FormatCaptureLabel(int channel, const DateTime& stamp, bool hasPicture, bool showTime,
                                    const std::string& timeFormat, LabelBuffer& out);

// Text in outlineColour at the eight neighbours of (x, y), then in textColour at (x, y).
void DrawOutlinedText(TextPainter& painter, const Dib24View& target, std::string_view text, int x, int y,
                      Rgb textColour, Rgb outlineColour);

// Frame rate of a player-mode recording: the integer part of
// min(A, B / (pacing + 1) / channels present).
int PlayerRecordingFrameRate(int pictureHeight, int videoFormatIndex, int pacing, std::uint16_t channelMask);
// Frame rate of a client-mode recording: 25 for 272-line pictures or the low-speed mode, else 30.
int ClientRecordingFrameRate(int pictureHeight, int captureMode);
// The recording frame: the picture width and twice its height, 24-bit.
DibHeader RecordingFrameHeader(int pictureWidth, int pictureHeight);

class DisplayRecorder final : public VideoCaptureSink {
public:
    explicit DisplayRecorder(AviWriter& writer);
    ~DisplayRecorder();  // writes what was handed over and ends the encoding thread
    DisplayRecorder(const DisplayRecorder&) = delete;
    DisplayRecorder& operator=(const DisplayRecorder&) = delete;

    // Opens the writer for frames of the picture size (see RecordingFrameHeader)
    // and starts recording when it succeeds. Returns the writer's result code.
    int Start(const std::string& path, int pictureWidth, int pictureHeight, int framesPerSecond);
    // Ends the recording; the writer removes a file that got no video frame.
    // Returns kAviOk, or the writer's code when the file could not be completed.
    int Stop();
    bool IsRecording() const { return recording_.load(std::memory_order_acquire); }
    // Whether a recording through a compressor encodes on a thread of its own
    // (the default) or on the feeding threads; taken at Start.
    void SetEncodingThread(bool use) { useEncodingThread_.store(use, std::memory_order_relaxed); }
    // The first write of this recording that failed, as a text (empty while
    // none did; cleared by the next Start). Nothing is written after it; the
    // file keeps what was written before.
    std::string LastError() const;

    // 6 or 7 (kCaptureLowSpeed, kCaptureEveryPicture); other values are ignored.
    void SetCaptureMode(int mode) {
        if (mode == kCaptureLowSpeed || mode == kCaptureEveryPicture) {
            captureMode_.store(mode, std::memory_order_relaxed);
        }
    }
    int GetCaptureMode() const { return captureMode_.load(std::memory_order_relaxed); }

    void SetLayout(int channelCount, int splitMode, int page);
    void SetLabelStyle(const CaptureLabelStyle& style);

    // The window's side: its layout and label settings, its stored pictures.
    void CaptureLayout(const VideoWindow& window) override;
    void CapturePicture(const VideoWindow& window, int channel) override;
    void CaptureRepaint(const VideoWindow& window, bool clearing) override;
    void CaptureCommit() override;

    // Player mode: a channel's new picture (planar 4:2:0, w x h). When the
    // channel is already in the current frame, that frame is written first.
    void PresentPicture(int channel, const DateTime& stamp, const std::uint8_t* picture, int w, int h);
    // Player mode: redraws the frame from the window's stored pictures.
    struct StoredPane {
        const std::uint8_t* picture = nullptr;
        int width = 0;
        int height = 0;
        DateTime stamp{};
        bool hasPicture = false;
    };
    // clearing: the pictures were forgotten; the next picture of any channel
    // starts the frame anew instead of completing it.
    void Repaint(const StoredPane* panes, int count, bool clearing = false);
    // Player mode: audio as read; under format index 6 only audio channel 0 is kept.
    void WritePlayerAudio(const std::uint8_t* data, std::uint32_t bytes, int audioChannel, int videoFormatIndex);

    // Client mode.
    void LivePicture(const std::uint8_t* picture, int w, int h);
    void Snapshot(const std::uint8_t* picture, int w, int h);
    void LiveAudio(const std::uint8_t* data, std::uint32_t bytes);

    // The frame being composed and the capture buffer (24-bit bottom-up,
    // FrameWidth() x FrameHeight()); for tests and diagnostics.
    const std::uint8_t* ComposedFrame() const { return frame_.data(); }
    const std::uint8_t* CaptureBuffer() const { return captureBuffer_.data(); }
    int FrameWidth() const { return frameWidth_; }
    int FrameHeight() const { return frameHeight_; }
    std::uint32_t CaptureMask() const;
    // A capture buffer exists once a recording was started.
    bool HasCaptureBuffer() const;

private:
    // A picture handed over by the window.
    struct HandedPicture {
        std::unique_ptr<std::uint8_t[]> bytes;
        int width = 0;
        int height = 0;
        DateTime stamp{};
        bool hasPicture = false;  // the window had a picture for the channel
        bool copied = false;      // and it is in bytes
    };
    bool Feeding() const { return IsRecording() && !failed_.load(std::memory_order_acquire); }
    static bool CopyPicture(const VideoWindow& window, int channel, HandedPicture& to);
    void ApplyLayout(int channelCount, int splitMode, int page);
    void ApplyLabelStyle(const CaptureLabelStyle& style);
    void ApplyHandedLayout();  // needs lock_
    void ComposePicture(int channel, const DateTime& stamp, const std::uint8_t* picture, int w, int h);
    void ComposeRepaint(const StoredPane* panes, int count, bool clearing);
    void ComposeHandedRepaint();  // needs lock_ and handLock_
    void ForgetHandedOver();
    bool WriteFrame(const std::uint8_t* frame);
    void WriteAudio(const std::uint8_t* data, std::uint32_t bytes);
    // Hands a frame or audio to the encoding thread; false when none runs
    // (the caller writes it itself).
    bool HandToEncoder(bool audio, const std::uint8_t* data, std::size_t bytes);
    void StartEncoder();
    void EndEncoder();
    void EncoderBody();
    void NoteFailure(int result);
    void DrawPicture(const PaneRect& rect, const std::uint8_t* picture, int w, int h);
    void DrawLabel(int channel, const PaneRect& rect, const DateTime& stamp, bool hasPicture);
    bool ConvertLive(const std::uint8_t* picture, int w, int h);
    void WriteCaptureBuffer();

    AviWriter& writer_;
    std::atomic<bool> recording_{false};
    std::atomic<int> captureMode_{kCaptureEveryPicture};
    // Set by the first failed write of a recording; nothing is written after it.
    std::atomic<bool> failed_{false};
    mutable std::mutex errorLock_;
    std::string error_;

    // What the window handed over and the presenting thread has not yet
    // composed. Held only while copying (under the window lock) or taking.
    mutable std::mutex handLock_;
    bool layoutHanded_ = false;
    int handedChannelCount_ = 0;
    int handedSplitMode_ = 0;
    int handedPage_ = 0;
    CaptureLabelStyle handedStyle_;
    bool pictureHanded_ = false;
    int handedChannel_ = 0;
    std::thread::id handedBy_;  // the presenting thread: it alone composes and writes its picture
    HandedPicture incoming_;  // the picture handed over; swapped with composing_ when taken
    bool repaintHanded_ = false;
    bool repaintClearing_ = false;
    bool repaintBeforePicture_ = false;
    int repaintCount_ = 0;
    std::array<HandedPicture, kMaxChannels> repaintPanes_;  // each allocated when first needed

    // Composition state, used by the composing thread (and Start / Stop).

    mutable std::mutex lock_;
    int channelCount_ = kBuildChannelCount;
    int splitMode_ = 4;
    int page_ = 0;
    CaptureLabelStyle style_;
    TextPainter painter_;
    bool fontReady_ = false;
    std::array<PaneRect, kMaxChannels> rects_{};
    std::array<bool, kMaxChannels> visible_{};
    std::uint32_t captureMask_ = 0;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    std::vector<std::uint8_t> frame_;          // the composition, allocated by the first Start
    std::vector<std::uint8_t> captureBuffer_;  // 720 x 576 x 3, allocated by the first Start
    std::vector<std::uint8_t> rgb_;            // one converted picture, 640 x 272 x 3
    HandedPicture composing_;                  // the handed-over picture being composed
    std::array<int, 720> columnMap_{};
    LabelBuffer labelText_{};

    // The hand-over to the encoding thread; its slots are allocated by the
    // first recording through a compressor and kept. Producers (the
    // composing thread and the audio feeder) take turns under produceLock_.
    struct EncodeItem {
        bool audio = false;
    };
    std::atomic<bool> useEncodingThread_{true};
    std::mutex produceLock_;
    bool encoding_ = false;  // the encoding thread takes what is handed over; under produceLock_
    HandOver<EncodeItem> encodeRing_;
    std::thread encoder_;
};

}  // namespace kestrel
