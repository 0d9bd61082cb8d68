// The ring logic of the audio output against a scripted device whose play
// position the test sets.
#include "audio/audio_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/types.h"
#include "decode/g711.h"

namespace kestrel {
namespace {

struct DeviceScript {
    bool openFails = false;
    bool prepareFails = false;
    bool submitFails = false;
    bool positionFails = false;
    std::uint32_t position = 0;
    std::uint32_t playedWhilePausing = 0;  // the device plays on until the pause takes hold
    std::vector<std::string> calls;
    std::vector<std::uint32_t> volumes;  // every SetVolume, in order
    LoopHeader submitted;
    int opened = 0;
};

class ScriptedDevice final : public AudioDevice {
public:
    explicit ScriptedDevice(DeviceScript& s) : script(s) {}
    ~ScriptedDevice() override { script.calls.push_back("Close"); }
    bool Prepare(LoopHeader& h) override {
        script.calls.push_back("Prepare");
        if (script.prepareFails) return false;
        h.prepared = true;
        return true;
    }
    bool Submit(LoopHeader& h) override {
        script.calls.push_back("Submit");
        script.submitted = h;
        return !script.submitFails;
    }
    bool GetPosition(std::uint32_t& bytes) override {
        bytes = script.position;
        return !script.positionFails;
    }
    bool Pause() override {
        script.calls.push_back("Pause");
        script.position += script.playedWhilePausing;
        return true;
    }
    bool Restart() override {
        script.calls.push_back("Restart");
        return true;
    }
    bool SetVolume(std::uint32_t v) override {
        script.volumes.push_back(v);
        return true;
    }

private:
    DeviceScript& script;
};

WaveFormat Format16() {
    WaveFormat f;
    AudioDecoder().MakeWaveFormat(KS_ALAW, 16000, &f);
    return f;
}
WaveFormat Format8() {
    WaveFormat f;
    AudioDecoder().MakeWaveFormat(KS_UPCM8, 8000, &f);
    return f;
}

class AudioOutputTest : public testing::Test {
protected:
    void SetUp() override {
        previousHandler = SetMessageHandler([this](const std::string& t) { messages.push_back(t); });
    }
    void TearDown() override { SetMessageHandler(previousHandler); }

    std::unique_ptr<AudioOutput> MakeOutput() {
        return std::make_unique<AudioOutput>([this](const WaveFormat&) -> std::unique_ptr<AudioDevice> {
            if (script.openFails) return nullptr;
            ++script.opened;
            return std::make_unique<ScriptedDevice>(script);
        });
    }

    // Open, Start, and the first Service with the device at position p: the
    // first pause sets the write position to where the device stopped.
    std::unique_ptr<AudioOutput> StartedAndPausedAt(std::uint32_t p, const WaveFormat& format = Format16()) {
        auto out = MakeOutput();
        EXPECT_EQ(out->Open(format), 1);
        EXPECT_EQ(out->Start(), 1);
        script.position = p;
        out->Service();
        EXPECT_TRUE(out->IsPaused());
        script.calls.clear();
        return out;
    }

    DeviceScript script;
    std::vector<std::string> messages;
    MessageHandler previousHandler;
};

std::vector<std::uint8_t> Pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return v;
}

TEST_F(AudioOutputTest, WithoutDeviceEverythingIsHarmless) {
    auto out = MakeOutput();
    EXPECT_EQ(out->Start(), 1);  // before any Open
    EXPECT_TRUE(script.calls.empty());

    script.openFails = true;
    EXPECT_EQ(out->Open(Format16()), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"Sound device open error !"}));
    EXPECT_FALSE(out->HasDevice());
    EXPECT_EQ(out->Start(), 1);
    const auto data = Pattern(64, 1);
    EXPECT_EQ(out->WritePcm(data.data(), 64), 0);
    EXPECT_EQ(out->WriteALaw(data.data(), 32), 0);
    out->Service();
    EXPECT_FALSE(out->IsPaused());
    out->SetVolume(1234);
    out->SetMute(1);
    EXPECT_EQ(out->GetVolume(), 1234u);
    EXPECT_EQ(out->GetMute(), 1);
    EXPECT_EQ(out->GetBytesWritten(), 0u);
    out->Close();
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(AudioOutputTest, StartHandsTheSilencedRingAsEndlessLoop) {
    const struct {
        WaveFormat format;
        std::uint8_t silence;
    } cases[] = {{Format16(), 0x00}, {Format8(), 0x80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.bitsPerSample);
        script = DeviceScript{};
        auto out = MakeOutput();
        ASSERT_EQ(out->Open(c.format), 1);
        EXPECT_TRUE(script.calls.empty());  // nothing is submitted by Open
        ASSERT_EQ(out->Start(), 1);
        EXPECT_EQ(script.calls, (std::vector<std::string>{"Prepare", "Submit"}));
        EXPECT_EQ(script.submitted.data, out->Ring());
        EXPECT_EQ(script.submitted.bufferLength, 8192u);
        EXPECT_TRUE(script.submitted.beginLoop && script.submitted.endLoop && script.submitted.prepared);
        EXPECT_EQ(script.submitted.loops, 0xFFFFFFFFu);
        for (std::uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(out->Ring()[i], c.silence) << "offset " << i;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(AudioOutputTest, StartFailuresShowTheirMessages) {
    const struct {
        bool prepareFails, submitFails;
        const char* message;
    } cases[] = {{true, false, "Preapre Header Error !"}, {false, true, "Sound out fail !"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        messages.clear();
        script = DeviceScript{};
        script.prepareFails = c.prepareFails;
        script.submitFails = c.submitFails;
        auto out = MakeOutput();
        ASSERT_EQ(out->Open(Format16()), 1);
        EXPECT_EQ(out->Start(), 0);
        EXPECT_EQ(messages, (std::vector<std::string>{c.message}));
    }
}

// With 16-bit mono at 16000 samples per second: one 4096-byte write fits, a
// second waits until the device has played 1024 bytes of the first.
TEST_F(AudioOutputTest, HeadRoomRefusesWritesUntilTheDeviceHasPlayed) {
    auto out = StartedAndPausedAt(5000);
    EXPECT_EQ(out->GetBytesWritten(), 5000u);
    const auto block = Pattern(4096, 3);
    EXPECT_EQ(out->WritePcm(block.data(), 4096), 1);
    EXPECT_EQ(out->WritePcm(block.data(), 4096), 0);
    EXPECT_EQ(out->GetBytesWritten(), 9096u);
    out->Service();
    EXPECT_FALSE(out->IsPaused());
    EXPECT_EQ(script.calls, (std::vector<std::string>{"Restart"}));
    script.position = 5000 + 1022;
    EXPECT_EQ(out->WritePcm(block.data(), 4096), 0);
    EXPECT_EQ(out->GetQueued(), 3074u);
    script.position = 5000 + 1024;
    EXPECT_EQ(out->WritePcm(block.data(), 4096), 1);
    EXPECT_EQ(out->GetBytesWritten(), 13192u);
}

TEST_F(AudioOutputTest, WritesWrapAroundTheRingEnd) {
    auto out = StartedAndPausedAt(7000);
    const auto data = Pattern(3000, 5);
    ASSERT_EQ(out->WritePcm(data.data(), 3000), 1);
    const std::uint8_t* ring = out->Ring();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1192, ring + 7000));  // offsets 7000..8191
    EXPECT_TRUE(std::equal(data.begin() + 1192, data.end(), ring));          // offsets 0..1807
    EXPECT_TRUE(std::all_of(ring + 1808, ring + 7000, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(out->GetBytesWritten(), 10000u);

    // A-law samples split across the end: -8 is F8 FF, +8 is 08 00.
    auto alaw = StartedAndPausedAt(8190);
    const std::uint8_t codes[] = {0x55, 0xD5};
    ASSERT_EQ(alaw->WriteALaw(codes, 2), 1);
    EXPECT_EQ(alaw->Ring()[8190], 0xF8);
    EXPECT_EQ(alaw->Ring()[8191], 0xFF);
    EXPECT_EQ(alaw->Ring()[0], 0x08);
    EXPECT_EQ(alaw->Ring()[1], 0x00);
    EXPECT_EQ(alaw->GetBytesWritten(), 8194u);
}

TEST_F(AudioOutputTest, WriteALawExpandsEveryCode) {
    auto out = StartedAndPausedAt(0);
    std::vector<std::uint8_t> codes(256);
    std::iota(codes.begin(), codes.end(), 0);
    ASSERT_EQ(out->WriteALaw(codes.data(), 256), 1);
    EXPECT_EQ(out->GetBytesWritten(), 512u);
    for (int c = 0; c < 256; ++c) {
        const std::uint8_t* s = out->Ring() + 2 * c;
        EXPECT_EQ(static_cast<std::int16_t>(s[0] | s[1] << 8), AlawToLinear(static_cast<std::uint8_t>(c)));
    }
}

TEST_F(AudioOutputTest, PositionRounding) {
    const struct {
        WaveFormat format;
        bool alaw;
        std::uint32_t firstPauseAt;
        std::uint32_t queuedAfterWrite;
    } cases[] = {
        {Format16(), false, 1000, 0},  // 1001 is used as 1000 under a 16-bit format
        {Format8(), false, 1001, 0},   // 8-bit positions are used as they are
        {Format8(), true, 1001, 1},    // A-law writes always round down to even: 1001 - 1000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits " << c.format.bitsPerSample << " alaw " << c.alaw);
        script = DeviceScript{};
        auto out = StartedAndPausedAt(1001, c.format);
        EXPECT_EQ(out->GetBytesWritten(), c.firstPauseAt);
        const std::uint8_t data[2] = {0x55, 0x55};
        ASSERT_EQ(c.alaw ? out->WriteALaw(data, 1) : out->WritePcm(data, 2), 1);
        EXPECT_EQ(out->GetQueued(), c.queuedAfterWrite);
    }
}

TEST_F(AudioOutputTest, ServicePausesBelowLowWaterAndRestartsAtIt) {
    // The first pause puts the write position where the device stopped.
    script.playedWhilePausing = 100;
    auto out = StartedAndPausedAt(1900);
    EXPECT_EQ(out->GetBytesWritten(), 2000u);
    out->Service();  // still nothing queued: already paused, no second pause
    EXPECT_TRUE(script.calls.empty());

    const auto data = Pattern(1024, 9);
    ASSERT_EQ(out->WritePcm(data.data(), 1023), 1);
    out->Service();
    EXPECT_TRUE(out->IsPaused());  // 1023 bytes are not enough
    ASSERT_EQ(out->WritePcm(data.data(), 1), 1);
    out->Service();
    EXPECT_FALSE(out->IsPaused());
    EXPECT_EQ(script.calls, (std::vector<std::string>{"Restart"}));

    // The device plays down to 1022 queued bytes: paused again, but only the
    // first pause moves the write position.
    script.position = 2002;
    out->Service();
    EXPECT_TRUE(out->IsPaused());
    EXPECT_EQ(script.position, 2102u);
    EXPECT_EQ(out->GetBytesWritten(), 3024u);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"Restart", "Pause"}));

    // The device ran ahead of the writer: the missing samples are given up.
    script.position = 9000;
    out->Service();
    EXPECT_EQ(out->GetBytesWritten(), 9000u);
    EXPECT_EQ(out->GetQueued(), 0u);

    // An unreadable position: Service does nothing and writes are refused.
    script.calls.clear();
    script.positionFails = true;
    ASSERT_EQ(out->WritePcm(data.data(), 1024), 0);
    out->Service();
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(out->GetBytesWritten(), 9000u);
}

TEST_F(AudioOutputTest, WritesLargerThanTheRingLessHeadRoomAreAlwaysRefused) {
    auto out = StartedAndPausedAt(0);
    const auto data = Pattern(8192, 2);
    EXPECT_EQ(out->WritePcm(data.data(), 7169), 0);
    EXPECT_EQ(out->WriteALaw(data.data(), 3585), 0);
    EXPECT_EQ(out->WriteALaw(data.data(), 3584), 1);
    EXPECT_EQ(out->GetBytesWritten(), 7168u);

    script.position = 20000;  // the device ran far ahead: still no write that overruns the ring
    EXPECT_EQ(out->WritePcm(data.data(), 8192), 0);
    EXPECT_EQ(out->WritePcm(data.data(), 7168), 1);
}

TEST_F(AudioOutputTest, CountersWrapAtTwoToTheThirtyTwo) {
    // The device advances in steps of a quarter of the counter's range.
    auto out = StartedAndPausedAt(0x7FFFF000u);
    for (std::uint32_t p : {0xBFFFF000u, 0xFFFFF000u}) {
        script.position = p;
        out->Service();
    }
    ASSERT_EQ(out->GetBytesWritten(), 0xFFFFF000u);
    const auto data = Pattern(4096, 4);
    ASSERT_EQ(out->WritePcm(data.data(), 4096), 1);
    EXPECT_EQ(out->GetBytesWritten(), 0u);  // wrapped
    EXPECT_EQ(out->Ring()[0xFFFFF000u % 8192], data[0]);
    script.position = 0xFFFFF800u;
    out->Service();
    EXPECT_EQ(out->GetQueued(), 2048u);  // not taken for a device that ran ahead
    EXPECT_EQ(out->GetBytesWritten(), 0u);
    EXPECT_EQ(out->WritePcm(data.data(), 4096), 1);
    EXPECT_EQ(out->WritePcm(data.data(), 1025), 0);  // 6144 queued + 1025 + 1024 > 8192
    EXPECT_EQ(out->WritePcm(data.data(), 1024), 1);
}

TEST_F(AudioOutputTest, VolumeAndMuteReachTheDevice) {
    auto out = MakeOutput();
    out->SetVolume(500);  // no device yet: only stored
    EXPECT_TRUE(script.volumes.empty());
    ASSERT_EQ(out->Open(Format16()), 1);  // the new device gets it
    EXPECT_EQ(out->GetVolume(), 500u);

    out->SetMute(1);
    out->SetVolume(40000);  // muted: stored, the device stays silent
    EXPECT_EQ(out->GetVolume(), 40000u);
    EXPECT_EQ(out->GetMute(), 1);
    out->SetMute(0);
    out->SetVolume(65535);
    out->SetMute(1);
    ASSERT_EQ(out->Open(Format16()), 1);  // a new device starts muted too
    EXPECT_EQ(script.volumes, (std::vector<std::uint32_t>{500u * 65537u, 0, 40000u * 65537u, 0xFFFFFFFFu, 0, 0}));
    EXPECT_EQ(out->GetMute(), 1);
    out->SetVolume(70000);  // beyond the range: the top
    EXPECT_EQ(out->GetVolume(), 65535u);
}

// A device opens at full volume; what was set before it opened (the settings
// are loaded before the first open, and every mode switch opens again) is
// what it must play at.
TEST_F(AudioOutputTest, EveryOpenAppliesTheVolumeSetBefore) {
    const struct {
        const char* name;
        int setVolume;  // -1: never set
        int mute;
        std::uint32_t device;
    } cases[] = {{"never set: full", -1, 0, 0xFFFFFFFFu},
                 {"volume 0 is silence", 0, 0, 0},
                 {"low volume", 0x0800, 0, 0x0800u * 65537u},
                 {"muted", 0xC000, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = DeviceScript{};
        auto out = MakeOutput();
        if (c.setVolume >= 0) out->SetVolume(static_cast<std::uint32_t>(c.setVolume));
        out->SetMute(c.mute);
        for (int open = 0; open < 2; ++open) ASSERT_EQ(out->Open(Format16()), 1);
        EXPECT_EQ(script.volumes, (std::vector<std::uint32_t>{c.device, c.device}));
    }
}

TEST_F(AudioOutputTest, OpenStartsAFreshDeviceAndCloseReleasesIt) {
    auto out = StartedAndPausedAt(3000);
    const auto data = Pattern(2048, 6);
    ASSERT_EQ(out->WritePcm(data.data(), 2048), 1);

    // Reopening closes the old device and starts over: nothing written, the
    // ring silent, the new device not paused, the first-pause rule again.
    ASSERT_EQ(out->Open(Format16()), 1);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"Close"}));
    EXPECT_EQ(script.opened, 2);
    EXPECT_EQ(out->GetBytesWritten(), 0u);
    EXPECT_FALSE(out->IsPaused());
    EXPECT_TRUE(std::all_of(out->Ring(), out->Ring() + 8192, [](std::uint8_t b) { return b == 0; }));
    ASSERT_EQ(out->Start(), 1);
    script.position = 600;
    out->Service();
    EXPECT_TRUE(out->IsPaused());
    EXPECT_EQ(out->GetBytesWritten(), 600u);

    script.calls.clear();
    out->Close();
    EXPECT_EQ(script.calls, (std::vector<std::string>{"Pause", "Close"}));
    EXPECT_FALSE(out->HasDevice());
    EXPECT_EQ(out->Ring(), nullptr);
    EXPECT_EQ(out->WritePcm(data.data(), 16), 0);
    out->Close();  // twice is harmless
    ASSERT_EQ(out->Open(Format16()), 1);  // allocates the ring again
    EXPECT_NE(out->Ring(), nullptr);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace kestrel
