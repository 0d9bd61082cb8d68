// kestrel-player started with "/IP:" and "/PORT:" against `kestrel serve`,
// under a virtual X server the test starts itself: the Login dialog opens by
// itself, the password typed with xdotool and Enter bring the served channel
// on screen (read back from a picture of the screen), Escape ends the player.
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "app/virtual_display.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HaveTool;
using test::RunCommand;
using test::ShellQuote;

// The first window whose name matches, waiting (generously) for it.
std::string FindWindow(const std::string& env, const std::string& name, const fs::path& ended) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(ended)) {
        // The pattern is anchored at both ends, so only a window with exactly this title matches.
        // --sync blocks until a window appears, so the 10 s timeout hands control back to the
        // loop, which can then notice that the player has ended. env must end in a space, as it is
        // put straight in front of the command.
        const auto found = RunCommand(env + "timeout 10 xdotool search --sync --onlyvisible --name '^" + name + "$'");
        std::istringstream lines(found.out);
        std::string window;
        if (std::getline(lines, window) && !window.empty()) return window;
    }
    // Empty means either that the deadline passed or that the file named by ended appeared first.
    return {};
}

TEST(PlayerProgram, TheDvrOptionsOpenTheLoginDialogAndThePasswordBringsTheLivePicture) {
    if (!HaveTool("Xvfb") || !HaveTool("xdotool") || !HaveTool("import"))
        GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick (scripts/packages.txt)";
    test::TempDir dir;
    const std::string recording = (dir / "LIVE.KSR").string();
    const auto synth =
        RunCommand(ShellQuote(test::KestrelCli()) + " synth " + ShellQuote(recording) + " --channels 2 --seconds 3");
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    test::BackgroundServe serve(recording, {"--channel", "2"}, {"KESTREL_PASSWORD=open sesame"}, dir.path());
    ASSERT_NE(serve.Port(), 0) << serve.Err();
    const std::string port = std::to_string(serve.Port());

    const fs::path config = dir / "config";
    fs::create_directories(config / "kestrel-player");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the player starts and can read the settings.
    std::ofstream(config / "kestrel-player" / "kestrel-player.ini") << "[Kestrel Player]\nUse DDraw=0\n";
    test::VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual X server could be started";
    const std::string env = "DISPLAY=" + display.Name() + " XDG_CONFIG_HOME=" + ShellQuote(config.string()) +
                            " SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb ";
    const fs::path rc = dir / "rc";
    const fs::path err = dir / "stderr";
    // The subshell writes the player's exit status to rc once the player has ended. The existence
    // of rc therefore serves as the end signal, both in FindWindow and after Escape.
    const std::string start = "(" + env + ShellQuote(KESTREL_PLAYER) + " /IP:127.0.0.1 /PORT:" + port + " 2>" +
                              ShellQuote(err.string()) + "; echo $? >" + ShellQuote(rc.string()) +
                              ") >/dev/null 2>&1 &";
    // The trailing & makes the shell return at once, so 0 here says only that the command was
    // launched. A player that fails to start shows up through rc and the stderr file.
    ASSERT_EQ(std::system(start.c_str()), 0);

    const std::string login = FindWindow(env, "Login", rc);
    ASSERT_FALSE(login.empty()) << "no Login dialog appeared; stderr: " << test::ReadFileText(err);
    const auto typed = RunCommand(env + "xdotool windowfocus --sync " + login + " type --delay 20 'open sesame'");
    EXPECT_EQ(typed.exitStatus, 0) << typed.err;
    const auto enter = RunCommand(env + "xdotool key Return");
    EXPECT_EQ(enter.exitStatus, 0) << enter.err;

    // The served channel on screen: the video area of the window (at 2, 27) fills with the picture.
    const std::string window = FindWindow(env, "Kestrel Player", rc);
    ASSERT_FALSE(window.empty());
    const auto geometry = RunCommand(env + "xdotool getwindowgeometry --shell " + window);
    int x = 0, y = 0;
    std::istringstream lines(geometry.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 is a prefix test, and + 2 skips the "X=", so "X=35" gives 35.
        if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    const fs::path shot = dir / "screen.png";
    int lit = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lit < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        // A failed grab goes back to the loop condition, so the deadline still applies.
        if (RunCommand(env + "import -window root " + ShellQuote(shot.string())).exitStatus != 0) continue;
        const QImage screen(QString::fromStdString(shot.string()));
        // Each screenshot is counted afresh; otherwise a few bright points would add up to 200
        // over many rounds.
        lit = 0;
        // The grid has 25 rows of 38 points, 950 in all, so 200 lit points are about a fifth of
        // the sampled area.
        for (int py = 40; py < 440; py += 16)
            for (int px = 20; px < 620; px += 16) lit += qGray(screen.pixel(x + 2 + px, y + 27 + py)) > 40 ? 1 : 0;
    }
    EXPECT_GE(lit, 200) << "the live picture did not appear";
    EXPECT_NE(serve.Err().find("client logged in\n"), std::string::npos) << serve.Err();

    RunCommand(env + "xdotool windowfocus --sync " + window + " key Escape");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(rc) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(rc)) << "Escape did not end the player";
    // The shell creates rc when it opens the redirection, just before echo writes to it, so the
    // file can exist while still empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::ReadFileText(rc), "0\n");
    EXPECT_NE(serve.Err().find("client logged out\n"), std::string::npos) << "the player logged out";
    // Checked after the player has ended, so settings saved on exit are covered too.
    EXPECT_EQ(test::ReadFileText(config / "kestrel-player" / "kestrel-player.ini").find("sesame"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::app
