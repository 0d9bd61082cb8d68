// The window's jump by time, timed from the call to the picture: the window (offscreen) opens a
// recording, waits for its time index, then jumps to random times the way a click on the timeline
// does (time -> key frame from the index -> SeekTo) and waits until the lane's channel holds the
// picture of that key frame's second. Prints the median, the 95th percentile and the worst.
//
//   QT_QPA_PLATFORM=offscreen bench_jump_window FILE [JUMPS] [SHOT_DIR]
//   (BENCH_JUMP_LOOK_MS: the pause after each landing; BENCH_JUMP_SLOW: list the jumps over 100 ms)
//
// With SHOT_DIR it also saves the window while the index is built (0.8 s after the open) and,
// once built, on the last page of split 4, 9 and 16 where the recording fills them.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_dialog.h"
#include "engine/engine_ports.h"
#include "gui/qt/video_widget.h"
#include "gui/skin/timeline.h"
#include "recording/time_text.h"

namespace {

using namespace kestrel;

template <class F>
bool PumpUntil(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return true;
}

void Shot(app::MainDialog& d, const std::string& dir, const std::string& name) {
    if (dir.empty()) return;
    QDir().mkpath(QString::fromStdString(dir));
    QCoreApplication::processEvents();
    d.grab().save(QString::fromStdString(dir + "/" + name + ".png"));
    std::printf("saved %s/%s.png\n", dir.c_str(), name.c_str());
}

int ChannelsIn(const TimeIndex& index) {
    int n = 1;
    for (int c = 0; c < kMaxChannels; ++c)
        if (!index.stretches[static_cast<std::size_t>(c)].empty()) n = c + 1;
    return n;
}

bool Holds(VideoWindow& w, int channel, std::int64_t from, std::int64_t to) {
    if (!w.HasPicture(channel)) return false;
    const std::int64_t s = ClockSeconds(w.GetStamp(channel));
    return s >= from && s <= to;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_jump_window FILE [JUMPS] [SHOT_DIR]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int jumps = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string shots = argc > 3 ? argv[3] : "";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    const std::string settings = QDir::tempPath().toStdString() + "/bench_jump_window.ini";
    std::remove(settings.c_str());

    app::MainDialog::Options o;
    o.commandLine = app::ParseCommandLine({file});
    o.settingsPath = settings;
    o.audio = MakeSilentAudio();
    auto dialog = std::make_unique<app::MainDialog>(std::move(o));
    app::MainDialog& d = *dialog;
    QElapsedTimer opened;
    opened.start();
    d.Start();
    skin::Timeline& line = *d.TimelineControl();
    VideoWindow& window = d.Engine().GetVideoWindow();
    // The first picture, and the index as it is built.
    double firstPicture = -1, firstSnapshot = -1;
    bool shotMid = false;
    PumpUntil(
        [&] {
            if (firstPicture < 0 && window.HasPicture(0)) firstPicture = opened.nsecsElapsed() / 1e6;
            const auto index = d.CurrentIndex();
            if (index && firstSnapshot < 0) firstSnapshot = opened.nsecsElapsed() / 1e6;
            if (index && !index->complete && !shotMid && line.ByTime() && opened.elapsed() > 800) {
                Shot(d, shots, "building");
                shotMid = true;
            }
            return index && index->complete;
        },
        30 * 60 * 1000);
    const auto index = d.CurrentIndex();
    if (!index || !index->complete || !index->haveTime) {
        std::fprintf(stderr, "bench_jump_window: no complete time index\n");
        return 1;
    }
    std::printf("first picture %.0f ms, first timeline snapshot %.0f ms, index built %.0f ms\n", firstPicture,
                firstSnapshot, opened.nsecsElapsed() / 1e6);
    // A larger recording's channels are laid out as they turn up in the play.
    PumpUntil([&] { return window.GetChannelCount() >= ChannelsIn(*index); }, 10000);
    const int channels = window.GetChannelCount();
    if (!shots.empty()) {
        // The last page of each split: where a recording's last channels (the ones that stop, often) are.
        for (const int split : {4, 9, 16}) {
            if (split > 4 && channels <= (split == 9 ? 4 : 9)) continue;
            const int page = (channels + split - 1) / split - 1;
            d.Engine().SetSplit(split, page);
            // The pointer over the last channel's pane: summed up, the lower row is that channel's.
            PumpUntil([] { return false; }, 100);
            const PaneRect pane = window.GetPaneRect(channels - 1);
            QCursor::setPos(d.Video()->mapToGlobal(QPoint((pane.left + pane.right) / 2, (pane.top + pane.bottom) / 2)));
            PumpUntil([] { return false; }, 600);
            Shot(d, shots, "split" + std::to_string(split) + "-page" + std::to_string(page + 1));
            // What the tool tip says at the last tenth of the recording, at the top and at the bottom.
            const QRect lanes = line.LanesRect();
            for (const int y : {lanes.top() + 1, lanes.bottom() - 1})
                std::printf("  tip at %d,%d: %s\n", lanes.right() - lanes.width() / 10, y,
                            line.TipAt(QPoint(lanes.right() - lanes.width() / 10, y)).replace('\n', " | ").toStdString().c_str());
        }
        d.Engine().SetSplit(4, 0);
    }

    // Jumps: times at least a minute from where the play is, on a random shown channel.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> anyTime(index->earliest, index->latest);
    std::vector<double> ms;
    // Between jumps (BENCH_JUMP_LOOK_MS, default 300): short looks measure jumps that queue up behind
    // the last one's other panes, as a drag's do.
    const int look = std::getenv("BENCH_JUMP_LOOK_MS") ? std::atoi(std::getenv("BENCH_JUMP_LOOK_MS")) : 300;
    int missed = 0;
    for (int i = 0; i < jumps; ++i) {
        const SplitState split = d.Engine().GetSplit();
        const int channel =
            std::min(channels - 1, split.page * split.mode + static_cast<int>(random() % static_cast<unsigned>(split.mode)));
        std::int64_t target = anyTime(random);
        IndexKeyFrame key;
        int tries = 0;
        while ((!skin::TimelineJumpTarget(*index, channel, target, &key) ||
                Holds(window, channel, key.time - 60, key.time + 60)) &&
               ++tries < 100)
            target = anyTime(random);
        if (tries >= 100) continue;
        QElapsedTimer t;
        t.start();
        d.JumpToTime(target, channel);
        // The key frame's picture, or the next second's when its frame runs on into a block of it.
        const int lane = channel;
        const std::int64_t before = window.HasPicture(lane) ? ClockSeconds(window.GetStamp(lane)) : -1;
        double changedMs = -1;
        std::int64_t changedTo = -1;
        if (!PumpUntil(
                [&] {
                    const std::int64_t now = window.HasPicture(lane) ? ClockSeconds(window.GetStamp(lane)) : -1;
                    if (changedMs < 0 && now != before && now >= key.time - 60) {
                        changedMs = t.nsecsElapsed() / 1e6;
                        changedTo = now;
                    }
                    return Holds(window, lane, key.time, key.time + 1);
                },
                5000)) {
            ++missed;
            continue;
        }
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (std::getenv("BENCH_JUMP_SLOW") && ms.back() > 100)
            std::printf("  slow: %.1f ms, CH%d, key at +%lld s, offset %llu; first new picture %.1f ms at %+lld s\n",
                        ms.back(), channel + 1, static_cast<long long>(key.time - index->earliest),
                        static_cast<unsigned long long>(key.offset), changedMs,
                        static_cast<long long>(changedTo - key.time));
        PumpUntil([] { return false; }, look);  // let it play a little, as a user would look
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::fprintf(stderr, "bench_jump_window: no jump landed (%d missed)\n", missed);
        return 1;
    }
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%d channels, %zu jumps: median %.1f ms, 95th percentile %.1f ms, worst %.1f ms, missed %d\n", channels,
                ms.size(), at(0.5), at(0.95), ms.back(), missed);
    d.Shutdown();
    dialog.reset();
    std::remove(settings.c_str());
    return missed ? 1 : 0;
}
