// The window's side of the activity search and the bookmarks: a Shift+drag
// on a pane sets that channel's region, a search per region runs on its own
// thread (its own reading of the source, at a lower priority than playback)
// and fills the channel's activity lane as it finds stretches; "Next
// Activity" / "Previous Activity" jump to them as the timeline's click does.
// Regions, thresholds and bookmarks are kept per recording (recording/recording_notes.h).
#include <sys/resource.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/bookmark_dialog.h"
#include "app/main_dialog.h"
#include "app/quit_signals.h"
#include "gui/qt/video_widget.h"
#include "recording/block_time.h"
#include "recording/stream_source.h"
#include "recording/time_text.h"

namespace kestrel::app {

namespace {

// Shared empty list, so that ActivityFound can return a reference for a channel out of range
// without pointing at a temporary.
const std::vector<ActivityEvent> kNoEvents;

QRect ToPictureRect(const KeptActivityRegion& r) { return QRect(r.x, r.y, r.width, r.height); }

// The search gives way to playback: the thread runs at the lowest priority.
void LowerThisThreadsPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace

// The reference is to the window's live list: TakeActivity appends to it or replaces it while a
// search runs, and OpenNotes clears it.
const std::vector<ActivityEvent>& MainDialog::ActivityFound(int channel) const {
    if (channel < 0 || channel >= kMaxChannels) return kNoEvents;
    return activityFound_[static_cast<std::size_t>(channel)];
}

// A run object stays in its slot after its thread has ended, until StopActivitySearch resets it,
// so the finished flag is what tells a completed search from one still going.
bool MainDialog::ActivitySearching(int channel) const {
    return channel >= 0 && channel < kMaxChannels && activityRuns_[static_cast<std::size_t>(channel)] != nullptr &&
           !activityFinished_[static_cast<std::size_t>(channel)];
}

std::optional<KeptActivityRegion> MainDialog::ActivityRegion(int channel) const {
    if (channel < 0 || channel >= kMaxChannels) return std::nullopt;
    return activityRegions_[static_cast<std::size_t>(channel)];
}

// Drops the previous recording's state before taking on the new one. Its threads are joined first,
// so none still runs when the path and regions change. An empty path leaves everything cleared.
// Searches are not started here, because they need the complete index.
void MainDialog::OpenNotes(const std::string& path, bool isDisk) {
    StopActivitySearches();
    notesPath_ = path;
    notesDisk_ = isDisk;
    activityStarted_ = false;
    lastActivityTarget_.reset();
    for (int c = 0; c < kMaxChannels; ++c) {
        activityRegions_[static_cast<std::size_t>(c)].reset();
        activityFound_[static_cast<std::size_t>(c)].clear();
        activityFinished_[static_cast<std::size_t>(c)] = false;
        position_->ClearActivity(c);
        video_->SetRegion(c, std::nullopt);
    }
    bookmarks_.clear();
    if (path.empty()) return;
    for (const KeptActivityRegion& r : LoadActivityRegions(path)) {
        activityRegions_[static_cast<std::size_t>(r.channel)] = r;
        video_->SetRegion(r.channel, ToPictureRect(r));
        // The lane starts with no stretches and marked unfinished, though its search still has to
        // wait for the index.
        position_->SetActivity(r.channel, {}, true);
    }
    bookmarks_ = LoadBookmarks(path);
    // AddBookmark's binary search relies on this order; the stable sort keeps bookmarks of the
    // same second in the order they were loaded.
    std::stable_sort(bookmarks_.begin(), bookmarks_.end(),
                     [](const Bookmark& a, const Bookmark& b) { return a.time < b.time; });
}

void MainDialog::StartActivitySearches() {
    activityStarted_ = true;
    for (int c = 0; c < kMaxChannels; ++c)
        if (activityRegions_[static_cast<std::size_t>(c)]) StartActivitySearch(c);
}

// Replaces the channel's search with a new one for its current region. Returning early leaves the
// channel without a run; a region drawn before the index is complete then waits for
// StartActivitySearches.
void MainDialog::StartActivitySearch(int channel) {
    // The old thread must be joined before its run is replaced: it reads the cancel flag inside
    // that run, and destroying a joinable std::thread ends the program.
    StopActivitySearch(channel);
    const auto slot = static_cast<std::size_t>(channel);
    activityFound_[slot].clear();
    activityFinished_[slot] = false;
    const auto& region = activityRegions_[slot];
    if (!region || notesPath_.empty() || !index_ || !index_->complete) return;
    position_->SetActivity(channel, {}, true);
    // Stopping has already raised the number once, so from 4 the stop gives 5 and this search gets
    // 6. The next stop makes it 7, and results still queued with 6 are then ignored.
    const int generation = ++activityGeneration_[slot];
    auto run = std::make_unique<ActivityRun>();
    ActivityRun* r = run.get();
    ActivitySearchOptions options;
    options.channel = channel;
    options.region = ActivityRect{region->x, region->y, region->width, region->height};
    options.threshold = region->threshold;
    // The flag lives in the heap object, so its address stays valid when the unique_ptr is moved
    // into activityRuns_ below.
    options.cancel = &r->cancel;
    const int format = index_->formatIndex;
    // Path, disk flag, format and options are captured as copies, so the thread reads none of the
    // window's members, which may change meanwhile.
    run->thread = std::thread([this, options, path = notesPath_, disk = notesDisk_, format, channel, generation]() mutable {
        LowerThisThreadsPriority();
        // Queued calls only: the window may be waiting for this thread to end.
        const auto post = [this, channel, generation](std::vector<ActivityEvent> found, bool finished,
                                                      std::string error) {
            // TakeActivity thus runs on the window's own thread and the result lists need no lock.
            // A blocking call would deadlock with the join in StopActivitySearch.
            QMetaObject::invokeMethod(
                this,
                [this, channel, generation, found = std::move(found), finished, error = std::move(error)]() mutable {
                    TakeActivity(channel, generation, std::move(found), finished, error);
                },
                Qt::QueuedConnection);
        };
        StreamSource source;
        // A failure is posted as finished too, or the lane would stay marked as searching.
        if (!source.Open(path, disk)) return post({}, true, path + ": cannot be opened for the activity search");
        if (format >= 0) source.SetFormatIndex(format);
        options.onEvent = [post](const ActivityEvent& e) { post({e}, false, {}); };
        ActivitySearchResult result;
        std::string error;
        const bool ok = SearchActivity(source, options, &result, &error);
        // Whoever set the flag is already waiting in the join and has raised the generation, so a
        // result would be discarded anyway.
        if (options.cancel->load()) return;
        if (ok) post(std::move(result.events), true, {});
        else post({}, true, error.empty() ? std::string("the activity search failed") : error);
    });
    activityRuns_[slot] = std::move(run);
}

// Blocks until the thread has noticed the flag and ended. The generation goes up even without a
// run.
void MainDialog::StopActivitySearch(int channel) {
    const auto slot = static_cast<std::size_t>(channel);
    ++activityGeneration_[slot];  // what the old thread posted is of no use any more
    std::unique_ptr<ActivityRun>& run = activityRuns_[slot];
    if (!run) return;
    run->cancel.store(true);
    if (run->thread.joinable()) run->thread.join();
    run.reset();
}

void MainDialog::StopActivitySearches() {
    for (int c = 0; c < kMaxChannels; ++c) StopActivitySearch(c);
}

void MainDialog::TakeActivity(int channel, int generation, std::vector<ActivityEvent> found, bool finished,
                              const std::string& error) {
    const auto slot = static_cast<std::size_t>(channel);
    // Messages queued before a stop still arrive after it; the generation keeps them from mixing
    // into the list of a newer search or another recording.
    if (generation != activityGeneration_[slot] || shutDown_) return;
    if (!error.empty()) std::fprintf(stderr, "kestrel-player: CH%d: %s\n", channel + 1, error.c_str());
    if (finished) {
        // The whole list: the same stretches as those posted on the way, and the last one.
        if (error.empty()) activityFound_[slot] = std::move(found);
        activityFinished_[slot] = true;
    } else {
        activityFound_[slot].insert(activityFound_[slot].end(), found.begin(), found.end());
    }
    ShowActivity(channel);
}

void MainDialog::ShowActivity(int channel) {
    const auto slot = static_cast<std::size_t>(channel);
    std::vector<skin::Timeline::ActivityStretch> stretches;
    stretches.reserve(activityFound_[slot].size());
    for (const ActivityEvent& e : activityFound_[slot]) stretches.push_back({e.from, e.to});
    position_->SetActivity(channel, std::move(stretches), !activityFinished_[slot]);
}

// Takes a newly drawn region in picture coordinates, keeps it with the recording and restarts that
// channel's search. If saving fails, the region still applies while the recording is open.
void MainDialog::OnRegionDrawn(int channel, const QRect& picture) {
    if (notesPath_.empty() || channel < 0 || channel >= kMaxChannels || picture.isEmpty()) return;
    const auto slot = static_cast<std::size_t>(channel);
    KeptActivityRegion region;
    region.channel = channel;
    region.x = picture.x();
    region.y = picture.y();
    region.width = picture.width();
    region.height = picture.height();
    // Redrawing moves the region only; a threshold kept for the channel carries over.
    region.threshold = activityRegions_[slot] ? activityRegions_[slot]->threshold : kDefaultActivityThreshold;
    activityRegions_[slot] = region;
    video_->SetRegion(channel, picture);
    position_->SetActivity(channel, {}, true);
    std::vector<KeptActivityRegion> kept;
    for (const auto& r : activityRegions_)
        if (r) kept.push_back(*r);
    std::string error;
    if (!SaveActivityRegions(notesPath_, kept, &error))
        std::fprintf(stderr, "kestrel-player: the search region could not be kept: %s\n", error.c_str());
    // The remembered stretch may come from the region just replaced.
    lastActivityTarget_.reset();
    StartActivitySearch(channel);
}

// Looks through the stretches of all channels for the nearest start in the wanted direction, also
// while searches are still adding to them. On equal starts the lowest channel wins, as the
// comparison is strict.
void MainDialog::CmdActivity(bool next) {
    if (!index_ || !index_->haveTime) return;
    const std::int64_t now = CurrentClockTime().value_or(index_->earliest);
    // A jump lands on the key frame at or before a stretch: counting from the stretch it
    // went to, the next press goes on to the following one instead of the same again.
    std::int64_t from = now;
    // With a stretch at 1000 and its key frame at 996, the jump leaves the clock at 996. That lies
    // within 990 to 1001, so counting starts from 1000 and the next press looks beyond it; from
    // 996 it would find 1000 again. At 1005 playback has moved on and the current time counts.
    if (lastActivityTarget_ && now >= *lastActivityTarget_ - 10 && now <= *lastActivityTarget_ + 1)
        from = *lastActivityTarget_;
    std::optional<std::int64_t> best;
    int bestChannel = 0;
    for (int c = 0; c < kMaxChannels; ++c) {
        for (const ActivityEvent& e : activityFound_[static_cast<std::size_t>(c)]) {
            // Whole seconds, as the jump takes them: 1000.7 becomes 1000, equal to the remembered
            // target, so the strict comparisons pass over the stretch just visited.
            const auto start = static_cast<std::int64_t>(std::floor(e.from));
            const bool fits = next ? start > from : start < from;
            if (fits && (!best || (next ? start < *best : start > *best))) {
                best = start;
                bestChannel = c;
            }
        }
    }
    if (!best) return;
    if (JumpToTime(*best, bestChannel)) lastActivityTarget_ = *best;
}

// --- Bookmarks ---

void MainDialog::SaveBookmarkList() {
    std::string error;
    if (!notesPath_.empty() && !SaveBookmarks(notesPath_, bookmarks_, &error))
        std::fprintf(stderr, "kestrel-player: the bookmarks could not be kept: %s\n", error.c_str());
}

// False only without an open recording or a current time; a failed save is just logged and the
// bookmark stays in the list.
bool MainDialog::AddBookmark(const std::string& note) {
    const auto now = CurrentClockTime();
    if (notesPath_.empty() || !now) return false;
    const std::vector<int>& lanes = position_->Channels();
    Bookmark b{*now, lanes.empty() ? 0 : lanes.front(), note};
    // Inserts behind bookmarks of the same time, which keeps the list sorted: 200 added to 100,
    // 200, 300 goes just before 300.
    const auto at = std::upper_bound(bookmarks_.begin(), bookmarks_.end(), b,
                                     [](const Bookmark& x, const Bookmark& y) { return x.time < y.time; });
    bookmarks_.insert(at, std::move(b));
    SaveBookmarkList();
    return true;
}

void MainDialog::RemoveBookmark(std::size_t i) {
    if (i >= bookmarks_.size()) return;
    bookmarks_.erase(bookmarks_.begin() + static_cast<std::ptrdiff_t>(i));
    SaveBookmarkList();
}

bool MainDialog::JumpToBookmark(std::size_t i) {
    if (i >= bookmarks_.size()) return false;
    return JumpToTime(bookmarks_[i].time, bookmarks_[i].channel);
}

void MainDialog::CmdAddBookmark() {
    const auto now = CurrentClockTime();
    if (notesPath_.empty() || !now) return;
    const std::vector<int>& lanes = position_->Channels();
    const QString where = QStringLiteral("%1  CH%2")
                              .arg(QString::fromStdString(FormatDateTime(ClockDateTime(*now))))
                              .arg((lanes.empty() ? 0 : lanes.front()) + 1);
    BookmarkNoteDialog dialog(where, this);
    if (ExecUnlessQuitting(dialog) != QDialog::Accepted) return;
    AddBookmark(dialog.Note().toStdString());
}

// The dialog only notes the chosen index, and the jump follows once it has closed with acceptance.
// Removals take effect and are saved at once, however it is closed.
void MainDialog::CmdBookmarks() {
    if (notesPath_.empty()) return;
    std::optional<std::size_t> chosen;
    BookmarksDialog dialog(
        bookmarks_, [&chosen](std::size_t i) { chosen = i; }, [this](std::size_t i) { RemoveBookmark(i); }, this);
    if (ExecUnlessQuitting(dialog) == QDialog::Accepted && chosen) JumpToBookmark(*chosen);
}

}  // namespace kestrel::app
