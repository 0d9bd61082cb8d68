/*
 * Loads skin pictures by id or path and rewrites their pixels for drawing. The three editing
 * functions work alike: they convert the picture to 32-bit ARGB, change it row by row and return a
 * new pixmap with the source's device-pixel ratio, leaving the pixmap passed in unchanged.
 */
#include "gui/skin/skin_picture.h"

#include <QFile>
#include <QPainter>

#include "gui/skin/skin_pictures.h"

namespace kestrel::skin {

QPixmap LoadSkinPictureFile(const QString& path, qreal dpr) {
    // Any ratio above 1, even 1.25, prefers the 2x file; if that is absent or unreadable, the
    // plain file is loaded.
    if (dpr > 1.0 && path.endsWith(QLatin1String(".png"))) {
        QString hi = path;
        hi.insert(hi.size() - 4, QLatin1String("@2x"));
        if (QFile::exists(hi)) {
            QPixmap p(hi);
            if (!p.isNull()) {
                p.setDevicePixelRatio(2.0);
                return p;
            }
        }
    }
    QPixmap p(path);
    return p;
}

QPixmap LoadSkinPicture(int id, qreal dpr) {
    const std::string_view name = SkinPictureFileName(id);
    if (name.empty()) return {};
    const QString path = QLatin1String(":/skin/") + QString::fromLatin1(name.data(), static_cast<int>(name.size())) +
                         QLatin1String(".png");
    return LoadSkinPictureFile(path, dpr);
}

QPixmap MakeMask(const QPixmap& picture, QRgb key, int keyX, int keyY) {
    if (picture.isNull()) return picture;
    const qreal dpr = picture.devicePixelRatio();
    QImage img = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    // The whole value is compared, alpha included. Opaque black is therefore taken as the request
    // to sample a pixel; to key on black itself, pass it with another alpha, such as 0.
    if (key == kKeyFromPixel) {
        // At ratio 2, keyX 5 reads column 10; a point outside the picture reads the nearest border
        // pixel.
        const int x = qBound(0, static_cast<int>(keyX * dpr), img.width() - 1);
        const int y = qBound(0, static_cast<int>(keyY * dpr), img.height() - 1);
        key = img.pixel(x, y);
    }
    const QRgb rgb = key & 0x00FFFFFFu;
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0x00FFFFFFu) == rgb && qAlpha(line[x]) != 0) line[x] = 0;
    }
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(dpr);
    return out;
}

QPixmap MapColours(const QPixmap& picture, const QRgb* from, const QRgb* to, int count) {
    if (picture.isNull()) return picture;
    const qreal dpr = picture.devicePixelRatio();
    QImage img = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = line[x];
            // Partly transparent pixels keep their colour, even when it is listed in from.
            if (qAlpha(px) != 255) continue;
            // The first match wins and px stays the original colour, so mappings do not chain:
            // with A to B and B to C, a pixel of A ends as B.
            for (int i = 0; i < count; ++i) {
                if ((px & 0x00FFFFFFu) == (from[i] & 0x00FFFFFFu)) {
                    line[x] = 0xFF000000u | (to[i] & 0x00FFFFFFu);
                    break;
                }
            }
        }
    }
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(dpr);
    return out;
}

QPixmap ApplyMaskFrame(const QPixmap& frame, const QPixmap& mask) {
    const qreal dpr = frame.devicePixelRatio();
    QImage img = frame.toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage m = mask.toImage().convertToFormat(QImage::Format_ARGB32);
    // Only the area common to both pictures is masked; frame pixels beyond the mask stay as they
    // are.
    for (int y = 0; y < img.height() && y < m.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        const auto* mline = reinterpret_cast<const QRgb*>(m.constScanLine(y));
        // Brightness decides, with 128 as the limit, and the mask's alpha is ignored.
        for (int x = 0; x < img.width() && x < m.width(); ++x)
            if (qGray(mline[x]) >= 128) line[x] = 0;
    }
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(dpr);
    return out;
}

}  // namespace kestrel::skin
