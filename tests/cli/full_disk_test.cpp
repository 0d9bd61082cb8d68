// The commands that write recordings and AVI files, on a disk that fills up:
// each fails naming the file it could not write, and what it leaves on the
// disk reads back whole (the AVI export and the bitmaps of `frames` have
// their own cases beside their other tests).
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::RunCommand;
using test::ShellQuote;

constexpr std::uintmax_t kBlock = 4096;

std::string Cli() { return ShellQuote(test::KestrelCli()); }

// The reason a write into a full small disk (or past its file-size limit) gives.
bool SaysDiskFull(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos || text.find(std::strerror(EFBIG)) != std::string::npos;
}

// `kestrel info --json --decode` of a recording: exit 0, no damaged block, and
// the frames of the given channel decode, all but a last one that a cut at a
// block's end may have shortened; the number of its frames.
long CheckRecording(const fs::path& path, int channel) {
    const CommandResult r = RunCommand(Cli() + " info " + ShellQuote(path.string()) + " --json --decode");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\"damaged_blocks\": 0,"), std::string::npos) << r.out;
    const std::string key = "{\"channel\": " + std::to_string(channel) + ", \"video_frames\": ";
    const auto at = r.out.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no channel " << channel << " in " << r.out;
        return 0;
    }
    const long frames = std::atol(r.out.c_str() + at + key.size());
    const auto decodedAt = r.out.find("\"decoded_frames\": ", at);
    EXPECT_NE(decodedAt, std::string::npos) << r.out;
    if (decodedAt == std::string::npos) return 0;
    const long decoded = std::atol(r.out.c_str() + decodedAt + 18);
    EXPECT_GE(decoded, frames - 1) << r.out;
    EXPECT_LE(decoded, frames) << r.out;
    return decoded;
}

TEST(FullDisk, RecordKeepsTheWholeBlocksAndNamesTheFile) {
    test::TempDir dir;
    const auto& source = test::SynthesisedRecording("LIVE.KSR", "--channels 2 --seconds 2");
    test::BackgroundServe serve(source, {"--channel", "2"}, {"KESTREL_PASSWORD=open"}, dir.path());
    ASSERT_NE(serve.Port(), 0) << serve.Err();
    // Three blocks fit.
    test::SmallDisk disk(3 * kBlock);
    if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
    const fs::path out = disk / "rec.KSR";
    const CommandResult r = RunCommand(disk.CommandPrefix() + "env KESTREL_PASSWORD=open " + Cli() +
                                       " record --host 127.0.0.1 --port " + std::to_string(serve.Port()) + " --out " +
                                       ShellQuote(out.string()) + " --seconds 30");
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.err.rfind("kestrel: record: cannot write " + out.string() + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(SaysDiskFull(r.err)) << r.err;
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 3 * kBlock);
    EXPECT_NE(r.out.find("\"bytes\": " + std::to_string(3 * kBlock) + "}"), std::string::npos) << r.out;
    EXPECT_GE(CheckRecording(out, 2), 1);  // CH2, the channel served
}

TEST(FullDisk, AClipThatDoesNotFitIsRemovedAndTheFilesBeforeItStay) {
    const auto& source = test::SynthesisedRecording("BIG.KSR", "--channels 4 --seconds 6");
    ASSERT_GT(fs::file_size(source), 16 * kBlock);
    test::SmallDisk disk(16 * kBlock);
    if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
    // A first clip of four blocks fits.
    const fs::path first = disk / "first.KSR";
    CommandResult r = RunCommand(disk.CommandPrefix() + Cli() + " clip " + ShellQuote(source) +
                                 " --from 0 --to 16000 " + ShellQuote(first.string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto firstBytes = test::ReadFileBytes(first);
    ASSERT_EQ(firstBytes.size(), 4 * kBlock);

    const fs::path whole = disk / "whole.KSR";
    r = RunCommand(disk.CommandPrefix() + Cli() + " clip " + ShellQuote(source) + " --from 0 --to " +
                   std::to_string(fs::file_size(source)) + " " + ShellQuote(whole.string()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("kestrel: clip: cannot write the clip " + whole.string() + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(SaysDiskFull(r.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(whole)) << "a clip cut short is no clip";
    EXPECT_EQ(test::ReadFileBytes(first), firstBytes);
    EXPECT_GE(CheckRecording(first, 1), 1);
}

// A display recording larger than the disk: with room for no whole frame the
// file is removed; otherwise it keeps the whole frames and reads back cleanly.
TEST(FullDisk, DisplayRecordingKeepsOnlyWholeFrames) {
    if (RunCommand("ffprobe -version").exitStatus != 0) GTEST_SKIP() << "ffprobe not installed";
    const auto& source = test::SynthesisedRecording("TWO.KSR", "--channels 2 --seconds 2");
    constexpr std::size_t kFrame = 640 * 448 * 3;
    for (const std::size_t size : {kFrame / 2, 3 * kFrame + kFrame / 2}) {
        SCOPED_TRACE(size);
        test::SmallDisk disk(size);
        if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
        const fs::path avi = disk / "shown.avi";
        const CommandResult r = RunCommand(disk.CommandPrefix() + Cli() + " play " + ShellQuote(source) +
                                           " --no-audio --record-avi " + ShellQuote(avi.string()));
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_NE(r.err.find("recording into " + avi.string() + " failed: "), std::string::npos) << r.err;
        EXPECT_TRUE(SaysDiskFull(r.err)) << r.err;
        if (size < kFrame) {
            EXPECT_FALSE(fs::exists(avi)) << "a file without a whole frame is removed";
            continue;
        }
        ASSERT_TRUE(fs::exists(avi));
        const CommandResult probe = RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                               "stream=nb_read_frames -of csv=p=0 " + ShellQuote(avi.string()));
        EXPECT_EQ(probe.exitStatus, 0);
        EXPECT_EQ(probe.err, "") << "only whole chunks are kept";
        const int frames = std::atoi(probe.out.c_str());
        EXPECT_GE(frames, 1) << probe.out;
        EXPECT_LE(frames, 3) << probe.out;
    }
}

}  // namespace
}  // namespace kestrel
