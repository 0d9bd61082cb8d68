// kestrel-player started again and again under a virtual X server: the place
// and size the window had when it ended are where it comes back, and a place
// saved on a display that is gone comes back onto the screen.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

#include "app/virtual_display.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HaveTool;
using test::VirtualDisplay;

struct Place {
    int x = -1, y = -1, width = -1, height = -1;
    friend bool operator==(const Place&, const Place&) = default;
};

std::ostream& operator<<(std::ostream& out, const Place& p) {
    return out << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

class PlayerPlace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTool("Xvfb") || !HaveTool("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.txt)";
        ASSERT_FALSE(display_.Name().empty()) << "no virtual X server could be started";
        fs::create_directories(ini_.parent_path());
        WriteSettings("");
        env_ = "DISPLAY=" + display_.Name() + " XDG_CONFIG_HOME=" + test::ShellQuote((dir_ / "config").string()) +
               " SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb ";
    }
    // The software drawing path, so that no message about the accelerated one takes the keys.
    void WriteSettings(const std::string& more) { std::ofstream(ini_) << "[Kestrel Player]\nUse DDraw=0\n" << more; }
    // Starts the player and waits for its window.
    void Launch() {
        fs::remove(rc_);
        const std::string start = "(" + env_ + test::ShellQuote(KESTREL_PLAYER) + " 2>>" +
                                  test::ShellQuote((dir_ / "stderr").string()) + "; echo $? >" +
                                  test::ShellQuote(rc_.string()) + ") >/dev/null 2>&1 &";
        ASSERT_EQ(std::system(start.c_str()), 0);
        window_.clear();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (window_.empty() && std::chrono::steady_clock::now() < deadline && !fs::exists(rc_)) {
            const auto found = Xdotool("timeout 10 xdotool search --sync --onlyvisible --name '^Kestrel Player$'");
            std::istringstream lines(found.out);
            std::getline(lines, window_);
        }
        ASSERT_FALSE(window_.empty()) << "no window appeared";
    }
    // Ends it with Escape (an orderly shutdown that saves the settings).
    void Quit() {
        EXPECT_EQ(Xdotool("xdotool windowfocus --sync " + window_ + " key Escape").exitStatus, 0);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(rc_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(fs::exists(rc_)) << "Escape did not end the player";
    }
    // Where the window is, waiting a little for wanted (a move reaches Qt as an event).
    Place ShownWhen(const Place& wanted) {
        Place p = Shown();
        for (int i = 0; i < 50 && !(p == wanted); ++i) {
            std::this_thread::sleep_for(100ms);
            p = Shown();
        }
        return p;
    }
    Place Shown() {
        const auto r = Xdotool("xdotool getwindowgeometry " + window_);
        std::smatch m;
        Place p;
        if (std::regex_search(r.out, m, std::regex("Position: (-?[0-9]+),(-?[0-9]+).*\\n.*Geometry: ([0-9]+)x([0-9]+)")))
            p = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        return p;
    }
    Place ScreenSize() {
        const auto r = Xdotool("xdotool getdisplaygeometry");
        std::istringstream in(r.out);
        Place p{0, 0, 0, 0};
        in >> p.width >> p.height;
        return p;
    }
    test::CommandResult Xdotool(const std::string& command) { return test::RunCommand(env_ + command); }

    test::TempDir dir_;
    VirtualDisplay display_;
    fs::path ini_ = dir_ / "config" / "kestrel-player" / "kestrel-player.ini";
    fs::path rc_ = dir_ / "rc";
    std::string env_;
    std::string window_;
};

TEST_F(PlayerPlace, TheWindowComesBackWhereItWasAndOnTheScreen) {
    const Place screen = ScreenSize();
    ASSERT_GE(screen.width, 800);
    ASSERT_GE(screen.height, 700);
    Launch();
    const Place moved{40, 30, 760, 600};
    Xdotool("xdotool windowsize --sync " + window_ + " 760 600");
    Xdotool("xdotool windowmove --sync " + window_ + " 40 30");
    ASSERT_EQ(ShownWhen(moved), moved);
    Quit();
    EXPECT_NE(test::ReadFileText(ini_).find("\nWindow X=40\nWindow Y=30\nWindow Width=760\nWindow Height=600\n"),
              std::string::npos)
        << test::ReadFileText(ini_);
    Launch();
    EXPECT_EQ(ShownWhen(moved), moved) << "the second start";
    Quit();
    // Saved on a second display that is not attached now.
    WriteSettings("Window X=" + std::to_string(screen.width + 500) + "\nWindow Y=100\nWindow Width=760\nWindow Height=600\n");
    Launch();
    const Place onScreen{screen.width - 760, 100, 760, 600};
    EXPECT_EQ(ShownWhen(onScreen), onScreen);
    Quit();
}

}  // namespace
}  // namespace kestrel::app
