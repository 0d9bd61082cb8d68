/*
 * Runs Xvfb as a child process that reports its display number through a pipe; the name stays
 * empty unless a complete line arrives.
 */
#include "app/virtual_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/test_support.h"

namespace kestrel::test {

using namespace std::chrono_literals;

bool HaveTool(const char* name) { return RunCommand(std::string("command -v ") + name).exitStatus == 0; }

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // The write end stays open across exec, so the server can be told its descriptor number.
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this close, a child that died would never give end of file, and the loop would wait
    // out the full minute.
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
    // "99\n" becomes ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() { Stop(); }

void VirtualDisplay::Stop() {
    // Also keeps kill from getting -1 after a failed fork, which would signal every process it
    // may.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace kestrel::test
