// The times of a recording through the `kestrel` command are the recorder's
// clock, the same whatever the time zone of the machine that looks; a clock
// correction given once is kept for the recording and shown beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

// Checks, by running the command as a child process, that a recording's times do not depend on the
// machine's zone and that a clock correction is stored and shown without altering the recorded
// times. The tests share one synthesised recording with a fixed start, so expected times can be
// written as literals. Each run gets its zone and data directory through its environment, and the
// data directory is what carries a correction from one run to the next. A test that needs to
// change the recording works on its own copy.
constexpr const char* kStart = "2026-12-19 14:32:00";

const std::string& Recording() {
    return test::SynthesisedRecording("clock.KSR",
                                      "--channels 2 --seconds 3 --no-audio --start " + ShellQuote(kStart));
}

// The command under a zone, its corrections kept in dataHome.
test::CommandResult Kestrel(const std::string& zone, const fs::path& dataHome, const std::string& args) {
    // The two variables are set for this one command, so the test process keeps its own zone. The
    // args string goes to the shell as it stands, which is why callers quote every path in it.
    return test::RunCommand("TZ=" + ShellQuote(zone) + " XDG_DATA_HOME=" + ShellQuote(dataHome.string()) + " " +
                            ShellQuote(test::KestrelCli()) + " " + args);
}

// An exact substring match: the spaces, commas and line ends in the expected strings count too.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RecorderClock, SameTimesOptionsAndStampsUnderEveryZone) {
    test::TempDir dir;
    const std::string rec = ShellQuote(Recording());
    std::string infoUtc;
    std::vector<std::uint8_t> yuvUtc, aviUtc;
    // UTC has to come first in the list, because the other zones are compared with the results
    // saved on its pass.
    for (const char* zone : test::kTestTimeZones) {
        SCOPED_TRACE(zone);
        if (std::string(zone) != "UTC") {
            // The zone really moves this machine's clock (its data is installed).
            test::ScopedTimeZone tz(zone);
            // Every zone in the list other than UTC must have a non-zero offset at this instant,
            // or the test fails here.
            EXPECT_NE(test::ScopedTimeZone::LocalOffsetAt(1797000000), 0);
        }
        const auto info = Kestrel(zone, dir.path(), "info " + rec + " --json");
        ASSERT_EQ(info.exitStatus, 0) << info.err;
        EXPECT_TRUE(Has(info.out, "\"first_time\": \"2026-12-19 14:32:00\",")) << info.out;
        // Three seconds from 14:32:00 carry the stamps :00, :01 and :02, so the last time is two
        // seconds after the first.
        EXPECT_TRUE(Has(info.out, "\"last_time\": \"2026-12-19 14:32:02\",")) << info.out;
        EXPECT_FALSE(Has(info.out, "_corrected")) << info.out;
        const auto text = Kestrel(zone, dir.path(), "info " + rec);
        EXPECT_TRUE(Has(text.out, "  time          2026-12-19 14:32:00 .. 2026-12-19 14:32:02\n")) << text.out;

        // The time options read the recorder's clock: the second second of the recording.
        const fs::path yuv = dir / "f.yuv";
        // Start is given as a bare time and end with its date, so both forms are read under each
        // zone.
        const auto frames = Kestrel(zone, dir.path(),
                                    "frames " + rec + " --channel 1 --start 14:32:01 --end '2026-12-19 14:32:02'" +
                                        " --yuv " + ShellQuote(yuv.string()));
        ASSERT_EQ(frames.exitStatus, 0) << frames.err;
        const std::vector<std::uint8_t> pictures = test::ReadFileBytes(yuv);
        // One 640x224 picture in 4:2:0 takes 215040 bytes. An empty file would also leave
        // remainder 0, hence the size check that follows.
        EXPECT_EQ(pictures.size() % (640 * 224 * 3 / 2), 0u);
        EXPECT_GT(pictures.size(), 0u);

        // The stamps burnt into an export: the files are byte for byte the same.
        const fs::path avi = dir / "e.avi";
        const auto exported = Kestrel(zone, dir.path(),
                                      "export " + rec + " " + ShellQuote(avi.string()) +
                                          " --channels 1 --start 14:32:01 --duration 1");
        ASSERT_EQ(exported.exitStatus, 0) << exported.err;
        // The export adds the channel to the name it was given: e.avi becomes e-CH1.avi. Each zone
        // writes to the same paths, so the bytes are read into memory before the next pass.
        const std::vector<std::uint8_t> file = test::ReadFileBytes(dir / "e-CH1.avi");
        ASSERT_FALSE(file.empty());

        if (std::string(zone) == "UTC") {
            infoUtc = info.out;
            yuvUtc = pictures;
            aviUtc = file;
        } else {
            EXPECT_EQ(info.out, infoUtc);
            // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both byte
            // vectors.
            EXPECT_TRUE(pictures == yuvUtc) << "other pictures between the same times";
            EXPECT_TRUE(file == aviUtc) << "another export (its stamps) of the same stretch";
        }
    }
}

// Set once, kept, shown under every command that prints times, removed.
TEST(RecorderClock, CorrectionIsKeptPerRecordingShownAndRemoved) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path copy = dir / "mine.KSR";
    // The copy is corrected and later lengthened, which must not touch the recording the other
    // tests use.
    fs::copy_file(Recording(), copy);
    const std::string rec = ShellQuote(copy.string());

    const auto set = Kestrel("Asia/Kolkata", data, "info " + rec + " --json --clock-offset +00:01:23");
    ASSERT_EQ(set.exitStatus, 0) << set.err;
    for (const char* zone : test::kTestTimeZones) {
        SCOPED_TRACE(zone);
        const auto kept = Kestrel(zone, data, "info " + rec + " --json");
        ASSERT_EQ(kept.exitStatus, 0) << kept.err;
        // 83 seconds are added to both ends: 14:32:00 becomes 14:33:23 and 14:32:02 becomes
        // 14:33:25. The recorder's own times stay as they were.
        EXPECT_TRUE(Has(kept.out, "\"first_time\": \"2026-12-19 14:32:00\",\n"
                                  "  \"last_time\": \"2026-12-19 14:32:02\",\n"
                                  "  \"clock_offset\": \"+00:01:23\",\n"
                                  "  \"first_time_corrected\": \"2026-12-19 14:33:23\",\n"
                                  "  \"last_time_corrected\": \"2026-12-19 14:33:25\",\n"))
            << kept.out;
        const auto text = Kestrel(zone, data, "info " + rec);
        EXPECT_TRUE(Has(text.out, "  time          2026-12-19 14:32:00 [2026-12-19 14:33:23] .. "
                                  "2026-12-19 14:32:02 [2026-12-19 14:33:25]\n"))
            << text.out;
        EXPECT_TRUE(Has(text.out, "  clock         recorder clock +00:01:23 (corrected times in brackets)\n"))
            << text.out;
    }
    // The run that sets a correction already shows it, exactly as later runs do.
    EXPECT_EQ(set.out, Kestrel("UTC", data, "info " + rec + " --json").out);
    const std::string store = test::ReadFileText(data / "kestrel" / "clock-corrections");
    // A stored line holds the offset in seconds (+00:01:23 is 60 + 23 = 83), the file size and the
    // canonical path, separated by tabs.
    EXPECT_TRUE(Has(store, "83\t" + std::to_string(fs::file_size(copy)) + "\t" + fs::canonical(copy).string() + "\n"))
        << store;
    // Another recording, and the user's other data, are untouched.
    EXPECT_FALSE(Has(Kestrel("UTC", data, "info " + ShellQuote(Recording()) + " --json").out, "_corrected"));

    // The export says it and burns both times (the stamps themselves: test_export).
    const auto exported = Kestrel("UTC", data, "export " + rec + " " + ShellQuote((dir / "c.avi").string()) +
                                                   " --channels 1 --duration 1");
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    EXPECT_TRUE(Has(exported.err, "clock correction +00:01:23: the stamps show the recorder's time, then the "
                                  "corrected time in brackets"))
        << exported.err;

    // A negative one replaces it; "none" removes it.
    const auto earlier = Kestrel("UTC", data, "info " + rec + " --json --clock-offset -15:00:00");
    // 14:32:00 less 15 hours crosses midnight, so the date must go back to the 18th as well.
    EXPECT_TRUE(Has(earlier.out, "\"first_time_corrected\": \"2026-12-18 23:32:00\",")) << earlier.out;
    const auto removed = Kestrel("UTC", data, "info " + rec + " --json --clock-offset none");
    ASSERT_EQ(removed.exitStatus, 0) << removed.err;
    EXPECT_FALSE(Has(removed.out, "clock_offset")) << removed.out;
    // A second run without the option shows that the removal was stored, not just applied to the
    // run that asked for it.
    EXPECT_FALSE(Has(Kestrel("UTC", data, "info " + rec + " --json").out, "_corrected"));
    EXPECT_FALSE(Has(test::ReadFileText(data / "kestrel" / "clock-corrections"), copy.filename().string()));

    // A recording known by path and size: one that grew is another recording.
    ASSERT_EQ(Kestrel("UTC", data, "info " + rec + " --clock-offset +00:00:10").exitStatus, 0);
    {
        // The inner block closes the stream, so the 4096 bytes are in the file before the next
        // command looks at its size.
        std::ofstream grow(copy, std::ios::app | std::ios::binary);
        grow << std::string(4096, '\0');
    }
    EXPECT_FALSE(Has(Kestrel("UTC", data, "info " + rec + " --json").out, "_corrected"));
}

TEST(RecorderClock, MalformedCorrectionsAreUsageErrors) {
    test::TempDir dir;
    const std::string rec = ShellQuote(Recording());
    // In turn: no sign, single digits, minutes above 59, a word, and no seconds.
    for (const char* bad : {"00:01:23", "+1:2:3", "+00:60:00", "later", "+00:01"}) {
        SCOPED_TRACE(bad);
        for (const char* command : {"info ", "export "}) {
            // Export also needs an output path; with one given, the correction is the only thing
            // wrong with the command line.
            const std::string out = std::string(command) == "export " ? " " + ShellQuote((dir / "x.avi").string()) : "";
            const auto r = Kestrel("UTC", dir.path(), command + rec + out + " --clock-offset " + ShellQuote(bad));
            EXPECT_EQ(r.exitStatus, 2) << r.err;
            EXPECT_TRUE(Has(r.err, "--clock-offset: \"" + std::string(bad) + "\" is not a clock correction")) << r.err;
        }
    }
    // Corrections are kept under this directory in the data home, so its absence shows that no
    // rejected value was stored.
    EXPECT_FALSE(fs::exists(dir / "kestrel"));
}

}  // namespace
}  // namespace kestrel
