// kestrel-player as a user starts it: under a virtual X server that the test
// starts itself, on a recording given on the command line or as a viewer of
// `kestrel serve`. Escape (sent with xdotool), and the signals a session's end
// or Ctrl+C send, end it in order: exit status 0 and the settings written,
// also with a dialog open and with steps that would have followed it; a quit
// during an export leaves no box behind and its cut-short files named as incomplete.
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
#include <vector>

#include "app/virtual_display.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HaveTool;
using test::VirtualDisplay;

struct Ending {
    const char* name;
    int signal;                // 0: the Escape key
    bool aboutOpen = false;    // the About box (a modal dialog) is open when the signal comes
    bool exporting = false;    // "Export To AVI" runs when the signal comes
    bool stopped = false;      // the signal comes while the process is stopped; it is continued after
};

// The channel files of an export of DEMO.KSR: the whole ones and those named as incomplete.
struct ExportFiles {
    int whole = 0;
    int incomplete = 0;
};
ExportFiles FindExportFiles(const fs::path& dir) {
    ExportFiles f;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("DEMO-CH", 0) != 0) continue;
        if (name.find("-incomplete") != std::string::npos) ++f.incomplete;
        else ++f.whole;
    }
    return f;
}

class PlayerProgram : public ::testing::TestWithParam<Ending> {};

TEST_P(PlayerProgram, EndsAPlayingWindowWithExitZeroAndSavesTheSettings) {
    const Ending how = GetParam();
    if (!HaveTool("Xvfb") || !HaveTool("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.txt)";
    test::TempDir dir;
    const std::string recording = (dir / "DEMO.KSR").string();
    // An export writes some 1 GB a second of uncompressed pictures: a long recording leaves the
    // signal time to come in the middle of it.
    const std::string seconds = how.exporting ? "90" : "30";
    const auto synth = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " synth " + test::ShellQuote(recording) +
                                        " --channels 4 --seconds " + seconds);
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
    pid_t pid = 0;
    if (how.signal != 0) {
        const auto found = test::RunCommand(env + "xdotool getwindowpid " + window);
        ASSERT_EQ(found.exitStatus, 0) << found.err;
        pid = static_cast<pid_t>(std::stol(found.out));
    }
    if (how.exporting) {
        // The picture's menu, "&Export", its "AVI (...)" item; then OK on the open recording. A loaded
        // machine may show the menu after the keys came: then again (the click closes a menu left open).
        test::CommandResult exportDialog;
        for (int attempt = 0; attempt < 3 && exportDialog.out.empty(); ++attempt) {
            const auto menu = test::RunCommand(env + "xdotool windowfocus --sync " + window + " mousemove --window " +
                                               window + " 320 200 click 3 sleep 0.7 key e sleep 0.4 key Return");
            EXPECT_EQ(menu.exitStatus, 0) << menu.err;
            exportDialog = test::RunCommand(env + "timeout 10 xdotool search --sync --onlyvisible --name '^Export To AVI$'");
        }
        ASSERT_FALSE(exportDialog.out.empty()) << "the export dialog did not open";
        std::string dialogWindow;
        std::istringstream lines(exportDialog.out);
        std::getline(lines, dialogWindow);
        const auto ok = test::RunCommand(env + "xdotool windowfocus --sync " + dialogWindow + " key Return");
        EXPECT_EQ(ok.exitStatus, 0) << ok.err;
        // The signal comes once the export pass writes pictures (the scan before it opens the files empty).
        const fs::path first = dir / "DEMO-CH1.AVI";
        auto writes = [&] {
            std::error_code ec;
            return fs::file_size(first, ec) > (2u << 20) && !ec;
        };
        const auto writing = std::chrono::steady_clock::now() + 60s;
        while (!writes() && std::chrono::steady_clock::now() < writing) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(writes()) << "the export did not start";
    }
    if (how.stopped) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    if (how.signal == 0) {
        const auto key = test::RunCommand(env + "xdotool windowfocus --sync " + window + " key Escape");
        EXPECT_EQ(key.exitStatus, 0) << key.err;
    } else {
        if (how.aboutOpen) {
            const auto f10 = test::RunCommand(env + "xdotool windowfocus --sync " + window + " key F10");
            EXPECT_EQ(f10.exitStatus, 0) << f10.err;
            const auto about = test::RunCommand(env + "timeout 30 xdotool search --sync --onlyvisible --name '^About Kestrel Player$'");
            ASSERT_EQ(about.exitStatus, 0) << "the About box did not open";
        }
        ASSERT_EQ(::kill(pid, how.signal), 0);
    }
    if (how.stopped) {
        // Long enough for the export to have moved on had it not been stopped.
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(rc) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(rc)) << how.name << " did not end the player";
    std::this_thread::sleep_for(100ms);
    std::ifstream in(rc);
    int status = -1;
    in >> status;
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(ini));
    const std::string text = test::ReadFileText(ini);
    EXPECT_EQ(text.rfind("[Kestrel Player]\nCapture Path=", 0), 0u) << text;
    EXPECT_NE(text.find("\nEnable && Hidden cusor on DVR side=1\n"), std::string::npos);
    if (how.exporting) {
        // Cut short by the quit: no file under the name of a whole export.
        const ExportFiles files = FindExportFiles(dir.path());
        EXPECT_EQ(files.whole, 0);
        EXPECT_GT(files.incomplete, 0);
    }
}

// The visible windows whose name matches, one id a line.
std::vector<std::string> Windows(const std::string& env, const std::string& name) {
    return test::NonEmptyLines(test::RunCommand(env + "xdotool search --onlyvisible --name '^" + name + "$'").out);
}

// Polls every 200 ms, for at most limit, until done or ended exists.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit, const fs::path& ended) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline || fs::exists(ended)) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class ViewerProgram : public ::testing::TestWithParam<Ending> {};

// The AVI button asks "Internet low speed?" in the viewer; a quit signal then ends that question and
// every step after it (the save dialog, the compressor choice): the program exits 0, leaving no file.
TEST_P(ViewerProgram, AQuitSignalWithTheLowSpeedQuestionOpenEndsItAndEveryStepAfterIt) {
    const Ending how = GetParam();
    if (!HaveTool("Xvfb") || !HaveTool("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.txt)";
    test::TempDir dir;
    const std::string recording = (dir / "LIVE.KSR").string();
    const auto synth = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " synth " + test::ShellQuote(recording) +
                                        " --channels 2 --seconds 60");
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    test::BackgroundServe serve(recording, {"--channel", "1"}, {"KESTREL_PASSWORD=pw"}, dir.path());
    ASSERT_NE(serve.Port(), 0) << serve.Err();
    const fs::path work = dir / "work";  // the player's current folder: where a save dialog would start
    const fs::path config = dir / "config";
    const fs::path ini = config / "kestrel-player" / "kestrel-player.ini";
    fs::create_directories(work);
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[Kestrel Player]\nUse DDraw=0\n";
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual X server could be started";
    const std::string env = "DISPLAY=" + display.Name() + " XDG_CONFIG_HOME=" + test::ShellQuote(config.string()) +
                            " SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb ";
    const fs::path rc = dir / "rc";
    const fs::path err = dir / "stderr";
    const std::string start = "(cd " + test::ShellQuote(work.string()) + " && " + env + test::ShellQuote(KESTREL_PLAYER) +
                              " /IP:127.0.0.1 /PORT:" + std::to_string(serve.Port()) + " 2>" +
                              test::ShellQuote(err.string()) + "; echo $? >" + test::ShellQuote(rc.string()) +
                              ") >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(start.c_str()), 0);

    std::vector<std::string> login;
    ASSERT_TRUE(WaitFor([&] { return !(login = Windows(env, "Login")).empty(); }, 120s, rc))
        << "no Login dialog appeared; stderr: " << test::ReadFileText(err);
    test::RunCommand(env + "xdotool windowfocus --sync " + login[0] + " type --delay 20 pw");
    test::RunCommand(env + "xdotool key Return");
    ASSERT_TRUE(WaitFor([&] { return serve.Err().find("client logged in\n") != std::string::npos; }, 60s, rc))
        << serve.Err();
    const std::vector<std::string> main = Windows(env, "Kestrel Player");
    ASSERT_EQ(main.size(), 1u);
    const auto pid = test::RunCommand(env + "xdotool getwindowpid " + main[0]);
    ASSERT_EQ(pid.exitStatus, 0) << pid.err;
    const pid_t player = static_cast<pid_t>(std::stol(pid.out));
    // The AVI button, at (360, 2) in the window's top bar; the question box has the window's name. The
    // button does nothing until the player itself counts as logged in: pressed again until it asks.
    bool asked = false;
    for (int press = 0; press < 10 && !asked; ++press) {
        test::RunCommand(env + "xdotool mousemove --window " + main[0] + " 368 10 click 1");
        asked = WaitFor([&] { return Windows(env, "Kestrel Player").size() == 2; }, 3s, rc);
    }
    EXPECT_TRUE(asked) << "the question did not open";
    ASSERT_EQ(::kill(player, how.signal), 0);

    const bool ended = WaitFor([&] { return fs::exists(rc); }, 60s, dir / "never");
    if (!ended) ::kill(player, SIGKILL);
    ASSERT_TRUE(ended) << how.name << " did not end the player; windows left: "
                       << test::RunCommand(env + "xdotool search --onlyvisible --name . getwindowname %@").out;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::ReadFileText(rc), "0\n");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".avi") << entry.path();
    EXPECT_NE(test::ReadFileText(ini).find("\nIP Address=127.0.0.1\n"), std::string::npos) << "the settings were saved";
    EXPECT_TRUE(WaitFor([&] { return serve.Err().find("client logged out\n") != std::string::npos; }, 10s, dir / "never"))
        << "the player logged out";
}

INSTANTIATE_TEST_SUITE_P(Signals, ViewerProgram,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Endings, PlayerProgram,
                         ::testing::Values(Ending{"Escape", 0}, Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}, Ending{"SIGTERMWithTheAboutBoxOpen", SIGTERM, true},
                                           Ending{"SIGTERMDuringAnExport", SIGTERM, false, true},
                                           Ending{"SIGTERMDuringAnExportWhileStopped", SIGTERM, false, true, true}),
                         [](const ::testing::TestParamInfo<Ending>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrel::app
