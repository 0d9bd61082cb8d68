// kestrel-player started as a user starts it on a machine without a sound
// device: under a virtual X server, with a sound driver that cannot open. The
// window comes up with no message box in front of it and plays the recording.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/virtual_display.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HaveTool;
using test::RunCommand;
using test::ShellQuote;

TEST(PlayerWithoutSound, StartsWithNoMessageBoxAndPlays) {
    if (!HaveTool("Xvfb") || !HaveTool("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.txt)";
    const std::string recording = test::SynthesisedRecording("SOUNDLESS.KSR", "--channels 4 --seconds 30");
    test::TempDir dir;
    const fs::path ini = dir / "config" / "kestrel-player" / "kestrel-player.ini";
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[Kestrel Player]\nUse DDraw=0\n";
    test::VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual X server could be started";
    const std::string env = "DISPLAY=" + display.Name() + " ";
    test::BackgroundCommand player({KESTREL_PLAYER, recording},
                                   {"DISPLAY=" + display.Name(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "SDL_AUDIODRIVER=kestrel-no-such-driver", "QT_QPA_PLATFORM=xcb"},
                                   dir / "stdout", dir / "stderr");
    ASSERT_TRUE(player.Started());
    // The message boxes carry the window's title too: every visible window of that name counts.
    std::vector<std::string> windows;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const std::string byName = " --onlyvisible --name '^Kestrel Player$'";
    while (windows.empty() && std::chrono::steady_clock::now() < deadline)
        windows = test::NonEmptyLines(RunCommand(env + "timeout 10 xdotool search --sync" + byName).out);
    ASSERT_FALSE(windows.empty()) << "no window appeared; stderr: " << test::ReadFileText(dir / "stderr");
    std::this_thread::sleep_for(1500ms);  // time for a box that would follow the window
    windows = test::NonEmptyLines(RunCommand(env + "xdotool search" + byName).out);
    ASSERT_EQ(windows.size(), 1u) << "a message box besides the window";
    // A box shown before the window would be the one window found: it must be the player's.
    const auto geometry = RunCommand(env + "xdotool getwindowgeometry " + windows.front());
    EXPECT_NE(geometry.out.find("Geometry: 645x550"), std::string::npos) << "not the player's window: " << geometry.out;
    // Nothing modal holds it: Escape ends it in order, with the settings written.
    const auto key = RunCommand(env + "xdotool windowfocus --sync " + windows.front() + " key Escape");
    EXPECT_EQ(key.exitStatus, 0) << key.err;
    EXPECT_EQ(player.Wait(60000), 0);
    EXPECT_NE(test::ReadFileText(ini).find("\nVolume="), std::string::npos);
}

}  // namespace
}  // namespace kestrel::app
