// The audio output on real SDL devices: the "disk" driver writes what the
// device played into a file, the "dummy" driver plays into nothing at the
// device's pace, and an unknown driver gives no device at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "audio/volume.h"
#include "base/message.h"
#include "base/types.h"
#include "decode/g711.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// The SDL audio subsystem runs while a device is open and reads the driver
// choice when it starts, so each test picks its driver before Open.
void UseDriver(const char* driver, const std::string& diskFile = {}) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    if (!diskFile.empty()) setenv("SDL_DISKAUDIOFILE", diskFile.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "4", 1);  // play faster than real time
}

// Waits for a condition of the running device; the bound only prevents a hang.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

WaveFormat MakeFormat(int format, std::uint32_t rate) {
    WaveFormat f;
    AudioDecoder().MakeWaveFormat(format, rate, &f);
    return f;
}

struct PlayCase {
    const char* name;
    int format;
    std::uint32_t rate;
    std::uint32_t volume;  // 65535: not changed
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> expected;  // the bytes the device must play
    bool volumeBeforeOpen = false;       // set before the device opens (as at start-up)
};

std::vector<PlayCase> PlayCases() {
    std::mt19937 rng(29);
    std::vector<PlayCase> cases;

    PlayCase alaw{"A-law through WriteALaw", KS_ALAW, 16000, 65535, {}, {}};
    for (int i = 0; i < 3584; ++i) {
        const auto code = static_cast<std::uint8_t>(rng());
        alaw.input.push_back(code);
        const auto s = static_cast<std::uint16_t>(AlawToLinear(code));
        alaw.expected.push_back(static_cast<std::uint8_t>(s & 0xFF));
        alaw.expected.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    cases.push_back(alaw);

    PlayCase u8{"unsigned 8-bit PCM", KS_UPCM8, 8000, 65535, {}, {}};
    for (int i = 0; i < 7168; ++i) u8.input.push_back(static_cast<std::uint8_t>(i == 0 ? 0x10 : rng()));
    u8.expected = u8.input;
    cases.push_back(u8);

    // Volume 0x8000 takes 24 dB off each sample (rounding down) in the callback.
    PlayCase half{"16-bit PCM at volume 0x8000", KS_SPCM16, 16000, 0x8000, {}, {}};
    const auto gain = static_cast<std::int64_t>(VolumeGain(0x8000));
    for (int i = 0; i < 3584; ++i) {
        const auto s = static_cast<std::int16_t>(i == 0 ? -1001 : static_cast<int>(rng() % 65536) - 32768);
        const auto in = static_cast<std::uint16_t>(s);
        const auto out = static_cast<std::uint16_t>((s * gain) >> 16);
        half.input.insert(half.input.end(), {static_cast<std::uint8_t>(in & 0xFF), static_cast<std::uint8_t>(in >> 8)});
        half.expected.insert(half.expected.end(),
                             {static_cast<std::uint8_t>(out & 0xFF), static_cast<std::uint8_t>(out >> 8)});
    }
    cases.push_back(half);
    PlayCase early = half;
    early.name = "16-bit PCM at volume 0x8000 set before the device opened";
    early.volumeBeforeOpen = true;
    cases.push_back(early);
    return cases;
}

// Writes one ring's worth while the device is paused after its first pass,
// restarts it and compares what the device played with the expected bytes.
// The device has looped past the middle of the ring before the first pause,
// so the samples usually straddle the ring's end.
TEST(SdlAudio, DiskDriverPlaysExactlyWhatWasWritten) {
    for (const auto& c : PlayCases()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "played.raw";
        UseDriver("disk", file.string());
        const WaveFormat format = MakeFormat(c.format, c.rate);
        const bool wide = format.bitsPerSample == 16;
        std::uint32_t start = 0;
        {
            AudioOutput out;
            if (c.volumeBeforeOpen) out.SetVolume(c.volume);
            ASSERT_EQ(out.Open(format), 1);
            if (!c.volumeBeforeOpen && c.volume != 65535) out.SetVolume(c.volume);
            ASSERT_EQ(out.Start(), 1);
            std::uint32_t p = 0;
            ASSERT_TRUE(WaitFor([&] { return out.GetPosition(p) && p >= 4096; }));
            out.Service();
            ASSERT_TRUE(out.IsPaused());
            start = out.GetBytesWritten();

            const std::uint32_t chunk = 1024;
            for (std::size_t at = 0; at < c.input.size(); at += chunk) {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, c.input.size() - at));
                ASSERT_EQ(
                    c.format == KS_ALAW ? out.WriteALaw(c.input.data() + at, n) : out.WritePcm(c.input.data() + at, n),
                    1)
                    << "at " << at;
            }
            const std::uint32_t end = out.GetBytesWritten();
            ASSERT_EQ(end - start, c.expected.size());
            out.Service();
            ASSERT_FALSE(out.IsPaused());
            // One more callback's worth, so the last samples have reached the file.
            ASSERT_TRUE(WaitFor([&] { return out.GetPosition(p) && p - start >= c.expected.size() + 2048; }));
        }  // closing the device flushes the file

        const auto played = test::ReadFileBytes(file);
        // Before the samples the device played the silent ring and, while
        // paused, silence: skip it.
        std::size_t first = 0;
        if (wide) {
            while (first + 1 < played.size() && played[first] == 0 && played[first + 1] == 0) first += 2;
        } else {
            while (first < played.size() && played[first] == 0x80) ++first;
        }
        EXPECT_GE(first, start) << "the samples were heard before the position they were written at";
        ASSERT_GE(played.size(), first + c.expected.size());
        EXPECT_TRUE(
            std::equal(c.expected.begin(), c.expected.end(), played.begin() + static_cast<std::ptrdiff_t>(first)));
    }
}

TEST(SdlAudio, DummyDriverLoopsPausesAndRestarts) {
    UseDriver("dummy");
    AudioOutput out;
    ASSERT_EQ(out.Open(MakeFormat(KS_ALAW, 16000)), 1);
    // The user interface changes volume and mute while the device plays.
    std::jthread ui([&out] {  // joins on every exit path
        for (std::uint32_t i = 0; i < 200; ++i) {
            out.SetVolume(i * 300);
            out.SetMute(static_cast<int>(i % 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(out.Start(), 1);
    std::uint32_t p = 0;
    // The ring loops endlessly: the position passes its end.
    ASSERT_TRUE(WaitFor([&] { return out.GetPosition(p) && p > AudioOutput::kRingSize + 1024; }));
    EXPECT_EQ(p % 2, 0u);
    out.Service();
    ASSERT_TRUE(out.IsPaused());
    const std::uint32_t start = out.GetBytesWritten();
    EXPECT_GT(start, AudioOutput::kRingSize);
    std::vector<std::uint8_t> codes(1024, 0xD5);
    ASSERT_EQ(out.WriteALaw(codes.data(), 1024), 1);
    out.Service();
    ASSERT_FALSE(out.IsPaused());
    ASSERT_TRUE(WaitFor([&] { return out.GetPosition(p) && p - start >= 2048; }));
    ui.join();
    EXPECT_EQ(out.GetVolume(), 199u * 300u);
    EXPECT_EQ(out.GetMute(), 1);
    out.Close();
    EXPECT_FALSE(out.HasDevice());
}

TEST(SdlAudio, NoDeviceFailsOpenWithItsMessage) {
    std::vector<std::string> messages;
    const MessageHandler previous = SetMessageHandler([&](const std::string& t) { messages.push_back(t); });
    UseDriver("kestrel-no-such-driver");
    {
        AudioOutput out;
        EXPECT_EQ(out.Open(MakeFormat(KS_ALAW, 16000)), 0);
        EXPECT_FALSE(out.HasDevice());
        EXPECT_EQ(out.Start(), 1);
        const std::uint8_t codes[4] = {1, 2, 3, 4};
        EXPECT_EQ(out.WriteALaw(codes, 4), 0);
        EXPECT_EQ(out.WritePcm(codes, 4), 0);
        out.Service();
        out.SetVolume(20000);
        EXPECT_EQ(out.GetVolume(), 20000u);
    }
    SetMessageHandler(previous);
    EXPECT_EQ(messages, (std::vector<std::string>{"Sound device open error !"}));
}

}  // namespace
}  // namespace kestrel
