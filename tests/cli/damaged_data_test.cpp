// Damaged data through the reading commands: a stray frame makes no channel,
// play goes on past a damaged stretch and says what it skipped and where it
// ended, and a recording on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/types.h"
#include "encode/synth.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

std::string Cli() { return "TZ=UTC " + ShellQuote(test::KestrelCli()); }

std::string Synth(const test::TempDir& dir, const std::string& name, const SynthOptions& options) {
    const std::string path = (dir / name).string();
    std::string error;
    EXPECT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    return path;
}

// Offset of the n-th video start code whose frame head (start code and channel byte) lies inside one block's payload.
std::size_t NthVideoFrame(const std::vector<std::uint8_t>& b, int n) {
    for (std::size_t i = 0; i + 5 <= b.size(); ++i) {
        if (i % kBlockSize < kBlockHeaderSize || (i + 4) / kBlockSize != i / kBlockSize) continue;
        const bool video = b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] == 0xF8 || b[i + 3] == 0xF9);
        if (video && n-- == 0) return i;
    }
    return 0;
}

// The block's time (format index 6: seconds since 1970, big-endian) as seconds of the day, UTC.
int SecondOfDay(const std::vector<std::uint8_t>& b, std::size_t block) {
    const std::uint8_t* h = b.data() + block * kBlockSize;
    const std::uint32_t t = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (h[2] << 8) | h[3];
    return static_cast<int>(t % 86400);
}

TEST(DamagedData, AStrayFrameMakesNoChannelInInfoExportOrPlay) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 2;
    options.seconds = 4;
    options.audio = false;
    const std::vector<std::uint8_t> clean = test::ReadFileBytes(Synth(dir, "clean.KSR", options));
    // One flipped channel number: a frame reads as one of CH16, or of CH4, whose pane the window
    // shows. It lies past each channel's first two seconds, from which a play can tell a stray.
    for (const int stray : {16, 4}) {
        std::vector<std::uint8_t> bytes = clean;
        const std::size_t at = NthVideoFrame(bytes, 81);
        ASSERT_GT(at, 0u);
        bytes[at + 4] = static_cast<std::uint8_t>((bytes[at + 4] & 0xF0) | (stray - 1));
        const std::string name = "stray" + std::to_string(stray);
        const std::string path = (dir / (name + ".KSR")).string();
        test::WriteFileBytes(path, bytes);
        const std::string ch = "CH" + std::to_string(stray);

        const auto text = RunCommand(Cli() + " info " + ShellQuote(path));
        ASSERT_EQ(text.exitStatus, 0) << text.err;
        EXPECT_EQ(text.out.find("\n  " + ch + " "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("\n  CH2           "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("  left out      " + ch + " (1 stray frame in damaged data)\n"), std::string::npos)
            << text.out;

        const auto json = RunCommand(Cli() + " info " + ShellQuote(path) + " --json");
        ASSERT_EQ(json.exitStatus, 0) << json.err;
        const std::string number = std::to_string(stray);
        EXPECT_EQ(json.out.find("{\"channel\": " + number + ", \"video_frames\": 1, \"key_frames\""),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"ignored_channels\": [\n    {\"channel\": " + number +
                                ", \"video_frames\": 1, \"reason\": \"stray frames in damaged data\"}\n  ],"),
                  std::string::npos)
            << json.out;
        EXPECT_EQ(json.out.find("\"" + number + "\": "), std::string::npos) << "no frame rate for it\n" << json.out;

        const fs::path out = dir / name;
        const auto exported = RunCommand(Cli() + " export " + ShellQuote(path) + " " + ShellQuote(out.string()));
        ASSERT_EQ(exported.exitStatus, 0) << exported.err;
        for (const char* kept : {"-CH1.avi", "-CH2.avi"}) EXPECT_TRUE(fs::exists(out.string() + kept)) << kept;
        EXPECT_FALSE(fs::exists(out.string() + "-" + ch + ".avi"));
        EXPECT_NE(exported.err.find("left out " + ch + " (1 stray frame in damaged data); no file for it"),
                  std::string::npos)
            << exported.err;

        // The engine shows no picture of it: the window's four panes leave CH4's empty.
        const auto played = RunCommand(Cli() + " play " + ShellQuote(path) + " --speed 8 --no-audio");
        ASSERT_EQ(played.exitStatus, 0) << played.err;
        EXPECT_EQ(played.out.find("\"" + number + "\": "), std::string::npos) << played.out;
        EXPECT_NE(played.out.find("\"2\": "), std::string::npos) << played.out;
    }
}

TEST(DamagedData, PlayGoesOnPastADamagedStretchAndSaysWhatItSkippedAndWhereItEnded) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 4;
    options.seconds = 8;
    options.audio = false;
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(Synth(dir, "clean.KSR", options));
    const std::size_t blocks = bytes.size() / kBlockSize;
    ASSERT_GT(blocks, 60u);
    // A stretch of unwritten blocks from 40% to 60% of the recording.
    const std::size_t from = blocks * 4 / 10;
    const std::size_t to = blocks * 6 / 10;
    const int before = SecondOfDay(bytes, from - 1);
    const int after = SecondOfDay(bytes, to);
    ASSERT_GE(after - before, 1);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from * kBlockSize),
              bytes.begin() + static_cast<std::ptrdiff_t>(to * kBlockSize), 0);
    const std::string path = (dir / "hole.KSR").string();
    test::WriteFileBytes(path, bytes);

    SynthPlan plan;
    std::string error;
    ASSERT_TRUE(PlanSynthesis(options, &plan, &error)) << error;
    const auto r = RunCommand(Cli() + " play " + ShellQuote(path) + " --speed 8 --no-audio");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The pictures after the stretch were played too: more than the 40% before it.
    long long presented = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "{\"presented\": {\"1\": %lld}", &presented), 1) << r.out;
    EXPECT_GT(presented, plan.framesPerStream * 7 / 10) << r.out;
    EXPECT_NE(r.out.find("\"state\": \"PAUSE\""), std::string::npos) << r.out;

    std::smatch m;
    const std::regex notice("damaged data skipped (\\d\\d):(\\d\\d):(\\d\\d)-(\\d\\d):(\\d\\d):(\\d\\d)\n");
    ASSERT_TRUE(std::regex_search(r.err, m, notice)) << r.err;
    const auto seconds = [&](int i) {
        return std::stoi(m[i].str()) * 3600 + std::stoi(m[i + 1].str()) * 60 + std::stoi(m[i + 2].str());
    };
    // From the last picture's block before the stretch to the first one's after it.
    EXPECT_LE(seconds(1), before);
    EXPECT_GE(seconds(1), before - 1);
    EXPECT_GE(seconds(4), after);
    EXPECT_LE(seconds(4), after + 1);
    EXPECT_EQ(r.err.find("damaged data skipped", m.position(0) + 1), std::string::npos) << "told once\n" << r.err;
    EXPECT_NE(r.err.find("end of the recording reached\n"), std::string::npos) << r.err;

    // Backward the same stretch is told, and the start.
    const auto back = RunCommand(Cli() + " play " + ShellQuote(path) + " --reverse --speed 8 --no-audio");
    ASSERT_EQ(back.exitStatus, 0) << back.err;
    EXPECT_TRUE(std::regex_search(back.err, notice)) << back.err;
    EXPECT_NE(back.err.find("start of the recording reached\n"), std::string::npos) << back.err;
    EXPECT_EQ(back.err.find("end of the recording reached"), std::string::npos) << back.err;
}

TEST(StandardInput, InfoAndFramesReadARedirectedRecordingAndRefuseAPipeSayingWhatToDo) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 1;
    const std::string path = Synth(dir, "one.KSR", options);
    const std::string bmp = ShellQuote((dir / "bmp").string());
    struct Case {
        const char* what;
        std::string line;
        bool reads;
    };
    const Case cases[] = {
        {"info - < FILE", Cli() + " info - --json < " + ShellQuote(path), true},
        {"info /dev/stdin < FILE", Cli() + " info /dev/stdin --json < " + ShellQuote(path), true},
        {"frames - < FILE", Cli() + " frames - --channel 1 --max 2 --bmp " + bmp + " < " + ShellQuote(path), true},
        {"cat | info -", "cat " + ShellQuote(path) + " | " + Cli() + " info -", false},
        {"cat | info /dev/stdin", "cat " + ShellQuote(path) + " | " + Cli() + " info /dev/stdin", false},
        {"cat | frames -", "cat " + ShellQuote(path) + " | " + Cli() + " frames - --channel 1 --bmp " + bmp, false},
        {"play -", Cli() + " play - --no-audio", false},
    };
    for (const Case& c : cases) {
        const auto r = RunCommand("timeout 60 sh -c " + ShellQuote(c.line));
        if (c.reads) {
            EXPECT_EQ(r.exitStatus, 0) << c.what << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("a recording is read from a file or a disk; save the stream to a file first"),
                  std::string::npos)
            << c.what << ": " << r.err;
    }
    EXPECT_TRUE(fs::exists(dir / "bmp" / "frame-000002.bmp"));
}

}  // namespace
}  // namespace kestrel
