// The window's side of the timeline: the time index built on its own thread
// while the source plays (what it knows is drawn as it grows), jumps by time,
// "Go to Time..." and the gap and end commands.
#include <QCursor>
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/go_to_time_dialog.h"
#include "app/main_dialog.h"
#include "app/quit_signals.h"
#include "gui/qt/video_widget.h"
#include "recording/time_text.h"

namespace kestrel::app {

void MainDialog::StartIndex(const std::string& path, bool isDisk) {
    StopIndex();
    index_.reset();
    position_->SetIndex(nullptr);
    position_->SetProgress(0);
    thumbnails_.SetSource(path, isDisk);
    OpenNotes(path, isDisk);
    if (path.empty()) return;
    const int generation = ++indexGeneration_;
    auto run = std::make_unique<IndexRun>();
    IndexRun* r = run.get();
    run->thread = std::thread([this, r, path, isDisk, generation] {
        // Queued calls only: the window may be busy waiting for this thread to end.
        const auto post = [this, generation](std::shared_ptr<const TimeIndex> index, double done, std::string error) {
            QMetaObject::invokeMethod(
                this, [this, generation, index = std::move(index), done, error = std::move(error)] {
                    TakeIndex(generation, index, done, error);
                },
                Qt::QueuedConnection);
        };
        using Clock = std::chrono::steady_clock;
        IndexOptions options;
        options.disk = isDisk;
        options.cancel = &r->cancel;
        // A few snapshots a second are plenty for the eye; each is a copy.
        options.partial = [post, last = Clock::time_point{}](const TimeIndex& partial) mutable {
            const auto now = Clock::now();
            if (now - last < std::chrono::milliseconds(250)) return;
            last = now;
            post(std::make_shared<const TimeIndex>(partial), -1, {});
        };
        options.progress = [post, last = Clock::time_point{}](std::uint64_t done, std::uint64_t total) mutable {
            const auto now = Clock::now();
            if (total == 0 || now - last < std::chrono::milliseconds(100)) return;
            last = now;
            post(nullptr, static_cast<double>(done) / static_cast<double>(total), {});
        };
        auto index = std::make_shared<TimeIndex>();
        bool cached = false;
        std::string error;
        const bool ok = LoadTimeIndex(path, options, index.get(), &cached, &error);
        if (r->cancel.load()) return;
        if (ok) post(std::move(index), 1.0, {});
        else post(nullptr, 1.0, error.empty() ? std::string("the time index could not be built") : error);
    });
    indexRun_ = std::move(run);
}

void MainDialog::StopIndex() {
    ++indexGeneration_;  // what the old thread posted is of no use any more
    StopActivitySearches();
    if (!indexRun_) return;
    indexRun_->cancel.store(true);
    if (indexRun_->thread.joinable()) indexRun_->thread.join();
    indexRun_.reset();
}

void MainDialog::TakeIndex(int generation, std::shared_ptr<const TimeIndex> index, double done,
                           const std::string& error) {
    if (generation != indexGeneration_ || shutDown_) return;
    if (!error.empty()) std::fprintf(stderr, "kestrel-player: %s\n", error.c_str());
    if (index) {
        index_ = std::move(index);
        position_->SetIndex(index_);
        statesCurrent_ = false;
    }
    if (done >= 0) position_->SetProgress(done);
    if (index_ && index_->complete && !activityStarted_) StartActivitySearches();
}

std::optional<std::int64_t> MainDialog::CurrentClockTime() const {
    DateTime now;
    if (!engine_->IsSourceOpen() || !engine_->QueryCurrentTime(now)) return std::nullopt;
    return ClockSeconds(now);
}

void MainDialog::TickTimeline() {
    const SplitState split = engine_->GetSplit();
    std::vector<int> channels;
    // The laid-out channels (they grow past the build's four while a larger recording plays).
    const int laidOut = std::max(1, engine_->GetVideoWindow().GetChannelCount());
    for (int c = split.page * split.mode; c < std::min(laidOut, (split.page + 1) * split.mode); ++c)
        channels.push_back(c);
    if (channels.empty()) channels.push_back(0);
    position_->SetChannels(channels);
    // A summed-up timeline details the channel of the pane under the pointer (the last one it was over).
    if (video_ && position_->Summed() && video_->isVisible()) {
        const QPoint at = video_->mapFromGlobal(QCursor::pos());
        if (video_->rect().contains(at)) {
            const int c = video_->ChannelAt(at);
            if (c >= 0) position_->SetDetailChannel(c);
        }
    }
    // A jump in progress owns the play line; the engine follows it.
    if (!position_->IsScrubbing()) position_->SetPlayTime(CurrentClockTime());
}

bool MainDialog::JumpToTime(std::int64_t time, int channel) {
    IndexKeyFrame key;
    if (!index_ || !skin::TimelineJumpTarget(*index_, channel, time, &key)) return false;
    engine_->SeekTo(key.offset);
    position_->Reveal(key.time);
    return true;
}

void MainDialog::CmdGoToTime() {
    if (!index_ || !index_->haveTime) return;
    const std::int64_t now = CurrentClockTime().value_or(index_->earliest);
    GoToTimeDialog dialog(index_->earliest, index_->latest, now, this);
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return;
    const std::vector<int>& lanes = position_->Channels();
    JumpToTime(dialog.Chosen(), lanes.empty() ? 0 : lanes.front());
}

void MainDialog::CmdGap(bool next) {
    if (!index_ || !index_->haveTime) return;
    const std::int64_t now = CurrentClockTime().value_or(index_->earliest);
    const IndexGap* gap = next ? skin::TimelineNextGap(*index_, now) : skin::TimelinePreviousGap(*index_, now);
    if (!gap) return;
    const std::vector<int>& lanes = position_->Channels();
    // Over the gap: to the footage after it going forward, to the footage before it going back.
    JumpToTime(next ? gap->to : gap->from, lanes.empty() ? 0 : lanes.front());
}

void MainDialog::CmdEndTime(bool last) {
    if (!index_ || !index_->haveTime) return;
    const std::vector<int>& lanes = position_->Channels();
    JumpToTime(last ? index_->latest : index_->earliest, lanes.empty() ? 0 : lanes.front());
}

}  // namespace kestrel::app
