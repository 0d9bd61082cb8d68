// The audio device on SDL2: a callback plays the looping buffer and counts
// the bytes it has handed to SDL; pause and restart pause the SDL device; the
// volume is a gain applied in the callback. The SDL audio subsystem is
// initialised while at least one device is open (SDL counts the references).
#pragma once

#include <memory>

#include "audio/audio_device.h"

namespace kestrel {

// Opens SDL's default output device with exactly the format (no conversion
// allowed, so positions count bytes of the buffer's format). Returns nullptr
// when the subsystem cannot start, no device opens, or the format is not
// 8- or 16-bit PCM with 1 or 2 channels.
std::unique_ptr<AudioDevice> OpenSdlAudioDevice(const WaveFormat& format);

}  // namespace kestrel
