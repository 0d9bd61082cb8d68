/*
 * Shows a recording's index as lanes over a time axis and turns mouse, wheel and key input into
 * jumps, pans and zooms. The visible range runs from viewFrom_ to viewTo_ in seconds; TimeAt and
 * XAt convert between it and pixels, and both painting and input go through them. Input changes
 * the range through SetView, which keeps it inside the recording, while Jump moves the play
 * position and emits timeJump. Without an index to go by, when ByTime() is false, painting and
 * most input fall back to SkinSlider.
 */
#include "gui/skin/timeline.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "recording/block_time.h"
#include "recording/time_text.h"

namespace kestrel::skin {

namespace {

// The skin's graphite, its accent blue, amber for gaps and marks, red for damage.
const QColor kBase(24, 27, 31);
const QColor kBorder(52, 59, 68);
const QColor kLane(33, 38, 45);
const QColor kFootage(46, 138, 201);
const QColor kFootageLit(63, 181, 255);
const QColor kFootagePart(38, 84, 118);
const QColor kGap(240, 170, 60);
const QColor kDamage(226, 68, 58);
const QColor kText(197, 204, 212);
const QColor kDim(120, 128, 138);
constexpr int kLabelPad = 6;

QFont LabelFont() {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(11);
    return f;
}

QString ClockText(std::int64_t seconds) {
    const DateTime t = ClockDateTime(seconds);
    return QString::asprintf("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

QString DateTimeText(std::int64_t seconds) { return QString::fromStdString(FormatDateTime(ClockDateTime(seconds))); }

// Both bounds are exclusive, as they are seconds with footage: a gap from 100 to 110 holds 101 to
// 109. The pointer refers into the index and is valid as long as the index is.
const IndexGap* GapHolding(const TimeIndex& index, std::int64_t time) {
    for (const IndexGap& g : index.gaps)
        if (time > g.from && time < g.to) return &g;
    return nullptr;
}

}  // namespace

// A time inside a gap first moves to the gap's end, so the search can find a key frame that starts
// the footage after it. The result is false when no channel has a key frame, and then *out is left
// untouched.
bool TimelineJumpTarget(const TimeIndex& index, int channel, std::int64_t time, IndexKeyFrame* out) {
    if (const IndexGap* gap = GapHolding(index, time)) time = gap->to;
    const auto atOrBefore = [&](int c, IndexKeyFrame* found) {
        if (c < 0 || c >= kMaxChannels) return false;
        const auto& keys = index.keyFrames[static_cast<std::size_t>(c)];
        // The binary search needs the key frames sorted by time. It finds the first one later than
        // the time, so the one before it is the answer: with keys at 10, 20 and 30 and time 20, it
        // stops at 30 and gives 20.
        const auto after = std::upper_bound(keys.begin(), keys.end(), time,
                                            [](std::int64_t t, const IndexKeyFrame& k) { return t < k.time; });
        if (after == keys.begin()) return false;
        *found = *(after - 1);
        return true;
    };
    if (atOrBefore(channel, out)) return true;
    // Another channel's latest key frame at or before the time; else the earliest of them all.
    bool any = false;
    for (int c = 0; c < kMaxChannels; ++c) {
        IndexKeyFrame k;
        // The strict comparison keeps the lowest channel number when several channels have equally
        // late key frames.
        if (atOrBefore(c, &k) && (!any || k.time > out->time)) {
            *out = k;
            any = true;
        }
    }
    if (any) return true;
    // Reached when no channel has a key frame at or before the time, for instance for a time ahead
    // of the first one.
    for (const auto& keys : index.keyFrames)
        if (!keys.empty() && (!any || keys.front().time < out->time)) {
            *out = keys.front();
            any = true;
        }
    return any;
}

// Takes the first match, so the gaps must be in time order. A gap that starts exactly at the time
// counts; one that already holds the time is passed over.
const IndexGap* TimelineNextGap(const TimeIndex& index, std::int64_t time) {
    for (const IndexGap& g : index.gaps)
        if (g.from >= time) return &g;
    return nullptr;
}

// Walks backwards for the latest gap that has ended; one that ends exactly at the time counts.
const IndexGap* TimelinePreviousGap(const TimeIndex& index, std::int64_t time) {
    for (auto it = index.gaps.rbegin(); it != index.gaps.rend(); ++it)
        if (it->to <= time) return &*it;
    return nullptr;
}

// 3725 seconds give 1:02:05, 65 give 1:05, and a negative span is shown as 0:00.
QString TimelineSpanText(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                                        static_cast<long long>(s));
    return QString::asprintf("%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
}

Timeline::Timeline(QWidget* parent, int id) : SkinSlider(parent, id) {
    // Moves must arrive with no button held too, so that an open tip and its thumbnail can follow
    // the pointer.
    setMouseTracking(true);
    setFont(LabelFont());
}

double Timeline::WholeFrom() const { return ByTime() ? static_cast<double>(index_->earliest) : 0.0; }
// The end is exclusive, one past the latest second. A recording of a single second therefore still
// has a span of 1 and nothing divides by zero.
double Timeline::WholeTo() const { return ByTime() ? static_cast<double>(index_->latest) + 1.0 : 1.0; }

void Timeline::SetIndex(std::shared_ptr<const TimeIndex> index) {
    index_ = std::move(index);
    if (!index_) HideThumbnail();
    if (!ByTime()) {
        zoomed_ = false;
        viewFrom_ = viewTo_ = 0;
    } else if (zoomed_) {
        // The new index may cover a different range, so the old view is fitted into it again; this
        // can also end the zoom. A view that isn't zoomed takes the new whole range instead.
        SetView(viewFrom_, viewTo_);
    } else {
        viewFrom_ = WholeFrom();
        viewTo_ = WholeTo();
    }
    update();
}

void Timeline::SetChannels(const std::vector<int>& channels) {
    if (channels == channels_) return;
    channels_ = channels;
    update();
}

void Timeline::SetPlayTime(std::optional<std::int64_t> time) {
    if (time == playTime_) return;
    const std::optional<std::int64_t> before = playTime_;
    playTime_ = time;
    // A zoomed view turns the page when the play runs out of it, unless the user looked elsewhere.
    if (zoomed_ && time && before && drag_ == Drag::None && *before >= viewFrom_ && *before < viewTo_ &&
        (*time < viewFrom_ || *time >= viewTo_)) {
        const double span = viewTo_ - viewFrom_;
        // The new page starts with a tenth of its span behind the play position. With a view of 0
        // to 100 and a play time of 100, it becomes 90 to 190. Running backwards mirrors this:
        // from 100 to 200 and a time of 99, it becomes 9 to 109. SetView may still shift either
        // page to fit the recording.
        const double from = *time >= viewTo_ ? *time - span * 0.1 : *time - span * 0.9;
        SetView(from, from + span);
    }
    update();
}

void Timeline::SetMarkTimes(std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    markFromTime_ = from;
    markToTime_ = to;
    update();
}

void Timeline::SetProgress(double done) {
    done = std::clamp(done, 0.0, 1.0);
    if (done == progress_) return;
    progress_ = done;
    update();
}

// Limits the span first and then shifts the start so that the span fits. Panning past an end
// therefore stops there without changing the zoom: in a recording of 0 to 3600, asking for 3500 to
// 3700 gives 3400 to 3600.
void Timeline::SetView(double from, double to) {
    if (!ByTime()) return;
    const double whole = WholeTo() - WholeFrom();
    // The inner minimum keeps the lower bound from exceeding the upper one when the recording is
    // shorter than kTimelineMinSpan; std::clamp requires that order.
    double span = std::clamp(to - from, std::min(kTimelineMinSpan, whole), whole);
    if (!(span > 0)) span = whole;
    from = std::clamp(from, WholeFrom(), WholeTo() - span);
    viewFrom_ = from;
    viewTo_ = from + span;
    // The small tolerance keeps rounding errors from marking a full view as zoomed, which would
    // change the labels and the paging in SetPlayTime.
    zoomed_ = span < whole - 1e-9;
    update();
}

void Timeline::ShowWhole() { SetView(WholeFrom(), WholeTo()); }

void Timeline::Reveal(std::int64_t time) {
    if (!zoomed_ || (time >= viewFrom_ && time < viewTo_)) return;
    const double span = viewTo_ - viewFrom_;
    // The half second centres the view on the middle of the second rather than on its start.
    SetView(time + 0.5 - span / 2, time + 0.5 + span / 2);
}

// Keeps the time under x where it is while the span is divided by the factor, so a factor above 1
// zooms in. With a view of 0 to 100, x at 25 and factor 2, the share is 0.25 and the view becomes
// 12.5 to 62.5, with 25 still a quarter of the way along.
void Timeline::ZoomAt(int x, double factor) {
    if (!ByTime() || !(factor > 0)) return;
    const double at = TimeAt(x);
    const double share = (at - viewFrom_) / (viewTo_ - viewFrom_);
    const double whole = WholeTo() - WholeFrom();
    // The limits of SetView are applied here already, because the start is worked out from the
    // span. If SetView cut the span afterwards, the time under the pointer would drift.
    const double span = std::clamp((viewTo_ - viewFrom_) / factor, std::min(kTimelineMinSpan, whole), whole);
    SetView(at - share * span, at - share * span + span);
}

int Timeline::LabelWidth(const QString& text) const {
    return QFontMetrics(font()).horizontalAdvance(text) + 2 * kLabelPad;
}
// The ends keep their widths whatever they show, so zooming never moves the lanes under the pointer.
int Timeline::LeftLabelWidth() const { return ByTime() ? LabelWidth(QStringLiteral("00:00:00")) : 0; }
int Timeline::RightLabelWidth() const { return ByTime() ? LabelWidth(QStringLiteral("00:00:00  (00:00:00)")) : 0; }

QRect Timeline::LanesRect() const {
    const int left = LeftLabelWidth(), right = RightLabelWidth();
    // The minimum of two pixels keeps at least one step between the first and last column, even
    // when the labels take up all the width.
    return QRect(left, 1, std::max(2, width() - left - right), std::max(1, height() - 2));
}

void Timeline::SetDetailChannel(int channel) {
    if (channel == detailChannel_) return;
    detailChannel_ = channel;
    if (Summed()) update();
}

// A detail channel that isn't among the shown ones falls back to the first lane. With no channels
// this is 0 as well, so callers check the list before indexing with it.
int Timeline::DetailLane() const {
    const auto it = std::find(channels_.begin(), channels_.end(), detailChannel_);
    return it == channels_.end() ? 0 : static_cast<int>(it - channels_.begin());
}

int Timeline::DetailChannel() const {
    return channels_.empty() ? 0 : channels_[static_cast<std::size_t>(DetailLane())];
}

// The upper row takes about five eighths, a pixel apart from the lower one.
QRect Timeline::SummaryRect() const {
    if (!Summed()) return {};
    const QRect r = LanesRect();
    return QRect(r.left(), r.top(), r.width(), std::max(1, r.height() * 5 / 8));
}

QRect Timeline::DetailRect() const {
    if (!Summed()) return {};
    const QRect r = LanesRect(), top = SummaryRect();
    // With lanes from 1 to 20, the summary row takes 12 pixels, 1 to 12; this row starts at 14 and
    // is 7 high, leaving 13 free between them.
    return QRect(r.left(), top.bottom() + 2, r.width(), std::max(1, r.bottom() - top.bottom() - 1));
}

QRect Timeline::LaneRect(int lane) const {
    const QRect r = LanesRect();
    const int n = std::max<int>(1, static_cast<int>(channels_.size()));
    if (lane < 0 || lane >= n) return {};
    // In the summed layout the other channels have no row of their own and get a null rectangle,
    // which callers use to skip them.
    if (Summed()) return lane == DetailLane() ? DetailRect() : QRect();
    // Both edges come from the full height, so the division's remainder is spread and the lanes
    // leave no hole. A height of 20 with three lanes gives offsets 0, 6, 13 and 20.
    const int top = r.top() + r.height() * lane / n, bottom = r.top() + r.height() * (lane + 1) / n;
    // One pixel between lanes when they are tall enough to spare it.
    const int gap = r.height() / n >= 4 && lane + 1 < n ? 1 : 0;
    return QRect(r.left(), top, r.width(), bottom - top - gap);
}

double Timeline::TimeAt(int x) const {
    const QRect r = LanesRect();
    const int cx = std::clamp(x, r.left(), r.right());
    // Dividing by the width less one maps the first column to viewFrom_ and the last to viewTo_. A
    // position outside the lanes counts as the nearest column.
    return viewFrom_ + (cx - r.left()) * (viewTo_ - viewFrom_) / std::max(1, r.width() - 1);
}

// The inverse of TimeAt, but not limited to the lanes: times outside the view give positions
// outside them, and callers clip or test the result.
int Timeline::XAt(double time) const {
    const QRect r = LanesRect();
    const double span = viewTo_ - viewFrom_;
    if (!(span > 0)) return r.left();
    const double x = r.left() + (time - viewFrom_) * (r.width() - 1) / span;
    // In a deep zoom a distant time can lie too many pixels away for an int, so it is bounded
    // before the conversion.
    return static_cast<int>(std::lround(std::clamp(x, -1e6, 1e6)));
}

int Timeline::LaneAt(int y) const {
    const QRect r = LanesRect();
    if (y < r.top() || y > r.bottom()) return -1;
    // Both rows stand for the detail channel: a jump from either goes to its key frames.
    if (Summed()) return DetailLane();
    const int n = std::max<int>(1, static_cast<int>(channels_.size()));
    // With a height of 20 and four lanes, a point 7 pixels down gives 7 * 4 / 20 = 1, the second
    // lane.
    return std::clamp((y - r.top()) * n / std::max(1, r.height()), 0, n - 1);
}

std::vector<QRect> Timeline::GapRects() const {
    std::vector<QRect> out;
    if (!ByTime()) return out;
    const QRect lanes = LanesRect();
    for (const IndexGap& g : index_->gaps) {
        // From the end of the last second with footage to the first second after it.
        const QRect r = QRect(QPoint(XAt(g.from + 1.0), lanes.top()), QPoint(XAt(static_cast<double>(g.to)), lanes.bottom())) & lanes;
        if (r.width() > 0) out.push_back(r);
    }
    return out;
}

std::vector<QRect> Timeline::DamageRects() const {
    std::vector<QRect> out;
    if (!ByTime()) return out;
    const QRect lanes = LanesRect();
    for (const IndexDamage& d : index_->damaged) {
        if (d.unwritten || d.after == 0) continue;
        // The mark stands at the end of the second d.after, three pixels wide at any zoom so that
        // it stays visible.
        const int x = XAt(d.after + 1.0);
        const QRect r = QRect(x - 1, lanes.top(), 3, lanes.height()) & lanes;
        if (r.width() > 0) out.push_back(r);
    }
    return out;
}

std::vector<QRect> Timeline::StretchRects(int lane) const {
    std::vector<QRect> out;
    if (!ByTime() || lane < 0 || lane >= static_cast<int>(channels_.size())) return out;
    const int c = channels_[static_cast<std::size_t>(lane)];
    if (c < 0 || c >= kMaxChannels) return out;
    const QRect row = LaneRect(lane);
    const QRect lanes = LanesRect();
    if (row.isNull()) return out;
    for (const IndexStretch& s : index_->stretches[static_cast<std::size_t>(c)]) {
        if (s.to + 1.0 < viewFrom_ || s.from > viewTo_) continue;
        // The last second counts whole, so a stretch of 100 to 109 reaches to 110. One pixel is
        // the least width, which keeps short stretches visible in a long view.
        const int a = XAt(static_cast<double>(s.from)), b = std::max(a + 1, XAt(s.to + 1.0));
        const QRect r = QRect(a, row.top(), b - a, row.height()) & lanes;
        // Neighbouring stretches of a long view share pixels: one rectangle each.
        if (r.width() <= 0) continue;
        // Each rectangle is compared with the last one alone, so the merging relies on stretches
        // in time order.
        if (!out.empty() && out.back().right() + 1 >= r.left()) out.back() = out.back().united(r);
        else out.push_back(r);
    }
    return out;
}

void Timeline::SetActivity(int channel, std::vector<ActivityStretch> stretches, bool searching) {
    if (channel < 0 || channel >= kMaxChannels) return;
    ActivityLane& a = activity_[static_cast<std::size_t>(channel)];
    // The lane is shown even with no stretches, so a search that has found nothing yet still has a
    // place for its hatching.
    a.shown = true;
    a.searching = searching;
    a.stretches = std::move(stretches);
    update();
}

void Timeline::ClearActivity(int channel) {
    if (channel < 0 || channel >= kMaxChannels) return;
    activity_[static_cast<std::size_t>(channel)] = {};
    update();
}

bool Timeline::HasActivityLane(int channel) const {
    return channel >= 0 && channel < kMaxChannels && activity_[static_cast<std::size_t>(channel)].shown;
}

QRect Timeline::ActivityLaneRect(int lane) const {
    if (!ByTime() || lane < 0 || lane >= static_cast<int>(channels_.size())) return {};
    if (!HasActivityLane(channels_[static_cast<std::size_t>(lane)])) return {};
    const QRect row = LaneRect(lane);
    // The lower part of the channel's lane: its footage stays readable above.
    const int h = std::max(2, row.height() * 2 / 5);
    // A lane 20 pixels high gives its lowest 8 to the activity.
    return QRect(row.left(), row.bottom() - h + 1, row.width(), h);
}

std::vector<QRect> Timeline::ActivityRects(int lane) const {
    std::vector<QRect> out;
    const QRect row = ActivityLaneRect(lane);
    // This must test isEmpty(), not isNull(): in the summed layout a lane without a row yields a
    // rectangle with no width but a height of 2, which is empty yet not null.
    if (row.isEmpty()) return out;
    const QRect lanes = LanesRect();
    // Both indexes are in range here, because ActivityLaneRect returns an empty rectangle for a
    // bad lane or channel number.
    for (const ActivityStretch& s : activity_[static_cast<std::size_t>(channels_[static_cast<std::size_t>(lane)])].stretches) {
        if (s.to < viewFrom_ || s.from > viewTo_) continue;
        // Unlike footage, the end is taken as it stands, without adding a second. Two pixels are
        // the least width.
        const int a = XAt(s.from), b = std::max(a + 2, XAt(s.to));
        const QRect r = QRect(a, row.top(), b - a, row.height()) & lanes;
        if (r.width() <= 0) continue;
        if (!out.empty() && out.back().right() + 1 >= r.left()) out.back() = out.back().united(r);
        else out.push_back(r);
    }
    return out;
}

// Returns runs of columns where all the shown channels have footage, or, with every false, where
// some but not all do; no column is in both results. Stretches are entered as steps up and down in
// `change`, and a running sum then gives the number of channels per column.
std::vector<QRect> Timeline::SummaryRects(bool every) const {
    std::vector<QRect> out;
    if (!ByTime() || !Summed()) return out;
    const QRect row = SummaryRect();
    const int n = static_cast<int>(channels_.size());
    // How many shown channels have footage in each column.
    std::vector<int> change(static_cast<std::size_t>(row.width()) + 1, 0);
    for (const int c : channels_) {
        // A channel skipped here still counts in n, so no column can then qualify as having every
        // channel.
        if (c < 0 || c >= kMaxChannels) continue;
        int lastRight = row.left() - 1;  // a column counts once per channel
        for (const IndexStretch& s : index_->stretches[static_cast<std::size_t>(c)]) {
            if (s.to + 1.0 < viewFrom_ || s.from > viewTo_) continue;
            // Two stretches of one channel can round to the same column. Starting after lastRight
            // keeps that column from counting twice and passing for two channels: after columns 3
            // to 5, a stretch over 5 to 8 adds just 6 to 8.
            const int a = std::max({XAt(static_cast<double>(s.from)), row.left(), lastRight + 1});
            const int b = std::min(std::max(XAt(static_cast<double>(s.from)) + 1, XAt(s.to + 1.0)), row.right() + 1);
            if (b <= a) continue;
            // Columns 3 to 5 add one at 3 and take it off at 6, so the sum is raised in exactly
            // those three. The extra element at the end of `change` takes the step down for a
            // stretch that reaches the right edge.
            ++change[static_cast<std::size_t>(a - row.left())];
            --change[static_cast<std::size_t>(b - row.left())];
            lastRight = b - 1;
        }
    }
    int count = 0, runFrom = -1;
    // The extra round past the last column closes a run that reaches the right edge.
    for (int i = 0; i <= row.width(); ++i) {
        if (i < row.width()) count += change[static_cast<std::size_t>(i)];
        const bool in = i < row.width() && (every ? count == n : count > 0 && count < n);
        if (in && runFrom < 0) runFrom = i;
        if (!in && runFrom >= 0) {
            out.emplace_back(row.left() + runFrom, row.top(), i - runFrom, row.height());
            runFrom = -1;
        }
    }
    return out;
}

bool Timeline::HasFootage(int channel, std::int64_t time) const {
    if (!index_ || channel < 0 || channel >= kMaxChannels) return false;
    const auto& stretches = index_->stretches[static_cast<std::size_t>(channel)];
    return std::any_of(stretches.begin(), stretches.end(),
                       [time](const IndexStretch& s) { return time >= s.from && time <= s.to; });
}

QString Timeline::StartText() const {
    if (!ByTime()) return {};
    return ClockText(static_cast<std::int64_t>(std::floor(viewFrom_)));
}

QString Timeline::EndText() const {
    if (!ByTime()) return {};
    // viewTo_ is exclusive, so both 110.0 and 109.4 give 109 as the last second shown.
    const std::int64_t end = static_cast<std::int64_t>(std::ceil(viewTo_)) - 1;
    QString text = ClockText(std::max<std::int64_t>(end, static_cast<std::int64_t>(viewFrom_)));
    // Progress takes precedence over the zoomed span, and that over the whole length. The
    // percentage is cut, not rounded, so 0.999 still shows 99%.
    if (progress_ < 1.0) return text + QStringLiteral("  %1%").arg(static_cast<int>(progress_ * 100));
    if (zoomed_) return text + QStringLiteral("  [%1]").arg(TimelineSpanText(std::llround(viewTo_ - viewFrom_)));
    // The last second counts whole: footage from 03:00:00 to 03:09:59 is ten minutes.
    return text + QStringLiteral("  (%1)").arg(TimelineSpanText(index_->latest - index_->earliest + 1));
}

QString Timeline::TipAt(QPoint p) const {
    if (!ByTime()) return toolTip();
    QStringList lines;
    const QRect lanes = LanesRect();
    if (p.x() < lanes.left() || p.x() > lanes.right()) {
        // The ends: the whole recording.
        lines << QStringLiteral("Start: ") + DateTimeText(index_->earliest)
              << QStringLiteral("End: ") + DateTimeText(index_->latest)
              << QStringLiteral("Duration: ") + TimelineSpanText(index_->latest - index_->earliest + 1);
        if (progress_ < 1.0) lines << QStringLiteral("Indexing: %1% read").arg(static_cast<int>(progress_ * 100));
        if (zoomed_)
            lines << QStringLiteral("Shown: ") + DateTimeText(static_cast<std::int64_t>(viewFrom_)) +
                         QStringLiteral(" to ") + ClockText(static_cast<std::int64_t>(std::ceil(viewTo_)) - 1);
    } else {
        const std::int64_t t = static_cast<std::int64_t>(std::floor(TimeAt(p.x())));
        QString first = DateTimeText(t);
        const int lane = LaneAt(p.y());
        QString missing;
        // The summary row has to be tested before the lane, since LaneAt returns the detail lane
        // for both rows.
        if (Summed() && p.y() <= SummaryRect().bottom() && p.y() >= SummaryRect().top()) {
            // The upper row: the shown channels, and which of them recorded nothing then.
            first += QStringLiteral("  CH%1-CH%2").arg(channels_.front() + 1).arg(channels_.back() + 1);
            for (const int c : channels_)
                if (!HasFootage(c, t)) missing += (missing.isEmpty() ? QString() : QStringLiteral(", ")) + QStringLiteral("CH%1").arg(c + 1);
        } else if (lane >= 0 && lane < static_cast<int>(channels_.size())) {
            first += QStringLiteral("  CH%1").arg(channels_[static_cast<std::size_t>(lane)] + 1);
        }
        lines << first;
        // Inside a gap the channel list is left out, as the line about the gap already covers it.
        if (!missing.isEmpty() && !GapHolding(*index_, t)) lines << QStringLiteral("No footage on ") + missing;
        // The bounds themselves have footage: for a gap from 100 to 110 the empty seconds are 101
        // to 109, and 110 - 100 - 1 gives their length of 9.
        if (const IndexGap* g = GapHolding(*index_, t))
            lines << QStringLiteral("No footage from %1 to %2 (%3)")
                         .arg(ClockText(g->from + 1), ClockText(g->to), TimelineSpanText(g->to - g->from - 1));
    }
    // A tool tip of a single space is treated like an empty one.
    if (!toolTip().isEmpty() && toolTip() != QStringLiteral(" ")) lines << QStringLiteral("Now: ") + toolTip();
    return lines.join(QLatin1Char('\n'));
}

// Works in whole seconds and drops a repeat of the last one, so a drag within one second emits a
// single signal. Each new press or key must therefore reset lastJump_ first, or choosing the same
// second again would do nothing.
void Timeline::Jump(double time, int lane) {
    const std::int64_t t = static_cast<std::int64_t>(std::floor(time));
    if (t == lastJump_) return;
    lastJump_ = t;
    const int n = static_cast<int>(channels_.size());
    const int channel = n > 0 ? channels_[static_cast<std::size_t>(std::clamp(lane, 0, n - 1))] : 0;
    // Set directly and before the signal, so the line moves at once and the view doesn't turn its
    // page. A receiver that passes the same time back to SetPlayTime changes nothing.
    playTime_ = t;
    update();
    emit timeJump(t, channel);
}

void Timeline::mousePressEvent(QMouseEvent* event) {
    if (!ByTime()) return SkinSlider::mousePressEvent(event);
    const QPoint p = event->position().toPoint();
    if (event->button() == Qt::MiddleButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier))) {
        drag_ = Drag::Pan;
        panStartX_ = p.x();
        // A pan is measured from this fixed start rather than added up move by move, so going past
        // an end and back returns to the same view.
        panStartFrom_ = viewFrom_;
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    HideThumbnail();
    if (event->button() != Qt::LeftButton) return event->ignore();
    setFocus(Qt::MouseFocusReason);
    drag_ = Drag::Jump;
    // The lane is fixed for the whole drag, so straying up or down doesn't switch channels; a
    // press outside the lanes counts as the first one.
    dragLane_ = std::max(0, LaneAt(p.y()));
    lastJump_ = INT64_MIN;
    Jump(TimeAt(p.x()), dragLane_);
    event->accept();
}

void Timeline::mouseMoveEvent(QMouseEvent* event) {
    // A drag that has begun is still handled here if the index goes away meanwhile, so that the
    // release can clear drag_ and the cursor.
    if (!ByTime() && drag_ == Drag::None) return SkinSlider::mouseMoveEvent(event);
    const QPoint p = event->position().toPoint();
    if (drag_ == Drag::Pan) {
        const double perPixel = (viewTo_ - viewFrom_) / std::max(1, LanesRect().width() - 1);
        // The footage follows the hand: at one second per pixel, dragging 10 pixels right from a
        // start of 50 shows the view from 40.
        const double from = panStartFrom_ - (p.x() - panStartX_) * perPixel;
        SetView(from, from + (viewTo_ - viewFrom_));
    } else if (drag_ == Drag::Jump) {
        Jump(TimeAt(p.x()), dragLane_);
    }
    // Moves update a tip that is already open; opening it is left to the ToolTip event. Coming
    // after the pan, the text matches the moved view.
    if (QToolTip::isVisible()) {
        QToolTip::showText(event->globalPosition().toPoint(), TipAt(p), this);
        ShowThumbnail(p);
    }
    event->accept();
}

void Timeline::mouseReleaseEvent(QMouseEvent* event) {
    if (!ByTime() && drag_ == Drag::None) return SkinSlider::mouseReleaseEvent(event);
    // Catches a last movement that came without a move event; if the second is unchanged, Jump
    // ignores it.
    if (drag_ == Drag::Jump) Jump(TimeAt(event->position().toPoint().x()), dragLane_);
    if (drag_ == Drag::Pan) unsetCursor();
    drag_ = Drag::None;
    event->accept();
}

void Timeline::wheelEvent(QWheelEvent* event) {
    if (!ByTime()) return event->ignore();
    const QPoint d = event->angleDelta();
    const bool pan = d.x() != 0 || (event->modifiers() & Qt::ShiftModifier);
    // A usual wheel notch is 120 units, so it makes one step; finer devices give fractions. With
    // Shift and no sideways movement, the vertical wheel pans.
    const double steps = (pan ? (d.x() != 0 ? d.x() : d.y()) : d.y()) / 120.0;
    if (pan) {
        const double span = viewTo_ - viewFrom_;
        // Each step pans by a tenth of the span, with positive steps going to earlier times.
        // Shifting both ends equally keeps the zoom.
        SetView(viewFrom_ - steps * span * 0.1, viewTo_ - steps * span * 0.1);
    } else {
        ZoomAt(event->position().toPoint().x(), std::pow(1.5, steps));
    }
    event->accept();
}

void Timeline::keyPressEvent(QKeyEvent* event) {
    if (!ByTime()) return SkinSlider::keyPressEvent(event);
    const double span = viewTo_ - viewFrom_;
    const double now = playTime_ ? static_cast<double>(*playTime_) : viewFrom_;
    // The arrow step follows the zoom: a view of 3600 seconds moves by 72, and a view under 100
    // seconds by the minimum of 1.
    const double step = std::max(1.0, std::floor(span / 50));
    double target = now;
    switch (event->key()) {
    case Qt::Key_Left: target = now - step; break;
    case Qt::Key_Right: target = now + step; break;
    case Qt::Key_PageUp: target = now - std::max(1.0, span / 5); break;
    case Qt::Key_PageDown: target = now + std::max(1.0, span / 5); break;
    case Qt::Key_Home: target = WholeFrom(); break;
    case Qt::Key_End: target = WholeTo() - 1; break;
    case Qt::Key_Plus:
    // If the play time is out of view, ZoomAt takes the nearest edge of the lanes as its fixed
    // point. Zooming returns here and causes no jump.
    case Qt::Key_Equal: ZoomAt(XAt(now), 2.0); return;
    case Qt::Key_Minus: ZoomAt(XAt(now), 0.5); return;
    default: return SkinSlider::keyPressEvent(event);
    }
    lastJump_ = INT64_MIN;
    // WholeTo() is exclusive, so the latest second is one less. Lane 0 makes keyboard jumps report
    // the first shown channel.
    Jump(std::clamp(target, WholeFrom(), WholeTo() - 1), 0);
}

bool Timeline::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && ByTime()) {
        auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), TipAt(help->pos()), this);
        ShowThumbnail(help->pos());
        return true;
    }
    return SkinSlider::event(event);
}

void Timeline::leaveEvent(QEvent* event) {
    HideThumbnail();
    SkinSlider::leaveEvent(event);
}

void Timeline::ShowThumbnail(QPoint p) {
    const QRect lanes = LanesRect();
    const int lane = LaneAt(p.y());
    // Wherever no picture can be shown, here or below, the popup is hidden so that an earlier
    // picture doesn't linger.
    if (!thumbnails_ || !ByTime() || lane < 0 || lane >= static_cast<int>(channels_.size()) || p.x() < lanes.left() ||
        p.x() > lanes.right())
        return HideThumbnail();
    // Only over the channel's own footage: a gap has no picture to show.
    const std::int64_t t = static_cast<std::int64_t>(std::floor(TimeAt(p.x())));
    const int channel = channels_[static_cast<std::size_t>(lane)];
    const QImage picture = HasFootage(channel, t) ? thumbnails_(t, channel) : QImage();
    if (picture.isNull()) return HideThumbnail();
    if (!popup_) {
        // Created on first use and then reused; as a child of the timeline it is deleted along
        // with it.
        auto* label = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
        label->setStyleSheet(QStringLiteral("QLabel { background: #181b1f; border: 1px solid #343b44; padding: 1px; }"));
        popup_ = label;
    }
    auto* label = static_cast<QLabel*>(popup_);
    label->setPixmap(QPixmap::fromImage(picture));
    // The size must be settled before the position, which is worked out from the label's width and
    // height.
    label->adjustSize();
    // Above the timeline, centred on the pointer, inside the window.
    const QPoint top = mapToGlobal(QPoint(p.x() - label->width() / 2, -label->height() - 4));
    const QRect host = window()->geometry();
    // The inner maximum keeps the bounds in order when the picture is wider than the window; the
    // label then sits at the window's left edge.
    label->move(std::clamp(top.x(), host.left(), std::max(host.left(), host.right() - label->width())), top.y());
    label->show();
}

void Timeline::HideThumbnail() {
    if (popup_) popup_->hide();
}

// Later layers cover earlier ones: footage, activity, gaps, damage, marks, then the play position.
// Moving a step changes what stays visible where they overlap.
void Timeline::paintEvent(QPaintEvent* event) {
    if (!ByTime()) return SkinSlider::paintEvent(event);
    QPainter p(this);
    p.fillRect(rect(), kBase);
    p.setPen(kBorder);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const QRect lanes = LanesRect();
    if (Summed()) {
        // Every shown channel recording: the footage colour; only some of them: a dim blue.
        p.fillRect(SummaryRect(), kLane);
        for (const QRect& r : SummaryRects(false)) p.fillRect(r, kFootagePart);
        for (const QRect& r : SummaryRects(true)) p.fillRect(r, kFootage);
    }
    for (int lane = 0; lane < static_cast<int>(channels_.size()); ++lane) {
        if (LaneRect(lane).isNull()) continue;
        p.fillRect(LaneRect(lane), kLane);
        for (const QRect& r : StretchRects(lane)) p.fillRect(r, Summed() ? kFootageLit : kFootage);
    }
    // Activity lanes: dark under the footage, hatched while the search goes on, the stretches bright.
    for (int lane = 0; lane < static_cast<int>(channels_.size()); ++lane) {
        const QRect row = ActivityLaneRect(lane);
        if (row.isEmpty()) continue;
        p.fillRect(row, QColor(14, 22, 30));
        if (activity_[static_cast<std::size_t>(channels_[static_cast<std::size_t>(lane)])].searching)
            p.fillRect(row, QBrush(QColor(70, 110, 150, 120), Qt::Dense6Pattern));
        for (const QRect& r : ActivityRects(lane)) p.fillRect(r, QColor(64, 224, 255));
    }
    // Gaps: amber hatching over every lane, with a bright edge on each side.
    for (const QRect& r : GapRects()) {
        p.fillRect(r, QColor(kGap.red(), kGap.green(), kGap.blue(), 40));
        p.fillRect(r, QBrush(QColor(kGap.red(), kGap.green(), kGap.blue(), 110), Qt::BDiagPattern));
        p.fillRect(QRect(r.left(), r.top(), 1, r.height()), kGap);
        p.fillRect(QRect(r.right(), r.top(), 1, r.height()), kGap);
    }
    for (const QRect& r : DamageRects()) p.fillRect(r, kDamage);
    // The marked stretch and its ends.
    const auto markX = [this](const std::optional<std::int64_t>& t) { return t ? XAt(static_cast<double>(*t)) : -1; };
    const int a = markX(markFromTime_), b = markX(markToTime_);
    if (markFromTime_ && markToTime_ && b > a)
        p.fillRect(QRect(a, lanes.top(), b - a, lanes.height()) & lanes, QColor(255, 168, 0, 90));
    // An unset mark is -1, left of the lanes, so this test skips it along with marks outside the
    // view.
    for (const int at : {a, b})
        if (at >= lanes.left() && at <= lanes.right()) p.fillRect(QRect(at - 1, 0, 2, height()), QColor(255, 196, 48));
    // The play position: a white line with a notch above it.
    if (playTime_) {
        // The line stands in the middle of its second, matching the centring in Reveal.
        const double t = static_cast<double>(*playTime_) + 0.5;
        if (t >= viewFrom_ && t <= viewTo_) {
            const int x = XAt(t);
            p.fillRect(QRect(x, 0, 1, height()), Qt::white);
            QPainterPath notch;
            notch.moveTo(x - 3, 0);
            notch.lineTo(x + 4, 0);
            notch.lineTo(x + 0.5, 3.5);
            notch.closeSubpath();
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(notch, Qt::white);
            // Smoothing was wanted for the slanted notch alone and is switched off again before
            // the rest is drawn.
            p.setRenderHint(QPainter::Antialiasing, false);
        }
    }
    // The ends: the times of the view, the whole length (or the shown one) and the index's progress.
    p.setFont(font());
    p.setPen(zoomed_ ? kFootageLit : kText);
    p.drawText(QRect(0, 0, lanes.left(), height()), Qt::AlignCenter, StartText());
    // The dim colour for unfinished indexing comes before the zoom colour, in the same order as
    // the texts in EndText.
    p.setPen(progress_ < 1.0 ? kDim : zoomed_ ? kFootageLit : kText);
    p.drawText(QRect(lanes.right() + 1, 0, width() - lanes.right() - 1, height()), Qt::AlignCenter, EndText());
}

}  // namespace kestrel::skin
