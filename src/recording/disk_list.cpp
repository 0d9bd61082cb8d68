/*
 * Lists block devices by combining directory entries under the sysfs root with an open of each
 * matching device node. ScanDisks first collects and sorts the names, then numbers and opens them
 * one by one, filling size, media, model and serial for those that open. Names that fail to open
 * go to a separate list with their errno, which ListDisks discards. The small readers return an
 * empty result for a missing attribute, so an absent file does not stop the scan.
 */
#include "recording/disk_list.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>

namespace kestrel {

namespace {

constexpr int kMaxDisks = 10;

// An absent or non-numeric file gives nullopt, which callers keep apart from a real 0.
std::optional<std::uint64_t> ReadNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned long long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// A short text attribute of sysfs: trimmed, printable ASCII only, at most 80 characters.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string raw;
    if (!in || !std::getline(in, raw)) return {};
    std::string text;
    // Filtering comes before trimming, so spaces next to a dropped control character at either end
    // are trimmed too.
    for (const char c : raw)
        if (c >= 0x20 && c < 0x7f) text += c;
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (text.size() > 80) text.resize(80);
    return text;
}

// The order of names is the priority: the first one with text left after cleaning wins.
std::string FirstText(const std::filesystem::path& dir, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (std::string text = ReadText(dir / name); !text.empty()) return text;
    return {};
}

}  // namespace

std::string DiskDetailLine(const DiskEntry& disk) {
    std::string text = disk.devicePath;
    if (!disk.model.empty()) text += "  " + disk.model;
    if (!disk.serial.empty()) text += "  serial " + disk.serial;
    return text;
}

// The shift rounds down to whole units of 1048576 bytes: 500107862016 bytes show as 476940 MB.
std::string FormatDiskLine(int number, const std::string& media, std::uint64_t sizeBytes) {
    char text[96];
    std::snprintf(text, sizeof text, "DISK%d  %-10s %10lld MB", number, media.c_str(),
                  static_cast<long long>(sizeBytes >> 20));
    return text;
}

DiskScan ScanDisks(const std::string& sysBlockRoot, const std::string& devRoot) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(sysBlockRoot, ec), endIt; !ec && it != endIt; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Empty loop devices and drives without media report 0 sectors.
        const auto sectors = ReadNumber(it->path() / "size");
        // Only a size that reads as 0 excludes a name here; an unreadable one stays in.
        if (sectors && *sectors == 0) continue;
        names.push_back(name);
    }
    // Directory order is unspecified, so sorting is what makes the numbers repeatable. The cut to
    // ten follows the sort and precedes any open, so disks that fail to open still use up places.
    std::sort(names.begin(), names.end());
    if (names.size() > static_cast<std::size_t>(kMaxDisks)) names.resize(kMaxDisks);

    DiskScan scan;
    for (std::size_t i = 0; i < names.size(); ++i) {
        DiskEntry d;
        // The number is fixed before the checks below: if sdb of sda, sdb and sdc fails to open,
        // the others keep 0 and 2.
        d.number = static_cast<int>(i);
        d.name = names[i];
        d.devicePath = (fs::path(devRoot) / names[i]).string();
        const int fd = ::open(d.devicePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            scan.unopened.push_back({d.number, d.devicePath, errno});
            continue;
        }
        std::uint64_t bytes = 0;
        struct stat st {};
        const bool isBlock = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
        // The ioctl is tried only on a block device; anything else that opens takes its size from
        // sysfs.
        const bool sized = isBlock && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
        ::close(fd);
        if (!sized) {
            const auto sectors = ReadNumber(fs::path(sysBlockRoot) / names[i] / "size");
            if (!sectors) continue;
            // sysfs counts in 512-byte units whatever the drive's own sector size: 2097152 gives
            // 1073741824 bytes.
            bytes = *sectors * 512u;
        }
        if (bytes == 0) continue;
        const auto removable = ReadNumber(fs::path(sysBlockRoot) / names[i] / "removable");
        d.media = !removable ? "Unknown" : (*removable == 1 ? "Removable" : (*removable == 0 ? "Fixed" : "Unknown"));
        d.size = bytes;
        d.line = FormatDiskLine(d.number, d.media, d.size);
        const fs::path sys = fs::path(sysBlockRoot) / names[i];
        d.model = FirstText(sys, {"device/model"});
        d.serial = FirstText(sys, {"device/serial", "serial", "wwid", "device/wwid"});
        scan.disks.push_back(std::move(d));
    }
    return scan;
}

std::vector<DiskEntry> ListDisks(const std::string& sysBlockRoot, const std::string& devRoot) {
    return ScanDisks(sysBlockRoot, devRoot).disks;
}

}  // namespace kestrel
