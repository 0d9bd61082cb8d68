#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <string>

#include "base/types.h"
#include "encode/synth.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// The command built with this tree.
std::string KestrelCli() {
    return test::KestrelCli();
}

struct Summary {
    std::map<int, long long> presented;
    long long audioBytes = -1;
    long long elapsedMs = -1;
    std::string state;
};

// Reads the one-line JSON summary (fixed field order, flat values).
bool ParseSummary(const std::string& out, Summary* s) {
    const std::string head = "{\"presented\": {";
    if (out.rfind(head, 0) != 0) return false;
    std::size_t at = head.size();
    const std::size_t close = out.find('}', at);
    if (close == std::string::npos) return false;
    while (at < close) {
        int channel = 0;
        long long n = 0;
        int used = 0;
        if (std::sscanf(out.c_str() + at, "\"%d\": %lld%n", &channel, &n, &used) != 2) return false;
        s->presented[channel] = n;
        at += static_cast<std::size_t>(used);
        if (out.compare(at, 2, ", ") == 0) at += 2;
    }
    char state[16] = {};
    int used = 0;
    if (std::sscanf(out.c_str() + close, "}, \"audio_bytes\": %lld, \"elapsed_ms\": %lld, \"state\": \"%15[A-Z]\"}\n%n",
                    &s->audioBytes, &s->elapsedMs, state, &used) != 3) {
        return false;
    }
    s->state = state;
    return close + static_cast<std::size_t>(used) == out.size();
}

std::string Synth(const TempDir& dir, const std::string& name, const SynthOptions& options) {
    const std::string path = (dir / name).string();
    std::string error;
    EXPECT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    return path;
}

int FramesPerChannel(const SynthOptions& options) {
    SynthPlan plan;
    std::string error;
    EXPECT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
    return plan.framesPerStream;
}

// Bytes of sound the player writes for one channel's audio units (A-law doubles into 16-bit samples).
long long HeardBytes(const std::string& path, int channel) {
    StreamSource source;
    source.SetFormatIndex(kBuildVideoFormat);
    EXPECT_TRUE(source.Open(path, false));
    std::vector<std::uint8_t> buffer(kFrameBufferSize);
    long long bytes = 0;
    int empty = 0;
    while (empty < 5) {
        const std::uint32_t n = source.ReadForward(buffer.data());
        if (n == 0) {
            ++empty;
            continue;
        }
        empty = 0;
        if (source.IsAudio() && source.Channel() == channel) bytes += 2LL * n;
    }
    return bytes;
}

Summary Play(const std::string& args, const std::string& env = "") {
    const auto r = RunCommand(env + " " + ShellQuote(KestrelCli()) + " play " + args);
    Summary s;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(ParseSummary(r.out, &s)) << r.out;
    return s;
}

TEST(PlayCommand, PlaysEveryPictureOfEveryChannelToTheEndAndPauses) {
    TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 1;
    const std::string path = Synth(dir, "four.ksr", options);
    const long long frames = FramesPerChannel(options);
    ASSERT_GT(frames, 0);
    for (const char* how : {"--speed 8 --no-audio", "--speed 8 --no-audio --reverse"}) {
        const Summary s = Play(ShellQuote(path) + " " + how);
        EXPECT_EQ(s.presented, (std::map<int, long long>{{1, frames}, {2, frames}, {3, frames}, {4, frames}})) << how;
        EXPECT_EQ(s.state, "PAUSE") << how;
        EXPECT_EQ(s.audioBytes, 0) << how;
    }
}

TEST(PlayCommand, SoundOnlyAtNormalSpeedAndOnlyFromTheSelectedChannel) {
    TempDir dir;
    SynthOptions options;
    options.channels = 2;
    options.seconds = 0.5;
    const std::string path = Synth(dir, "two.ksr", options);
    const long long channel0 = HeardBytes(path, 0);
    ASSERT_GT(channel0, 0);
    ASSERT_NE(channel0, HeardBytes(path, 0) + HeardBytes(path, 1));  // both channels carry sound
    const std::string dummy = "SDL_AUDIODRIVER=dummy";
    const auto probe = RunCommand(dummy + " " + ShellQuote(KestrelCli()) + " play " + ShellQuote(path) + " --speed 2");
    if (probe.err.find("no sound device") != std::string::npos) GTEST_SKIP() << "no SDL dummy audio";
    Summary fast;
    ASSERT_TRUE(ParseSummary(probe.out, &fast)) << probe.out;
    EXPECT_EQ(fast.audioBytes, 0);
    EXPECT_EQ(fast.state, "PAUSE");

    const Summary normal = Play(ShellQuote(path), dummy);
    EXPECT_EQ(normal.audioBytes, channel0);  // split 4: channel 0 is heard, channel 1 is not
    EXPECT_EQ(normal.state, "PAUSE");
    EXPECT_EQ(normal.presented, fast.presented);
}

TEST(PlayCommand, FastPlayFromSixteenShowsOnlyASample) {
    TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 30;
    options.audio = false;
    const std::string path = Synth(dir, "long.ksr", options);
    const long long frames = FramesPerChannel(options);
    const Summary s = Play(ShellQuote(path) + " --speed 16");
    ASSERT_EQ(s.presented.count(1), 1u);
    EXPECT_GT(s.presented.at(1), 9);
    EXPECT_LT(s.presented.at(1), frames / 2);
    EXPECT_EQ(s.state, "PAUSE");
}

TEST(PlayCommand, SecondsEndPlaybackEarlyAndHoldKeepsThePausedEngine) {
    TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 3;
    options.audio = false;
    const std::string path = Synth(dir, "three.ksr", options);
    const Summary early = Play(ShellQuote(path) + " --seconds 0.3 --no-audio");
    EXPECT_EQ(early.state, "PLAY");  // a paced 3-second recording cannot be over yet
    ASSERT_EQ(early.presented.count(1), 1u);
    EXPECT_LT(early.presented.at(1), FramesPerChannel(options));

    const Summary held = Play(ShellQuote(path) + " --speed 8 --seconds 0.5 --hold --no-audio");
    EXPECT_EQ(held.state, "PAUSE");
    EXPECT_EQ(held.presented, (std::map<int, long long>{{1, FramesPerChannel(options)}}));
    EXPECT_GE(held.elapsedMs, 500);  // held until the time was up
}

TEST(PlayCommand, BadInputIsRefusedWithTheRightExitStatus) {
    TempDir dir;
    test::WriteFileBytes(dir / "empty.ksr", {});
    const std::string cli = ShellQuote(KestrelCli()) + " play ";
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {ShellQuote((dir / "missing.ksr").string()), 1},
        {ShellQuote(dir.path().string()), 1},
        {ShellQuote((dir / "empty.ksr").string()) + " --no-audio", 1},
        {"x.ksr --speed 9", 2},
        {"x.ksr --speed 0", 2},
        {"x.ksr --split 9", 2},
        {"x.ksr --hold", 2},
        {"x.ksr --format-index 7", 2},
        {"", 2},
        {"--help", 0},
    };
    for (const auto& c : cases) {
        const auto r = RunCommand(cli + c.args);
        EXPECT_EQ(r.exitStatus, c.status) << c.args << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty()) << c.args;
        }
    }
}

}  // namespace
}  // namespace kestrel
