/*
 * Builds 24-bit video frames from decoded pictures and passes them, with audio, to an AviWriter. A
 * window's pictures, repaints and layout are first copied under handLock_; CaptureCommit later
 * composes them under lock_, and a finished frame goes straight to the writer or through
 * encodeRing_ to the encoder thread. Live pictures skip the panes and are converted directly into
 * the capture buffer. Where both locks are needed, lock_ is taken before handLock_. Pictures and
 * audio have no effect until Start has succeeded, and the first refused write sets failed_, which
 * stops further writing until the next Start.
 */
#include "export/display_recorder.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "base/calendar.h"
#include "decode/colour.h"
#include "recording/time_text.h"
#include "decode/format_table.h"

namespace kestrel {

namespace {
constexpr std::size_t kCaptureBufferBytes = 720 * 576 * 3;
constexpr std::size_t kRgbBufferBytes = 640 * 272 * 3;
// Frames waiting for the encoding thread: enough to ride over one slow frame.
constexpr int kEncodeSlots = 3;
}  // namespace

Rgb LabelColour(Rgb colour) { return colour == Rgb{0, 0, 0} ? Rgb{5, 5, 5} : colour; }

std::string_view FormatCaptureLabel(int channel, const DateTime& stamp, bool hasPicture, bool showTime,
                                    const std::string& timeFormat, LabelBuffer& out) {
    // Channels are shown counting from 1, so channel 0 gives "CH1 " and length 4. The lambda below
    // reads length by reference and so also covers the time added later.
    int length = std::snprintf(out.data(), out.size(), "CH%d ", channel + 1);
    const auto view = [&] { return std::string_view(out.data(), static_cast<std::size_t>(length)); };
    if (!showTime || stamp.year == 0 || !hasPicture) return view();
    if (timeFormat.empty()) return view();
    // The recorder's clock as recorded, whatever this machine's zone; a year
    // below 1900 reads as the clock's start.
    const DateTime shown = stamp.year >= 1900 ? stamp : DateTime{1970, 1, 4, 1, 0, 0, 0, 0};
    // At most 128 characters of date and time; strftime gives 0 when they do not fit.
    const std::size_t n = FormatRecorderTime(shown, timeFormat.c_str(), out.data() + length, 129);
    // A result of 0 leaves the channel prefix alone as the label. The prefix takes at most 14
    // characters and the time 129 with its terminator, so both fit the 160 of LabelBuffer.
    length += static_cast<int>(n);
    return view();
}

std::string CaptureLabelText(int channel, const DateTime& stamp, bool hasPicture, bool showTime,
                             const std::string& timeFormat) {
    LabelBuffer buffer;
    return std::string(FormatCaptureLabel(channel, stamp, hasPicture, showTime, timeFormat, buffer));
}

void DrawOutlinedText(TextPainter& painter, const Dib24View& target, std::string_view text, int x, int y,
                      Rgb textColour, Rgb outlineColour) {
    static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    for (const auto& o : kOffsets) painter.Draw(target, x + o[0], y + o[1], text, outlineColour);
    // Drawn last, because the outline copies overlap the place of the text itself.
    painter.Draw(target, x, y, text, textColour);
}

// The cap a is 25 for 272-line pictures and 30 otherwise; b is a total rate shared by the channels
// present. With height 272, a format that takes the last branch, pacing 0 and four channel bits
// set, 50 / 1 / 4 = 12.5 is returned as 12; with one channel, 50 is capped to 25. A negative
// pacing counts as 0, and an empty mask returns the cap, which avoids dividing by zero.
int PlayerRecordingFrameRate(int pictureHeight, int videoFormatIndex, int pacing, std::uint16_t channelMask) {
    const bool tall = pictureHeight == 272;
    const int a = tall ? 25 : 30;
    int b = 0;
    if (IsHalfRateFormat(videoFormatIndex)) b = tall ? 25 : 30;
    else if (videoFormatIndex == KS_DOVE3) b = tall ? 100 : 120;
    else b = tall ? 50 : 60;
    const int present = std::popcount(static_cast<unsigned>(channelMask));
    if (present == 0) return a;
    const double perChannel = static_cast<double>(b) / (std::max(pacing, 0) + 1) / present;
    return static_cast<int>(std::min(static_cast<double>(a), perChannel));
}

int ClientRecordingFrameRate(int pictureHeight, int captureMode) {
    return (pictureHeight == 272 || captureMode == kCaptureLowSpeed) ? 25 : 30;
}

DibHeader RecordingFrameHeader(int pictureWidth, int pictureHeight) {
    return MakeDib24Header(pictureWidth, 2 * pictureHeight);
}

DisplayRecorder::DisplayRecorder(AviWriter& writer) : writer_(writer), rgb_(kRgbBufferBytes) {}

// The thread has to be joined here: destroying a joinable std::thread ends the program.
DisplayRecorder::~DisplayRecorder() { EndEncoder(); }

void DisplayRecorder::ApplyLayout(int channelCount, int splitMode, int page) {
    // Keeps the count within rects_ and visible_, which the composing methods index by channel
    // below it.
    channelCount_ = std::clamp(channelCount, 0, kMaxChannels);
    splitMode_ = splitMode;
    page_ = page;
    if (frameWidth_ > 0) {
        LayoutPanes(channelCount_, splitMode_, page_, frameWidth_, frameHeight_, rects_.data(), visible_.data());
    }
}

void DisplayRecorder::ApplyLabelStyle(const CaptureLabelStyle& style) {
    // Loading a font is costly; layout changes pass the same one again.
    if (style.face != style_.face || style.fontHeight != style_.fontHeight || style.fontWeight != style_.fontWeight ||
        style.italic != style_.italic) {
        // DrawLabel loads the font at the next label, so several changes in a row cost one load.
        // Colours and fontWidth are not compared, since SetFont does not take them.
        fontReady_ = false;
    }
    style_ = style;
    style_.textColour = LabelColour(style.textColour);
    style_.outlineColour = LabelColour(style.outlineColour);
}

void DisplayRecorder::SetLayout(int channelCount, int splitMode, int page) {
    std::lock_guard g(lock_);
    ApplyLayout(channelCount, splitMode, page);
}

void DisplayRecorder::SetLabelStyle(const CaptureLabelStyle& style) {
    std::lock_guard g(lock_);
    ApplyLabelStyle(style);
}

// Applies the newest settings stored by CaptureLayout, if there are any. They are copied out
// first, so that handLock_, which the window's calls also need, is not held during the layout
// work.
void DisplayRecorder::ApplyHandedLayout() {
    CaptureLabelStyle style;
    int count = 0;
    int split = 0;
    int page = 0;
    {
        std::lock_guard h(handLock_);
        if (!layoutHanded_) return;
        layoutHanded_ = false;
        count = handedChannelCount_;
        split = handedSplitMode_;
        page = handedPage_;
        style = handedStyle_;
    }
    ApplyLayout(count, split, page);
    ApplyLabelStyle(style);
}

namespace {
Rgb FromColourRef(std::uint32_t colour) {
    return Rgb{static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
               static_cast<std::uint8_t>(colour)};
}
}  // namespace

// Does not test Feeding, unlike the other Capture calls, so settings changed while nothing records
// are waiting when Start applies them. A newer call overwrites one not yet applied.
void DisplayRecorder::CaptureLayout(const VideoWindow& window) {
    const SplitState split = window.GetSplit();
    const OsdSettings osd = window.GetOsd();
    std::lock_guard h(handLock_);
    layoutHanded_ = true;
    handedChannelCount_ = window.GetChannelCount();
    handedSplitMode_ = split.mode;
    handedPage_ = split.page;
    CaptureLabelStyle& style = handedStyle_;
    style.showTime = osd.showTime;
    style.timeFormat = osd.timeFormat;
    style.textColour = FromColourRef(osd.textColour);
    style.outlineColour = FromColourRef(osd.outlineColour);
    style.fontHeight = osd.fontHeight;
    style.fontWidth = osd.fontWidth;
    style.fontWeight = osd.fontWeight;
    style.italic = osd.fontItalic;
    style.face = osd.fontFace;
}

// Fills in size, stamp and hasPicture even when it copies nothing, because a repaint still draws
// the label of a pane without usable bytes. The size check must precede memcpy, as the buffers
// have the fixed length kStoredPictureBytes.
bool DisplayRecorder::CopyPicture(const VideoWindow& window, int channel, HandedPicture& to) {
    const std::uint8_t* picture = window.GetPicture(channel);
    to.width = window.GetPictureWidth(channel);
    to.height = window.GetPictureHeight(channel);
    to.stamp = window.GetStamp(channel);
    to.hasPicture = window.HasPicture(channel);
    to.copied = false;
    if (!to.hasPicture || !to.bytes || !picture || !IsPresentableSize(to.width, to.height)) return false;
    std::memcpy(to.bytes.get(), picture, PictureBytes(to.width, to.height));
    to.copied = true;
    return true;
}

void DisplayRecorder::CapturePicture(const VideoWindow& window, int channel) {
    if (!Feeding()) return;
    std::lock_guard h(handLock_);
    if (!CopyPicture(window, channel, incoming_)) return;
    handedChannel_ = channel;
    // Lets CaptureCommit give the picture only to the thread that handed it over.
    handedBy_ = std::this_thread::get_id();
    pictureHanded_ = true;
    // A repaint still waiting is older than this picture and has to be composed first, or it would
    // paint over the new picture with an earlier one.
    repaintBeforePicture_ = repaintHanded_;
}

void DisplayRecorder::CaptureRepaint(const VideoWindow& window, bool clearing) {
    if (!Feeding()) return;
    std::lock_guard h(handLock_);
    const int count = std::min(window.GetChannelCount(), kMaxChannels);
    for (int i = 0; i < count; ++i) {
        HandedPicture& pane = repaintPanes_[static_cast<std::size_t>(i)];
        if (!window.IsVisible(i)) {
            pane.hasPicture = false;
            pane.copied = false;
            continue;
        }
        // Kept for later repaints: a buffer per channel that was ever shown, not one per repaint.
        if (!pane.bytes) pane.bytes.reset(new (std::nothrow) std::uint8_t[kStoredPictureBytes]);
        CopyPicture(window, i, pane);
    }
    repaintCount_ = count;
    // A clearing repaint that is replaced before it was composed passes its clearing on; otherwise
    // captureMask_ would keep channels whose pictures were forgotten.
    repaintClearing_ = (repaintHanded_ && repaintClearing_) || clearing;
    repaintHanded_ = true;
    // A newer repaint replaces one not yet composed and comes after a picture handed before it.
    repaintBeforePicture_ = !pictureHanded_;
}

void DisplayRecorder::ComposeHandedRepaint() {
    std::array<StoredPane, kMaxChannels> panes{};
    for (int i = 0; i < repaintCount_; ++i) {
        const HandedPicture& p = repaintPanes_[static_cast<std::size_t>(i)];
        panes[static_cast<std::size_t>(i)] = {p.copied ? p.bytes.get() : nullptr, p.width, p.height, p.stamp,
                                              p.hasPicture};
    }
    // The panes only point into repaintPanes_, so handLock_ must stay held until this returns.
    ComposeRepaint(panes.data(), repaintCount_, repaintClearing_);
    repaintHanded_ = false;
    repaintClearing_ = false;
}

void DisplayRecorder::CaptureCommit() {
    if (!Feeding()) return;
    const auto self = std::this_thread::get_id();
    bool ownPicture = false;
    {
        // This short lock is released before lock_ is taken. Other paths take handLock_ while
        // holding lock_, so nesting the two the other way round could deadlock.
        std::lock_guard h(handLock_);
        ownPicture = pictureHanded_ && handedBy_ == self;
    }
    // The presenting thread composes and writes its picture. Any other thread
    // (the user interface repainting) composes the repaint only when the
    // composition is free; otherwise it stays handed over for the presenting
    // thread, which takes it before its next picture.
    std::unique_lock g(lock_, std::defer_lock);
    if (ownPicture) g.lock();
    else if (!g.try_lock()) return;
    // Has to run before handLock_ is taken below, since it locks that non-recursive mutex itself.
    ApplyHandedLayout();
    int channel = -1;
    {
        std::lock_guard h(handLock_);
        if (repaintHanded_ && repaintBeforePicture_) ComposeHandedRepaint();
        if (pictureHanded_ && handedBy_ == self) {
            pictureHanded_ = false;
            channel = handedChannel_;
            // Exchanges the buffers without copying, so the window can fill incoming_ again while
            // this thread works on composing_.
            std::swap(incoming_, composing_);
        }
    }
    // The window lock and the hand-over are free from here on: this may wait for the disk.
    if (channel >= 0) {
        ComposePicture(channel, composing_.stamp, composing_.bytes.get(), composing_.width, composing_.height);
    }
    std::lock_guard h(handLock_);
    // A repaint that came after the picture is drawn over it now. If another picture has been
    // handed over meanwhile, the repaint is left for a later commit.
    if (repaintHanded_ && !pictureHanded_) ComposeHandedRepaint();
}

void DisplayRecorder::ForgetHandedOver() {
    std::lock_guard h(handLock_);
    pictureHanded_ = false;
    repaintHanded_ = false;
    repaintClearing_ = false;
}

bool DisplayRecorder::HasCaptureBuffer() const {
    std::lock_guard g(lock_);
    return !captureBuffer_.empty();
}

std::uint32_t DisplayRecorder::CaptureMask() const {
    std::lock_guard g(lock_);
    return captureMask_;
}

std::string DisplayRecorder::LastError() const {
    std::lock_guard e(errorLock_);
    return error_;
}

void DisplayRecorder::NoteFailure(int result) {
    // Only a refused write is a failure of the file: the other codes say that
    // the writer is being closed or not open, which Stop does on purpose.
    if (result != kAviWriteRefused) return;
    std::lock_guard e(errorLock_);
    // Later failures do not replace the first reason. The text is stored before failed_ is set, so
    // a thread that sees the flag also finds the reason.
    if (failed_.load(std::memory_order_relaxed)) return;
    const std::string reason = writer_.LastError();
    error_ = reason.empty() ? "the AVI file refused a write" : reason;
    failed_.store(true, std::memory_order_release);
}

bool DisplayRecorder::WriteFrame(const std::uint8_t* frame) {
    if (failed_.load(std::memory_order_acquire)) return false;
    if (HandToEncoder(false, frame, static_cast<std::size_t>(frameWidth_) * frameHeight_ * 3)) return true;
    const int result = writer_.WriteVideoFrame(frame, true);
    NoteFailure(result);
    return result == kAviOk;
}

void DisplayRecorder::WriteAudio(const std::uint8_t* data, std::uint32_t bytes) {
    if (failed_.load(std::memory_order_acquire)) return;
    // Null data bypasses the hand-over, which would copy from it, and goes to the writer as it is.
    if (data && HandToEncoder(true, data, bytes)) return;
    NoteFailure(writer_.WriteAudio(data, bytes));
}

bool DisplayRecorder::HandToEncoder(bool audio, const std::uint8_t* data, std::size_t bytes) {
    // Held through the whole hand-over, so frames and audio from different threads enter the ring
    // one at a time. For an oversized item it also keeps others from publishing between the drain
    // and the direct write.
    std::lock_guard p(produceLock_);
    if (!encoding_) return false;
    if (bytes > encodeRing_.Capacity()) {
        // Too big for a slot: written here, after what waits, so the order holds.
        encodeRing_.WaitDrained();
        if (!failed_.load(std::memory_order_acquire)) {
            NoteFailure(audio ? writer_.WriteAudio(data, static_cast<std::uint32_t>(bytes))
                              : writer_.WriteVideoFrame(data, true));
        }
        return true;
    }
    auto* slot = encodeRing_.Acquire();
    // Without a slot the item is dropped, yet the result is true, so that the caller does not
    // write it beside the encoder thread.
    if (!slot) return true;
    slot->header.audio = audio;
    std::memcpy(slot->bytes, data, bytes);
    slot->length = bytes;
    encodeRing_.Publish();
    return true;
}

void DisplayRecorder::EncoderBody() {
    while (auto* slot = encodeRing_.Take()) {
        // After the first failure nothing more is written.
        if (!failed_.load(std::memory_order_acquire)) {
            NoteFailure(slot->header.audio
                            ? writer_.WriteAudio(slot->bytes, static_cast<std::uint32_t>(slot->length))
                            : writer_.WriteVideoFrame(slot->bytes, true));
        }
        // Slots are given back after a failure too, so the ring keeps emptying and producers are
        // not left waiting for one.
        encodeRing_.GiveBack();
    }
}

void DisplayRecorder::StartEncoder() {
    // An earlier thread is joined first, because assigning to encoder_ while it is joinable would
    // end the program.
    EndEncoder();
    if (!useEncodingThread_.load(std::memory_order_relaxed) || !writer_.Compresses()) return;
    if (encodeRing_.Count() == 0 && !encodeRing_.Allocate(kEncodeSlots, kCaptureBufferBytes)) return;
    encodeRing_.Reset();
    try {
        encoder_ = std::thread([this] { EncoderBody(); });
    } catch (const std::system_error&) {
        return;  // no thread to spare: the feeding threads write
    }
    std::lock_guard p(produceLock_);
    // Set only once the thread exists; otherwise items would go into a ring that nobody empties.
    encoding_ = true;
}

// Repeated calls do no harm: the next one finds encoding_ false and nothing to join. The lock is
// released before the join, so feeders need not wait for it while the last items are written.
void DisplayRecorder::EndEncoder() {
    {
        std::lock_guard p(produceLock_);
        if (encoding_) encodeRing_.Finish();
        encoding_ = false;
    }
    if (encoder_.joinable()) encoder_.join();
}

int DisplayRecorder::Start(const std::string& path, int pictureWidth, int pictureHeight, int framesPerSecond) {
    if (IsRecording()) return kAviOk;
    const DibHeader header = RecordingFrameHeader(pictureWidth, pictureHeight);
    // A 720 x 288 picture gives a 720 x 576 frame and just fills the buffer; 720 x 290 is refused.
    if (pictureWidth <= 0 || pictureHeight <= 0 ||
        static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) * 3 > kCaptureBufferBytes) {
        return kAviBadSize;
    }
    const int result = writer_.Open(path, 24, header.width, header.height, &header, framesPerSecond);
    if (result != kAviOk) return result;
    StartEncoder();
    {
        std::lock_guard g(lock_);
        ApplyHandedLayout();
        if (captureBuffer_.empty()) captureBuffer_.resize(kCaptureBufferBytes);
        if (frame_.empty()) frame_.resize(kCaptureBufferBytes);
        if (!composing_.bytes) composing_.bytes = std::make_unique<std::uint8_t[]>(kStoredPictureBytes);
        // A second recording reuses the buffers, so they are blacked out to keep the previous
        // pictures from its frames.
        std::fill(captureBuffer_.begin(), captureBuffer_.end(), 0);
        std::fill(frame_.begin(), frame_.end(), 0);
        frameWidth_ = header.width;
        frameHeight_ = header.height;
        captureMask_ = 0;
        // Repeats the layout, since ApplyHandedLayout above still saw the previous frame size, or
        // none.
        LayoutPanes(channelCount_, splitMode_, page_, frameWidth_, frameHeight_, rects_.data(), visible_.data());
        std::lock_guard h(handLock_);
        if (!incoming_.bytes) incoming_.bytes = std::make_unique<std::uint8_t[]>(kStoredPictureBytes);
        pictureHanded_ = false;
        repaintHanded_ = false;
        repaintClearing_ = false;
    }
    {
        std::lock_guard e(errorLock_);
        error_.clear();
        failed_.store(false, std::memory_order_release);
    }
    // The last step: once this reads true, feeding threads use the buffers and sizes prepared
    // above.
    recording_.store(true, std::memory_order_release);
    return kAviOk;
}

int DisplayRecorder::Stop() {
    // Cleared first, so that new feeding calls return at once while the encoder thread writes out
    // what still waits.
    recording_.store(false, std::memory_order_release);
    captureMode_.store(kCaptureEveryPicture, std::memory_order_relaxed);
    // What was handed over goes into the file before it is closed.
    EndEncoder();
    const int result = writer_.Close();
    ForgetHandedOver();
    NoteFailure(result);
    return result;
}

// Stretches the picture into rect, repeating or dropping whole rows and columns.
void DisplayRecorder::DrawPicture(const PaneRect& rect, const std::uint8_t* picture, int w, int h) {
    // Clips to the frame, while the scaling below keeps the pane's own edges, so a pane partly
    // outside shows the matching part of its picture, not a squeezed one.
    const int left = std::max(rect.left, 0);
    const int right = std::min(rect.right, frameWidth_);
    const int top = std::max(rect.top, 0);
    const int bottom = std::min(rect.bottom, frameHeight_);
    const int rw = rect.Width();
    const int rh = rect.Height();
    if (right <= left || bottom <= top || rw <= 0 || rh <= 0) return;
    ConvertToDib24(rgb_.data(), picture, w, h);
    // Worked out once, as it is the same for each row. In a pane 320 wide that starts at 320, a
    // 640-wide picture gives x 325 the source column (325 - 320) * 640 / 320 = 10.
    for (int x = left; x < right; ++x) columnMap_[x] = static_cast<int>(static_cast<long long>(x - rect.left) * w / rw);
    const std::size_t srcStride = static_cast<std::size_t>(w) * 3;
    const std::size_t dstStride = static_cast<std::size_t>(frameWidth_) * 3;
    for (int y = top; y < bottom; ++y) {
        const int sy = static_cast<int>(static_cast<long long>(y - rect.top) * h / rh);
        // Both images are stored bottom row first, so rows count from the end: with h 272, sy 0 is
        // stored row 271.
        const std::uint8_t* src = rgb_.data() + static_cast<std::size_t>(h - 1 - sy) * srcStride;
        std::uint8_t* dst = frame_.data() + static_cast<std::size_t>(frameHeight_ - 1 - y) * dstStride;
        for (int x = left; x < right; ++x) {
            const std::uint8_t* s = src + static_cast<std::size_t>(columnMap_[x]) * 3;
            std::uint8_t* d = dst + static_cast<std::size_t>(x) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

void DisplayRecorder::DrawLabel(int channel, const PaneRect& rect, const DateTime& stamp, bool hasPicture) {
    if (!fontReady_) {
        painter_.SetFont(style_.face, style_.fontHeight, style_.fontWeight, style_.italic);
        fontReady_ = true;
    }
    const std::string_view text =
        FormatCaptureLabel(channel, stamp, hasPicture, style_.showTime, style_.timeFormat, labelText_);
    DrawOutlinedText(painter_, Dib24View{frame_.data(), frameWidth_, frameHeight_}, text, rect.left + 4,
                     rect.top + 2, style_.textColour, style_.outlineColour);
}

void DisplayRecorder::ComposePicture(int channel, const DateTime& stamp, const std::uint8_t* picture, int w, int h) {
    if (!picture || channel < 0 || channel >= channelCount_ || !IsPresentableSize(w, h) || !visible_[channel]) return;
    // When channels 0, 1 and 0 arrive in turn, the first two bring the mask to 3; the third writes
    // the frame, clears the mask and leaves it at 1. Panes are not blanked in between, so a slower
    // channel keeps its last picture in the following frames.
    if ((captureMask_ >> channel) & 1u) {
        // The channel is already in this frame: the frame is complete.
        std::memcpy(captureBuffer_.data(), frame_.data(), static_cast<std::size_t>(frameWidth_) * frameHeight_ * 3);
        WriteFrame(captureBuffer_.data());
        captureMask_ = 0;
    }
    DrawPicture(rects_[channel], picture, w, h);
    DrawLabel(channel, rects_[channel], stamp, true);
    captureMask_ |= 1u << channel;
}

void DisplayRecorder::ComposeRepaint(const StoredPane* panes, int count, bool clearing) {
    // Without clearing the mask survives, so a channel drawn before the repaint still completes
    // the frame with its next picture.
    if (clearing) captureMask_ = 0;
    std::fill(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(frameWidth_) * frameHeight_ * 3, 0);
    const int n = std::min(count, channelCount_);
    for (int i = 0; i < n; ++i) {
        if (!visible_[i]) continue;
        const StoredPane& p = panes[i];
        const bool drawn = p.hasPicture && p.picture && IsPresentableSize(p.width, p.height);
        if (drawn) DrawPicture(rects_[i], p.picture, p.width, p.height);
        // Comes after the picture, which would otherwise cover it. A visible pane without a
        // picture gets the channel prefix alone.
        DrawLabel(i, rects_[i], p.stamp, p.hasPicture);
    }
}

void DisplayRecorder::PresentPicture(int channel, const DateTime& stamp, const std::uint8_t* picture, int w, int h) {
    if (!Feeding() || !picture) return;
    std::lock_guard g(lock_);
    ApplyHandedLayout();
    ComposePicture(channel, stamp, picture, w, h);
}

void DisplayRecorder::Repaint(const StoredPane* panes, int count, bool clearing) {
    if (!Feeding() || !panes) return;
    std::lock_guard g(lock_);
    ApplyHandedLayout();
    ComposeRepaint(panes, count, clearing);
}

void DisplayRecorder::WritePlayerAudio(const std::uint8_t* data, std::uint32_t bytes, int audioChannel,
                                       int videoFormatIndex) {
    if (!Feeding()) return;
    if (videoFormatIndex == KS_ROOK && audioChannel != 0) return;
    WriteAudio(data, bytes);
}

// Converts a live picture into the capture buffer; a picture whose doubled
// size differs from the file's frame is left out (the file keeps its size).
bool DisplayRecorder::ConvertLive(const std::uint8_t* picture, int w, int h) {
    if (!picture || w <= 0 || h <= 0 || w != frameWidth_ || 2 * h != frameHeight_) return false;
    ConvertToDib24Doubled(captureBuffer_.data(), picture, w, h);
    return true;
}

void DisplayRecorder::WriteCaptureBuffer() { WriteFrame(captureBuffer_.data()); }

void DisplayRecorder::LivePicture(const std::uint8_t* picture, int w, int h) {
    if (!Feeding() || GetCaptureMode() != kCaptureEveryPicture) return;
    std::lock_guard g(lock_);
    // Converting and writing share one hold of lock_, so no other feeder can change the buffer in
    // between.
    if (ConvertLive(picture, w, h)) WriteCaptureBuffer();
}

void DisplayRecorder::Snapshot(const std::uint8_t* picture, int w, int h) {
    if (!Feeding() || GetCaptureMode() != kCaptureLowSpeed) return;
    std::lock_guard g(lock_);
    // Only refreshes the capture buffer, which reaches the file with the next LiveAudio. A picture
    // that does not fit leaves the previous one in place.
    ConvertLive(picture, w, h);
}

void DisplayRecorder::LiveAudio(const std::uint8_t* data, std::uint32_t bytes) {
    if (!Feeding()) return;
    WriteAudio(data, bytes);
    std::lock_guard g(lock_);
    // Writes whatever the buffer holds: black from Start until a first picture, or the same
    // picture again when none came since the last packet.
    WriteCaptureBuffer();
}

}  // namespace kestrel
