// The timeline on a hand-filled time index: lanes, the gap and damage
// rectangles, the pointer-to-time mapping, the zoom limits, panning, jumps by
// click and drag, the tool tip, the jump targets, and the Go to Time dialog.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "app/go_to_time_dialog.h"
#include "app/qt_environment.h"
#include "gui/skin/timeline.h"
#include "recording/time_text.h"

namespace kestrel::skin {
namespace {

// 2026-01-02 03:00:00 on the recorder's clock.
constexpr std::int64_t kT0 = 1767322800;

// Ten minutes: CH1 and CH2 record 30 s, nothing for nine minutes, then 30 s
// more; CH3 has nothing. The bytes are nothing like the times: the first
// stretch holds nearly all of them, so a byte slider's middle lies in it.
std::shared_ptr<TimeIndex> GapIndex() {
    auto index = std::make_shared<TimeIndex>();
    index->haveTime = true;
    index->earliest = kT0;
    index->latest = kT0 + 599;
    index->size = 1000 * 4096;
    index->complete = true;
    for (int c : {0, 1}) {
        index->stretches[c] = {{kT0, kT0 + 29, 450, 0, 900 * 4096}, {kT0 + 570, kT0 + 599, 450, 900 * 4096, 1000 * 4096}};
        for (std::int64_t t = kT0; t <= kT0 + 599; t += 2) {
            if (t > kT0 + 29 && t < kT0 + 570) continue;
            const std::uint64_t block = t < kT0 + 570 ? (t - kT0) * 30 : 900 + (t - kT0 - 570) * 3;
            index->keyFrames[c].push_back({block * 4096 + static_cast<std::uint64_t>(c) * 100, t});
        }
    }
    index->gaps = {{kT0 + 29, kT0 + 570}};
    index->damaged = {{500 * 4096, 501 * 4096, false, kT0 + 15}, {999 * 4096, 1000 * 4096, true, kT0 + 599}};
    return index;
}

struct Host {
    QWidget parent;
    Timeline* timeline = new Timeline(&parent, 1658);
    Host() {
        parent.resize(640, 40);
        timeline->setGeometry(10, 10, 619, 18);
        timeline->SetRange(0, 1000, false);
        parent.show();
    }
};

TEST(Timeline, LanesGapsAndDamageAreDrawnByTime) {
    Host h;
    Timeline& t = *h.timeline;
    EXPECT_FALSE(t.ByTime()) << "no index: the byte slider";
    EXPECT_TRUE(t.GapRects().empty());
    t.SetIndex(GapIndex());
    t.SetChannels({0, 1, 2, 3});
    ASSERT_TRUE(t.ByTime());
    const QRect lanes = t.LanesRect();
    EXPECT_GT(lanes.left(), 30) << "the start time is written at the left end";
    EXPECT_LT(lanes.right(), t.width() - 30) << "the end time and the length at the right";
    EXPECT_EQ(t.StartText(), QStringLiteral("03:00:00"));
    EXPECT_EQ(t.EndText(), QStringLiteral("03:09:59  (10:00)"));
    // Four lanes, top to bottom, inside the lanes' rectangle and apart.
    for (int lane = 0; lane < 4; ++lane) {
        const QRect r = t.LaneRect(lane);
        EXPECT_TRUE(lanes.contains(r)) << lane;
        EXPECT_GE(r.height(), 3) << lane;
        if (lane > 0) {
            EXPECT_GT(r.top(), t.LaneRect(lane - 1).bottom()) << lane;
        }
        EXPECT_EQ(t.LaneAt(r.center().y()), lane);
    }
    EXPECT_TRUE(t.LaneRect(4).isNull());
    // The gap over all lanes, between the two stretches of each recording lane.
    const std::vector<QRect> gaps = t.GapRects();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].left(), t.XAt(kT0 + 30.0));
    EXPECT_EQ(gaps[0].right(), t.XAt(kT0 + 570.0));
    EXPECT_EQ(gaps[0].top(), lanes.top());
    EXPECT_EQ(gaps[0].bottom(), lanes.bottom());
    // Nine of ten minutes: the gap is 90% of the width, whatever the bytes say.
    EXPECT_NEAR(double(gaps[0].width()) / lanes.width(), 0.9, 0.01);
    for (int lane : {0, 1}) {
        const std::vector<QRect> s = t.StretchRects(lane);
        ASSERT_EQ(s.size(), 2u) << lane;
        EXPECT_LE(s[0].right(), gaps[0].left());
        EXPECT_GE(s[1].left(), gaps[0].right());
        EXPECT_EQ(s[0].top(), t.LaneRect(lane).top());
    }
    EXPECT_TRUE(t.StretchRects(2).empty()) << "CH3 recorded nothing";
    // A damaged stretch marks its place in time; an unwritten tail does not.
    const std::vector<QRect> damage = t.DamageRects();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_NEAR(damage[0].center().x(), t.XAt(kT0 + 16.0), 1);
    // Split 1 on CH2: one lane over the whole height.
    t.SetChannels({1});
    EXPECT_EQ(t.LaneRect(0), lanes);
    EXPECT_EQ(t.StretchRects(0).size(), 2u);
    test::SaveShot(h.parent, "timeline-unit-whole");
}

// Sixteen channels on one timeline: every channel but CH5 records the first and the last 30 s
// (CH5 only the first), CH12 nothing at all. Summed up: the upper row is bright where all
// sixteen recorded, dim where some did; the lower row is the detail channel's own lane.
TEST(Timeline, ManyChannelsAreSummedUpWithTheDetailChannelBelow) {
    Host h;
    Timeline& t = *h.timeline;
    auto index = GapIndex();
    for (int c = 2; c < 16; ++c) index->stretches[c] = index->stretches[0];
    index->stretches[4].pop_back();
    index->stretches[11].clear();
    t.SetIndex(index);
    std::vector<int> all(16);
    for (int c = 0; c < 16; ++c) all[c] = c;
    t.SetChannels(all);
    ASSERT_TRUE(t.Summed());
    const QRect lanes = t.LanesRect(), top = t.SummaryRect(), low = t.DetailRect();
    EXPECT_TRUE(lanes.contains(top) && lanes.contains(low));
    EXPECT_GE(top.height(), 8) << "readable, not a pixel a channel";
    EXPECT_GE(low.height(), 4);
    EXPECT_GT(low.top(), top.bottom());
    // No column has all sixteen (CH12 never recorded); both stretches have some.
    EXPECT_TRUE(t.SummaryRects(true).empty());
    std::vector<QRect> some = t.SummaryRects(false);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].left(), t.XAt(double(kT0)));
    EXPECT_NEAR(some[1].right(), t.XAt(kT0 + 600.0), 1);
    // Without CH12 shown, the first 30 s have every channel, the last 30 s lack CH5.
    std::vector<int> nine{0, 1, 2, 3, 4, 5, 6, 7, 8};
    t.SetChannels(nine);
    const std::vector<QRect> every = t.SummaryRects(true);
    ASSERT_EQ(every.size(), 1u);
    EXPECT_EQ(every[0].left(), t.XAt(double(kT0)));
    EXPECT_LE(every[0].right(), t.GapRects()[0].left());
    some = t.SummaryRects(false);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_GE(some[0].left(), t.GapRects()[0].right());
    // The lower row is the detail channel's: its stretches, its name in the tip, its key frames on a click.
    EXPECT_EQ(t.DetailChannel(), 0) << "the first shown channel until told";
    t.SetDetailChannel(4);
    EXPECT_EQ(t.DetailChannel(), 4);
    EXPECT_EQ(t.LaneRect(4), low);
    EXPECT_TRUE(t.LaneRect(0).isNull());
    EXPECT_EQ(t.StretchRects(4).size(), 1u) << "CH5 stopped after its first 30 s";
    EXPECT_EQ(t.LaneAt(low.center().y()), 4);
    EXPECT_TRUE(t.TipAt(QPoint(t.XAt(kT0 + 580.0), low.center().y())).contains(QStringLiteral("  CH5")));
    const QString summary = t.TipAt(QPoint(t.XAt(kT0 + 580.0), top.center().y()));
    EXPECT_TRUE(summary.contains(QStringLiteral("  CH1-CH9"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("No footage on CH5"))) << summary.toStdString();
    EXPECT_FALSE(t.TipAt(QPoint(t.XAt(kT0 + 10.0), top.center().y())).contains(QStringLiteral("No footage")));
    QSignalSpy jumps(&t, &Timeline::timeJump);
    QTest::mouseClick(&t, Qt::LeftButton, {}, QPoint(t.XAt(kT0 + 10.5), top.center().y()));
    ASSERT_EQ(jumps.size(), 1);
    EXPECT_EQ(jumps[0][1].toInt(), 4);
    // A detail channel that is not shown (the page turned) falls back to the first shown one.
    t.SetChannels({8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(t.DetailChannel(), 8);
    test::SaveShot(h.parent, "timeline-unit-summed");
    // Four or fewer: lanes of their own again.
    t.SetChannels({0, 1, 2, 3});
    EXPECT_FALSE(t.Summed());
    EXPECT_FALSE(t.LaneRect(0).isNull());
}

TEST(Timeline, PointerAndTimeMapBothWays) {
    Host h;
    Timeline& t = *h.timeline;
    t.SetIndex(GapIndex());
    const QRect lanes = t.LanesRect();
    EXPECT_DOUBLE_EQ(t.TimeAt(lanes.left()), kT0);
    EXPECT_DOUBLE_EQ(t.TimeAt(lanes.right()), kT0 + 600.0);
    EXPECT_DOUBLE_EQ(t.TimeAt(lanes.left() - 20), kT0) << "clamped to the lanes";
    EXPECT_DOUBLE_EQ(t.TimeAt(t.width() + 5), kT0 + 600.0);
    // The middle of the lanes is the middle of the time, not of the bytes.
    EXPECT_NEAR(t.TimeAt(lanes.left() + (lanes.width() - 1) / 2), kT0 + 300.0, 1.0);
    for (int x : {lanes.left(), lanes.left() + 1, lanes.center().x(), lanes.right() - 1, lanes.right()})
        EXPECT_EQ(t.XAt(t.TimeAt(x)), x) << x;
    t.SetView(kT0 + 20, kT0 + 40);
    EXPECT_DOUBLE_EQ(t.TimeAt(lanes.left()), kT0 + 20.0);
    EXPECT_NEAR(t.TimeAt(lanes.right()), kT0 + 40.0, 1e-6);
    EXPECT_EQ(t.LanesRect(), lanes) << "the ends keep their widths when the view changes";
    EXPECT_NEAR(t.XAt(kT0 + 30.0), lanes.left() + (lanes.width() - 1) / 2.0, 0.5);
}

TEST(Timeline, TheWheelZoomsAboutThePointerBetweenTheLimitsAndADragPans) {
    Host h;
    Timeline& t = *h.timeline;
    t.SetIndex(GapIndex());
    const QRect lanes = t.LanesRect();
    const QPoint at(lanes.left() + lanes.width() / 4, 9);
    const double under = t.TimeAt(at.x());
    const auto wheel = [&](int steps, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWheelEvent e(at, t.mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, mods, Qt::NoScrollPhase,
                      false);
        QApplication::sendEvent(&t, &e);
    };
    wheel(1);
    EXPECT_NEAR(t.ViewTo() - t.ViewFrom(), 600.0 / 1.5, 1e-6);
    EXPECT_NEAR(t.TimeAt(at.x()), under, 1.0) << "the time under the pointer stays there";
    EXPECT_TRUE(t.EndText().contains(QStringLiteral("[6:40]"))) << t.EndText().toStdString();
    for (int i = 0; i < 40; ++i) wheel(1);
    EXPECT_DOUBLE_EQ(t.ViewTo() - t.ViewFrom(), kTimelineMinSpan) << "a few seconds at most";
    EXPECT_GE(t.ViewFrom(), kT0);
    test::SaveShot(h.parent, "timeline-unit-zoomed");
    // Shift+left drag pans: the view moves with the pointer, by time.
    const double from = t.ViewFrom();
    const QPoint start(lanes.center().x(), 9);
    QTest::mousePress(&t, Qt::LeftButton, Qt::ShiftModifier, start);
    QTest::mouseMove(&t, start + QPoint(-(lanes.width() - 1) / 5, 0));
    QTest::mouseRelease(&t, Qt::LeftButton, Qt::ShiftModifier, start + QPoint(-(lanes.width() - 1) / 5, 0));
    EXPECT_NEAR(t.ViewFrom() - from, 1.0, 0.05) << "a fifth of the width is a fifth of 5 s";
    // Panned past the end the view stops at it.
    t.SetView(kT0 + 590, kT0 + 700);
    EXPECT_DOUBLE_EQ(t.ViewTo(), kT0 + 600.0);
    EXPECT_GE(t.ViewTo() - t.ViewFrom(), 110 - 1e-9);
    for (int i = 0; i < 40; ++i) wheel(-1);
    EXPECT_DOUBLE_EQ(t.ViewFrom(), kT0);
    EXPECT_DOUBLE_EQ(t.ViewTo(), kT0 + 600.0) << "never more than the whole recording";
    EXPECT_EQ(t.EndText(), QStringLiteral("03:09:59  (10:00)"));
    // A growing index keeps a zoomed view.
    t.SetView(kT0 + 10, kT0 + 20);
    auto grown = GapIndex();
    grown->latest += 300;
    t.SetIndex(grown);
    EXPECT_DOUBLE_EQ(t.ViewFrom(), kT0 + 10);
    EXPECT_DOUBLE_EQ(t.ViewTo(), kT0 + 20);
}

TEST(Timeline, AClickOrDragJumpsByTimeInTheLaneItIsIn) {
    Host h;
    Timeline& t = *h.timeline;
    t.SetIndex(GapIndex());
    t.SetChannels({0, 1, 2, 3});
    QSignalSpy spy(&t, &Timeline::timeJump);
    // Zoomed to 40 s a pixel is less than a second.
    t.SetView(kT0 + 560, kT0 + 600);
    const int x = t.XAt(kT0 + 580.5);
    QTest::mouseClick(&t, Qt::LeftButton, {}, QPoint(x, t.LaneRect(1).center().y()));
    ASSERT_GE(spy.count(), 1);
    EXPECT_EQ(spy.first().at(0).toLongLong(), kT0 + 580);
    EXPECT_EQ(spy.first().at(1).toInt(), 1) << "the second lane is CH2";
    EXPECT_EQ(t.PlayTime(), kT0 + 580);
    spy.clear();
    t.ShowWhole();
    QTest::mousePress(&t, Qt::LeftButton, {}, QPoint(t.XAt(kT0 + 10.0), 3));
    QTest::mouseMove(&t, QPoint(t.XAt(kT0 + 300.0), 3));
    EXPECT_TRUE(t.IsScrubbing());
    QTest::mouseMove(&t, QPoint(t.XAt(kT0 + 590.0), 3));
    QTest::mouseRelease(&t, Qt::LeftButton, {}, QPoint(t.XAt(kT0 + 590.0), 3));
    EXPECT_FALSE(t.IsScrubbing());
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.last().at(0).toLongLong(), static_cast<qint64>(t.TimeAt(t.XAt(kT0 + 590.0))));
    EXPECT_NEAR(spy.last().at(0).toLongLong(), kT0 + 590, 1);
    EXPECT_EQ(spy.last().at(1).toInt(), 0);
    // Keys move by time too: Home to the start, End to the last second.
    spy.clear();
    QTest::keyClick(&t, Qt::Key_End);
    QTest::keyClick(&t, Qt::Key_Home);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toLongLong(), kT0 + 599);
    EXPECT_EQ(spy.at(1).at(0).toLongLong(), kT0);
}

TEST(Timeline, TheToolTipTellsTheTimeUnderThePointerAndTheGap) {
    Host h;
    Timeline& t = *h.timeline;
    t.SetIndex(GapIndex());
    t.SetChannels({0, 1, 2, 3});
    t.SetTooltipText(QStringLiteral("2026/01/02 03:00:12"));
    const QString gap = t.TipAt(QPoint(t.XAt(kT0 + 300.0), t.LaneRect(0).center().y()));
    EXPECT_TRUE(gap.startsWith(QStringLiteral("2026-01-02 03:0"))) << gap.toStdString();
    EXPECT_TRUE(gap.contains(QStringLiteral("  CH1\nNo footage from 03:00:30 to 03:09:30 (9:00)\nNow: ")))
        << gap.toStdString();
    // Zoomed in, to the second.
    t.SetView(kT0, kT0 + 60);
    const QString footage = t.TipAt(QPoint(t.XAt(kT0 + 12.5), t.LaneRect(2).center().y()));
    EXPECT_EQ(footage, QStringLiteral("2026-01-02 03:00:12  CH3\nNow: 2026/01/02 03:00:12"));
    const QString ends = t.TipAt(QPoint(2, 9));
    EXPECT_TRUE(ends.startsWith(QStringLiteral("Start: 2026-01-02 03:00:00\nEnd: 2026-01-02 03:09:59\nDuration: 10:00")))
        << ends.toStdString();
}

TEST(Timeline, JumpTargetsAreKeyFramesAtOrBeforeTheTime) {
    const auto index = GapIndex();
    struct Case {
        int channel;
        std::int64_t time;
        std::int64_t keyTime;
        std::uint64_t offset;
    } cases[] = {
        {0, kT0 + 10, kT0 + 10, 300 * 4096},          // a key frame's own second
        {0, kT0 + 11, kT0 + 10, 300 * 4096},          // between key frames: the one before
        {1, kT0 + 11, kT0 + 10, 300 * 4096 + 100},    // the lane's own channel
        {0, kT0 + 300, kT0 + 570, 900 * 4096},        // inside the gap: the footage after it
        {2, kT0 + 581, kT0 + 580, 930 * 4096},        // CH3 has none: the latest of another channel
        {0, kT0 - 50, kT0, 0},                        // before the recording: its first key frame
        {0, kT0 + 9999, kT0 + 598, (900 + 84) * 4096},  // after it: its last
    };
    for (const Case& c : cases) {
        IndexKeyFrame k;
        ASSERT_TRUE(TimelineJumpTarget(*index, c.channel, c.time, &k)) << c.time - kT0;
        EXPECT_EQ(k.time, c.keyTime) << c.time - kT0;
        EXPECT_EQ(k.offset, c.offset) << c.time - kT0;
    }
    IndexKeyFrame k;
    EXPECT_FALSE(TimelineJumpTarget(TimeIndex{}, 0, kT0, &k));
    // Gaps: the next begins at or after the time, the previous ends at or before it.
    EXPECT_EQ(TimelineNextGap(*index, kT0), &index->gaps[0]);
    EXPECT_EQ(TimelineNextGap(*index, kT0 + 29), &index->gaps[0]);
    EXPECT_EQ(TimelineNextGap(*index, kT0 + 30), nullptr);
    EXPECT_EQ(TimelinePreviousGap(*index, kT0 + 570), &index->gaps[0]);
    EXPECT_EQ(TimelinePreviousGap(*index, kT0 + 569), nullptr);
    EXPECT_EQ(TimelineSpanText(59), QStringLiteral("0:59"));
    EXPECT_EQ(TimelineSpanText(3723), QStringLiteral("1:02:03"));
}

}  // namespace
}  // namespace kestrel::skin

namespace kestrel::app {
namespace {

TEST(GoToTimeDialog, TakesTheCommandLineFormsAndRefusesOthersInPlace) {
    const std::int64_t t0 = skin::kT0;
    struct Case {
        const char* text;
        std::int64_t chosen;  // -1: refused
        const char* problem;
    } cases[] = {
        {"2026-01-02 03:05:00", t0 + 300, ""},
        {"2026-01-02T03:05:01", t0 + 301, ""},
        {"03:09:00", t0 + 540, ""},
        {"+1m30s", t0 + 90, ""},
        {"+0:45", t0 + 45, ""},
        {"soon", -1, ""},
        {"2026-01-02 04:00:00", -1, "2026-01-02 04:00:00 lies outside the recording."},
        {"+1h", -1, "lies outside the recording."},
    };
    for (const Case& c : cases) {
        GoToTimeDialog d(t0, t0 + 599, t0 + 12, nullptr);
        EXPECT_EQ(d.TimeEdit()->text(), QStringLiteral("2026-01-02 03:00:12")) << "starts at the current time";
        d.show();
        d.TimeEdit()->setText(QString::fromLatin1(c.text));
        QTest::keyClick(d.TimeEdit(), Qt::Key_Return);
        if (c.chosen >= 0) {
            EXPECT_EQ(d.result(), QDialog::Accepted) << c.text;
            EXPECT_EQ(d.Chosen(), c.chosen) << c.text;
        } else {
            EXPECT_TRUE(d.isVisible()) << c.text << ": stays open to be mended";
            EXPECT_FALSE(d.ProblemLabel()->isHidden()) << c.text;
            EXPECT_FALSE(d.ProblemLabel()->text().isEmpty()) << c.text;
            EXPECT_TRUE(d.ProblemLabel()->text().endsWith(QString::fromLatin1(c.problem))) << c.text;
        }
        if (std::string(c.text) == "soon") test::SaveShot(d, "go-to-time-refused");
    }
}

}  // namespace
}  // namespace kestrel::app
