// Scripted parts for driving the playback engine in tests: a recording made of
// numbered units, a decoder that stamps each picture with the unit it came
// from, a sound sink that records what was written, and a window surface that
// records what was presented; engines over them, played from a recording or
// fed live from the test's own queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_ports.h"
#include "engine/player_engine.h"
#include "present/video_window.h"
#include "sync/frame_queue.h"

namespace kestrel::test {

inline constexpr std::uint64_t kUnitSpacing = 4096;

// Unit bytes: [0] 'V' video, 'A' audio, 'E' nothing readable; [1] channel;
// [2..5] unit index; [6] height code (0 -> 224, 1 -> 272); [7] dual flags
// (bit 0 dual, bit 1 left absent, bit 2 right absent); [8] right channel;
// [9] key frame; then payload bytes.
struct Unit {
    char kind = 'V';
    int channel = 0;
    int pacing = 0;
    int height = 224;
    int dualFlags = 0;
    int rightChannel = 0;
    bool key = true;
    std::uint8_t fill = 0x55;  // audio sample bytes
    int length = 64;
};

// A recording of units, one per 4096 bytes; unit i sits at offset i * 4096.
// A forward read hands out the unit at the position and moves past it; a
// backward read hands out the unit before the position and moves to its start.
class ScriptedSource : public PlaybackSource {
public:
    explicit ScriptedSource(std::vector<Unit> units, DateTime time = {2026, 1, 5, 2, 3, 4, 5, 0})
        : units_(std::move(units)), time_(time) {}

    bool Open(const std::string& path, bool) override {
        if (path == "missing") return false;
        std::lock_guard lock(mutex_);
        open_ = true;
        path_ = path;
        position_ = 0;
        return true;
    }
    bool IsOpen() const override { return open_; }
    std::uint64_t GetSize() const override { return units_.size() * kUnitSpacing; }
    std::string GetPath() const override { return path_; }
    std::uint64_t GetPosition() const override {
        std::lock_guard lock(mutex_);
        return position_;
    }
    bool SetPosition(std::uint64_t offset) override {
        std::lock_guard lock(mutex_);
        if (offset < GetSize()) {
            position_ = offset;
            jumps_.push_back(offset);
        }
        return true;
    }
    bool QueryTime(DateTime& out) const override {
        out = time_;
        return open_;
    }
    void SetFormatIndex(int) override {}
    std::uint32_t ReadForward(std::uint8_t* buffer) override {
        std::lock_guard lock(mutex_);
        const std::uint64_t k = (position_ + kUnitSpacing - 1) / kUnitSpacing;
        if (k >= units_.size()) return 0;
        position_ = (k + 1) * kUnitSpacing;
        return Hand(k, buffer);
    }
    std::uint32_t ReadBackward(std::uint8_t* buffer) override {
        std::unique_lock lock(mutex_);
        if (gateUnit_ >= 0 && position_ / kUnitSpacing == static_cast<std::uint64_t>(gateUnit_) + 1) {
            // Hold the reading thread here until the test lets it go.
            gateReached_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [&] { return gateUnit_ < 0; });
        }
        const std::uint64_t k = position_ / kUnitSpacing;
        if (k == 0) return 0;
        position_ = (k - 1) * kUnitSpacing;
        return Hand(k - 1, buffer);
    }
    bool SetSeekPosition(std::uint64_t offset) override {
        if (offset >= GetSize()) return false;
        seek_ = offset;
        return true;
    }
    std::uint32_t ReadFirstAt(std::uint8_t* buffer) override {
        std::lock_guard lock(mutex_);
        for (std::uint64_t k = seek_ / kUnitSpacing; k < units_.size(); ++k) {
            if (units_[k].kind == 'V') {
                position_ = (k + 1) * kUnitSpacing;
                return Hand(k, buffer);
            }
        }
        return 0;
    }
    bool IsAudio() const override { return lastAudio_; }
    int Channel() const override { return lastChannel_; }
    DateTime BlockTime() const override { return time_; }
    int Pacing() const override { return lastPacing_; }
    bool CopyBlockRange(std::uint64_t, std::uint64_t, const std::string&) override { return false; }

    // The next backward read of unit `unit` waits until ReleaseGate.
    void SetGate(int unit) {
        std::lock_guard lock(mutex_);
        gateUnit_ = unit;
        gateReached_ = false;
    }
    bool WaitGateReached() {
        std::unique_lock lock(mutex_);
        return gateChanged_.wait_for(lock, std::chrono::seconds(20), [&] { return gateReached_; });
    }
    void ReleaseGate() {
        std::lock_guard lock(mutex_);
        gateUnit_ = -1;
        gateChanged_.notify_all();
    }

    std::vector<std::uint64_t> Jumps() const {
        std::lock_guard lock(mutex_);
        return jumps_;
    }

private:
    std::uint32_t Hand(std::uint64_t k, std::uint8_t* buffer) {
        const Unit& u = units_[k];
        lastAudio_ = u.kind == 'A';
        lastChannel_ = u.channel;
        lastPacing_ = u.pacing;
        if (u.kind == 'E') return 0;  // a damaged stretch: the read finds nothing
        std::memset(buffer, u.fill, static_cast<std::size_t>(u.length));
        if (u.kind == 'V') {
            buffer[0] = 'V';
            buffer[1] = static_cast<std::uint8_t>(u.channel);
            const auto index = static_cast<std::uint32_t>(k);
            std::memcpy(buffer + 2, &index, 4);
            buffer[6] = u.height == 272 ? 1 : 0;
            buffer[7] = static_cast<std::uint8_t>(u.dualFlags);
            buffer[8] = static_cast<std::uint8_t>(u.rightChannel);
            buffer[9] = u.key ? 1 : 0;
        }
        return static_cast<std::uint32_t>(u.length);
    }

    std::vector<Unit> units_;
    DateTime time_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::string path_;
    std::uint64_t position_ = 0;
    std::uint64_t seek_ = 0;
    bool lastAudio_ = false;
    int lastChannel_ = 0;
    int lastPacing_ = 0;
    std::vector<std::uint64_t> jumps_;
    std::condition_variable gateChanged_;
    int gateUnit_ = -1;
    bool gateReached_ = false;
};

// Polls a condition that no fake reports, up to a generous bound (only so a
// fault fails instead of hanging).
inline bool PollUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Picture bytes written by the decoder: [0..3] unit index, [4] frames decoded
// into this buffer so far (so a shared buffer shows), [5] channel.
class StampingDecoder : public PictureDecoder {
public:
    int SetFormat(int index) override {
        format = index;
        return 1;
    }
    unsigned ParseFrame(const std::uint8_t* data, unsigned length) override {
        ++parses;
        parsedFormat = format;  // what a real parse depends on
        if (length < 10 || data[0] != 'V') return 0;
        channel_ = data[1];
        std::memcpy(&index_, data + 2, 4);
        height_ = data[6] ? 272 : 224;
        dual_.dual = (data[7] & 1) != 0;
        dual_.leftAbsent = (data[7] & 2) != 0;
        dual_.rightAbsent = (data[7] & 4) != 0;
        dual_.leftChannel = channel_;
        dual_.rightChannel = data[8];
        key_ = data[9] != 0;
        return length;
    }
    int DecodeFrame(const std::uint8_t*, unsigned, std::uint8_t* picture) override {
        // A slow decoder, to hold the loop behind its pace.
        if (const int ms = decodeDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::memcpy(picture, &index_, 4);
        picture[4] = static_cast<std::uint8_t>(picture[4] + 1);
        picture[5] = static_cast<std::uint8_t>(channel_);
        return 1;
    }
    int GetChannel() const override { return channel_; }
    int GetWidth() const override { return 640; }
    int GetHeight() const override { return height_; }
    DualPictureInfo GetDual() const override { return dual_; }
    bool IsKeyFrame() const override { return key_; }

    int format = -1;
    int parses = 0;
    std::atomic<int> decodeDelayMs{0};
    int parsedFormat = -1;  // the format of the last parse

private:
    int channel_ = 0;
    std::uint32_t index_ = 0;
    int height_ = 224;
    bool key_ = true;
    DualPictureInfo dual_;
};

// Records every successful write. Room: how many writes succeed before the
// ring is "full" (negative: never full). Without a device every write fails.
class RecordingAudio : public AudioSink {
public:
    struct Write {
        bool alaw;
        std::vector<std::uint8_t> bytes;
    };

    int Open(const WaveFormat&) override { return hasDevice ? 1 : 0; }
    void Close() override {}
    int Start() override { return 1; }
    void Service() override {
        std::lock_guard lock(mutex);
        ++services;
    }
    int WritePcm(const std::uint8_t* data, unsigned size) override { return Take(false, data, size); }
    int WriteALaw(const std::uint8_t* data, unsigned count) override { return Take(true, data, count); }
    bool HasDevice() const override { return hasDevice; }
    bool NeedsService() const override { return needsService; }
    void SetVolume(int) override {}
    int GetVolume() const override { return 0; }
    void SetMute(bool) override {}
    bool GetMute() const override { return false; }

    std::vector<Write> Writes() {
        std::lock_guard lock(mutex);
        return writes;
    }
    void SetRoom(int accepted) {
        std::lock_guard lock(mutex);
        room = accepted;
    }
    // Bounded waits (only so a fault fails instead of hanging).
    bool WaitWrites(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return writes.size() >= n; });
    }
    bool WaitRefusals(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return refusals >= n; });
    }
    int Refusals() {
        std::lock_guard lock(mutex);
        return refusals;
    }
    int Services() {
        std::lock_guard lock(mutex);
        return services;
    }

    bool hasDevice = true;
    bool needsService = false;
    int room = -1;
    std::function<void()> onRefusal;  // called (without the lock) after every refused write

private:
    int Take(bool alaw, const std::uint8_t* data, unsigned n) {
        std::function<void()> refused;
        {
            std::lock_guard lock(mutex);
            if (hasDevice && room != 0) {
                if (room > 0) --room;
                writes.push_back({alaw, std::vector<std::uint8_t>(data, data + n)});
                changed.notify_all();
                return 1;
            }
            ++refusals;
            changed.notify_all();
            refused = onRefusal;
        }
        if (refused) refused();
        return 0;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Write> writes;
    int refusals = 0;
    int services = 0;
};

// What the window was given, and a way to wait for engine states.
class Observer : public VideoWindowSurface {
public:
    struct ShownPicture {
        int channel;
        std::uint32_t unit;
        int count;  // byte 4 of the picture
        int width;
        int height;
    };

    void PictureStored(VideoWindow& window, int channel, bool) override {
        const std::uint8_t* p = window.GetPicture(channel);
        std::uint32_t unit;
        std::memcpy(&unit, p, 4);
        std::lock_guard lock(mutex_);
        shown_.push_back({channel, unit, p[4], window.GetPictureWidth(channel), window.GetPictureHeight(channel)});
        ++changes_;
        changed_.notify_all();
    }
    void RepaintAll(VideoWindow&, bool) override {}

    void Attach(PlayerEngine& engine) {
        engine.GetVideoWindow().SetSurface(this);
        engine.SetStateListener([this](int s) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
            ++changes_;
            changed_.notify_all();
        });
    }

    std::vector<ShownPicture> Pictures() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::uint32_t> Units() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> u;
        for (const auto& s : shown_) u.push_back(s.unit);
        return u;
    }
    std::vector<int> States() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
        states_.clear();
    }

    // Waits (bounded, only so a fault fails instead of hanging) until pred holds.
    bool WaitUntil(const std::function<bool()>& pred) {
        // pred takes the lock itself, so it runs unlocked; the change count tells a report
        // made meanwhile, whose notification no waiter heard.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::uint64_t seen = changes_;
            lock.unlock();
            if (pred()) return true;
            lock.lock();
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
                lock.unlock();
                return pred();
            }
        }
    }
    // Waits until the listener has reported state s after `after` reports.
    bool WaitForState(int s, std::size_t after = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (std::size_t i = after; i < states_.size(); ++i)
                if (states_[i] == s) return true;
            return false;
        });
    }
    std::size_t StateCount() {
        std::lock_guard lock(mutex_);
        return states_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;  // reports so far, under mutex_
    std::vector<ShownPicture> shown_;
    std::vector<int> states_;
};

inline constexpr int kPause = static_cast<int>(PlaybackState::Pause);
inline constexpr int kPlayForward = static_cast<int>(PlaybackState::PlayForward);
inline constexpr int kPlayBackward = static_cast<int>(PlaybackState::PlayBackward);
inline constexpr int kReady = static_cast<int>(PlaybackState::Ready);

// An engine over scripted parts, configured for format index `format` with
// `channels` channels in Player mode.
struct Rig {
    ScriptedSource* source;
    StampingDecoder* decoder;
    RecordingAudio* audio;
    Observer observer;
    std::unique_ptr<PlayerEngine> engine;

    Rig(std::vector<Unit> units, int format = 6, int channels = 4, bool hasDevice = true) {
        auto s = std::make_unique<ScriptedSource>(std::move(units));
        auto d = std::make_unique<StampingDecoder>();
        auto a = std::make_unique<RecordingAudio>();
        a->hasDevice = hasDevice;
        source = s.get();
        decoder = d.get();
        audio = a.get();
        engine = std::make_unique<PlayerEngine>(EngineParts{std::move(s), std::move(d), std::move(a)});
        engine->Configure({0, 0, 640, 448}, format, 5, channels, 16000, 4);
        engine->SetMode(1, channels >= 10 ? 16 : channels >= 5 ? 9 : channels >= 2 ? 4 : 1);
        engine->SetSplit(engine->GetSplitCount(), 0);
        observer.Attach(*engine);
    }
    ~Rig() { engine.reset(); }

    bool Open() { return engine->OpenAndPlay("scripted", false); }
    bool WaitPaused(std::size_t after = 0) { return observer.WaitForState(kPause, after); }
};

// An engine whose live loop is fed from the test's own queues, over a
// recording of `units` (for Player mode) and the stamping decoder, set to
// `mode` and `splitCount`. The sound goes to `sink`, or when none is given to a
// RecordingAudio (audio).
struct LiveRig {
    ScriptedSource* source;
    StampingDecoder* decoder;
    RecordingAudio* audio = nullptr;  // null under the test's own sink
    Observer observer;
    FrameQueue video{"Default"};
    FrameQueue sound{"Default"};
    std::unique_ptr<PlayerEngine> engine;

    explicit LiveRig(int mode = 2, int splitCount = 1, std::vector<Unit> units = {},
                     std::unique_ptr<AudioSink> sink = nullptr) {
        auto s = std::make_unique<ScriptedSource>(std::move(units));
        auto d = std::make_unique<StampingDecoder>();
        if (!sink) {
            auto a = std::make_unique<RecordingAudio>();
            audio = a.get();
            sink = std::move(a);
        }
        source = s.get();
        decoder = d.get();
        engine = std::make_unique<PlayerEngine>(EngineParts{std::move(s), std::move(d), std::move(sink)});
        engine->Configure({0, 0, 640, 448}, KS_ROOK, KS_ALAW, 4, 16000, 4);
        engine->SetMode(mode, splitCount);
        observer.Attach(*engine);
        video.Allocate(131072, 16);
        sound.Allocate(4096, 16);
        engine->SetLiveQueues(&video, &sound);
    }
    ~LiveRig() { engine.reset(); }

    // Queues the picture of unit index as the stamping decoder reads it, with
    // the stamp the network client would give it. False when the queue is full.
    bool PushVideo(std::uint32_t index, const DateTime& stamp = {}) {
        std::uint8_t bytes[64] = {};
        bytes[0] = 'V';
        std::memcpy(bytes + 2, &index, 4);
        PacketRecord r;
        r.data = bytes;
        r.capacity = sizeof bytes;
        r.length = sizeof bytes;
        std::memcpy(r.info, &stamp, sizeof stamp);
        return video.Push(r);
    }
    // Queues a sound packet of these bytes. False when the queue is full.
    bool PushSound(const std::vector<std::uint8_t>& bytes) {
        PacketRecord r;
        r.data = const_cast<std::uint8_t*>(bytes.data());
        r.capacity = static_cast<int>(bytes.size());
        r.length = static_cast<int>(bytes.size());
        return sound.Push(r);
    }
    bool PushSound(std::uint8_t fill, std::size_t length) { return PushSound(std::vector<std::uint8_t>(length, fill)); }

    std::size_t Shown() { return observer.Units().size(); }
    // Waits until n pictures in all were shown (and so every frame before the last handled).
    bool WaitShown(std::size_t n) {
        return observer.WaitUntil([&] { return observer.Units().size() >= n; });
    }
};

// count video units, channels 0..channels-1 in turn.
inline std::vector<Unit> VideoUnits(int count, int channels = 1, int pacing = 0) {
    std::vector<Unit> units;
    for (int i = 0; i < count; ++i) {
        Unit u;
        u.channel = i % channels;
        u.pacing = pacing;
        units.push_back(u);
    }
    return units;
}

inline Unit AudioUnit(int channel, std::uint8_t fill, int length = 64) {
    Unit u;
    u.kind = 'A';
    u.channel = channel;
    u.fill = fill;
    u.length = length;
    return u;
}

}  // namespace kestrel::test
