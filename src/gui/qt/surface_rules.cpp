/*
 * Matches display layouts against a small table and turns GL error codes into result values and
 * their texts. DisplayFormatFor builds a layout from channel sizes, and ApplyPixelFormatRule gives
 * such a layout its code. SurfaceResultFromGl and SurfaceResultText form the second pair: a GL
 * code becomes a result value, which is then looked up in the text table. The functions keep no
 * state between calls, so they can be called in any order.
 */
#include "gui/qt/surface_rules.h"

#include "gui/qt/video_widget.h"

namespace kestrel::gui {

// The verdict needs both fields because code 0 is ambiguous by itself: a palette layout returns
// {false, 0}, an RGB layout outside the table {true, 0}. Callers have to test qualifies to tell
// them apart.
PixelFormatVerdict ApplyPixelFormatRule(const DisplayFormat& format) {
    if (!format.rgb || format.palette) return {};
    const std::uint32_t red = format.redMask;
    int code = 0;
    switch (format.bitCount) {
    case 15: code = 1; break;
    case 16: code = red == 0xF800 ? 2 : red == 0x001F ? 3 : 0; break;
    case 24: code = red == 0xFF0000 ? 4 : 0; break;
    case 32: code = red == 0xFF0000 ? 5 : 0; break;
    default: break;
    }
    return {true, code};
}

// A screen depth of 0 or less does not count as a palette, so the channel sizes decide. The RGB
// branches leave rgb and palette at the struct's defaults. 8-8-8 gives 32 bits with mask FF0000,
// so the rule above answers 5 for it, not 4.
DisplayFormat DisplayFormatFor(int redBits, int greenBits, int blueBits, int screenDepth) {
    DisplayFormat format;
    if (screenDepth > 0 && screenDepth <= 8) {
        format.rgb = false;
        format.palette = true;
        format.bitCount = screenDepth;
        format.redMask = 0;
        return format;
    }
    if (redBits == 5 && greenBits == 5 && blueBits == 5) {
        format.bitCount = 15;
        format.redMask = 0x7C00;
    } else if (redBits == 5 && greenBits == 6 && blueBits == 5) {
        format.bitCount = 16;
        format.redMask = 0xF800;
    } else if (redBits == 8 && greenBits == 8 && blueBits == 8) {
        format.bitCount = 32;
        format.redMask = 0xFF0000;
    } else {
        // Deeper or uneven channels: an RGB layout the video surface has no conversion for.
        format.bitCount = redBits + greenBits + blueBits;
        // Mask 0 matches none of the 16, 24 and 32-bit entries of the rule; 10-10-10, for
        // instance, becomes 30 bits and ends with code 0.
        format.redMask = 0;
    }
    return format;
}

std::uint32_t SurfaceResultFromGl(std::uint32_t glCode) {
    auto r = [](SurfaceResult result) { return static_cast<std::uint32_t>(result); };
    switch (glCode) {
    case 0x0000: return r(SurfaceResult::Ok);                // GL_NO_ERROR
    case 0x0500: return r(SurfaceResult::NotImplemented);    // GL_INVALID_ENUM: a layout the driver lacks
    case 0x0501: return r(SurfaceResult::InvalidArguments);  // GL_INVALID_VALUE
    case 0x0502: return r(SurfaceResult::Generic);           // GL_INVALID_OPERATION
    case 0x0505: return r(SurfaceResult::OutOfMemory);       // GL_OUT_OF_MEMORY
    case 0x0506: return r(SurfaceResult::Generic);           // GL_INVALID_FRAMEBUFFER_OPERATION
    case 0x0507: return r(SurfaceResult::SurfaceLost);       // GL_CONTEXT_LOST
    case 0x8CDD: return r(SurfaceResult::NotImplemented);    // GL_FRAMEBUFFER_UNSUPPORTED
    case 0x8CD6:                                             // GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT
    case 0x8CD7:                                             // ..._MISSING_ATTACHMENT
    case 0x8CDB:                                             // ..._DRAW_BUFFER
    case 0x8CDC:                                             // ..._READ_BUFFER
    case 0x8D56: return r(SurfaceResult::Generic);           // ..._MULTISAMPLE
    // A code such as 0x0503 comes back as it is, and SurfaceResultText then answers with its
    // closing text. The complete status 0x8CD5 has no case either and would pass through as a
    // non-zero value, so only failed statuses belong here.
    default: return glCode;
    }
}

QString SurfaceResultText(std::uint32_t result) {
    struct Entry {
        SurfaceResult result;
        const char* text;
    };
    static constexpr Entry kTable[] = {
        {SurfaceResult::Ok, "The request completed successfully."},
        {SurfaceResult::Generic, "There is an undefined error condition."},
        {SurfaceResult::NotImplemented, "The operation is not supported."},
        {SurfaceResult::OutOfMemory, "DirectDraw does not have enough memory to perform the operation."},
        {SurfaceResult::InvalidArguments, "One or more of the parameters passed to the method are incorrect."},
        {SurfaceResult::NotInitialized,
         "An attempt was made to call an interface method of a DirectDraw object created by CoCreateInstance "
         "before the object was initialized."},
        {SurfaceResult::InvalidRect, "The provided rectangle was invalid."},
        {SurfaceResult::SurfaceLost,
         "Access to the surface is refused because the surface memory is gone. The DirectDrawSurface object "
         "representing this surface should have the IDirectDrawSurface3::Restore method called on it."},
    };
    for (const Entry& e : kTable) {
        if (static_cast<std::uint32_t>(e.result) == result) return QString::fromLatin1(e.text);
    }
    return QStringLiteral("Recieved an error not part of DirectX 5");
}

}  // namespace kestrel::gui
