// The engine's sound on the real audio output (an SDL device by default).
#pragma once

#include <memory>

#include "audio/audio_device.h"
#include "engine/engine_ports.h"

namespace kestrel {

class AudioOutput;

// Plays on SDL's default output device.
std::unique_ptr<AudioSink> MakeAudioOutputSink();
// Plays on the devices the factory opens.
std::unique_ptr<AudioSink> MakeAudioOutputSink(AudioDeviceFactory factory);

}  // namespace kestrel
