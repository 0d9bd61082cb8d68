// The video window's toolkit-free core: split layouts and pages, the stored
// latest picture of every channel, the double-click toggle between a single
// pane and the last multi-pane layout, and the mouse state for remote control.
//
// Drawing is not done here. A toolkit window implements VideoWindowSurface
// and draws from the stored pictures; without one (the command line, tests)
// the window still accepts, stores and lays out pictures.
//
// Threads: PresentFrame runs on the engine's worker thread, everything else on
// the user-interface thread. One re-entrant lock serialises them; a surface
// that reads the stored pictures from another thread holds Lock() meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/types.h"
#include "present/mouse_state.h"
#include "present/pane_layout.h"

namespace kestrel {

class VideoWindow;

// The notice a left double-click sends to the window's owner.
inline constexpr int kWmSplitToggled = 0x2AD6;

// Largest stored picture: 640 x 272, planar 4:2:0.
inline constexpr std::size_t kStoredPictureBytes = 640 * 272 * 3 / 2;

// The picture sizes the window shows: whole pictures and halves of dual
// pictures (width 320 or 640), of 112, 136, 224 or 272 lines.
constexpr bool IsPresentableSize(int width, int height) {
    return (width == 320 || width == 640) && (height == 112 || height == 136 || height == 224 || height == 272);
}

// Mouse key-state flags of a move event.
inline constexpr int kMouseFlagLeft = 1;
inline constexpr int kMouseFlagRight = 2;

// The drawing half, implemented by a toolkit window. Every call comes with the
// window lock held.
class VideoWindowSurface {
public:
    virtual ~VideoWindowSurface() = default;
    // A picture of channel was stored (on the presenting thread). visible: its
    // pane is on the shown page, so it should be drawn now.
    virtual void PictureStored(VideoWindow& window, int channel, bool visible) = 0;
    // Layout, page or stored pictures changed: draw all visible panes again.
    // clearing: the pictures were just forgotten, panes without one go black.
    virtual void RepaintAll(VideoWindow& window, bool clearing) = 0;
    // The accelerated-drawing preference changed.
    virtual void UseDDrawChanged(VideoWindow&, bool) {}
};

// Receives what the window shows so that it can be recorded (display
// recording composes its frames from it). The Capture calls come with the
// window lock held, on the thread that changed the window: they only copy
// what the sink needs (painting waits for them). The costly part (composing,
// compressing, writing to disk) belongs in CaptureCommit, which the
// presenting thread calls after it has released the lock.
class VideoCaptureSink {
public:
    virtual ~VideoCaptureSink() = default;
    // The panes or their labels changed (channel count, split mode and page,
    // label settings); also once when the sink is set. Always called, so the
    // sink knows the layout before any recording starts.
    virtual void CaptureLayout(const VideoWindow& window) = 0;
    // The calls below come only while recording frames are composed (aviCapture
    // on, Player mode). A picture of a channel whose pane is on the shown page
    // was stored.
    virtual void CapturePicture(const VideoWindow& window, int channel) = 0;
    // Every visible pane is drawn again from the stored pictures. clearing: the
    // pictures were just forgotten, and the frame being composed starts afresh.
    virtual void CaptureRepaint(const VideoWindow& window, bool clearing) = 0;
    // After CapturePicture or CaptureRepaint, once the window lock is released
    // (its outermost holding), on the same thread: what was handed over may be
    // processed now. The sink decides what each thread does; a surface that
    // changes the window while it holds Lock() itself gets the call under it.
    virtual void CaptureCommit() = 0;
};

struct SplitState {
    int mode = 1;
    int page = 0;
    friend bool operator==(const SplitState&, const SplitState&) = default;
};

// Label settings, stored for whoever draws the pane labels.
struct OsdSettings {
    bool enabled = false;
    bool showTime = true;
    std::string timeFormat = "%Y/%m/%d %H:%M:%S";
    std::uint32_t textColour = 0xFFFF80;    // red 255, green 255, blue 128
    std::uint32_t outlineColour = 0x141414;  // red, green and blue 20
    int fontHeight = 16;
    int fontWidth = 0;
    int fontWeight = 500;
    bool fontItalic = false;
    std::string fontFace = "Verdana";
};

class VideoWindow {
public:
    VideoWindow();
    ~VideoWindow();
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    // --- Set-up (user-interface thread) ---
    void SetSurface(VideoWindowSurface* surface);
    // The engine's display recording; null for none. Changed only while no
    // picture is being presented (the presenting thread commits to it after
    // releasing the lock).
    void SetCaptureSink(VideoCaptureSink* sink);
    // Invoked after every left double-click; the owner re-applies GetSplit().
    void SetSplitToggledHandler(std::function<void()> handler);
    // The window comes into existence with a client area of rect's size.
    void Create(const PaneRect& rect);
    void Destroy();
    bool Exists() const;
    // Size handler: an empty area is ignored; otherwise lay out and repaint.
    void OnSize(int width, int height);
    int ClientWidth() const;
    int ClientHeight() const;

    // --- Layout ---
    // Kept within 0..16; a split mode or page the new count cannot show goes
    // back to the largest grid it offers, page 0.
    void SetChannelCount(int n);
    // Raises the count to n (at most 16) while pictures are presented (a
    // recording turns out to have more channels); the split and page stay.
    // True when the count changed.
    bool GrowChannelCount(int n);
    int GetChannelCount() const;
    // mode must be 1, 4, 9 or 16 and at most the smallest grid that holds the
    // channels (LargestSplitFor); page -1 steps to the next page (wrapping), or
    // to page 0 when the mode changes.
    bool SetSplit(int mode, int page);
    SplitState GetSplit() const;
    SplitState GetRememberedSplit() const;

    // --- Pictures ---
    // Accepts a width x height planar 4:2:0 picture (width 320 or 640, height
    // 112, 136, 224 or 272) of a channel below the channel count, stores it
    // with its time stamp and hands it to the surface. False when refused.
    bool PresentFrame(int channel, const DateTime& stamp, const std::uint8_t* picture, int width, int height);
    // Asks the surface to draw every visible pane again; false without a window.
    bool RepaintAll();
    // Forgets all stored pictures and repaints (the panes go black).
    void ClearAll();

    // --- Settings forwarded by the engine ---
    void SetUseDDraw(bool on);
    bool GetUseDDraw() const;
    void SetOsdEnabled(bool on);
    void SetShowTime(bool on);
    bool GetShowTime() const;
    void SetTimeFormat(const std::string& format);
    std::string GetTimeFormat() const;
    void SetTextColour(std::uint32_t colour);     // black is kept as red, green and blue 5
    void SetOutlineColour(std::uint32_t colour);  // likewise
    void SetOsdFont(int height, int width, int weight, bool italic, const std::string& face);
    OsdSettings GetOsd() const;
    // Changes with every label setting (enabled, time, format, colours, font),
    // so a painter can keep what it derived from GetOsd() until it moves.
    std::uint32_t GetOsdGeneration() const { return osdGeneration_.load(std::memory_order_acquire); }
    void SetEngineMode(int mode);
    int GetEngineMode() const;
    // Recording frames are composed (through the capture sink) while this is on
    // in Player mode.
    void SetAviCapture(bool on);
    bool GetAviCapture() const;

    // --- Mouse input (user-interface thread); points in client coordinates ---
    void OnMouseMove(int x, int y, int keyFlags);
    void OnLeftButtonDown(int x, int y);
    void OnRightButtonDown(int x, int y);
    void OnLeftDoubleClick(int x, int y);
    void OnRightDoubleClick(int x, int y);
    void OnButtonUp(int x, int y);
    MouseRemoteState& Mouse() { return mouse_; }

    // --- Views for the surface (hold Lock() for a consistent picture) ---
    std::recursive_mutex& Lock() const { return lock_; }
    PaneRect GetPaneRect(int channel) const;
    bool IsVisible(int channel) const;
    bool HasPicture(int channel) const;
    const std::uint8_t* GetPicture(int channel) const;  // nullptr without a buffer
    int GetPictureWidth(int channel) const;
    int GetPictureHeight(int channel) const;
    DateTime GetStamp(int channel) const;

private:
    // The window lock; releasing the outermost one commits what was handed
    // over to the capture sink meanwhile.
    class Locked {
    public:
        explicit Locked(const VideoWindow& window);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        const VideoWindow& window_;
    };
    void Relayout();
    void KeepSplitValid();
    void LayoutChanged();
    bool Capturing() const;
    bool InClient(int x, int y) const;
    void RecordMouse(int button, int x, int y);

    mutable std::recursive_mutex lock_;
    mutable int lockDepth_ = 0;        // held by Locked, under lock_
    mutable bool handedOver_ = false;  // the capture sink has something to commit
    VideoWindowSurface* surface_ = nullptr;
    VideoCaptureSink* captureSink_ = nullptr;
    std::function<void()> splitToggled_;
    bool exists_ = false;
    int clientWidth_ = 0;
    int clientHeight_ = 0;

    int channelCount_ = 1;
    int splitMode_ = 1;
    int page_ = 0;
    int rememberedMode_ = 1;
    int rememberedPage_ = 0;

    std::array<PaneRect, kMaxChannels> paneRect_{};
    std::array<bool, kMaxChannels> visible_{};
    std::array<std::unique_ptr<std::uint8_t[]>, kMaxChannels> picture_{};
    std::array<int, kMaxChannels> pictureWidth_{};
    std::array<int, kMaxChannels> pictureHeight_{};
    std::array<bool, kMaxChannels> hasPicture_{};
    std::array<DateTime, kMaxChannels> stamp_{};

    bool useDDraw_ = true;
    bool aviCapture_ = false;
    int engineMode_ = 0;
    OsdSettings osd_;
    std::atomic<std::uint32_t> osdGeneration_{0};
    MouseRemoteState mouse_;
};

}  // namespace kestrel
