// The playback engine: owns everything playback needs, runs one worker thread
// (the recording player loop in Player mode, the live loop in Client mode)
// and takes the user-interface thread's commands through one command slot.
//
// Thread contract.
//   - Every public operation belongs to the user-interface thread (one thread:
//     the operations are not meant to be called from two threads at once).
//   - The worker alone changes the playback state, the frame interval and the
//     source's position; the user-interface thread reads them (and writes the
//     speed, the seek target and the command) as single atomic words.
//   - What the worker uses - the audio output, the source, the decoder and its
//     format, the reference pictures, the recording writer's layout, the live
//     queues, the state listener - is set up only while no worker runs, or by
//     the worker itself in its loop's prologue. The setters check it in debug
//     builds. The parts that are changed while a worker runs guard themselves:
//     the video window (its lock), the display recorder (its lock), the
//     recording writer's open and close (its lock), the network client, and
//     the volume and mute of the audio output.
//   - "Blocks" below means the call may wait for another thread: operations
//     that stop a thread wait for it to end, without a time limit. The loops
//     wake at once on their stop events, so that wait is short unless a part
//     the worker calls (the source's read, the window's surface, the state
//     listener) is itself slow.
//   - Callbacks: the state listener runs on the worker; the window's surface
//     and capture sink run on the thread that changes the window (the worker
//     for pictures) with the window lock held; the display-recording dialogs
//     run on the user-interface thread inside ToggleDisplayRecording.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/types.h"
#include "decode/audio_decoder.h"
#include "engine/engine_ports.h"
#include "engine/exact_pictures.h"
#include "engine/playback_notice.h"
#include "engine/playback_state.h"
#include "sync/event.h"
#include "sync/frame_queue.h"
#include "sync/worker_thread.h"
#include "export/avi_writer.h"
#include "export/display_recorder.h"
#include "net/net_client.h"
#include "present/video_window.h"
#include "recording/recording_writer.h"

namespace kestrel {

// Sizes of the loop buffers.
inline constexpr std::size_t kEnginePictureBytes = 414720;
inline constexpr std::size_t kEngineHalfPictureBytes = 207360;
inline constexpr std::size_t kEngineSampleBytes = 8192;
inline constexpr std::size_t kLiveSampleBytes = 16384;
inline constexpr int kLiveVideoPacketBytes = 131072;
inline constexpr int kLiveAudioPacketBytes = 8192;

// The pacing delay in milliseconds of one paced frame; 0 from speed 16 on.
std::uint32_t PacingDelayMs(int pacing, int frameIntervalUs, double speed);
// The fast-play jump in bytes: the whole part of speed x 20480, saturated.
std::uint64_t FastPlayJump(double speed);

// The questions of the display-recording command (the AVI button): the
// desktop player shows its dialogs, the command line and the tests answer.
// Called on the user-interface thread from ToggleDisplayRecording while
// playback is paused; they may block (modal dialogs): the worker keeps
// running meanwhile and takes no new work.
class DisplayRecordingDialogs {
public:
    virtual ~DisplayRecordingDialogs() = default;
    // Client mode, before the file is chosen: "Internet low speed?"; true for Yes.
    virtual bool AskLowSpeed() = 0;
    // The save dialog for "AVI Files (*.avi)|*.avi||", its file-name field
    // holding lastPath; nothing when cancelled.
    virtual std::optional<std::string> ChooseFile(const std::string& lastPath) = 0;
};

// What one press of the AVI button did.
enum class DisplayRecordingToggle {
    Ignored,    // nothing is shown: no recording, no live stream
    Stopped,    // the running recording was stopped
    Cancelled,  // the save dialog was cancelled
    Started,    // a recording runs now
    Failed,     // the writer refused the file (it shows its own message where it has one); nothing changed
};

class PlayerEngine : public WorkerThread {
public:
    PlayerEngine();
    explicit PlayerEngine(EngineParts parts);
    ~PlayerEngine() override;

    // --- Set-up and mode ---
    // Once, at start-up, before any worker runs: formats, split count, the
    // sound device (opened here), the window. Does not block.
    int Configure(const PaneRect& rect, int videoFormat, int audioFormat, int channelCount, int sampleRate,
                  int extra);
    // Blocks: first stops what the mode requires (Player: the network client
    // and the worker; Client: a recording's loop), then opens the sound device
    // again and sets the decoder's format - unless a live loop still runs
    // (Client to Client), which keeps the device and format it has.
    bool SetMode(int mode, int splitCount);
    // Any thread; never blocks (as every Get* and Is* query below unless said).
    int GetMode() const { return mode_.load(); }

    // --- Recordings (Player mode) ---
    // Blocks: stops a running worker first, then opens the source while no
    // worker runs and starts one.
    bool OpenAndPlay(const std::string& path, bool isDisk);
    // Block until the worker (and for StopAll first the network client's
    // thread) has ended.
    int StopPlayback();
    int StopAll();
    // The commands: they write the command slot (and the speed or seek
    // target) and signal the worker; they never block. Taken by the worker at
    // its next pass.
    int Play(double x);
    int PlayReverse(double x);
    int FastForward();
    int FastRewind();
    int Pause();
    int StepForward();
    int StepBack();
    int SeekTo(std::uint64_t offset);
    // Read by the worker at every paced frame; never blocks.
    void SetSpeed(double x);
    double GetSpeed() const { return speed_.load(); }
    int GetState() const { return state_.load(); }
    std::uint64_t GetSize() const;
    std::uint64_t GetPosition() const { return position_.load(); }
    bool IsSourceOpen() const;
    std::string GetSourcePath() const;
    // Takes the lock of the time the worker notes at each read, briefly.
    bool QueryCurrentTime(DateTime& out) const;
    // Blocks for the copy (positioned reads, so the worker may keep playing).
    bool ExportClip(std::uint64_t from, std::uint64_t to, const std::string& targetPath);

    // --- Live stream (Client mode) ---
    // Hand the target to the network client and start the worker's live loop
    // and the client's thread; a worker that already runs goes on. The live
    // loop sets the decoder's format itself. Do not block.
    int ConnectDirect(const std::string& address, std::uint16_t port, const std::string& password);
    int ConnectDynamic(const std::string& serverAddress, std::uint16_t serverPort, const std::string& recorderName,
                       const std::string& password);
    bool IsLoggedIn() const { return netClient_.IsLoggedIn(); }
    int GetConnectionStatus() const { return netClient_.GetConnectionStatus(); }
    // The network client's: see its header for whether a send may wait.
    bool SendKey(unsigned code) { return netClient_.SendKey(code); }
    void SetTimeout(std::uint32_t ms) { netClient_.SetTimeout(ms); }
    std::uint32_t GetTimeout() const { return netClient_.GetTimeout(); }
    // Local recording of the live stream into a recording file, which the
    // live loop writes into meanwhile (the writer locks itself). Start closes
    // a running recording and creates the file; false when it cannot be
    // created. Stop closes it: true only when everything recorded reached the
    // file and the file closed cleanly. A write error stops the recording by
    // itself (IsLocalRecording turns false); GetLocalRecordingError then says
    // why until the next start. User-interface thread; they block for the
    // file's creation or its final flush and close, and briefly for a write
    // of the live loop that is under way.
    bool StartLocalRecording(const std::string& path);
    bool StopLocalRecording();
    bool IsLocalRecording() const { return recordingWriter_.IsOpen(); }
    // The reason the last start or the running or last recording failed;
    // empty when nothing failed. Any thread.
    std::string GetLocalRecordingError() const { return recordingWriter_.LastError(); }
    // What the current or last local recording's file holds. Any thread.
    struct LocalRecordingStatus {
        bool recording = false;
        bool failed = false;  // a write or the close failed
        std::uint64_t videoFrames = 0;
        std::uint64_t audioFrames = 0;
        std::uint64_t bytes = 0;
        // It ended without a whole picture, so its file was removed (see the writer).
        bool removed = false;
        std::string path;  // of the current or last local recording
    };
    LocalRecordingStatus GetLocalRecordingStatus() const;
    NetClient& GetNetClient() { return netClient_; }
    // The queues the live loop takes frames from; by default the network
    // client's. Set only while no worker thread runs (checked in debug builds).
    void SetLiveQueues(FrameQueue* video, FrameQueue* audio);
    // Starts the worker's live loop without a connection (Client mode only):
    // for feeding the live queues from elsewhere. False in Player mode or
    // while a worker runs. Does not block.
    bool StartLiveLoop();

    // --- Forwarded ---
    // Volume and mute touch only the audio output's volume words and the
    // device volume (under the output's own lock): allowed while the worker
    // plays. The window's operations take the window lock, which the worker
    // holds while it presents a picture, so they may wait for one picture.
    void SetVolume(int v) { audio_->SetVolume(v); }
    int GetVolume() const { return audio_->GetVolume(); }
    void SetMute(bool on) { audio_->SetMute(on); }
    bool GetMute() const { return audio_->GetMute(); }
    // Whether the last open of the audio output found a device.
    bool HasSoundDevice() const { return audio_->HasDevice(); }
    bool SetSplit(int n, int page) { return window_.SetSplit(n, page); }
    SplitState GetSplit() const { return window_.GetSplit(); }
    void SetTimeFormat(const std::string& text) { window_.SetTimeFormat(text); }
    std::string GetTimeFormat() const { return window_.GetTimeFormat(); }
    void SetShowTime(bool on) { window_.SetShowTime(on); }
    bool GetShowTime() const { return window_.GetShowTime(); }
    void SetTextColour(std::uint32_t c) { window_.SetTextColour(c); }
    void SetOutlineColour(std::uint32_t c) { window_.SetOutlineColour(c); }
    void SetOsdFont(int height, int width, int weight, bool italic, const std::string& face) {
        window_.SetOsdFont(height, width, weight, italic, face);
    }
    void SetUseDDraw(bool on) { window_.SetUseDDraw(on); }
    bool GetUseDDraw() const { return window_.GetUseDDraw(); }
    VideoWindow& GetVideoWindow() { return window_; }
    void SetRepeat(int flag) { repeat_ = flag; }
    int GetRepeat() const { return repeat_; }
    void SetAutoReconnect(int flag) { autoReconnect_ = flag; }
    int GetAutoReconnect() const { return autoReconnect_; }

    // --- Display recording (what the window shows, into the engine's AviWriter) ---
    // Start and stop run on the user-interface thread while the worker may
    // feed the recorder; the recorder's lock orders them with the feeding, so
    // they may wait for one frame of the worker, and stop blocks for the
    // file's index and close.
    // The AVI button. A running recording is stopped. Otherwise, when a
    // recording or a live stream is shown: pause, ask (client mode: the
    // low-speed question, then the file), start recording into the chosen file,
    // and resume forward play at speed 1 whether or not a file was chosen.
    // Blocks while the dialogs are open (the live loop goes on meanwhile).
    DisplayRecordingToggle ToggleDisplayRecording(DisplayRecordingDialogs& dialogs);
    // A recording is played (state not Ready) or a live stream is shown.
    // Never blocks.
    bool IsShowingStream() const;
    // Opens the writer for frames of the last decoded picture's width and
    // twice its height at the rate of the mode's rule, and feeds it from then
    // on; a running recording is stopped first. Playback is not touched.
    // Returns the writer's result code (kAviOk: recording; kAviBadSize before
    // any picture was decoded).
    int StartDisplayRecording(const std::string& path);
    // Stops feeding and closes the file (removed when it got no video frame);
    // the capture mode returns to 7.
    void StopDisplayRecording();
    // The frame rate a start would declare now.
    int DisplayRecordingFrameRate() const;
    bool GetAviRecording() const { return displayRecorder_.IsRecording(); }
    // Why the display recording stopped writing (a write or the completion of
    // its file failed); empty while nothing failed. Cleared by the next start.
    std::string GetDisplayRecordingError() const { return displayRecorder_.LastError(); }
    // 6 (low speed: frames only with audio packets, pictures taken at each
    // aviSnapshotEvent) or 7 (every live picture); other values are ignored.
    // Set while no display recording runs (checked in debug builds): the
    // worker feeds a running one by the mode it was started with.
    void SetAviCaptureMode(int mode);
    int GetAviCaptureMode() const { return displayRecorder_.GetCaptureMode(); }
    // Signalled every 40 ms by the main window while a mode-6 recording runs;
    // the live loop waits on it (any thread may signal it).
    ManualResetEvent& GetAviSnapshotEvent() { return aviSnapshotEvent_; }
    // The compressor choice is set on the writer (none: uncompressed frames),
    // only while no display recording runs.
    AviWriter& GetAviWriter() { return aviWriter_; }
    const DisplayRecorder& GetDisplayRecorder() const { return displayRecorder_; }
    const std::string& GetLastDisplayRecordingPath() const { return lastRecordingPath_; }

    // --- Notices of the play (any thread, never blocks) ---
    // The oldest notice the player loop posted and nobody took yet: a damaged
    // or unwritten stretch that play went past (with the recorder's time
    // before and after it), the end reached playing forward, the start
    // reached playing backward. The window's timer and `kestrel play` take them.
    bool TakeNotice(PlaybackNotice& out) { return notices_.Take(out); }
    // Where the loop stands after it paused for want of anything more to read:
    // kEdgeEnd (forward; Play starts again from the beginning), kEdgeStart
    // (backward), kEdgeNone once a command moved it on.
    static constexpr int kEdgeNone = 0;
    static constexpr int kEdgeEnd = 1;
    static constexpr int kEdgeStart = 2;
    int GetEdge() const { return edge_.load(std::memory_order_relaxed); }

    // --- Observation ---
    // Called on the worker thread at every state change, also with Ready on
    // the worker's way out while a stop waits for it. Set only while no worker
    // thread runs (checked in debug builds). The listener should return
    // quickly (the loop waits for it); it may call the queries (GetState,
    // HasThread, ...) and the commands, but not the operations that stop or
    // start the worker, which would wait for the listener's own thread.
    void SetStateListener(std::function<void(int state)> listener);
    int GetFrameInterval() const { return frameInterval_.load(); }
    int GetElapsed() const { return elapsed_.load(); }
    // The pacing delays (ms) the player loop asked for since its thread
    // started, whether or not the pass had already used them up: what the
    // recording's pace alone makes playback last.
    std::uint64_t GetPacingAsked() const { return pacingAsked_.load(); }
    int GetSplitCount() const { return splitCount_; }
    int GetVideoFormat() const { return videoFormat_; }
    // Decoded pictures each channel keeps for steps back, reverse play and jumps
    // (each kExactPictureBytes, allocated once at a channel's first backward move).
    // Set only while no worker thread runs.
    void SetExactCacheBound(int pictures);
    int GetExactCacheBound() const { return exactBound_; }
    // Bytes the channels' rings of pictures hold now (a ring is made at its channel's first move
    // backward; jumps make none).
    std::uint64_t GetExactCacheHeld() const { return exactHeld_.load(std::memory_order_relaxed); }
    // Frames the loop could not show exactly since it started (no whole key frame before them).
    std::uint64_t GetInexactFrames() const { return inexactFrames_.load(std::memory_order_relaxed); }

protected:
    void Run() override;

private:
    enum class Next { Pass, Present, Pacing };

    void SendCommand(int code);
    void SetState(PlaybackState s);
    PlaybackState State() const { return static_cast<PlaybackState>(state_.load(std::memory_order_relaxed)); }
    void StopWorker();
    // True where the parts a worker uses may be set up: on the worker itself
    // (its prologue) or while no worker runs.
    bool WorkerParked() const;
    void OpenAudio();
    void SetDecoderFormat(int index);

    void RunPlayerLoop();
    void RunLiveLoop();
    // Player loop pieces.
    void WaitIdle();
    void Sleep(std::uint32_t ms);
    void NoteRead();
    // Where the unit a read handed out begins (frames only: audio units are never shown).
    void NoteUnitStart(bool forward, std::uint32_t length);
    // After a read that handed out nothing: true when it went past damaged or
    // unwritten data (a block that cannot be read is passed over here), false
    // when it found nothing more to read.
    bool PassedDamage(std::uint64_t before, bool forward);
    // A read handed out a unit: a damaged stretch before it is told.
    void NoteGoodRead();
    void ReachEdge(bool forward, bool tell);
    // The jump's read: the first video frame at the seek target, else the first after
    // an unwritten or damaged stretch there, else (the end) the last before it; forward
    // tells which way it was read. Posts a notice when footage elsewhere is shown.
    std::uint32_t ReadAtSeekTarget(bool& forward);
    void TakeCommand();
    bool ShowTest(std::uint32_t length);
    Next PresentUnit(std::uint32_t length, bool isAudio);
    void PlayAudioUnit(std::uint32_t length);
    bool WriteHeard(const std::uint8_t* data, unsigned bytes, bool alaw);
    bool ShowPicture(const std::uint8_t* data, std::uint32_t length, bool parsed, const DateTime& stamp);
    // Lays out channel's pane once it counts as a channel of the recording.
    void LayOutChannel(int channel, std::uint64_t frames);
    // Exact pictures: decodes the frame parsed last into picture so that it is the
    // picture forward decoding gives for it, however the loop came there (stamp:
    // that picture's own time). Failed: the decode failed as it would forward;
    // NotExact: no whole key frame before it, so it gets no picture.
    enum class Exact { Decoded, Failed, NotExact };
    // shown: the picture to show, picture itself or a picture of the channel's ring.
    Exact DecodeExact(int channel, const std::uint8_t* data, std::uint32_t length, std::uint8_t* picture,
                      const std::uint8_t*& shown, DateTime& stamp);
    // Copies the ring picture that stands for the channel's reference into it, if one does.
    void TakeRingReference(int channel);
    // The channel's exact picture of its frame that begins at start, from the channel's ring
    // (for moves backward, where the frames before follow). Keeps the source's position.
    bool ExactPictureOf(int channel, std::uint64_t start, ExactPicture& out);
    // The channel's exact picture of its last frame that begins before `to`, decoded by itself
    // without filling a ring (jumps, forward play from another position). Keeps the source's position.
    bool OnePictureBefore(int channel, std::uint64_t to, ExactPicture& out);
    // One step of reverse play's work ahead on a ring followed backward; false when none had any.
    bool ReadAheadStep();
    // Drops the rings and the one-picture decoder when the decoder's format changed.
    void MatchExactFormat();
    // After a jump to target: every other channel seen shows its exact picture before `before`, or
    // black; a newer jump waiting cuts it short.
    void ShowOtherChannelsAt(int shownChannel, std::uint64_t before, std::uint64_t target);
    void ShowBlack(int channel, const DateTime& stamp, int width, int height);
    // Fast play (speed 16 and above) keeps the recording's time at speed times
    // its pace and shows only exact pictures.
    void BeginFastPlay(double speed, bool forward);
    // Recording microseconds the fast play is behind its schedule (negative: ahead).
    double FastPlayLagUs() const;
    // The recording time a jump of this many bytes passes over, as measured so far.
    double FastPlayJumpUs(std::uint64_t bytes) const;
    // A video unit read in fast play: counts its time and decides whether it is shown.
    Next FastPlayUnit(std::uint32_t length, bool forward);

    static std::atomic<int> instances_;

    std::unique_ptr<PlaybackSource> source_;
    NetClient netClient_;
    std::unique_ptr<PictureDecoder> decoder_;
    AviWriter aviWriter_;
    DisplayRecorder displayRecorder_{aviWriter_};
    VideoWindow window_;
    AudioDecoder audioDecoder_;
    std::unique_ptr<AudioSink> audio_;
    RecordingWriter recordingWriter_;
    std::function<void(int)> stateListener_;
    FrameQueue* liveVideo_ = nullptr;
    FrameQueue* liveAudio_ = nullptr;
    bool liveQueuesElsewhere_ = false;  // the live queues are not the network client's

    std::atomic<int> mode_{static_cast<int>(EngineMode::Client)};
    std::atomic<int> state_{0};
    CommandSlot command_;
    ManualResetEvent commandEvent_;
    std::atomic<double> speed_{1.0};
    std::atomic<std::uint64_t> seekTarget_{0};
    std::atomic<int> frameInterval_{33333};
    std::atomic<int> elapsed_{0};
    std::atomic<std::uint64_t> pacingAsked_{0};
    int splitCount_ = 4;
    int videoFormat_ = 0;
    int audioFormat_ = 0;
    int channelCount_ = 0;
    int sampleRate_ = 0;
    int extra_ = 0;
    int repeat_ = 0;
    int autoReconnect_ = 1;
    ManualResetEvent aviSnapshotEvent_;
    std::string lastRecordingPath_;  // user-interface thread only
    std::atomic<int> decoderFormat_{0};
    // What a display recording's start needs from the worker: the size of the
    // last decoded picture and the pacing and channel mask of the last read.
    std::atomic<int> shownWidth_{0};
    std::atomic<int> shownHeight_{0};
    std::atomic<int> lastPacing_{0};
    std::atomic<std::uint16_t> lastChannelMask_{0};

    // Read by the user-interface thread while the worker plays.
    std::atomic<std::uint64_t> position_{0};
    mutable std::mutex timeLock_;
    bool timeValid_ = false;
    DateTime time_;

    // Loop buffers, allocated once with the engine. Each channel decodes into
    // its own reference picture, since delta frames build on that channel's
    // previous picture.
    std::unique_ptr<std::uint8_t[]> frame_;
    std::array<std::unique_ptr<std::uint8_t[]>, kMaxChannels> reference_;
    // Channels whose reference picture was cleared since the loop started (a
    // channel's is cleared on its first picture, so unused ones stay untouched).
    std::uint32_t referenceCleared_ = 0;
    std::unique_ptr<std::uint8_t[]> leftHalf_;
    std::unique_ptr<std::uint8_t[]> rightHalf_;
    std::unique_ptr<std::uint8_t[]> samples_;
    std::unique_ptr<std::uint8_t[]> liveAudioPacket_;

    NoticeBox notices_;
    std::atomic<int> edge_{kEdgeNone};

    // Player loop state (worker thread only).
    // The time of the last read (NoteRead), of the last read that handed out a
    // unit, and at the start of the damaged stretch being passed over.
    DateTime readTime_{};
    bool readTimeValid_ = false;
    DateTime goodTime_{};
    bool goodTimeValid_ = false;
    bool inDamage_ = false;
    DateTime damageFrom_{};
    bool damageFromValid_ = false;
    // Frames that parsed per channel since the loop started: a channel's
    // pictures are shown once it counts as one (recording/channel_rule.h).
    std::array<std::uint64_t, kMaxChannels> channelFrames_{};
    std::uint64_t largestChannelFrames_ = 0;
    int laidOut_ = 0;  // channels the window lays out for the open recording (worker; set before it starts)
    bool lastShown_ = false;  // the last decoded picture went to the window
    std::uint32_t frameStart_ = 0;
    bool frameStartSet_ = false;
    unsigned frameCounter_ = 0;
    unsigned failCount_ = 0;
    bool unitParsed_ = false;
    unsigned unitParse_ = 0;
    int lastChannel_ = -1;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    // Exact pictures (worker only, but the bound).
    int exactBound_ = ReversePictures::kDefaultBound;
    int exactFormat_ = -1;
    std::array<std::unique_ptr<ReversePictures>, kMaxChannels> exact_;  // made at a channel's first move backward
    std::unique_ptr<ExactPictureAt> exactOne_;
    std::atomic<std::uint64_t> exactHeld_{0};
    int readAheadChannel_ = 0;
    // The start of the picture each channel's reverse order handed out last (UINT64_MAX: none).
    std::array<std::uint64_t, kMaxChannels> exactLast_{};
    // Channels whose reference picture belongs to another position than the one
    // read (after steps back and jumps), and channels with no exact picture until
    // their next key frame.
    std::uint32_t staleReference_ = 0;
    std::uint32_t noBase_ = 0;
    // Channels whose reference picture is, for now, the ring picture handed out last (shown from
    // the ring, not copied): copied only when forward decoding goes on from it.
    struct RingReference {
        const std::uint8_t* data = nullptr;
        int width = 0;
        int height = 0;
    };
    std::uint32_t referenceInRing_ = 0;
    std::array<RingReference, kMaxChannels> ringReference_{};
    std::uint64_t unitStart_ = 0;  // where the unit read last begins
    bool unitBackward_ = false;    // and whether a backward read handed it out
    std::unique_ptr<std::uint8_t[]> black_;  // a black picture for panes with no exact one
    std::atomic<std::uint64_t> inexactFrames_{0};
    // Fast play: the clock and the recording time covered since it began, the
    // bytes read on the way (for the time a jump passes over), and the channels
    // whose reference picture is exact (every frame since a key frame decoded).
    bool fastActive_ = false;
    bool fastForward_ = true;
    double fastSpeed_ = 0.0;
    std::uint32_t fastStart_ = 0;
    double fastCoveredUs_ = 0.0;
    std::uint64_t fastBytes_ = 0;
    std::uint32_t exactChannels_ = 0;
};

}  // namespace kestrel
