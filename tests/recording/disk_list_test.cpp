/*
 * Tests the disk scan against a made-up sysfs tree and device folder, so no real drive is touched.
 * FakeSystem writes the files, and the list or scan functions read them back through the two
 * folder paths. The cases cover numbering, sizes, drives that do not open, model and serial texts,
 * the limit on drives and an absent tree. A drive's number is its place in name order, and one
 * that fails to open still uses up its number.
 */
#include "recording/disk_list.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace kestrel {
namespace {

// Sizes are whole units of 1048576 bytes, rounded down: 8225280000 bytes are 7844.2 units and
// print as 7844. The size is right-aligned, so the lines keep the same width.
TEST(DiskList, LineFormat) {
    // 512 bytes x 63 sectors x 255 tracks x 1000 cylinders.
    EXPECT_EQ(FormatDiskLine(0, "Fixed", 8225280000ull), "DISK0  Fixed            7844 MB");
    EXPECT_EQ(FormatDiskLine(9, "Removable", 1ull << 20), "DISK9  Removable           1 MB");
    // One byte short of the next megabyte, which must not round up.
    EXPECT_EQ(FormatDiskLine(3, "Unknown", (12345678ull << 20) + 1048575), "DISK3  Unknown      12345678 MB");
}

// A fake /sys/block and /dev: device nodes are plain files, sizes come from sysfs.
class FakeSystem {
public:
    // The size is given in 512-byte sectors. A null removable writes no such file, and node =
    // false leaves out only the device node, so the drive is still found in sysfs but cannot be
    // opened.
    void Disk(const std::string& name, long long sectors, const char* removable, bool node = true) {
        const auto d = dir / "sys" / name;
        std::filesystem::create_directories(d);
        std::ofstream(d / "size") << sectors << "\n";
        if (removable) std::ofstream(d / "removable") << removable << "\n";
        std::filesystem::create_directories(dir / "dev");
        if (node) std::ofstream(dir / "dev" / name) << "x";
    }
    std::vector<DiskEntry> List() const { return ListDisks((dir / "sys").string(), (dir / "dev").string()); }
    test::TempDir dir;
};

TEST(DiskList, NumbersInNameOrderAndSkipsWhatCannotOpen) {
    // The disks are made out of name order on purpose; sorted, sda to sdd take the numbers 0 to 3.
    // 16065000 sectors of 512 bytes are the 8225280000 bytes of the line format test.
    FakeSystem fake;
    fake.Disk("sdd", 4096, nullptr);          // no removable file: Unknown
    fake.Disk("sdb", 2048 * 100, "1");
    fake.Disk("sda", 16065000, "0");
    fake.Disk("sdc", 2048, "0", false);       // its node does not open: number 2 is left out
    fake.Disk("loop0", 0, "0");               // empty loop device: not considered at all
    const auto disks = fake.List();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].line, "DISK0  Fixed            7844 MB");
    EXPECT_EQ(disks[1].line, "DISK1  Removable         100 MB");
    EXPECT_EQ(disks[2].line, "DISK3  Unknown             2 MB");
    // Choosing the third line opens drive 3.
    EXPECT_EQ(disks[2].number, 3);
    EXPECT_EQ(disks[2].devicePath, (fake.dir / "dev" / "sdd").string());
    EXPECT_EQ(disks[0].size, 16065000ull * 512);
}

TEST(DiskList, TheScanKeepsTheDrivesThatDidNotOpenWithTheirReason) {
    FakeSystem fake;
    fake.Disk("sda", 2048, "0");
    fake.Disk("sdb", 2048, "0", false);
    const DiskScan scan = ScanDisks((fake.dir / "sys").string(), (fake.dir / "dev").string());
    ASSERT_EQ(scan.disks.size(), 1u);
    ASSERT_EQ(scan.unopened.size(), 1u);
    EXPECT_EQ(scan.unopened[0].number, 1);
    EXPECT_EQ(scan.unopened[0].devicePath, (fake.dir / "dev" / "sdb").string());
    EXPECT_EQ(scan.unopened[0].error, ENOENT);
}

// A node the user may not read is reported as EACCES. Root reads everything,
// so as root the scan runs in a child that has become an ordinary user.
TEST(DiskList, ANodeWithoutReadPermissionIsReportedAsDenied) {
    FakeSystem fake;
    fake.Disk("sda", 2048, "0");
    fake.Disk("sdb", 2048, "1");
    // With write permission alone, opening sda for reading fails even for its owner, unless that
    // is root.
    std::filesystem::permissions(fake.dir / "dev" / "sda", std::filesystem::perms::owner_write);
    // The child below no longer owns these folders, so it needs access to them and to sdb;
    // otherwise sdb would fail as well and the check would not find its one open disk.
    std::filesystem::permissions(fake.dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(fake.dir / "dev", std::filesystem::perms::all);
    std::filesystem::permissions(fake.dir / "dev" / "sdb", std::filesystem::perms::all);
    auto check = [&] {
        const DiskScan scan = ScanDisks((fake.dir / "sys").string(), (fake.dir / "dev").string());
        return scan.disks.size() == 1 && scan.disks[0].number == 1 && scan.unopened.size() == 1 &&
               scan.unopened[0].number == 0 && scan.unopened[0].error == EACCES;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because after setuid the process lacks the right to
        // change it. The child leaves through _exit, so it runs neither the destructor that
        // belongs to the parent's temporary folder nor the rest of the test program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become an ordinary user";
}

TEST(DiskList, ModelAndSerialComeFromTheFilesThatSysfsHas) {
    struct Case {
        const char* disk;
        std::vector<std::pair<const char*, const char*>> files;  // below the disk's sysfs folder
        const char* model;
        const char* serial;
        const char* detail;  // after the device path
    };
    // Outer blanks and line ends are trimmed and the control byte in sdb's model is dropped. The
    // serial may lie in device/serial or directly below the disk, and for nvme0n1, whose serial is
    // blank, it comes from wwid. An empty model or serial leaves no gap in the detail line.
    const Case cases[] = {
        {"sda", {{"device/model", "QEMU HARDDISK   \n"}, {"device/serial", "QM00001\n"}}, "QEMU HARDDISK", "QM00001",
         "  QEMU HARDDISK  serial QM00001"},
        {"sdb", {{"device/model", "Flash\x01 Disk\n"}}, "Flash Disk", "", "  Flash Disk"},
        {"vda", {{"serial", "  vd-serial-7 \n"}}, "", "vd-serial-7", "  serial vd-serial-7"},
        {"nvme0n1", {{"device/model", "NVMe Drive\n"}, {"wwid", "eui.0025388b71b1e2f1\n"}, {"device/serial", "   \n"}},
         "NVMe Drive", "eui.0025388b71b1e2f1", "  NVMe Drive  serial eui.0025388b71b1e2f1"},
        {"sdc", {}, "", "", ""},
    };
    FakeSystem fake;
    for (const Case& c : cases) {
        fake.Disk(c.disk, 2048, "0");
        for (const auto& [file, text] : c.files) {
            const auto path = fake.dir / "sys" / c.disk / file;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text;
        }
    }
    const auto disks = fake.List();
    ASSERT_EQ(disks.size(), std::size(cases));
    for (const Case& c : cases) {
        // Looked up by name because the list is sorted: nvme0n1 comes before sda there, but not in
        // the table.
        const auto d = std::find_if(disks.begin(), disks.end(), [&](const DiskEntry& e) { return e.name == c.disk; });
        ASSERT_NE(d, disks.end()) << c.disk;
        EXPECT_EQ(d->model, c.model) << c.disk;
        EXPECT_EQ(d->serial, c.serial) << c.disk;
        EXPECT_EQ(DiskDetailLine(*d), d->devicePath + c.detail) << c.disk;
    }
}

TEST(DiskList, AtMostTenDrives) {
    FakeSystem fake;
    // Twelve disks, vda to vdl: the tenth, vdj, is the last one kept and has number 9.
    for (int i = 0; i < 12; ++i) fake.Disk("vd" + std::string(1, char('a' + i)), 2048, "0");
    const auto disks = fake.List();
    ASSERT_EQ(disks.size(), 10u);
    EXPECT_EQ(disks.back().name, "vdj");
    EXPECT_EQ(disks.back().number, 9);
}

TEST(DiskList, MissingSysfsGivesNoDrives) {
    test::TempDir dir;
    EXPECT_TRUE(ListDisks((dir / "none").string(), (dir / "dev").string()).empty());
}

}  // namespace
}  // namespace kestrel
