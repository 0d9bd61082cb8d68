// Moving test pictures for synthetic recordings: a background that differs
// per channel (colour bars, gradients, checkerboard, tinted by channel), a
// box that moves with the frame number, and a label with the channel number
// and the frame counter drawn in a small built-in digit font.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr int kMaxTestPictureWidth = 1024;

// Fills a planar YCbCr 4:2:0 picture of width x height (both multiples of 16,
// width at most kMaxTestPictureWidth) with the test picture of channel
// (0-based) at frame number frame.
void DrawTestPicture(int channel, int frame, int width, int height, std::uint8_t* picture);

// Adds camera-like detail to a picture drawn by DrawTestPicture: a fine
// texture that drifts with the frame number and per-pixel sensor noise that
// changes every frame. Depends only on its arguments.
void AddPictureDetail(int channel, int frame, int width, int height, std::uint8_t* picture);

// Draws text (digits, space and '-') into the luma plane at (x, y) with the
// given scale; each glyph is 5 x 7 cells plus one cell of spacing. Characters
// outside the font are drawn as blanks.
void DrawDigits(const std::string& text, int x, int y, int scale, std::uint8_t luma, std::uint8_t* plane, int width,
                int height);

// Size of a planar 4:2:0 picture.
inline std::size_t PictureBytes(int width, int height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
}

}  // namespace kestrel

namespace kestrel {

// A still camera scene with movement at known frames, for the activity search:
// a fixed textured background, per-pixel sensor noise that changes every frame,
// boxes (people) that cross it in straight lines, and spots that blink.
struct SceneWalker {
    int fromFrame = 0;  // on screen from this frame ...
    int toFrame = 0;    // ... to this one (exclusive), moving from (x0, y0) to (x1, y1)
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width = 40, height = 80;
};
struct SceneBlinker {
    int x = 0, y = 0, size = 8;
    int period = 10;  // frames: lit for the first half of each period
    int fromFrame = 0, toFrame = 1 << 30;
};
struct ActivityScene {
    int noise = 0;  // amplitude of the sensor noise in levels (0: none)
    std::vector<SceneWalker> walkers;
    std::vector<SceneBlinker> blinkers;
};

// Draws the scene at frame number `frame` (channel varies the background).
void DrawActivityScene(const ActivityScene& scene, int channel, int frame, int width, int height,
                       std::uint8_t* picture);

}  // namespace kestrel
