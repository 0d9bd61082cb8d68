// Plays converted audio samples through one 8192-byte ring that the device
// loops over endlessly. Writers put samples just ahead of the device's play
// position, which is read back as a byte count; the distance between the two
// is the fill level. Service pauses the device when the fill level runs low
// and restarts it once enough is queued again.
//
// Threads: Open, Start, the writes, Service and Close run on the one thread
// that owns audio at the time (never two at once). SetVolume, SetMute and the
// getters may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/audio_device.h"
#include "decode/audio_decoder.h"

namespace kestrel {

class AudioOutput {
public:
    static constexpr std::uint32_t kRingSize = 8192;
    static constexpr std::uint32_t kLowWater = 1024;  // below it the device is paused
    static constexpr std::uint32_t kHeadRoom = 1024;  // kept free ahead of the play position
    // The largest write that can ever be accepted; larger ones are refused
    // and must be split by the caller.
    static constexpr std::uint32_t kMaxWrite = kRingSize - kHeadRoom;

    // Plays on SDL's default output device.
    AudioOutput();
    // Plays on the devices the factory opens.
    explicit AudioOutput(AudioDeviceFactory factory);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Opens the default device for format (closing one that is still open).
    // 0 on failure (with a message), 1 on success. The volume and mute set
    // so far are applied to the new device.
    int Open(const WaveFormat& format);
    // Hands the silenced ring to the device as its endless buffer. 1 at once
    // without a device; 0 (with a message) when the device refuses it.
    int Start();
    // Copies size PCM bytes into the ring. 0 when the position cannot be read
    // or there is no room.
    int WritePcm(const std::uint8_t* data, std::uint32_t size);
    // Expands count A-law codes into 16-bit samples in the ring (2 * count
    // bytes of room needed).
    int WriteALaw(const std::uint8_t* data, std::uint32_t count);
    // Measures the fill level; pauses the device below kLowWater, restarts a
    // paused device at kLowWater or more.
    void Service();
    // value 0..65535 (larger values count as 65535), the same on both
    // channels; heard on the logarithmic scale of VolumeGain (audio/volume.h).
    void SetVolume(std::uint32_t value);
    std::uint32_t GetVolume() const;
    void SetMute(int flag);
    int GetMute() const;
    // Pauses and closes the device, then frees the ring (the next Open
    // allocates it again).
    void Close();

    // Observers.
    bool HasDevice() const { return device != nullptr; }
    std::uint32_t GetBytesWritten() const { return bytesWritten.load(std::memory_order_relaxed); }
    std::uint32_t GetQueued() const { return queued.load(std::memory_order_relaxed); }
    bool IsPaused() const { return paused.load(std::memory_order_relaxed) != 0; }
    // The device's play position (rounded to even for 16-bit formats); false
    // without a device or when it cannot be read.
    bool GetPosition(std::uint32_t& bytes);
    const std::uint8_t* Ring() const { return m_pWavQ.get(); }
    const WaveFormat& GetWaveFormat() const { return waveFormat; }

private:
    bool AllocateRing();
    std::uint8_t Silence() const { return bitsPerSample == 8 ? 0x80 : 0x00; }
    // Reads the position into p (rounded to even when forceEven or for
    // 16-bit formats) and updates queued. False when it cannot be read.
    bool Measure(std::uint32_t& p, bool forceEven);
    // Room check of the writes: false when bytes (plus the head room) do not fit.
    bool HasRoom(std::uint32_t p, std::uint64_t bytes) const;
    void ApplyDeviceVolume(std::uint32_t value);

    AudioDeviceFactory factory;
    std::unique_ptr<AudioDevice> device;
    // Guards the device pointer against the volume calls of other threads.
    mutable std::mutex deviceLock;
    WaveFormat waveFormat;
    std::unique_ptr<std::uint8_t[]> m_pWavQ;
    const std::uint32_t ringSize = kRingSize;
    std::atomic<std::uint32_t> bytesWritten{0};
    std::atomic<std::uint32_t> queued{0};
    // Full volume until set: the samples as they were recorded.
    std::atomic<std::uint32_t> volume{0xFFFFFFFFu};
    std::atomic<int> muted{0};
    std::atomic<int> paused{0};
    int firstPause = 1;
    int sampleRate = 0;
    int bitsPerSample = 0;
    LoopHeader loopHeader;
};

}  // namespace kestrel
