// The quick look at the start of a recording that tells a dialog its channels.
#include "export/channel_survey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/types.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

TEST(ChannelSurvey, TellsTheChannelsOfARecordingAndNothingOfOtherFiles) {
    test::TempDir dir;
    struct Case {
        int channels;
        int want;
    };
    for (const Case c : {Case{1, 1}, Case{4, 4}, Case{6, 6}, Case{16, 16}}) {
        // The helper supplies a one-second recording with the wanted number of channels.
        const std::string& path = test::SynthesisedRecording("survey" + std::to_string(c.channels) + ".KSR",
                                                             "--channels " + std::to_string(c.channels) + " --seconds 1");
        EXPECT_EQ(SurveyChannelCount(path, kBuildVideoFormat), c.want) << c.channels;
        // The last argument limits how much is read, so with 0 even a real recording shows no
        // channels.
        EXPECT_EQ(SurveyChannelCount(path, kBuildVideoFormat, 0), 0) << "nothing read, nothing found";
    }
    const std::string text = (dir / "notes.txt").string();
    // The temporary stream closes at the end of the statement, so all 20000 bytes are in the file
    // before it is surveyed.
    std::ofstream(text) << std::string(20000, 'x');
    EXPECT_EQ(SurveyChannelCount(text, kBuildVideoFormat), 0);
    const std::string empty = (dir / "empty.ksr").string();
    // Opening for output is enough to create a file of zero bytes.
    std::ofstream{empty};
    EXPECT_EQ(SurveyChannelCount(empty, kBuildVideoFormat), 0);
    // A file that cannot be opened also gives 0, not an error of its own.
    EXPECT_EQ(SurveyChannelCount((dir / "missing.ksr").string(), kBuildVideoFormat), 0);
    EXPECT_EQ(SurveyChannelCount(dir.path().string(), kBuildVideoFormat), 0);  // a folder
}

}  // namespace
}  // namespace kestrel
