/*
 * Shows the core window's channel pictures in a Qt widget, painted in software or through an
 * embedded GL window, and saves stills of them. The core reports changes to Surface, which records
 * them as dirty bits and flags and wakes the GUI thread through Post; FlushPending then picks the
 * drawing path and asks for the repaint that paintEvent carries out. Mouse events go first to the
 * region drag and otherwise on to the core window. The drawing flags are shared with the threads
 * that present pictures, so they are read and changed under the core window's recursive lock,
 * while the wake-up flag and the counters are atomics.
 */
#include "gui/qt/video_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPen>
#include <QPaintEvent>
#include <QScreen>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include "decode/colour.h"
#include "export/digest.h"
#include "gui/qt/bmp_file.h"
#include "gui/qt/gl_view.h"
#include "gui/qt/surface_rules.h"
#include "gui/qt/widget_surface.h"

namespace kestrel::gui {

namespace {
// Every staging buffer holds the largest picture in the widest layout (4 bytes a pixel).
constexpr std::size_t kStagingBytes = 640 * 272 * 4;

// Takes 0xRRGGBB and ignores the top byte: 0xFFC430 becomes red 255, green 196, blue 48.
QColor ColourOf(std::uint32_t rgb) {
    return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF));
}

// Built from the size because QRect's own right and bottom are inclusive: a pane at 0 that is 320
// wide has right() 319.
QRect ToQRect(const PaneRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

// Used for moves only; presses and releases reach the core through separate calls. Buttons held
// together are combined, so left plus right sets both flags.
int KeyFlagsOf(Qt::MouseButtons buttons) {
    int flags = 0;
    if (buttons & Qt::LeftButton) flags |= kMouseFlagLeft;
    if (buttons & Qt::RightButton) flags |= kMouseFlagRight;
    if (buttons & ~(Qt::LeftButton | Qt::RightButton)) flags |= 4;  // any other button: not a plain state
    return flags;
}
}  // namespace

// --- Surface ---

VideoWidget::Surface::Surface(VideoWidget& ownerWidget) : owner(ownerWidget), window(ownerWidget.window_) {
    // Written whole before it is read (EnsureStaged), so never zero-filled: the
    // software path leaves these pages untouched.
    for (auto& buffer : staged_) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kStagingBytes);
    // The default presenter blocks in a nested event loop until the box is closed. Holding a
    // reference is sound because the widget owns this surface.
    presenter = [&ownerWidget](const QString& title, const QString& text) {
        QMessageBox::warning(&ownerWidget, title, text, QMessageBox::Ok);
    };
    // An eventfd is a kernel counter: writes add to it and one read empties it, so several
    // wake-ups collapse into one. Non-blocking mode keeps the GUI thread from stalling on an empty
    // counter. If creation fails, Post uses queued calls instead.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
        QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, &ownerWidget, [this] {
            std::uint64_t count = 0;
            // The notifier fires as long as the descriptor is readable, so the counter has to be
            // emptied here or this slot would run again and again.
            if (::read(wakeFd_, &count, sizeof count) < 0) count = 0;  // nothing to read: a repaint anyway
            owner.FlushPending();
        });
    }
}

VideoWidget::Surface::~Surface() {
    // The notifier goes before the descriptor is closed; otherwise it would go on watching a
    // number that the system may hand to another file.
    wakeNotifier_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Makes sure the channel's staging buffer holds the current picture converted for this code. Code
// and size together are the cache key, and PictureStored resets the code when a new picture
// arrives. False means that there is no picture or no conversion for the code.
bool VideoWidget::Surface::EnsureStaged(int channel, int code) {
    if (!window.HasPicture(channel)) return false;
    const auto i = static_cast<std::size_t>(channel);
    const int w = window.GetPictureWidth(channel);
    const int h = window.GetPictureHeight(channel);
    if (stagedCode_[i] == code && stagedWidth_[i] == w && stagedHeight_[i] == h) return true;
    const std::uint8_t* picture = window.GetPicture(channel);
    if (!picture) return false;
    const ColourConversion convert = ConversionForCode(code);
    if (!convert) return false;
    convert(staged_[i].get(), picture, w, h);
    // The key is written only after the conversion has run, so a failed attempt leaves the old key
    // and the next call tries again.
    stagedCode_[i] = code;
    stagedWidth_[i] = w;
    stagedHeight_[i] = h;
    return true;
}

// Returns the channel's map from pane column to picture column, rebuilt only when either width
// changes. With a 640-wide picture in a 320-wide pane, column 1 takes pixel 2 and column 319 takes
// pixel 638. The pointer is good until the next rebuild for the same channel. A pane width of 0
// runs no iteration and so never divides.
const std::uint32_t* VideoWidget::Surface::ColumnsFor(int channel, int w, int paneWidth) {
    Columns& c = columns_[static_cast<std::size_t>(channel)];
    if (c.sourceWidth != w || c.paneWidth != paneWidth) {
        // Colour-on-colour stretching: each pane pixel takes the picture pixel it falls on.
        c.columns.resize(static_cast<std::size_t>(paneWidth));
        for (int x = 0; x < paneWidth; ++x) {
            c.columns[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x * w / paneWidth);
        }
        c.sourceWidth = w;
        c.paneWidth = paneWidth;
    }
    return c.columns.data();
}

// Writes the given part of the stretched pane as 32-bit pixels. The part is in pane coordinates,
// and first points at the pixel for its top left corner, not at the corner of the pane. The
// channel must have a stored picture; paintEvent checks that before it draws.
void VideoWidget::Surface::StretchInto(std::uint8_t* first, std::ptrdiff_t stride, int channel, QSize pane,
                                       QRect part) {
    // Only the sampled pixels are converted, straight from the stored picture:
    // the same pixels as its whole bitmap stretched.
    const std::uint8_t* picture = window.GetPicture(channel);
    const int w = window.GetPictureWidth(channel);
    const int h = window.GetPictureHeight(channel);
    // Moved on by part.left(), so that entry 0 belongs to the first pixel written and a partial
    // repaint samples the same pixels as a full one.
    const std::uint32_t* columns = ColumnsFor(channel, w, pane.width()) + part.left();
    const ConvertSampledRowFn convert = ActiveColourVariant().convertSampledRow;
    const std::size_t rowBytes = static_cast<std::size_t>(part.width()) * 4;
    int previous = -1;
    for (int y = part.top(); y <= part.bottom(); ++y) {
        // With 224 picture rows in a pane 448 high, pane rows 0 and 1 both give picture row 0, and
        // the second is copied from the first.
        const int sy = y * h / pane.height();
        std::uint8_t* out = first + (y - part.top()) * stride;
        // As previous starts at -1 and sy is never negative, the first row is always converted;
        // the copy therefore never reads above the part.
        if (sy == previous) {
            std::memcpy(out, out - stride, rowBytes);  // a picture row that fills two pane rows
        } else {
            convert(reinterpret_cast<std::uint32_t*>(out), picture, w, h, sy, columns, part.width());
        }
        previous = sy;
    }
}

void VideoWidget::Surface::DrawBitmap(QPainter& p, int channel, const QRect& target) {
    // Straight into the window's backing store when the painter draws into a
    // 32-bit image unscaled: the picture is sampled once, into the pixels the
    // screen receives, within the area this paint may change.
    QPaintEngine* engine = p.paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const QTransform& transform = p.deviceTransform();
    // Writing pixels directly bypasses the painter, so this path is taken only when the painter
    // would do no more than shift them: any scaling, or a clip set on the painter, goes to the
    // slower path below.
    if (device && device->devType() == QInternal::Image && transform.type() <= QTransform::TxTranslate &&
        !p.hasClipping()) {
        const auto* image = static_cast<const QImage*>(device);
        const QImage::Format format = image->format();
        // StretchInto writes four bytes a pixel, so other image formats cannot be written this
        // way.
        if ((format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
             format == QImage::Format_ARGB32_Premultiplied) &&
            image->devicePixelRatio() == 1.0) {
            // The translation takes the pane from widget coordinates to those of the image; the
            // pane may reach beyond the image, which is why area is cut to it.
            const QRect pane = target.translated(qRound(transform.dx()), qRound(transform.dy()));
            const QRect area = pane & image->rect();
            // The image is the painter's own target: written where it writes, never detached.
            auto* pixels = const_cast<std::uint8_t*>(image->constBits());
            const std::ptrdiff_t stride = image->bytesPerLine();
            const auto drawPart = [&](const QRect& r) {
                // The part is cut in image coordinates and then moved back into pane coordinates
                // for sampling. For a pane starting at 320 and a clip starting at 330, writing
                // begins at image column 330 with pane column 10.
                const QRect part = r & area;
                if (part.isEmpty()) return;
                StretchInto(pixels + part.top() * stride + part.left() * 4, stride, channel, pane.size(),
                            part.translated(-pane.topLeft()));
            };
            const QRegion clip = engine->systemClip();
            // An empty system clip stands for no clip at all, not for nothing to paint. Otherwise
            // only its rectangles may be touched, since the pixels around them are not part of
            // this paint.
            if (clip.isEmpty()) {
                drawPart(area);
            } else {
                for (const QRect& r : clip) drawPart(r);
            }
            return;
        }
    }
    // Any other target (a grab into a pixmap, a scaled screen): the same samples through an image.
    if (scratch_.width() < target.width() || scratch_.height() < target.height()) {
        scratch_ = QImage(target.size(), QImage::Format_RGB32);
    }
    StretchInto(scratch_.bits(), scratch_.bytesPerLine(), channel, target.size(),
                QRect(QPoint(0, 0), target.size()));
    p.drawImage(target.topLeft(), scratch_, QRect(QPoint(0, 0), target.size()));
}

// Marks the channel for repainting. Pictures that arrive for the same channel before the next
// flush share one bit, so picturesShown can run ahead of paints.
void VideoWidget::Surface::PictureStored(VideoWindow&, int channel, bool visible) {
    const auto i = static_cast<std::size_t>(channel);
    stagedCode_[i] = 0;  // the stored picture is newer than the staged one
    if (!visible) return;
    picturesShown.fetch_add(1, std::memory_order_relaxed);
    // The software path converts at paint time, only the pixels it samples.
    if (accelerated && !stretchesStored) EnsureStaged(channel, displayCode);
    // One bit per channel: channel 3 sets 0x8. The bit has to be set before Post, because the
    // flush may start as soon as it is woken.
    dirty |= 1u << channel;
    Post();
}

void VideoWidget::Surface::RepaintAll(VideoWindow&, bool clearingNow) {
    full = true;
    // A later call with false does not withdraw an earlier request to clear; the flag stays up
    // until it is consumed.
    if (clearingNow) clearing = true;
    Post();
}

// Switching on only asks for a setup and leaves accelerated alone. Switching off takes effect at
// once, and the next flush hides the GL window and releases its surfaces.
void VideoWidget::Surface::UseDDrawChanged(VideoWindow&, bool on) {
    wantAccelerated = on;
    if (on) {
        setupPending = true;
    } else {
        accelerated = false;
        setupPending = false;
    }
    full = true;
    Post();
}

// Wakes the GUI thread at most once per flush: the first caller finds posted false and sends the
// wake-up, later ones return until FlushPending clears it.
void VideoWidget::Surface::Post() {
    if (posted.exchange(true, std::memory_order_acq_rel)) return;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Only a complete 8-byte write counts as sent. Otherwise the queued call below has to do
        // the job, because posted is already true and no later Post would try again.
        if (::write(wakeFd_, &one, sizeof one) == sizeof one) return;
    }
    QMetaObject::invokeMethod(&owner, &VideoWidget::FlushPending, Qt::QueuedConnection);
}

void VideoWidget::Surface::ShowMessage(const QString& title, const QString& text) {
    if (presenter) presenter(title, text);
}

// Drops to software drawing without touching wantAccelerated. With both flags down FlushPending no
// longer chooses GL, and that lasts until UseDDrawChanged switches it on again and raises
// setupPending.
void VideoWidget::Surface::FallBack() {
    accelerated = false;
    setupPending = false;
    full = true;
    Post();
}

DisplayFormat VideoWidget::Surface::CurrentDisplayFormat(int redBits, int greenBits, int blueBits) const {
    if (formatOverride) return *formatOverride;
    const QScreen* screen = owner.screen();
    // Without a screen a depth of 32 is assumed, which keeps the layout from being taken for a
    // palette one.
    return DisplayFormatFor(redBits, greenBits, blueBits, screen ? screen->depth() : 32);
}

// Reloads the label settings when the core's generation number has moved; otherwise it costs one
// comparison, so it can be called for every label.
void VideoWidget::Surface::RefreshOsd() {
    const std::uint32_t generation = window.GetOsdGeneration();
    if (generation == osdGeneration_) return;
    osdGeneration_ = generation;
    osd_ = window.GetOsd();
    // The font's cell (ascent plus descent) is the asked height, as the label font is specified.
    font_ = QFont(QString::fromStdString(osd_.fontFace));
    const int height = std::max(1, osd_.fontHeight);
    font_.setPixelSize(height);
    font_.setWeight(static_cast<QFont::Weight>(std::clamp(osd_.fontWeight, 1, 1000)));
    font_.setItalic(osd_.fontItalic);
    const int natural = QFontMetrics(font_).height();
    // Scales the pixel size by asked over measured height, rounded to the nearest. If 16 is asked
    // and the cell measures 19, (256 + 9) / 19 gives 13.
    if (natural > 0 && natural != height) font_.setPixelSize(std::max(1, (height * height + natural / 2) / natural));
    const QFontMetrics metrics(font_);
    fontAscent_ = metrics.ascent();
    fontHeight_ = metrics.height();
    ++labelGeneration_;
    // The cached images were drawn with the old font and colours, so none may be reused even if
    // its text stays the same.
    for (auto& label : labels_) label.valid = false;
}

bool VideoWidget::Surface::LabelsEnabled() {
    RefreshOsd();
    return osd_.enabled;
}

// Returns the channel's label image through two levels of cache: first the stamp, then the
// formatted text. Drawing happens only if both differ or the settings have changed. The reference
// points into the cache, so a later call for the same channel can change what it shows.
const VideoWidget::Surface::Label& VideoWidget::Surface::LabelFor(int channel) {
    RefreshOsd();
    Label& label = labels_[static_cast<std::size_t>(channel)];
    DateTime stamp = window.GetStamp(channel);
    // Milliseconds are cleared in the local copy so that all pictures of one second compare equal
    // below.
    stamp.millisecond = 0;
    const bool hasPicture = window.HasPicture(channel);
    // Formatting the time costs a time-zone lookup: most pictures keep the second of the one before.
    if (label.valid && label.hasPicture == hasPicture && std::memcmp(&label.stamp, &stamp, sizeof stamp) == 0) {
        return label;
    }
    label.stamp = stamp;
    label.hasPicture = hasPicture;
    LabelBuffer text;
    const std::string_view now =
        FormatCaptureLabel(channel, stamp, hasPicture, osd_.showTime, osd_.timeFormat, text);
    // A new stamp can still give the same text, for example with a format that shows no seconds.
    // The stamp is already stored at this point, so the next call stops at the first test. An
    // invalid label skips this and is always redrawn.
    if (label.valid && now.size() == label.length && std::equal(now.begin(), now.end(), label.text.begin())) {
        return label;
    }
    std::copy(now.begin(), now.end(), label.text.begin());
    label.length = now.size();
    label.valid = true;
    const QString qtext = QString::fromUtf8(now.data(), static_cast<qsizetype>(now.size()));
    const QFontMetrics metrics(font_);
    label.width = metrics.horizontalAdvance(qtext) + 2 * kLabelMargin + fontHeight_ / 4;  // room for overhangs
    label.height = fontHeight_ + 2 * kLabelMargin;
    // The image only grows when it has to, so that a slightly longer text does not allocate again.
    // Users must draw just its label.width by label.height part.
    if (label.image.width() < label.width || label.image.height() < label.height) {
        label.image = QImage(std::max(label.width, 256), label.height, QImage::Format_ARGB32_Premultiplied);
    }
    // The whole image is wiped, including what a longer text before this one left at its right
    // end.
    label.image.fill(Qt::transparent);
    {
        // The braces end the painter before the image is handed out.
        QPainter p(&label.image);
        p.setFont(font_);
        const QColor outline = ColourOf(osd_.outlineColour);
        const QColor textColour = ColourOf(osd_.textColour);
        const int baseline = kLabelMargin + fontAscent_;
        static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                               {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
        p.setPen(outline);
        // The outline is the same text drawn eight times, one pixel off in every direction; the
        // text itself has to come last to cover the middle.
        for (const auto& o : kOffsets) p.drawText(QPoint(kLabelMargin + o[0], baseline + o[1]), qtext);
        p.setPen(textColour);
        p.drawText(QPoint(kLabelMargin, baseline), qtext);
    }
    // The counter is shared by all channels and goes up with each redraw, so two redrawn images do
    // not carry the same number.
    label.generation = ++labelGeneration_;
    return label;
}

// --- VideoWidget ---

VideoWidget::VideoWidget(kestrel::VideoWindow& window, QWidget* parent)
    : QWidget(parent), window_(window), surface_(std::make_unique<Surface>(*this)) {
    // Qt no longer erases the background, so paintEvent has to cover every pixel of the region
    // itself, including empty slots and panes without a picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt reports moves only while a button is held.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    // SetSurface makes the surface reachable from other threads, so its flags are filled in first
    // and the lock is held throughout.
    std::lock_guard lock(window_.Lock());
    surface_->wantAccelerated = window_.GetUseDDraw();
    surface_->setupPending = surface_->wantAccelerated;
    surface_->full = true;
    window_.SetSurface(surface_.get());
    // The core calls this on the GUI thread; the notice still goes out queued,
    // after the double-click's own handling has finished.
    window_.SetSplitToggledHandler([this] {
        QMetaObject::invokeMethod(this, &VideoWidget::splitToggled, Qt::QueuedConnection);
    });
    surface_->Post();
}

VideoWidget::~VideoWidget() {
    {
        // After this no presenting thread reaches the widget.
        std::lock_guard lock(window_.Lock());
        window_.SetSurface(nullptr);
        window_.SetSplitToggledHandler({});
        window_.Destroy();
    }
    // The GL window refers back to this widget, so it is deleted here and not left to QWidget's
    // destructor, which would delete the container as a child only after surface_ is gone. The
    // surfaces are released first, while the GL window still exists, and outside the lock, as in
    // FlushPending.
    if (surface_->gl) {
        surface_->gl->ReleaseSurfaces();
        delete surface_->glContainer;  // and the GL window it embeds
        surface_->glContainer = nullptr;
        surface_->gl = nullptr;
    }
}

bool VideoWidget::UsesAcceleratedPath() const {
    std::lock_guard lock(window_.Lock());
    return surface_->accelerated;
}

QString VideoWidget::lastError() const {
    std::lock_guard lock(window_.Lock());
    return surface_->lastError_;
}

int VideoWidget::DisplayPixelFormatCode() const {
    std::lock_guard lock(window_.Lock());
    return surface_->displayCode;
}

// Needs no lock because both counters are atomic. They are loaded one after the other, so a
// picture may arrive in between.
VideoWidget::DrawingCounts VideoWidget::Counts() const {
    return DrawingCounts{surface_->picturesShown.load(std::memory_order_relaxed),
                         surface_->paints.load(std::memory_order_relaxed)};
}

void VideoWidget::SetMessagePresenter(MessagePresenter presenter) {
    std::lock_guard lock(window_.Lock());
    surface_->presenter = std::move(presenter);
}

// Stores the override only; it is used the next time CurrentDisplayFormat is asked, and nothing is
// repainted for it.
void VideoWidget::SetDisplayFormatOverride(std::optional<DisplayFormat> format) {
    std::lock_guard lock(window_.Lock());
    surface_->formatOverride = format;
}

// Runs on the GUI thread after a Post and decides how the recorded changes reach the screen. It
// also creates the GL window on first use and hides it again once drawing is back in software.
void VideoWidget::FlushPending() {
    Surface& s = *surface_;
    // Cleared before the flags are read: a change recorded from now on posts again. If it were
    // cleared at the end, a change made in between would be left without a wake-up.
    s.posted.store(false, std::memory_order_release);
    std::unique_lock lock(window_.Lock());
    // Wanting acceleration is not enough: it must be running or waiting for its setup, so that
    // after FallBack this stays false.
    const bool glWanted = s.wantAccelerated && (s.accelerated || s.setupPending) && OpenGlAvailable();
    if (glWanted) {
        if (!s.gl) {
            s.gl = new GlView(*this);
            s.glContainer = QWidget::createWindowContainer(s.gl, this);
            s.glContainer->setFocusPolicy(Qt::NoFocus);
            s.glContainer->setGeometry(rect());
        }
        if (s.glContainer->isHidden()) s.glContainer->show();
        s.gl->update();  // at most one paint per display refresh however many pictures came
        // The dirty bits, full and clearing are left set on this path; only the software path
        // below takes them.
        return;
    }
    if (s.wantAccelerated && s.setupPending) s.setupPending = false;  // no OpenGL here: drawing stays in software
    const bool wasShown = s.gl && !s.glContainer->isHidden();
    if (s.gl && !s.wantAccelerated) {
        // Releasing runs without the lock. The flags are read only after it is taken again, so
        // changes made meanwhile are still picked up.
        lock.unlock();
        s.gl->ReleaseSurfaces();
        lock.lock();
    }
    if (wasShown) {
        s.glContainer->hide();
        // Hiding the container uncovers this widget, whose own content is out of date everywhere
        // and not just in the dirty panes.
        s.full = true;
    }
    // Copied and cleared under one lock, so that a change is either in this flush or kept for the
    // next.
    const std::uint32_t dirty = s.dirty;
    const bool full = s.full;
    s.dirty = 0;
    s.full = false;
    s.clearing = false;
    if (full) {
        update();
    } else if (dirty != 0 && (dirty & (dirty - 1)) == 0) {
        // The usual case, one new picture: painted and flushed now rather than
        // through one more trip round the event loop.
        const int i = std::countr_zero(dirty);
        // The layout may have changed since the bit was set, so the channel is checked again.
        // repaint() runs paintEvent at once, which takes the lock a second time; that works
        // because the lock is recursive.
        if (i < window_.GetChannelCount() && window_.IsVisible(i)) repaint(ToQRect(window_.GetPaneRect(i)));
    } else {
        for (int i = 0; i < window_.GetChannelCount(); ++i) {
            // update() only schedules, so Qt can merge several panes into one paint.
            if ((dirty & (1u << i)) && window_.IsVisible(i)) update(ToQRect(window_.GetPaneRect(i)));
        }
    }
    if (s.announcedAccelerated) {
        // Reset first, so that leaving the accelerated path is announced once, and the signal goes
        // out unlocked so that its receivers do not run inside the lock.
        s.announcedAccelerated = false;
        lock.unlock();
        emit drawingPathChanged(false);
    }
}

void VideoWidget::paintEvent(QPaintEvent* event) {
    std::lock_guard lock(window_.Lock());
    Surface& s = *surface_;
    if (s.accelerated && s.gl && !s.glContainer->isHidden()) return;  // the GL child covers everything
    s.paints.fetch_add(1, std::memory_order_relaxed);
    QPainter p(this);
    const int count = window_.GetChannelCount();
    const QRegion& area = event->region();
    // The area outside the panes (empty slots of a last page) shows the background.
    long long covered = 0;
    for (int i = 0; i < count; ++i) {
        if (window_.IsVisible(i)) covered += static_cast<long long>(window_.GetPaneRect(i).Width()) *
                                             window_.GetPaneRect(i).Height();
    }
    const QColor background(kBackgroundGrey, kBackgroundGrey, kBackgroundGrey);
    // Comparing areas avoids the region arithmetic when the panes fill the widget. Four panes of
    // 320x240 cover 307200 pixels, all of 640x480; three cover 230400, so the fourth slot has to
    // be filled.
    if (covered < static_cast<long long>(width()) * height()) {
        QRegion outside = area;
        for (int i = 0; i < count; ++i) {
            if (window_.IsVisible(i)) outside -= ToQRect(window_.GetPaneRect(i));
        }
        for (const QRect& r : outside) p.fillRect(r, background);
    }
    const bool labels = s.LabelsEnabled();
    for (int i = 0; i < count; ++i) {
        if (!window_.IsVisible(i)) continue;
        const PaneRect pane = window_.GetPaneRect(i);
        const QRect target = ToQRect(pane);
        // A repaint for one new picture touches one pane, so the others are skipped before any
        // sampling.
        if (!area.intersects(target)) continue;
        // Both tests are needed: DrawBitmap reads the stored picture without checking the pointer
        // again.
        if (window_.HasPicture(i) && window_.GetPicture(i)) {
            s.DrawBitmap(p, i, target);
        } else {
            p.fillRect(target, Qt::black);
        }
        if (labels) {
            const Surface::Label& label = s.LabelFor(i);
            // The margin lies inside the image, so it is subtracted here; the text then starts 4
            // pixels right of and 2 below the pane's corner whatever the margin is.
            p.drawImage(QPoint(pane.left + 4 - Surface::kLabelMargin, pane.top + 2 - Surface::kLabelMargin),
                        label.image, QRect(0, 0, label.width, label.height));
        }
    }
    // Drawn after all panes, so that pictures and labels do not cover the outlines.
    PaintRegions(p);
}

// Never returns an empty size, which lets the callers divide by it. Both of them hold the lock
// while they use it.
QSize VideoWidget::PictureSize(int channel) const {
    const int w = window_.GetPictureWidth(channel), h = window_.GetPictureHeight(channel);
    // Before the first picture: the recorder's usual size.
    return w > 0 && h > 0 ? QSize(w, h) : QSize(640, 224);
}

// Converts a rectangle from picture pixels to widget pixels, cut to the pane. A channel that is
// hidden or out of range gives an empty rectangle, which the outline drawing skips.
QRect VideoWidget::PictureRectOnPane(int channel, const QRect& r) const {
    std::lock_guard lock(window_.Lock());
    if (channel < 0 || channel >= kMaxChannels || !window_.IsVisible(channel)) return {};
    const PaneRect pane = window_.GetPaneRect(channel);
    const QSize picture = PictureSize(channel);
    const auto px = [&](int x) { return pane.left + static_cast<int>(std::lround(double(x) * pane.Width() / picture.width())); };
    const auto py = [&](int y) { return pane.top + static_cast<int>(std::lround(double(y) * pane.Height() / picture.height())); };
    // The far edges are converted as exclusive edges and then reduced by one, because a QRect made
    // of two points includes both. A 640-wide picture in a 320-wide pane at 0 turns left 100,
    // width 200 into columns 50 to 149, exactly 100 wide.
    return QRect(QPoint(px(r.left()), py(r.top())), QPoint(px(r.left() + r.width()) - 1, py(r.top() + r.height()) - 1)) &
           ToQRect(pane);
}

// The region is kept in picture pixels, so it stays on the same part of the picture when the pane
// moves or changes size. An empty optional removes it.
void VideoWidget::SetRegion(int channel, std::optional<QRect> pictureRect) {
    if (channel < 0 || channel >= kMaxChannels) return;
    regions_[static_cast<std::size_t>(channel)] = pictureRect;
    update();
}

std::optional<QRect> VideoWidget::Region(int channel) const {
    if (channel < 0 || channel >= kMaxChannels) return std::nullopt;
    return regions_[static_cast<std::size_t>(channel)];
}

void VideoWidget::PaintRegions(QPainter& p) {
    // A dark line under a bright one: the outline shows on any picture.
    const auto outline = [&p](const QRect& r, Qt::PenStyle style) {
        if (r.isEmpty()) return;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 0, 0, 160), 3));
        p.drawRect(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(QColor(255, 196, 48), 1, style));
        p.drawRect(r.adjusted(1, 1, -1, -1));
    };
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (const auto& r = regions_[static_cast<std::size_t>(ch)]) outline(PictureRectOnPane(ch, *r), Qt::SolidLine);
    }
    // The drag in progress is already in widget pixels and needs no conversion; it is cut to the
    // pane where it began.
    if (regionDragChannel_ >= 0) {
        const QRect pane = ToQRect(window_.GetPaneRect(regionDragChannel_));
        outline(QRect(regionDragFrom_, regionDragTo_).normalized() & pane, Qt::DashLine);
    }
}

// Follows a shift and left drag from press to release and returns true for each event it takes.
// Once a drag is running it takes them all, so the core window never sees a part of it.
bool VideoWidget::HandleRegionDrag(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (regionDragChannel_ < 0) {
        if (event->type() != QEvent::MouseButtonPress || event->button() != Qt::LeftButton ||
            !(event->modifiers() & Qt::ShiftModifier))
            return false;
        const int ch = ChannelAt(at);
        // A press outside the visible panes starts nothing and is left to the usual handling.
        if (ch < 0) return false;
        regionDragChannel_ = ch;
        // Both ends start at the press point, so the end of an earlier drag cannot show up before
        // the first move.
        regionDragFrom_ = regionDragTo_ = at;
        update();
        return true;
    }
    if (event->type() == QEvent::MouseMove) {
        regionDragTo_ = at;
        update();
        return true;
    }
    // Other buttons are swallowed while the drag goes on; only letting go of the left one finishes
    // it.
    if (event->type() != QEvent::MouseButtonRelease || event->button() != Qt::LeftButton) return true;
    const int ch = regionDragChannel_;
    // The drag is ended before the size checks below, so their early return leaves no outline
    // behind.
    regionDragChannel_ = -1;
    update();
    QRect picture;
    {
        std::lock_guard lock(window_.Lock());
        const PaneRect pane = window_.GetPaneRect(ch);
        // normalized() puts the corners in order for a drag that went up or to the left.
        const QRect drawn = QRect(regionDragFrom_, at).normalized() & ToQRect(pane);
        const QSize size = PictureSize(ch);
        if (drawn.width() < 4 || drawn.height() < 4 || pane.IsEmpty()) return true;  // a slip, not a region
        const auto px = [&](int x) { return std::clamp(static_cast<int>(std::lround(double(x - pane.left) * size.width() / pane.Width())), 0, size.width()); };
        const auto py = [&](int y) { return std::clamp(static_cast<int>(std::lround(double(y - pane.top) * size.height() / pane.Height())), 0, size.height()); };
        // The edges are converted rather than the width, as in PictureRectOnPane. In a pane at 320
        // that is 320 wide, a 640-wide picture turns left 360, width 80 into 80 to 240, so 160
        // wide.
        const int x0 = px(drawn.left()), x1 = px(drawn.left() + drawn.width());
        const int y0 = py(drawn.top()), y1 = py(drawn.top() + drawn.height());
        picture = QRect(x0, y0, x1 - x0, y1 - y0);
    }
    // A small picture in a large pane can round to nothing: at a tenth of the scale, offsets 10
    // and 14 both become 1. The signal goes out after the lock's block has ended.
    if (picture.width() > 0 && picture.height() > 0) emit regionDrawn(ch, picture);
    return true;
}

void VideoWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The container is in no layout, so it has to be given the new size by hand.
    if (surface_->glContainer) surface_->glContainer->setGeometry(rect());
    std::lock_guard lock(window_.Lock());
    // The first resize creates the core window at the widget's size; later ones only pass the new
    // size on.
    if (!window_.Exists()) {
        window_.Create(PaneRect{0, 0, width(), height()});
        window_.RepaintAll();
    } else {
        window_.OnSize(width(), height());
    }
}

void VideoWidget::HandleMouse(QMouseEvent* event) {
    if (HandleRegionDrag(event)) {
        event->accept();
        return;
    }
    const QPoint at = event->position().toPoint();
    const int x = at.x();
    const int y = at.y();
    switch (event->type()) {
    case QEvent::MouseMove:
        window_.OnMouseMove(x, y, KeyFlagsOf(event->buttons()));
        break;
    case QEvent::MouseButtonPress:
        if (event->button() == Qt::LeftButton) window_.OnLeftButtonDown(x, y);
        else if (event->button() == Qt::RightButton) window_.OnRightButtonDown(x, y);
        break;
    // Qt sends this in place of the second press, so a double click reaches the core as one
    // button-down, one double click and two button-ups.
    case QEvent::MouseButtonDblClick:
        if (event->button() == Qt::LeftButton) window_.OnLeftDoubleClick(x, y);
        else if (event->button() == Qt::RightButton) window_.OnRightDoubleClick(x, y);
        break;
    case QEvent::MouseButtonRelease:
        if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) window_.OnButtonUp(x, y);
        break;
    default:
        return;
    }
    event->accept();
}

void VideoWidget::mousePressEvent(QMouseEvent* event) { HandleMouse(event); }
void VideoWidget::mouseReleaseEvent(QMouseEvent* event) { HandleMouse(event); }
void VideoWidget::mouseDoubleClickEvent(QMouseEvent* event) { HandleMouse(event); }
void VideoWidget::mouseMoveEvent(QMouseEvent* event) { HandleMouse(event); }

// --- Still capture ---

QImage VideoWidget::GrabPicture() {
    // The GL window draws straight to the screen, outside this widget's own picture.
    if (surface_->gl && !surface_->glContainer->isHidden() && UsesAcceleratedPath()) {
        QImage back = surface_->gl->GrabBack();
        if (!back.isNull()) return back;
    }
    return grab().toImage();
}

bool VideoWidget::CaptureToClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setImage(GrabPicture());
    return true;
}

bool VideoWidget::CaptureToFile(const QString& path, QString* error) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // There is no return between setting and restoring the cursor; override cursors are stacked,
    // so a missing restore would leave the wait cursor on.
    const QImage picture = GrabPicture();
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setImage(picture);
    const QScreen* shown = screen();
    const QByteArray dib = EncodeDib(picture, CaptureBitCountForDepth(shown ? shown->depth() : 32));
    const bool written = WriteBmpFile(path, dib, error);
    QApplication::restoreOverrideCursor();
    return written;
}

// %02d is a minimum width, so the year keeps its four digits: 5 March 2024 at 14:05:09 gives
// 20240305-140509.bmp.
QString VideoWidget::StillCaptureFileName(const QDateTime& when) {
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf("%02d%02d%02d-%02d%02d%02d.bmp", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second());
}

// Paths with and without a closing slash give the same result. An empty or one-character path
// gives the bare name, which is then relative to the working directory.
QString VideoWidget::StillCapturePath(const QString& capturePath, const QDateTime& when) {
    const QString name = StillCaptureFileName(when);
    if (capturePath.size() < 2) return name;
    if (capturePath.endsWith(QLatin1Char('/'))) return capturePath + name;
    return capturePath + QLatin1Char('/') + name;
}

int VideoWidget::ChannelAt(const QPoint& pos) const {
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        if (window_.IsVisible(ch) && window_.GetPaneRect(ch).Contains(pos.x(), pos.y())) return ch;
    }
    return -1;
}

// Saves the channel's stored picture in its own size, without labels, outlines or stretching, and
// puts a hash file next to it. The name is made from the picture's stamp, not from the clock.
bool VideoWidget::CaptureChannel(const QString& capturePath, int channel, QString* writtenPath, QString* error) {
    if (channel < 0 || channel >= kMaxChannels) return false;
    QImage picture;
    DateTime stamp{};
    {
        // The lock covers only the copy out of the core; encoding and file access come after it,
        // so presenting threads do not wait for the disk.
        std::lock_guard<std::recursive_mutex> lock(window_.Lock());
        const std::uint8_t* yuv = window_.HasPicture(channel) ? window_.GetPicture(channel) : nullptr;
        const int w = window_.GetPictureWidth(channel), h = window_.GetPictureHeight(channel);
        if (yuv && w > 0 && h > 0) {
            std::vector<std::uint8_t> dib(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
            ConvertToDib24(dib.data(), yuv, w, h);
            picture = QImage(w, h, QImage::Format_BGR888);
            const std::size_t row = static_cast<std::size_t>(w) * 3;
            // Copied row by row because QImage pads its rows to four bytes: at a width of 642 a
            // row has 1926 bytes but takes up 1928.
            for (int y = 0; y < h; ++y)  // the bitmap is bottom-up
                std::memcpy(picture.scanLine(y), dib.data() + static_cast<std::size_t>(h - 1 - y) * row, row);
            stamp = window_.GetStamp(channel);
        }
    }
    if (picture.isNull()) {
        if (error) *error = QStringLiteral("CH%1 has no picture to capture").arg(channel + 1);
        return false;
    }
    if (!capturePath.isEmpty()) QDir().mkpath(capturePath);
    // Channels count from 0 inside and from 1 in names, so channel 0 gives
    // CH01-20240305-140509.bmp.
    const QString name = QString::asprintf("CH%02d-%04d%02d%02d-%02d%02d%02d.bmp", channel + 1, stamp.year, stamp.month,
                                           stamp.day, stamp.hour, stamp.minute, stamp.second);
    const QString first = capturePath.isEmpty() ? name
                          : capturePath.endsWith(QLatin1Char('/')) ? capturePath + name
                                                                   : capturePath + QLatin1Char('/') + name;
    const QByteArray dib = EncodeDib(picture, 24);
    bool written = false, taken = true;
    QString path = first;
    // Only a taken name leads to another try; any other failure ends the loop. The plain name is
    // tried first and then -2, -3 and so on, which keeps two captures of the same picture apart.
    for (int n = 2; taken && n <= 10000; ++n) {
        written = WriteNewBmpFile(path, dib, &taken, error);
        if (written || !taken) break;
        path = NumberedCapturePath(first, n);
    }
    if (writtenPath) *writtenPath = path;
    if (!written) return false;
    // The hash beside the picture, as sha256sum writes and checks it.
    const QByteArray file = BmpFileFromDib(dib);
    // The line holds the bare file name, not the path, so the check also works after the folder
    // has been moved.
    const std::string line = Sha256Hex(file.constData(), static_cast<std::size_t>(file.size())) + "  " +
                             QFileInfo(path).fileName().toStdString() + "\n";
    QFile sum(path + QStringLiteral(".sha256"));
    // Flushing here brings out write errors that buffering would hide until the file is closed. On
    // failure the result is false, though the picture itself has been written and stays.
    if (!sum.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        sum.write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size()) || !sum.flush()) {
        if (error) *error = QStringLiteral("cannot write ") + sum.fileName() + QStringLiteral(": ") + sum.errorString();
        return false;
    }
    return true;
}

// Puts the number before the suffix: a.bmp with 2 becomes a-2.bmp. A name that does not end in
// .bmp gets number and suffix appended.
QString VideoWidget::NumberedCapturePath(const QString& path, int n) {
    const QString suffix = QStringLiteral(".bmp");
    const QString stem = path.endsWith(suffix) ? path.chopped(suffix.size()) : path;
    return stem + QLatin1Char('-') + QString::number(n) + suffix;
}

bool VideoWidget::CaptureStill(const QString& capturePath, QString* writtenPath, QString* error) {
    return CaptureStillAt(capturePath, QDateTime::currentDateTime(), writtenPath, error);
}

// Saves what the widget shows and also puts it on the clipboard. The time is a parameter, so the
// name depends on the caller's moment and not on how long the grab takes.
bool VideoWidget::CaptureStillAt(const QString& capturePath, const QDateTime& when, QString* writtenPath,
                                 QString* error) {
    // Far more than a second of clicks; only a folder full of old numbered names runs out.
    constexpr int kNamesPerSecond = 9999;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The whole path is made: on a fresh install even the default's parents are missing.
    if (!capturePath.isEmpty()) QDir().mkpath(capturePath);
    const QString first = StillCapturePath(capturePath, when);
    // Grabbed and encoded once before the loop, so that trying further names writes the same
    // picture.
    const QImage picture = GrabPicture();
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setImage(picture);
    const QScreen* shown = screen();
    const QByteArray dib = EncodeDib(picture, CaptureBitCountForDepth(shown ? shown->depth() : 32));
    bool written = false;
    bool taken = true;
    QString path = first;
    // The first round tries the plain name, and each later one a number one higher; the last
    // round, with n at 10000, tries -9999.
    for (int n = 2; taken && n <= kNamesPerSecond + 1; ++n) {
        written = WriteNewBmpFile(path, dib, &taken, error);
        if (written || !taken) break;
        path = NumberedCapturePath(first, n);
    }
    // Replaces the message about the last single name with one that gives the name first asked
    // for.
    if (taken && !written && error)
        *error = QStringLiteral("cannot write ") + first + QStringLiteral(": every numbered name is taken");
    if (writtenPath) *writtenPath = path;
    QApplication::restoreOverrideCursor();
    return written;
}

}  // namespace kestrel::gui
