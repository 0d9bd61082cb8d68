// The narrow interface between the audio output and a playback device. It
// offers what a simple sound output does: open for a format, take one
// buffer that it plays in an endless loop, report how many bytes it has
// played, pause, restart, set its volume, close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "decode/audio_decoder.h"

namespace kestrel {

// Describes the looping buffer to the device.
struct LoopHeader {
    std::uint8_t* data = nullptr;
    std::uint32_t bufferLength = 0;
    bool beginLoop = false;
    bool endLoop = false;
    std::uint32_t loops = 0;  // all ones: loop forever
    bool prepared = false;
};

// Helpers for the bytes of a ring that a device plays while the writer fills
// it: each byte is accessed atomically (relaxed), so a writer that laps the
// play position produces wrong sound at worst, never undefined behaviour.
void StoreRingByte(std::uint8_t* ring, std::uint32_t offset, std::uint8_t value);
std::uint8_t LoadRingByte(std::uint8_t* ring, std::uint32_t offset);
void FillRing(std::uint8_t* ring, std::uint32_t size, std::uint8_t value);

// One open device. Destruction closes it. Methods are called from the thread
// that owns the audio output; SetVolume may also come from another thread.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Makes the buffer known to the device (nothing plays yet).
    virtual bool Prepare(LoopHeader& header) = 0;
    // Starts playing the prepared buffer in its loop. A device that was paused
    // stays paused until Restart. Submitting the buffer that already loops
    // leaves it looping.
    virtual bool Submit(LoopHeader& header) = 0;
    // Bytes played since the device was opened (wraps at 2^32).
    virtual bool GetPosition(std::uint32_t& bytes) = 0;
    virtual bool Pause() = 0;
    virtual bool Restart() = 0;
    // Low 16 bits left, high 16 bits right; 0xFFFF is full volume, 0 silence,
    // and the level between follows VolumeGain (audio/volume.h).
    virtual bool SetVolume(std::uint32_t volume) = 0;
};

// Opens the default device for a format; nullptr when that fails.
using AudioDeviceFactory = std::function<std::unique_ptr<AudioDevice>(const WaveFormat& format)>;

}  // namespace kestrel
