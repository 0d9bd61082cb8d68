/*
 * Runs the `disks` command as a child process against a made-up device tree and compares its text,
 * its JSON and its exit statuses with fixed expectations. FakeDisks writes the tree into its own
 * temporary folder, and Args() points the command there, so the machine's real drives play no part
 * in the listings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace kestrel {
namespace {

// The command built with this tree (the test binaries carry its path).
std::string Cli() {
    return test::ShellQuote(test::KestrelCli());
}

// A fake /sys/block and /dev whose device nodes are plain files.
struct FakeDisks {
    FakeDisks() {
        // sdb is made before sda, yet the listing must give sda as DISK0: the numbers don't follow
        // the order of creation. loop0, with a size of 0, must not be listed.
        Disk("sdb", 1024000, "1");
        Disk("sda", 16065000, "0");
        Disk("loop0", 0, "0");
        std::filesystem::create_directories(dir / "sys" / "sdb" / "device");
        // The blank before the newline is deliberate: the JSON must give the model as "USB Stick",
        // trimmed.
        std::ofstream(dir / "sys" / "sdb" / "device" / "model") << "USB Stick \n";
        std::ofstream(dir / "sys" / "sdb" / "device" / "serial") << "4C5300011\n";
    }
    void Disk(const std::string& name, long long sectors, const char* removable) {
        std::filesystem::create_directories(dir / "sys" / name);
        std::filesystem::create_directories(dir / "dev");
        std::ofstream(dir / "sys" / name / "size") << sectors << "\n";
        std::ofstream(dir / "sys" / name / "removable") << removable << "\n";
        std::ofstream(dir / "dev" / name) << "x";
    }
    std::string Args() const {
        return " --sys-block " + test::ShellQuote((dir / "sys").string()) + " --dev " +
               test::ShellQuote((dir / "dev").string());
    }
    test::TempDir dir;
};

TEST(DisksCommand, ListsLikeTheDialog) {
    FakeDisks fake;
    const auto r = test::RunCommand(Cli() + " disks" + fake.Args());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Sizes are in sectors of 512 bytes and MB means 1048576 bytes, rounded down: 16065000 sectors
    // are 8225280000 bytes, 7844 MB; 1024000 sectors are 524288000 bytes, exactly 500 MB.
    EXPECT_EQ(r.out, "DISK0  Fixed            7844 MB\nDISK1  Removable         500 MB\n");

    const auto json = test::RunCommand(Cli() + " disks --json" + fake.Args());
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    EXPECT_NE(json.out.find("{\"number\": 1, \"line\": \"DISK1  Removable         500 MB\", \"device\": \"" +
                            (fake.dir / "dev" / "sdb").string() + "\", \"media\": \"Removable\", \"size\": 524288000, \"model\": \"USB Stick\", "
                            "\"serial\": \"4C5300011\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"size\": 8225280000, \"model\": \"\", \"serial\": \"\"}"), std::string::npos)
        << "a drive without model and serial files: " << json.out;
}

TEST(DisksCommand, UsageAndHelp) {
    EXPECT_EQ(test::RunCommand(Cli() + " disks --help").exitStatus, 0);
    // A stray argument and an unknown option are both usage errors, with status 2.
    EXPECT_EQ(test::RunCommand(Cli() + " disks extra").exitStatus, 2);
    EXPECT_EQ(test::RunCommand(Cli() + " disks --bogus").exitStatus, 2);
}

}  // namespace
}  // namespace kestrel
