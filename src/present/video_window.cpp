#include "present/video_window.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/message.h"

namespace kestrel {

namespace {
// The engine mode that plays recordings; only its pictures are composed into recording frames.
constexpr int kPlayerEngineMode = 1;

std::uint32_t KeepOffBlack(std::uint32_t colour) {
    // Black is stored as red, green and blue 5, so a colour of 0 never reaches the drawing layer.
    return (colour & 0xFFFFFF) == 0 ? 0x050505 : (colour & 0xFFFFFF);
}
}  // namespace

VideoWindow::VideoWindow() {
    pictureWidth_.fill(640);
    pictureHeight_.fill(224);
    for (auto& buffer : picture_) {
        buffer.reset(new (std::nothrow) std::uint8_t[kStoredPictureBytes]);
        if (!buffer) {
            ShowMessage("Yuv Buf Allocation Failed!");
            break;
        }
    }
}

VideoWindow::~VideoWindow() = default;

VideoWindow::Locked::Locked(const VideoWindow& window) : window_(window) {
    window_.lock_.lock();
    ++window_.lockDepth_;
}

VideoWindow::Locked::~Locked() {
    VideoCaptureSink* commitTo = nullptr;
    if (--window_.lockDepth_ == 0 && window_.handedOver_) {
        window_.handedOver_ = false;
        commitTo = window_.captureSink_;
    }
    window_.lock_.unlock();
    // Composing and writing the recording frame must not keep painting waiting.
    if (commitTo) commitTo->CaptureCommit();
}

void VideoWindow::SetSurface(VideoWindowSurface* surface) {
    Locked lock(*this);
    surface_ = surface;
}

void VideoWindow::SetCaptureSink(VideoCaptureSink* sink) {
    Locked lock(*this);
    captureSink_ = sink;
    LayoutChanged();
}

void VideoWindow::LayoutChanged() {
    if (captureSink_) captureSink_->CaptureLayout(*this);
}

bool VideoWindow::Capturing() const {
    return captureSink_ && aviCapture_ && engineMode_ == kPlayerEngineMode;
}

void VideoWindow::SetSplitToggledHandler(std::function<void()> handler) {
    Locked lock(*this);
    splitToggled_ = std::move(handler);
}

void VideoWindow::Create(const PaneRect& rect) {
    Locked lock(*this);
    exists_ = true;
    clientWidth_ = std::max(0, rect.Width());
    clientHeight_ = std::max(0, rect.Height());
    Relayout();
    LayoutChanged();
}

void VideoWindow::Destroy() {
    Locked lock(*this);
    exists_ = false;
}

bool VideoWindow::Exists() const {
    Locked lock(*this);
    return exists_;
}

void VideoWindow::OnSize(int width, int height) {
    Locked lock(*this);
    if (width <= 0 || height <= 0) return;
    clientWidth_ = width;
    clientHeight_ = height;
    Relayout();
    RepaintAll();
}

int VideoWindow::ClientWidth() const {
    Locked lock(*this);
    return clientWidth_;
}

int VideoWindow::ClientHeight() const {
    Locked lock(*this);
    return clientHeight_;
}

void VideoWindow::SetChannelCount(int n) {
    Locked lock(*this);
    channelCount_ = std::clamp(n, 0, kMaxChannels);
    KeepSplitValid();
    Relayout();
    LayoutChanged();
}

bool VideoWindow::GrowChannelCount(int n) {
    Locked lock(*this);
    n = std::min(n, kMaxChannels);
    if (n <= channelCount_) return false;
    // More channels never make the shown split or page invalid, and the shown
    // page keeps its panes: nothing needs drawing again.
    channelCount_ = n;
    Relayout();
    LayoutChanged();
    return true;
}

void VideoWindow::KeepSplitValid() {
    // Fewer channels than before (another recording, the viewer's one picture):
    // a grid larger than the channels need, or a page past the last, would
    // show nothing of them.
    const int largest = LargestSplitFor(channelCount_);
    if (largest == 0) return;
    if (splitMode_ > largest) {
        splitMode_ = largest;
        page_ = 0;
    }
    if (page_ >= SplitPages(channelCount_, splitMode_)) page_ = 0;
    // Likewise the layout a double-click brings back (the viewer's single
    // picture has none to bring back, and keeps it for the player).
    if (largest < 4) return;
    if (rememberedMode_ > largest) {
        rememberedMode_ = largest;
        rememberedPage_ = 0;
    }
    if (rememberedPage_ >= SplitPages(channelCount_, rememberedMode_)) rememberedPage_ = 0;
}

int VideoWindow::GetChannelCount() const {
    Locked lock(*this);
    return channelCount_;
}

void VideoWindow::Relayout() {
    if (!exists_ || channelCount_ == 0) return;
    LayoutPanes(channelCount_, splitMode_, page_, clientWidth_, clientHeight_, paneRect_.data(), visible_.data());
}

bool VideoWindow::SetSplit(int mode, int page) {
    Locked lock(*this);
    // Only the four grid modes: a mode of 0 would divide by zero in the page
    // count, and other values make grids the layouts were never meant to have.
    // A grid is offered up to the smallest that holds every channel: 9 panes
    // for 5 to 9 channels, 16 for more; with 4 channels or fewer only 1 and 4.
    if (!IsSplitMode(mode) || mode > LargestSplitFor(channelCount_)) return false;
    if (page >= 0) {
        page_ = page;
    } else if (mode != splitMode_) {
        page_ = 0;
    } else {
        const int pages = SplitPages(channelCount_, mode);
        page_ = page_ + 1 >= pages ? 0 : page_ + 1;
    }
    splitMode_ = mode;
    if (mode != 1) {
        rememberedMode_ = mode;
        rememberedPage_ = page_;
    }
    Relayout();
    LayoutChanged();
    RepaintAll();
    return true;
}

SplitState VideoWindow::GetSplit() const {
    Locked lock(*this);
    return {splitMode_, page_};
}

SplitState VideoWindow::GetRememberedSplit() const {
    Locked lock(*this);
    return {rememberedMode_, rememberedPage_};
}

bool VideoWindow::PresentFrame(int channel, const DateTime& stamp, const std::uint8_t* picture, int width,
                               int height) {
    Locked lock(*this);
    if (channel < 0 || channel >= channelCount_ || !IsPresentableSize(width, height) || !picture) return false;
    const auto index = static_cast<std::size_t>(channel);
    if (!picture_[index]) return false;  // its buffer could not be allocated
    pictureWidth_[index] = width;
    pictureHeight_[index] = height;
    hasPicture_[index] = true;
    std::memcpy(picture_[index].get(), picture, static_cast<std::size_t>(width) * height * 3 / 2);
    stamp_[index] = stamp;
    Relayout();
    if (surface_) surface_->PictureStored(*this, channel, visible_[index]);
    if (visible_[index] && Capturing()) {
        captureSink_->CapturePicture(*this, channel);
        handedOver_ = true;
    }
    return true;
}

bool VideoWindow::RepaintAll() {
    Locked lock(*this);
    if (!exists_) return false;
    Relayout();
    if (surface_) surface_->RepaintAll(*this, false);
    if (Capturing()) {
        captureSink_->CaptureRepaint(*this, false);
        handedOver_ = true;
    }
    return true;
}

void VideoWindow::ClearAll() {
    Locked lock(*this);
    hasPicture_.fill(false);
    if (exists_) {
        Relayout();
        if (surface_) surface_->RepaintAll(*this, true);
    }
    // The recording frame being composed forgets the pictures as well.
    if (Capturing()) {
        captureSink_->CaptureRepaint(*this, true);
        handedOver_ = true;
    }
}

void VideoWindow::SetUseDDraw(bool on) {
    Locked lock(*this);
    useDDraw_ = on;
    if (surface_) surface_->UseDDrawChanged(*this, on);
}

bool VideoWindow::GetUseDDraw() const {
    Locked lock(*this);
    return useDDraw_;
}

void VideoWindow::SetOsdEnabled(bool on) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.enabled = on;
}

void VideoWindow::SetShowTime(bool on) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.showTime = on;
    LayoutChanged();
}

bool VideoWindow::GetShowTime() const {
    Locked lock(*this);
    return osd_.showTime;
}

void VideoWindow::SetTimeFormat(const std::string& format) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.timeFormat = format;
    LayoutChanged();
}

std::string VideoWindow::GetTimeFormat() const {
    Locked lock(*this);
    return osd_.timeFormat;
}

void VideoWindow::SetTextColour(std::uint32_t colour) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.textColour = KeepOffBlack(colour);
    LayoutChanged();
}

void VideoWindow::SetOutlineColour(std::uint32_t colour) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.outlineColour = KeepOffBlack(colour);
    LayoutChanged();
}

void VideoWindow::SetOsdFont(int height, int width, int weight, bool italic, const std::string& face) {
    Locked lock(*this);
    osdGeneration_.fetch_add(1, std::memory_order_acq_rel);
    osd_.fontHeight = height;
    osd_.fontWidth = width;
    osd_.fontWeight = weight;
    osd_.fontItalic = italic;
    osd_.fontFace = face;
    LayoutChanged();
}

OsdSettings VideoWindow::GetOsd() const {
    Locked lock(*this);
    return osd_;
}

void VideoWindow::SetEngineMode(int mode) {
    Locked lock(*this);
    engineMode_ = mode;
}

int VideoWindow::GetEngineMode() const {
    Locked lock(*this);
    return engineMode_;
}

void VideoWindow::SetAviCapture(bool on) {
    Locked lock(*this);
    aviCapture_ = on;
}

bool VideoWindow::GetAviCapture() const {
    Locked lock(*this);
    return aviCapture_;
}

bool VideoWindow::InClient(int x, int y) const { return x >= 0 && x < clientWidth_ && y >= 0 && y < clientHeight_; }

void VideoWindow::RecordMouse(int button, int x, int y) { mouse_.Record(button, x, y, clientWidth_, clientHeight_); }

void VideoWindow::OnMouseMove(int x, int y, int keyFlags) {
    Locked lock(*this);
    if (!InClient(x, y)) return;
    // Only "no button", "left" or "right" alone change the held button.
    const int button = (keyFlags == 0 || keyFlags == kMouseFlagLeft || keyFlags == kMouseFlagRight)
                           ? keyFlags
                           : mouse_.button.load(std::memory_order_relaxed);
    RecordMouse(button, x, y);
}

void VideoWindow::OnLeftButtonDown(int x, int y) {
    Locked lock(*this);
    if (InClient(x, y)) RecordMouse(kMouseLeftHeld, x, y);
}

void VideoWindow::OnRightButtonDown(int x, int y) {
    Locked lock(*this);
    if (InClient(x, y)) RecordMouse(kMouseRightHeld, x, y);
}

void VideoWindow::OnRightDoubleClick(int x, int y) {
    Locked lock(*this);
    if (InClient(x, y)) RecordMouse(kMouseRightDoubleClick, x, y);
}

void VideoWindow::OnButtonUp(int x, int y) {
    Locked lock(*this);
    if (!InClient(x, y)) return;
    const int held = mouse_.button.load(std::memory_order_relaxed);
    // An up after a double-click keeps the double-click for the remote side.
    if (held == kMouseLeftHeld || held == kMouseRightHeld) RecordMouse(kMouseNoButton, x, y);
}

void VideoWindow::OnLeftDoubleClick(int x, int y) {
    std::function<void()> notify;
    {
        Locked lock(*this);
        if (InClient(x, y)) RecordMouse(kMouseLeftDoubleClick, x, y);
        if (splitMode_ == 4 || splitMode_ == 9 || splitMode_ == 16) {
            // Only laid-out channels: entries above the count keep a stale layout.
            for (int i = 0; i < channelCount_; ++i) {
                const auto index = static_cast<std::size_t>(i);
                if (visible_[index] && paneRect_[index].Contains(x, y)) {
                    SetSplit(1, i);
                    break;
                }
            }
        } else {
            SetSplit(rememberedMode_, rememberedPage_);
        }
        notify = splitToggled_;
    }
    // The owner hears of it after the lock is released, so it may lay out again at once.
    if (notify) notify();
}

}  // namespace kestrel

namespace kestrel {

PaneRect VideoWindow::GetPaneRect(int channel) const {
    Locked lock(*this);
    if (channel < 0 || channel >= kMaxChannels) return {};
    return paneRect_[static_cast<std::size_t>(channel)];
}

bool VideoWindow::IsVisible(int channel) const {
    Locked lock(*this);
    return channel >= 0 && channel < channelCount_ && visible_[static_cast<std::size_t>(channel)];
}

bool VideoWindow::HasPicture(int channel) const {
    Locked lock(*this);
    return channel >= 0 && channel < kMaxChannels && hasPicture_[static_cast<std::size_t>(channel)];
}

const std::uint8_t* VideoWindow::GetPicture(int channel) const {
    Locked lock(*this);
    if (channel < 0 || channel >= kMaxChannels) return nullptr;
    return picture_[static_cast<std::size_t>(channel)].get();
}

int VideoWindow::GetPictureWidth(int channel) const {
    Locked lock(*this);
    return channel >= 0 && channel < kMaxChannels ? pictureWidth_[static_cast<std::size_t>(channel)] : 0;
}

int VideoWindow::GetPictureHeight(int channel) const {
    Locked lock(*this);
    return channel >= 0 && channel < kMaxChannels ? pictureHeight_[static_cast<std::size_t>(channel)] : 0;
}

DateTime VideoWindow::GetStamp(int channel) const {
    Locked lock(*this);
    return channel >= 0 && channel < kMaxChannels ? stamp_[static_cast<std::size_t>(channel)] : DateTime{};
}

}  // namespace kestrel
