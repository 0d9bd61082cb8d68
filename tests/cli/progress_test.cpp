// The progress bar: on a terminal only (a pseudo-terminal here), redrawn in
// place, finished at 100 %, its line ended by Ctrl-C; nothing through a pipe
// or with --quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

struct TerminalRun {
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    std::string terminal; // what it wrote to the terminal (its standard error)
};

// Runs the command with standard error (and input) on a pseudo-terminal and
// standard output into outPath. onOutput sees the terminal's text so far and
// may send the process a signal by returning it (0: none).
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const fs::path& outPath,
                          const std::function<int(const std::string&)>& onOutput = nullptr) {
    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) ::dup2(out, 1);
        ::setenv("TZ", "UTC", 1);
        std::vector<std::string> all = {test::KestrelCli()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 1000) < 0 || std::chrono::steady_clock::now() > deadline) break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) continue;
            break;  // EIO: the terminal's last writer has gone
        }
        run.terminal.append(buffer, static_cast<std::size_t>(n));
        if (onOutput && !signalled) {
            if (const int sig = onOutput(run.terminal)) {
                ::kill(pid, sig);
                signalled = true;
            }
        }
    }
    int status = 0;
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// The percentages of the bar's draws, in order.
std::vector<int> Percentages(const std::string& text, const std::string& label) {
    std::vector<int> shown;
    const std::string start = "\r" + label + " [";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        const std::size_t close = text.find("] ", at);
        if (close == std::string::npos) break;
        shown.push_back(std::stoi(text.substr(close + 2, 4)));
    }
    return shown;
}

class ProgressBar : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = test::RunCommand(ShellQuote(test::KestrelCli()) + " synth " + ShellQuote(rec.string()) +
                                        " --seconds 4 --channels 2 --no-audio");
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }
    test::TempDir dir;
    const fs::path rec = dir / "rec.KSR";
};

TEST_F(ProgressBar, OnATerminalItIsRedrawnInPlaceAndFinishedAt100) {
    const auto run = RunOnTerminal({"frames", rec.string(), "--channel", "1", "--yuv", (dir / "a.yuv").string()},
                                   dir / "out");
    ASSERT_EQ(run.exitStatus, 0) << run.terminal;
    const std::vector<int> shown = Percentages(run.terminal, "frames");
    ASSERT_GE(shown.size(), 2u) << run.terminal;
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_LE(shown[i - 1], shown[i]) << run.terminal;
    EXPECT_EQ(shown.back(), 100) << run.terminal;
    // One line redrawn: no line ends between the first draw and the last; then the summary.
    const std::size_t first = run.terminal.find("\rframes [");
    const std::size_t last = run.terminal.rfind("\rframes [");
    EXPECT_EQ(run.terminal.find('\n', first), run.terminal.find('\n', last)) << run.terminal;
    const std::string tail = run.terminal.substr(last);
    EXPECT_NE(tail.find("100%  0:"), std::string::npos) << tail;  // the time taken
    EXPECT_NE(tail.find("in all\033[K\r\n"), std::string::npos) << tail;  // the terminal shows \n as \r\n
    EXPECT_NE(tail.find("frames: 60 pictures of CH1"), std::string::npos) << tail;
}

TEST_F(ProgressBar, NothingThroughAPipeOrWithQuiet) {
    const std::string command = ShellQuote(test::KestrelCli()) + " frames " + ShellQuote(rec.string()) +
                                " --channel 1 --yuv " + ShellQuote((dir / "a.yuv").string());
    const auto piped = test::RunCommand(command);
    ASSERT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err, "frames: 60 pictures of CH1 (640x224)\n");
    const auto piped2 = test::RunCommand(command + " 2>&1 | cat");
    EXPECT_EQ(piped2.out, "frames: 60 pictures of CH1 (640x224)\n");

    for (const char* quiet : {"--quiet", "-q"}) {
        const auto run = RunOnTerminal(
            {"frames", rec.string(), "--channel", "1", quiet, "--yuv", (dir / "b.yuv").string()}, dir / "out");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.terminal, "frames: 60 pictures of CH1 (640x224)\r\n") << quiet;
    }
}

// The estimate of the time left appears once a second has passed; Ctrl-C
// while the bar shows ends its line before the command dies.
TEST_F(ProgressBar, CtrlCEndsTheBarsLine) {
    // A recording followed by a long unwritten stretch keeps the reading busy.
    const fs::path sparse = dir / "sparse.KSR";
    fs::copy_file(rec, sparse);
    fs::resize_file(sparse, std::uintmax_t(8) << 30);
    const auto run = RunOnTerminal({"frames", sparse.string(), "--channel", "1", "--yuv", (dir / "c.yuv").string()},
                                   dir / "out", [](const std::string& text) {
                                       return text.find(" left\033[K") != std::string::npos ? SIGINT : 0;
                                   });
    EXPECT_EQ(run.signal, SIGINT) << run.terminal;
    // Redrawn while nothing but unwritten blocks pass: the time taken, and an estimate of the rest.
    const std::size_t estimate = run.terminal.find(" left\033[K");
    ASSERT_NE(estimate, std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.rfind(", about ", estimate), std::string::npos) << run.terminal;
    // The terminal shows the ended line as "\r\n" (its own echo of ^C may come before).
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - 2), "\r\n") << run.terminal;

    // A command that takes Ctrl-C itself (export) ends the line before its message.
    const auto exported = RunOnTerminal({"export", sparse.string(), (dir / "e.avi").string()}, dir / "out",
                                        [](const std::string& text) {
                                            return text.find("\rscan [") != std::string::npos ? SIGINT : 0;
                                        });
    EXPECT_EQ(exported.exitStatus, 130) << exported.terminal;
    const std::size_t message = exported.terminal.find("kestrel: export: cancelled");
    ASSERT_NE(message, std::string::npos) << exported.terminal;
    EXPECT_EQ(exported.terminal.substr(message - 2, 2), "\r\n") << exported.terminal;
}

// The first pass of `index` shows the bar on a terminal; a load from the cache has no pass to show.
TEST_F(ProgressBar, IndexShowsItsFirstPass) {
    const fs::path sparse = dir / "sparse.KSR";
    fs::copy_file(rec, sparse);
    fs::resize_file(sparse, std::uintmax_t(64) << 20);  // a recording before unwritten space
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const auto built = RunOnTerminal({"index", sparse.string()}, dir / "out");
    ASSERT_EQ(built.exitStatus, 0) << built.terminal;
    const std::vector<int> shown = Percentages(built.terminal, "index");
    ASSERT_GE(shown.size(), 1u) << built.terminal;
    EXPECT_EQ(shown.back(), 100) << built.terminal;
    EXPECT_NE(test::ReadFileText(dir / "out").find("  index         built"), std::string::npos);
    const auto loaded = RunOnTerminal({"index", sparse.string()}, dir / "out");
    EXPECT_EQ(loaded.exitStatus, 0);
    EXPECT_EQ(loaded.terminal, "");
    EXPECT_NE(test::ReadFileText(dir / "out").find("  index         loaded from the cache"), std::string::npos);
    const auto quiet = RunOnTerminal({"index", sparse.string(), "--rebuild", "--quiet"}, dir / "out");
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.terminal, "");
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace kestrel
