// The timeline under the video: one lane per shown channel with its recorded
// stretches, the gaps in the footage and the damaged stretches, the play
// position, the marks, and the times of its ends, drawn from the time index.
// The wheel zooms about the pointer (from the whole recording down to a few
// seconds), a middle or Shift+left drag pans, a left click or drag jumps, and
// the tool tip tells the time under the pointer.
//
// More lanes than kTimelineLaneLimit (split 9 and 16) would each get a pixel
// or two: then the upper row sums the shown channels up (bright where all of
// them recorded, dim where only some did) and the lower row is the lane of one
// of them, the detail channel (the pane under the pointer).
//
// Until the index knows a time (it is still being built, or the source carries
// none) it is the position slider it derives from: proportional to bytes.
#pragma once

#include <QImage>
#include <QString>
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gui/skin/skin_slider.h"
#include "recording/time_index.h"

namespace kestrel::skin {

// At most this many lanes of their own; more are summed up in two rows.
inline constexpr int kTimelineLaneLimit = 4;
// Views never get shorter than this many seconds (unless the recording is).
inline constexpr double kTimelineMinSpan = 5.0;

// Where a jump to time lands: the key frame of channel at or before it (of any
// other channel when that one has none there; the first key frame of the
// recording when the time lies before them all). A time inside a gap goes to
// the footage after the gap. False when the index has no key frame.
bool TimelineJumpTarget(const TimeIndex& index, int channel, std::int64_t time, IndexKeyFrame* out);
// The first gap that begins at or after time / the last that ends at or before it.
const IndexGap* TimelineNextGap(const TimeIndex& index, std::int64_t time);
const IndexGap* TimelinePreviousGap(const TimeIndex& index, std::int64_t time);
// "H:MM:SS" or "M:SS" of a length of time.
QString TimelineSpanText(std::int64_t seconds);

class Timeline : public SkinSlider {
    Q_OBJECT
public:
    explicit Timeline(QWidget* parent = nullptr, int id = 0);

    // What is known of the index (a partial one while it is built; null: none).
    // The view keeps its zoom while the index grows.
    void SetIndex(std::shared_ptr<const TimeIndex> index);
    const TimeIndex* Index() const { return index_.get(); }
    // True when the index gives times: the timeline maps the pointer by time.
    bool ByTime() const { return index_ && index_->haveTime && index_->latest >= index_->earliest; }
    // The channels (0-based) that get a lane, top to bottom.
    void SetChannels(const std::vector<int>& channels);
    const std::vector<int>& Channels() const { return channels_; }
    // Summed up: more channels than lanes (see above).
    bool Summed() const { return static_cast<int>(channels_.size()) > kTimelineLaneLimit; }
    // The channel of the lower row while summed up (one of Channels(); another is taken as the first).
    void SetDetailChannel(int channel);
    int DetailChannel() const;
    // The play position on the recorder's clock; nullopt: none shown.
    void SetPlayTime(std::optional<std::int64_t> time);
    std::optional<std::int64_t> PlayTime() const { return playTime_; }
    // The marks' times, drawn over the lanes (nullopt: that mark is not set).
    void SetMarkTimes(std::optional<std::int64_t> from, std::optional<std::int64_t> to);
    std::optional<std::int64_t> MarkFromTime() const { return markFromTime_; }
    std::optional<std::int64_t> MarkToTime() const { return markToTime_; }
    // The share of the source indexed so far, 0..1 (1: done), shown at the end while below 1.
    void SetProgress(double done);

    // A channel's activity lane (it has a search region): the stretches found so far, in
    // recorder's clock seconds, and whether the search is still under way. Drawn in the
    // lower part of the channel's lane; ClearActivity(c) removes the lane.
    struct ActivityStretch {
        double from = 0;
        double to = 0;
    };
    void SetActivity(int channel, std::vector<ActivityStretch> stretches, bool searching);
    void ClearActivity(int channel);
    bool HasActivityLane(int channel) const;
    // The activity lane of a lane (empty: none) and its stretches as drawn.
    QRect ActivityLaneRect(int lane) const;
    std::vector<QRect> ActivityRects(int lane) const;

    // The view: the stretch of time the lanes show.
    double ViewFrom() const { return viewFrom_; }
    double ViewTo() const { return viewTo_; }
    void SetView(double from, double to);  // clamped to the recording and the zoom limits
    void ShowWhole();
    // Brings time into a zoomed view (centred) when it lies outside it.
    void Reveal(std::int64_t time);
    // A click or drag by time is under way: the play line follows the pointer.
    bool IsScrubbing() const { return drag_ == Drag::Jump; }
    // Zoom by factor (> 1 in) about the time at pixel x.
    void ZoomAt(int x, double factor);

    // Geometry, in widget coordinates.
    QRect LanesRect() const;
    QRect LaneRect(int lane) const;
    // The time at pixel x (clamped to the lanes) and the pixel of a time.
    double TimeAt(int x) const;
    int XAt(double time) const;
    // The lane under y (-1: none).
    int LaneAt(int y) const;
    // The gaps and damaged stretches as drawn (clipped to the lanes; empty when out of the view).
    std::vector<QRect> GapRects() const;
    std::vector<QRect> DamageRects() const;
    std::vector<QRect> StretchRects(int lane) const;
    // While summed up: the two rows, and the columns of the upper one where every shown channel
    // (every) or some but not all of them (!every) have footage.
    QRect SummaryRect() const;
    QRect DetailRect() const;
    std::vector<QRect> SummaryRects(bool every) const;
    // The texts at the ends and the tool tip for a point.
    QString StartText() const;
    QString EndText() const;
    QString TipAt(QPoint p) const;
    // Where the small picture of a channel at a time comes from (null image: none).
    using ThumbnailSource = std::function<QImage(std::int64_t time, int channel)>;
    void SetThumbnailSource(ThumbnailSource source) { thumbnails_ = std::move(source); }
    // The picture shown above the pointer with the tool tip (null: none shown).
    QWidget* ThumbnailPopup() const { return popup_; }

signals:
    // A click or drag by time: the time and the channel of the lane it was in.
    void timeJump(qint64 time, int channel);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    double WholeFrom() const;
    double WholeTo() const;
    int LabelWidth(const QString& text) const;
    int LeftLabelWidth() const;
    int RightLabelWidth() const;
    void Jump(double time, int lane);
    int DetailLane() const;
    bool HasFootage(int channel, std::int64_t time) const;
    void ShowThumbnail(QPoint p);
    void HideThumbnail();

    std::shared_ptr<const TimeIndex> index_;
    std::vector<int> channels_{0, 1, 2, 3};
    int detailChannel_ = -1;
    std::optional<std::int64_t> playTime_;
    std::optional<std::int64_t> markFromTime_;
    std::optional<std::int64_t> markToTime_;
    double progress_ = 1.0;
    double viewFrom_ = 0;
    double viewTo_ = 0;
    bool zoomed_ = false;
    enum class Drag { None, Jump, Pan } drag_ = Drag::None;
    int dragLane_ = 0;
    int panStartX_ = 0;
    double panStartFrom_ = 0;
    std::int64_t lastJump_ = INT64_MIN;
    ThumbnailSource thumbnails_;
    QWidget* popup_ = nullptr;
    struct ActivityLane {
        bool shown = false;
        bool searching = false;
        std::vector<ActivityStretch> stretches;
    };
    std::array<ActivityLane, kMaxChannels> activity_{};
};

}  // namespace kestrel::skin
