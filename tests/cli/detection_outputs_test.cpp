// The format index the commands read a recording with when none is given, and
// their outputs: standard output for frames and clip, export's names, bitmap
// folders, synth's frame-rate note, record's name and connection messages.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/types.h"
#include "recording/block_builder.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// Makes recordings with the synth command, or with the block builder where synth cannot give the
// wanted damage, and runs the other commands on them through a shell. The first group checks which
// format index is detected, reported and warned about; the others check where output goes, what it
// is named and when a command refuses to write. Each test works in a temporary folder of its own,
// and several depend on the files left by their earlier steps. The record tests use no device:
// they reach only names that do not resolve and a local port that refuses.
std::string Cli() { return ShellQuote(test::KestrelCli()); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Synth(const TempDir& dir, const std::string& name, const std::string& options) {
    const std::string path = (dir / name).string();
    // The options go to the shell unquoted, so that one string can hold several of them. The path
    // is returned unquoted, ready for comparison with messages; callers quote it again for a
    // command line.
    const auto r = RunCommand(Cli() + " synth " + ShellQuote(path) + " " + options);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so works only
    // in a void function.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return path;
}

// A recording of every format index is read without --format-index: info names
// the index it detected, and frames and play find pictures with it. 3 and 4 read
// exactly as 1 and are reported as 1.
TEST(FormatDetectionCommands, EveryFormatIndexIsDetected) {
    TempDir dir;
    for (int index = 0; index < 7; ++index) {
        SCOPED_TRACE("format index " + std::to_string(index));
        // Index KS_LARK is tried with one channel, the others with two. The checks below look at
        // CH1 alone, so they hold for both.
        const std::string channels = index == KS_LARK ? "1" : "2";
        const std::string rec = Synth(dir, "rec" + std::to_string(index) + ".KSR",
                                      "--seconds 1 --channels " + channels + " --format-index " + std::to_string(index));
        // What info must report: recordings made with KS_DOVE or KS_DOVE2 show 1, the others their
        // own number, such as 5 for 5.
        const int shown = index == KS_DOVE || index == KS_DOVE2 ? 1 : index;
        auto r = RunCommand(Cli() + " info " + ShellQuote(rec));
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(Has(r.out, "format index  " + std::to_string(shown) + " (detected)")) << r.out;
        // Detection that succeeds is silent; a warning here would mean that the index was
        // doubtful.
        EXPECT_EQ(r.err, "");
        r = RunCommand(Cli() + " info --json " + ShellQuote(rec));
        // The match runs across the line break, so the two fields must stay next to each other, in
        // this order and with this indentation.
        EXPECT_TRUE(Has(r.out, "\"format_index\": " + std::to_string(shown) + ",\n  \"format_detected\": true"))
            << r.out;
        // One second at synth's usual 15 pictures a second gives 15 frames; frames must then
        // decode the same number from CH1.
        EXPECT_TRUE(Has(r.out, "\"channel\": 1, \"video_frames\": 15")) << r.out;

        r = RunCommand(Cli() + " frames " + ShellQuote(rec) + " --channel 1 --yuv " + ShellQuote((dir / "f.yuv").string()));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "frames: 15 pictures of CH1")) << r.err;
        EXPECT_FALSE(Has(r.err, "does not fit")) << r.err;
    }
    // The engine plays with the detected index too (a calendar recording shows nothing under 6).
    const auto r = RunCommand(Cli() + " play " + ShellQuote((dir / "rec0.KSR").string()) + " --no-audio --seconds 3");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\"presented\": {\"1\": ")) << r.out;
}

TEST(FormatDetectionCommands, GivenIndexWinsAndIsWarnedAboutWhenItDoesNotFit) {
    TempDir dir;
    const std::string rook = Synth(dir, "rook.KSR", "--seconds 2");
    const std::string dove = Synth(dir, "dove.KSR", "--seconds 2 --format-index 3");
    struct Case {
        std::string path;
        int given;
        std::string warning;  // empty: none
    };
    // The dove recording was made with index 3, yet its warning says it fits 1, because detection
    // reports 3 as 1. Standard error is compared whole, so the cases with an empty warning also
    // prove that nothing else is printed.
    const Case cases[] = {
        {rook, 6, ""},
        {dove, 4, ""},  // reads exactly as 3
        {rook, 3, "kestrel: info: --format-index 3 does not fit " + rook +
                      ": its times jump by months or years from frame to frame; it fits format index 6\n"},
        {rook, 0, "kestrel: info: --format-index 0 does not fit " + rook + ": every block damaged; it fits format index 6\n"},
        {dove, 6, "kestrel: info: --format-index 6 does not fit " + dove +
                      ": its times jump by months or years from frame to frame; it fits format index 1\n"},
        {rook, 2, "kestrel: info: --format-index 2 does not fit " + rook + ": no frame parses; it fits format index 6\n"},
    };
    for (const Case& c : cases) {
        const auto r = RunCommand(Cli() + " info " + ShellQuote(c.path) + " --format-index " + std::to_string(c.given));
        // A misfit is a warning and no failure: the command still reads with the given index and
        // exits 0.
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, c.warning) << c.path << " " << c.given;
        // A given index is shown as typed. 4 stays 4 here, although detection would report the
        // same recording as 1.
        EXPECT_TRUE(Has(r.out, "format index  " + std::to_string(c.given) + " (given)")) << r.out;
    }
    // The other commands warn alike.
    const auto r = RunCommand(Cli() + " frames " + ShellQuote(rook) + " --format-index 3 --channel 1 --max 1 --yuv " +
                              ShellQuote((dir / "x.yuv").string()));
    EXPECT_TRUE(Has(r.err, "kestrel: frames: --format-index 3 does not fit")) << r.err;
}

TEST(FormatDetectionCommands, ARecordingThatFitsNoIndexSaysSo) {
    TempDir dir;
    // Valid blocks whose payload holds no frame of any layout.
    test::RecordingBuilder rb(test::TimestampHeader(1700000000, 0x0001, 1, KS_ROOK));
    // Enough filler for the payload of three whole blocks, so the headers are valid but there is
    // no frame to tell the layouts apart.
    rb.Append(test::Filler(3 * kBlockPayloadSize, 7));
    const auto path = dir / "noframes.KSR";
    test::WriteFileBytes(path, rb.Finish());
    const auto r = RunCommand(Cli() + " info " + ShellQuote(path.string()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // With no index that fits, 6 is the fallback and the command still succeeds; only this line
    // and "fits no index" in the output tell.
    EXPECT_EQ(r.err, "kestrel: info: " + path.string() +
                         " fits no format index (under 6: no frame parses); reading it as format index 6\n");
    EXPECT_TRUE(Has(r.out, "format index  6 (fits no index)")) << r.out;
}

// `--yuv -` feeds a pipe: ffmpeg reads the same pictures from it as from a file.
TEST(OutputCommands, FramesToStandardOutputFeedsFfmpeg) {
    if (RunCommand("ffmpeg -version").exitStatus != 0) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    const std::string rec = Synth(dir, "rec.KSR", "--seconds 2");
    const std::string file = (dir / "ch2.yuv").string();
    ASSERT_EQ(RunCommand(Cli() + " frames " + ShellQuote(rec) + " --channel 2 --yuv " + ShellQuote(file)).exitStatus, 0);
    // Raw video has no header, so the size and pixel format must be given and must match the
    // recording's pictures. ffmpeg cuts the stream into pieces of 640 * 224 * 3 / 2 = 215040
    // bytes; stray text on standard output would shift every later picture.
    const std::string ffmpeg = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 640x224 -i ";
    const auto fromFile = RunCommand(ffmpeg + ShellQuote(file) + " -f framemd5 -");
    // Without pipefail the status would be ffmpeg's alone and a failure of the frames command
    // would go unseen. It is an option of bash, hence not plain sh.
    const auto fromPipe = RunCommand("bash -o pipefail -c " + ShellQuote(Cli() + " frames " + ShellQuote(rec) +
                                                                        " --channel 2 --yuv - 2>/dev/null | " + ffmpeg +
                                                                        "- -f framemd5 -"));
    ASSERT_EQ(fromPipe.exitStatus, 0) << fromPipe.err;
    EXPECT_EQ(fromPipe.out, fromFile.out);
    int frames = 0;
    // Each picture is a line that starts with stream number 0 and a comma, while header lines
    // start with "#". Stepping on by one keeps the search from finding the same line again.
    for (std::size_t at = 0; (at = fromPipe.out.find("\n0,", at)) != std::string::npos; ++at) ++frames;
    EXPECT_EQ(frames, 30);
    // Two seconds at 15 pictures a second make 30 pictures, 6451200 bytes in all.
    EXPECT_EQ(std::filesystem::file_size(file), 30u * 640 * 224 * 3 / 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "-"));
}

TEST(OutputCommands, ClipToStandardOutput) {
    TempDir dir;
    const std::string rec = Synth(dir, "rec.KSR", "--seconds 1");
    const std::string file = (dir / "clip.KSR").string();
    ASSERT_EQ(RunCommand(Cli() + " clip " + ShellQuote(rec) + " --from 5000 --to 20000 " + ShellQuote(file)).exitStatus, 0);
    // cat makes standard output a pipe instead of a file. The exit status is then that of cat, so
    // the message and the bytes below are what prove the clip.
    const auto piped = RunCommand(Cli() + " clip " + ShellQuote(rec) + " --from 5000 --to 20000 - | cat > " +
                                  ShellQuote((dir / "piped.KSR").string()));
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    // Clips are cut in whole blocks counted from 0: byte 5000 lies in block 1 and byte 20000 in
    // block 4, which makes four blocks or 16384 bytes. The note goes to standard error, out of the
    // data's way.
    EXPECT_EQ(piped.err, "standard output: blocks 1 to 4 (16384 bytes)\n");
    EXPECT_EQ(test::ReadFileBytes(dir / "piped.KSR"), test::ReadFileBytes(file));
    // Appending the clip to the recording itself would read what it writes.
    const auto before = test::ReadFileBytes(rec);
    const auto own = RunCommand(Cli() + " clip " + ShellQuote(rec) + " --from 0 --to 5000 - >> " + ShellQuote(rec));
    EXPECT_EQ(own.exitStatus, 1);
    EXPECT_TRUE(Has(own.err, "kestrel: clip: cannot write the clip to standard output")) << own.err;
    // The refusal has to come before the first byte is written, since appended data would already
    // have changed the recording.
    EXPECT_EQ(test::ReadFileBytes(rec), before);
}

TEST(OutputCommands, ExportNamesEveryChannelAndRefusesItsInput) {
    TempDir dir;
    const std::string rec = Synth(dir, "rec.KSR", "--seconds 1 --channels 6 --no-audio");
    // A bare base name gets .avi; without --channels every channel with frames is exported.
    auto r = RunCommand(Cli() + " export " + ShellQuote(rec) + " " + ShellQuote((dir / "out.d" / "cap").string()) +
                        " 2>&1");
    EXPECT_EQ(r.exitStatus, 1);  // the folder does not exist
    std::filesystem::create_directory(dir / "out.d");
    r = RunCommand(Cli() + " export " + ShellQuote(rec) + " " + ShellQuote((dir / "out.d" / "cap").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::string expected;
    // The channel goes between the base name and the extension, and the files are listed one to a
    // line in channel order, which the exact comparison below requires.
    for (int ch = 1; ch <= 6; ++ch) expected += (dir / "out.d" / ("cap-CH" + std::to_string(ch) + ".avi")).string() + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(Has(r.err, "no video frames")) << r.err;
    // A listed channel without frames is told.
    r = RunCommand(Cli() + " export " + ShellQuote(rec) + " " + ShellQuote((dir / "out.d" / "two.AVI").string()) +
                   " --channels 2,9");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // An extension that is given is kept as written, capitals included. Channel 9 yields only a
    // note and status 0, because channel 2 could still be exported.
    EXPECT_EQ(r.out, (dir / "out.d" / "two-CH2.AVI").string() + "\n");
    EXPECT_TRUE(Has(r.err, "channel 9 has no video frames")) << r.err;

    // An output name that is the recording itself (here through a second name).
    std::filesystem::create_hard_link(rec, dir / "take-CH1.AVI");
    // A hard link is a second name for the same file, so comparing path names would not show that
    // writing take-CH1.AVI overwrites the input.
    const auto before = test::ReadFileBytes(rec);
    r = RunCommand(Cli() + " export " + ShellQuote(rec) + " " + ShellQuote((dir / "take.AVI").string()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: export: cannot write " + (dir / "take-CH1.AVI").string() +
                         ": it is the recording being exported\n");
    EXPECT_EQ(test::ReadFileBytes(rec), before);
    // The refusal holds for the whole export: CH2, whose name clashes with nothing, is not written
    // either.
    EXPECT_FALSE(std::filesystem::exists(dir / "take-CH2.AVI"));
}

TEST(OutputCommands, BitmapFolderOfAnotherChannelNeedsForce) {
    TempDir dir;
    const std::string rec = Synth(dir, "rec.KSR", "--seconds 1 --channels 2");
    const std::string bmp = (dir / "pictures").string();
    // Every call writes to the same folder, so the order of the calls below matters: each one
    // meets the pictures that the last successful one left.
    const auto frames = [&](const std::string& args) {
        return RunCommand(Cli() + " frames " + ShellQuote(rec) + " --max 2 --bmp " + ShellQuote(bmp) + " " + args);
    };
    ASSERT_EQ(frames("--channel 1").exitStatus, 0);
    EXPECT_EQ(frames("--channel 1").exitStatus, 0) << "the same channel again";
    auto r = frames("--channel 2");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: frames: " + bmp +
                         " already holds pictures of CH1 (frame-000001.bmp): give another folder, or --force to write "
                         "over them\n");
    // Read after the refusal and before --force, so it is still CH1's first picture; the
    // comparison after the forced run proves that it was replaced.
    const auto first = test::ReadFileBytes(dir / "pictures" / "frame-000001.bmp");
    r = frames("--channel 2 --force");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(test::ReadFileBytes(dir / "pictures" / "frame-000001.bmp"), first);
    // Now CH2's: CH1 is refused in turn; so is a folder with bitmaps of that name from elsewhere.
    EXPECT_EQ(frames("--channel 1").exitStatus, 1);
    const std::string other = (dir / "other").string();
    std::filesystem::create_directory(other);
    // With --max 1 the command would write only frame-000001.bmp, so number 7 would not be
    // overwritten. The folder is refused all the same, as any bitmap named like this counts; 60
    // zero bytes carry nothing that names a channel.
    test::WriteFileBytes(dir / "other" / "frame-000007.bmp", std::vector<std::uint8_t>(60, 0));
    r = RunCommand(Cli() + " frames " + ShellQuote(rec) + " --channel 1 --max 1 --bmp " + ShellQuote(other));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(Has(r.err, "already holds pictures of another program (frame-000007.bmp)")) << r.err;
}

TEST(OutputCommands, SynthTellsWhenThePacingChangesTheFrameRate) {
    TempDir dir;
    const auto path = ShellQuote((dir / "s.KSR").string());
    // The default rate can be kept exactly, so there is nothing to tell.
    auto r = RunCommand(Cli() + " synth " + path + " --seconds 0.2");
    EXPECT_EQ(r.err, "");
    r = RunCommand(Cli() + " synth " + path + " --seconds 0.2 --fps 20");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "kestrel: synth: 15 pictures a second per channel, not 20: the channels take turns, each picture "
                     "lasting a whole number of 16.7 ms frame intervals\n");
    r = RunCommand(Cli() + " synth " + path + " --seconds 0.2 --channels 16");
    // There are 60 intervals of 16.7 ms in a second. Sixteen channels taking turns at one interval
    // each come round 60 / 16 = 3.75 times a second.
    EXPECT_TRUE(Has(r.err, "3.75 pictures a second per channel, not 15")) << r.err;
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind() pick a free one. listen() is not called, so a
    // connection to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname() reads the size as the room it has and fills in the address with the port that
    // was picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(RecordCommand, NamesAttemptsAndSeconds) {
    TempDir dir;
    const std::string out = ShellQuote((dir / "r.KSR").string());
    // Names under .invalid are reserved and never resolve, so this fails in the same way on any
    // network.
    auto r = RunCommand(Cli() + " record --host no-such-dvr.invalid --out " + out + " --seconds 1");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(r.err.rfind("kestrel: record: cannot resolve no-such-dvr.invalid", 0) == 0) << r.err;
    r = RunCommand(Cli() + " record --ddns no-such-ddns.invalid:1800 --name x --out " + out + " --seconds 1");
    EXPECT_TRUE(r.err.rfind("kestrel: record: cannot resolve no-such-ddns.invalid", 0) == 0) << r.err;
    // Neither failed attempt may leave an empty recording behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "r.KSR"));
    r = RunCommand(Cli() + " record --host 127.0.0.1 --out " + out + " --seconds 0");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(Has(r.err, "--seconds")) << r.err;

    // Failed attempts are told on a terminal only.
    const std::string port = std::to_string(ClosedPort());
    // 1.5 seconds leave time for a second attempt after the 0.4 s wait that the first message
    // announces.
    const std::string record = Cli() + " record --host 127.0.0.1 --port " + port + " --out " + out + " --seconds 1.5";
    // Standard error is captured here and is no terminal, so the attempts go untold and only the
    // final reason is printed.
    r = RunCommand(record);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: record: Connection refused\n");
    if (RunCommand("script --version").exitStatus != 0) GTEST_SKIP() << "no script(1) for a pseudo-terminal";
    // script runs the command on a pseudo-terminal, where standard output and standard error come
    // out as one stream. The messages are therefore looked for in r.out; /dev/null takes the log
    // that script would otherwise write to a file.
    r = RunCommand("script -qec " + ShellQuote(record) + " /dev/null");
    EXPECT_TRUE(Has(r.out, "kestrel: record: cannot connect to 127.0.0.1:" + port +
                               ": Connection refused (attempt 1); next try in 0.4 s"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "(attempt 2)")) << r.out;
}

}  // namespace
}  // namespace kestrel
