// Rules of the accelerated drawing layer that need no GL context: which
// display layouts the video surface can take, and the texts of the layer's
// failure results.
#pragma once

#include <QString>

#include <cstdint>

namespace kestrel::gui {

struct DisplayFormat;

// Result of the pixel-format rule for one layout.
struct PixelFormatVerdict {
    bool qualifies = false;  // an RGB layout without palette indexes
    int code = 0;            // PixelFormatCode 1..5; 0 for an RGB layout not in the table
};

// Palette layouts do not qualify; RGB layouts get their code from the bit
// count and the red mask: 15 (any mask) 1, 16 with F800 2, 16 with 001F 3,
// 24 with FF0000 4, 32 with FF0000 5, anything else 0.
PixelFormatVerdict ApplyPixelFormatRule(const DisplayFormat& format);

// The display layout of a framebuffer with these channel sizes on a screen of
// this depth: 5-5-5 is 15 bits, 5-6-5 16 bits red high, 8-8-8 a 32-bit pixel
// (the way displays store 8-bit channels); a depth of 8 or less is a palette.
DisplayFormat DisplayFormatFor(int redBits, int greenBits, int blueBits, int screenDepth);

// Results of the drawing layer's operations. GL errors are turned into these
// by SurfaceResultFromGl; the layer's own checks use them directly.
enum class SurfaceResult : std::uint32_t {
    Ok = 0,
    Generic = 0x80004005,         // undefined error condition
    NotImplemented = 0x80004001,  // the operation is not supported
    OutOfMemory = 0x8007000E,
    InvalidArguments = 0x80070057,
    NotInitialized = 0x800401F0,  // no context or functions yet
    InvalidRect = 0x88760096,
    SurfaceLost = 0x887601C2,     // the context was lost
};

// A GL error code (glGetError, or a framebuffer status that is not complete)
// as a result; codes without a counterpart pass through unchanged.
std::uint32_t SurfaceResultFromGl(std::uint32_t glCode);
// The text of a result: one table; any value outside it gives
// "Recieved an error not part of DirectX 5".
QString SurfaceResultText(std::uint32_t result);
inline QString SurfaceResultText(SurfaceResult result) { return SurfaceResultText(static_cast<std::uint32_t>(result)); }

// Failure texts of the layer's own steps.
inline constexpr const char* kTextPalette = "Not support palette mode.";
inline constexpr const char* kTextUnknownDisplayFormat = "Unknown pixel format";
inline constexpr const char* kTextUnknownSurfaceFormat = "Unkown pixel format.";
inline constexpr const char* kTextVideoSurface = "Failed to create video surface.";
inline constexpr const char* kTextBackSurface = "Failed to create back surface.";
inline constexpr const char* kTextChannelSurface = "Failed to create channel surface.";
inline constexpr const char* kTextBlitCheck = "Your graphic card does not fully support DirectDraw.";
inline constexpr const char* kTextBlitCheckTitle = "Display error";

}  // namespace kestrel::gui
