#include "recording/disk_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace kestrel {
namespace {

TEST(DiskList, LineFormat) {
    // 512 bytes x 63 sectors x 255 tracks x 1000 cylinders.
    EXPECT_EQ(FormatDiskLine(0, "Fixed", 8225280000ull), "DISK0  Fixed            7844 MB");
    EXPECT_EQ(FormatDiskLine(9, "Removable", 1ull << 20), "DISK9  Removable           1 MB");
    EXPECT_EQ(FormatDiskLine(3, "Unknown", (12345678ull << 20) + 1048575), "DISK3  Unknown      12345678 MB");
}

// A fake /sys/block and /dev: device nodes are plain files, sizes come from sysfs.
class FakeSystem {
public:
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

TEST(DiskList, AtMostTenDrives) {
    FakeSystem fake;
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
