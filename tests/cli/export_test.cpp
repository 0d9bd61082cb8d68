// End-to-end runs of `kestrel export`, read back with the ffprobe tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "recording/block_builder.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

std::string Cli() {
    return ShellQuote(test::KestrelCli());
}

CommandResult Export(const std::string& arguments) { return RunCommand(Cli() + " export " + arguments); }

// Per stream of a file, as ffprobe reports them: "codec_name,codec_type,width,height,frames"
// (audio: "codec_name,codec_type,sample_rate,frames").
std::vector<std::string> Streams(const fs::path& file) {
    const auto r = RunCommand("ffprobe -v error -count_frames -show_entries "
                              "stream=codec_type,codec_name,width,height,sample_rate,nb_read_frames -of csv=p=0 " +
                              ShellQuote(file.string()));
    std::vector<std::string> lines;
    if (r.exitStatus != 0) return lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class ExportCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        recording_ = (dir_->path() / "rec.KSR").string();
        const auto r = RunCommand(Cli() + " synth " + ShellQuote(recording_) + " --channels 4 --seconds 2");
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        if (RunCommand("ffprobe -version").exitStatus != 0) haveProbe_ = false;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!haveProbe_) GTEST_SKIP() << "ffprobe not installed";
    }
    static TempDir* dir_;
    static std::string recording_;
    static bool haveProbe_;
    TempDir out;
};

TempDir* ExportCommand::dir_ = nullptr;
std::string ExportCommand::recording_;
bool ExportCommand::haveProbe_ = true;

TEST_F(ExportCommand, HelpAndUsageErrors) {
    const auto help = Export("--help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("kestrel export PATH OUT"), std::string::npos);
    EXPECT_NE(help.out.find("uncompressed"), std::string::npos);
    const std::string in = ShellQuote(recording_);
    const std::string o = ShellQuote((out / "x.avi").string());
    for (const std::string& args :
         {in, in + " " + o + " --channels 1,,2", in + " " + o + " --channels 17", in + " " + o + " --codec nope"}) {
        const auto r = Export(args);
        EXPECT_EQ(r.exitStatus, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    }
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ExportCommand, CompressedChannelsWithAudio) {
    const fs::path base = out / "CAPTURE.AVI";
    const auto r = Export(ShellQuote(recording_) + " " + ShellQuote(base.string()) + " --channels 2,3 --codec mjpeg");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string ch2 = (out / "CAPTURE-CH2.AVI").string(), ch3 = (out / "CAPTURE-CH3.AVI").string();
    EXPECT_EQ(r.out, ch2 + "\n" + ch3 + "\n");
    EXPECT_FALSE(fs::exists(out / "CAPTURE-CH1.AVI"));
    EXPECT_FALSE(fs::exists(out / "CAPTURE-CH4.AVI"));
    for (const auto& file : {ch2, ch3}) {
        const auto streams = Streams(file);
        ASSERT_EQ(streams.size(), 2u) << file;
        EXPECT_EQ(streams[0], "mjpeg,video,640,448,30") << file;
        EXPECT_EQ(streams[1].rfind("pcm_alaw,audio,16000,", 0), 0u) << streams[1];
    }
}

TEST_F(ExportCommand, FolderOutputWithoutAudio) {
    const auto r = Export(ShellQuote(recording_) + " " + ShellQuote(out.path().string()) + " --channels 4 --no-audio");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const fs::path file = out / "rec-CH4.AVI";
    EXPECT_EQ(r.out, file.string() + "\n");
    EXPECT_EQ(Streams(file), std::vector<std::string>{"rawvideo,video,640,448,30"});
}

TEST_F(ExportCommand, ChannelsWithoutFrames) {
    const std::string base = ShellQuote((out / "e.avi").string());
    const auto some = Export(ShellQuote(recording_) + " " + base + " --channels 1,7");
    EXPECT_EQ(some.exitStatus, 0) << some.err;
    EXPECT_NE(some.err.find("channel 7 has no video frames"), std::string::npos) << some.err;
    EXPECT_TRUE(fs::exists(out / "e-CH1.avi"));
    EXPECT_FALSE(fs::exists(out / "e-CH7.avi"));

    const auto none = Export(ShellQuote(recording_) + " " + ShellQuote((out / "f.avi").string()) + " --channels 8");
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find("no video frames"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(out / "f-CH8.avi"));
}

// Frames that pass the header parse but none of which decode (damage that looks
// like a channel's frames) give that channel no file: a file without a picture
// is no export of it; with no channel left, the export fails.
TEST_F(ExportCommand, ChannelWhoseFramesNeverDecodeGetsNoFile) {
    // 14 segments of CH2, each naming row 20 of a picture that has 14 rows.
    const auto badRows = [](std::uint8_t code) {
        test::Bytes f = {0x00, 0x00, 0x01, code, 0x31};
        for (int r = 0; r < 14; ++r) f.insert(f.end(), {0x00, 0x00, 0x01, std::uint8_t(20 << 3), 0x00});
        return f;
    };
    test::RecordingBuilder rb(test::TimestampHeader(1700000000, 0x0003, 0, KS_ROOK));
    rb.Append(test::KeyVideoFrame(0x30)).Append(badRows(0xF9)).PadBlock();
    rb.SetHeader(test::TimestampHeader(1700000001, 0x0003, 0, KS_ROOK));
    rb.Append(test::DeltaVideoFrame(0x30)).Append(badRows(0xF8)).Append({0, 0, 1, 0xF8});
    const fs::path both = out / "both.KSR";
    test::WriteFileBytes(both, rb.Finish());
    const auto info = RunCommand(Cli() + " info --json --decode " + ShellQuote(both.string()));
    ASSERT_NE(info.out.find("{\"channel\": 2, \"video_frames\": 2, \"key_frames\": 1, \"width\": 640, \"height\": 224, "
                            "\"decoded_frames\": 0}"),
              std::string::npos)
        << info.out;

    const auto r = Export(ShellQuote(both.string()) + " " + ShellQuote((out / "b.avi").string()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, (out / "b-CH1.avi").string() + "\n");
    EXPECT_NE(r.err.find("channel 2: none of its 2 frames gave a picture; no file for it"), std::string::npos)
        << r.err;
    EXPECT_EQ(Streams(out / "b-CH1.avi"), std::vector<std::string>{"rawvideo,video,640,448,2"});
    EXPECT_FALSE(fs::exists(out / "b-CH2.avi"));

    const auto only = Export(ShellQuote(both.string()) + " " + ShellQuote((out / "c.avi").string()) + " --channels 2");
    EXPECT_EQ(only.exitStatus, 1);
    EXPECT_NE(only.err.find("kestrel: export: " + both.string() + ": no video frame gave a picture"),
              std::string::npos)
        << only.err;
    EXPECT_EQ(only.out, "");
    EXPECT_FALSE(fs::exists(out / "c-CH2.avi"));
}

// A channel's file takes the size of its first frame that decodes: a first frame
// that only looks like one (272 lines, none of its rows decoding) does not give the
// file a size that its pictures of 224 lines then cannot go into.
TEST_F(ExportCommand, FileSizeComesFromTheFirstFrameThatDecodes) {
    test::Bytes bogus = {0x00, 0x00, 0x01, 0xF9, 0x30};
    for (int r = 0; r < 17; ++r) bogus.insert(bogus.end(), {0x00, 0x00, 0x01, std::uint8_t(20 << 3), 0x00});
    test::RecordingBuilder rb(test::TimestampHeader(1700000000, 0x0001, 0, KS_ROOK));
    rb.Append(bogus).Append(test::KeyVideoFrame(0x30)).PadBlock();
    rb.SetHeader(test::TimestampHeader(1700000001, 0x0001, 0, KS_ROOK));
    rb.Append(test::DeltaVideoFrame(0x30)).Append({0, 0, 1, 0xF8});
    const fs::path rec = out / "bogus-first.KSR";
    test::WriteFileBytes(rec, rb.Finish());
    const auto r = Export(ShellQuote(rec.string()) + " " + ShellQuote((out / "s.avi").string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, (out / "s-CH1.avi").string() + "\n");
    EXPECT_EQ(Streams(out / "s-CH1.avi"), std::vector<std::string>{"rawvideo,video,640,448,2"});
}

TEST_F(ExportCommand, UnreadableInputUnwritableFolderAndFullDisk) {
    const auto missing = Export(ShellQuote((out / "none.KSR").string()) + " " + ShellQuote((out / "a.avi").string()));
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;

    const auto folder = Export(ShellQuote(recording_) + " " + ShellQuote((out / "no" / "such" / "a.avi").string()));
    EXPECT_EQ(folder.exitStatus, 1);
    EXPECT_NE(folder.err.find("cannot create"), std::string::npos) << folder.err;

    // A file on a full disk: the export reports it and leaves no crash behind.
    fs::create_symlink("/dev/full", out / "full-CH1.avi");
    const auto full = Export(ShellQuote(recording_) + " " + ShellQuote((out / "full.avi").string()) + " --channels 1");
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
}

TEST_F(ExportCommand, InterruptedExportLeavesValidFilesAndExitsWithTheSignal) {
    const fs::path longer = out / "long.KSR";
    ASSERT_EQ(RunCommand(Cli() + " synth " + ShellQuote(longer.string()) + " --seconds 4").exitStatus, 0);
    struct Case {
        const char* signal;
        int status;
    };
    for (const Case& c : {Case{"INT", 130}, Case{"TERM", 143}}) {
        SCOPED_TRACE(c.signal);
        const std::string base = std::string("c") + c.signal;
        const fs::path first = out / (base + "-CH1.avi");
        // Interrupt once the first file holds a frame (the loop is bounded so a failure cannot hang the test).
        const std::string script = Cli() + " export " + ShellQuote(longer.string()) + " " +
                                   ShellQuote((out / (base + ".avi")).string()) + " & pid=$!; i=0; " +
                                   "while [ $i -lt 1000 ] && { [ ! -f " + ShellQuote(first.string()) + " ] || " +
                                   "[ $(stat -c %s " + ShellQuote(first.string()) + ") -lt 1000000 ]; }; " +
                                   "do sleep 0.01; i=$((i+1)); done; kill -" + c.signal + " $pid; wait $pid";
        const auto r = RunCommand(script);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
        std::string listed;
        for (int ch = 1; ch <= 4; ++ch) {
            const fs::path file = out / (base + "-CH" + std::to_string(ch) + ".avi");
            listed += file.string() + "\n";
            const auto streams = Streams(file);
            ASSERT_EQ(streams.size(), 2u) << file;
            const int frames = std::stoi(streams[0].substr(streams[0].rfind(',') + 1));
            EXPECT_LT(frames, 60) << file;  // 4 seconds at 15 frames per second: cut short
        }
        // The files written are named as after a complete export.
        EXPECT_EQ(r.out, listed);
        const auto streams = Streams(first);
        EXPECT_GT(std::stoi(streams[0].substr(streams[0].rfind(',') + 1)), 0);
    }
}

TEST_F(ExportCommand, SignalDuringTheScanEndsItAtOnce) {
    // A recording followed by a terabyte of unwritten (sparse) blocks: the scan reads on through all of them.
    const fs::path huge = out / "huge.KSR";
    fs::copy_file(recording_, huge);
    fs::resize_file(huge, 1ull << 40);
    struct Case {
        const char* signal;
        int status;
    };
    for (const Case& c : {Case{"INT", 130}, Case{"TERM", 143}}) {
        SCOPED_TRACE(c.signal);
        // Signal once the command has blocked the stop signals (bit 2 of its mask is SIGINT) and had a
        // moment to begin scanning; then wait a bounded time, so a scan that goes on cannot hang the test.
        const std::string script =
            Cli() + " export " + ShellQuote(huge.string()) + " " + ShellQuote((out / "h.avi").string()) +
            " & pid=$!; i=0; until m=$(awk '/^SigBlk/{print $2}' /proc/$pid/status 2>/dev/null); "
            "{ [ -n \"$m\" ] && [ $((0x$m & 2)) -ne 0 ]; } || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done; "
            "sleep 0.3; kill -" + std::string(c.signal) + " $pid; i=0; "
            "while kill -0 $pid 2>/dev/null && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
            "kill -KILL $pid 2>/dev/null; wait $pid";
        const auto r = RunCommand(script);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_NE(r.err.find("cancelled during the scan"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out / "h-CH1.avi"));
    }
}

TEST_F(ExportCommand, FullDiskNamesEveryChannelCutShortAndKeepsOnlyReadableFiles) {
    // 3 MiB is full before any channel's first frame is on the disk, 6 MiB after the first frame of each.
    for (const std::size_t size : {std::size_t{3} << 20, std::size_t{6} << 20}) {
        SCOPED_TRACE(size);
        test::SmallDisk disk(size);
        if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
        const auto r = RunCommand(disk.CommandPrefix() + Cli() + " export " + ShellQuote(recording_) + " " +
                                  ShellQuote((disk / "full.avi").string()));
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_NE(r.err.find("4 channels were cut short"), std::string::npos) << r.err;
        std::string listed;
        int kept = 0;
        for (int ch = 1; ch <= 4; ++ch) {
            const fs::path file = disk / ("full-CH" + std::to_string(ch) + ".avi");
            // One line of the report per channel, saying what became of its file.
            std::string line;
            std::istringstream lines(r.err);
            while (std::getline(lines, line) && line.find("writing " + file.string() + " failed") == std::string::npos) {
            }
            EXPECT_NE(line.find("writing " + file.string() + " failed"), std::string::npos) << r.err;
            if (!fs::exists(file)) {
                EXPECT_NE(line.find("it held no whole frame and was removed"), std::string::npos) << line;
                continue;
            }
            EXPECT_NE(line.find("the file keeps the "), std::string::npos) << line;
            ++kept;
            listed += file.string() + "\n";
            // What is kept reads back cleanly, with at least one whole frame.
            const auto probe = RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 " + ShellQuote(file.string()));
            EXPECT_EQ(probe.exitStatus, 0) << file;
            EXPECT_EQ(probe.err, "") << file;
            EXPECT_GE(std::atoi(probe.out.c_str()), 1) << file;
        }
        EXPECT_EQ(r.out, listed);
        if (disk.mounted()) {
            EXPECT_EQ(kept, size == (std::size_t{3} << 20) ? 0 : 4);
        }
    }
}

}  // namespace
}  // namespace kestrel
