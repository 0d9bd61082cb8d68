/*
 * Gives the window tests their surroundings and their yardstick. EnsureApp picks the Qt platform
 * from the environment variable and has to run before any widget exists; WaitUntil and Settle then
 * drive the event loop from the test's own thread. BlockPicture makes the input, ExpectedImage
 * converts it, and MaxDifference compares the result with a grabbed shot inside the rectangle from
 * PaneOf. VirtualX starts an X server as a child process and ends it again.
 */
#include "qt_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "decode/colour.h"
#include "present/video_window.h"

namespace kestrel::test {

bool UnderVirtualX() {
    const char* value = std::getenv(kUnderXVariable);
    return value && *value;
}

void EnsureApp() {
    // Kept to the end of the process: Qt's own globals go first at exit.
    static QApplication* app = nullptr;
    if (app) return;
    if (UnderVirtualX()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DISPLAY");  // no GL through a display the test did not start
    }
    // QApplication keeps references to argc and argv for its whole life, so they have to be static
    // as well.
    static int argc = 1;
    static char name[] = "test_qtview";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
}

// The condition is tested before the clock, so one that already holds returns true without running
// any events.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        // Waits for events (posted repaints, the worker's notices) instead of spinning.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::vector<std::uint8_t> BlockPicture(int channel, int width, int height) {
    std::vector<std::uint8_t> p(PictureBytes(width, height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int bx = x / 8;
            const int by = y / 8;
            // Luma stays within 40 to 239. Block (1, 0) of channel 2 gives 40 + (37 + 122) % 200 =
            // 199.
            p[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(40 + (bx * 37 + by * 53 + channel * 61) % 200);
        }
    }
    const int cw = width / 2;
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < cw; ++x) {
            // Chroma has half the resolution, so 4 x 4 samples cover the same 8 x 8 pixels as a
            // luma block. Cb changes from left to right and Cr from top to bottom, both within 60
            // to 199.
            const int bx = x / 4;
            const int by = y / 4;
            p[CbPlaneOffset(width, height) + static_cast<std::size_t>(y) * cw + x] =
                static_cast<std::uint8_t>(60 + (bx * 11 + channel * 47) % 140);
            p[CrPlaneOffset(width, height) + static_cast<std::size_t>(y) * cw + x] =
                static_cast<std::uint8_t>(60 + (by * 13 + channel * 71) % 140);
        }
    }
    return p;
}

QImage ExpectedImage(const std::uint8_t* picture, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 4);
    ConvertToRgb32(rgb.data(), picture, width, height);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const auto* src = reinterpret_cast<const std::uint32_t*>(rgb.data() + static_cast<std::size_t>(y) * width * 4);
        // Format_RGB32 expects the top byte to be 0xFF, so it is set whatever the conversion left
        // there.
        for (int x = 0; x < width; ++x) line[x] = 0xFF000000u | src[x];
    }
    return image;
}

QImage ExpectedImage(const std::vector<std::uint8_t>& picture, int width, int height) {
    return ExpectedImage(picture.data(), width, height);
}

QRect PaneOf(const VideoWindow& window, int channel) {
    const PaneRect r = window.GetPaneRect(channel);
    return QRect(r.left, r.top, r.Width(), r.Height());
}

// Returns 0 also when no pixel was compared, so margin must stay below 4: at 4 every sample of a
// block is left out.
int MaxDifference(const QImage& shot, const QRect& pane, const QImage& expected, const QRect& skip, int margin) {
    int worst = 0;
    for (int y = pane.top(); y <= pane.bottom(); ++y) {
        const int sy = (y - pane.top()) * expected.height() / pane.height();
        if (margin > 0 && (sy % 8 < margin || sy % 8 >= 8 - margin)) continue;
        for (int x = pane.left(); x <= pane.right(); ++x) {
            if (skip.contains(x, y)) continue;
            const int sx = (x - pane.left()) * expected.width() / pane.width();
            if (margin > 0 && (sx % 8 < margin || sx % 8 >= 8 - margin)) continue;
            const QRgb a = shot.pixel(x, y);
            const QRgb b = expected.pixel(sx, sy);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    }
    return worst;
}

int CountColour(const QImage& shot, const QRect& area, QRgb colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if ((shot.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
        }
    }
    return n;
}

VirtualX::VirtualX() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit ends the child without running the exit handlers and
        // destructors it copied from the test.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop would never see the end of
    // the pipe if the server died.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // Without a number display_ stays -1 and Running() is false, yet pid_ is set, so the
    // destructor still collects the child.
    if (!number.empty()) display_ = std::atoi(number.c_str());
}

VirtualX::~VirtualX() {
    // Without this guard, kill with a pid of -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the child to end, so that no zombie is left behind.
    waitpid(pid_, &status, 0);
}

}  // namespace kestrel::test
