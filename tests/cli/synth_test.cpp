/*
 * Runs the `synth` command as a child process and holds its output file, byte for byte, against
 * what SynthesizeRecordingBytes returns in this process for the same options. The other tests pin
 * the failures: status 2 with the usage text for bad arguments, status 1 for output that cannot be
 * written. Each test writes into its own temporary folder.
 */
#include "encode/synth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encode/block_packer.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// The test binary knows where this tree's `kestrel` was built.
std::string Cli() {
    return ShellQuote(test::KestrelCli());
}

// The arguments reach the shell as they stand, so callers quote paths and values that contain
// spaces.
test::CommandResult Synth(const std::string& arguments) {
    return RunCommand(Cli() + " synth " + arguments);
}

TEST(SynthCommand, WritesTheSameRecordingAsTheLibrary) {
    TempDir dir;
    const auto out = dir / "demo.KSR";
    const auto r = Synth(ShellQuote(out.string()) +
                         " --channels 3 --seconds 1.5 --height 272 --format-index 3 --fps 10 --key-interval 5"
                         " --quantiser 6 --start \"2025-12-31 23:59:58\"");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    SynthOptions o;
    o.channels = 3;
    o.seconds = 1.5;
    o.height = 272;
    o.formatIndex = 3;
    o.fps = 10;
    o.keyInterval = 5;
    o.quantiserScale = 6;
    // The bytes match only if the command reads --start as UTC.
    o.startTime = UtcSeconds(2025, 12, 31, 23, 59, 58);
    std::vector<std::uint8_t> expected;
    std::string error;
    ASSERT_TRUE(SynthesizeRecordingBytes(o, &expected, &error)) << error;
    EXPECT_EQ(ReadFileBytes(out), expected);

    // Defaults: 4 channels, 10 s, 224 lines, sound, format index 6, the fixed date.
    const auto plain = dir / "plain.KSR";
    ASSERT_EQ(Synth(ShellQuote(plain.string()) + " --seconds 1").exitStatus, 0);
    // Only the length is set on both sides, so a default that differs between the command and
    // SynthOptions shows up as differing bytes.
    SynthOptions defaults;
    defaults.seconds = 1;
    ASSERT_TRUE(SynthesizeRecordingBytes(defaults, &expected, &error)) << error;
    EXPECT_EQ(ReadFileBytes(plain), expected);

    const auto silent = dir / "silent.KSR";
    ASSERT_EQ(Synth(ShellQuote(silent.string()) + " --seconds 1 --no-audio").exitStatus, 0);
    defaults.audio = false;
    ASSERT_TRUE(SynthesizeRecordingBytes(defaults, &expected, &error)) << error;
    EXPECT_EQ(ReadFileBytes(silent), expected);

    // Detailed pictures: the same bytes every time, key frames several times larger.
    const auto detailed = dir / "detailed.KSR";
    ASSERT_EQ(Synth(ShellQuote(detailed.string()) + " --seconds 1 --no-audio --key-interval 1 --detail high").exitStatus,
              0);
    // The copy carries over one second and no sound, matching the command line above.
    SynthOptions keys = defaults;
    keys.keyInterval = 1;
    keys.detail = true;
    ASSERT_TRUE(SynthesizeRecordingBytes(keys, &expected, &error)) << error;
    EXPECT_EQ(ReadFileBytes(detailed), expected);
    keys.detail = false;
    std::vector<std::uint8_t> low;
    ASSERT_TRUE(SynthesizeRecordingBytes(keys, &low, &error)) << error;
    // `expected` still holds the detailed recording, since the low one went into its own buffer.
    EXPECT_GT(expected.size(), 2 * low.size());
    const auto plainAgain = dir / "low.KSR";
    ASSERT_EQ(Synth(ShellQuote(plainAgain.string()) + " --seconds 1 --no-audio --key-interval 1 --detail low").exitStatus,
              0);
    EXPECT_EQ(ReadFileBytes(plainAgain), low);
}

TEST(SynthCommand, UsageErrorsExitWithTwoAndWriteNothing) {
    TempDir dir;
    const std::string out = ShellQuote((dir / "x.KSR").string());
    // Each entry is shell text: the backslash keeps the date and time one argument, well formed
    // but naming a day that does not exist.
    const std::string cases[] = {
        "",  // no output file
        out + " " + out,
        out + " --height 240",
        out + " --channels 0",
        out + " --channels 17",
        out + " --format-index 7",
        out + " --seconds 0",
        out + " --seconds abc",
        out + " --quantiser 15",
        out + " --start 2026-02-30\\ 00:00:00",
        out + " --start yesterday",
        out + " --bogus",
        out + " --format-index 0 --channels 5",
        out + " --format-index 2 --channels 2",
        out + " --detail medium",
    };
    for (const auto& args : cases) {
        const auto r = Synth(args);
        EXPECT_EQ(r.exitStatus, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    }
    // Every case that names an output names this one, so a single check after the loop covers them
    // all.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.KSR"));
    const auto help = Synth("--help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--format-index"), std::string::npos);
}

TEST(SynthCommand, UnwritableOutputFailsCleanly) {
    TempDir dir;
    // The options are valid and only the folder is missing, hence status 1 instead of 2.
    const auto missing = dir / "no-such-folder" / "x.KSR";
    auto r = Synth(ShellQuote(missing.string()) + " --seconds 0.2");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(missing.string()), std::string::npos) << r.err;

    // On Linux this device opens normally but fails writes as if the disk were full, which tests a
    // later failure than the missing folder does.
    if (std::filesystem::exists("/dev/full")) {
        r = Synth("/dev/full --seconds 0.5");
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
        // Deleting the output after a failed write would, with enough rights, remove the device
        // node itself.
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
}

}  // namespace
}  // namespace kestrel
