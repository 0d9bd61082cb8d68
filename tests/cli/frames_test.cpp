// `kestrel frames` on small hand-built recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "decode/colour.h"
#include "decode/decoder_test_bits.h"
#include "recording/header_check.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::BitWriter;
using test::RunCommand;
using test::ShellQuote;

// The command built with this tree (the test target defines its path).
std::string Cli() {
    return test::KestrelCli();
}

constexpr int kW = 640;
constexpr int kH = 224;
constexpr std::size_t kPicture = kW * kH * 3 / 2;

// A key frame of channel ch whose every block holds the DC value dc.
std::vector<std::uint8_t> KeyFrame(int ch, unsigned dc) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < 14; ++r) rows.push_back(test::KeyRowOfDc(r, kW / 16, [dc](int, int) { return dc; }));
    return test::MakeFrame(0xF9, {test::Layout2Header(ch, 3)}, rows);
}

// A delta frame of channel ch that sets macroblock (col, row) to dc. With
// badSegment, that segment carries row 14: the frame parses but fails to decode there.
std::vector<std::uint8_t> DeltaFrame(int ch, int col, unsigned row, unsigned dc, int badSegment = -1) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < 14; ++r) {
        BitWriter w = test::StartSegment(static_cast<int>(r) == badSegment ? 14 : r);
        if (r == row) {
            w.Put(static_cast<unsigned>(col + 1), 6);
            w.Put(0b1111, 4);
            for (int b = 0; b < 6; ++b) test::PutBlock(w, dc);
        }
        w.Put(0, 6);
        rows.push_back(test::FinishSegment(w));
    }
    return test::MakeFrame(0xF8, {test::Layout2Header(ch, 3)}, rows);
}

std::vector<std::uint8_t> Uniform(std::uint8_t v) { return std::vector<std::uint8_t>(kPicture, v); }

void SetMacroblock(std::vector<std::uint8_t>& pic, int col, int row, std::uint8_t v) {
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) pic[static_cast<std::size_t>((16 * row + y) * kW + 16 * col + x)] = v;
    }
    for (int plane = 0; plane < 2; ++plane) {
        const std::size_t base = kW * kH + static_cast<std::size_t>(plane) * (kW * kH / 4);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x)
                pic[base + static_cast<std::size_t>((8 * row + y) * (kW / 2) + 8 * col + x)] = v;
        }
    }
}

// Timestamp blocks of the build's format (big-endian fields) carrying `stream`.
std::vector<std::uint8_t> Recording(std::vector<std::uint8_t> stream) {
    // A start code after the last frame ends it; it begins nothing that is handed out.
    stream.insert(stream.end(), {0, 0, 1, 0xF8});
    std::vector<std::uint8_t> file;
    std::uint32_t time = 1767322800;
    for (std::size_t at = 0; at < stream.size(); at += 4088) {
        std::uint8_t h[8] = {static_cast<std::uint8_t>(time >> 24),
                             static_cast<std::uint8_t>(time >> 16),
                             static_cast<std::uint8_t>(time >> 8),
                             static_cast<std::uint8_t>(time),
                             0,
                             3,
                             0,
                             0};
        h[7] = HeaderCheck(h, 7);
        file.insert(file.end(), h, h + 8);
        const std::size_t n = std::min<std::size_t>(4088, stream.size() - at);
        file.insert(file.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        file.resize(file.size() + (4088 - n), 0xFF);
        ++time;
    }
    return file;
}

void Append(std::vector<std::uint8_t>& s, const std::vector<std::uint8_t>& frame) {
    s.insert(s.end(), frame.begin(), frame.end());
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> pictures) {
    std::vector<std::uint8_t> all;
    for (const auto& p : pictures) Append(all, p);
    return all;
}

class FramesCommand : public testing::Test {
protected:
    void SetUp() override {
        std::vector<std::uint8_t> s;
        Append(s, DeltaFrame(1, 2, 0, 90));      // CH2 before its first key frame: onto a zero picture
        Append(s, KeyFrame(0, 100));             // CH1
        Append(s, {0, 0, 1, 0xFA, 0, 0, 1, 2});  // audio
        Append(s, KeyFrame(1, 50));              // CH2
        Append(s, DeltaFrame(0, 5, 3, 200));     // CH1
        Append(s, DeltaFrame(0, 6, 4, 7, 10));   // CH1, fails to decode in its segment 10
        std::vector<std::uint8_t> q15 = KeyFrame(0, 1);
        q15[4] = test::Layout2Header(0, 15);
        Append(s, q15);                       // CH1, rejected by the parse
        Append(s, DeltaFrame(0, 39, 13, 9));  // CH1
        recording = dir / "rec.ksr";
        test::WriteFileBytes(recording, Recording(s));

        ch1First = Uniform(100);
        ch1Second = ch1First;
        SetMacroblock(ch1Second, 5, 3, 200);
        // The failed frame's row 4 was decoded before its failure and stays.
        ch1Third = ch1Second;
        SetMacroblock(ch1Third, 6, 4, 7);
        SetMacroblock(ch1Third, 39, 13, 9);
    }

    test::CommandResult Run(const std::string& args) { return RunCommand(ShellQuote(Cli()) + " frames " + args); }

    test::TempDir dir;
    std::filesystem::path recording;
    std::vector<std::uint8_t> ch1First, ch1Second, ch1Third;
};

TEST_F(FramesCommand, WritesEachDecodedPictureOfTheChannel) {
    auto r = Run(ShellQuote(recording.string()) + " --channel 1 --yuv " + ShellQuote((dir / "ch1.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The failed frame is not written, but the blocks it decoded before failing stay in the reference.
    EXPECT_EQ(test::ReadFileBytes(dir / "ch1.yuv"), Concat({ch1First, ch1Second, ch1Third}));

    std::vector<std::uint8_t> ch2Delta(kPicture, 0);
    SetMacroblock(ch2Delta, 2, 0, 90);
    r = Run(ShellQuote(recording.string()) + " --channel 2 --yuv " + ShellQuote((dir / "ch2.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "ch2.yuv"), Concat({ch2Delta, Uniform(50)}));

    // No picture of the channel: a failure that names the channels there are, and no empty file.
    r = Run(ShellQuote(recording.string()) + " --channel 3 --yuv " + ShellQuote((dir / "ch3.yuv").string()));
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("no pictures of CH3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("has CH1, CH2"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "ch3.yuv"));

    r = Run(ShellQuote(recording.string()) + " --channel 1 --max 2 --format-index 6 --yuv " +
            ShellQuote((dir / "max.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "max.yuv"), Concat({ch1First, ch1Second}));
}

// Last first, each picture the one forward decoding gives; a channel that begins
// with a delta frame has no exact picture for it, and the summary says so.
TEST_F(FramesCommand, ReverseWritesTheForwardPicturesLastFirst) {
    auto r = Run(ShellQuote(recording.string()) + " --channel 1 --reverse --yuv " +
                 ShellQuote((dir / "ch1.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "ch1.yuv"), Concat({ch1Third, ch1Second, ch1First}));
    EXPECT_NE(r.err.find("frames: 3 pictures of CH1 (640x224), last first, 0 pictures left out"), std::string::npos)
        << r.err;

    r = Run(ShellQuote(recording.string()) + " --channel 2 --reverse --yuv " +
            ShellQuote((dir / "ch2.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "ch2.yuv"), Uniform(50));
    EXPECT_NE(r.err.find("1 pictures left out"), std::string::npos) << r.err;

    // --max counts from the last picture.
    r = Run(ShellQuote(recording.string()) + " --channel 1 --reverse --max 1 --yuv " +
            ShellQuote((dir / "max.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "max.yuv"), ch1Third);

    // Only a channel's delta frame before its key frame: no picture at all, saying why.
    std::vector<std::uint8_t> s;
    Append(s, DeltaFrame(2, 1, 1, 40));
    Append(s, KeyFrame(0, 100));
    test::WriteFileBytes(dir / "delta.ksr", Recording(s));
    r = Run(ShellQuote((dir / "delta.ksr").string()) + " --channel 3 --reverse --yuv " +
            ShellQuote((dir / "ch3.yuv").string()));
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("no pictures of CH3; 1 pictures left out"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "ch3.yuv"));
}

// A key frame that fails to decode leaves the delta frames after it without an
// exact picture until the next key frame; forward decoding shows them over the
// broken picture, reverse leaves them out and counts them.
TEST_F(FramesCommand, ReverseLeavesOutWhatFollowsADamagedKeyFrame) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < 14; ++r) {
        rows.push_back(test::KeyRowOfDc(r == 9 ? 14 : r, kW / 16, [](int, int) { return 30u; }));
    }
    std::vector<std::uint8_t> s;
    Append(s, KeyFrame(0, 100));
    Append(s, DeltaFrame(0, 5, 3, 200));
    Append(s, test::MakeFrame(0xF9, {test::Layout2Header(0, 3)}, rows));  // parses, fails in segment 9
    Append(s, DeltaFrame(0, 6, 4, 7));
    Append(s, DeltaFrame(0, 7, 5, 8));
    Append(s, KeyFrame(0, 120));
    Append(s, DeltaFrame(0, 1, 1, 60));
    const auto damaged = dir / "damaged.ksr";
    test::WriteFileBytes(damaged, Recording(s));

    auto first = Uniform(100);
    auto second = first;
    SetMacroblock(second, 5, 3, 200);
    auto later = Uniform(120);
    auto last = later;
    SetMacroblock(last, 1, 1, 60);
    auto r = Run(ShellQuote(damaged.string()) + " --channel 1 --yuv " + ShellQuote((dir / "fwd.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const auto forward = test::ReadFileBytes(dir / "fwd.yuv");
    ASSERT_EQ(forward.size(), 6 * kPicture);  // two pictures over the broken one
    r = Run(ShellQuote(damaged.string()) + " --channel 1 --reverse --yuv " + ShellQuote((dir / "rev.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "rev.yuv"), Concat({last, later, second, first}));
    EXPECT_NE(r.err.find("frames: 4 pictures of CH1 (640x224), last first, 2 pictures left out"), std::string::npos)
        << r.err;
}

// Synthesized recordings: the reverse output is the forward output with its pictures in the opposite order.
struct ReverseCase {
    const char* name;
    const char* synth;   // options of `kestrel synth`
    const char* frames;  // options of both `kestrel frames` runs
    std::size_t picture;
};

class FramesReverse : public testing::TestWithParam<ReverseCase> {};

TEST_P(FramesReverse, IsTheForwardDecodeLastFirst) {
    const ReverseCase& c = GetParam();
    test::TempDir dir;
    const std::string rec = ShellQuote((dir / "rec.ksr").string());
    auto r = RunCommand(ShellQuote(Cli()) + " synth " + rec + " " + c.synth);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string frames = ShellQuote(Cli()) + " frames " + rec + " " + c.frames;
    r = RunCommand(frames + " --yuv " + ShellQuote((dir / "fwd.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = RunCommand(frames + " --reverse --yuv " + ShellQuote((dir / "rev.yuv").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("last first, 0 pictures left out"), std::string::npos) << r.err;
    const auto forward = test::ReadFileBytes(dir / "fwd.yuv");
    const auto reverse = test::ReadFileBytes(dir / "rev.yuv");
    ASSERT_EQ(reverse.size(), forward.size());
    ASSERT_EQ(forward.size() % c.picture, 0u);
    const std::size_t count = forward.size() / c.picture;
    ASSERT_GT(count, 2u);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(std::equal(forward.begin() + static_cast<long>(i * c.picture),
                               forward.begin() + static_cast<long>((i + 1) * c.picture),
                               reverse.begin() + static_cast<long>((count - 1 - i) * c.picture)))
            << "forward picture " << i << " of " << count;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, FramesReverse,
    testing::Values(ReverseCase{"OneChannel", "--channels 1 --seconds 5", "--channel 1", kPicture},
                    ReverseCase{"FourChannels", "--channels 4 --seconds 5", "--channel 3", kPicture},
                    ReverseCase{"SixteenChannels", "--channels 16 --seconds 4", "--channel 16", kPicture},
                    ReverseCase{"KeyEvery300Frames", "--channels 2 --seconds 24 --key-interval 300 --height 272",
                                "--channel 2", 640 * 272 * 3 / 2},
                    ReverseCase{"Window", "--channels 4 --seconds 12 --no-audio",
                                "--channel 1 --start +3s --end +8s", kPicture}),
    [](const testing::TestParamInfo<ReverseCase>& p) { return std::string(p.param.name); });

// A raw stream has one picture size: a picture of another size (272 lines among
// pictures of 224, as a damaged frame header gives) is left out and counted;
// bitmaps carry their own size and keep it.
TEST_F(FramesCommand, YuvKeepsThePictureSizeOfItsFirstPicture) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned r = 0; r < 17; ++r) rows.push_back(test::KeyRowOfDc(r, kW / 16, [](int, int) { return 60u; }));
    std::vector<std::uint8_t> s;
    Append(s, KeyFrame(0, 100));
    Append(s, test::MakeFrame(0xF9, {test::Layout2Header(0, 3)}, rows));  // 640 x 272
    Append(s, KeyFrame(0, 120));
    const auto mixed = dir / "mixed.ksr";
    test::WriteFileBytes(mixed, Recording(s));
    const auto yuv = dir / "mixed.yuv";
    auto r = Run(ShellQuote(mixed.string()) + " --channel 1 --yuv " + ShellQuote(yuv.string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(yuv), Concat({Uniform(100), Uniform(120)}));
    EXPECT_NE(r.err.find("frames: 2 pictures of CH1 (640x224), 1 pictures of another size left out"),
              std::string::npos)
        << r.err;
    r = Run(ShellQuote(mixed.string()) + " --channel 1 --bmp " + ShellQuote((dir / "mixed").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir / "mixed" / "frame-000002.bmp"), 54u + 640u * 272u * 3u);
    EXPECT_TRUE(std::filesystem::exists(dir / "mixed" / "frame-000003.bmp"));
}

TEST_F(FramesCommand, WritesBitmaps) {
    const auto out = dir / "bmp" / "sub";
    auto r = Run(ShellQuote(recording.string()) + " --channel 1 --bmp " + ShellQuote(out.string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::uint8_t>* expected[] = {&ch1First, &ch1Second, &ch1Third};
    std::vector<std::uint8_t> rgb(kW * kH * 3);
    for (int i = 0; i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06d.bmp", i + 1);
        const auto bytes = test::ReadFileBytes(out / name);
        ASSERT_EQ(bytes.size(), 54u + rgb.size()) << name;
        EXPECT_EQ(bytes[0], 'B');
        EXPECT_EQ(bytes[1], 'M');
        auto le32 = [&](std::size_t at) {
            return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
                   std::uint32_t{bytes[at + 3]} << 24;
        };
        EXPECT_EQ(le32(2), bytes.size());
        EXPECT_EQ(le32(10), 54u);
        EXPECT_EQ(le32(18), 640u);
        EXPECT_EQ(le32(22), 224u);  // positive: bottom-up rows
        EXPECT_EQ(bytes[28], 24);
        ConvertToDib24(rgb.data(), expected[i]->data(), kW, kH);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), bytes.begin() + 54)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(out / "frame-000004.bmp"));
}

TEST_F(FramesCommand, FullDiskLeavesOnlyWholeBitmaps) {
    // Room for one bitmap of 430134 bytes but not two; a file-size limit stands for the disk when
    // mounting is not permitted, and is then set below one bitmap.
    auto disk = std::make_unique<test::SmallDisk>(600000);
    if (!disk->mounted()) disk = std::make_unique<test::SmallDisk>(200000, false);
    if (!disk->ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk->why();
    const auto out = *disk / "bmp";
    const auto r = RunCommand(disk->CommandPrefix() + ShellQuote(Cli()) + " frames " + ShellQuote(recording.string()) +
                              " --channel 1 --bmp " + ShellQuote(out.string()));
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + out.string() + "/"), std::string::npos) << "names the file: " << r.err;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        ++files;
        EXPECT_EQ(entry.file_size(), 54u + kW * kH * 3) << entry.path();
    }
    EXPECT_EQ(files, disk->mounted() ? 1 : 0);
}

TEST_F(FramesCommand, BadInputAndUsage) {
    const std::string yuv = " --yuv " + ShellQuote((dir / "x.yuv").string());
    test::WriteFileBytes(dir / "empty.ksr", {});
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {ShellQuote((dir / "missing.ksr").string()) + " --channel 1" + yuv, 1},
        {ShellQuote(dir.path().string()) + " --channel 1" + yuv, 1},
        {ShellQuote((dir / "empty.ksr").string()) + " --channel 1" + yuv, 1},
        {ShellQuote(recording.string()) + " --channel 1 --yuv " + ShellQuote((dir / "no" / "such" / "x.yuv").string()),
         1},
        {ShellQuote(recording.string()) + yuv, 2},
        {ShellQuote(recording.string()) + " --channel 17" + yuv, 2},
        {ShellQuote(recording.string()) + " --channel 1 --bmp " + ShellQuote(dir.path().string()) + yuv, 2},
        {ShellQuote(recording.string()) + " --channel 1 --max 0" + yuv, 2},
        {"--channel 1" + yuv, 2},
    };
    for (const Case& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.exitStatus, c.status) << c.args << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << c.args;
        if (c.status == 1) {
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x.yuv"));

    auto help = Run("--help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--channel"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
