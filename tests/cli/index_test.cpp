// `kestrel index` and the times of `kestrel info`, on recordings laid out as
// ring recorders leave them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

// Builds recordings with `kestrel synth` and runs the command on them, all inside one temporary
// folder. gtest makes a new fixture object for each test, so tests do not share a cache, but the
// runs within one test do. Their order matters there: an `index` run leaves an entry that a later
// run on the same recording can be answered from.
class IndexCommand : public ::testing::Test {
protected:
    // The command with its cache in this test's folder.
    test::CommandResult Run(const std::string& args, const std::string& zone = "UTC") {
        // The assignments stand before the command, so the shell sets them for this run only. args
        // is pasted in as it is so that it can hold several options; callers quote the paths in
        // it.
        return test::RunCommand("TZ=" + zone + " XDG_CACHE_HOME=" + ShellQuote((dir / "cache").string()) + " " +
                                ShellQuote(test::KestrelCli()) + " " + args);
    }
    std::string Synth(const std::string& name, const std::string& options) {
        const fs::path path = dir / name;
        const auto r = test::RunCommand(ShellQuote(test::KestrelCli()) + " synth " + ShellQuote(path.string()) + " " +
                                        options);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return path.string();
    }
    // A ring that has gone round: the newest footage (10:00) lies before the oldest (08:00).
    std::string Ring() {
        const auto older = test::ReadFileBytes(Synth("older.KSR", "--start '2026-03-04 08:00:00' --seconds 20 "
                                                                  "--channels 2"));
        auto disk = test::ReadFileBytes(Synth("newer.KSR", "--start '2026-03-04 10:00:00' --seconds 10 --channels 2"));
        // The older bytes go after the newer ones, so place in the file and time disagree: a
        // reader that took the file's first and last footage for its start and end would give
        // 10:00:00 and 08:00:19.
        disk.insert(disk.end(), older.begin(), older.end());
        test::WriteFileBytes(dir / "ring.KSR", disk);
        return (dir / "ring.KSR").string();
    }
    test::TempDir dir;
};

// Checks one ring in three outputs: JSON, text and `info`. The JSON run has to come first, as the
// text run after it expects to find the index already kept.
TEST_F(IndexCommand, WrappedRingIsShownInTimeOrder) {
    const std::string ring = Ring();
    const auto r = Run("index " + ShellQuote(ring) + " --json");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& j = r.out;
    // Ten seconds of footage from 10:00:00 have 10:00:09 as their last time. The duration takes in
    // the gap as well: two hours and 9 seconds, 7200 + 9 = 7209.
    EXPECT_NE(j.find("\"earliest\": \"2026-03-04 08:00:00\",\n  \"latest\": \"2026-03-04 10:00:09\",\n"
                     "  \"duration_s\": 7209,"),
              std::string::npos)
        << j;
    for (const char* ch : {"\"1\"", "\"2\""}) {
        const std::size_t at = j.find(std::string("    ") + ch + ": {\"stretches\": [\n");
        ASSERT_NE(at, std::string::npos) << ch << "\n" << j;
        // Comparing this position with that of the first "from" after the channel's key shows that
        // the 08:00 stretch is listed first, not just somewhere. At 15 frames a second its 20
        // seconds hold 300 frames, and the 10 seconds from 10:00 hold 150.
        EXPECT_EQ(j.find("{\"from\": \"2026-03-04 08:00:00\", \"to\": \"2026-03-04 08:00:19\", \"frames\": 300,", at),
                  j.find("{\"from\"", at))
            << j;
        EXPECT_NE(j.find("{\"from\": \"2026-03-04 10:00:00\", \"to\": \"2026-03-04 10:00:09\", \"frames\": 150,", at),
                  std::string::npos)
            << j;
    }
    // The gap runs from the last time of one stretch to the first of the next: 1:59:41 is 3600 +
    // 3540 + 41 = 7181 seconds.
    EXPECT_NE(j.find("\"gaps\": [\n    {\"from\": \"2026-03-04 08:00:19\", \"to\": \"2026-03-04 10:00:00\", "
                     "\"seconds\": 7181}\n  ],"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"key_frames\": {\"1\": 15, \"2\": 15}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"damaged\": [],\n  \"damaged_blocks\": 0,\n  \"cached\": false\n}\n"), std::string::npos) << j;

    const auto text = Run("index " + ShellQuote(ring));
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    const auto lines = test::NonEmptyLines(text.out);
    ASSERT_GE(lines.size(), 9u) << text.out;
    EXPECT_EQ(lines[1], "  time          2026-03-04 08:00:00 .. 2026-03-04 10:00:09");
    EXPECT_EQ(lines[2], "  duration      2:00:09");
    EXPECT_EQ(lines[3], "  CH1           450 frames, 15 key, 2 stretches");
    EXPECT_EQ(lines[4], "                2026-03-04 08:00:00 .. 2026-03-04 08:00:19  0:19, 300 frames");
    EXPECT_EQ(lines[5], "                2026-03-04 10:00:00 .. 2026-03-04 10:00:09  0:09, 150 frames");
    EXPECT_EQ(lines[9], "  gap           2026-03-04 08:00:19 .. 2026-03-04 10:00:00 (1:59:41 without footage)");
    EXPECT_EQ(lines.back(), "  index         loaded from the cache");

    // info: its first and last time in time order, and the gap (its other fields as before).
    const auto info = Run("info " + ShellQuote(ring) + " --json");
    ASSERT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("\"first_time\": \"2026-03-04 08:00:00\",\n  \"last_time\": \"2026-03-04 10:00:09\",\n"
                            "  \"duration_s\": 7209,"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\"gaps\": [\n    {\"from\": \"2026-03-04 08:00:19\", \"to\": \"2026-03-04 10:00:00\", "
                            "\"seconds\": 7181}\n  ]"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("{\"channel\": 1, \"video_frames\": 450, \"key_frames\": 15"), std::string::npos);
}

TEST_F(IndexCommand, TheMachinesTimeZoneChangesNothing) {
    const std::string ring = Ring();
    // --rebuild makes each run index the recording again; without it, runs after the first could
    // be answered from the entry made under UTC and would match whatever the zone did. It also
    // keeps "cached" at false throughout, so whole outputs can be compared.
    const auto utc = Run("index " + ShellQuote(ring) + " --json --rebuild", "UTC");
    const auto utcInfo = Run("info " + ShellQuote(ring) + " --json", "UTC");
    ASSERT_EQ(utc.exitStatus, 0) << utc.err;
    for (const char* zone : {"America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "EST5EDT"}) {
        SCOPED_TRACE(zone);
        const auto r = Run("index " + ShellQuote(ring) + " --json --rebuild", zone);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, utc.out);
        EXPECT_EQ(Run("info " + ShellQuote(ring) + " --json", zone).out, utcInfo.out);
    }
}

TEST_F(IndexCommand, KeptEntryIsUsedUntilTheRecordingChanges) {
    const std::string rec = Synth("rec.KSR", "--seconds 6 --channels 1 --no-audio");
    const auto first = Run("index " + ShellQuote(rec) + " --json");
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_NE(first.out.find("\"cached\": false"), std::string::npos);
    const auto second = Run("index " + ShellQuote(rec) + " --json");
    EXPECT_NE(second.out.find("\"cached\": true"), std::string::npos);
    // Apart from where it came from, the same answer.
    std::string same = second.out;
    // 14 is the length of `"cached": true`: 8 for the quoted name, 2 for the colon and space, 4
    // for the value.
    same.replace(same.find("\"cached\": true"), 14, "\"cached\": false");
    EXPECT_EQ(same, first.out);
    EXPECT_NE(Run("index " + ShellQuote(rec) + " --json --rebuild").out.find("\"cached\": false"), std::string::npos);
    // Only the cache folder was written to.
    EXPECT_TRUE(fs::is_directory(dir / "cache" / "kestrel"));

    // The same name made anew with other footage: not answered from the entry.
    Synth("rec.KSR", "--seconds 6 --channels 1 --no-audio --start '2026-05-06 07:08:09'");
    // The path, length and channel count are the same as before and only the start of the footage
    // differs, so an entry looked up by name alone would still give the old times.
    const auto other = Run("index " + ShellQuote(rec) + " --json");
    EXPECT_NE(other.out.find("\"cached\": false"), std::string::npos);
    EXPECT_NE(other.out.find("\"earliest\": \"2026-05-06 07:08:09\""), std::string::npos) << other.out;
}

// Status 2 is for a command line that is wrong in itself, 1 for a path that cannot be indexed: a
// missing file, plain text, a folder. Either way stdout must stay empty.
TEST_F(IndexCommand, BadInputAndUsage) {
    const std::string rec = Synth("rec.KSR", "--seconds 1 --channels 1 --no-audio");
    test::WriteFileBytes(dir / "text.KSR", std::vector<std::uint8_t>(3 * 4096, 'x'));
    struct Case {
        std::string args;
        int status;
        std::string err;  // the start of stderr's first line
    } cases[] = {
        {"index", 2, "kestrel: index: expects one PATH"},
        {"index " + ShellQuote(rec) + " --format-index 9", 2, "kestrel: index: "},
        {"index " + ShellQuote(rec) + " --colour", 2, "kestrel: index: "},
        {"index " + ShellQuote((dir / "none.KSR").string()), 1, "kestrel: index: "},
        {"index " + ShellQuote((dir / "text.KSR").string()), 1, "kestrel: index: "},
        {"index " + ShellQuote(dir.path().string()), 1, "kestrel: index: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = Run(c.args);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const auto help = Run("index --help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("usage: kestrel index PATH [--json] [--rebuild]", 0), 0u) << help.out;
    // An unwritable cache costs only the keeping: the index is still printed.
    const auto r = test::RunCommand("TZ=UTC XDG_CACHE_HOME=/proc/no-such " + ShellQuote(test::KestrelCli()) +
                                    " index " + ShellQuote(rec) + " --json");
    // /proc takes no new folders, so the cache cannot be made there, even by root. The command is
    // put together by hand because Run points the cache at the test's own folder.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\"cached\": false"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
