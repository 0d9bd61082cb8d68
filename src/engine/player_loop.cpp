// The worker thread's two loops: the paced recording player loop and the live loop.
#include <algorithm>
#include <cstring>

#include "decode/colour.h"
#include "decode/format_table.h"
#include "engine/player_engine.h"
#include "recording/channel_rule.h"
#include "recording/time_text.h"
#include "sync/clock.h"

namespace kestrel {

namespace {
// How often the audio device is serviced while the loop waits and sound is queued.
constexpr int kServiceIntervalMs = 10;
// The pause between two tries of an audio write that found the ring full.
constexpr int kAudioRetryMs = 5;
// The largest write the ring (8192 bytes, 1024 of them head room) can ever take
// at once; longer units are written in pieces.
constexpr unsigned kAudioPieceBytes = 4096;

bool IsPlaying(PlaybackState s) { return s == PlaybackState::PlayForward || s == PlaybackState::PlayBackward; }
// The states in which a pass reads from the source.
bool IsReading(PlaybackState s) {
    return IsPlaying(s) || s == PlaybackState::StepForward || s == PlaybackState::StepBackward ||
           s == PlaybackState::Search;
}
}  // namespace

void PlayerEngine::WaitIdle() {
    // Nothing to read: sleep until a command or the stop, waking only while
    // the sound device still needs its service.
    const int wait = audio_->NeedsService() ? kServiceIntervalMs : kWaitInfinite;
    WaitAny({&stopEvent, &commandEvent_}, wait);
}

bool PlayerEngine::ReadAheadStep() {
    const std::uint64_t keep = source_->GetPosition();
    bool worked = false;
    bool asked = false;
    for (int i = 0; i < kMaxChannels && !worked; ++i) {
        const int ch = (readAheadChannel_ + i) % kMaxChannels;
        const auto index = static_cast<std::size_t>(ch);
        // Only rings whose order the loop follows: their next pictures are the ones it will ask for.
        if (!exact_[index] || exactLast_[index] == UINT64_MAX || !exact_[index]->HasWorkAhead()) continue;
        // The next pass writes over the picture the channel showed last, which forward play would
        // go on from: it becomes the reference picture first (once a pass).
        TakeRingReference(ch);
        asked = true;
        worked = exact_[index]->ReadAhead();
        if (worked) readAheadChannel_ = ch;  // on with this one until its pass is done
    }
    if (asked) source_->SetPositionUpToSize(keep);  // a search that found nothing moved it too
    return worked;
}

void PlayerEngine::Sleep(std::uint32_t ms) {
    const std::uint32_t start = MillisecondClock::Now();
    // Reverse play spends its waits on the rings' next pictures, so that a channel's pass over its
    // previous interval is done before its first picture is due instead of holding the loop up then.
    bool ahead = State() == PlaybackState::PlayBackward && !fastActive_;
    for (;;) {
        const std::uint32_t spent = MillisecondClock::Now() - start;
        if (spent >= ms) return;
        if (ahead) {
            ahead = ReadAheadStep();
            if (stopEvent.IsSet() || commandEvent_.IsSet()) return;
            if (ahead) continue;
        }
        const std::uint32_t left = ms - spent;
        const int wait = audio_->NeedsService() ? static_cast<int>(std::min<std::uint32_t>(left, kServiceIntervalMs))
                                                : static_cast<int>(left);
        if (WaitAny({&stopEvent, &commandEvent_}, wait) != kWaitTimeout) return;  // taken at once
        audio_->Service();
    }
}

void PlayerEngine::NoteUnitStart(bool forward, std::uint32_t length) {
    if (length == 0) return;
    const std::uint64_t at = source_->GetPosition();
    unitStart_ = forward ? FrameStartBefore(at, length) : FrameStartBehind(at);
    unitBackward_ = !forward;
}

void PlayerEngine::NoteRead() {
    position_.store(source_->GetPosition(), std::memory_order_relaxed);
    lastPacing_.store(source_->Pacing(), std::memory_order_relaxed);
    lastChannelMask_.store(source_->ChannelMask(), std::memory_order_relaxed);
    DateTime t;
    const bool valid = source_->QueryTime(t);
    readTimeValid_ = valid;
    if (valid) readTime_ = t;
    std::lock_guard lock(timeLock_);
    timeValid_ = valid;
    if (valid) time_ = t;
}

bool PlayerEngine::PassedDamage(std::uint64_t before, bool forward) {
    const std::uint64_t now = source_->GetPosition();
    bool moved = forward ? now > before : now < before;
    if (!moved && forward) {
        // A block that cannot be read inside the recording is passed over like a damaged one.
        const std::uint64_t next = (before & ~static_cast<std::uint64_t>(kBlockSize - 1)) + kBlockSize;
        if (next < source_->GetSize()) {
            source_->SetPosition(next);
            position_.store(source_->GetPosition(), std::memory_order_relaxed);
            moved = true;
        }
    }
    if (!moved) return false;
    if (!inDamage_) {
        inDamage_ = true;
        damageFrom_ = goodTime_;
        damageFromValid_ = goodTimeValid_;
    }
    return true;
}

void PlayerEngine::NoteGoodRead() {
    if (inDamage_) {
        // Told only once play goes on after it: damage that runs into the end is the end.
        inDamage_ = false;
        PlaybackNotice n;
        n.kind = PlaybackNotice::Kind::DamageSkipped;
        if (readTimeValid_) {
            n.timed = true;
            n.from = damageFromValid_ ? damageFrom_ : readTime_;
            n.to = readTime_;
            if (ClockSeconds(n.to) < ClockSeconds(n.from)) std::swap(n.from, n.to);  // played backward
        }
        notices_.Post(n);
    }
    goodTime_ = readTime_;
    goodTimeValid_ = readTimeValid_;
}

void PlayerEngine::ReachEdge(bool forward, bool tell) {
    inDamage_ = false;
    edge_.store(forward ? kEdgeEnd : kEdgeStart, std::memory_order_relaxed);
    if (!tell) return;
    PlaybackNotice n;
    n.kind = forward ? PlaybackNotice::Kind::EndReached : PlaybackNotice::Kind::StartReached;
    notices_.Post(n);
}

std::uint32_t PlayerEngine::ReadAtSeekTarget(bool& forward) {
    forward = true;
    const std::uint64_t size = source_->GetSize();
    if (size == 0) return 0;
    // The slider's right end is the end of the recording, never a target the source refuses.
    const std::uint64_t target = std::min(seekTarget_.load(), size - 1);
    const auto interrupted = [&](std::uint64_t blocks) {
        // A long unwritten stretch is crossed block by block: a newer command or the stop wins.
        return (blocks & 1023) == 1023 && (commandEvent_.IsSet() || stopEvent.IsSet());
    };
    std::uint64_t at = target;
    bool passed = false;
    std::uint32_t length = 0;
    // The read begins at the target's block; on nothing it has either passed a damaged or
    // unwritten block (the position lies beyond it) or met the end.
    for (std::uint64_t blocks = 0; at < size - 1; ++blocks) {
        const std::uint64_t block = at & ~static_cast<std::uint64_t>(kBlockSize - 1);
        if (!source_->SetSeekPosition(at)) break;
        length = source_->ReadFirstAt(frame_.get());
        if (length > 0) break;
        const std::uint64_t now = source_->GetPosition();
        if (now <= block || now >= size) break;
        passed = true;
        at = now;
        if (interrupted(blocks)) return 0;
    }
    if (length == 0) {
        // Nothing from the target on: the last video frame before it.
        source_->SetPosition(target);
        for (std::uint64_t blocks = 0;; ++blocks) {
            const std::uint64_t before = source_->GetPosition();
            length = source_->ReadBackward(frame_.get());
            if (length > 0 && !source_->IsAudio()) break;
            if (length == 0 && source_->GetPosition() >= before) break;  // the start
            if (length == 0) passed = true;
            length = 0;
            if (interrupted(blocks)) return 0;
        }
        forward = false;
    }
    NoteRead();
    if (length > 0 && passed) {
        PlaybackNotice n;
        n.kind = forward ? PlaybackNotice::Kind::NextFootageShown : PlaybackNotice::Kind::LastFootageShown;
        n.timed = readTimeValid_;
        if (n.timed) n.from = n.to = readTime_;
        notices_.Post(n);
    }
    return length;
}

void PlayerEngine::TakeCommand() {
    const int s = StateForCommand(command_.Take());
    if (s < 0) return;
    const auto to = static_cast<PlaybackState>(s);
    const int edge = edge_.load(std::memory_order_relaxed);
    if (edge == kEdgeEnd && to == PlaybackState::PlayForward) {
        // Play at the end of the recording plays it again from the beginning.
        source_->SetPosition(0);
        position_.store(source_->GetPosition(), std::memory_order_relaxed);
        staleReference_ = 0xFFFFu;
        noBase_ = 0;
        failCount_ = 0;
        inDamage_ = false;
        goodTimeValid_ = false;
    }
    // A pause, or a step against the edge, leaves the loop where it stands.
    const bool stays = to == PlaybackState::Pause || (edge == kEdgeEnd && to == PlaybackState::StepForward) ||
                       (edge == kEdgeStart && to == PlaybackState::StepBackward);
    if (!stays) edge_.store(kEdgeNone, std::memory_order_relaxed);
    // Any command starts fast play's schedule afresh (and a pause must not count as lag).
    fastActive_ = false;
    SetState(to);
}

void PlayerEngine::BeginFastPlay(double speed, bool forward) {
    fastActive_ = true;
    fastForward_ = forward;
    fastSpeed_ = speed;
    fastStart_ = MillisecondClock::Now();
    fastCoveredUs_ = 0.0;
    fastBytes_ = 0;
    // What the window holds may come from anywhere: exact again from each channel's next key frame.
    exactChannels_ = 0;
    frameCounter_ = 0;
}

double PlayerEngine::FastPlayLagUs() const {
    const std::uint32_t spent = MillisecondClock::Now() - fastStart_;
    return static_cast<double>(spent) * 1000.0 * fastSpeed_ - fastCoveredUs_;
}

double PlayerEngine::FastPlayJumpUs(std::uint64_t bytes) const {
    if (fastBytes_ == 0) return 0.0;
    return static_cast<double>(bytes) * fastCoveredUs_ / static_cast<double>(fastBytes_);
}

PlayerEngine::Next PlayerEngine::FastPlayUnit(std::uint32_t length, bool forward) {
    // Parsed by the show test; its height gives the frame interval even when the frame is not decoded.
    const int height = decoder_->GetHeight();
    const int interval =
        height > 0 ? FrameIntervalFor(decoderFormat_.load(std::memory_order_relaxed), height)
                   : frameInterval_.load(std::memory_order_relaxed);
    fastCoveredUs_ += (static_cast<double>(source_->Pacing()) + 1.0) * interval;
    ++frameCounter_;
    if (unitParse_ == 0) return Next::Pacing;
    const int channel = decoder_->GetChannel();
    if (channel < 0 || channel >= kMaxChannels) return Next::Pacing;
    const std::uint32_t bit = 1u << channel;
    // A delta frame is exact only on top of every frame of its channel since the key frame,
    // which backward play never has; forward, one left out for time breaks the chain.
    if (!decoder_->IsKeyFrame() && (!forward || !(exactChannels_ & bit) || FastPlayLagUs() > 0.0)) {
        exactChannels_ &= ~bit;
        // The frame left out is missing from the channel's reference picture too: should play go on
        // below x16 before the next key frame, its next picture is decoded from the key frame.
        staleReference_ |= bit;
        return Next::Pacing;
    }
    if (ShowPicture(frame_.get(), length, true, source_->BlockTime()) && forward) exactChannels_ |= bit;
    else exactChannels_ &= ~bit;
    return Next::Pacing;
}

bool PlayerEngine::ShowTest(std::uint32_t length) {
    unitParse_ = decoder_->ParseFrame(frame_.get(), length);
    unitParsed_ = true;
    const DualPictureInfo d = decoder_->GetDual();
    return !(d.dual && d.leftAbsent && d.rightAbsent);
}

void PlayerEngine::LayOutChannel(int channel, std::uint64_t frames) {
    // A recording lays out as many channels as it has (up to 16), never fewer
    // than the build's count. The player's panes only: the viewer shows one.
    // A channel the block header does not name makes no panes before it has
    // the frames of a real camera, so a stray number early in damaged data
    // does not add a page; one the header names is laid out at once.
    if (channel < laidOut_ || mode_.load() != static_cast<int>(EngineMode::Player)) return;
    const bool named = ((lastChannelMask_.load(std::memory_order_relaxed) >> channel) & 1u) != 0;
    if (!named && frames < kMinChannelFrames) return;
    laidOut_ = std::min(channel + 1, kMaxChannels);
    window_.GrowChannelCount(laidOut_);
}

bool PlayerEngine::ShowPicture(const std::uint8_t* data, std::uint32_t length, bool parsed, const DateTime& stamp) {
    if (!parsed) return false;
    const int channel = decoder_->GetChannel();
    if (channel < 0 || channel >= kMaxChannels) return false;
    const int width = decoder_->GetWidth();
    const int height = decoder_->GetHeight();
    if (width <= 0 || height <= 0 || PictureBytes(width, height) > kEnginePictureBytes) return false;
    std::uint8_t* picture = reference_[static_cast<std::size_t>(channel)].get();
    const std::uint32_t bit = 1u << channel;
    if (!(referenceCleared_ & bit)) {
        std::memset(picture, 0, kEnginePictureBytes);
        referenceCleared_ |= bit;
    }
    DateTime shownStamp = stamp;
    const std::uint8_t* shownPicture = picture;
    if (decoder_->TellsKeyFrames() && !decoder_->GetDual().dual) {
        const Exact e = DecodeExact(channel, data, length, picture, shownPicture, shownStamp);
        if (e == Exact::Failed) return false;
        if (e == Exact::NotExact) {
            // Never a picture from elsewhere: the pane goes black until one can be exact.
            if (channelFrames_[static_cast<std::size_t>(channel)] > 0) ShowBlack(channel, stamp, width, height);
            return false;
        }
    } else if (!decoder_->DecodeFrame(data, length, picture)) {
        return false;
    }
    // Decoded whatever the count, so a channel's reference picture stays whole, but
    // shown only once the channel counts as one: a stray frame in damaged data makes no pane.
    std::uint64_t& frames = channelFrames_[static_cast<std::size_t>(channel)];
    ++frames;
    largestChannelFrames_ = std::max(largestChannelFrames_, frames);
    const bool shown = CountsAsChannel(frames, largestChannelFrames_);
    lastShown_ = shown;
    frameInterval_.store(FrameIntervalFor(decoderFormat_.load(std::memory_order_relaxed), height),
                         std::memory_order_relaxed);
    lastChannel_ = channel;
    lastWidth_ = width;
    lastHeight_ = height;
    shownWidth_.store(width, std::memory_order_relaxed);
    shownHeight_.store(height, std::memory_order_relaxed);
    if (!shown) return true;  // decoded, and a live recording still keeps the frame
    const DualPictureInfo d = decoder_->GetDual();
    LayOutChannel(d.dual ? std::max(d.leftChannel, d.rightChannel) : channel, frames);
    if (!d.dual) {
        window_.PresentFrame(channel, shownStamp, shownPicture, width, height);
        return true;
    }
    if (PictureBytes(width / 2, height) > kEngineHalfPictureBytes) return false;
    SplitPicture(width, picture, height, leftHalf_.get(), rightHalf_.get());
    if (!d.leftAbsent) window_.PresentFrame(d.leftChannel, stamp, leftHalf_.get(), width / 2, height);
    if (!d.rightAbsent) window_.PresentFrame(d.rightChannel, stamp, rightHalf_.get(), width / 2, height);
    return true;
}

void PlayerEngine::TakeRingReference(int channel) {
    const std::uint32_t bit = 1u << channel;
    if (!(referenceInRing_ & bit)) return;
    const RingReference& r = ringReference_[static_cast<std::size_t>(channel)];
    std::memcpy(reference_[static_cast<std::size_t>(channel)].get(), r.data, PictureBytes(r.width, r.height));
    referenceInRing_ &= ~bit;
}

PlayerEngine::Exact PlayerEngine::DecodeExact(int channel, const std::uint8_t* data, std::uint32_t length,
                                              std::uint8_t* picture, const std::uint8_t*& shown, DateTime& stamp) {
    const std::uint32_t bit = 1u << channel;
    const bool backward = unitBackward_;
    // A delta frame going on forward decodes over the picture handed out last, wherever it is;
    // everything else replaces the reference picture.
    if (!backward && !decoder_->IsKeyFrame() && !(staleReference_ & bit) && !(noBase_ & bit)) {
        TakeRingReference(channel);
    } else {
        referenceInRing_ &= ~bit;
    }
    if (backward && fastActive_ && decoder_->IsKeyFrame()) {
        // Fast play backward shows key frames only: each is whole by itself, so the
        // interval before it need not be decoded.
        if (!decoder_->DecodeFrame(data, length, picture)) return Exact::Failed;
        staleReference_ |= 0xFFFFu;
        staleReference_ &= ~bit;
        noBase_ &= ~bit;
        return Exact::Decoded;
    }
    if (!backward) {
        if (decoder_->IsKeyFrame()) {
            staleReference_ &= ~bit;
            if (!decoder_->DecodeFrame(data, length, picture)) {
                noBase_ |= bit;  // the delta frames after a broken key frame cannot be exact
                return Exact::Failed;
            }
            noBase_ &= ~bit;
            return Exact::Decoded;
        }
        if (noBase_ & bit) {
            inexactFrames_.fetch_add(1, std::memory_order_relaxed);
            return Exact::NotExact;
        }
        if (!(staleReference_ & bit)) return decoder_->DecodeFrame(data, length, picture) ? Exact::Decoded : Exact::Failed;
    }
    // Moving backward, or forward from a picture of another position: decoded from the key frame.
    ExactPicture p;
    const bool found = backward ? ExactPictureOf(channel, unitStart_, p)
                                : OnePictureBefore(channel, unitStart_ + 1, p) && p.start == unitStart_;
    if (!found) {
        if (!backward) {
            noBase_ |= bit;
            staleReference_ &= ~bit;
        } else {
            staleReference_ |= bit;  // the ring's pictures went elsewhere meanwhile
        }
        inexactFrames_.fetch_add(1, std::memory_order_relaxed);
        return Exact::NotExact;
    }
    stamp = p.time;
    if (backward) {
        // Shown from the ring itself: copying every picture out of it would cost as much as the
        // reading and decoding. It stays the reference until the ring moves on.
        shown = p.data;
        ringReference_[static_cast<std::size_t>(channel)] = {p.data, p.width, p.height};
        referenceInRing_ |= bit;
    } else {
        std::memcpy(picture, p.data, PictureBytes(p.width, p.height));
    }
    // Backward, every other channel's reference now lies ahead of the position.
    if (backward) staleReference_ |= 0xFFFFu;
    staleReference_ &= ~bit;
    noBase_ &= ~bit;
    return Exact::Decoded;
}

void PlayerEngine::MatchExactFormat() {
    const int format = decoderFormat_.load(std::memory_order_relaxed);
    if (exactFormat_ == format) return;
    // A reference picture that was a ring picture goes with the rings.
    staleReference_ |= referenceInRing_;
    referenceInRing_ = 0;
    for (auto& e : exact_) e.reset();
    exactHeld_.store(0, std::memory_order_relaxed);
    exactOne_.reset();
    exactLast_.fill(UINT64_MAX);
    exactFormat_ = format;
}

bool PlayerEngine::ExactPictureOf(int channel, std::uint64_t start, ExactPicture& out) {
    MatchExactFormat();
    auto& reverse = exact_[static_cast<std::size_t>(channel)];
    if (!reverse) reverse = std::make_unique<ReversePictures>(*source_, exactFormat_, channel, exactBound_);
    const std::size_t held = reverse->HeldBytes();
    std::uint64_t& last = exactLast_[static_cast<std::size_t>(channel)];
    const std::uint64_t keep = source_->GetPosition();
    // Stepping on backward, the next picture of the channel's order is the one wanted.
    bool found = last != UINT64_MAX && last > start && reverse->Next(out) && out.start == start;
    if (!found) {
        reverse->Restart(0, start + 1);
        found = reverse->Next(out) && out.start == start;
    }
    last = found ? out.start : UINT64_MAX;
    source_->SetPositionUpToSize(keep);
    if (reverse->HeldBytes() != held) exactHeld_.fetch_add(reverse->HeldBytes() - held, std::memory_order_relaxed);
    return found;
}

bool PlayerEngine::OnePictureBefore(int channel, std::uint64_t to, ExactPicture& out) {
    MatchExactFormat();
    if (!exactOne_) exactOne_ = std::make_unique<ExactPictureAt>(*source_, exactFormat_);
    const std::uint64_t keep = source_->GetPosition();
    const bool found = exactOne_->Find(channel, to, out);
    // The ring's order, if any, no longer continues from where the channel is.
    exactLast_[static_cast<std::size_t>(channel)] = UINT64_MAX;
    source_->SetPositionUpToSize(keep);
    return found;
}

void PlayerEngine::ShowOtherChannelsAt(int shownChannel, std::uint64_t before, std::uint64_t target) {
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        // A newer jump waits (a drag on the timeline sends one a second): it shows every pane again
        // itself, so the exact pictures of this one (each a decode from its key frame) are not owed.
        if (commandEvent_.IsSet() && seekTarget_.load() != target) return;
        const auto index = static_cast<std::size_t>(ch);
        if (ch == shownChannel || channelFrames_[index] == 0 ||
            !CountsAsChannel(channelFrames_[index], largestChannelFrames_)) {
            continue;
        }
        const std::uint32_t bit = 1u << ch;
        staleReference_ &= ~bit;
        ExactPicture p;
        if (!OnePictureBefore(ch, before, p)) {
            noBase_ |= bit;
            ShowBlack(ch, readTime_, lastWidth_, lastHeight_);
            continue;
        }
        noBase_ &= ~bit;
        referenceInRing_ &= ~bit;
        std::uint8_t* picture = reference_[index].get();
        std::memcpy(picture, p.data, PictureBytes(p.width, p.height));
        referenceCleared_ |= bit;
        window_.PresentFrame(ch, p.time, picture, p.width, p.height);
    }
}

void PlayerEngine::ShowBlack(int channel, const DateTime& stamp, int width, int height) {
    if (width <= 0 || height <= 0 || PictureBytes(width, height) > kEnginePictureBytes) return;
    if (!black_) black_ = std::make_unique_for_overwrite<std::uint8_t[]>(kEnginePictureBytes);
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::memset(black_.get(), 0, luma);
    std::memset(black_.get() + luma, 128, luma / 2);
    window_.PresentFrame(channel, stamp, black_.get(), width, height);
}

bool PlayerEngine::WriteHeard(const std::uint8_t* data, unsigned bytes, bool alaw) {
    // Written in pieces the ring can take, each retried until there is room.
    const unsigned piece = alaw ? kAudioPieceBytes / 2 : kAudioPieceBytes;
    unsigned done = 0;
    do {
        const unsigned n = std::min(piece, bytes - done);
        for (;;) {
            if (speed_.load(std::memory_order_relaxed) != 1.0 || State() != PlaybackState::PlayForward) return false;
            const int ok = alaw ? audio_->WriteALaw(data + done, n) : audio_->WritePcm(data + done, n);
            if (ok) break;
            // No room yet. The retry ends with the stop, a new command, or for good without a device.
            if (!audio_->HasDevice()) return false;
            if (WaitAny({&stopEvent, &commandEvent_}, kAudioRetryMs) != kWaitTimeout) return false;
            audio_->Service();
        }
        done += n;
    } while (done < bytes);
    return true;
}

void PlayerEngine::PlayAudioUnit(std::uint32_t length) {
    const int channel = source_->Channel();
    const int format = videoFormat_;
    bool heard = true;
    if (format == KS_DOVE3 || format == KS_ROOK) {
        const SplitState split = window_.GetSplit();
        const int heardChannel = split.mode == 1 && split.page < 4 ? split.page : 0;
        heard = channel == heardChannel;
    }
    if (heard) {
        bool written;
        if (format >= KS_WREN && format <= KS_DOVE) {
            written = WriteHeard(frame_.get(), length, true);
        } else {
            const unsigned perSample = std::max(1u, AudioDecoder::OutputBytesPerSample(audioFormat_));
            const unsigned count = std::min<unsigned>(length, static_cast<unsigned>(kEngineSampleBytes) / perSample);
            unsigned produced = 0;
            audioDecoder_.ConvertSamples(frame_.get(), count, samples_.get(), produced);
            written = WriteHeard(samples_.get(), produced, false);
        }
        if (written) frameStart_ -= 5;  // the next paced frame comes 5 ms sooner
    }
    // Recorded as read, whether heard or not (the recorder keeps only channel 0 under KS_ROOK).
    displayRecorder_.WritePlayerAudio(frame_.get(), length, channel, format);
}

PlayerEngine::Next PlayerEngine::PresentUnit(std::uint32_t length, bool isAudio) {
    if (isAudio && speed_.load(std::memory_order_relaxed) == 1.0 && State() == PlaybackState::PlayForward) {
        PlayAudioUnit(length);
        return Next::Pass;
    }
    ++frameCounter_;
    // Sound is heard only at normal speed forward. Other audio units are
    // dropped, and since nothing is shown or heard they cost no pacing delay:
    // otherwise every one of them would stretch the play by a frame's time.
    if (isAudio) return Next::Pass;
    const bool parsed = unitParsed_ ? unitParse_ != 0 : decoder_->ParseFrame(frame_.get(), length) != 0;
    ShowPicture(frame_.get(), length, parsed, source_->BlockTime());
    return Next::Pacing;
}

void PlayerEngine::RunPlayerLoop() {
    // The stop event was reset when the thread started; resetting it here
    // again could swallow a stop sent in between.
    SendCommand(kCommandPlay);
    // The prologue is the worker's one place to set up what it decodes with.
    SetDecoderFormat(videoFormat_);
    frameCounter_ = 0;
    failCount_ = 0;
    frameStartSet_ = false;
    pacingAsked_.store(0, std::memory_order_relaxed);
    lastChannel_ = -1;
    referenceCleared_ = 0;
    channelFrames_.fill(0);
    largestChannelFrames_ = 0;
    edge_.store(kEdgeNone, std::memory_order_relaxed);
    inDamage_ = false;
    goodTimeValid_ = false;
    // Opened elsewhere than at the start, the first pictures come from their key frames.
    staleReference_ = source_->GetPosition() != 0 ? 0xFFFFu : 0;
    noBase_ = 0;
    referenceInRing_ = 0;
    exactLast_.fill(UINT64_MAX);
    inexactFrames_.store(0, std::memory_order_relaxed);
    fastActive_ = false;
    exactChannels_ = 0;
    notices_.Clear();
    audio_->Start();

    while (IsRunning()) {
        if (stopEvent.IsSet()) break;
        if (commandEvent_.IsSet()) {
            // Reset before taking, so a command sent meanwhile is never lost.
            commandEvent_.Reset();
            TakeCommand();
            continue;
        }
        audio_->Service();
        if (!source_->IsOpen() || !IsReading(State())) {
            frameStartSet_ = false;
            WaitIdle();
            continue;
        }
        if (!frameStartSet_) {
            frameStart_ = MillisecondClock::Now();
            frameStartSet_ = true;
        }

        unitParsed_ = false;
        Next next = Next::Pacing;
        std::uint32_t length = 0;
        bool isAudio = false;
        const PlaybackState state = State();
        const double speed = speed_.load(std::memory_order_relaxed);
        switch (state) {
            case PlaybackState::PlayForward:
            case PlaybackState::PlayBackward: {
                const bool forward = state == PlaybackState::PlayForward;
                if (!(speed >= 16.0)) {
                    fastActive_ = false;
                } else if (!fastActive_ || speed != fastSpeed_ || forward != fastForward_) {
                    BeginFastPlay(speed, forward);
                }
                const std::uint64_t jump = fastActive_ ? FastPlayJump(speed) : 0;
                // The jump only where reading and decoding fall behind the pace by at
                // least the time it passes over, so it never runs ahead of the schedule.
                if (fastActive_ && frameCounter_ >= 9 && FastPlayLagUs() >= FastPlayJumpUs(jump) && fastBytes_ > 0) {
                    const std::uint64_t position = source_->GetPosition();
                    bool jumped = false;
                    if (forward) {
                        // The source ignores a target at or past the end; testing the room
                        // first keeps the sum from wrapping.
                        if (jump < source_->GetSize() - std::min(position, source_->GetSize()))
                            jumped = source_->SetPosition(position + jump);
                    } else if (position > jump) {
                        jumped = source_->SetPosition(position - jump);
                    }
                    if (jumped) {
                        // Counted on both sides, so the measured time per byte stays the recording's.
                        fastCoveredUs_ += FastPlayJumpUs(jump);
                        fastBytes_ += jump;
                        exactChannels_ = 0;  // the frames passed over are missing from every chain
                    }
                    frameCounter_ = 0;
                }
                const std::uint64_t before = source_->GetPosition();
                length = forward ? source_->ReadForward(frame_.get()) : source_->ReadBackward(frame_.get());
                if (fastActive_) {
                    const std::uint64_t after = source_->GetPosition();
                    fastBytes_ += after > before ? after - before : before - after;
                }
                NoteRead();
                NoteUnitStart(forward, length);
                if (length == 0) {
                    // Damaged and unwritten stretches are played past at once, without pacing;
                    // only reads that find nothing more end the play.
                    if (PassedDamage(before, forward)) {
                        failCount_ = 0;
                        next = Next::Pass;
                        break;
                    }
                    if (++failCount_ > 4) {
                        // Told before the pause, so whoever sees the pause finds the notice.
                        ReachEdge(forward, true);
                        SetState(PlaybackState::Pause);
                        failCount_ = 0;
                    }
                    // Backward reads that found nothing are retried without pacing.
                    next = forward ? Next::Pacing : Next::Pass;
                    break;
                }
                failCount_ = 0;
                NoteGoodRead();
                isAudio = source_->IsAudio();
                // No sound in reverse, and no pacing delay for what is neither shown nor heard.
                if (isAudio) next = forward && !fastActive_ ? Next::Present : Next::Pass;
                else if (fastActive_) next = ShowTest(length) ? FastPlayUnit(length, forward) : Next::Pacing;
                else next = ShowTest(length) ? Next::Present : Next::Pacing;
                break;
            }
            case PlaybackState::StepForward:
            case PlaybackState::StepBackward: {
                const bool forward = state == PlaybackState::StepForward;
                const std::uint64_t before = source_->GetPosition();
                length = forward ? source_->ReadForward(frame_.get()) : source_->ReadBackward(frame_.get());
                NoteRead();
                NoteUnitStart(forward, length);
                if (length == 0) {
                    if (PassedDamage(before, forward)) break;  // the step goes on past the damage
                    ReachEdge(forward, false);
                    SetState(PlaybackState::Pause);
                    break;
                }
                NoteGoodRead();
                isAudio = source_->IsAudio();
                if (isAudio || !ShowTest(length)) break;  // read on in the next pass
                SetState(PlaybackState::Pause);
                next = Next::Present;
                break;
            }
            case PlaybackState::Search: {
                bool forward = true;
                const std::uint64_t target = seekTarget_.load();
                length = ReadAtSeekTarget(forward);
                NoteUnitStart(forward, length);
                // Every reference picture belongs to where the loop was: each channel's
                // next picture is decoded from its key frame.
                staleReference_ = 0xFFFFu;
                noBase_ = 0;
                SetState(PlaybackState::Pause);
                if (length > 0) {
                    isAudio = source_->IsAudio();
                    next = PresentUnit(length, isAudio);
                    // The other panes show their channels' pictures at the target too, each with its own time.
                    if (decoder_->TellsKeyFrames() && !isAudio) ShowOtherChannelsAt(lastChannel_, unitStart_, target);
                }
                break;
            }
            default:
                break;
        }

        if (next == Next::Present) next = PresentUnit(length, isAudio);
        if (next == Next::Pass) continue;
        const std::uint32_t elapsed = MillisecondClock::Now() - frameStart_;
        elapsed_.store(static_cast<int>(elapsed), std::memory_order_relaxed);
        if (IsPlaying(State()) && fastActive_) {
            // Fast play waits for its schedule: the recording time covered, at speed times its pace.
            const double aheadMs = -FastPlayLagUs() / (1000.0 * fastSpeed_);
            if (aheadMs >= 1.0) Sleep(static_cast<std::uint32_t>(std::min(aheadMs, 2147483647.0)));
        } else if (IsPlaying(State())) {
            const std::uint32_t delay = PacingDelayMs(source_->Pacing(), frameInterval_.load(std::memory_order_relaxed),
                                                      speed_.load(std::memory_order_relaxed));
            pacingAsked_.fetch_add(delay, std::memory_order_relaxed);
            if (delay > elapsed) Sleep(delay - elapsed);
        }
        frameStartSet_ = false;
    }

    SetState(PlaybackState::Ready);
    commandEvent_.Reset();
}

void PlayerEngine::RunLiveLoop() {
    // The live stream's format, set here rather than by the operations that
    // start the loop, which could not know whether a worker already decodes.
    SetDecoderFormat(KS_LARK);
    audio_->Start();
    referenceCleared_ = 0;
    lastChannel_ = -1;
    channelFrames_.fill(0);
    largestChannelFrames_ = 0;
    FrameQueue* videoQueue = liveVideo_;
    FrameQueue* audioQueue = liveAudio_;
    PacketRecord video;
    video.data = frame_.get();
    PacketRecord sound;
    sound.data = liveAudioPacket_.get();

    while (IsRunning()) {
        const int which = WaitAny({&stopEvent, &videoQueue->GetNotEmptyEvent(), &audioQueue->GetNotEmptyEvent(),
                                   &aviSnapshotEvent_},
                                  kWaitInfinite);
        if (which == 0) break;
        if (which == 1) {
            video.capacity = kLiveVideoPacketBytes;
            if (!videoQueue->Pop(video)) continue;
            const auto length = static_cast<std::uint32_t>(video.length);
            // The decoder may read a few bytes past the frame; they must not be an old frame's.
            std::memset(frame_.get() + length, 0, kFrameBufferSpare);
            const LiveFrameInfo info = ReadLiveFrameInfo(video.info);
            const bool parsed = decoder_->ParseFrame(frame_.get(), length) != 0;
            if (!ShowPicture(frame_.get(), length, parsed, info.time)) continue;
            if (recordingWriter_.IsOpen()) {
                // The recording names the channel the stream showed, at the recorder's time.
                FrameOrigin origin;
                origin.channel = info.channel;
                origin.hasTime = info.recorderTime;
                origin.time = info.time;
                recordingWriter_.WriteVideo(frame_.get(), length, origin);
            }
            // Capture mode 7 only; the recorder ignores it otherwise. What the window did not show is not recorded.
            if (lastShown_) {
                displayRecorder_.LivePicture(reference_[static_cast<std::size_t>(lastChannel_)].get(), lastWidth_,
                                             lastHeight_);
            }
        } else if (which == 2) {
            sound.capacity = kLiveAudioPacketBytes;
            if (!audioQueue->Pop(sound)) continue;
            const auto length = static_cast<unsigned>(sound.length);
            const unsigned perSample = std::max(1u, AudioDecoder::OutputBytesPerSample(audioFormat_));
            const unsigned count = std::min<unsigned>(length, static_cast<unsigned>(kLiveSampleBytes) / perSample);
            unsigned produced = 0;
            audioDecoder_.ConvertSamples(sound.data, count, samples_.get(), produced);
            // One try only: a full ring drops the packet, also from the local recording.
            const int written = audio_->WritePcm(samples_.get(), produced);
            if (written && recordingWriter_.IsOpen()) recordingWriter_.WriteAudio(sound.data, length);
            displayRecorder_.LiveAudio(sound.data, length);
        } else if (which == 3) {
            // Capture mode 6 only: the latest picture waits in the capture buffer for the next audio packet.
            if (lastChannel_ >= 0) {
                displayRecorder_.Snapshot(reference_[static_cast<std::size_t>(lastChannel_)].get(), lastWidth_,
                                          lastHeight_);
            }
            aviSnapshotEvent_.Reset();
        } else {
            audio_->Service();
        }
    }
    if (recordingWriter_.IsOpen()) recordingWriter_.Close();
}

}  // namespace kestrel
