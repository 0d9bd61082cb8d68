// The user's settings: the values of the section [Kestrel Player] of
// $XDG_CONFIG_HOME/kestrel-player/kestrel-player.ini (~/.config when unset).
// The file is a small INI file read and written here: "name=value" lines
// under "[section]" headers, ';' or '#' comment lines, the value names verbatim.
#pragma once

#include <map>
#include <string>

#include "audio/volume.h"

namespace kestrel::app {

inline constexpr const char* kSettingsSection = "Kestrel Player";

// The range of "Picture Cache": enough for a short key interval up to ten
// seconds at 60 pictures a second (157 MB a channel).
inline constexpr int kDefaultPictureCache = 60;
inline constexpr int kMinPictureCache = 2;
inline constexpr int kMaxPictureCache = 600;

struct Settings {
    std::string capturePath;           // "Capture Path"
    int alwaysOnTop = 0;               // "AlwaysOnTop"
    int showTime = 1;                  // "Show Time"
    int repeat = 0;                    // "Repeat"
    std::string timeFormat = "%Y/%m/%d %H:%M:%S";  // "Time Format"
    int volume = kDefaultVolume;       // "Volume", 0..65535 (audio/volume.h)
    int mute = 0;                      // "Mute"
    std::string ipAddress = "192.168.1.100";  // "IP Address"
    int port = 8841;                   // "Port"
    int dynamicIp = 0;                 // "DynamicIp"
    int useDDraw = 1;                  // "Use DDraw"
    int autoReconnection = 1;          // "Auto Reconnection"
    int timeout = 7;                   // "Timeout", seconds
    std::string ddnsIp = "192.168.1.10";  // "Ddns Ip"
    int ddnsPort = 1800;               // "Ddns Port"
    std::string localRecordingPath;    // "Local Recording Path"
    std::string dvrName = "DVR000";    // "DvrName"
    int mouseRemote = 1;               // "Enable && Hidden cusor on DVR side"
    // The main window's place and size (its normal one when maximised); a
    // width or height of 0: none saved, the window starts centred.
    int windowX = 0;                   // "Window X"
    int windowY = 0;                   // "Window Y"
    int windowWidth = 0;               // "Window Width"
    int windowHeight = 0;              // "Window Height"
    int windowMaximized = 0;           // "Window Maximized"
    // Where the file dialogs start: the folders of the last recording opened
    // and of the last display recording saved (empty: the current folder).
    std::string lastOpenFolder;        // "Last Open Folder"
    std::string lastAviFolder;         // "Last AVI Folder"
    // Decoded pictures kept per channel for steps back and reverse play (each
    // 261 120 bytes at most); what exceeds it is decoded again.
    int pictureCache = kDefaultPictureCache;  // "Picture Cache"

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults; both folders are ~/Videos/Kestrel/Capture.
Settings DefaultSettings();
// The home folder ($HOME, else the password database's entry).
std::string HomeFolder();
// $XDG_CONFIG_HOME/kestrel-player/kestrel-player.ini, or ~/.config/... when
// XDG_CONFIG_HOME is unset, empty or not absolute.
std::string SettingsFilePath();

// One parsed INI file: section name -> (value name -> value).
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
// Parses INI text strictly; false (with the line's number in error) on a line
// that is neither blank, a comment, a section header nor "name=value" under a
// section, on a NUL byte, or on a duplicate value name within a section.
bool ParseIni(const std::string& text, IniSections& out, std::string& error);

// Loads the settings from path. A missing file or value gives the default; a
// value that is not a whole number where one is expected gives that value's
// default; a damaged or unreadable file gives all defaults. Every problem is
// described in warning (empty when there was none). Never throws.
Settings LoadSettingsFile(const std::string& path, std::string& warning);
// Writes all values into a temporary file beside path and renames it over
// path, so a crash while saving keeps the old file. Creates the folder. Other
// sections of an existing file are kept. False (with the reason) on failure.
bool SaveSettingsFile(const std::string& path, const Settings& settings, std::string& error);

}  // namespace kestrel::app
