/*
 * Runs `kestrel info` on recordings put together block by block, and compares its JSON, summary,
 * errors and exit status with what went into them. A test writes its file into a temporary folder,
 * hands the quoted path to InfoOut and checks the captured result. The expected numbers follow
 * from the frames, headers and filler sizes appended, so changing a recording means working them
 * out again. The readable inputs cover two kinds of block header and a byte-swapped disk image;
 * other tests cover inputs that must fail, and the help.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "recording/block_builder.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// The command built with this tree (the test binaries carry its path).
std::string Cli() {
    return test::ShellQuote(test::KestrelCli());
}

using test::Bytes;

// args is pasted in as shell text, so paths need ShellQuote, and one string can carry no argument
// or several, as BadInputFailsWithOneLine does with "" and "a b".
test::CommandResult InfoOut(const std::string& args) {
    return test::RunCommand("TZ=UTC " + Cli() + " info " + args);
}

// Two pieces of footage 75 seconds apart with a damaged block between them. What is rejected or
// dropped must not show in the counts: CH1 keeps one key and two delta frames, 3 in all.
TEST(InfoCommand, JsonOfATimestampRecording) {
    test::TempDir dir;
    const std::uint32_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC
    test::RecordingBuilder rb(test::TimestampHeader(t0, 0x0005, 2, KS_ROOK));
    rb.Append(test::KeyVideoFrame(0x30))                       // CH1 key, 640x224
        .Append(test::DeltaVideoFrame(0x30))
        .Append(test::AudioFrame(1, test::Filler(100, 1)))     // audio CH2
        .Append(test::DeltaVideoFrame(0x30))
        .Append(test::VideoFrame(0xF9, 0xF0, 60, 2))           // quantiser scale 15: rejected
        .Append({0, 0, 1, 0xF8})                               // dropped by the damaged block below
        .PadBlock();
    Bytes damaged(kBlockSize, 0x5A);
    rb.Raw(damaged);
    rb.SetHeader(test::TimestampHeader(t0 + 75, 0x0005, 2, KS_ROOK));
    rb.Append(test::KeyVideoFrame(0x32, 17))                   // CH3 key, 640x272
        .Append(test::DeltaVideoFrame(0x32, 17))
        .Append(test::AudioFrame(1, test::Filler(50, 2)))
        .Append({0, 0, 1, 0xF8});
    Bytes rec = rb.Finish();
    // 100 bytes past a whole number of blocks still count as a block, so the expected total is
    // size / 4096 + 1; they do not count as damaged.
    rec.resize(rec.size() + 100, 0);  // a short last block
    const auto path = dir / "rec.KSR";
    test::WriteFileBytes(path, rec);

    const auto r = InfoOut(test::ShellQuote(path.string()) + " --json --decode");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Compared whole, so the order of the fields and the spacing are pinned as well. Heights come
    // in rows of 16 lines: the 17 given for CH3 makes 272, and CH1's 224 is 14 rows. The audio
    // adds up to 100 + 50 = 150 bytes in 2 units, and the frame rates are 3 / 0.225 = 13.33 and 2
    // / 0.225 = 8.89.
    const std::string expected = "{\n"
                                 "  \"path\": \"" + path.string() + "\",\n"
                                 "  \"size\": " + std::to_string(rec.size()) + ",\n"
                                 "  \"blocks\": " + std::to_string(rec.size() / 4096 + 1) + ",\n"
                                 "  \"damaged_blocks\": 1,\n"
                                 "  \"format_index\": 6,\n"
                                 "  \"format_detected\": true,\n"
                                 "  \"channels\": [\n"
                                 "    {\"channel\": 1, \"video_frames\": 3, \"key_frames\": 1, \"width\": 640, "
                                 "\"height\": 224, \"decoded_frames\": 3},\n"
                                 "    {\"channel\": 3, \"video_frames\": 2, \"key_frames\": 1, \"width\": 640, "
                                 "\"height\": 272, \"decoded_frames\": 2}\n"
                                 "  ],\n"
                                 "  \"ignored_channels\": [],\n"
                                 "  \"audio\": [\n"
                                 "    {\"channel\": 2, \"units\": 2, \"bytes\": 150}\n"
                                 "  ],\n"
                                 "  \"first_time\": \"2023-11-14 22:13:20\",\n"
                                 "  \"last_time\": \"2023-11-14 22:14:35\",\n"
                                 "  \"duration_s\": 75,\n"
                                 // Paced at pacing 2 (three frame intervals per frame): 5 frames of
                                 // which 3 of 224 lines (16666 us) and 2 of 272 (12500 us) take 0.225 s.
                                 "  \"frame_rate\": {\"1\": 13.33, \"3\": 8.89},\n"
                                 "  \"audio_format\": \"A-law, 16 kHz, mono\",\n"
                                 "  \"gaps\": [\n"
                                 "    {\"from\": \"2023-11-14 22:13:20\", \"to\": \"2023-11-14 22:14:35\", "
                                 "\"seconds\": 75}\n"
                                 "  ]\n"
                                 "}\n";
    EXPECT_EQ(r.out, expected);

    // The same recording read with the wrong layout finds nothing valid.
    const auto wrong = InfoOut(test::ShellQuote(path.string()) + " --json --format-index 0");
    // With a layout given by hand, finding nothing is an empty report and exit 0. When the layout
    // is left to be detected, a file without a valid block fails with exit 1, as
    // DiskImageIsReadWithTheExchange shows.
    ASSERT_EQ(wrong.exitStatus, 0) << wrong.err;
    EXPECT_NE(wrong.out.find("\"channels\": [],"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("\"first_time\": null"), std::string::npos) << wrong.out;

    // The summary names the same counts.
    const auto text = InfoOut(test::ShellQuote(path.string()));
    ASSERT_EQ(text.exitStatus, 0);
    EXPECT_NE(text.out.find("1 damaged"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("CH3           2 video frames, 1 key, 640x272"), std::string::npos) << text.out;
}

TEST(InfoCommand, CalendarAudioBlocksHaveNoChannel) {
    test::TempDir dir;
    const test::Header head = test::CalendarHeader(2024, 2, 29, 23, 59, 58, 1, 0x03);
    test::RecordingBuilder rb(head);
    // The byte is 0x80 | 0x18 | 0x01 = 0x99: the top bit marks the key frame and the low bits
    // count channels from 0, so 1 is CH2. The delta frame below has the same byte without the top
    // bit, 0x19.
    rb.Append(test::KeyVideoFrame(0x80 | (3 << 3) | 1, 14, 0xF8));  // layout 1: key flag in byte 4, CH2
    // 4088 is a block of 4096 bytes less its 8-byte header, so the audio fills the block, and all
    // of it is counted as one unit.
    rb.Raw(test::Block(test::CalendarHeader(2024, 2, 29, 23, 59, 59, 0, 0, true), test::Filler(4088, 3)));
    rb.Append(test::DeltaVideoFrame((3 << 3) | 1)).Append({0, 0, 1, 0xF8});
    const auto path = dir / "cal.KSR";
    test::WriteFileBytes(path, rb.Finish());

    const auto r = InfoOut(test::ShellQuote(path.string()) + " --json --format-index 0");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("{\"channel\": 2, \"video_frames\": 2, \"key_frames\": 1, \"width\": 640, \"height\": 224}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"channel\": null, \"units\": 1, \"bytes\": 4088}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"first_time\": \"2024-02-29 23:59:58\""), std::string::npos) << r.out;
    // The audio block closing the recording has a valid header and the latest time.
    EXPECT_NE(r.out.find("\"last_time\": \"2024-02-29 23:59:59\""), std::string::npos) << r.out;
}

TEST(InfoCommand, DiskImageIsReadWithTheExchange) {
    test::TempDir dir;
    test::RecordingBuilder rb(test::TimestampHeader(1700000000, 1, 0, KS_ROOK));
    rb.Append(test::KeyVideoFrame(0x35)).Append({0, 0, 1, 0xF8});
    const auto path = dir / "disk.img";
    // The swap is the only difference from an ordinary recording, so --disk has to undo it before
    // the block headers make sense.
    test::WriteFileBytes(path, test::SwapWords(rb.Finish()));

    const auto asDisk = InfoOut(test::ShellQuote(path.string()) + " --json --disk");
    ASSERT_EQ(asDisk.exitStatus, 0) << asDisk.err;
    EXPECT_NE(asDisk.out.find("{\"channel\": 6, \"video_frames\": 1, \"key_frames\": 1"), std::string::npos)
        << asDisk.out;
    // Read as a file it holds no valid block; the other byte order is named.
    const auto asFile = InfoOut(test::ShellQuote(path.string()) + " --json");
    EXPECT_EQ(asFile.exitStatus, 1) << asFile.err;
    EXPECT_TRUE(asFile.out.empty()) << asFile.out;
    EXPECT_NE(asFile.err.find("not a recording (no valid block in 2 blocks); it reads as a raw disk: give --disk"),
              std::string::npos)
        << asFile.err;
}

// The status 2 cases name files this test never makes, since the command line is refused before
// any recording is read. Layout 7 is one past the 6 that JsonOfATimestampRecording detects.
TEST(InfoCommand, BadInputFailsWithOneLine) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "empty.KSR", {});
    struct Case {
        std::string args;
        int status;
        std::string mentions;
    } cases[] = {
        {test::ShellQuote((dir / "missing.KSR").string()), 1, "No such file or directory"},
        {test::ShellQuote(dir.path().string()), 1, "is a directory"},
        {test::ShellQuote((dir / "empty.KSR").string()), 1, "is empty"},
        {"/dev/null", 1, "not a recording file or a disk"},
        {"", 2, "usage:"},
        {"a b", 2, "usage:"},
        {"--frobnicate x", 2, "--frobnicate: unknown option"},
        {"x --format-index 7", 2, "--format-index"},
    };
    for (const Case& c : cases) {
        const auto r = InfoOut(c.args);
        EXPECT_EQ(r.exitStatus, c.status) << c.args;
        EXPECT_TRUE(r.out.empty()) << c.args;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.args << ": " << r.err;
        // Only an input failure is held to a single line; a usage error may print more.
        if (c.status == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        }
    }
}

TEST(InfoCommand, UnreadableFileFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    test::TempDir dir;
    // A full block of content rules out the "is empty" failure, so the missing permission is what
    // gets reported.
    test::WriteFileBytes(dir / "locked.KSR", Bytes(4096, 0));
    ::chmod((dir / "locked.KSR").c_str(), 0);
    const auto r = InfoOut(test::ShellQuote((dir / "locked.KSR").string()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST(InfoCommand, Help) {
    const auto r = InfoOut("--help");
    EXPECT_EQ(r.exitStatus, 0);
    // This is the rule for the block count that the short last block in JsonOfATimestampRecording
    // puts to use.
    EXPECT_NE(r.out.find("size / 4096 rounded up"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
