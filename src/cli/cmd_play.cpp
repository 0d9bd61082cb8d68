// `kestrel play`: the playback engine without a window, at the recording's pace.
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/sdl_audio_device.h"
#include "base/message.h"
#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/time_range.h"
#include "recording/recording_check.h"
#include "cli/stop_signals.h"
#include "engine/audio_output_sink.h"
#include "engine/player_engine.h"
#include "sync/event.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage =
    "kestrel play PATH [--speed X] [--reverse] [--split N] [--seconds S] [--hold] [--no-audio]\n"
    "                  [--format-index N] [--disk] [--record-avi FILE] [--start TIME] [--end TIME | --duration D]";

constexpr const char* kHelp =
    "Plays a recording with the playback engine and no window, at the recording's pace, until the\n"
    "engine pauses at the end (damaged and unwritten stretches are played past), --seconds have\n"
    "passed, or Ctrl-C or SIGTERM stop it (the AVI file is closed and the summary printed; exit\n"
    "status 130 or 143). Prints a JSON summary:\n"
    "  presented    pictures handed to the window, per channel (\"1\" is CH1; channels with pictures only)\n"
    "  audio_bytes  bytes of sound written to the audio device\n"
    "  elapsed_ms   time from the start of playback to its end\n"
    "  state        the final playback state as the status panel shows it, without trailing spaces\n"
    "               (READY, STOP, PLAY, STEPF, STEPR, PAUSE, SEARCH)\n"
    "A play that showed no picture and played no sound says so on standard error, and so does\n"
    "every stretch the play went past (\"damaged data skipped HH:MM:SS-HH:MM:SS\") and its end\n"
    "(\"end of the recording reached\"; \"start of the recording reached\" with --reverse).\n"
    "\n"
    "  --speed X          0.1 to 8, or fast play at 16, 32, 64, ... (reached as repeated fast-forward\n"
    "                     presses from 8); sound is heard only at exactly 1 forward (default 1)\n"
    "  --reverse          play backward from the end of the recording\n"
    "  --split N          panes per page, 1 or 4 (default 4): the page of CH1-CH4; the further channels\n"
    "                     of a larger recording are presented too, off the page; with 1, the pane shows\n"
    "                     CH1 and its sound is the one heard\n"
    "  --seconds S        stop after S seconds\n"
    "  --hold             keep the paused engine running until --seconds have passed\n"
    "  --no-audio         do not open the sound device\n"
    "  --format-index N   video format index 0..6 (default: detected from the recording)\n"
    "  --disk             read PATH as a raw disk (block devices always are)\n"
    "  --record-avi FILE  also record what the window shows into the AVI file FILE, as the AVI button\n"
    "                     does: the panes of the page with their labels, uncompressed, at twice the\n"
    "                     picture height, with the sound units as read; from the first picture shown\n"
    "                     to the end. A recording that got no frame leaves no file\n"
    "  --start TIME       play from the first block at or after TIME: \"YYYY-MM-DD HH:MM:SS\" on the\n"
    "                     recording's clock, \"HH:MM:SS\" on its first day, or +90s / +1:30 after its\n"
    "                     first time (forward play only)\n"
    "  --end TIME         stop when the reading passes the last block before TIME\n"
    "  --duration D       the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n";

// Counts the pictures the window accepted, per channel.
class CountingSurface final : public VideoWindowSurface {
public:
    void PictureStored(VideoWindow&, int channel, bool) override {
        if (channel >= 0 && channel < kMaxChannels) counts[static_cast<std::size_t>(channel)].fetch_add(1);
        if (onPicture) onPicture();
    }
    void RepaintAll(VideoWindow&, bool) override {}
    void Reset() {
        for (auto& c : counts) c.store(0);
    }
    bool Any() const {
        for (const auto& c : counts)
            if (c.load() != 0) return true;
        return false;
    }
    std::array<std::atomic<long long>, kMaxChannels> counts{};
    std::function<void()> onPicture;  // set before playback starts
};

// Counts the bytes the device accepted.
class CountingAudio final : public AudioSink {
public:
    explicit CountingAudio(std::unique_ptr<AudioSink> inner) : inner_(std::move(inner)) {}
    int Open(const WaveFormat& format) override { return inner_->Open(format); }
    void Close() override { inner_->Close(); }
    int Start() override { return inner_->Start(); }
    void Service() override { inner_->Service(); }
    int WritePcm(const std::uint8_t* data, unsigned size) override {
        const int ok = inner_->WritePcm(data, size);
        if (ok) bytes.fetch_add(size);
        return ok;
    }
    int WriteALaw(const std::uint8_t* data, unsigned count) override {
        const int ok = inner_->WriteALaw(data, count);
        if (ok) bytes.fetch_add(2ull * count);
        return ok;
    }
    bool HasDevice() const override { return inner_->HasDevice(); }
    bool NeedsService() const override { return inner_->NeedsService(); }
    void SetVolume(int value) override { inner_->SetVolume(value); }
    int GetVolume() const override { return inner_->GetVolume(); }
    void SetMute(bool on) override { inner_->SetMute(on); }
    bool GetMute() const override { return inner_->GetMute(); }
    std::atomic<unsigned long long> bytes{0};

private:
    std::unique_ptr<AudioSink> inner_;
};

// The engine's state changes, for waiting on them, and the stop request that ends every wait.
// Positions in the history are counts of changes: a wait from position n looks at the changes
// after the first n, so a change that happened before the wait began is found all the same.
class StateWatch {
public:
    void Note(int state) {
        std::lock_guard lock(mutex_);
        history_.push_back(state);
        changed_.notify_all();
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return history_.size();
    }
    // Wakes the waiters to test their conditions again.
    void Poke() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // Ctrl-C or SIGTERM: every wait returns at once, now and later.
    void Stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    bool Stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits until ready() holds, state appears after position `after`, a stop, or the deadline;
    // true when ready() held.
    template <class Ready, class Deadline>
    bool WaitForOr(Ready ready, int state, std::size_t after, Deadline deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return stopped_ || ready() || Find(state, after) != 0; });
        return ready();
    }
    // Waits until state appears after position `after`, a stop, or the deadline. Returns the
    // position just past that change, 0 when it did not appear.
    template <class Deadline>
    std::size_t WaitFor(int state, std::size_t after, Deadline deadline) {
        std::unique_lock lock(mutex_);
        std::size_t found = 0;
        changed_.wait_until(lock, deadline, [&] {
            found = Find(state, after);
            return stopped_ || found != 0;
        });
        return found;
    }
    // Waits for a stop or the deadline.
    template <class Deadline>
    void WaitForStop(Deadline deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return stopped_; });
    }

private:
    std::size_t Find(int state, std::size_t after) const {
        for (std::size_t i = after; i < history_.size(); ++i)
            if (history_[i] == state) return i + 1;
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> history_;
    bool stopped_ = false;
};

// Waits on the stop signals in a thread of its own and tells the watch; ended with the object.
class StopWatcher {
public:
    StopWatcher(StopSignals& signals, StateWatch& watch) : thread_([this, &signals, &watch] {
        pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {quit_.NativeHandle(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if ((fds[0].revents & POLLIN) != 0 && signals.Take()) watch.Stop();
            if ((fds[1].revents & POLLIN) != 0) return;
        }
    }) {}
    ~StopWatcher() {
        quit_.Set();
        thread_.join();
    }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

private:
    ManualResetEvent quit_;  // built before the thread starts
    std::thread thread_;
};

// A valid --speed: 0.1..8, or 8 doubled a whole number of times.
bool ValidSpeed(double x, int* presses) {
    *presses = 0;
    if (x >= 0.1 && x <= 8.0) return true;
    double s = 8.0;
    for (int n = 1; n <= 60; ++n) {
        s *= 2.0;
        if (x == s) {
            *presses = n + 1;  // the first press gives 8
            return true;
        }
    }
    return false;
}

// Why a display recording did not start, in words.
std::string AviResultText(int result, int error) {
    switch (result) {
        case kAviCreateFailed:
            return error != 0 ? std::strerror(error) : "the file could not be made";
        case kAviStreamFailed:
        case kAviCompressFailed:
        case kAviFormatRefused:
        case kAviNoCompressedStream:
            return "the video compressor refused the pictures";
        case kAviEmptyPath:
            return "no file name";
        default:
            return "the recording could not start";
    }
}

std::string TrimmedWord(int state) {
    std::string w = PlaybackStateWord(state);
    while (!w.empty() && w.back() == ' ') w.pop_back();
    return w;
}

int RunPlay(const std::vector<std::string>& argv) {
    Args args(argv, {"speed", "split", "seconds", "format-index", "record-avi", "start", "end", "duration"},
              {"reverse", "hold", "no-audio", "disk"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("play", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("play", "give exactly one recording", kUsage);
    const std::string path = args.positional()[0];
    double speed = 1.0;
    if (auto text = args.value("speed")) {
        char* end = nullptr;
        speed = std::strtod(text->c_str(), &end);
        if (text->empty() || *end != '\0' || !std::isfinite(speed)) speed = 0;  // refused below
    }
    const int split = static_cast<int>(args.integer("split", 1, 16).value_or(4));
    const std::optional<double> seconds = args.number("seconds", 0.001, 86400.0 * 365);
    const std::optional<std::int64_t> givenFormat = args.integer("format-index", 0, 6);
    if (!args.ok()) return UsageError("play", args.error(), kUsage);
    int presses = 0;
    if (!ValidSpeed(speed, &presses)) {
        return UsageError("play", "--speed " + args.value("speed").value_or("") +
                                      ": takes 0.1 to 8, or 16, 32, 64, ... for fast play", kUsage);
    }
    if (split != 1 && split != 4) {
        return UsageError("play", "--split " + std::to_string(split) + ": takes 1 or 4", kUsage);
    }
    if (args.has("hold") && !seconds) return UsageError("play", "--hold: needs --seconds", kUsage);
    const std::optional<std::string> recordPath = args.value("record-avi");
    if (recordPath && recordPath->empty()) return UsageError("play", "--record-avi: needs a file name", kUsage);
    std::string timeError;
    if (!CheckTimeOptions(args, &timeError)) return UsageError("play", timeError, kUsage);

    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    const bool isDisk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, isDisk)) return Fail(*problem);
    BlockRange range;
    const bool timed = HasTimeOptions(args);
    if (timed && args.has("reverse")) {
        return UsageError("play", "--reverse: plays the whole recording; it takes no --start, --end or --duration",
                          kUsage);
    }
    const int formatIndex = ChooseFormatIndex("play", path, isDisk, givenFormat).index;
    if (timed && !ResolveTimeRange(args, path, isDisk, formatIndex, &range, &timeError)) return Fail(timeError);

    // Before any thread starts (the engine's clock and worker, the sound device's): Ctrl-C and
    // SIGTERM end the play like its end does, with the AVI file closed and the summary printed.
    StopSignals signals;

    // Configure and the switch to Player mode both open the device: say a failure once.
    std::set<std::string> said;
    std::mutex saidLock;
    MessageHandler previous = SetMessageHandler([&](const std::string& text) {
        std::lock_guard lock(saidLock);
        if (!said.insert(text).second) return;
        // The window shows the bare text in its box; here it says why and what follows.
        if (text == "Sound device open error !") {
            std::fprintf(stderr, "kestrel: no sound device (%s); playing without sound\n",
                         LastSdlAudioError().c_str());
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    });

    auto audio = std::make_unique<CountingAudio>(args.has("no-audio") ? MakeSilentAudio() : MakeAudioOutputSink());
    CountingAudio* counting = audio.get();
    CountingSurface surface;
    StateWatch watch;
    int finalState = 0;
    long long elapsedMs = 0;
    unsigned long long audioBytes = 0;
    bool opened = false;
    int recordResult = kAviOk;
    int recordErrno = 0;
    bool recorded = false;
    long long recordedFrames = 0;
    std::string recordError;
    {
        StopWatcher stopWatcher(signals, watch);
        PlayerEngine engine(EngineParts{nullptr, nullptr, std::move(audio)});
        engine.Configure({0, 0, 640, 448}, formatIndex, kBuildAudioFormat, kBuildChannelCount,
                         static_cast<int>(kBuildAudioRate), 4);
        engine.SetMode(static_cast<int>(EngineMode::Player), 0x7FFFFFFF);
        engine.SetSplit(split, 0);
        engine.GetVideoWindow().SetSurface(&surface);
        engine.SetStateListener([&](int s) { watch.Note(s); });
        if (recordPath || timed) surface.onPicture = [&] { watch.Poke(); };
        const int playForward = static_cast<int>(PlaybackState::PlayForward);
        const int pause = static_cast<int>(PlaybackState::Pause);

        if (!args.has("reverse") && presses == 0) engine.SetSpeed(speed);
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = seconds ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(*seconds))
                                      : std::chrono::steady_clock::time_point::max();
        opened = engine.OpenAndPlay(path, isDisk);
        if (opened) {
            // `playing`: the position in the state history just past the start of the play that
            // counts; its end is the first pause after it, even one that came before the wait began.
            std::size_t playing = watch.WaitFor(playForward, 0, deadline);
            if (playing != 0 && args.has("reverse")) {
                // To the end first, the cheap way (a jump to the last blocks, then forward at x8 to
                // the end: fast play now keeps its pace), then backward from there; what the way
                // there showed is not part of the play.
                const int search = static_cast<int>(PlaybackState::Search);
                const std::uint64_t size = engine.GetSize();
                engine.SeekTo(size > 4 * kBlockSize ? size - 4 * kBlockSize : 0);
                std::size_t atEnd = watch.WaitFor(search, playing, deadline);
                if (atEnd != 0) atEnd = watch.WaitFor(pause, atEnd, deadline);
                if (atEnd != 0) {
                    engine.Play(8);
                    atEnd = watch.WaitFor(playForward, atEnd, deadline);
                    if (atEnd != 0) atEnd = watch.WaitFor(pause, atEnd, deadline);
                }
                playing = 0;
                if (atEnd != 0) {
                    // The way there is not part of the play: neither are its notices.
                    for (PlaybackNotice n; engine.TakeNotice(n);) {
                    }
                    surface.Reset();
                    counting->bytes.store(0);
                    const int playBackward = static_cast<int>(PlaybackState::PlayBackward);
                    const std::size_t before = watch.Count();
                    if (presses == 0) {
                        engine.PlayReverse(speed);
                        playing = watch.WaitFor(playBackward, before, deadline);
                    } else {
                        engine.FastRewind();  // 8; doubling needs the backward play to have begun
                        playing = watch.WaitFor(playBackward, before, deadline);
                        for (int i = 1; i < presses; ++i) engine.FastRewind();
                    }
                }
            } else if (playing != 0) {
                if (timed) {
                    // To the first block of the window; what played before it is not part of the play.
                    // The seek shows the unit it lands on, and playing goes on from there.
                    std::size_t seen = watch.Count();
                    engine.Pause();
                    // Already paused (a short recording at its end): no new state comes.
                    if (engine.GetState() != pause) watch.WaitFor(pause, seen, deadline);
                    for (PlaybackNotice n; engine.TakeNotice(n);) {
                    }
                    surface.Reset();
                    counting->bytes.store(0);
                    seen = watch.Count();
                    engine.SeekTo(range.from);
                    watch.WaitFor(pause, seen, deadline);
                    // The play that counts begins here: its end is the first pause from now on.
                    playing = watch.Count();
                    if (presses == 0) engine.Play(speed);
                }
                for (int i = 0; i < presses; ++i) engine.FastForward();
            }
            if (playing != 0 && !watch.Stopped()) {
                if (recordPath) {
                    // The frame size comes from the pictures: the recording starts with the first one shown
                    // (the pictures already in the window begin its first frame).
                    if (watch.WaitForOr([&] { return surface.Any(); }, pause, playing, deadline) &&
                        !watch.Stopped()) {
                        errno = 0;
                        recordResult = engine.StartDisplayRecording(*recordPath);
                        recordErrno = errno;
                        recorded = recordResult == kAviOk;
                    }
                }
                // Pauses come only from the loop itself here: the end of what can be read.
                // A recording that could not start ends the play at once.
                if (recordResult == kAviOk) {
                    // A time window ends when the reading has passed its last block.
                    const auto pastWindow = [&] { return timed && engine.GetPosition() >= range.to; };
                    if (!args.has("hold")) watch.WaitForOr(pastWindow, pause, playing, deadline);
                    else watch.WaitForStop(deadline);
                }
            }
            if (recorded) {
                engine.StopDisplayRecording();
                recordedFrames = engine.GetAviWriter().GetVideoIndex();
                recordError = engine.GetDisplayRecordingError();
            }
            // What the play went past and where it ended, as the window's status tells it.
            for (PlaybackNotice n; engine.TakeNotice(n);) std::fprintf(stderr, "%s\n", NoticeText(n).c_str());
            finalState = engine.GetState();
            elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count();
            engine.StopPlayback();
            audioBytes = counting->bytes.load();  // the sink goes with the engine
        }
    }
    SetMessageHandler(std::move(previous));
    if (!opened) return Fail(path + ": cannot be opened");
    if (recordResult != kAviOk) {
        return Fail("cannot record into " + *recordPath + ": " + AviResultText(recordResult, recordErrno));
    }
    if (recordPath && !recorded) {
        Warn("no picture was shown; nothing recorded into " + *recordPath);
    } else if (recordPath && recordedFrames == 0) {
        // Frames are complete when a channel shows again; playback ended before that.
        Warn("no frame was completed; " + *recordPath + " was not kept");
    }

    std::string json = "{\"presented\": {";
    bool first = true;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        const long long n = surface.counts[static_cast<std::size_t>(ch)].load();
        if (n == 0) continue;
        json += (first ? "\"" : ", \"") + std::to_string(ch + 1) + "\": " + std::to_string(n);
        first = false;
    }
    json += "}, \"audio_bytes\": " + std::to_string(audioBytes) +
            ", \"elapsed_ms\": " + std::to_string(elapsedMs) + ", \"state\": \"" + TrimmedWord(finalState) + "\"}";
    std::printf("%s\n", json.c_str());
    if (FinishOutput() != kExitOk) return kExitFailure;
    // The engine ends a play where it finds nothing more to read, also before the
    // first picture (a recording damaged at its start or its end): the summary alone
    // would read like a play that went through.
    if (first && audioBytes == 0) Warn(path + ": no picture was shown and no sound played");
    // The play itself went through; the file did not.
    if (!recordError.empty()) return Fail("recording into " + *recordPath + " failed: " + recordError);
    // Stopped by Ctrl-C or SIGTERM: the summary says what was played, the status says why it ended.
    return signals.Received() != 0 ? signals.ExitStatus() : kExitOk;
}

}  // namespace

KESTREL_COMMAND("play", "play a recording headless and print what was presented", RunPlay);

}  // namespace kestrel::cli
