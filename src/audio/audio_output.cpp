/*
 * Feeds PCM or A-law samples to a looping playback device and keeps it from running into stale
 * data. Two free-running byte counters carry the state: bytesWritten on this side and the device's
 * position on the other, with ring offsets taken modulo the ring size. Open must precede Start,
 * which submits the ring; after that each write measures the lead, checks for room and copies,
 * while Service pauses or restarts by the same lead. The owning thread reads the device pointer
 * without the lock, since only that thread changes it.
 */
#include "audio/audio_output.h"

#include <algorithm>
#include <new>
#include <utility>

#include "audio/sdl_audio_device.h"
#include "base/message.h"
#include "decode/g711.h"

namespace kestrel {

AudioOutput::AudioOutput() : AudioOutput(AudioDeviceFactory(&OpenSdlAudioDevice)) {}

AudioOutput::AudioOutput(AudioDeviceFactory deviceFactory) : factory(std::move(deviceFactory)) { AllocateRing(); }

AudioOutput::~AudioOutput() { Close(); }

bool AudioOutput::AllocateRing() {
    // A failed allocation gives null instead of throwing, so the constructor still succeeds and
    // Open tries again.
    m_pWavQ.reset(new (std::nothrow) std::uint8_t[kRingSize]);
    if (!m_pWavQ) {
        ShowMessage("m_pWavQ Allocation Failed");
        return false;
    }
    FillRing(m_pWavQ.get(), ringSize, 0);
    return true;
}

int AudioOutput::Open(const WaveFormat& format) {
    bytesWritten.store(0, std::memory_order_relaxed);
    queued.store(0, std::memory_order_relaxed);
    // Each opened device gets one rebase of the write counter, at its first pause in Service.
    firstPause = 1;
    waveFormat = format;
    {
        std::lock_guard lock(deviceLock);
        device.reset();  // the old device stops before the ring is touched
    }
    paused.store(0, std::memory_order_relaxed);  // a fresh device is not paused
    loopHeader = LoopHeader{};
    if (!m_pWavQ && !AllocateRing()) return 0;
    // Must be set before the fill below, because Silence depends on it: 0x80 for 8-bit samples, 0
    // otherwise.
    bitsPerSample = format.bitsPerSample;
    FillRing(m_pWavQ.get(), ringSize, Silence());
    std::unique_ptr<AudioDevice> opened = factory ? factory(format) : nullptr;
    if (!opened) {
        ShowMessage("Sound device open error !");
        return 0;
    }
    {
        std::lock_guard lock(deviceLock);
        device = std::move(opened);
    }
    // A device starts at full volume: what the user set (before this device,
    // often before any device) is what must be heard.
    ApplyDeviceVolume(muted.load(std::memory_order_relaxed) != 0 ? 0 : volume.load(std::memory_order_relaxed));
    sampleRate = static_cast<int>(format.samplesPerSec);
    return 1;
}

int AudioOutput::Start() {
    if (!device) return 1;
    FillRing(m_pWavQ.get(), ringSize, Silence());
    loopHeader.data = m_pWavQ.get();
    loopHeader.bufferLength = ringSize;
    loopHeader.beginLoop = true;
    loopHeader.endLoop = true;
    loopHeader.loops = 0xFFFFFFFFu;
    if (!device->Prepare(loopHeader)) {
        ShowMessage("Preapre Header Error !");
        return 0;
    }
    if (!device->Submit(loopHeader)) {
        ShowMessage("Sound out fail !");
        return 0;
    }
    return 1;
}

bool AudioOutput::GetPosition(std::uint32_t& bytes) {
    if (!device || !device->GetPosition(bytes)) return false;
    // Keeps the position on a 16-bit sample boundary, so 4097 is reported as 4096.
    if (waveFormat.blockAlign != 1) bytes &= ~1u;
    return true;
}

bool AudioOutput::Measure(std::uint32_t& p, bool forceEven) {
    if (!GetPosition(p)) return false;
    if (forceEven) p &= ~1u;
    // Both counters wrap at 2^32 together; their difference says which leads.
    const auto ahead = static_cast<std::int32_t>(bytesWritten.load(std::memory_order_relaxed) - p);
    // A negative lead counts as empty: with 100 written and 300 played, ahead is -200 and queued
    // becomes 0.
    queued.store(ahead >= 0 ? static_cast<std::uint32_t>(ahead) : 0, std::memory_order_relaxed);
    return true;
}

// Relies on queued as left by Measure, so Measure must run first with the same p.
bool AudioOutput::HasRoom(std::uint32_t p, std::uint64_t bytes) const {
    // A write larger than the ring less its head room can never fit.
    if (bytes > kMaxWrite) return false;
    const auto ahead = static_cast<std::int32_t>(bytesWritten.load(std::memory_order_relaxed) - p);
    if (ahead < 0) return true;  // the device ran ahead: the write goes in behind it
    // With 5000 bytes queued, a write of 2168 just fits (5000 + 2168 + 1024 = 8192) and one of
    // 2169 is refused.
    return queued.load(std::memory_order_relaxed) + bytes + kHeadRoom <= ringSize;
}

int AudioOutput::WritePcm(const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t p = 0;
    if ((data == nullptr && size != 0) || !Measure(p, false) || !HasRoom(p, size)) return 0;
    std::uint8_t* ring = m_pWavQ.get();
    const std::uint32_t start = bytesWritten.load(std::memory_order_relaxed);
    // The ring size divides 2^32, so the offset stays continuous when the byte counter wraps.
    for (std::uint32_t i = 0; i < size; ++i) StoreRingByte(ring, (start + i) % ringSize, data[i]);
    bytesWritten.store(start + size, std::memory_order_release);
    return 1;
}

int AudioOutput::WriteALaw(const std::uint8_t* data, std::uint32_t count) {
    std::uint32_t p = 0;
    // The 64-bit product keeps a huge count from wrapping to a small size and passing the room
    // check.
    if ((data == nullptr && count != 0) || !Measure(p, true) || !HasRoom(p, 2ull * count)) return 0;
    std::uint8_t* ring = m_pWavQ.get();
    const std::uint32_t start = bytesWritten.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::uint16_t>(AlawToLinear(data[i]));
        // Low byte first, then the high byte: each code takes two ring bytes.
        StoreRingByte(ring, (start + 2 * i) % ringSize, static_cast<std::uint8_t>(sample & 0xFF));
        StoreRingByte(ring, (start + 2 * i + 1) % ringSize, static_cast<std::uint8_t>(sample >> 8));
    }
    bytesWritten.store(start + 2 * count, std::memory_order_release);
    return 1;
}

void AudioOutput::Service() {
    std::uint32_t p = 0;
    if (!Measure(p, false)) return;
    if (static_cast<std::int32_t>(bytesWritten.load(std::memory_order_relaxed) - p) < 0) {
        bytesWritten.store(p, std::memory_order_relaxed);  // the device ran ahead; those samples are given up
    }
    if (queued.load(std::memory_order_relaxed) < kLowWater) {
        if (paused.load(std::memory_order_relaxed) != 0) return;
        // If the pause fails, paused stays 0 and the next Service call tries again.
        if (!device->Pause()) return;
        std::uint32_t stopped = 0;
        // The position is read again after the pause, because the device may have played on since
        // Measure.
        if (GetPosition(stopped) && firstPause != 0) {
            // From here on the first sample written is the first one heard.
            bytesWritten.store(stopped, std::memory_order_relaxed);
            firstPause = 0;
        }
        paused.store(1, std::memory_order_relaxed);
    } else if (paused.load(std::memory_order_relaxed) != 0) {
        if (device->Restart()) paused.store(0, std::memory_order_relaxed);
    }
}

void AudioOutput::ApplyDeviceVolume(std::uint32_t value) {
    std::lock_guard lock(deviceLock);
    if (device) device->SetVolume(value);
}

void AudioOutput::SetVolume(std::uint32_t value) {
    // Clamps, then copies the level into both halves: 0x8000 becomes 0x80008000.
    const std::uint32_t both = std::min<std::uint32_t>(value, 0xFFFF) * 0x10001u;
    volume.store(both, std::memory_order_relaxed);
    // While muted the level is only remembered; SetMute(0) sends it to the device.
    if (muted.load(std::memory_order_relaxed) == 0) ApplyDeviceVolume(both);
}

std::uint32_t AudioOutput::GetVolume() const { return volume.load(std::memory_order_relaxed) & 0xFFFF; }

void AudioOutput::SetMute(int flag) {
    muted.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
    ApplyDeviceVolume(flag != 0 ? 0 : volume.load(std::memory_order_relaxed));
}

int AudioOutput::GetMute() const { return muted.load(std::memory_order_relaxed); }

void AudioOutput::Close() {
    std::unique_ptr<AudioDevice> closing;
    {
        std::lock_guard lock(deviceLock);
        // Taking the pointer out under the lock makes volume calls from other threads find no
        // device, and the slower closing then runs without holding them up.
        closing = std::move(device);
    }
    if (closing) {
        closing->Pause();
        closing.reset();
    }
    paused.store(0, std::memory_order_relaxed);
    loopHeader = LoopHeader{};
    // Freed only after the device is destroyed, since the device plays straight from this memory.
    m_pWavQ.reset();
}

}  // namespace kestrel
