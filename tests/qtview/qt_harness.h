// What the window tests share: one QApplication per process (Qt's offscreen
// platform, or the virtual X server a parent test started), waiting on the
// event loop, test pictures and their expected conversions.
#pragma once

#include <QImage>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {
class VideoWindow;
}

namespace kestrel::test {

// The environment variable that tells a child process it runs under the X
// server its parent started.
inline constexpr const char* kUnderXVariable = "KESTREL_QTVIEW_UNDER_X";

// Creates the application on first use: xcb when running as the child under
// the virtual X server, otherwise the offscreen platform without a display.
void EnsureApp();
bool UnderVirtualX();

// Runs the event loop until done() holds or timeout passes; false on timeout.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Lets queued work (posted repaints) run.
void Settle();

// A planar 4:2:0 picture of 8 x 8 flat blocks whose colours depend on the
// channel, so every pane differs from the others.
std::vector<std::uint8_t> BlockPicture(int channel, int width, int height);
// The picture as the conversions show it (top-down RGB).
QImage ExpectedImage(const std::vector<std::uint8_t>& picture, int width, int height);
QImage ExpectedImage(const std::uint8_t* picture, int width, int height);

// Where a pane lies in the video area.
QRect PaneOf(const VideoWindow& window, int channel);
// The band at a pane's top left that holds its label (channel name and time).
inline const QRect kLabelArea(0, 0, 300, 24);

// Largest difference of one colour component between shot (inside pane) and
// expected stretched onto pane by nearest sampling; pixels inside skip are
// not compared. With margin > 0 only pixels whose sample lies at least margin
// source pixels inside its 8 x 8 block count (a stretch may pick a
// neighbouring source pixel at block edges).
int MaxDifference(const QImage& shot, const QRect& pane, const QImage& expected, const QRect& skip = QRect(),
                  int margin = 0);

// Number of pixels in area with exactly this colour.
int CountColour(const QImage& shot, const QRect& area, QRgb colour);

// A virtual X server started with -displayfd; killed by the destructor.
class VirtualX {
public:
    VirtualX();
    ~VirtualX();
    VirtualX(const VirtualX&) = delete;
    VirtualX& operator=(const VirtualX&) = delete;
    bool Running() const { return pid_ > 0 && display_ >= 0; }
    int Display() const { return display_; }

private:
    int pid_ = -1;
    int display_ = -1;
};

}  // namespace kestrel::test
