// Every command that reads a recording refuses what is not a regular file or
// a disk before opening it: opening a FIFO would wait for a writer for ever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

TEST(RecordingPath, FifoAndDirectoryAreRefusedByEveryCommand) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.KSR";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / "folder.KSR";
    fs::create_directory(folder);
    const std::string out = ShellQuote((dir / "out").string());

    struct Command {
        const char* name;
        std::string before;  // arguments before PATH
        std::string after;   // arguments after PATH
    };
    const Command commands[] = {
        {"info", "", ""},
        {"frames", "", " --channel 1 --bmp " + out},
        {"export", "", " " + ShellQuote((dir / "out.avi").string())},
        {"clip", "", " --from 0 --to 8192 " + ShellQuote((dir / "out.KSR").string())},
        {"serve", "", " --port 0 --once"},
        {"play", "", " --seconds 1 --no-audio"},
    };
    struct Input {
        fs::path path;
        const char* message;
    };
    const Input inputs[] = {{fifo, "is not a recording file or a disk"}, {folder, "is a directory"}};
    for (const Command& c : commands) {
        for (const Input& in : inputs) {
            // The bound only keeps a hanging command from hanging the test (timeout exits 124).
            const auto r = RunCommand("KESTREL_PASSWORD=x timeout -s KILL 60 " + ShellQuote(test::KestrelCli()) +
                                      " " + c.name + c.before + " " + ShellQuote(in.path.string()) + c.after);
            EXPECT_EQ(r.exitStatus, 1) << c.name << " " << in.path << ": " << r.err;
            EXPECT_NE(r.err.find(in.message), std::string::npos) << c.name << " " << in.path << ": " << r.err;
        }
    }
    // Nothing was written for the refused inputs.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out.KSR"));
    EXPECT_FALSE(fs::exists(dir / "out-CH1.avi"));
}

}  // namespace
}  // namespace kestrel
