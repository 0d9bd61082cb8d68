/*
 * Paints synthetic planar 4:2:0 pictures straight into the caller's buffer: the luma plane, then
 * Cb and Cr at a quarter of its size. DrawTestPicture works in layers, background, moving box and
 * label, and AddPictureDetail then changes that result in place, so it has to run second.
 * DrawActivityScene stands apart and starts from its own background. Nothing is kept between
 * calls: movement and noise are computed from the arguments, so frames can be drawn in any order
 * and repeat byte for byte.
 */
#include "encode/test_picture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestrel {

namespace {

// 5 x 7 digit glyphs, one byte per row, bit 4 the leftmost cell.
constexpr std::uint8_t kGlyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
};

struct Colour {
    std::uint8_t y, cb, cr;
};

// 75% colour bars in studio-range YCbCr: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Colour kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                             {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Box colours: orange, red, green, blue, yellow, cyan, magenta, white.
constexpr Colour kBoxColours[8] = {{150, 44, 200}, {81, 90, 240},  {145, 54, 34},   {41, 240, 110},
                                   {210, 16, 146}, {170, 166, 16}, {106, 202, 222}, {235, 128, 128}};

// Takes an int because tints, texture and noise push sums outside a byte. Without the clamp 250 +
// 10 would wrap to 4 and a bright pixel would turn black.
std::uint8_t Clip(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Position of a point moving back and forth over 0..span at `speed` per frame.
int Bounce(int frame, int speed, int span) {
    // A box as large as the picture has no room to move; returning here also keeps the modulo
    // below from dividing by zero.
    if (span <= 0) return 0;
    const int period = 2 * span;
    // The product is widened because frame * speed can exceed an int. With span 100 and speed 3,
    // frame 40 gives 120 within a period of 200, which folds back to position 80.
    const int p = static_cast<int>((static_cast<long long>(frame) * speed) % period);
    return p <= span ? p : period - p;
}

// Chroma bounds are rounded outward, so an odd edge tints the whole 2 x 2 group it touches: luma
// columns 5 to 8 cover chroma columns 2 to 4.
void FillRect(std::uint8_t* picture, int width, int height, int x0, int y0, int w, int h, Colour c) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    std::uint8_t* yPlane = picture;
    std::uint8_t* cbPlane = picture + lumaSize;
    std::uint8_t* crPlane = cbPlane + lumaSize / 4;
    // The far edges come from the unclipped corner. Clamping x0 first would widen a rectangle that
    // starts left of the picture.
    const int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    for (int y = y0; y < y1; ++y) std::memset(yPlane + static_cast<std::size_t>(y) * width + x0, c.y, x1 - x0);
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
        for (int x = x0 / 2; x < (x1 + 1) / 2; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * (width / 2) + x;
            cbPlane[i] = c.cb;
            crPlane[i] = c.cr;
        }
    }
}

}  // namespace

void DrawDigits(const std::string& text, int x, int y, int scale, std::uint8_t luma, std::uint8_t* plane, int width,
                int height) {
    for (std::size_t n = 0; n < text.size(); ++n) {
        const char ch = text[n];
        const int glyph = ch >= '0' && ch <= '9' ? ch - '0' : ch == '-' ? 10 : -1;
        if (glyph < 0) continue;
        // The position follows the character index, so a skipped character still takes up its six
        // cells. At scale 2 the fourth character starts 36 pixels right of x.
        const int left = x + static_cast<int>(n) * 6 * scale;
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                // Unlit cells are left as they are, so a caller that wants a plain background
                // paints it first. Row 0x11 lights columns 0 and 4.
                if (!(kGlyphs[glyph][row] & (0x10 >> col))) continue;
                for (int dy = 0; dy < scale; ++dy) {
                    const int py = y + row * scale + dy;
                    // Clipping is per pixel: text may hang over an edge without spilling into a
                    // neighbouring row.
                    if (py < 0 || py >= height) continue;
                    for (int dx = 0; dx < scale; ++dx) {
                        const int px = left + col * scale + dx;
                        if (px >= 0 && px < width) plane[static_cast<std::size_t>(py) * width + px] = luma;
                    }
                }
            }
        }
    }
}

void DrawTestPicture(int channel, int frame, int width, int height, std::uint8_t* picture) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    std::uint8_t* yPlane = picture;
    std::uint8_t* cbPlane = picture + lumaSize;
    std::uint8_t* crPlane = cbPlane + lumaSize / 4;
    // Background styles: 0 colour bars, 1 a ramp from left to right, 2 a ramp from top to bottom,
    // 3 a checkerboard of 32-pixel squares.
    const int style = channel % 4;
    // Channels beyond the first four get the same styles in other tints.
    const int tintCb = (channel / 4) * 20 - 30 * (channel / 4 % 2);
    // Channels 0 to 3 get no tint. Channel 5 gets Cb 20 - 30 = -10 and Cr -14; channel 8 gets Cb
    // +40 and Cr -28.
    const int tintCr = -(channel / 4) * 14;

    // Every style is a function of x alone within a band of rows, so each row
    // is copied from one of two line patterns.
    if (width > kMaxTestPictureWidth) return;
    // These buffers have a fixed size, which is why a wider picture is left undrawn by the check
    // above.
    std::uint8_t lineA[kMaxTestPictureWidth], lineB[kMaxTestPictureWidth];
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = yPlane + static_cast<std::size_t>(y) * width;
        if (style == 2) {
            std::memset(row, 16 + y * 219 / (height - 1), static_cast<std::size_t>(width));
            continue;
        }
        // Both patterns are built on the first row and reused below it. At width 704 each colour
        // bar is 88 pixels wide.
        if (y == 0) {
            for (int x = 0; x < width; ++x) {
                lineA[x] = static_cast<std::uint8_t>(style == 0   ? kBars[x * 8 / width].y
                                                     : style == 1 ? 16 + x * 219 / (width - 1)
                                                                  : ((x / 32) % 2 ? 170 : 60));
                // For the checkerboard this is lineA with its squares swapped. The other styles
                // get a plain copy, so the choice between bands makes no difference to them.
                lineB[x] = static_cast<std::uint8_t>(style == 3 ? ((x / 32) % 2 ? 60 : 170) : lineA[x]);
            }
        }
        std::memcpy(row, (y / 32) % 2 ? lineB : lineA, static_cast<std::size_t>(width));
    }
    const int cw = width / 2;
    std::uint8_t cbA[kMaxTestPictureWidth / 2], cbB[kMaxTestPictureWidth / 2], crA[kMaxTestPictureWidth / 2],
        crB[kMaxTestPictureWidth / 2];
    for (int x = 0; x < cw; ++x) {
        // x counts chroma samples, so x * 2 is the luma column; this puts the colour edges of the
        // bars on their luma edges.
        const Colour bar = kBars[x * 2 * 8 / width];
        const int cb = style == 0 ? bar.cb : style == 1 ? 160 : style == 2 ? 90 + x * 2 * 80 / width : 0;
        const int cr = style == 0 ? bar.cr : style == 2 ? 150 : 136;
        // The checkerboard sets its own Cb here, so the 0 chosen for it above has no effect.
        cbA[x] = Clip((style == 3 ? ((x / 16) % 2 ? 110 : 150) : cb) + tintCb);
        cbB[x] = Clip((style == 3 ? ((x / 16) % 2 ? 150 : 110) : cb) + tintCb);
        crA[x] = crB[x] = Clip(cr + tintCr);
    }
    for (int y = 0; y < height / 2; ++y) {
        // 16 chroma rows are 32 luma rows, which keeps the colour squares on the luma squares.
        const bool odd = (y / 16) % 2 != 0;
        std::memcpy(cbPlane + static_cast<std::size_t>(y) * cw, odd ? cbB : cbA, static_cast<std::size_t>(cw));
        // Style 1 is the one background whose Cr changes from row to row, so crA and crB are not
        // used for it.
        if (style == 1) {
            std::memset(crPlane + static_cast<std::size_t>(y) * cw, Clip(100 + y * 2 * 60 / height + tintCr),
                        static_cast<std::size_t>(cw));
        } else {
            std::memcpy(crPlane + static_cast<std::size_t>(y) * cw, odd ? crB : crA, static_cast<std::size_t>(cw));
        }
    }

    // The moving box: its colour and speed differ per channel.
    const int boxW = width / 10, boxH = height / 5;
    const Colour box = kBoxColours[channel % 8];
    const int bx = Bounce(frame, 3 + channel % 5, width - boxW);
    // Starts a third of the way down and stays inside the picture: at height 224 the top edge
    // moves between 74 and 142 and the box is 44 rows high.
    const int by = height / 3 + Bounce(frame, 1 + channel % 3, height / 2 - boxH);
    FillRect(picture, width, height, bx, by, boxW, boxH, box);

    // Label: channel number as the user counts it, and the frame counter.
    char label[32];
    // The modulos hold the label at eight characters; frame 100000 shows as 00000 again.
    std::snprintf(label, sizeof label, "%02d-%05d", (channel + 1) % 100, (frame < 0 ? 0 : frame) % 100000);
    const int scale = width >= 640 ? 2 : 1;
    const int labelW = static_cast<int>(std::strlen(label)) * 6 * scale + 2 * scale;
    const int labelY = height - 8 - 9 * scale;
    // The black plate goes first because DrawDigits paints lit cells alone. It is nine cells high:
    // seven for the glyph and one each above and below.
    FillRect(picture, width, height, 8, labelY, labelW, 9 * scale, {16, 128, 128});
    DrawDigits(label, 8 + 2 * scale, labelY + scale, scale, 235, yPlane, width, height);
}

void AddPictureDetail(int channel, int frame, int width, int height, std::uint8_t* picture) {
    // A small integer hash: the same arguments always give the same picture.
    const auto hash = [](std::uint32_t v) {
        // The arithmetic is unsigned on purpose: the products wrap modulo 2^32, where a signed
        // overflow would be undefined.
        v ^= v >> 16;
        v *= 0x7FEB352Du;
        v ^= v >> 15;
        v *= 0x846CA68Bu;
        v ^= v >> 16;
        return v;
    };
    // The frame number enters this seed, so the noise changes with the frame. The cell hash below
    // leaves it out, so the texture keeps its shape and merely drifts.
    const std::uint32_t seed = hash(static_cast<std::uint32_t>(channel) * 0x9E3779B9u + static_cast<std::uint32_t>(frame));
    // Texture: a fixed field of random cell heights, interpolated over 4 x 4
    // cells, moving one pixel every other frame like a slow pan.
    const int shift = frame / 2;
    const auto cell = [&](int cx, int cy) {
        return static_cast<int>(hash(static_cast<std::uint32_t>(cx) * 73856093u ^ static_cast<std::uint32_t>(cy) * 19349663u ^
                                     static_cast<std::uint32_t>(channel) * 83492791u) &
                                63u) -
               32;
    };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // Adding the shift moves the field to the left: pixel 0 at frame 8 takes the texture
            // that pixel 4 had at frame 0.
            const int tx = x + shift;
            const int cx = tx >> 2, cy = y >> 2, fx = tx & 3, fy = y & 3;
            const int top = cell(cx, cy) * (4 - fx) + cell(cx + 1, cy) * fx;
            const int bottom = cell(cx, cy + 1) * (4 - fx) + cell(cx + 1, cy + 1) * fx;
            // The weights add up to 4 in each direction, hence the 16. With fx = 1 the left corner
            // counts three parts and the right one; the result stays within the cells' range of
            // -32 to 31.
            const int texture = (top * (4 - fy) + bottom * fy) / 16;
            const int noise = static_cast<int>(hash(seed ^ static_cast<std::uint32_t>(y * width + x)) % 21u) - 10;
            row[x] = Clip(row[x] + texture + noise);
        }
    }
    // Chroma: a milder noise.
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    // Cb and Cr lie back to back, so one loop over half the luma size covers both.
    const std::size_t chroma = lumaSize / 2;
    for (std::size_t i = 0; i < chroma; ++i) {
        const int noise = static_cast<int>(hash(seed * 31u ^ static_cast<std::uint32_t>(i + lumaSize)) % 5u) - 2;
        picture[lumaSize + i] = Clip(picture[lumaSize + i] + noise);
    }
}

}  // namespace kestrel

namespace kestrel {

namespace {

// The same mixing steps as the lambda in AddPictureDetail. Changing a constant changes the bytes
// of every scene drawn with it.
std::uint32_t SceneHash(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    v ^= v >> 16;
    return v;
}

std::uint8_t SceneClip(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// The layers go on in a fixed order: background, walkers, blinkers, noise. A blinker therefore
// covers a walker, and the noise reaches both.
void DrawActivityScene(const ActivityScene& scene, int channel, int frame, int width, int height,
                       std::uint8_t* picture) {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // Background: soft shapes and a fine texture that never move.
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // The channel rotates the three grey steps. With the texture added, the background
            // lies between 62 and 138.
            const int shape = ((x / 48 + y / 40 + channel) % 3) * 30;
            const int texture = static_cast<int>(SceneHash(static_cast<std::uint32_t>(y * width + x) * 2654435761u ^
                                                           static_cast<std::uint32_t>(channel)) %
                                                 17u) -
                                8;
            row[x] = SceneClip(70 + shape + texture);
        }
    }
    std::memset(picture + luma, 120, luma / 4);
    std::memset(picture + luma + luma / 4, 134, luma / 4);
    // People: a dark body with lighter stripes, so their inside changes as they move too.
    for (const SceneWalker& w : scene.walkers) {
        if (frame < w.fromFrame || frame >= w.toFrame) continue;
        // The last visible frame is toFrame - 1, and the divisor makes the walker reach (x1, y1)
        // exactly there. From 10 to 21, frame 15 gives 5 / 10 = 0.5. A walker shown for one frame
        // stays at its start, which avoids dividing by zero.
        const double t = w.toFrame - 1 > w.fromFrame ? double(frame - w.fromFrame) / (w.toFrame - 1 - w.fromFrame) : 0;
        const int bx = w.x0 + static_cast<int>((w.x1 - w.x0) * t);
        const int by = w.y0 + static_cast<int>((w.y1 - w.y0) * t);
        for (int y = std::max(0, by); y < std::min(height, by + w.height); ++y) {
            for (int x = std::max(0, bx); x < std::min(width, bx + w.width); ++x) {
                // Stripes are counted from the walker's own top edge, so they travel with it.
                picture[static_cast<std::size_t>(y) * width + x] = ((y - by) / 6) % 2 ? 40 : 190;
            }
        }
        for (int y = std::max(0, by) / 2; y < std::min(height, by + w.height) / 2; ++y) {
            for (int x = std::max(0, bx) / 2; x < std::min(width, bx + w.width) / 2; ++x) {
                picture[luma + static_cast<std::size_t>(y) * (width / 2) + x] = 150;
            }
        }
    }
    for (const SceneBlinker& b : scene.blinkers) {
        if (frame < b.fromFrame || frame >= b.toFrame || b.period <= 0) continue;
        // The phase comes from the frame number itself, so blinkers of equal period flash together
        // whenever they begin. Period 5 is lit at remainders 0, 1 and 2.
        if ((frame % b.period) * 2 >= b.period) continue;
        for (int y = std::max(0, b.y); y < std::min(height, b.y + b.size); ++y) {
            for (int x = std::max(0, b.x); x < std::min(width, b.x + b.size); ++x) {
                picture[static_cast<std::size_t>(y) * width + x] = 250;
            }
        }
    }
    if (scene.noise > 0) {
        const std::uint32_t seed = SceneHash(static_cast<std::uint32_t>(frame) * 0x9E3779B9u + static_cast<std::uint32_t>(channel));
        // Noise 3 gives seven possible values, -3 to 3.
        const std::uint32_t span = static_cast<std::uint32_t>(2 * scene.noise + 1);
        for (std::size_t i = 0; i < luma; ++i) {
            const int n = static_cast<int>(SceneHash(seed ^ static_cast<std::uint32_t>(i)) % span) - scene.noise;
            picture[i] = SceneClip(picture[i] + n);
        }
    }
}

}  // namespace kestrel
