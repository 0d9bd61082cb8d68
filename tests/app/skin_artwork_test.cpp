// The committed artwork is what the generator draws: a change to the
// generator without running scripts/make-skin.sh fails here.
#include <QDir>
#include <QImage>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>

#include "gui/skin/skin_pictures.h"
#include "support/test_support.h"

namespace kestrel::skin {
namespace {

// Pictures with lettering depend on the fonts installed; they are compared by size only.
bool HasText(std::string_view name) {
    // rfind with position 0 is a prefix test. The names carry no suffix, so the answer holds for
    // the .png and the @2x.png alike.
    return name.rfind("channel-", 0) == 0 || name == "dvr-select" || name == "save-avi" ||
           name.rfind("mode-", 0) == 0 || name == "status-panel";
}

TEST(SkinArtwork, TheCommittedPicturesAreTheGeneratorsOutput) {
    test::TempDir dir;
    // The offscreen platform lets the generator draw without a display. It writes into a fresh
    // folder, so the committed pictures are not touched.
    const auto r = test::RunCommand("QT_QPA_PLATFORM=offscreen " + test::ShellQuote(KESTREL_SKIN_ART) + " " +
                                    test::ShellQuote(dir.path().string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const QDir committed(QStringLiteral(KESTREL_SOURCE_DIR "/resources/skin"));
    const QDir fresh(QString::fromStdString(dir.path().string()));
    const QStringList pngs = {QStringLiteral("*.png")};
    // Both lists are sorted by name, so a missing picture and a surplus one both show up here.
    EXPECT_EQ(committed.entryList(pngs, QDir::Files), fresh.entryList(pngs, QDir::Files));
    for (const SkinPictureName& p : kSkinPictures) {
        for (const char* suffix : {".png", "@2x.png"}) {
            const QString file = QString::fromLatin1(p.name.data(), static_cast<int>(p.name.size())) +
                                 QString::fromLatin1(suffix);
            // One common format lets the channels be compared whatever form each PNG was stored
            // in.
            const QImage a = QImage(committed.filePath(file)).convertToFormat(QImage::Format_ARGB32);
            const QImage b = QImage(fresh.filePath(file)).convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(a.isNull()) << file.toStdString();
            // Fatal, because the loop below reads b at a's coordinates. A picture that failed to
            // load has size 0 x 0 and stops here too.
            ASSERT_EQ(a.size(), b.size()) << file.toStdString();
            if (HasText(p.name)) continue;
            int worst = 0;
            for (int y = 0; y < a.height(); ++y) {
                for (int x = 0; x < a.width(); ++x) {
                    const QRgb u = a.pixel(x, y), v = b.pixel(x, y);
                    worst = std::max({worst, std::abs(qRed(u) - qRed(v)), std::abs(qGreen(u) - qGreen(v)),
                                      std::abs(qBlue(u) - qBlue(v)), std::abs(qAlpha(u) - qAlpha(v))});
                }
            }
            // The largest difference in one channel of one pixel decides: 200 against 216 passes,
            // 200 against 217 fails.
            EXPECT_LE(worst, 16) << file.toStdString() << ": run scripts/make-skin.sh";
        }
    }
}

}  // namespace
}  // namespace kestrel::skin
