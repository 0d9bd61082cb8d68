// The window's own files on a disk that fills up: a still capture that does
// not fit says so, naming the file, and leaves no piece of a bitmap; a
// display recording cut short says so and keeps its whole frames; a settings
// save that does not fit keeps the old settings file whole.
#include <unistd.h>

#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/compressor_dialog.h"
#include "app/settings.h"
#include "app/window_fixture.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

bool SaysDiskFull(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos || text.find(std::strerror(EFBIG)) != std::string::npos;
}

// Takes the last free byte of a mounted small disk.
void Fill(const test::SmallDisk& disk) {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
}

// What f writes to the standard error, through a pipe (a file-size limit does
// not apply to it, as it would to a file taking the text).
template <typename F>
std::string StandardErrorOf(F f) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return text;
}

class FullDisk : public WindowTest {};

TEST_F(FullDisk, AStillCaptureThatDoesNotFitIsToldAndLeavesNoFile) {
    // Room for less than the window's picture (640 x 448 at 32 bits is 1.1 MB).
    test::SmallDisk disk(600000);
    if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
    const fs::path folder = disk / "Snap";
    WriteSettings("Use DDraw=0\nCapture Path=" + folder.string() + "\n");
    MainDialog& d = Start();
    {
        std::optional<test::FileSizeLimit> limit;
        if (!disk.mounted()) limit.emplace(200000);
        d.RunCommand(kIdStillCapture);
    }
    ASSERT_EQ(messages_.size(), 1u);
    const std::string& told = messages_[0];
    const std::string start = "Still capture failed: cannot write " + folder.string() + "/";
    EXPECT_EQ(told.rfind(start, 0), 0u) << told;
    EXPECT_TRUE(QRegularExpression("^\\d{8}-\\d{6}\\.bmp: ")
                    .match(QString::fromStdString(told.substr(std::min(told.size(), start.size()))))
                    .hasMatch())
        << told;
    EXPECT_TRUE(SaysDiskFull(told)) << told;
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "neither half a bitmap nor the file it was written into";
    d.Shutdown();
}

TEST_F(FullDisk, ADisplayRecordingCutShortIsToldWithItsFileAndKeepsItsWholeFrames) {
    if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
    // Room for two frames of 640 x 448 at 24 bits and a part of a third.
    test::SmallDisk disk(2200000);
    if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
    const std::string& recording = test::SynthesisedRecording("FOUR.KSR", "--channels 4 --seconds 6");
    MainDialog& d = Start({recording});
    ASSERT_TRUE(test::PumpUntil([&] { return d.Engine().GetState() == 2; }, 20000));
    const fs::path avi = disk / "shown.avi";
    std::optional<test::FileSizeLimit> limit;
    if (!disk.mounted()) limit.emplace(disk.bytes());
    test::ModalDriver driver;
    driver
        .ThenFileName(avi.string())
        .Then<CompressorDialog>([](CompressorDialog& c) { c.accept(); });
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(driver.Done());
    ASSERT_TRUE(d.Engine().GetAviRecording());
    ASSERT_TRUE(test::PumpUntil([&] { return !d.Engine().GetDisplayRecordingError().empty(); }, 30000));
    QTest::mouseClick(d.Button(kIdSaveAvi), Qt::LeftButton, {}, QPoint(5, 5));
    limit.reset();
    EXPECT_FALSE(d.Engine().GetAviRecording());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Recording into " + avi.string() + " failed: ", 0), 0u) << messages_[0];
    EXPECT_TRUE(SaysDiskFull(messages_[0])) << messages_[0];
    const auto probe = test::RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 " + test::ShellQuote(avi.string()));
    EXPECT_EQ(probe.exitStatus, 0);
    EXPECT_EQ(probe.err, "") << "only whole frames are kept";
    EXPECT_EQ(std::atoi(probe.out.c_str()), 2) << probe.out;
    d.Shutdown();
}

TEST_F(FullDisk, ASaveThatDoesNotFitKeepsTheOldSettingsAndSaysWhy) {
    test::SmallDisk disk(64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << "no small filesystem for a full-disk test: " << disk.why();
    settingsPath_ = disk / "kestrel-player.ini";
    WriteSettings("Use DDraw=0\nIP Address=10.1.2.3\nVolume=40\n");
    const std::string before = SettingsText();
    MainDialog& d = Start();
    d.Engine().SetVolume(90);  // a change the save would store
    if (disk.mounted()) Fill(disk);
    std::string err;
    {
        std::optional<test::FileSizeLimit> limit;
        if (!disk.mounted()) limit.emplace(64);
        err = StandardErrorOf([&] { d.Shutdown(); });
    }
    EXPECT_EQ(err.rfind("kestrel-player: cannot write " + settingsPath_.string() + ": ", 0), 0u) << err;
    EXPECT_TRUE(SaysDiskFull(err)) << err;
    EXPECT_EQ(SettingsText(), before);
    std::string warning;
    const Settings kept = LoadSettingsFile(settingsPath_.string(), warning);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(kept.ipAddress, "10.1.2.3");
    EXPECT_EQ(kept.volume, 40);
    for (const auto& entry : fs::directory_iterator(disk.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "kestrel-player.ini" || name == "filler") << "left behind: " << name;
    }
}

}  // namespace
}  // namespace kestrel::app
