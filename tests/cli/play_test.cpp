#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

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

TEST(PlayCommand, FastPlayCoversTheRecordingAtThatManyTimesItsPace) {
    TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 60;
    options.audio = false;
    const std::string path = Synth(dir, "minute.ksr", options);
    const long long frames = FramesPerChannel(options);
    for (const char* how : {"--speed 16", "--speed 32", "--speed 16 --reverse", "--speed 32 --reverse"}) {
        const double speed = std::strtod(how + 8, nullptr);
        const Summary s = Play(ShellQuote(path) + " " + how + " --no-audio");
        // A pace rule with room for a loaded machine: between half and twice the recording's time at that speed.
        const double targetMs = options.seconds * 1000.0 / speed;
        EXPECT_GT(s.elapsedMs, 0.5 * targetMs) << how;
        EXPECT_LT(s.elapsedMs, 2.0 * targetMs) << how;
        EXPECT_EQ(s.state, "PAUSE") << how;
        // Every channel shows pictures (its key frames at least), never more than it has.
        ASSERT_EQ(s.presented.size(), 4u) << how;
        for (const auto& [channel, n] : s.presented) {
            EXPECT_GE(n, frames / options.keyInterval / 2) << how << " CH" << channel;
            EXPECT_LE(n, frames) << how << " CH" << channel;
        }
    }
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

TEST(PlayCommand, AwayFromNormalSpeedPlayLastsTheFootageDividedByTheSpeed) {
    // Four channels with sound: half the units are audio, which is not heard away from speed 1
    // and must not cost a frame's time each.
    TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 8;
    const std::string path = Synth(dir, "eight.ksr", options);
    const struct {
        const char* args;
    } cases[] = {{" --speed 4"}, {" --reverse --speed 4"}};
    for (const auto& c : cases) {
        const Summary s = Play(ShellQuote(path) + c.args + " --no-audio");
        // 2 s of pacing; bounds wide enough for a loaded machine.
        EXPECT_GE(s.elapsedMs, 1800) << c.args;
        EXPECT_LT(s.elapsedMs, 4000) << c.args;
        EXPECT_EQ(s.state, "PAUSE") << c.args;
        EXPECT_EQ(s.presented.at(4), FramesPerChannel(options)) << c.args;
    }
}

TEST(PlayCommand, ReverseReturnsWhenBackwardPlayPausesAtOnce) {
    // A recording that ends in unwritten blocks: backward play from its end passes over them
    // and may reach the start and pause before the command has even looked.
    TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 1;
    options.audio = false;
    const std::string path = Synth(dir, "tail.ksr", options);
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(path);
    bytes.resize(bytes.size() + 40 * kBlockSize, 0);
    test::WriteFileBytes(path, bytes);
    for (int run = 0; run < 8; ++run) {
        // The time-out only turns a hang into a failure.
        const auto r = RunCommand("timeout 60 " + ShellQuote(KestrelCli()) + " play " + ShellQuote(path) +
                                  " --reverse --no-audio");
        ASSERT_EQ(r.exitStatus, 0) << "run " << run << "\n" << r.err;
        Summary s;
        ASSERT_TRUE(ParseSummary(r.out, &s)) << r.out;
        EXPECT_EQ(s.state, "PAUSE");
    }
}

// A recording whose blocks hold no frame (their payloads erased, the headers kept): the
// engine reaches the end before any picture. The summary is still printed, and standard
// error says that nothing was played.
TEST(PlayCommand, APlayThatShowsNothingSaysSo) {
    TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 3;
    const std::string path = Synth(dir, "blank-start.ksr", options);
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_GT(bytes.size(), 10 * kBlockSize);
    for (std::size_t b = 0; b < bytes.size(); b += kBlockSize) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(b + kBlockHeaderSize),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), b + kBlockSize)), 0);
    }
    const std::string blank = (dir / "blank.ksr").string();
    test::WriteFileBytes(blank, bytes);
    const std::string said = "kestrel: play: " + blank + ": no picture was shown and no sound played";
    const auto r = RunCommand("timeout 60 " + ShellQuote(KestrelCli()) + " play " + ShellQuote(blank));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s)) << r.out;
    EXPECT_TRUE(s.presented.empty());
    EXPECT_EQ(s.state, "PAUSE");
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;

    const auto whole = RunCommand("timeout 60 " + ShellQuote(KestrelCli()) + " play " + ShellQuote(path) +
                                  " --speed 8 --no-audio");
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    EXPECT_EQ(whole.err.find("no picture was shown"), std::string::npos) << whole.err;
}

// Starts `kestrel play` in the background with SDL's dummy sound device; the test signals it.
class BackgroundPlay {
public:
    BackgroundPlay(const TempDir& dir, const std::vector<std::string>& args)
        : out_(dir / "play.out"), err_(dir / "play.err"), command_(Argv(args), {"SDL_AUDIODRIVER=dummy"}, out_, err_) {}
    test::BackgroundCommand& Command() { return command_; }
    std::string Out() const { return Text(out_); }
    std::string Err() const { return Text(err_); }

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KestrelCli(), "play"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static std::string Text(const std::filesystem::path& p) {
        const auto b = test::ReadFileBytes(p);
        return std::string(b.begin(), b.end());
    }
    std::filesystem::path out_;
    std::filesystem::path err_;
    test::BackgroundCommand command_;
};

// Waits (bounded, for hang checks only) until the file holds at least `bytes`.
bool WaitForFileSize(const std::filesystem::path& file, std::uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) >= bytes && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(PlayCommand, CtrlCAndTermStopThePlayCloseTheAviFileAndPrintTheSummary) {
    TempDir dir;
    SynthOptions options;
    options.channels = 2;
    options.seconds = 20;  // far longer than the test waits: the signal, not the end, stops the play
    const std::string path = Synth(dir, "long.ksr", options);
    const bool haveProbe = RunCommand("ffprobe -version").exitStatus == 0;
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const std::filesystem::path avi = dir / ("shown-" + std::to_string(c.sig) + ".avi");
        BackgroundPlay play(dir, {path, "--record-avi", avi.string()});
        ASSERT_TRUE(play.Command().Started());
        // A few uncompressed 640 x 448 frames are written: playback with sound is under way.
        ASSERT_TRUE(WaitForFileSize(avi, 3u * 640 * 448 * 3)) << play.Err();
        const auto sent = std::chrono::steady_clock::now();
        play.Command().Signal(c.sig);
        EXPECT_EQ(play.Command().Wait(20000), c.status) << play.Err();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
        Summary s;
        ASSERT_TRUE(ParseSummary(play.Out(), &s)) << play.Out() << play.Err();
        EXPECT_EQ(s.state, "PLAY");  // stopped while playing
        ASSERT_EQ(s.presented.count(1), 1u);
        EXPECT_LT(s.presented.at(1), FramesPerChannel(options));
        if (!haveProbe) continue;
        // Closed properly: the index is there, every frame can be read.
        const auto probe = RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames "
                                      "-of csv=p=0 " + ShellQuote(avi.string()));
        ASSERT_EQ(probe.exitStatus, 0) << probe.err;
        EXPECT_TRUE(probe.err.empty()) << probe.err;
        int frames = 0;
        ASSERT_EQ(std::sscanf(probe.out.c_str(), "video,%d", &frames), 1) << probe.out;
        EXPECT_GE(frames, 3);
        EXPECT_NE(probe.out.find("audio,"), std::string::npos) << probe.out;
    }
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
