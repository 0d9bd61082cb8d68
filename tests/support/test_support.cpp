/*
 * Gives tests controlled surroundings: temporary folders, a chosen time zone, scarce disk room,
 * and child processes whose output and exit can be inspected. The scoped objects change something
 * in the constructor and undo it in the destructor. RunCommand blocks on a shell line and captures
 * output through files in a TempDir, while BackgroundServe spawns through BackgroundCommand and
 * polls the output file until the listening line appears. TZ, the file-size limit and the SIGXFSZ
 * handler belong to the whole process, so objects that change the same one must be destroyed in
 * reverse order of creation.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kestrel::test {

namespace fs = std::filesystem;

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    // The old value is copied because the setenv below may invalidate the pointer from getenv.
    // had_ keeps an unset TZ apart from one set to an empty string.
    if (const char* old = std::getenv("TZ")) {
        had_ = true;
        old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

long ScopedTimeZone::LocalOffsetAt(long long when) {
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    // localtime_r need not reread TZ by itself, so the result relies on the tzset done when the
    // zone was changed. Under Asia/Kolkata the offset is 19800, five and a half hours.
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("kestrel-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // True only when this call made the directory, so a name that already exists is never
        // adopted. Each retry draws a new random number.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Unlike ReadFileText, which returns an empty string, a file that cannot be opened is an error
    // here.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

SmallDisk::SmallDisk(std::size_t bytes, bool allowMount) : bytes_(bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (allowMount && ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
        return;
    }
    // Filled in even when the fallback below succeeds, so it explains a failure only while ok() is
    // false.
    why_ = allowMount ? std::string("cannot mount a small tmpfs (") + std::strerror(errno) + ")" : "mount not tried";
    if (std::system("prlimit --version >/dev/null 2>&1") == 0) {
        // An ignored signal stays ignored across exec, so the trap reaches the program that
        // prlimit starts. The prefix ends in a space and limits just the simple command that
        // follows it.
        limitPrefix_ = "trap '' XFSZ; prlimit --fsize=" + std::to_string(bytes) + " ";
    } else {
        why_ += " and prlimit is not installed for a file-size limit";
    }
}

SmallDisk::~SmallDisk() {
    // The destructor body runs before dir_ is destroyed, so the mount is gone before TempDir
    // removes the folder. MNT_DETACH detaches it even if a file there is still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    old_ = limit.rlim_cur;
    // Ignored before the limit drops, and restored after it rises again, so no write in between
    // can kill the process.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit alone. The hard limit stays, which lets the destructor raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "cannot set a file-size limit: " << std::strerror(errno);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = old_;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, oldHandler_);
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string ReadFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CommandResult RunCommand(const std::string& commandLine) {
    TempDir dir;
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    // The parentheses make the redirections cover the whole line; without them, in "a; b" they
    // would apply to b alone. Input from /dev/null gives a reading command end of file instead of
    // a wait.
    const std::string full = "(" + commandLine + ") >" + ShellQuote(out.string()) + " 2>" +
                             ShellQuote(err.string()) + " </dev/null";
    const int status = std::system(full.c_str());
    CommandResult r;
    if (status != -1 && WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    r.out = ReadFileText(out);
    r.err = ReadFileText(err);
    return r;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                     const fs::path& outPath, const fs::path& errPath) {
    // pid_ stays -1 for an empty argv or a failed spawn; Started() then reports false, Signal does
    // nothing and Wait returns -1.
    if (argv.empty()) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child gets default dispositions and no blocked signals, whatever this process has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn wants mutable char pointers, so the words are copied. Pointers are taken only
    // once the vector is complete, since growth could move the strings; envWords follows the same
    // rule.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::vector<std::string> envWords = extraEnv;  // first, so they win over the inherited ones
    for (char** e = environ; *e != nullptr; ++e) envWords.emplace_back(*e);
    std::vector<char*> env;
    for (auto& w : envWords) env.push_back(w.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundCommand::~BackgroundCommand() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows is not left
        // waiting on a child that declines to stop.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BackgroundCommand::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int BackgroundCommand::Wait(int boundMs, Usage* usage) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int status = 0;
    for (;;) {
        rusage used{};
        // Polls without blocking: 0 means still running, a negative result an error. The status is
        // checked before the deadline, so even a bound of 0 collects a child that has already
        // ended.
        const pid_t r = wait4(pid_, &status, WNOHANG, &used);
        if (r == pid_) {
            if (usage) {
                // Whole seconds and microseconds are summed apart: 1 s 250000 us of user time and
                // 0 s 500000 us of system time give 1.75.
                usage->cpuSeconds = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                                    double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
                usage->maxRssKiB = used.ru_maxrss;
            }
            break;
        }
        // On a timeout pid_ is kept, so the caller may wait again and the destructor can still
        // kill the child.
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is reaped and its pid may be reused, so forgetting it keeps Signal and the
    // destructor from hitting another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KestrelCli() {
#ifdef KESTREL_CLI
    return KESTREL_CLI;
#else
    return "kestrel";
#endif
}

std::string ShellQuote(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added, and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

namespace {
std::vector<std::string> ServeArgv(const std::string& recording, const std::vector<std::string>& options) {
    // Port 0 lets the system pick a free port, which is why the real one must be read from the
    // output. Options come last.
    std::vector<std::string> argv = {KestrelCli(), "serve", recording, "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}
}  // namespace

BackgroundServe::BackgroundServe(const std::string& recording, const std::vector<std::string>& options,
                                 const std::vector<std::string>& extraEnv, const fs::path& folder)
    : out_(folder / "serve.out"),
      err_(folder / "serve.err"),
      process_(ServeArgv(recording, options), extraEnv, out_, err_) {
    const std::string prefix = "listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_.Started() && std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadFileText(out_);
        const std::string line = text.substr(0, text.find('\n'));
        // A line shorter than the text means its newline has arrived, so a half-written port is
        // never parsed.
        if (line.size() < text.size() && line.rfind(prefix, 0) == 0) {
            const auto colon = line.rfind(':');
            address_ = line.substr(prefix.size(), colon - prefix.size());
            port_ = std::atoi(line.c_str() + colon + 1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string BackgroundServe::Out() const { return ReadFileText(out_); }
std::string BackgroundServe::Err() const { return ReadFileText(err_); }

int BackgroundServe::Stop(int sig) {
    process_.Signal(sig);
    // After 20 seconds this gives -1 and leaves the child to the destructor of process_.
    return process_.Wait(20000);
}

const std::string& SynthesisedRecording(const std::string& name, const std::string& options) {
    static TempDir dir;
    static std::map<std::string, std::string> made;
    // The name alone is the key: a later call with the same name gets the first recording whatever
    // its options, so different options need different names.
    const auto found = made.find(name);
    if (found != made.end()) return found->second;
    const std::string path = (dir / name).string();
    // The options go in unquoted so that the shell splits them into words.
    const auto r = RunCommand(ShellQuote(KestrelCli()) + " synth " + ShellQuote(path) + " " + options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // References to map elements survive later insertions, so callers may keep the result.
    return made.emplace(name, path).first->second;
}

}  // namespace kestrel::test
