// Text drawn into 24-bit bottom-up bitmaps without a window: FreeType glyphs
// of a fontconfig font, blended in one colour. Used for the date stamp of
// exported frames and the channel labels of display recordings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A 24-bit bottom-up bitmap: width x height pixels of blue, green, red,
// 3·width bytes per row, memory row 0 the bottom row of the image.
struct Dib24View {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
};

class TextPainter {
public:
    TextPainter();
    ~TextPainter();
    TextPainter(const TextPainter&) = delete;
    TextPainter& operator=(const TextPainter&) = delete;

    // face: a family name ("Arial" is served by Liberation Sans, an empty
    // name by DejaVu Sans, other names by fontconfig's best match);
    // cellHeight: pixels from the top of the tallest glyph to the bottom of
    // the lowest; weight: 100..900 (400 regular, 700 bold). False when no
    // font file can be loaded (drawing then does nothing).
    bool SetFont(const std::string& face, int cellHeight, int weight, bool italic);
    bool HasFont() const;
    // Path of the font file in use, for diagnostics.
    const std::string& FontFile() const;

    // Draws UTF-8 text with the top left of its cell at (x, y), y counted
    // from the top of the image; clipped to the bitmap.
    void Draw(const Dib24View& target, int x, int y, std::string_view text, Rgb colour);
    // Width of the text and height of its cell in pixels.
    int TextWidth(std::string_view text);
    int CellHeight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
