// `kestrel activity` on a recording made by the project's encoder: a person
// crosses the region at a known time; the outputs, the time options and the
// usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "encode/synth.h"
#include "encode/test_picture.h"
#include "recording/time_text.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::RunCommand;
using test::ShellQuote;

// 2026-01-02 03:04:05 is the synthesiser's first time; a person crosses
// x 200..460 from 10 s to 14 s, inside the region 300,60,100,100 from 10.9 to 13.1 s.
class ActivityCommand : public ::testing::Test {
protected:
    // Synthesises the recording once for the whole suite, since the tests only read it. The plan
    // comes before the drawing callback because the callback needs the planned picture rate to
    // turn seconds into frame numbers.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        SynthOptions o;
        o.channels = 2;
        o.seconds = 24;
        o.audio = false;
        o.fps = 15;
        SynthPlan plan;
        std::string error;
        ASSERT_TRUE(PlanSynthesis(o, &plan, &error)) << error;
        const double pps = plan.picturesPerSecond;
        o.draw = [pps](int channel, int frame, int w, int h, std::uint8_t* picture) {
            ActivityScene s;
            s.noise = 4;
            // Channel index 0 is CH1 on the command line. The other channel gets the noise but no
            // walker, which makes it the still scene.
            if (channel == 0) {
                SceneWalker walker;
                // Seconds become frame numbers through the planned rate: at 15 pictures per second
                // the walk would run from frame 150 to frame 210. Its x covers 260 pixels in 4 s,
                // 65 a second, so it reaches 400, the region's right edge, 200 / 65 = 3.1 s after
                // the start, at 13.1 s.
                walker.fromFrame = static_cast<int>(std::lround(10 * pps));
                walker.toFrame = static_cast<int>(std::lround(14 * pps));
                walker.x0 = 200;
                walker.x1 = 460;
                walker.y0 = walker.y1 = 70;
                s.walkers.push_back(walker);
            }
            DrawActivityScene(s, channel, frame, w, h, picture);
        };
        path_ = new std::string((dir_->path() / "door.KSR").string());
        ASSERT_TRUE(SynthesizeRecording(*path_, o, &error)) << error;
    }
    static void TearDownTestSuite() {
        delete path_;
        delete dir_;
    }
    // The recording's path is quoted for the shell, but the options are appended as they are, so
    // that the shell splits them into separate arguments.
    static test::CommandResult Activity(const std::string& options) {
        // The time index of a window is kept in the test's own cache.
        return RunCommand("XDG_CACHE_HOME=" + ShellQuote((dir_->path() / "cache").string()) + " " +
                          ShellQuote(test::KestrelCli()) + " activity " + ShellQuote(*path_) + " " + options);
    }
    // Seconds after the recording's first time of a "YYYY-MM-DD HH:MM:SS" text.
    static double After(const std::string& text) {
        std::string error;
        const auto t = ParseTimePoint(text, 0, &error);
        EXPECT_TRUE(t.has_value()) << text << ": " << error;
        // The -1 of an unreadable time also lies outside the one-second tolerance of the callers'
        // checks.
        return t ? static_cast<double>(*t - ClockSeconds(ClockDateTime(kSynthDefaultStart))) : -1;
    }
    // Static because the suite's set-up runs before any fixture object exists; both stay null
    // until it assigns them.
    static test::TempDir* dir_;
    static std::string* path_;
};
test::TempDir* ActivityCommand::dir_ = nullptr;
std::string* ActivityCommand::path_ = nullptr;

// The value of "name": "..." in a line of JSON.
std::string Field(const std::string& text, const std::string& name, std::size_t from = 0) {
    const std::size_t at = text.find("\"" + name + "\": ", from);
    if (at == std::string::npos) return {};
    // Skips the two quotes, the colon and the space around the name: for "channel" the value
    // begins 7 + 4 = 11 characters after the match.
    std::size_t begin = at + name.size() + 4;
    if (text[begin] == '"') {
        const std::size_t end = text.find('"', begin + 1);
        return text.substr(begin + 1, end - begin - 1);
    }
    // A bare number ends at a comma, a closing brace or the line's end.
    const std::size_t end = text.find_first_of(",}\n", begin);
    return text.substr(begin, end - begin);
}

TEST_F(ActivityCommand, JsonAndCsvGiveTheCrossingInTheRegionAndNothingElsewhere) {
    const test::CommandResult json = Activity("--channel 1 --region 300,60,100,100 --json");
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    ASSERT_EQ(Field(json.out, "channel"), "1");
    // Every stretch is an object that opens with its "from". The offset of the first one is then
    // handed to Field, so that the values are read from that stretch and not from earlier text.
    const std::size_t first = json.out.find("{\"from\"");
    ASSERT_NE(first, std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("{\"from\"", first + 1), std::string::npos) << "one stretch only:\n" << json.out;
    EXPECT_NEAR(After(Field(json.out, "from", first)), 10.9, 1.0) << json.out;
    EXPECT_NEAR(After(Field(json.out, "to", first)), 13.1, 1.0) << json.out;
    EXPECT_GT(std::stod(Field(json.out, "peak", first)), 5.0);

    const test::CommandResult csv = Activity("--channel 1 --region 300,60,100,100 --csv");
    ASSERT_EQ(csv.exitStatus, 0) << csv.err;
    const std::vector<std::string> lines = test::NonEmptyLines(csv.out);
    // The header and one row, matching the single stretch in the JSON.
    ASSERT_EQ(lines.size(), 2u) << csv.out;
    EXPECT_EQ(lines[0], "from,to,peak,mean,frames");
    // The first 40 characters are two times of 19 characters, each followed by a comma, so both
    // formats must report the same stretch.
    EXPECT_EQ(lines[1].substr(0, 40), Field(json.out, "from", first) + "," + Field(json.out, "to", first) + ",");

    // The other channel is a still scene; a window before the crossing has none either.
    for (const std::string options : {"--channel 2 --json", "--channel 1 --region 300,60,100,100 --end +9s --json"}) {
        const test::CommandResult quiet = Activity(options);
        // Finding no activity is a success with an empty list, not an error.
        ASSERT_EQ(quiet.exitStatus, 0) << options << ": " << quiet.err;
        EXPECT_NE(quiet.out.find("\"events\": []"), std::string::npos) << options << ":\n" << quiet.out;
    }
    // A threshold above anything a person makes in the region finds nothing.
    const test::CommandResult high = Activity("--channel 1 --region 300,60,100,100 --threshold 99 --csv");
    ASSERT_EQ(high.exitStatus, 0) << high.err;
    EXPECT_EQ(test::NonEmptyLines(high.out).size(), 1u) << high.out;
}

TEST_F(ActivityCommand, RefusesBadOptionsAndMissingChannels) {
    struct Case {
        std::string options;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", 2, "--channel: is required"},
        {"--channel 1 --region 10,10,100", 2, "--region: takes X,Y,W,H"},
        {"--channel 1 --region 600,10,100,100", 2, "--region: must lie inside the picture"},
        {"--channel 1 --region 10,10,0,100", 2, "--region: must lie inside the picture"},
        {"--channel 1 --threshold 0", 2, "--threshold: takes a value above 0"},
        {"--channel 1 --json --csv", 2, "give --json or --csv, not both"},
        {"--channel 1 --end +5s --duration 3s", 2, "give --end or --duration, not both"},
        {"--channel 3", 1, "no pictures of CH3; the recording has CH1, CH2"},
        {"--channel 1 --region 0,240,16,16", 1, "--region: starts below the picture of CH1 (640 x 224)"},
    };
    for (const Case& c : cases) {
        const test::CommandResult r = Activity(c.options);
        EXPECT_EQ(r.exitStatus, c.status) << c.options << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.options << ": " << r.err;
        // A refused command leaves standard output empty, so a reader of the JSON or CSV never
        // gets part of a result.
        EXPECT_TRUE(r.out.empty()) << c.options;
    }
}

}  // namespace
}  // namespace kestrel
