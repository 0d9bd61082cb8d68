// Loading the skin's pictures and preparing them for drawing: key-colour masks
// and the status panel's colour mapping.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace kestrel::skin {

// The key value that means "take the key colour from the picture's pixel".
inline constexpr QRgb kKeyFromPixel = 0xFF000000u;

// Loads picture id from ":/skin" at the device-pixel ratio dpr: the 2x file
// when dpr > 1 and it exists, with its device-pixel ratio set, so that its
// device-independent size is the picture's size. A null pixmap when missing.
QPixmap LoadSkinPicture(int id, qreal dpr);
// The same for a file path (tests, other skins); "@2x" is inserted before ".png".
QPixmap LoadSkinPictureFile(const QString& path, qreal dpr);

// Makes the pixels of the key colour transparent (they draw nothing). The key
// colour is key (its alpha ignored), or, for kKeyFromPixel, the colour of the
// pixel at (keyX, keyY) in device-independent pixels.
QPixmap MakeMask(const QPixmap& picture, QRgb key, int keyX = 0, int keyY = 0);

// Replaces the exact colours from[i] by to[i] (the status panel's colour-mapping load).
QPixmap MapColours(const QPixmap& picture, const QRgb* from, const QRgb* to, int count);

// Applies a strip's mask frame: where the mask (white) is set, the frame keeps
// what lies beneath it (transparent); where it is black, the frame shows.
QPixmap ApplyMaskFrame(const QPixmap& frame, const QPixmap& mask);

}  // namespace kestrel::skin
