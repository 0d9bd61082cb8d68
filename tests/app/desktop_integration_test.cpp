// The desktop integration: the menu entry passes desktop-file-validate and
// agrees with the MIME type and the icon, `cmake --install` places every file
// under a fresh prefix (and the MIME database built there maps *.KSR to the
// type and the type to the player), and the committed icons are what the
// generator draws.
#include <QFile>
#include <QImage>
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "app/qt_environment.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

// Checks the desktop integration at three stages: the source files against each other, the tree
// that an install produces, and the committed icons against freshly generated ones. Small readers
// turn the menu entry and the XML files into plain values, which the tests compare. The tests
// share just the source path and the icon sizes; each one that writes files uses its own temporary
// folder, so they can run in any order. The install and the icon generator run as child processes,
// so their exit status is checked before their files are read.
const fs::path kSource = KESTREL_SOURCE_DIR;
// Edge lengths in pixels, used for both the installed and the generated icons. Adding a size here
// makes the install test fail until an icon of that size is installed.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The name goes into the shell command unquoted, so pass a plain program name. One caller treats a
// missing tool as a failure, others skip their checks.
bool HaveTool(const std::string& name) { return test::RunCommand("command -v " + name).exitStatus == 0; }

// The [Desktop Entry] group's keys.
std::map<std::string, std::string> DesktopEntry(const fs::path& path) {
    // Keys and values are stored untrimmed, and a repeated key keeps its last value.
    std::map<std::string, std::string> keys;
    std::istringstream in(test::ReadFileText(path));
    std::string line, group;
    while (std::getline(in, line)) {
        // Must come before line.front() below, which is undefined on an empty string.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            group = line;
            continue;
        }
        // Splits at the first '=', so "Exec=a --x=1" gives the key "Exec" and the value "a --x=1".
        const auto eq = line.find('=');
        if (group == "[Desktop Entry]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// The mime-type element's type attribute and its glob patterns.
struct MimeInfo {
    std::string type;
    std::vector<std::string> globs;
};
MimeInfo ReadMimeInfo(const fs::path& path) {
    QFile f(QString::fromStdString(path.string()));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    MimeInfo info;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("mime-type")) info.type = xml.attributes().value("type").toString().toStdString();
        if (xml.name() == QLatin1String("glob"))
            info.globs.push_back(xml.attributes().value("pattern").toString().toStdString());
    }
    // atEnd() is also true after a parse error, so the loop ends either way and the error has to
    // be asked for here.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return info;
}

// The root element of a well-formed XML file ("" when it is not well-formed).
std::string XmlRoot(const fs::path& path) {
    QFile f(QString::fromStdString(path.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QXmlStreamReader xml(&f);
    std::string root;
    // Reads on after the root is known, because an error further down must still turn the result
    // into "".
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && root.empty()) root = xml.name().toString().toStdString();
    return xml.hasError() ? std::string() : root;
}

TEST(Desktop, TheEntryIsValidAndAgreesWithTheMimeTypeAndTheIcon) {
    const fs::path entry = kSource / "resources/desktop/kestrel-player.desktop";
    ASSERT_TRUE(HaveTool("desktop-file-validate")) << "desktop-file-utils (scripts/packages.txt)";
    const auto r = test::RunCommand("desktop-file-validate " + test::ShellQuote(entry.string()));
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // Hints can be printed with exit status 0, so the output has to be empty as well.
    EXPECT_EQ(r.out + r.err, "") << "not even a hint";
    const auto keys = DesktopEntry(entry);
    EXPECT_EQ(keys.at("Name"), "Kestrel Player");
    EXPECT_EQ(keys.at("Exec"), "kestrel-player %f") << "one local file: the player takes a path, not a URL";
    EXPECT_EQ(keys.at("Icon"), "kestrel-player");
    const MimeInfo mime = ReadMimeInfo(kSource / "resources/desktop/kestrel-player.xml");
    // The entry's value is a list closed by ';', so this also fails if a second type is added.
    EXPECT_EQ(keys.at("MimeType"), mime.type + ";");
    // Globs match case-insensitively, so one lowercase pattern covers "DEMO.KSR".
    EXPECT_EQ(mime.globs, std::vector<std::string>{"*.ksr"});
}

TEST(Desktop, InstallPlacesEveryFileUnderThePrefix) {
    test::TempDir prefix;
    // The prefix option redirects the install into the temporary folder, and the component option
    // limits it to the desktop files.
    const auto r = test::RunCommand(test::ShellQuote(KESTREL_CMAKE) + " --install " +
                                    test::ShellQuote(KESTREL_BUILD_DIR) + " --component desktop --prefix " +
                                    test::ShellQuote(prefix.path().string()));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const fs::path share = prefix / "share";
    EXPECT_EQ(test::ReadFileText(share / "applications/kestrel-player.desktop"),
              test::ReadFileText(kSource / "resources/desktop/kestrel-player.desktop"));
    EXPECT_EQ(test::ReadFileText(share / "mime/packages/kestrel-player.xml"),
              test::ReadFileText(kSource / "resources/desktop/kestrel-player.xml"));
    for (int size : kIconSizes) {
        const fs::path icon = share / ("icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                       "/apps/kestrel-player.png");
        const QImage image(QString::fromStdString(icon.string()));
        // A missing or unreadable file gives a null image, so stop before its pixels are read.
        ASSERT_FALSE(image.isNull()) << icon;
        EXPECT_EQ(image.size(), QSize(size, size)) << icon;
        EXPECT_TRUE(image.hasAlphaChannel()) << icon;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corners: " << icon;
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << icon;
    }
    EXPECT_EQ(XmlRoot(share / "icons/hicolor/scalable/apps/kestrel-player.svg"), "svg");
    // The caches of the prefix, where their tools are installed.
    if (HaveTool("update-mime-database")) {
        // A globs2 line starts with a weight, as in "50:type:glob", so the search covers just the
        // part after it. The test never runs the database tool itself: the install has to.
        EXPECT_NE(test::ReadFileText(share / "mime/globs2").find("video/x-kestrel-recording:*.ksr"), std::string::npos);
        EXPECT_TRUE(fs::exists(share / "mime/video/x-kestrel-recording.xml"));
    }
    if (HaveTool("update-desktop-database")) {
        EXPECT_NE(test::ReadFileText(share / "applications/mimeinfo.cache")
                      .find("video/x-kestrel-recording=kestrel-player.desktop"),
                  std::string::npos);
    }
}

TEST(Desktop, TheCommittedIconsAreTheGeneratorsOutput) {
    test::TempDir out;
    // The offscreen platform lets the generator draw without a display, and the variable is set
    // for this one command.
    const auto r = test::RunCommand("QT_QPA_PLATFORM=offscreen " + test::ShellQuote(KESTREL_SKIN_ART) + " --icons " +
                                    test::ShellQuote(out.path().string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const fs::path committed = kSource / "resources/icons/hicolor";
    EXPECT_EQ(test::ReadFileText(committed / "scalable/apps/kestrel-player.svg"),
              test::ReadFileText(out / "hicolor/scalable/apps/kestrel-player.svg"))
        << "run scripts/make-skin.sh";
    for (int size : kIconSizes) {
        const std::string rel = std::to_string(size) + "x" + std::to_string(size) + "/apps/kestrel-player.png";
        const QImage a = QImage(QString::fromStdString((committed / rel).string())).convertToFormat(QImage::Format_ARGB32);
        const QImage b =
            QImage(QString::fromStdString((out / "hicolor" / rel).string())).convertToFormat(QImage::Format_ARGB32);
        // The loops below use the bounds of a for both images, so the sizes must match first.
        ASSERT_EQ(a.size(), b.size()) << rel;
        int worst = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb u = a.pixel(x, y), v = b.pixel(x, y);
                // Keeps the largest difference of any channel: red 200 against 190 and green 100
                // against 103 raise worst to at least 10.
                worst = std::max({worst, std::abs(qRed(u) - qRed(v)), std::abs(qGreen(u) - qGreen(v)),
                                  std::abs(qBlue(u) - qBlue(v)), std::abs(qAlpha(u) - qAlpha(v))});
            }
        // The limit is on the maximum, not an average: one pixel with one channel off by 17 fails.
        EXPECT_LE(worst, 16) << rel << ": run scripts/make-skin.sh";
    }
}

}  // namespace
}  // namespace kestrel::app
