#include "audio/sdl_audio_device.h"

#include <SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/volume.h"
#include "base/message.h"

namespace kestrel {

namespace {

std::mutex gErrorLock;
std::string gLastError;      // of the last open
std::string gLastAlsaError;  // the ALSA library's last complaint

void SetLastError(std::string text) {
    std::lock_guard lock(gErrorLock);
    gLastError = std::move(text);
}

// The ALSA library prints every failed step of its configuration search to
// standard error (a dozen lines when there is no sound card); its last
// complaint is kept instead, for the reason of a failed open.
extern "C" void KeepAlsaError(const char*, int, const char*, int, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(gErrorLock);
    gLastAlsaError = text;
}

extern "C" void PassSdlLog(void*, int, SDL_LogPriority, const char* message) {
    ShowMessage(std::string("SDL: ") + message);
}

// Once per process, before the sound library starts: its log through our
// handler, and the ALSA library's messages kept. SDL opens the ALSA library
// at run time; opened here first, the handler is set on the same library.
void RouteLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        SDL_LogSetOutputFunction(&PassSdlLog, nullptr);
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!alsa) return;  // no ALSA library: nothing of it to quiet; it stays loaded otherwise
        if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(&KeepAlsaError);
    });
}

// About 16 ms per callback: short enough for the fill-level checks of the
// output, long enough not to wake the audio thread needlessly.
Uint16 CallbackSamples(std::uint32_t rate) {
    std::uint32_t samples = 64;
    while (samples < 4096 && samples * 64 < rate) samples *= 2;
    return static_cast<Uint16>(samples);
}

class SdlAudioDevice final : public AudioDevice {
public:
    SdlAudioDevice() = default;
    SdlAudioDevice(const SdlAudioDevice&) = delete;
    SdlAudioDevice& operator=(const SdlAudioDevice&) = delete;

    ~SdlAudioDevice() override {
        if (id != 0) SDL_CloseAudioDevice(id);  // joins the callback thread
        if (subsystemStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool OpenDefault(const WaveFormat& format) {
        if (format.formatTag != kWaveFormatPcm || (format.bitsPerSample != 8 && format.bitsPerSample != 16) ||
            format.channels < 1 || format.channels > 2 || format.samplesPerSec == 0 || format.samplesPerSec > 384000) {
            return false;
        }
        // Starting the audio starts SDL's event part, which would otherwise take
        // SIGINT and SIGTERM for itself and turn them into events nobody reads:
        // the program decides what a stop request does.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        RouteLibraryMessages();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            Failed();
            return false;
        }
        subsystemStarted = true;
        bytesPerSample = format.bitsPerSample / 8;
        channels = format.channels;
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(format.samplesPerSec);
        want.format = format.bitsPerSample == 16 ? AUDIO_S16LSB : AUDIO_U8;
        want.channels = static_cast<Uint8>(format.channels);
        want.samples = CallbackSamples(format.samplesPerSec);
        want.callback = &SdlAudioDevice::Callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // opens paused
        if (id == 0) {
            Failed();
            return false;
        }
        silence = have.silence;
        return true;
    }

    bool Prepare(LoopHeader& header) override {
        if (header.data == nullptr || header.bufferLength == 0 ||
            header.bufferLength % static_cast<std::uint32_t>(bytesPerSample * channels) != 0) {
            return false;
        }
        header.prepared = true;
        return true;
    }

    bool Submit(LoopHeader& header) override {
        if (!header.prepared) return false;
        SDL_LockAudioDevice(id);
        ring = header.data;
        ringLength = header.bufferLength;
        submitted = true;
        SDL_UnlockAudioDevice(id);
        ApplyPause();
        return true;
    }

    bool GetPosition(std::uint32_t& bytes) override {
        if (SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED) return false;  // the device was lost
        bytes = position.load(std::memory_order_acquire);
        return true;
    }

    bool Pause() override {
        paused = true;
        ApplyPause();
        return true;
    }

    bool Restart() override {
        paused = false;
        ApplyPause();
        return true;
    }

    bool SetVolume(std::uint32_t value) override {
        // The curve is worked out here, on the caller's thread, once per change.
        const std::uint64_t left = VolumeGain(value & 0xFFFF);
        const std::uint64_t right = VolumeGain(value >> 16);
        gains.store(left | right << 32, std::memory_order_relaxed);
        return true;
    }

private:
    // Keeps the library's reason; ALSA's own words when the library gave none.
    static void Failed() {
        std::string why = SDL_GetError();
        std::lock_guard lock(gErrorLock);
        if (why.empty()) why = gLastAlsaError.empty() ? "no audio device" : "ALSA: " + gLastAlsaError;
        gLastError = std::move(why);
    }

    // The SDL device runs only while the buffer is submitted and not paused.
    // SDL takes the device lock, so once this returns with the device paused
    // no callback runs and the position stands still.
    void ApplyPause() { SDL_PauseAudioDevice(id, submitted && !paused ? 0 : 1); }

    static void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
        static_cast<SdlAudioDevice*>(userdata)->Fill(stream, static_cast<std::uint32_t>(len));
    }

    void Fill(std::uint8_t* stream, std::uint32_t len) {
        if (ring == nullptr) {
            std::memset(stream, silence, len);
            return;
        }
        const std::uint32_t start = position.load(std::memory_order_relaxed);  // only this thread writes it
        const std::uint64_t both = gains.load(std::memory_order_relaxed);
        std::uint32_t offset = start % ringLength;
        auto next = [&] {
            const std::uint8_t b = LoadRingByte(ring, offset);
            if (++offset == ringLength) offset = 0;
            return b;
        };
        if (bytesPerSample == 2) {
            for (std::uint32_t k = 0; k + 1 < len; k += 2) {
                const std::uint8_t lo = next();
                const std::uint8_t hi = next();
                int sample = static_cast<std::int16_t>(lo | hi << 8);
                sample = Scale(sample, both, (k / 2) % static_cast<std::uint32_t>(channels));
                const auto out = static_cast<std::uint16_t>(sample);
                stream[k] = static_cast<std::uint8_t>(out & 0xFF);
                stream[k + 1] = static_cast<std::uint8_t>(out >> 8);
            }
        } else {
            for (std::uint32_t k = 0; k < len; ++k) {
                const int centred = next() - 128;
                stream[k] =
                    static_cast<std::uint8_t>(128 + Scale(centred, both, k % static_cast<std::uint32_t>(channels)));
            }
        }
        position.store(start + len, std::memory_order_release);
    }

    // One channel's sample times its gain (VolumeGain: 65536 is unity),
    // rounding down.
    static int Scale(int sample, std::uint64_t both, std::uint32_t channel) {
        const auto gain = static_cast<std::int64_t>((both >> (32 * channel)) & 0xFFFFFFFFu);
        return static_cast<int>((sample * gain) >> 16);
    }

    SDL_AudioDeviceID id = 0;
    bool subsystemStarted = false;
    int bytesPerSample = 2;
    int channels = 1;
    std::uint8_t silence = 0;
    // Changed only under the SDL device lock, which the callback runs under.
    std::uint8_t* ring = nullptr;
    std::uint32_t ringLength = 0;
    // Used on the owning thread only.
    bool submitted = false;
    bool paused = false;
    std::atomic<std::uint32_t> position{0};
    // The left channel's gain in the low half, the right one's in the high half.
    std::atomic<std::uint64_t> gains{65536ull | 65536ull << 32};
};

}  // namespace

std::unique_ptr<AudioDevice> OpenSdlAudioDevice(const WaveFormat& format) {
    auto device = std::make_unique<SdlAudioDevice>();
    if (!device->OpenDefault(format)) return nullptr;
    SetLastError({});
    return device;
}

std::string LastSdlAudioError() {
    std::lock_guard lock(gErrorLock);
    return gLastError;
}

}  // namespace kestrel
