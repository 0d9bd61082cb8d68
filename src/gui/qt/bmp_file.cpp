/*
 * Builds bitmap blocks from images, puts a BMP file header in front of them and stores the result
 * on disk. EncodeDib makes a block; the two public write functions pass one to WriteBmp, which has
 * BmpFileFromDib add the header, writes the bytes to a side file next to the target and moves that
 * into place. The two differ in this last move: one replaces an existing file, the other gives way
 * to it. Header fields are written byte by byte in little-endian order, whatever the processor's
 * own order.
 */
#include "gui/qt/bmp_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrel::gui {

namespace {
constexpr int kInfoHeaderBytes = 40;
constexpr int kFileHeaderBytes = 14;

void Put16(char* at, std::uint32_t v) {
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(char* at, std::uint32_t v) {
    Put16(at, v & 0xFFFF);
    Put16(at + 2, v >> 16);
}
std::uint32_t Get16(const char* at) {
    // Through uint8_t first: where char is signed, a byte such as 0xF0 would otherwise widen to a
    // negative number and set the upper bits.
    return static_cast<std::uint8_t>(at[0]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[1])) << 8;
}
std::uint32_t Get32(const char* at) { return Get16(at) | Get16(at + 2) << 16; }
}  // namespace

std::uint32_t BmpPixelOffset(std::uint32_t compression, int bitCount, std::uint32_t coloursUsed) {
    std::uint32_t table = kInfoHeaderBytes;
    // Up to 8 bits per pixel, a colours-used count of 0 means a full table of 4-byte entries: 8
    // bits give 4 << 8 = 1024 bytes, so the pixels start at 14 + 40 + 1024 = 1078.
    const std::uint32_t fullTable = bitCount > 0 && bitCount <= 8 ? 4u << bitCount : 0;
    switch (compression) {
    case kBmpCompressionNone:
        // Above 8 bits a table is optional, so a count of 0 really means none: a plain 24-bit
        // picture starts at 54.
        if (bitCount > 8) table += 4 * coloursUsed;
        else table += coloursUsed ? 4 * coloursUsed : fullTable;
        break;
    case kBmpCompressionRle8:
    case kBmpCompressionRle4:
        table += coloursUsed ? 4 * coloursUsed : fullTable;
        break;
    case kBmpCompressionBitFields:
        // The three 4-byte masks come before the table, so 16-bit pictures from EncodeDib start at
        // 14 + 40 + 12 = 66.
        table += 12 + 4 * coloursUsed;
        break;
    default:
        break;
    }
    return kFileHeaderBytes + table;
}

QByteArray EncodeDib(const QImage& image, int bitCount) {
    if (image.isNull() || (bitCount != 32 && bitCount != 24 && bitCount != 16)) return {};
    // The pixel loop reads scan lines as QRgb, which needs this 32-bit format.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int w = rgb.width();
    const int h = rgb.height();
    // Rounds the row up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 =
    // 4 words, so 16 bytes with one of padding.
    const int rowBytes = ((w * bitCount + 31) / 32) * 4;
    const bool fields = bitCount == 16;
    const int masks = fields ? 12 : 0;
    // The zero fill also sets what is not written below: the row padding and the remaining header
    // fields, among them the colours-used count that BmpFileFromDib reads.
    QByteArray dib(kInfoHeaderBytes + masks + rowBytes * h, '\0');
    char* p = dib.data();
    Put32(p, kInfoHeaderBytes);
    Put32(p + 4, static_cast<std::uint32_t>(w));
    Put32(p + 8, static_cast<std::uint32_t>(h));  // positive: bottom-up rows
    Put16(p + 12, 1);
    Put16(p + 14, static_cast<std::uint32_t>(bitCount));
    Put32(p + 16, fields ? kBmpCompressionBitFields : kBmpCompressionNone);
    Put32(p + 20, static_cast<std::uint32_t>(rowBytes * h));
    if (fields) {
        Put32(p + 40, 0xF800);
        Put32(p + 44, 0x07E0);
        Put32(p + 48, 0x001F);
    }
    char* bits = p + kInfoHeaderBytes + masks;
    for (int y = 0; y < h; ++y) {
        // The last image row is stored first, as the positive height announces.
        const auto* src = reinterpret_cast<const QRgb*>(rgb.constScanLine(h - 1 - y));
        auto* row = reinterpret_cast<std::uint8_t*>(bits + static_cast<qsizetype>(y) * rowBytes);
        for (int x = 0; x < w; ++x) {
            const QRgb c = src[x];
            if (bitCount == 32) {
                row[4 * x] = static_cast<std::uint8_t>(qBlue(c));
                row[4 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
                row[4 * x + 2] = static_cast<std::uint8_t>(qRed(c));
                row[4 * x + 3] = 0;
            } else if (bitCount == 24) {
                row[3 * x] = static_cast<std::uint8_t>(qBlue(c));
                row[3 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
                row[3 * x + 2] = static_cast<std::uint8_t>(qRed(c));
            } else {
                // Must match the masks above. Red 255, green 128, blue 0 give 31 << 11 | 32 << 5 =
                // 0xFC00, stored as 00 FC.
                const auto v = static_cast<std::uint16_t>((qRed(c) >> 3) << 11 | (qGreen(c) >> 2) << 5 | qBlue(c) >> 3);
                row[2 * x] = static_cast<std::uint8_t>(v & 0xFF);
                row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
    return dib;
}

QByteArray BmpFileFromDib(const QByteArray& dib) {
    // Also covers the reads below, the last of which ends at byte 36.
    if (dib.size() < kInfoHeaderBytes) return {};
    const char* info = dib.constData();
    const auto bitCount = static_cast<int>(Get16(info + 14));
    const std::uint32_t compression = Get32(info + 16);
    const std::uint32_t coloursUsed = Get32(info + 32);
    QByteArray file(kFileHeaderBytes, '\0');
    char* h = file.data();
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, static_cast<std::uint32_t>(dib.size()) + kFileHeaderBytes);
    Put32(h + 10, BmpPixelOffset(compression, bitCount, coloursUsed));
    file.append(dib);
    return file;
}

namespace {

// Puts the finished file aside in place of target without replacing a file of that name.
int MoveIntoFreeName(const std::string& aside, const std::string& target) {
    // The kernel checks the name and renames in one step, so another writer cannot slip in
    // between.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors mean the flag is not supported here and lead to the fallback. Others, such as
    // EEXIST for a taken name, go back to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without that rename: a hard link is as safe.
    if (::link(aside.c_str(), target.c_str()) != 0) return errno;
    ::unlink(aside.c_str());
    return 0;
}

bool WriteBmp(const QString& path, const QByteArray& dib, bool replace, bool* taken, QString* error) {
    const auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("cannot write ") + path + QStringLiteral(": ") + why;
        return false;
    };
    const QByteArray bytes = BmpFileFromDib(dib);
    if (bytes.isEmpty()) return fail(QStringLiteral("no picture to store"));
    // Written aside and then renamed, so a failed write never leaves half a
    // picture; a disk that fills up gives its own reason.
    const std::string target = QFile::encodeName(path).toStdString();
    // Kept in the target's directory, because a rename cannot cross file systems. The process id
    // separates the side files of different processes.
    const std::string aside = target + ".part-" + std::to_string(::getpid());
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    int failure = 0;
    while (left > 0 && failure == 0) {
        const ssize_t n = ::write(fd, p, left);
        // A signal that interrupts the call before anything is written is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a write error only at close, so this is checked before the move. An
    // earlier failure keeps its own reason.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0) {
        if (replace) failure = std::rename(aside.c_str(), target.c_str()) != 0 ? errno : 0;
        else failure = MoveIntoFreeName(aside, target);
    }
    if (failure != 0) {
        ::unlink(aside.c_str());
        // A taken name is an outcome of its own: it is reported through taken, and error stays as
        // it was.
        if (failure == EEXIST && !replace) {
            if (taken) *taken = true;
            return false;
        }
        return fail(QString::fromLocal8Bit(std::strerror(failure)));
    }
    return true;
}

}  // namespace

bool WriteBmpFile(const QString& path, const QByteArray& dib, QString* error) {
    return WriteBmp(path, dib, true, nullptr, error);
}

bool WriteNewBmpFile(const QString& path, const QByteArray& dib, bool* taken, QString* error) {
    // Cleared first, so a true value afterwards can only come from this call.
    if (taken) *taken = false;
    return WriteBmp(path, dib, false, taken, error);
}

// Gives only bit counts that EncodeDib accepts: depth 30 gives 32, depth 8 gives 24.
int CaptureBitCountForDepth(int depth) {
    if (depth >= 24) return 32;
    if (depth == 15 || depth == 16) return 16;
    return 24;
}

}  // namespace kestrel::gui
