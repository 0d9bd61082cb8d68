// The regions and bookmarks kept per recording: known by path and size, other
// recordings' lines and unreadable lines left as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "recording/recording_notes.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

class RecordingNotes : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* d = std::getenv("XDG_DATA_HOME")) saved_ = d;
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        Write(a_, 1000);
        Write(b_, 2000);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    static void Write(const fs::path& p, std::size_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }
    test::TempDir dir_;
    fs::path a_ = dir_ / "A.KSR", b_ = dir_ / "with\ttab.KSR";
    std::optional<std::string> saved_;
};

TEST_F(RecordingNotes, RegionsAndBookmarksComeBackPerRecordingAndAreForgottenWhenTheFileChanges) {
    const std::vector<KeptActivityRegion> regions{{0, 300, 60, 100, 100, 5}, {3, 0, 0, 640, 224, 12.5}};
    const std::vector<Bookmark> marks{{1772721130, 1, "van at the gate"}, {1772721190, 0, ""}};
    std::string error;
    ASSERT_TRUE(SaveActivityRegions(a_.string(), regions, &error)) << error;
    ASSERT_TRUE(SaveBookmarks(a_.string(), marks, &error)) << error;
    ASSERT_TRUE(SaveBookmarks(b_.string(), {{5, 2, "other"}}, &error)) << error;
    // A line that does not parse stays in the file untouched.
    std::ofstream(BookmarkFile(), std::ios::app) << "not a bookmark\n";

    EXPECT_EQ(LoadActivityRegions(a_.string()), regions);
    EXPECT_EQ(LoadBookmarks(a_.string()), marks);
    EXPECT_EQ(LoadBookmarks(b_.string()), (std::vector<Bookmark>{{5, 2, "other"}})) << "a tab in the path";
    EXPECT_TRUE(LoadActivityRegions(b_.string()).empty());

    // Replacing one recording's list leaves the others' lines.
    ASSERT_TRUE(SaveBookmarks(a_.string(), {marks[1]}, &error)) << error;
    EXPECT_EQ(LoadBookmarks(a_.string()), std::vector<Bookmark>{marks[1]});
    EXPECT_EQ(LoadBookmarks(b_.string()).size(), 1u);
    EXPECT_NE(test::ReadFileText(BookmarkFile()).find("not a bookmark\n"), std::string::npos);

    // Another file at the same path (another size) has nothing kept.
    Write(a_, 1001);
    EXPECT_TRUE(LoadBookmarks(a_.string()).empty());
    EXPECT_TRUE(LoadActivityRegions(a_.string()).empty());
    // A missing recording cannot be keyed.
    EXPECT_FALSE(SaveBookmarks((dir_ / "gone.KSR").string(), marks, &error));
    EXPECT_NE(error.find("gone.KSR"), std::string::npos);
}

TEST_F(RecordingNotes, DamagedLinesAreSkipped) {
    std::string error;
    ASSERT_TRUE(SaveActivityRegions(a_.string(), {{1, 10, 10, 50, 50, 5}}, &error)) << error;
    const std::string path = fs::canonical(a_).string();
    std::ofstream(ActivityRegionFile(), std::ios::app)
        << "1000\t99\t0\t0\t10\t10\t5\t" << path << "\n"     // no such channel
        << "1000\t2\t0\t0\t0\t10\t5\t" << path << "\n"       // empty
        << "1000\t2\t0\t0\t10\t10\tlots\t" << path << "\n"   // no threshold
        << "1000\t2\t0\t0\t10\t10\n";                        // cut short
    EXPECT_EQ(LoadActivityRegions(a_.string()), (std::vector<KeptActivityRegion>{{1, 10, 10, 50, 50, 5}}));
}

}  // namespace
}  // namespace kestrel
