// kestrel-player as a user starts it: under a virtual X server that the test
// starts itself, on a recording given on the command line; Escape (sent with
// xdotool) ends it with exit status 0 and the settings written.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool HaveTool(const char* name) {
    return test::RunCommand(std::string("command -v ") + name).exitStatus == 0;
}

// An Xvfb on a display number it picks itself (-displayfd), so tests running
// side by side never share one; stopped with the object.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its number once it accepts connections; a generous wait for a loaded machine.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.empty() || number.find('\n') == std::string::npos) {
            Stop();
            return;
        }
        name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() { Stop(); }
    const std::string& Name() const { return name_; }

private:
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    std::string name_;
};

TEST(PlayerProgram, EscapeEndsAPlayingWindowWithExitZeroAndSavesTheSettings) {
    if (!HaveTool("Xvfb") || !HaveTool("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.txt)";
    test::TempDir dir;
    const std::string recording = (dir / "DEMO.KSR").string();
    const auto synth = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " synth " + test::ShellQuote(recording) +
                                        " --channels 4 --seconds 30");
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    const fs::path config = dir / "config";
    const fs::path ini = config / "kestrel-player" / "kestrel-player.ini";
    // The software drawing path: the accelerated one is the video window's tests' business, and a
    // message about it would take the Escape key.
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[Kestrel Player]\nUse DDraw=0\n";
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual X server could be started";

    const std::string env = "DISPLAY=" + display.Name() + " XDG_CONFIG_HOME=" + test::ShellQuote(config.string()) +
                            " SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb ";
    // The player in the background; its exit status lands in a file.
    const fs::path rc = dir / "rc";
    const fs::path err = dir / "stderr";
    const std::string start = "(" + env + test::ShellQuote(KESTREL_PLAYER) + " " + test::ShellQuote(recording) +
                              " 2>" + test::ShellQuote(err.string()) + "; echo $? >" + test::ShellQuote(rc.string()) +
                              ") >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(start.c_str()), 0);
    // Wait (generously: a loaded machine) for the window, then for it to play a while.
    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (window.empty() && std::chrono::steady_clock::now() < deadline && !fs::exists(rc)) {
        const auto found = test::RunCommand(env + "timeout 10 xdotool search --sync --onlyvisible --name '^Kestrel Player$'");
        std::istringstream lines(found.out);
        std::getline(lines, window);
    }
    ASSERT_FALSE(window.empty()) << "no window appeared; stderr: " << test::RunCommand("cat " + test::ShellQuote(err.string())).out;
    const auto geometry = test::RunCommand(env + "xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.out.find("Geometry: 645x550"), std::string::npos) << geometry.out;
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(rc)) << "the player ended by itself";
    const auto key = test::RunCommand(env + "xdotool windowfocus --sync " + window + " key Escape");
    EXPECT_EQ(key.exitStatus, 0) << key.err;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(rc) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(rc)) << "Escape did not end the player";
    std::this_thread::sleep_for(100ms);
    std::ifstream in(rc);
    int status = -1;
    in >> status;
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(ini));
    std::ifstream settings(ini);
    std::ostringstream text;
    text << settings.rdbuf();
    EXPECT_EQ(text.str().rfind("[Kestrel Player]\nCapture Path=", 0), 0u) << text.str();
    EXPECT_NE(text.str().find("\nEnable && Hidden cusor on DVR side=1\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::app
