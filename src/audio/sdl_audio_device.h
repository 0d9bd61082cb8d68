// The audio device on SDL2: a callback plays the looping buffer and counts
// the bytes it has handed to SDL; pause and restart pause the SDL device; the
// volume is a gain applied in the callback. The SDL audio subsystem is
// initialised while at least one device is open (SDL counts the references).
#pragma once

#include <memory>
#include <string>

#include "audio/audio_device.h"

namespace kestrel {

// Opens SDL's default output device with exactly the format (no conversion
// allowed, so positions count bytes of the buffer's format). Returns nullptr
// when the subsystem cannot start, no device opens, or the format is not
// 8- or 16-bit PCM with 1 or 2 channels.
std::unique_ptr<AudioDevice> OpenSdlAudioDevice(const WaveFormat& format);

// Why the last OpenSdlAudioDevice found no device, in the sound library's
// words (e.g. "ALSA: Couldn't open audio device: No such file or directory");
// empty when the last open succeeded. The library's log lines and those of
// the ALSA library it loads go to ShowMessage / into this text instead of
// straight to standard error.
std::string LastSdlAudioError();

}  // namespace kestrel
