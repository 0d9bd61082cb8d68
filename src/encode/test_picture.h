// Moving test pictures for synthetic recordings: a background that differs
// per channel (colour bars, gradients, checkerboard, tinted by channel), a
// box that moves with the frame number, and a label with the channel number
// and the frame counter drawn in a small built-in digit font.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
