/*
 * Exercises ExportJob from output naming to the finished AVI files. Small tests check naming, row
 * doubling, the date stamp, the frame rate and AVI inspection on hand-made values. The fixture
 * tests export recordings made once per suite by the kestrel command, in a fixed order: configure,
 * choose channels and audio, open the input, Prepare (which scans and counts), Start, wait, stop,
 * close. What comes out is compared with ReadReference, a separate pass that decodes the same
 * recording directly, and with what a probe reads from the files.
 */
#include "export/export_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "decode/colour.h"
#include "decode/video_decoder.h"
#include "export/compressor.h"
#include "export/probe_support.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The kestrel command of this build (the test target knows its path).
std::string Cli() {
    return test::KestrelCli();
}

// Channels are passed as zero-based indexes and named from 1, so index 2 gives -CH3. The dot is
// looked for in the whole path: "/my.dir/out" has none in its file name, so the suffix lands
// inside the folder name.
TEST(ExportNames, SuffixGoesBeforeTheLastDotOfThePath) {
    struct Case {
        const char* path;
        int channel;
        const char* name;
    };
    const Case cases[] = {
        {"/video/CAPTURE.AVI", 0, "/video/CAPTURE-CH1.AVI"},
        {"/video/CAPTURE.AVI", 2, "/video/CAPTURE-CH3.AVI"},
        {"CAPTURE", 0, "CAPTURE-CH1"},
        {"/my.dir/out", 0, "/my-CH1.dir/out"},
        {"a.b.avi", 15, "a.b-CH16.avi"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportOutputName(c.path, c.channel), c.name) << c.path;
    // The exchange of KSR for AVI applies to folders and extension alike, takes either case and
    // writes capitals. It covers repeated matches too: KSRksr becomes AVIAVI while .bin stays.
    EXPECT_EQ(DefaultExportOutputPath("/Rec/KSR/a.KSR"), "/Rec/AVI/a.AVI");
    EXPECT_EQ(DefaultExportOutputPath("/rec/ksr/b.ksr"), "/rec/AVI/b.AVI");
    EXPECT_EQ(DefaultExportOutputPath("/x/KSRksr.bin"), "/x/AVIAVI.bin");
}

// Unlike the channel suffix, this one looks at the file name alone: a dot in a folder does not
// count, and neither does the leading dot of ".hidden". The first attempt (n = 1) carries no
// number; later ones end in -2, -3 and so on.
TEST(ExportNames, CutShortFilesAreRenamedAsIncompleteWithoutReplacingAnything) {
    struct Case {
        const char* path;
        int n;
        const char* name;
    };
    const Case cases[] = {
        {"/video/CAM4-CH1.AVI", 1, "/video/CAM4-CH1-incomplete.AVI"},
        {"/video/CAM4-CH1.AVI", 3, "/video/CAM4-CH1-incomplete-3.AVI"},
        {"/my.dir/out", 1, "/my.dir/out-incomplete"},
        {"/v/.hidden", 1, "/v/.hidden-incomplete"},
        {"a.b.avi", 2, "a.b-incomplete-2.avi"},
    };
    for (const Case& c : cases) EXPECT_EQ(IncompleteExportName(c.path, c.n), c.name) << c.path << " " << c.n;

    TempDir dir;
    const std::string cut = (dir / "cut-CH1.avi").string();
    std::ofstream(cut) << "new";
    // This occupies the unnumbered name, so KeepAsIncomplete has to move on to -2 and leave the
    // older content as it was.
    std::ofstream(dir / "cut-CH1-incomplete.avi") << "older";  // an earlier cut-short export
    EXPECT_EQ(KeepAsIncomplete(cut), (dir / "cut-CH1-incomplete-2.avi").string());
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_EQ(test::ReadFileText(dir / "cut-CH1-incomplete.avi"), "older");
    EXPECT_EQ(test::ReadFileText(dir / "cut-CH1-incomplete-2.avi"), "new");
    EXPECT_EQ(KeepAsIncomplete((dir / "none.avi").string()), "") << "a file that is not there is not renamed";
}

TEST(ExportPictures, DoubleRowsAveragesBetweenRowsAndRepeatsTheTop) {
    // Two source rows of one pixel: bottom (10, 20, 30), top (50, 61, 70).
    const std::uint8_t src[6] = {10, 20, 30, 50, 61, 70};
    std::uint8_t dst[12] = {};
    // Rows are stored bottom first. Two rows become four: the bottom row, the average of both, the
    // top row, and the top row again because nothing lies above it. Averages round down: (20 + 61)
    // / 2 = 40.5 is stored as 40.
    DoubleRows(dst, src, 1, 2);
    const std::uint8_t want[12] = {10, 20, 30, 30, 40, 50, 50, 61, 70, 50, 61, 70};
    EXPECT_TRUE(std::equal(dst, dst + 12, want));

    // Doubling a converted picture gives what the one-pass doubled conversion gives.
    const int w = 640, h = 224;
    std::vector<std::uint8_t> picture(PictureBytes(w, h));
    // The fixed seed gives the same noise on every run, so a mismatch can be reproduced. Noise
    // also makes neighbouring rows differ, which puts the averaging and its rounding to work
    // across the whole picture.
    std::mt19937 rng(7);
    for (auto& b : picture) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::vector<std::uint8_t> twoPass(rgb.size() * 2), onePass(rgb.size() * 2);
    ConvertToDib24(rgb.data(), picture.data(), w, h);
    DoubleRows(twoPass.data(), rgb.data(), w, h);
    ConvertToDib24Doubled(onePass.data(), picture.data(), w, h);
    // Exact equality is required, so a change of rounding in either route has to be made in the
    // other as well.
    EXPECT_EQ(twoPass, onePass);
}

TEST(ExportPictures, StampIsWhiteWithABlackOutlineAtTheTopLeft) {
    // The third value, 5, is the day of the week (a Friday) and does not appear in the text; the
    // day of the month is the 7 after it.
    DateTime t{2008, 3, 5, 7, 14, 5, 9, 0};
    EXPECT_EQ(StampText(t), "2008/03/07 14:05:09");
    TextPainter painter;
    ASSERT_TRUE(SetStampFont(painter)) << "no default font (DejaVu Sans) installed";
    const int w = 320, h = 80;
    // A mid-grey background holds no pure white or black, so every such pixel counted below was
    // put there by the stamp.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 3, 128);
    const auto before = frame;
    BurnStamp(Dib24View{frame.data(), w, h}, StampText(t), painter);
    // The stamp covers at most its outlined cell from (7, 7).
    const int right = 9 + painter.TextWidth(StampText(t)) + 2;
    const int bottom = 9 + painter.CellHeight() + 2;
    int white = 0, black = 0, outside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The frame is stored bottom row first. With h = 80, the top line y = 0 is stored row
            // 79.
            const std::size_t at = (static_cast<std::size_t>(h - 1 - y) * w + x) * 3;  // y counted from the top
            const bool changed = !std::equal(&frame[at], &frame[at] + 3, &before[at]);
            // The tolerated area runs from 6 up to, but not including, right and bottom. A changed
            // pixel beyond any of the four edges is counted.
            if (x >= right || y >= bottom || x < 6 || y < 6) outside += changed;
            if (frame[at] == 255 && frame[at + 1] == 255 && frame[at + 2] == 255) ++white;
            if (frame[at] == 0 && frame[at + 1] == 0 && frame[at + 2] == 0) ++black;
        }
    }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(white, 20);
    EXPECT_GT(black, 20);
}

// Recordings written by `kestrel synth`, shared by the job tests.
class ExportJobTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The folder must exist before Synth is called,
    // because Synth dereferences dir_.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        withAudio_ = Synth("audio.KSR", "--channels 4 --seconds 2 --key-interval 10");
        videoOnly_ = Synth("video.KSR", "--channels 4 --seconds 1 --no-audio");
        tall_ = Synth("tall.KSR", "--channels 2 --seconds 1 --height 272 --format-index 3 --no-audio");
    }
    // GoogleTest calls the set-up again when the suite is repeated, and the pointer is then filled
    // anew.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Writes into the folder shared by the suite, so a test that makes a further recording needs a
    // name not yet taken. A failure is recorded with EXPECT because the ASSERT macros cannot be
    // used in a function that returns a value; the path comes back either way.
    static std::string Synth(const std::string& name, const std::string& options) {
        const fs::path path = *dir_ / name;
        const auto r = test::RunCommand(test::ShellQuote(Cli()) + " synth " +
                                        test::ShellQuote(path.string()) + " " + options);
        EXPECT_EQ(r.exitStatus, 0) << "kestrel synth failed (is the kestrel command built?): " << r.err;
        return path.string();
    }

    // Runs the job to its end and completes the files.
    static void RunToEnd(ExportJob& job) {
        ASSERT_TRUE(job.Start());
        ASSERT_TRUE(job.DoneEvent().Wait(60000)) << "the export pass did not end";
        job.StopThread();
        EXPECT_TRUE(job.CloseOutputs()) << job.LastError();
    }

    // The 16000 is the sample rate that the probe later reads back from the files and that the
    // tests use to turn audio bytes into time.
    static void Configure(ExportJob& job, int formatIndex = KS_ROOK) {
        job.Configure(formatIndex, KS_ALAW, 4, 16000, 4);
    }

    // Static because the suite-wide set-up has no test object to store into. The folder is held by
    // pointer so that its life ends in TearDownTestSuite, not at program exit.
    static TempDir* dir_;
    static std::string withAudio_, videoOnly_, tall_;
};

TempDir* ExportJobTest::dir_ = nullptr;
std::string ExportJobTest::withAudio_;
std::string ExportJobTest::videoOnly_;
std::string ExportJobTest::tall_;

// What an independent pass over the recording finds: per channel the pictures
// (each channel decoding into its own reference) and per audio channel the bytes.
struct Reference {
    // The size of a channel's list is its picture count. Entries past the number asked for in
    // ReadReference are empty vectors, so their content must not be compared.
    std::array<std::vector<std::vector<std::uint8_t>>, kMaxChannels> pictures;  // doubled, top-down
    std::array<std::vector<std::uint8_t>, 4> audio;
    int width = 0, height = 0;
    // Taken with the mask from the first picture that parses; together they give the expected
    // video-only rate.
    int pacing = 0;
    std::uint16_t mask = 0;
};

// Goes through the recording once without ExportJob, so that its results can serve as the
// expectation. keepPictures limits how many pictures per channel are held in memory; a full 640 x
// 448 picture takes 860160 bytes. With 0, pictures are still decoded and counted.
Reference ReadReference(const std::string& path, int formatIndex, int keepPictures) {
    Reference ref;
    StreamSource source;
    EXPECT_TRUE(source.Open(path, false));
    source.SetFormatIndex(formatIndex);
    VideoDecoder decoder;
    decoder.SetFormat(formatIndex);
    std::vector<std::uint8_t> packet(262144);
    // Each channel needs a buffer of its own: a delta frame changes the picture left by that
    // channel's previous frame, and the channels are interleaved in the recording.
    std::vector<std::vector<std::uint8_t>> picture(kMaxChannels, std::vector<std::uint8_t>(414720, 0));
    // Room for one doubled picture at 3 bytes a pixel. The tallest one in these tests, 640 x 544,
    // uses 1044480 bytes of it.
    std::vector<std::uint8_t> doubled(1244160);
    bool first = true;
    const auto visit = [&](std::uint32_t n) {
        if (source.IsAudio()) {
            // The channel indexes an array of four, so values outside 0 to 3 are dropped.
            if (source.Channel() >= 0 && source.Channel() < 4) {
                auto& a = ref.audio[source.Channel()];
                a.insert(a.end(), packet.begin(), packet.begin() + n);
            }
            return;
        }
        // A packet that does not parse is neither counted nor used for pacing and mask.
        if (!decoder.ParseFrame(packet.data(), n)) return;
        const int ch = decoder.GetChannel();
        if (first) {
            ref.pacing = source.Pacing();
            ref.mask = source.ChannelMask();
            first = false;
        }
        // A frame that fails to decode is not counted, so the list sizes stand for pictures that
        // can be shown.
        if (!decoder.DecodeFrame(packet.data(), n, picture[ch].data())) return;
        ref.width = decoder.GetWidth();
        ref.height = decoder.GetHeight();
        if (static_cast<int>(ref.pictures[ch].size()) < keepPictures) {
            ConvertToDib24Doubled(doubled.data(), picture[ch].data(), ref.width, ref.height);
            // The conversion leaves the bottom row first, while the frames later decoded from the
            // files are compared top row first.
            ref.pictures[ch].push_back(test::FlipRows(doubled.data(), ref.width, 2 * ref.height));
        } else {
            ref.pictures[ch].emplace_back();  // counted only
        }
    };
    test::ReadForwardToTheEnd(source, packet.data(), visit, 33);
    return ref;
}

// Writes a rate in lowest terms, the form in which the probe is expected to report it: 60 and 4
// become "15/1", 60 and 8 become "15/2". The two numbers must not both be zero, since their common
// divisor would then be zero.
std::string Reduced(std::uint64_t rate, std::uint64_t scale) {
    const std::uint64_t g = std::gcd(rate, scale);
    return std::to_string(rate / g) + "/" + std::to_string(scale / g);
}

// Pixels of two top-down frames that differ, outside the stamp's corner.
int DifferencesOutsideStamp(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h) {
    // A size mismatch gives -1, which fails the callers' comparison with 0 and cannot be mistaken
    // for a pixel count.
    if (a.size() != b.size()) return -1;
    int count = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The stamp is burnt into the export but not into the reference, so the top left 200 x
            // 32 pixels are left out.
            if (y < 32 && x < 200) continue;
            const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
            count += !std::equal(&a[at], &a[at] + 3, &b[at]);
        }
    }
    return count;
}

TEST_F(ExportJobTest, SelectedChannelsGetFilesWithTheirPicturesAudioAndRate) {
    // Twelve pictures are kept because frame 11 is the last one compared below. A higher frame
    // number there needs a higher count here.
    const Reference ref = ReadReference(withAudio_, KS_ROOK, 12);
    ASSERT_EQ(ref.width, 640);
    ASSERT_EQ(ref.height, 224);
    ASSERT_FALSE(ref.audio[0].empty());

    TempDir out;
    const std::string base = (out / "CAPTURE.AVI").string();
    {
        // The inner block ends the job before the files are probed.
        ExportJob job;
        Configure(job);
        job.SetChannelMask(0b0101);  // channels 1 and 3
        job.SetAudio(true);
        ASSERT_TRUE(job.OpenInput(withAudio_));
        ASSERT_TRUE(job.Prepare(base)) << job.LastError();
        EXPECT_TRUE(job.HasAudio());
        RunToEnd(job);
        for (int ch : {0, 2}) {
            // FrameCount comes from the scan in Prepare, FramesWritten from the export pass. Both
            // have to agree with the reference, so no frame is lost between scan and writing.
            EXPECT_EQ(job.FrameCount(ch), ref.pictures[ch].size());
            EXPECT_EQ(job.FramesWritten(ch), static_cast<std::int64_t>(ref.pictures[ch].size()));
        }
        EXPECT_EQ(job.AudioBytes(0), ref.audio[0].size());
    }
    EXPECT_FALSE(fs::exists(out / "CAPTURE-CH2.AVI"));
    EXPECT_FALSE(fs::exists(out / "CAPTURE-CH4.AVI"));
    // A-law takes one byte per sample, so at 16000 samples a second 32000 bytes make 2000 ms.
    // Sixty frames over that time would give 60000/2000, reduced to 30/1.
    const std::uint64_t audioMs = ref.audio[0].size() * 1000 / 16000;
    for (int ch : {0, 2}) {
        SCOPED_TRACE("channel index " + std::to_string(ch));
        const fs::path file = out / ("CAPTURE-CH" + std::to_string(ch + 1) + ".AVI");
        const auto streams = test::ProbeStreams(file);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].at("codec_name"), "rawvideo");
        EXPECT_EQ(streams[0].at("width"), "640");
        EXPECT_EQ(streams[0].at("height"), "448");
        EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(ref.pictures[ch].size()));
        // The video lasts as long as channel 0's audio.
        EXPECT_EQ(streams[0].at("r_frame_rate"), Reduced(ref.pictures[ch].size() * 1000, audioMs));
        EXPECT_EQ(streams[1].at("codec_name"), "pcm_alaw");
        EXPECT_EQ(streams[1].at("sample_rate"), "16000");
        EXPECT_EQ(streams[1].at("channels"), "1");
        // Each of the first four files carries its own audio channel, stored as A-law.
        EXPECT_EQ(test::ExtractAudio(file), ref.audio[ch]);
        // Key and delta frames decode into the channel's own picture.
        for (int k : {0, 1, 5, 11}) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const auto got = test::DecodeVideoFrame(file, k);
            // With no difference outside the corner, the mismatch required in the top 24 rows can
            // come only from the stamp.
            EXPECT_EQ(DifferencesOutsideStamp(got, ref.pictures[ch][k], 640, 448), 0);
            // The date and time of the block are burnt in at the top left.
            EXPECT_FALSE(std::equal(got.begin(), got.begin() + 640 * 3 * 24, ref.pictures[ch][k].begin()));
        }
    }
}

TEST_F(ExportJobTest, VideoOnlyRecordingUsesTheFormatsFrameRate) {
    // No pictures are kept; this test needs just the pacing and the channel mask.
    const Reference ref = ReadReference(videoOnly_, KS_ROOK, 0);
    TempDir out;
    ExportJob job;
    Configure(job);
    job.SetChannelMask(0xF);
    job.SetAudio(true);
    ASSERT_TRUE(job.OpenInput(videoOnly_));
    ASSERT_TRUE(job.Prepare((out / "v.avi").string()));
    // Audio was asked for, but the scan found none. The files therefore get a single stream and
    // the rate cannot come from an audio length.
    EXPECT_FALSE(job.HasAudio());
    RunToEnd(job);
    // One bit per channel present, so 0xF counts as 4. With a pacing of 1 the rate would be 60 /
    // (2 * 4), reduced to 15/2.
    const int present = std::popcount(static_cast<unsigned>(ref.mask));
    ASSERT_EQ(present, 4);
    for (int ch = 0; ch < 4; ++ch) {
        const auto streams = test::ProbeStreams(out / ("v-CH" + std::to_string(ch + 1) + ".avi"));
        ASSERT_EQ(streams.size(), 1u);
        // 224-line pictures under index 6: 60 / ((pacing + 1) * channels present).
        EXPECT_EQ(streams[0].at("r_frame_rate"), Reduced(60, static_cast<std::uint64_t>(ref.pacing + 1) * present));
    }
}

TEST_F(ExportJobTest, TallPicturesOfAnotherFormatUseItsRateAndFrameSize) {
    const Reference ref = ReadReference(tall_, KS_DOVE, 1);
    ASSERT_EQ(ref.height, 272);
    TempDir out;
    ExportJob job;
    Configure(job, KS_DOVE);
    job.SetChannelMask(0x3);
    ASSERT_TRUE(job.OpenInput(tall_));
    ASSERT_TRUE(job.Prepare((out / "t.avi").string()));
    // The header already holds the doubled height, 2 * 272 = 544. The image size is 640 * 544 * 3
    // = 1044480; a row of 1920 bytes is a multiple of 4 and needs no padding.
    EXPECT_EQ(job.Header(0), MakeDib24Header(640, 544));
    EXPECT_EQ(job.Header(0).sizeImage, 1044480u);
    RunToEnd(job);
    const auto streams = test::ProbeStreams(out / "t-CH1.avi");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("height"), "544");
    // This format counts from 50 instead of 60, shared by two channels: a pacing of 1 would give
    // 50 / (2 * 2), reduced to 25/2.
    EXPECT_EQ(streams[0].at("r_frame_rate"), Reduced(50, static_cast<std::uint64_t>(ref.pacing + 1) * 2));
    EXPECT_EQ(DifferencesOutsideStamp(test::DecodeVideoFrame(out / "t-CH1.avi", 0), ref.pictures[0][0], 640, 544),
              0);
}

TEST_F(ExportJobTest, WithoutAudioTheFilesHaveNoAudioStream) {
    TempDir out;
    ExportJob job;
    Configure(job);
    job.SetChannelMask(0x2);
    // The recording does hold audio, so the missing stream below is the effect of this setting.
    job.SetAudio(false);
    ASSERT_TRUE(job.OpenInput(withAudio_));
    ASSERT_TRUE(job.Prepare((out / "n.avi").string()));
    RunToEnd(job);
    const auto streams = test::ProbeStreams(out / "n-CH2.avi");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_type"), "video");
}

// Audio only on other channels than 0: the video keeps the video-only timing.
TEST_F(ExportJobTest, AudioWithoutChannelZeroKeepsTheVideoTiming) {
    // Move channel 0's audio frames to channel 1 by rewriting their start codes in the payload stream.
    auto bytes = test::ReadFileBytes(withAudio_);
    // Holds the last four payload bytes. It starts as all ones so that no match can come before
    // four real bytes have been shifted in.
    std::uint32_t window = 0xFFFFFFFFu;
    for (std::size_t block = 0; block + 4096 <= bytes.size(); block += 4096) {
        // The first 8 bytes of each 4096-byte block are not payload and are skipped. The window is
        // kept from block to block, so a start code split by a block boundary is still found.
        for (std::size_t i = block + 8; i < block + 4096; ++i) {
            window = (window << 8) | bytes[i];
            if (window == 0x000001FAu) bytes[i] = 0xFB;
        }
    }
    TempDir out;
    const fs::path moved = out / "moved.KSR";
    test::WriteFileBytes(moved, bytes);
    // Read from the rewritten file, so the expected audio of channel 1 includes whatever that
    // channel held before.
    const Reference ref = ReadReference(moved.string(), KS_ROOK, 0);
    ASSERT_TRUE(ref.audio[0].empty());
    ASSERT_FALSE(ref.audio[1].empty());

    ExportJob job;
    Configure(job);
    job.SetChannelMask(0x3);
    job.SetAudio(true);
    ASSERT_TRUE(job.OpenInput(moved.string()));
    ASSERT_TRUE(job.Prepare((out / "m.avi").string()));
    EXPECT_TRUE(job.HasAudio());
    RunToEnd(job);
    const auto ch1 = test::ProbeStreams(out / "m-CH1.avi");
    const auto ch2 = test::ProbeStreams(out / "m-CH2.avi");
    ASSERT_EQ(ch1.size(), 2u);
    ASSERT_EQ(ch2.size(), 2u);
    // Divided by the 4 channels present in the recording, not by the 2 selected for export.
    const std::string videoRate = Reduced(60, static_cast<std::uint64_t>(ref.pacing + 1) * 4);
    EXPECT_EQ(ch1[0].at("r_frame_rate"), videoRate);
    EXPECT_EQ(ch2[0].at("r_frame_rate"), videoRate);
    // CH1 still gets an audio stream, but no data in it. Two streams in a file therefore do not
    // mean that it has sound.
    EXPECT_TRUE(test::ExtractAudio(out / "m-CH1.avi").empty());
    EXPECT_EQ(test::ExtractAudio(out / "m-CH2.avi"), ref.audio[1]);
}

TEST_F(ExportJobTest, CancelledExportLeavesValidFilesWithTheFramesWritten) {
    // In line the pass ends right after the sixth frame; with a thread per
    // channel the frames still waiting for their turn to be written are left out.
    for (const int threads : {1, 0}) {
        SCOPED_TRACE("encoding threads " + std::to_string(threads));
        TempDir out;
        // Names and counts live outside the inner block because the files are probed after the job
        // is gone.
        std::vector<std::string> names;
        std::array<std::int64_t, 4> written{};
        {
            ExportJob job;
            Configure(job);
            job.SetChannelMask(0xF);
            job.SetAudio(true);
            job.SetEncodingThreads(threads);
            int shown = 0;
            job.SetPreview([&](const std::uint8_t*, int w, int h) {
                EXPECT_EQ(w, 640);
                EXPECT_EQ(h, 448);
                // The comparison is with exactly 6, so Cancel is called once even if more frames
                // are shown afterwards.
                if (++shown == 6) job.Cancel();
            });
            ASSERT_TRUE(job.OpenInput(withAudio_));
            ASSERT_TRUE(job.Prepare((out / "c.avi").string()));
            RunToEnd(job);
            std::int64_t total = 0;
            for (int ch = 0; ch < 4; ++ch) {
                written[ch] = job.FramesWritten(ch);
                total += written[ch];
                names.push_back(job.OutputName(ch));
            }
            if (threads == 1) {
                EXPECT_EQ(total, 6);
                EXPECT_EQ(shown, 6);
            }
            // Each of the four lanes has at most one frame shown and not yet written.
            EXPECT_LE(total, shown);
            // The sixth frame triggers the cancel; each of the other three lanes may by then have
            // one more on its way.
            EXPECT_LE(shown, 6 + 3);
            // Shows that the cancel really cut the pass short: fewer frames written than the scan
            // counted.
            EXPECT_LT(total, job.FrameCount(0) + job.FrameCount(1) + job.FrameCount(2) + job.FrameCount(3));
        }
        for (int ch = 0; ch < 4; ++ch) {
            const auto streams = test::ProbeStreams(names[ch]);
            ASSERT_EQ(streams.size(), 2u) << names[ch];
            EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(written[ch]));
        }
    }
}

// Encoding on threads of their own (one per channel, or fewer shared by the
// channels) writes every file byte for byte as the job's thread alone does,
// with every compressor of the build, audio interleaved.
TEST_F(ExportJobTest, EncodingThreadsWriteTheSameBytesAsOneThread) {
    TempDir out;
    auto exportWith = [&](const CompressorInfo& codec, int threads) {
        std::array<std::vector<std::uint8_t>, 4> files;
        ExportJob job;
        Configure(job);
        // The job's writers reset the shared choice when they are built; the choice comes after.
        CompressorOptions options = CompressorOptions::Uncompressed();
        options.handler = codec.handler;
        GlobalCompressorOptions() = options;
        job.SetChannelMask(0xF);
        job.SetAudio(true);
        job.SetEncodingThreads(threads);
        // Compressor and thread count are part of the name, so the runs compared below do not
        // overwrite each other.
        const std::string base = (out / (codec.name + "-" + std::to_string(threads) + ".avi")).string();
        EXPECT_TRUE(job.OpenInput(withAudio_));
        EXPECT_TRUE(job.Prepare(base)) << job.LastError();
        RunToEnd(job);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_GT(job.FramesWritten(ch), 0) << ch;
            files[ch] = test::ReadFileBytes(job.OutputName(ch));
        }
        // The options are shared by the whole process, so they are put back for the tests that
        // follow.
        GlobalCompressorOptions() = CompressorOptions::Uncompressed();
        return files;
    };
    for (const CompressorInfo& codec : AvailableCompressors()) {
        SCOPED_TRACE(codec.name);
        const auto alone = exportWith(codec, 1);
        // 0 gives each channel its own thread. 3 threads for four channels make at least two
        // channels share one, which tests that frames keep their order there.
        for (const int threads : {0, 3}) {
            SCOPED_TRACE("encoding threads " + std::to_string(threads));
            const auto laned = exportWith(codec, threads);
            for (int ch = 0; ch < 4; ++ch) {
                // Two empty files would compare equal, so emptiness is ruled out first.
                ASSERT_FALSE(alone[ch].empty()) << ch;
                EXPECT_TRUE(laned[ch] == alone[ch]) << "channel index " << ch << ": " << laned[ch].size()
                                                    << " bytes against " << alone[ch].size();
            }
        }
    }
}

// Neither waits for the pass nor closes the outputs: the destructor has to stop the thread and
// complete the file. How many frames get written depends on timing, so the test fixes no number
// and asks only that the frames read equal the packets stored.
TEST_F(ExportJobTest, DestroyingARunningJobCompletesItsFiles) {
    TempDir out;
    std::string name;
    {
        ExportJob job;
        Configure(job);
        job.SetChannelMask(0x1);
        job.SetAudio(true);
        ASSERT_TRUE(job.OpenInput(withAudio_));
        ASSERT_TRUE(job.Prepare((out / "d.avi").string()));
        name = job.OutputName(0);
        ASSERT_TRUE(job.Start());
    }
    const auto streams = test::ProbeStreams(name);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), streams[0].at("packets"));
}

TEST_F(ExportJobTest, ChannelsWithoutFramesGetNoFile) {
    TempDir out;
    ExportJob job;
    Configure(job);
    job.SetChannelMask(1u << 6);  // channel 7: not in a four-channel recording
    ASSERT_TRUE(job.OpenInput(videoOnly_));
    ASSERT_TRUE(job.Prepare((out / "none.avi").string()));
    // A selected channel without frames is not an error: Prepare succeeds, the pass runs to its
    // end, and the folder stays empty.
    EXPECT_EQ(job.FrameCount(6), 0u);
    RunToEnd(job);
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ExportJobTest, ReportsInputsAndOutputsThatCannotBeOpened) {
    TempDir out;
    ExportJob job;
    Configure(job);
    EXPECT_FALSE(job.OpenInput((out / "missing.KSR").string()));
    // Prepare has to fail when no input is open. The same job must then accept a good input, so a
    // failed OpenInput leaves it usable.
    EXPECT_FALSE(job.Prepare((out / "x.avi").string()));
    ASSERT_TRUE(job.OpenInput(videoOnly_));
    job.SetChannelMask(0x1);
    // Missing parent folders are not created. The failure is reported as a file that cannot be
    // created, and FormatRefused stays false because no compressor turned the format down.
    EXPECT_FALSE(job.Prepare((out / "no" / "folder" / "x.avi").string()));
    EXPECT_NE(job.LastError().find("cannot create"), std::string::npos) << job.LastError();
    EXPECT_FALSE(job.FormatRefused());
}

TEST(ExportRate, FramesLastAsLongAsTheAudioOfChannelZero) {
    struct Case {
        std::uint64_t frames, audioBytes;
        unsigned bytesPerSample;
        double fps;
    };
    // If the byte count were cut to 32 bits, the third case would shrink to 2^31 bytes or
    // 134217.728 s and give about 90 frames a second; the fourth would shrink to no audio at all.
    const Case cases[] = {
        {450, 60ull * 16000, 1, 7.5},                // 60 s of A-law
        {450, 60ull * 16000 * 2, 2, 7.5},            // the same in 16-bit samples
        // Past 4 GiB of audio (days of footage): 2^32 + 2^31 bytes are 402653.184 s.
        {12079596, (1ull << 32) + (1ull << 31), 1, 30.0},
        {12079596, (1ull << 33) + (1ull << 32), 2, 30.0},
    };
    for (const Case& c : cases) {
        const ExportRate r = ExportFrameRate(c.frames, c.audioBytes, c.bytesPerSample, 16000, {60, 4});
        ASSERT_GT(r.scale, 0u);
        EXPECT_NEAR(static_cast<double>(r.rate) / r.scale, c.fps, 1e-4) << c.audioBytes;
    }
    // Without audio, under a millisecond of it, or with so little of it that the frames
    // would go more than 8 times faster than their own pace (113 frames over the 35 ms of
    // two stray sound units: 3229 frames/s, which the AVI muxer refuses after a few
    // frames), the video-only rate stands.
    for (std::uint64_t bytes : {0ull, 15ull, 561ull}) {
        const ExportRate r = ExportFrameRate(bytes == 561 ? 113 : 450, bytes, 1, 16000, {60, 4});
        // The fallback comes back as it was given, not reduced to 15/1.
        EXPECT_EQ(r.rate, 60u);
        EXPECT_EQ(r.scale, 4u);
    }
}

TEST_F(ExportJobTest, CancelBeforeTheScanOrTheExportPassEndsIt) {
    TempDir out;
    ExportJob job;
    Configure(job);
    job.SetChannelMask(0xF);
    job.SetAudio(true);
    // Given before the scan: the scan ends at once and makes no file.
    ASSERT_TRUE(job.OpenInput(withAudio_));
    job.Cancel();
    EXPECT_FALSE(job.Prepare((out / "a.avi").string()));
    EXPECT_TRUE(job.Cancelled());
    EXPECT_TRUE(fs::is_empty(out.path()));

    // A new input clears it; given between the scan and the start, the pass writes nothing.
    ASSERT_TRUE(job.OpenInput(withAudio_));
    EXPECT_FALSE(job.Cancelled());
    ASSERT_TRUE(job.Prepare((out / "b.avi").string())) << job.LastError();
    // There must be frames to write, or the zero counts at the end would prove nothing.
    ASSERT_GT(job.FrameCount(0), 0u);
    // Start must not clear a cancel given before it, and the event RunToEnd waits for must still
    // be signalled.
    job.Cancel();
    RunToEnd(job);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(job.FramesWritten(ch), 0) << ch;
}

TEST_F(ExportJobTest, ReadsOnAcrossAnUnwrittenStretch) {
    // Two recordings with 40 unwritten (all-zero) blocks between them.
    TempDir out;
    const std::string second = Synth("second.KSR", "--channels 4 --seconds 1 --key-interval 10");
    auto bytes = test::ReadFileBytes(withAudio_);
    // Both the zero blocks and the second recording must begin on a 4096-byte boundary, or the
    // appended blocks would be out of step.
    ASSERT_EQ(bytes.size() % 4096, 0u);
    bytes.resize(bytes.size() + 40 * 4096, 0);
    const auto tail = test::ReadFileBytes(second);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const fs::path gap = out / "gap.KSR";
    test::WriteFileBytes(gap, bytes);

    // Uses Prepare just to count. With no channel selected nothing is exported, yet frames are
    // counted for all four channels. Results go out through references because ASSERT needs a
    // function that returns nothing.
    auto scan = [](const std::string& path, std::array<std::uint32_t, 4>& frames, std::uint64_t& audio) {
        ExportJob job;
        Configure(job);
        job.SetChannelMask(0);
        ASSERT_TRUE(job.OpenInput(path));
        ASSERT_TRUE(job.Prepare("unused.avi"));
        for (int ch = 0; ch < 4; ++ch) frames[ch] = job.FrameCount(ch);
        audio = job.AudioBytes(0);
    };
    std::array<std::uint32_t, 4> before{}, after{};
    std::uint64_t audioBefore = 0, audioAfter = 0;
    scan(withAudio_, before, audioBefore);
    scan(second, after, audioAfter);

    std::string name;
    {
        ExportJob job;
        Configure(job);
        job.SetChannelMask(0x3);
        job.SetAudio(true);
        ASSERT_TRUE(job.OpenInput(gap.string()));
        ASSERT_TRUE(job.Prepare((out / "g.avi").string())) << job.LastError();
        // Frames are counted for channels outside the mask too, so all four sums are checked here,
        // but only the two selected channels are checked for written frames.
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(job.FrameCount(ch), before[ch] + after[ch]) << ch;
        EXPECT_EQ(job.AudioBytes(0), audioBefore + audioAfter);
        RunToEnd(job);
        for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(job.FramesWritten(ch), before[ch] + after[ch]) << ch;
        name = job.OutputName(1);
    }
    const auto streams = test::ProbeStreams(name);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(before[1] + after[1]));
}

TEST(InspectAvi, CountsWholeFramesOfAFileCutShort) {
    TempDir out;
    const fs::path path = out / "f.avi";
    const DibHeader header = MakeDib24Header(64, 32);
    {
        ChannelAviWriter writer;
        ASSERT_TRUE(writer.Open(path.string()));
        ASSERT_TRUE(writer.CreateStreams(30, 1, &header, nullptr));
        std::vector<std::uint8_t> frame(64 * 32 * 3, 7);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.WriteVideo(i, frame.data()));
        ASSERT_TRUE(writer.Close());
    }
    const auto whole = test::ReadFileBytes(path);
    const AviContents all = InspectAvi(path.string());
    EXPECT_EQ(all.videoFrames, 3);
    // The first frame's chunk opens the 'movi' list.
    const std::size_t frameBytes = 64 * 32 * 3;
    // The array ends in a zero byte that is not in the file, so the search uses its first 4
    // characters.
    const char movi[] = "movi";
    const auto list = std::search(whole.begin(), whole.end(), movi, movi + 4);
    ASSERT_NE(list, whole.end());
    // Past the list name (4 bytes) come the chunk's identifier and size (8 bytes) and then 64 * 32
    // * 3 = 6144 bytes of picture. This is the smallest file size that holds one whole frame.
    const std::size_t firstEnd = static_cast<std::size_t>(list - whole.begin()) + 4 + 8 + frameBytes;
    struct Case {
        std::size_t size;
        long long frames;
        std::size_t wholeBytes;
    };
    // The cuts lie on either side of the first frame's end: one byte short gives no frame, the
    // exact end gives one, and 100 bytes of the next chunk add nothing. The third number is
    // compared only where a frame is expected.
    const Case cases[] = {
        {0, 0, 0}, {12, 0, 12}, {firstEnd - 1, 0, 0}, {firstEnd, 1, firstEnd}, {firstEnd + 100, 1, firstEnd},
    };
    for (const Case& c : cases) {
        test::WriteFileBytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + c.size));
        const AviContents got = InspectAvi(path.string());
        EXPECT_EQ(got.videoFrames, c.frames) << c.size;
        if (c.frames > 0) {
            EXPECT_EQ(got.wholeBytes, static_cast<long long>(c.wholeBytes)) << c.size;
        }
    }
}

// The stamp burnt into an exported picture is the recorder's clock as the
// blocks carry it, whatever zone this machine is in; a clock correction puts
// the corrected time in brackets after it. The first picture of CH1 is the
// reference decode with exactly that text burnt in.
TEST_F(ExportJobTest, StampIsTheRecordersClockUnderEveryZoneWithTheCorrectionBeside) {
    const Reference ref = ReadReference(videoOnly_, KS_ROOK, 1);
    ASSERT_FALSE(ref.pictures[0].empty());
    TextPainter painter;
    ASSERT_TRUE(SetStampFont(painter));
    const int w = ref.width, h = 2 * ref.height;
    // The 5 after the month is the day of the week, a Friday; the date is the 2nd.
    const DateTime first{2026, 1, 5, 2, 3, 4, 5, 0};  // kestrel synth's default start
    // Corrections are in seconds. 83 s turn 03:04:05 into 03:05:28; minus 3 h 5 min crosses
    // midnight into the previous day and month end is not involved, giving 23:59:05 on the 1st.
    const struct {
        std::optional<std::int64_t> correction;
        const char* text;
    } cases[] = {
        {std::nullopt, "2026/01/02 03:04:05"},
        {83, "2026/01/02 03:04:05 [2026/01/02 03:05:28]"},
        {-3 * 3600 - 5 * 60, "2026/01/02 03:04:05 [2026/01/01 23:59:05]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StampText(first, c.correction), c.text);
        std::vector<std::uint8_t> expected = test::FlipRows(ref.pictures[0][0].data(), w, h);  // back to bottom-up
        // The expected picture gets its stamp from the same font set-up and BurnStamp, so the
        // whole frame can be compared, corner included.
        BurnStamp(Dib24View{expected.data(), w, h}, c.text, painter);
        for (const char* zone : test::kTestTimeZones) {
            SCOPED_TRACE(std::string(zone) + " " + c.text);
            // Declared before the job, so the zone is in force from the job's construction until
            // after its destruction.
            test::ScopedTimeZone tz(zone);
            TempDir out;
            std::vector<std::uint8_t> shown;
            ExportJob job;
            Configure(job);
            job.SetChannelMask(0x1);
            job.SetAudio(false);
            job.SetEncodingThreads(1);
            job.SetClockCorrection(c.correction);
            job.SetPreview([&](const std::uint8_t* frame, int fw, int fh) {
                // Keeps a copy of the first picture alone; later calls find the vector filled and
                // leave it.
                if (shown.empty()) shown.assign(frame, frame + static_cast<std::size_t>(fw) * fh * 3);
            });
            ASSERT_TRUE(job.OpenInput(videoOnly_));
            ASSERT_TRUE(job.Prepare((out / "z.avi").string()));
            RunToEnd(job);
            ASSERT_EQ(shown.size(), expected.size());
            EXPECT_TRUE(shown == expected) << "the stamp is not \"" << c.text << "\"";
        }
    }
}

}  // namespace
}  // namespace kestrel
