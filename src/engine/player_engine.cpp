#include "engine/player_engine.h"

#include <cmath>
#include <cstring>

#include "base/check.h"
#include "sync/clock.h"

namespace kestrel {

std::atomic<int> PlayerEngine::instances_{0};

std::uint32_t PacingDelayMs(int pacing, int frameIntervalUs, double speed) {
    if (!(speed < 16.0) || !(speed > 0.0)) return 0;
    const double us = std::floor((static_cast<double>(pacing) + 1.0) * frameIntervalUs / speed);
    if (!(us > 0.0)) return 0;
    // Saturated so that no pacing value can wrap the 32-bit clock arithmetic.
    const double ms = std::floor(us / 1000.0);
    return ms > 2147483647.0 ? 2147483647u : static_cast<std::uint32_t>(ms);
}

std::uint64_t FastPlayJump(double speed) {
    const double j = std::floor(speed * 20480.0);
    if (!(j > 0.0)) return 0;
    // Doubling has no upper bound; beyond 2^63 bytes every jump misses the recording anyway.
    if (j >= 9.2e18) return UINT64_C(9200000000000000000);
    return static_cast<std::uint64_t>(j);
}

PlayerEngine::PlayerEngine() : PlayerEngine(EngineParts{}) {}

PlayerEngine::PlayerEngine(EngineParts parts)
    : source_(parts.source ? std::move(parts.source) : MakeStreamSource()),
      decoder_(parts.decoder ? std::move(parts.decoder) : MakeVideoDecoder()),
      audio_(parts.audio ? std::move(parts.audio) : MakeSilentAudio()) {
    if (instances_.fetch_add(1) == 0) MillisecondClock::Start();
    frame_ = std::make_unique<std::uint8_t[]>(kFrameBufferSize);
    // Each loop clears the reference pictures as it starts, and the halves are
    // written whole before they are shown: no zero-fill here.
    for (auto& r : reference_) r = std::make_unique_for_overwrite<std::uint8_t[]>(kEnginePictureBytes);
    leftHalf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kEngineHalfPictureBytes);
    rightHalf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kEngineHalfPictureBytes);
    samples_ = std::make_unique<std::uint8_t[]>(kLiveSampleBytes);
    liveAudioPacket_ = std::make_unique<std::uint8_t[]>(kLiveAudioPacketBytes);
    netClient_.SetMouseSource(&window_.Mouse());
    window_.SetCaptureSink(&displayRecorder_);
    liveVideo_ = &netClient_.VideoQueue();
    liveAudio_ = &netClient_.AudioQueue();
}

PlayerEngine::~PlayerEngine() {
    // Both loops wake on their stop events, so an unbounded join cannot hang,
    // and the members they use must outlive them.
    netClient_.Stop();
    StopThread();
    StopDisplayRecording();
    window_.SetCaptureSink(nullptr);
    recordingWriter_.Close();
    audio_->Close();
    if (instances_.fetch_sub(1) == 1) MillisecondClock::Stop();
}

bool PlayerEngine::WorkerParked() const { return InThread() || !HasThread(); }

void PlayerEngine::SetDecoderFormat(int index) {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the decoder format is set only while no worker decodes");
    decoder_->SetFormat(index);
    decoderFormat_.store(index);
}

void PlayerEngine::OpenAudio() {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the audio output is opened only while no worker plays into it");
    WaveFormat format;
    audioDecoder_.MakeWaveFormat(audioFormat_, static_cast<std::uint32_t>(sampleRate_), &format);
    audio_->Open(format);
}

int PlayerEngine::Configure(const PaneRect& rect, int videoFormat, int audioFormat, int channelCount, int sampleRate,
                            int extra) {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the engine is configured only while no worker runs");
    splitCount_ = channelCount >= 10 ? 16 : channelCount >= 5 ? 9 : channelCount >= 2 ? 4 : 1;
    videoFormat_ = videoFormat;
    audioFormat_ = audioFormat;
    channelCount_ = channelCount;
    sampleRate_ = sampleRate;
    extra_ = extra;
    window_.SetChannelCount(splitCount_);
    window_.SetUseDDraw(false);
    source_->SetFormatIndex(videoFormat);
    SetDecoderFormat(videoFormat);
    recordingWriter_.Configure(RecordingWriter::kLiveSource, videoFormat, splitCount_);
    OpenAudio();
    window_.Create(rect);
    window_.SetChannelCount(1);
    window_.SetOsdEnabled(false);
    aviWriter_.SetAudioFormat(audioFormat, static_cast<unsigned>(sampleRate));
    return 1;
}

void PlayerEngine::StopWorker() {
    StopThread();
    position_.store(source_->GetPosition());
}

bool PlayerEngine::SetMode(int mode, int splitCount) {
    if (mode != static_cast<int>(EngineMode::Player) && mode != static_cast<int>(EngineMode::Client)) return false;
    // The threads go first: the worker plays into the audio output and decodes
    // with the decoder that are set up again below.
    if (mode == static_cast<int>(EngineMode::Player)) {
        // Whatever the client is doing (logged in or still connecting), its
        // live loop must not keep the worker, or no recording could start.
        netClient_.Stop();
        StopWorker();
    } else if (source_->IsOpen() || mode_.load() != static_cast<int>(EngineMode::Client)) {
        // A recording's loop ends; a live loop that already runs goes on.
        StopWorker();
        state_.store(static_cast<int>(PlaybackState::Ready));
    }
    // Only a live loop can still run here, and its parts are set for the
    // live stream already (by its own prologue): they are left alone.
    if (!HasThread()) {
        OpenAudio();
        SetDecoderFormat(mode == static_cast<int>(EngineMode::Player) ? videoFormat_ : KS_LARK);
    }
    if (mode == static_cast<int>(EngineMode::Player)) {
        if (splitCount <= 16) splitCount_ = splitCount;
        window_.SetChannelCount(splitCount_);
        laidOut_ = splitCount_;
        window_.SetOsdEnabled(true);
    } else {
        window_.SetChannelCount(1);
        window_.SetOsdEnabled(false);
    }
    window_.ClearAll();
    mode_.store(mode);
    window_.SetEngineMode(mode);
    return true;
}

bool PlayerEngine::OpenAndPlay(const std::string& path, bool isDisk) {
    // The source cannot change under a running loop: stop it first.
    if (HasThread()) {
        StopWorker();
        state_.store(static_cast<int>(PlaybackState::Ready));
    }
    if (!source_->Open(path, isDisk)) return false;
    position_.store(source_->GetPosition());
    // Each recording starts from the build's panes and lays out its further channels as they come.
    if (mode_.load() == static_cast<int>(EngineMode::Player)) {
        window_.SetChannelCount(splitCount_);
        laidOut_ = splitCount_;
    }
    {
        std::lock_guard lock(timeLock_);
        timeValid_ = false;
    }
    window_.ClearAll();
    StartThread(ThreadPriority::AboveNormal);
    return true;
}

int PlayerEngine::StopPlayback() {
    if (source_->IsOpen()) {
        StopWorker();
        state_.store(static_cast<int>(PlaybackState::Ready));
    }
    return 1;
}

int PlayerEngine::StopAll() {
    netClient_.Stop();
    StopWorker();
    return 1;
}

void PlayerEngine::SendCommand(int code) {
    command_.Send(code);
    commandEvent_.Set();
}

namespace {
double PlaySpeed(double x) {
    if (std::isnan(x) || x == 0.0) return 1.0;
    const double s = std::fabs(x);
    return s > 8.0 ? 8.0 : s;
}
}  // namespace

int PlayerEngine::Play(double x) {
    speed_.store(PlaySpeed(x));
    SendCommand(kCommandPlay);
    return 1;
}

int PlayerEngine::PlayReverse(double x) {
    speed_.store(PlaySpeed(x));
    SendCommand(kCommandReverse);
    return 1;
}

int PlayerEngine::FastForward() {
    const double s = speed_.load();
    speed_.store(State() == PlaybackState::PlayForward && s >= 8.0 ? 2.0 * s : 8.0);
    SendCommand(kCommandPlay);
    return 1;
}

int PlayerEngine::FastRewind() {
    const double s = speed_.load();
    speed_.store(State() == PlaybackState::PlayBackward && s >= 8.0 ? 2.0 * s : 8.0);
    SendCommand(kCommandReverse);
    return 1;
}

int PlayerEngine::Pause() {
    SendCommand(kCommandPause);
    return 1;
}

int PlayerEngine::StepForward() {
    SendCommand(kCommandStepForward);
    return 1;
}

int PlayerEngine::StepBack() {
    SendCommand(kCommandStepBack);
    return 1;
}

int PlayerEngine::SeekTo(std::uint64_t offset) {
    seekTarget_.store(offset);
    SendCommand(kCommandSeek);
    return 1;
}

void PlayerEngine::SetExactCacheBound(int pictures) {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the cache bound is set only while no worker plays");
    exactBound_ = std::max(1, pictures);
    exactFormat_ = -1;  // the channels' caches are made again at their next use
}

void PlayerEngine::SetSpeed(double x) {
    if (std::isnan(x)) x = 1.0;
    speed_.store(x < 0.1 ? 0.1 : x > 8.0 ? 8.0 : x);
}

std::uint64_t PlayerEngine::GetSize() const { return source_->GetSize(); }
bool PlayerEngine::IsSourceOpen() const { return source_->IsOpen(); }
std::string PlayerEngine::GetSourcePath() const { return source_->GetPath(); }

bool PlayerEngine::QueryCurrentTime(DateTime& out) const {
    if (state_.load() == static_cast<int>(PlaybackState::Ready)) return false;
    std::lock_guard lock(timeLock_);
    if (!timeValid_) return false;
    out = time_;
    return true;
}

bool PlayerEngine::ExportClip(std::uint64_t from, std::uint64_t to, const std::string& targetPath) {
    return source_->CopyBlockRange(from, to, targetPath);
}

int PlayerEngine::ConnectDirect(const std::string& address, std::uint16_t port, const std::string& password) {
    // The live loop sets the live stream's decoder format in its prologue: a
    // worker that already runs may be decoding.
    netClient_.SetDirectTarget(address, port, password);
    StartThread(ThreadPriority::AboveNormal);
    netClient_.Start();
    return 1;
}

int PlayerEngine::ConnectDynamic(const std::string& serverAddress, std::uint16_t serverPort,
                                 const std::string& recorderName, const std::string& password) {
    netClient_.SetDdnsTarget(serverAddress, serverPort, recorderName, password);
    StartThread(ThreadPriority::AboveNormal);
    netClient_.Start();
    return 1;
}

bool PlayerEngine::StartLocalRecording(const std::string& path) {
    if (recordingWriter_.IsOpen()) recordingWriter_.Close();
    return recordingWriter_.Open(path);
}

bool PlayerEngine::StopLocalRecording() {
    if (!recordingWriter_.IsOpen()) return false;
    // A write of the live loop that fails meanwhile makes this false too.
    return recordingWriter_.Close();
}

PlayerEngine::LocalRecordingStatus PlayerEngine::GetLocalRecordingStatus() const {
    LocalRecordingStatus status;
    status.recording = recordingWriter_.IsOpen();
    status.failed = recordingWriter_.WriteFailed();
    status.videoFrames = recordingWriter_.VideoFramesStored();
    status.audioFrames = recordingWriter_.AudioFramesStored();
    status.bytes = recordingWriter_.BytesStored();
    status.removed = recordingWriter_.Discarded();
    status.path = recordingWriter_.Path();
    return status;
}

void PlayerEngine::SetLiveQueues(FrameQueue* video, FrameQueue* audio) {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the live queues are set only while no worker runs");
    liveVideo_ = video ? video : &netClient_.VideoQueue();
    liveAudio_ = audio ? audio : &netClient_.AudioQueue();
    liveQueuesElsewhere_ = video != nullptr;
}

bool PlayerEngine::StartLiveLoop() {
    if (mode_.load() != static_cast<int>(EngineMode::Client)) return false;
    return StartThread(ThreadPriority::AboveNormal) == 1;
}

bool PlayerEngine::IsShowingStream() const {
    if (state_.load() != static_cast<int>(PlaybackState::Ready)) return true;
    if (mode_.load() != static_cast<int>(EngineMode::Client) || !HasThread()) return false;
    // A live stream: the network client is logged in, or the live loop is fed from elsewhere.
    return netClient_.IsLoggedIn() || liveQueuesElsewhere_;
}

int PlayerEngine::DisplayRecordingFrameRate() const {
    const int height = shownHeight_.load();
    if (mode_.load() == static_cast<int>(EngineMode::Client)) {
        return ClientRecordingFrameRate(height, displayRecorder_.GetCaptureMode());
    }
    return PlayerRecordingFrameRate(height, decoderFormat_.load(), lastPacing_.load(), lastChannelMask_.load());
}

int PlayerEngine::StartDisplayRecording(const std::string& path) {
    if (displayRecorder_.IsRecording()) StopDisplayRecording();
    const int result = displayRecorder_.Start(path, shownWidth_.load(), shownHeight_.load(),
                                              DisplayRecordingFrameRate());
    if (result != kAviOk) return result;
    window_.SetAviCapture(true);
    // The first frame begins with what the window shows now; later pictures draw over it.
    window_.RepaintAll();
    return kAviOk;
}

void PlayerEngine::SetAviCaptureMode(int mode) {
    KESTREL_DEBUG_CHECK(!displayRecorder_.IsRecording(), "the capture mode is set only while no display recording runs");
    displayRecorder_.SetCaptureMode(mode);
}

void PlayerEngine::StopDisplayRecording() {
    window_.SetAviCapture(false);
    displayRecorder_.Stop();
}

DisplayRecordingToggle PlayerEngine::ToggleDisplayRecording(DisplayRecordingDialogs& dialogs) {
    // A running recording can always be stopped, even when its stream has ended meanwhile.
    if (displayRecorder_.IsRecording()) {
        StopDisplayRecording();
        return DisplayRecordingToggle::Stopped;
    }
    if (!IsShowingStream()) return DisplayRecordingToggle::Ignored;
    Pause();
    if (mode_.load() == static_cast<int>(EngineMode::Client)) {
        SetAviCaptureMode(dialogs.AskLowSpeed() ? kCaptureLowSpeed : kCaptureEveryPicture);
    }
    const std::optional<std::string> path = dialogs.ChooseFile(lastRecordingPath_);
    if (!path) {
        Play(1.0);
        return DisplayRecordingToggle::Cancelled;
    }
    lastRecordingPath_ = *path;
    const int result = StartDisplayRecording(*path);
    Play(1.0);
    return result == kAviOk ? DisplayRecordingToggle::Started : DisplayRecordingToggle::Failed;
}

void PlayerEngine::SetStateListener(std::function<void(int)> listener) {
    KESTREL_DEBUG_CHECK(WorkerParked(), "the state listener is set only while no worker runs");
    stateListener_ = std::move(listener);
}

void PlayerEngine::SetState(PlaybackState s) {
    const int value = static_cast<int>(s);
    if (state_.exchange(value) != value && stateListener_) stateListener_(value);
}

void PlayerEngine::Run() {
    if (mode_.load() == static_cast<int>(EngineMode::Player)) RunPlayerLoop();
    else RunLiveLoop();
}

}  // namespace kestrel
