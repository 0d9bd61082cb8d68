// The raw drives a recording can be read from, as the Disk Select dialog lists
// them: whole-disk block devices numbered 0..9 in name order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

struct DiskEntry {
    int number = 0;          // 0..9, the position among the disks considered
    std::string name;        // e.g. "sda"
    std::string devicePath;  // e.g. "/dev/sda", the path to open as a disk
    std::string media;       // "Fixed", "Removable" or "Unknown"
    std::uint64_t size = 0;  // bytes
    std::string line;        // the line the dialog shows
    std::string model;       // the drive's model as sysfs gives it, "" when it does not
    std::string serial;      // its serial number (or world-wide id), "" when sysfs has none
};

// The second line the dialog shows under a disk's line: the device path, then
// the model and the serial where they are known ("/dev/sda  QEMU HARDDISK  serial QM00001").
std::string DiskDetailLine(const DiskEntry& disk);

// "DISK%d  %-10s %10lld MB" with the size shifted right by 20.
std::string FormatDiskLine(int number, const std::string& media, std::uint64_t sizeBytes);

// A disk that is there but did not open for reading.
struct UnopenedDisk {
    int number = 0;
    std::string devicePath;
    int error = 0;  // errno of the failed open (EACCES: no read permission)
};

// What a scan found: the listed disks and those left out because they did not open.
struct DiskScan {
    std::vector<DiskEntry> disks;
    std::vector<UnopenedDisk> unopened;
};

// The scan behind ListDisks, keeping the drives that failed to open so that a
// caller can say why the list is short.
DiskScan ScanDisks(const std::string& sysBlockRoot = "/sys/block", const std::string& devRoot = "/dev");

// The model comes from <disk>/device/model, the serial from <disk>/device/serial,
// else <disk>/serial, else <disk>/wwid or <disk>/device/wwid: the first such
// file that holds text, trimmed, with anything unprintable left out.
// Lists the disks below sysBlockRoot (normally /sys/block) whose device nodes
// under devRoot (normally /dev) open read-only. Disks of size 0 (empty loop
// devices) are not considered; at most the first 10 are; one that fails to
// open keeps its number and is left out.
std::vector<DiskEntry> ListDisks(const std::string& sysBlockRoot = "/sys/block", const std::string& devRoot = "/dev");

}  // namespace kestrel
