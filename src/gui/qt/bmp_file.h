// Still captures as device-independent bitmaps (the clipboard's form of a
// picture) and as BMP files: a 14-byte file header followed by the whole
// bitmap block.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

namespace kestrel::gui {

inline constexpr std::uint32_t kBmpCompressionNone = 0;
inline constexpr std::uint32_t kBmpCompressionRle8 = 1;
inline constexpr std::uint32_t kBmpCompressionRle4 = 2;
inline constexpr std::uint32_t kBmpCompressionBitFields = 3;

// Offset of the pixel bits in a BMP file whose bitmap block has this
// compression, bit count and colours-used count: 14 + the information header
// and its masks or colour table.
std::uint32_t BmpPixelOffset(std::uint32_t compression, int bitCount, std::uint32_t coloursUsed);

// The bitmap block of image: a 40-byte information header (positive height,
// rows bottom-up, each padded to 4 bytes) and the pixels. bitCount 32 and 24
// are uncompressed; 16 is 5-6-5 with its three masks (bit fields). Empty for
// other bit counts or an empty image.
QByteArray EncodeDib(const QImage& image, int bitCount);

// The bitmap block behind a BMP file header; empty when the block is shorter
// than its information header.
QByteArray BmpFileFromDib(const QByteArray& dib);

// Writes BmpFileFromDib(dib) to path, replacing an existing file. On failure
// (error receives why, with the path) path keeps what it held before.
bool WriteBmpFile(const QString& path, const QByteArray& dib, QString* error = nullptr);

// Writes BmpFileFromDib(dib) to path only when no file of that name exists:
// an existing file is never replaced, not even by a writer racing this one.
// When the name is taken, false with *taken set (error unchanged); other
// failures give false with error (and nothing left behind).
bool WriteNewBmpFile(const QString& path, const QByteArray& dib, bool* taken, QString* error = nullptr);

// The bit count a capture uses on a display of this depth: the display's own
// layout, as the clipboard would render it (32 for 24- and 32-bit displays,
// 16 for 15- and 16-bit ones, 24 otherwise).
int CaptureBitCountForDepth(int depth);

}  // namespace kestrel::gui
