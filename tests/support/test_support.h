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

// Reads a recording forward (a stream source or a frame reader) into buffer
// and calls visit(length) for each unit read, until `misses` reads in a row
// find none: a damaged stretch costs a few empty reads, the end all of them.
template <class Reader, class Visit>
void ReadForwardToTheEnd(Reader& reader, std::uint8_t* buffer, Visit visit, int misses = 5) {
    for (int empty = 0; empty < misses;) {
        const std::uint32_t n = reader.ReadForward(buffer);
        if (n == 0) {
            ++empty;
            continue;
        }
        empty = 0;
        visit(n);
    }
}

// Zones of every kind of offset: none, whole hours west with daylight saving,
// a half hour east, and a half-hour daylight-saving step. Times taken from a
// recording must read the same under each.
inline constexpr const char* kTestTimeZones[] = {"UTC", "America/New_York", "Asia/Kolkata",
                                                 "Australia/Lord_Howe"};

// Sets TZ (and tzset) for its life, then puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    // Seconds east of UTC of this machine's local time at `when` under the zone
    // (so a test can show that the zone really moves local times).
    static long LocalOffsetAt(long long when);

private:
    bool had_ = false;
    std::string old_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
// The whole file as text; empty when it is missing or cannot be read.
std::string ReadFileText(const std::filesystem::path& path);
// The lines of text that are not empty (a command's output, say), in order.
std::vector<std::string> NonEmptyLines(const std::string& text);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

struct CommandResult {
    int exitStatus = -1;  // exit code, or -1 when the process did not exit normally
    std::string out;      // standard output
    std::string err;      // standard error
};

// A folder where writes soon fail for lack of room: a small tmpfs mounted on
// a fresh folder where mounting is permitted (as root), otherwise an ordinary
// folder whose writers run under a file-size limit (each file then fails past
// the limit instead of the disk filling).
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes, bool allowMount = true);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // False when neither a mount nor a file-size limit is available.
    bool ok() const { return mounted_ || !limitPrefix_.empty(); }
    bool mounted() const { return mounted_; }
    std::size_t bytes() const { return bytes_; }
    // Why ok() is false, for a skip message.
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }
    // Prefix of a shell command line that writes into path(): empty on a
    // mounted disk, else the file-size limit (with SIGXFSZ ignored, so a write
    // past it fails instead of killing the writer).
    std::string CommandPrefix() const { return mounted_ ? std::string() : limitPrefix_; }

private:
    TempDir dir_;
    std::size_t bytes_ = 0;
    bool mounted_ = false;
    std::string limitPrefix_;
    std::string why_;
};

// A file-size limit on this process while the object lives (SIGXFSZ ignored, so
// a write past it fails with EFBIG): stands in for a full disk for writers in
// this process where no small filesystem can be mounted.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t old_ = 0;
    void (*oldHandler_)(int) = nullptr;
};

// Runs a shell command line; stdout and stderr are captured separately.
CommandResult RunCommand(const std::string& commandLine);

// A program started without a shell, with default signal dispositions, its
// standard output and error going to files; killed and reaped with the object
// when still running.
class BackgroundCommand {
public:
    // extraEnv: NAME=value words added to this process's environment.
    BackgroundCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      const std::filesystem::path& outPath, const std::filesystem::path& errPath);
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    bool Started() const { return pid_ > 0; }
    int Pid() const { return pid_; }
    void Signal(int sig);
    // What the ended process used.
    struct Usage {
        double cpuSeconds = 0;  // user and system time
        long maxRssKiB = 0;     // peak resident set
    };
    // The exit code, waiting at most boundMs; -1 when it ended by a signal or
    // was still running (a bound for hang checks only). usage, when given, is
    // filled once the process has ended.
    int Wait(int boundMs, Usage* usage = nullptr);

private:
    int pid_ = -1;
};

// `kestrel serve RECORDING --port 0 OPTIONS...` in the background, its output in
// files of folder, with the address it listens on once it says so.
class BackgroundServe {
public:
    BackgroundServe(const std::string& recording, const std::vector<std::string>& options,
                    const std::vector<std::string>& extraEnv, const std::filesystem::path& folder);
    // The port from its "listening on ADDR:PORT" line; 0 when none came within a bound.
    int Port() const { return port_; }
    const std::string& Address() const { return address_; }
    int Pid() const { return process_.Pid(); }
    std::string Out() const;
    std::string Err() const;
    // Sends sig and returns the exit code (see BackgroundCommand::Wait).
    int Stop(int sig);

private:
    std::filesystem::path out_, err_;
    BackgroundCommand process_;
    std::string address_;
    int port_ = 0;
};

// Path of the `kestrel` command built with this tree.
std::string KestrelCli();

// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& word);

// A recording written by `kestrel synth` with options ("--channels 4 --seconds 6"),
// made once per process and file name in a folder that lives as long as the process.
const std::string& SynthesisedRecording(const std::string& name, const std::string& options);

}  // namespace kestrel::test
