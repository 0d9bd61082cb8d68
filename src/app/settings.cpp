/*
 * Keeps the user's settings in an INI file and brings them back at the next start. One table ties
 * each value name to a member of Settings, and both loading and saving walk it, so the two
 * directions cannot drift apart. Loading starts from the defaults and overwrites what the parsed
 * file supplies, turning problems into a warning text rather than a failure. Saving parses the
 * existing file again to carry over foreign sections, then writes a temporary file and renames it
 * into place.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrel::app {

namespace {

// The largest file taken as settings; anything bigger is not ours.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// Strips blanks and tabs at both ends, and carriage returns at the end only, so files with CRLF
// line ends read the same. Text made only of blanks gives "", because the two indexes meet.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// A value must stay on its own line.
std::string OneLine(const std::string& s) {
    // A line break inside a value would start a new line that ParseIni could refuse, and a NUL
    // byte would make it refuse the whole file. Such characters are dropped, not escaped.
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\n' && c != '\r' && c != '\0') out += c;
    return out;
}

// The values in their stored order: each is a text or an integer.
struct Field {
    // Exactly one of the two member pointers is set in each row. Loading and saving test text
    // first and otherwise use integer unchecked, so a row with neither would go through a null
    // member pointer.
    const char* name;
    int Settings::*integer;
    std::string Settings::*text;
};

// A new setting needs a row here to be loaded or saved at all. The names are the keys in the file:
// renaming one makes the value in existing files go unseen. The order of rows is the order
// written.
const Field kFields[] = {
    {"Capture Path", nullptr, &Settings::capturePath},
    {"AlwaysOnTop", &Settings::alwaysOnTop, nullptr},
    {"Show Time", &Settings::showTime, nullptr},
    {"Repeat", &Settings::repeat, nullptr},
    {"Time Format", nullptr, &Settings::timeFormat},
    {"Volume", &Settings::volume, nullptr},
    {"Mute", &Settings::mute, nullptr},
    {"IP Address", nullptr, &Settings::ipAddress},
    {"Port", &Settings::port, nullptr},
    {"DynamicIp", &Settings::dynamicIp, nullptr},
    {"Use DDraw", &Settings::useDDraw, nullptr},
    {"Auto Reconnection", &Settings::autoReconnection, nullptr},
    {"Timeout", &Settings::timeout, nullptr},
    {"Ddns Ip", nullptr, &Settings::ddnsIp},
    {"Ddns Port", &Settings::ddnsPort, nullptr},
    {"Local Recording Path", nullptr, &Settings::localRecordingPath},
    {"DvrName", nullptr, &Settings::dvrName},
    {"Enable && Hidden cusor on DVR side", &Settings::mouseRemote, nullptr},
    {"Window X", &Settings::windowX, nullptr},
    {"Window Y", &Settings::windowY, nullptr},
    {"Window Width", &Settings::windowWidth, nullptr},
    {"Window Height", &Settings::windowHeight, nullptr},
    {"Window Maximized", &Settings::windowMaximized, nullptr},
    {"Last Open Folder", nullptr, &Settings::lastOpenFolder},
    {"Last AVI Folder", nullptr, &Settings::lastAviFolder},
    {"Picture Cache", &Settings::pictureCache, nullptr},
};

// from_chars takes no leading plus sign, so it is skipped first. The number must fill the whole
// text: "12px" stops at the "p" and fails, though out may already hold 12, so callers must look at
// the result before using it. Numbers beyond the range of int fail too.
bool ParseInt(const std::string& text, int& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (*b == '+') ++b;
    const auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

// An empty HOME counts as unset. The current folder is the last resort, so the result is never
// empty through a missing variable.
std::string HomeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

// Only the folders are set here, since they depend on the home folder; the other defaults are the
// member initialisers of Settings.
Settings DefaultSettings() {
    Settings s;
    s.capturePath = HomeFolder() + "/Videos/Kestrel/Capture";
    s.localRecordingPath = s.capturePath;
    return s;
}

std::string SettingsFilePath() {
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
    else base = HomeFolder() + "/.config";
    return base + "/kestrel-player/kestrel-player.ini";
}

// Sections are filled in while reading, so after a false return out may hold the part before the
// bad line and must not be used.
bool ParseIni(const std::string& text, IniSections& out, std::string& error) {
    out.clear();
    if (text.find('\0') != std::string::npos) {
        error = "a NUL byte in the file";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    std::string section;
    bool inSection = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Left in place, the mark would come before the "[" of a first header, and the line would
        // be refused as neither header nor value.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a byte-order mark
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            if (t.back() != ']' || t.size() < 3) {
                error = "line " + std::to_string(number) + ": a broken section header";
                return false;
            }
            section = Trim(t.substr(1, t.size() - 2));
            inSection = true;
            // Creates the entry even when no value follows, so an empty section survives a save. A
            // header that appears again continues the same map, and a name repeated across both
            // parts counts as a duplicate.
            out[section];
            continue;
        }
        // The first equals sign splits the line, so "a=b=c" gives the name "a" and the value
        // "b=c".
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos || eq == 0 || !inSection) {
            error = "line " + std::to_string(number) + ": not a \"name=value\" line of a section";
            return false;
        }
        const std::string name = Trim(t.substr(0, eq));
        if (name.empty()) {
            error = "line " + std::to_string(number) + ": a value without a name";
            return false;
        }
        auto& values = out[section];
        // emplace leaves an existing entry alone and reports false, which is how a repeated name
        // is noticed.
        if (!values.emplace(name, Trim(t.substr(eq + 1))).second) {
            error = "line " + std::to_string(number) + ": \"" + name + "\" given twice";
            return false;
        }
    }
    return true;
}

Settings LoadSettingsFile(const std::string& path, std::string& warning) {
    warning.clear();
    Settings s = DefaultSettings();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return s;  // a first start
    // The status follows symbolic links, so a link to a regular file is accepted. Folders, pipes
    // and devices stop here, before an open or read that could block.
    if (!std::filesystem::is_regular_file(status)) {
        warning = path + " is not a file; using the default settings";
        return s;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is checked before reading, so an oversized file is not pulled into memory. Exactly
    // 1048576 bytes still pass.
    if (ec || size > kMaxFileBytes) {
        warning = path + " is not a settings file (too large); using the default settings";
        return s;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        warning = "cannot read " + path + " (" + std::strerror(errno) + "); using the default settings";
        return s;
    }
    std::ostringstream buffer;
    buffer << f.rdbuf();
    if (f.bad()) {
        warning = "cannot read " + path + "; using the default settings";
        return s;
    }
    IniSections sections;
    std::string error;
    if (!ParseIni(buffer.str(), sections, error)) {
        warning = path + " is damaged (" + error + "); using the default settings";
        return s;
    }
    const auto it = sections.find(kSettingsSection);
    // An empty file, or one holding only the sections of other tools, is no problem and gives the
    // defaults without a warning.
    if (it == sections.end()) return s;
    const auto& values = it->second;
    // Walks the table, not the file: unknown names in our section are passed over, and the next
    // save does not write them back.
    for (const Field& field : kFields) {
        const auto v = values.find(field.name);
        if (v == values.end()) continue;
        if (field.text) {
            s.*field.text = v->second;
        } else {
            // Parsed into a local because ParseInt may write a partial number on failure; the
            // member then keeps its default and the remaining fields are still read.
            int n = 0;
            if (ParseInt(v->second, n)) {
                s.*field.integer = n;
            } else {
                if (!warning.empty()) warning += "\n";
                warning += path + ": \"" + field.name + "\" is not a whole number; using its default";
            }
        }
    }
    return s;
}

bool SaveSettingsFile(const std::string& path, const Settings& settings, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    // A bare file name has no parent, and creating an empty path would report an error. A folder
    // that already exists is not an error.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            error = "cannot create " + target.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    // Keep the other sections of a file the user may share with other tools.
    std::string text;
    {
        IniSections old;
        std::string ignored, warning;
        std::ifstream f(path, std::ios::binary);
        if (f) {
            std::ostringstream buffer;
            buffer << f.rdbuf();
            // Comment lines are not part of the parsed sections, so they are not written again,
            // and the maps put sections and names in sorted order.
            if (ParseIni(buffer.str(), old, ignored)) {
                for (const auto& [name, values] : old) {
                    if (name == kSettingsSection) continue;
                    text += "[" + name + "]\n";
                    for (const auto& [key, value] : values) text += key + "=" + value + "\n";
                    text += "\n";
                }
            }
        }
    }
    text += std::string("[") + kSettingsSection + "]\n";
    for (const Field& field : kFields) {
        text += field.name;
        text += '=';
        text += field.text ? OneLine(settings.*field.text) : std::to_string(settings.*field.integer);
        text += '\n';
    }

    // mkstemp replaces the six X in place, so it needs a writable, NUL-terminated buffer. The file
    // lies in the target's folder because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    tmp = name.data();
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        // write may take only part of the data. With 900 bytes left and 600 taken, the next round
        // starts 600 further on with 300 left. An interrupted call is simply repeated.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file. Only the owner may read or write the result.
    if (ok) ok = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    // Kept now because the close below may overwrite errno, and the message should name the first
    // failure.
    int savedErrno = errno;
    // Some file systems report a full disk only at the close.
    if (::close(fd) != 0 && ok) {
        savedErrno = errno;
        ok = false;
    }
    // After an earlier failure the rename is not tried, so path keeps its old content. In the
    // message, ok being true means the rename itself failed and errno is its reason.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(ok ? errno : savedErrno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace kestrel::app
