// Small helpers shared by all test binaries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::test {

// A fresh directory under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct CommandResult {
    int exitStatus = -1;  // exit code, or -1 when the process did not exit normally
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs a shell command line; stdout and stderr are captured separately.
CommandResult RunCommand(const std::string& commandLine);

// Path of the `kestrel` command built with this tree.
std::string KestrelCli();

// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& word);

}  // namespace kestrel::test
