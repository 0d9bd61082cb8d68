/*
 * Wraps an AudioOutput in the AudioSink interface, so that callers holding a sink need not know
 * the class behind it; calls are passed straight on, with conversions only for volume and mute.
 */
#include "engine/audio_output_sink.h"

#include "audio/audio_output.h"

namespace kestrel {

namespace {

class AudioOutputSink final : public AudioSink {
public:
    AudioOutputSink() = default;
    explicit AudioOutputSink(AudioDeviceFactory factory) : output_(std::move(factory)) {}

    int Open(const WaveFormat& format) override { return output_.Open(format); }
    void Close() override { output_.Close(); }
    int Start() override { return output_.Start(); }
    void Service() override { output_.Service(); }
    int WritePcm(const std::uint8_t* data, unsigned size) override { return output_.WritePcm(data, size); }
    int WriteALaw(const std::uint8_t* data, unsigned count) override { return output_.WriteALaw(data, count); }
    bool HasDevice() const override { return output_.HasDevice(); }
    // A paused device stays paused until samples are written, which only the
    // playing loop does; nothing is lost by not servicing it meanwhile.
    bool NeedsService() const override { return output_.HasDevice() && !output_.IsPaused(); }
    // Negative values become 0 before the cast, which would otherwise turn -1 into 4294967295.
    void SetVolume(int value) override { output_.SetVolume(static_cast<std::uint32_t>(value < 0 ? 0 : value)); }
    int GetVolume() const override { return static_cast<int>(output_.GetVolume()); }
    void SetMute(bool on) override { output_.SetMute(on ? 1 : 0); }
    bool GetMute() const override { return output_.GetMute() != 0; }

private:
    AudioOutput output_;
};

}  // namespace

std::unique_ptr<AudioSink> MakeAudioOutputSink() { return std::make_unique<AudioOutputSink>(); }

// Moves the given factory through the sink into its AudioOutput, so the caller decides where
// devices come from; the overload above leaves that to AudioOutput's default constructor.
std::unique_ptr<AudioSink> MakeAudioOutputSink(AudioDeviceFactory factory) {
    return std::make_unique<AudioOutputSink>(std::move(factory));
}

}  // namespace kestrel
