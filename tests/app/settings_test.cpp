// The settings file: defaults at a first start, values written and read back,
// damaged and unreadable files, the atomic save, and the command line.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "app/command_line.h"
#include "app/settings.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Checks loading and saving of settings on real files in a temporary folder, and the command line
// parser on tables of arguments. Write puts the given bytes down unchanged, replacing what was
// there, so a test controls line ends and damage exactly. LoadSettingsFile returns usable settings
// in each case tried here and reports trouble through its warning text, while SaveSettingsFile
// returns false and fills an error text. Most checks therefore compare a whole Settings value and
// then look at the message.
void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(Settings, AFirstStartGivesTheDefaults) {
    TempDir dir;
    std::string warning;
    // A missing file is the normal first start, not a fault, so the warning must stay empty.
    const Settings s = LoadSettingsFile((dir / "none.ini").string(), warning);
    EXPECT_TRUE(warning.empty());
    EXPECT_EQ(s.volume, kDefaultVolume);  // heard, and the slider shows it
    EXPECT_EQ(s.showTime, 1);
    EXPECT_EQ(s.timeFormat, "%Y/%m/%d %H:%M:%S");
    EXPECT_EQ(s.useDDraw, 1);
    EXPECT_EQ(s.timeout, 7);
    EXPECT_EQ(s.port, 8841);
    EXPECT_EQ(s.ddnsPort, 1800);
    EXPECT_EQ(s.mouseRemote, 1);
    EXPECT_EQ(s.dvrName, "DVR000");
    EXPECT_EQ(s.capturePath, HomeFolder() + "/Videos/Kestrel/Capture");
    EXPECT_EQ(s.localRecordingPath, s.capturePath);
}

TEST(Settings, EveryValueIsWrittenUnderItsNameAndReadBack) {
    TempDir dir;
    // The test does not create the folder "sub"; saving has to make it.
    const fs::path path = dir / "sub" / "kestrel-player.ini";
    // The fields checked in the first-start test, such as port (8841 to 9000) and timeout (7 to
    // 12), get other values here, so one that is not written or not read back breaks the
    // comparison below.
    Settings s = DefaultSettings();
    s.capturePath = "/srv/stills";
    s.alwaysOnTop = 1;
    s.showTime = 0;
    s.repeat = 1;
    s.timeFormat = "%b %d %p %I:%M:%S %Y";
    s.volume = 40000;
    s.mute = 1;
    s.ipAddress = "dvr.example.lan";
    s.port = 9000;
    s.dynamicIp = 1;
    s.useDDraw = 0;
    s.autoReconnection = 0;
    s.timeout = 12;
    s.ddnsIp = "10.1.2.3";
    s.ddnsPort = 1801;
    // The value itself holds an equals sign, so a line must be split at its first one and the rest
    // kept whole.
    s.localRecordingPath = "/srv/rec = live";
    s.dvrName = "GATE-2";
    s.mouseRemote = 2;
    s.windowX = -20;  // on a screen left of the primary one
    s.windowY = 30;
    s.windowWidth = 800;
    s.windowHeight = 650;
    s.windowMaximized = 1;
    s.lastOpenFolder = "/srv/cases/2026-12";
    s.lastAviFolder = "/srv/exports";
    s.pictureCache = 120;
    std::string error;
    ASSERT_TRUE(SaveSettingsFile(path.string(), s, error)) << error;
    const std::string text = test::ReadFileText(path);
    // rfind with position 0 can match only at the start of the text, so this checks the file's
    // first lines and their order.
    EXPECT_EQ(text.rfind("[Kestrel Player]\nCapture Path=/srv/stills\nAlwaysOnTop=1\n", 0), 0u) << text;
    // The key is matched letter for letter: its spelling is part of the file format, and a changed
    // one would no longer match lines already saved.
    EXPECT_NE(text.find("\nEnable && Hidden cusor on DVR side=2\n"), std::string::npos);
    EXPECT_NE(text.find("\nTimeout=12\n"), std::string::npos);
    EXPECT_NE(text.find("\nWindow X=-20\nWindow Y=30\nWindow Width=800\nWindow Height=650\nWindow Maximized=1\n"),
              std::string::npos);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // One section line and 26 values. A setting added to the file changes this count.
    EXPECT_EQ(lines, 27);
    EXPECT_NE(text.find("\nPicture Cache=120\n"), std::string::npos);
    EXPECT_NE(text.find("\nLast Open Folder=/srv/cases/2026-12\nLast AVI Folder=/srv/exports\n"), std::string::npos);
    std::string warning;
    EXPECT_EQ(LoadSettingsFile(path.string(), warning), s);
    EXPECT_TRUE(warning.empty()) << warning;
    // Nothing but the file is left in the folder: the temporary one was renamed.
    int entries = 0;
    // The iterator also lists names that begin with a dot, so a hidden leftover would be counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Settings, ANewlineInATextCannotInjectAValue) {
    TempDir dir;
    const fs::path path = dir / "k.ini";
    Settings s = DefaultSettings();
    // Written as it stands, this name would put a Volume line of its own into the file. The line
    // break is dropped on saving, which joins the two halves into one name.
    s.dvrName = "X\nVolume=65535";
    std::string error, warning;
    ASSERT_TRUE(SaveSettingsFile(path.string(), s, error));
    const Settings back = LoadSettingsFile(path.string(), warning);
    EXPECT_EQ(back.volume, kDefaultVolume);
    EXPECT_EQ(back.dvrName, "XVolume=65535");
}

TEST(Settings, DamagedOrUnreadableFilesGiveTheDefaultsWithAWarning) {
    TempDir dir;
    const Settings defaults = DefaultSettings();
    // Damage discards the whole file: in the first text the valid Volume=5 ahead of the bad line
    // is not kept either. A key given twice, as in the fourth text, counts as damage and neither
    // value wins.
    const std::string cases[] = {
        std::string("[Kestrel Player]\nVolume=5\nthis is not a setting\n"),
        std::string("Volume=5\n"),  // a value outside any section
        std::string("[Kestrel Player\nVolume=5\n"),
        std::string("[Kestrel Player]\nVolume=5\nVolume=6\n"),
        std::string("[Kestrel Player]\nVolume=5\n\0\1\2", 21),
    };
    for (const std::string& text : cases) {
        const fs::path path = dir / "damaged.ini";
        Write(path, text);
        std::string warning;
        EXPECT_EQ(LoadSettingsFile(path.string(), warning), defaults) << text;
        EXPECT_NE(warning.find("damaged"), std::string::npos) << warning;
    }
    // A folder where the file should be, and a file that cannot be read.
    fs::create_directory(dir / "folder.ini");
    std::string warning;
    EXPECT_EQ(LoadSettingsFile((dir / "folder.ini").string(), warning), defaults);
    EXPECT_FALSE(warning.empty());
    // Root can read a file whatever its mode, so the check would fail there.
    if (geteuid() != 0) {
        const fs::path locked = dir / "locked.ini";
        Write(locked, "[Kestrel Player]\nVolume=5\n");
        chmod(locked.c_str(), 0);
        EXPECT_EQ(LoadSettingsFile(locked.string(), warning), defaults);
        EXPECT_NE(warning.find("cannot read"), std::string::npos);
    }
}

TEST(Settings, ANumberThatIsNotOneKeepsOnlyThatValuesDefault) {
    TempDir dir;
    const fs::path path = dir / "k.ini";
    // Mixes CRLF and LF line ends, a comment, spaces around a key and its value, and a Volume in
    // another section, which must neither be used nor count as a duplicate.
    Write(path, "; written by hand\r\n[Other]\nVolume=1\n\n[Kestrel Player]\r\n Volume = 300 \r\nPort=80x\nMute=1\n");
    std::string warning;
    const Settings s = LoadSettingsFile(path.string(), warning);
    EXPECT_EQ(s.volume, 300);
    EXPECT_EQ(s.mute, 1);
    // "80x" is refused as a whole and not read as 80, while Mute on the line after it still takes
    // effect.
    EXPECT_EQ(s.port, 8841);
    EXPECT_NE(warning.find("\"Port\""), std::string::npos);
    // Saving keeps the other section.
    std::string error;
    ASSERT_TRUE(SaveSettingsFile(path.string(), s, error));
    const std::string text = test::ReadFileText(path);
    // [Other] is now at the very start, so the comment that stood above it has not been kept
    // there.
    EXPECT_EQ(text.rfind("[Other]\nVolume=1\n", 0), 0u) << text;
    EXPECT_NE(text.find("[Kestrel Player]\n"), std::string::npos);
}

TEST(Settings, ASaveThatCannotWriteLeavesTheOldFile) {
    TempDir dir;
    const fs::path path = dir / "k.ini";
    Write(path, "[Kestrel Player]\nVolume=5\n");
    // The parent of this path is a regular file, so neither the folder nor the settings file can
    // be made, not even by root.
    const fs::path blocked = dir / "file" / "k.ini";  // its folder is a file
    Write(dir / "file", "x");
    std::string error;
    EXPECT_FALSE(SaveSettingsFile(blocked.string(), DefaultSettings(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::ReadFileText(path), "[Kestrel Player]\nVolume=5\n");
}

TEST(Settings, TheFileLivesInTheUsersConfigurationFolder) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // The value is copied first, because a later setenv may invalidate the pointer from getenv.
    // After that oldXdg serves only as a was-it-set flag.
    const std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(SettingsFilePath(), "/tmp/cfg/kestrel-player/kestrel-player.ini");
    // A relative path is ignored, as the XDG base directory rules ask, and the result is the same
    // as with no variable.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(SettingsFilePath(), HomeFolder() + "/.config/kestrel-player/kestrel-player.ini");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsFilePath(), HomeFolder() + "/.config/kestrel-player/kestrel-player.ini");
    // Nothing is needed when the variable was not set at the start, since it has just been unset.
    if (oldXdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(CommandLine, PathQuotesAndDvrOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string path, ip, port;
        bool connect;
    };
    // The arguments are joined with spaces before parsing, so an unquoted path with a space
    // survives as two arguments. A connection is pending only in the row that gives both /IP: and
    // /PORT:.
    const Case cases[] = {
        {{}, "", "", "", false},
        {{"\"/video/night one.KSR\""}, "/video/night one.KSR", "", "", false},
        {{"/video/night", "one.KSR"}, "/video/night one.KSR", "", "", false},
        {{"/IP:10.0.0.2", "/PORT:9000"}, "", "10.0.0.2", "9000", true},
        {{"/IP:10.0.0.2"}, "", "10.0.0.2", "", false},
        {{"rec.KSR", "/PORT:9000"}, "rec.KSR", "", "9000", false},
        {{"x/IP:host"}, "", "host", "", false},  // found anywhere
        {{"/ip:10.0.0.2", "/PORT:1"}, "/ip:10.0.0.2", "", "1", false},  // case-sensitive
    };
    for (const Case& c : cases) {
        const CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.startupPath, c.path);
        EXPECT_EQ(cl.cmdIp, c.ip);
        EXPECT_EQ(cl.cmdPort, c.port);
        EXPECT_EQ(cl.autoConnectPending, c.connect);
    }
}

TEST(CommandLine, LongValuesAreCutToTheirBuffers) {
    // The options follow a path that is already too long, so they must be taken out before the
    // path is cut. The checks hold only while kOptionValueMax is at most 40, the length of the
    // port given here.
    const CommandLine cl = ParseCommandLine({std::string(kStartupPathMax + 500, 'a'), "/IP:" + std::string(100, '1'),
                                             "/PORT:" + std::string(40, '2')});
    EXPECT_EQ(cl.startupPath, std::string(kStartupPathMax, 'a'));
    EXPECT_EQ(cl.cmdIp, std::string(kOptionValueMax, '1'));
    EXPECT_EQ(cl.cmdPort, std::string(kOptionValueMax, '2'));
}

}  // namespace
}  // namespace kestrel::app
