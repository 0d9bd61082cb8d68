// --start / --end / --duration against the block times of a generated
// recording: the frames, blocks and pictures chosen are exactly those of the
// blocks dated between the two times.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "export/avi_file.h"
#include "recording/block_builder.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ShellQuote;

constexpr std::uint32_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Seconds after kT0 of groups of blocks; each group holds one key frame of
// CH1 (and, every other group, one of CH2), with gaps of 7 s and of 18 s.
const std::vector<int> kOffsets = {0, 1, 2, 3, 10, 11, 12, 30, 31, 32};
constexpr std::size_t kPictureBytes = 640 * 224 * 3 / 2;

test::CommandResult Kestrel(const std::string& args) {
    return test::RunCommand("TZ=UTC SDL_AUDIODRIVER=dummy " + ShellQuote(test::KestrelCli()) + " " + args);
}

class TimeOptions : public ::testing::Test {
protected:
    void SetUp() override {
        test::RecordingBuilder rb(test::TimestampHeader(kT0, 0x0003, 0, KS_ROOK));
        for (std::size_t i = 0; i < kOffsets.size(); ++i) {
            rb.SetHeader(test::TimestampHeader(kT0 + kOffsets[i], 0x0003, 0, KS_ROOK));
            rb.Append(test::KeyVideoFrame(0x30));
            if (i % 2 == 0) rb.Append(test::KeyVideoFrame(0x31));
            rb.PadBlock();
        }
        rb.SetHeader(test::TimestampHeader(kT0 + kOffsets.back(), 0x0003, 0, KS_ROOK));
        rb.Append({0, 0, 1, 0xF8});  // ends the last frame
        bytes = rb.Finish();
        test::WriteFileBytes(rec, bytes);
    }
    // Groups dated in [from, to) seconds after kT0.
    static int BlocksBetween(int from, int to) {
        int n = 0;
        for (int t : kOffsets) n += (t >= from && t < to) ? 1 : 0;
        return n;
    }
    test::TempDir dir;
    const fs::path rec = dir / "rec.KSR";
    Bytes bytes;
};

TEST_F(TimeOptions, FramesBetweenTheTimesAreExactlyThoseOfTheirBlocks) {
    struct Case {
        std::string options;
        int from, to;  // the expected window, seconds after kT0
    } cases[] = {
        {"", 0, 1000},
        {"--start +2", 2, 1000},
        {"--start +2 --end +11", 2, 11},
        {"--start +0:02 --end +0:11", 2, 11},
        {"--start 22:13:30 --duration 2", 10, 12},
        {"--start 22:13:30 --duration 2s", 10, 12},
        {"--start '2023-11-14 22:13:21' --end '2023-11-14 22:13:50'", 1, 30},
        {"--start 2023-11-14T22:13:31", 11, 1000},
        {"--end +1:00", 0, 60},
        {"--end +1m", 0, 60},
        {"--start +3 --end +4", 3, 4},
        {"--start +12 --duration 1h", 12, 1000},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "out.yuv";
        fs::remove(out);
        const auto r = Kestrel("frames " + ShellQuote(rec.string()) + " --channel 1 --yuv " + ShellQuote(out.string()) +
                               " " + c.options);
        ASSERT_EQ(r.exitStatus, 0) << c.options << "\n" << r.err;
        const int expected = BlocksBetween(c.from, c.to);
        EXPECT_EQ(fs::file_size(out), expected * kPictureBytes) << c.options;
        EXPECT_NE(r.err.find("frames: " + std::to_string(expected) + " pictures of CH1"), std::string::npos)
            << c.options << "\n" << r.err;
    }
    // A window between two blocks holds nothing: a failure, and no file.
    fs::remove(dir / "out.yuv");
    const auto none = Kestrel("frames " + ShellQuote(rec.string()) + " --channel 1 --yuv " +
                              ShellQuote((dir / "out.yuv").string()) + " --start +4 --end +10");
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find("no block between 2023-11-14 22:13:24 and 2023-11-14 22:13:30"), std::string::npos)
        << none.err;
    EXPECT_FALSE(fs::exists(dir / "out.yuv"));
}

TEST_F(TimeOptions, ClipCopiesTheBlocksOfTheWindow) {
    // A key frame fills more than one block: the blocks' own dates decide.
    std::vector<int> dated;
    for (std::size_t at = 0; at + 4096 <= bytes.size(); at += 4096) {
        const std::uint32_t seconds = std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                                      std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        dated.push_back(int(seconds - kT0));
    }
    const struct {
        std::string options;
        int from, to;
    } cases[] = {
        {"--start +10 --end +13", 10, 13},
        {"--start 22:13:22 --duration 9", 2, 11},
        {"--start +31", 31, 1000},
        {"--end +1", 0, 1},
    };
    for (const auto& c : cases) {
        std::size_t first = dated.size(), last = 0;
        for (std::size_t i = 0; i < dated.size(); ++i) {
            if (dated[i] < c.from || dated[i] >= c.to) continue;
            first = std::min(first, i);
            last = i;
        }
        ASSERT_LT(first, dated.size()) << c.options;
        const fs::path out = dir / "clip.KSR";
        const auto r = Kestrel("clip " + ShellQuote(rec.string()) + " " + c.options + " " + ShellQuote(out.string()));
        ASSERT_EQ(r.exitStatus, 0) << c.options << "\n" << r.err;
        const Bytes expected(bytes.begin() + long(first * 4096), bytes.begin() + long((last + 1) * 4096));
        EXPECT_EQ(test::ReadFileBytes(out), expected) << c.options;
    }
}

TEST_F(TimeOptions, ExportAndPlayTakeTheWindow) {
    const fs::path out = dir / "part.avi";
    const auto r = Kestrel("export " + ShellQuote(rec.string()) + " " + ShellQuote(out.string()) +
                           " --channels 1,2 --start +10 --end +13");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(InspectAvi((dir / "part-CH1.avi").string()).videoFrames, BlocksBetween(10, 13));
    // CH2 has frames in every other group of blocks: those dated 10 and 12 in the window.
    EXPECT_EQ(InspectAvi((dir / "part-CH2.avi").string()).videoFrames, 2);
    const auto whole = Kestrel("export " + ShellQuote(rec.string()) + " " + ShellQuote((dir / "all.avi").string()) +
                               " --channels 1");
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    EXPECT_EQ(InspectAvi((dir / "all-CH1.avi").string()).videoFrames, long(kOffsets.size()));

    // Play stops once the reading has passed the window; pictures are counted as the window shows them.
    const auto played = Kestrel("play " + ShellQuote(rec.string()) + " --no-audio --start +10 --end +13");
    ASSERT_EQ(played.exitStatus, 0) << played.err;
    const std::size_t at = played.out.find("\"1\": ");
    ASSERT_NE(at, std::string::npos) << played.out;
    const int shown = std::stoi(played.out.substr(at + 5));
    // The three frames of the window; the one after it may be shown before the play is stopped.
    EXPECT_GE(shown, 3) << played.out;
    EXPECT_LE(shown, 4) << played.out;
    EXPECT_EQ(Kestrel("play " + ShellQuote(rec.string()) + " --reverse --start +10").exitStatus, 2);
}

TEST_F(TimeOptions, InfoShowsTheDurationRatesAndGaps) {
    const auto r = Kestrel("info " + ShellQuote(rec.string()) + " --json");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\"duration_s\": 32,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"gaps\": [\n"
                         "    {\"from\": \"2023-11-14 22:13:23\", \"to\": \"2023-11-14 22:13:30\", \"seconds\": 7},\n"
                         "    {\"from\": \"2023-11-14 22:13:32\", \"to\": \"2023-11-14 22:13:50\", \"seconds\": 18}\n"
                         "  ]"),
              std::string::npos)
        << r.out;
    // 15 frames at pacing 0 take 15 intervals of 16666 us: CH1 has 10 of them, CH2 5.
    EXPECT_NE(r.out.find("\"frame_rate\": {\"1\": 40, \"2\": 20},"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"audio_format\": null,"), std::string::npos) << r.out;
    const auto text = Kestrel("info " + ShellQuote(rec.string()));
    EXPECT_NE(text.out.find("  duration      0:32\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  gap           2023-11-14 22:13:32 .. 2023-11-14 22:13:50 (0:18 without blocks)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("40 frames/s"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  size          104.0 KiB (106496 bytes)"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace kestrel
