// The damaged-input matrix: recordings of every format index, as files and as
// disk images, damaged in seeded ways, and special files, each through the
// reading commands of the real `kestrel` binary. No run may die by a signal,
// report a sanitizer finding, outlast a generous bound, grow past a memory
// bound, or exit 0 where its command failed.
//
// The damage is made from a seed; a failure names the case and the seed, and
// KESTREL_ROBUSTNESS_SEED=S with the test's --gtest_filter replays it.
// KESTREL_ROBUSTNESS_SEEDS=N runs N seeds per case (default 1) for long local runs;
// KESTREL_ROBUSTNESS_KEEP=DIR keeps every input that failed in DIR.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/types.h"
#include "recording/frame_reader.h"
#include "recording/header_check.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Bounds for a loaded 2-core machine: far above what a run takes (well under a
// second; play stops itself after kPlaySeconds), so only a hang reaches them.
constexpr int kRunBoundMs = kSanitized ? 240'000 : 60'000;
// Peak resident memory of one run. The commands keep a few frame buffers and
// pictures; the sanitizer's shadow memory and quarantine add their share.
constexpr long kRssBoundKb = kSanitized ? 1024L * 1024 : 256L * 1024;
// Address space of one run (not under the sanitizer, which reserves terabytes):
// a runaway allocation fails here at once instead of filling the machine.
constexpr rlim_t kAddressSpaceBound = kSanitized ? RLIM_INFINITY : rlim_t(1) << 30;
constexpr const char* kPlaySeconds = "1.5";

// splitmix64: the same numbers from a seed on every platform and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0..n-1 (n > 0).
    std::uint64_t Below(std::uint64_t n) { return Next() % n; }
    // lo..hi inclusive.
    std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + Below(hi - lo + 1); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }

private:
    std::uint64_t state_;
};

// ---------------------------------------------------------------------------
// Running the command.

struct RunResult {
    std::string what;     // the command line, for messages
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;    // -1 when it did not exit normally
    int signal = 0;       // the signal that ended it
    long maxRssKb = 0;
    std::string out;
    std::string err;
};

std::string Joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& w : argv) s += (s.empty() ? "" : " ") + test::ShellQuote(w);
    return s;
}

// Starts argv (argv[0] a path) with stdin from /dev/null and stdout and stderr
// captured, under the address-space bound; kills it at the time bound. The
// peak memory comes from the kernel's account of the child (wait4).
RunResult RunBounded(const std::vector<std::string>& argv, rlim_t addressSpace = kAddressSpaceBound,
              int boundMs = kRunBoundMs) {
    RunResult r;
    r.what = Joined(argv);
    // Everything the child needs is made before fork: it may only make async-signal-safe calls.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::vector<std::string> envWords = {"SDL_AUDIODRIVER=dummy", "TZ=UTC"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0 && std::strncmp(*e, "TZ=", 3) != 0) envWords.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& w : envWords) env.push_back(w.data());
    env.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        if (addressSpace != RLIM_INFINITY) {
            rlimit as{addressSpace, addressSpace};
            setrlimit(RLIMIT_AS, &as);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    r.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    const auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    // Output past this is not kept (a run that floods its output still has to end in time).
    constexpr std::size_t kKeep = 1 << 20;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        const int wait = left();
        if (wait == 0) {
            r.timedOut = true;
            break;
        }
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (sinks[i]->size() < kKeep) sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        if (r.timedOut) kill(pid, SIGKILL);
        const pid_t w = wait4(pid, &status, r.timedOut ? 0 : WNOHANG, &usage);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0 && left() == 0) r.timedOut = true;
        else if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // output closed: exit due
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.maxRssKb = usage.ru_maxrss;
    return r;
}

// What every run must satisfy, whatever its input: it ended in time by itself,
// kept within the memory bound, no sanitizer spoke, and it exited 0 or 1 (2 is
// a usage error: the matrix gave a wrong command line); a failure names the
// command and says why.
void ExpectSound(const RunResult& r, const std::string& command) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(r.started) << "cannot start";
    EXPECT_FALSE(r.timedOut) << "still running after " << kRunBoundMs / 1000 << " s: killed\n" << r.err;
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << " (" << strsignal(r.signal) << ")\n" << r.err;
    EXPECT_LT(r.maxRssKb, kRssBoundKb) << "peak memory " << r.maxRssKb / 1024 << " MiB";
    for (const char* report : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
        EXPECT_EQ(r.err.find(report), std::string::npos) << "sanitizer report:\n" << r.err;
    }
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "exit status " << r.exitCode << "\n" << r.err;
    if (r.exitCode == 1) {
        const std::string head = "kestrel: " + command + ": ";
        const std::size_t at = r.err.find(head);
        EXPECT_NE(at, std::string::npos) << "failed without saying why:\n" << r.err;
        if (at != std::string::npos) {
            const std::size_t end = r.err.find('\n', at);
            EXPECT_GT(end - at, head.size() + 3) << "no reason given:\n" << r.err;
        }
    }
}

// The matrix's own eyes: a death by signal, a hang and the peak memory are seen.
TEST(MatrixRunner, SeesASignalAHangAndThePeakMemory) {
    const RunResult crash = RunBounded({"/bin/sh", "-c", "kill -SEGV $$"});
    EXPECT_EQ(crash.signal, SIGSEGV);
    EXPECT_EQ(crash.exitCode, -1);
    const auto start = std::chrono::steady_clock::now();
    const RunResult hang = RunBounded({"/bin/sh", "-c", "exec sleep 60"}, kAddressSpaceBound, 300);
    EXPECT_TRUE(hang.timedOut);
    EXPECT_EQ(hang.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // dd reads into one buffer of 300 MiB.
    const RunResult big = RunBounded({"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=300M", "count=1"}, RLIM_INFINITY);
    EXPECT_EQ(big.exitCode, 0) << big.err;
    EXPECT_GT(big.maxRssKb, 250L * 1024);
    const RunResult said = RunBounded({"/bin/sh", "-c", "echo out; echo err >&2; exit 1"});
    EXPECT_EQ(said.exitCode, 1);
    EXPECT_EQ(said.out, "out\n");
    EXPECT_EQ(said.err, "err\n");
}

// ---------------------------------------------------------------------------
// The inputs.

// The intact recordings of a format index, as `kestrel synth` writes them, in
// a few shapes; a seed picks one. Index 2 carries one channel: it gets three
// seconds where the others get two, for about as many blocks.
constexpr const char* kShapes[] = {
    "--seconds 2 --channels 2",
    "--seconds 2 --channels 4 --height 272",
    "--seconds 8 --channels 1 --no-audio",
    "--seconds 2 --channels 3 --height 272 --key-interval 5",
};
constexpr std::size_t kShapeCount = sizeof kShapes / sizeof kShapes[0];

std::string ShapeOptions(int formatIndex, std::size_t shape) {
    std::string options = kShapes[shape];
    if (formatIndex == KS_LARK) {
        options.replace(options.find("--channels ") + 11, 1, "1");
        if (options.compare(0, 11, "--seconds 2") == 0) options.replace(10, 1, "3");
    }
    return options + " --format-index " + std::to_string(formatIndex);
}

const Bytes& BaseRecording(int formatIndex, std::size_t shape) {
    static std::map<std::pair<int, std::size_t>, Bytes> made;
    const auto key = std::make_pair(formatIndex, shape);
    auto found = made.find(key);
    if (found != made.end()) return found->second;
    const std::string name = "base-" + std::to_string(formatIndex) + "-" + std::to_string(shape) + ".KSR";
    const std::string& path = test::SynthesisedRecording(name, ShapeOptions(formatIndex, shape));
    return made.emplace(key, test::ReadFileBytes(path)).first->second;
}

enum class Damage { BitFlips, CutMidBlock, CutMidFrame, ZeroBlocks, RandomBlocks, ValidHeadersOverGarbage };

const char* DamageName(Damage d) {
    switch (d) {
        case Damage::BitFlips: return "BitFlips";
        case Damage::CutMidBlock: return "CutMidBlock";
        case Damage::CutMidFrame: return "CutMidFrame";
        case Damage::ZeroBlocks: return "ZeroBlocks";
        case Damage::RandomBlocks: return "RandomBlocks";
        case Damage::ValidHeadersOverGarbage: return "ValidHeadersOverGarbage";
    }
    return "?";
}

struct Damaged {
    Bytes bytes;            // in file byte order (disk images: swapped)
    std::string how;        // what was done, for messages
    bool stillRecording;    // enough of its headers survive that it must still read as a recording
};

// Offsets in the payload of the recording's video start codes (00 00 01 F8/F9).
std::vector<std::size_t> VideoFrameStarts(const Bytes& b) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
        if (i % kBlockSize < kBlockHeaderSize) continue;
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] == 0xF8 || b[i + 3] == 0xF9)) at.push_back(i);
    }
    return at;
}

// A valid header over a block of noise: the block keeps its time, so it stays
// part of the recording, but its pacing, channel mask (and, in the calendar
// layout, its audio flags) change, and its payload is garbage with start codes
// of every kind strewn into it.
void GarbageUnderValidHeader(std::uint8_t* block, int formatIndex, Random& rnd) {
    if (formatIndex == KS_WREN) {
        if (rnd.Below(4) == 0) block[1] ^= 0x80;  // an audio block now, or no longer
        block[6] = rnd.Byte();
        block[7] = static_cast<std::uint8_t>((block[7] & 0x80) | (rnd.Byte() & 0x7F));
    } else {
        block[4] = rnd.Byte();
        block[5] = rnd.Byte();
        block[6] = rnd.Byte();
        block[7] = HeaderCheck(block, 7);
    }
    for (std::size_t i = kBlockHeaderSize; i < kBlockSize; ++i) block[i] = rnd.Byte();
    const int codes = static_cast<int>(rnd.Between(0, 12));
    for (int k = 0; k < codes; ++k) {
        const std::size_t at = kBlockHeaderSize + rnd.Below(kBlockPayloadSize - 8);
        block[at] = 0;
        block[at + 1] = 0;
        block[at + 2] = 1;
        block[at + 3] = static_cast<std::uint8_t>(0xF8 + rnd.Below(6));  // video F8/F9, audio FA..FD
    }
}

Damaged MakeDamaged(const Bytes& base, int formatIndex, Damage kind, bool disk, std::uint64_t seed) {
    Random rnd(seed);
    Damaged d;
    d.bytes = base;
    Bytes& b = d.bytes;
    const std::size_t blocks = b.size() / kBlockSize;
    // Per block: its header left as written (or rewritten valid with its time).
    std::vector<bool> headerKept(blocks, true);
    std::ostringstream how;
    switch (kind) {
        case Damage::BitFlips: {
            // About one byte in 1000 gets one bit flipped.
            int flips = 0;
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (rnd.Below(1000) != 0) continue;
                b[i] ^= static_cast<std::uint8_t>(1u << rnd.Below(8));
                ++flips;
                if (i % kBlockSize < kBlockHeaderSize) headerKept[i / kBlockSize] = false;
            }
            how << flips << " bits flipped";
            break;
        }
        case Damage::CutMidBlock: {
            const std::size_t block = rnd.Below(blocks);
            const std::size_t cut = block * kBlockSize + rnd.Between(1, kBlockSize - 1);
            b.resize(cut);
            how << "cut to " << cut << " bytes (inside block " << block << ")";
            break;
        }
        case Damage::CutMidFrame: {
            const auto starts = VideoFrameStarts(b);
            const std::size_t k = rnd.Below(starts.size());
            const std::size_t next = k + 1 < starts.size() ? starts[k + 1] : b.size();
            const std::size_t cut = starts[k] + 5 + rnd.Below(std::max<std::size_t>(1, next - starts[k] - 5));
            b.resize(std::min(cut, b.size()));
            how << "cut to " << b.size() << " bytes (inside the video frame at " << starts[k] << ")";
            break;
        }
        case Damage::ZeroBlocks:
        case Damage::RandomBlocks: {
            const std::size_t first = rnd.Below(blocks);
            const std::size_t count = std::min<std::size_t>(rnd.Between(1, 8), blocks - first);
            for (std::size_t k = first; k < first + count; ++k) {
                for (std::size_t i = 0; i < kBlockSize; ++i) {
                    b[k * kBlockSize + i] = kind == Damage::ZeroBlocks ? 0 : rnd.Byte();
                }
                headerKept[k] = false;
            }
            how << count << (kind == Damage::ZeroBlocks ? " zero" : " random") << " blocks from block " << first;
            break;
        }
        case Damage::ValidHeadersOverGarbage: {
            // Sometimes a stretch, sometimes the whole recording.
            const bool whole = rnd.Below(4) == 0;
            const std::size_t first = whole ? 0 : rnd.Below(blocks);
            const std::size_t count = whole ? blocks : std::min<std::size_t>(rnd.Between(1, 8), blocks - first);
            for (std::size_t k = first; k < first + count; ++k) {
                GarbageUnderValidHeader(b.data() + k * kBlockSize, formatIndex, rnd);
            }
            how << count << " blocks from block " << first << " hold garbage under valid headers";
            break;
        }
    }
    // Whole blocks still in the file whose headers run on unharmed: eight in a
    // row, with the time moving on among the unharmed ones, make it a recording
    // beyond doubt. (One header repeated block after block is what tables in
    // programs look like; such a stretch alone is not taken for a recording.)
    std::size_t run = 0, longest = 0;
    std::set<Bytes> times;
    for (std::size_t k = 0; k < blocks && (k + 1) * kBlockSize <= b.size(); ++k) {
        run = headerKept[k] ? run + 1 : 0;
        longest = std::max(longest, run);
        const auto at = b.begin() + static_cast<std::ptrdiff_t>(k * kBlockSize);
        if (headerKept[k]) {
            Bytes time(at, at + 6);  // the time fields of either layout
            time[1] &= 0x7F;         // without the calendar layout's audio flag
            times.insert(time);
        }
    }
    d.stillRecording = longest >= 8 && times.size() >= 2;
    if (disk) SwapWords(b.data(), b.data(), b.size());
    d.how = how.str();
    return d;
}

// ---------------------------------------------------------------------------
// What each command's output must be when it exits 0.

struct InfoChannel {
    long long videoFrames = 0, keyFrames = 0, decodedFrames = 0;
    int width = 0, height = 0;
};
struct InfoReport {
    unsigned long long size = 0, blocks = 0, damaged = 0;
    std::map<int, InfoChannel> channels;  // 1..16
};

// Reads `info --json --decode` (its fixed layout); nullopt when it does not parse.
std::optional<InfoReport> ParseInfo(const std::string& out) {
    InfoReport rep;
    const auto number = [&](const char* key, unsigned long long* v) {
        const std::size_t at = out.find(std::string("\"") + key + "\": ");
        return at != std::string::npos && std::sscanf(out.c_str() + at + std::strlen(key) + 4, "%llu", v) == 1;
    };
    if (!number("size", &rep.size) || !number("blocks", &rep.blocks) || !number("damaged_blocks", &rep.damaged)) {
        return std::nullopt;
    }
    const std::size_t list = out.find("\"channels\": [");
    const std::size_t end = out.find(']', list);
    if (list == std::string::npos || end == std::string::npos) return std::nullopt;
    for (std::size_t at = out.find("{\"channel\": ", list); at != std::string::npos && at < end;
         at = out.find("{\"channel\": ", at + 1)) {
        int ch = 0;
        InfoChannel c;
        if (std::sscanf(out.c_str() + at,
                        "{\"channel\": %d, \"video_frames\": %lld, \"key_frames\": %lld, \"width\": %d, "
                        "\"height\": %d, \"decoded_frames\": %lld}",
                        &ch, &c.videoFrames, &c.keyFrames, &c.width, &c.height, &c.decodedFrames) != 6) {
            return std::nullopt;
        }
        rep.channels[ch] = c;
    }
    if (out.find("\"first_time\": ") == std::string::npos || out.back() != '\n') return std::nullopt;
    return rep;
}

void CheckInfo(const RunResult& r, std::uint64_t size, const std::optional<InfoReport>& rep) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(rep) << "no whole report:\n" << r.out;
    EXPECT_EQ(rep->size, size);
    EXPECT_EQ(rep->blocks, (size + kBlockSize - 1) / kBlockSize);
    EXPECT_LE(rep->damaged, rep->blocks);
    for (const auto& [ch, c] : rep->channels) {
        EXPECT_TRUE(ch >= 1 && ch <= kMaxChannels) << ch;
        EXPECT_GT(c.videoFrames, 0) << "CH" << ch << " listed without frames";
        EXPECT_LE(c.keyFrames, c.videoFrames) << "CH" << ch;
        EXPECT_LE(c.decodedFrames, c.videoFrames) << "CH" << ch;
        EXPECT_TRUE(c.width == 640 || c.width == 320) << "CH" << ch << " " << c.width;
        EXPECT_TRUE(c.height == 224 || c.height == 272) << "CH" << ch << " " << c.height;
    }
}

// `frames --channel 1 --yuv FILE`: at exit 0 the summary line names N pictures
// of W x H and FILE holds exactly N such pictures; at exit 1 no FILE is left.
// The pictures are those `info --decode` counts as decoded for the channel.
void CheckFrames(const RunResult& r, const fs::path& yuv, const std::optional<InfoReport>& info) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    if (r.exitCode != 0) {
        EXPECT_FALSE(fs::exists(yuv, ec)) << "failed but left " << yuv;
        if (info && info->channels.count(1)) {
            EXPECT_EQ(info->channels.at(1).decodedFrames, 0) << "info decodes CH1; frames failed:\n" << r.err;
        }
        return;
    }
    long long n = 0;
    int w = 0, h = 0;
    // The summary line (warnings may come before it).
    const std::size_t line = ("\n" + r.err).find("\nframes: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    const std::size_t at = line;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "frames: %lld pictures of CH1 (%dx%d)", &n, &w, &h), 3) << r.err;
    EXPECT_GT(n, 0);
    EXPECT_EQ(fs::file_size(yuv, ec), static_cast<std::uintmax_t>(n) * w * h * 3 / 2);
    // Pictures of another size than the first stay out of the raw stream, counted.
    long long otherSize = 0;
    const std::size_t left = r.err.find(" pictures of another size left out", at);
    if (left != std::string::npos) {
        const std::size_t comma = r.err.rfind(", ", left);
        otherSize = std::atoll(r.err.c_str() + comma + 2);
        EXPECT_GT(otherSize, 0) << r.err;
    }
    if (info) {
        const long long decoded = info->channels.count(1) ? info->channels.at(1).decodedFrames : 0;
        EXPECT_EQ(n + otherSize, decoded) << "frames and info --decode disagree on CH1";
    }
}

// `play`: at exit 0 one line of summary with its four fields; a play that
// showed and played nothing says so on stderr. (The engine ends a play where
// it finds nothing more to read, so an empty play is a report, not a failure.)
void CheckPlay(const RunResult& r) {
    SCOPED_TRACE(r.what);
    if (r.exitCode != 0) return;
    const std::string head = "{\"presented\": {";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    std::size_t at = head.size();
    const std::size_t close = r.out.find('}', at);
    ASSERT_NE(close, std::string::npos) << r.out;
    while (at < close) {
        int ch = 0;
        long long n = 0;
        int used = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "\"%d\": %lld%n", &ch, &n, &used), 2) << r.out;
        EXPECT_TRUE(ch >= 1 && ch <= kMaxChannels && n > 0) << r.out;
        at += static_cast<std::size_t>(used);
        if (r.out.compare(at, 2, ", ") == 0) at += 2;
    }
    long long audio = -1, elapsed = -1;
    char state[16] = {};
    int used = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + close, "}, \"audio_bytes\": %lld, \"elapsed_ms\": %lld, \"state\": "
                                                 "\"%15[A-Z]\"}\n%n",
                          &audio, &elapsed, state, &used),
              3)
        << r.out;
    EXPECT_EQ(close + static_cast<std::size_t>(used), r.out.size()) << r.out;
    EXPECT_GE(audio, 0);
    EXPECT_GE(elapsed, 0);
    const std::set<std::string> words = {"READY", "STOP", "PLAY", "STEPF", "STEPR", "PAUSE", "SEARCH"};
    EXPECT_TRUE(words.count(state)) << state;
    // Nothing shown and nothing heard is no silent success.
    if (r.out.compare(head.size(), 1, "}") == 0 && audio == 0) {
        EXPECT_NE(r.err.find("no picture was shown and no sound played"), std::string::npos)
            << "played nothing without saying so:\n" << r.out << r.err;
    }
}

// Reads an AVI file back: ffprobe must decode its video stream without an
// error. The count of its video frames, or why it is not valid.
struct Probe {
    long videoFrames = 0;
    std::string problem;
};
Probe ProbeAvi(const fs::path& avi) {
    const RunResult p = RunBounded({"/usr/bin/env", "ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_type,nb_read_frames", "-of", "csv=p=0", avi.string()},
                            RLIM_INFINITY);
    Probe probe;
    if (p.exitCode != 0) probe.problem = "ffprobe exit " + std::to_string(p.exitCode) + ": " + p.err;
    else if (!p.err.empty()) probe.problem = "ffprobe reports: " + p.err;
    std::istringstream in(p.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("video,", 0) == 0) std::sscanf(line.c_str() + 6, "%ld", &probe.videoFrames);
    }
    if (probe.problem.empty() && probe.videoFrames <= 0) probe.problem = "no video frame: " + p.out;
    return probe;
}

// `export IN DIR/out.avi`: at exit 0 it names the files it wrote, one per
// channel with pictures, and each reads back with at most as many pictures as
// `info --decode` decodes for its channel (those of another size than the
// first stay out); at exit 1 every AVI left behind is either valid or named in
// the reason.
void CheckExport(const RunResult& r, const fs::path& dir, const std::optional<InfoReport>& info) {
    SCOPED_TRACE(r.what);
    std::set<std::string> written;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) written.insert(line);
    std::error_code ec;
    std::map<std::string, long> frames;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().string();
        if (entry.path().extension() != ".avi") continue;
        const Probe probe = ProbeAvi(entry.path());
        frames[name] = probe.videoFrames;
        if (r.exitCode == 0) {
            EXPECT_TRUE(written.count(name)) << name << " written but not named";
            EXPECT_EQ(probe.problem, "") << name;
        } else if (!probe.problem.empty()) {
            EXPECT_NE(r.err.find(entry.path().filename().string()), std::string::npos)
                << name << " is not valid (" << probe.problem << ") and the failure does not name it:\n" << r.err;
        }
    }
    if (r.exitCode != 0) {
        if (info) {
            for (const auto& [ch, c] : info->channels) {
                EXPECT_EQ(c.decodedFrames, 0) << "info decodes CH" << ch << "; export failed:\n" << r.err;
            }
        }
        return;
    }
    EXPECT_FALSE(written.empty()) << "exit 0 without a file";
    for (const std::string& name : written) EXPECT_TRUE(fs::exists(name, ec)) << name << " named but missing";
    if (!info) return;
    std::set<std::string> expected;
    for (const auto& [ch, c] : info->channels) {
        if (c.decodedFrames == 0) continue;
        const std::string name = (dir / ("out-CH" + std::to_string(ch) + ".avi")).string();
        expected.insert(name);
        // A picture of another size than the channel's first cannot go into its file.
        EXPECT_LE(frames[name], c.decodedFrames) << name << ": more pictures than info decodes";
    }
    EXPECT_EQ(written, expected) << "the files are not one per channel with pictures";
}

// `clip IN --from A --to B OUT`: at exit 0 OUT holds the whole blocks that
// cover [A, B), in file byte order, a short last block filled with zeros.
void CheckClip(const RunResult& r, const Bytes& input, bool disk, std::uint64_t from, std::uint64_t to,
               const fs::path& out) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    if (r.exitCode != 0) {
        EXPECT_FALSE(fs::exists(out, ec)) << "failed but left " << out;
        return;
    }
    const std::uint64_t first = from / kBlockSize * kBlockSize;
    const std::uint64_t last = (to + kBlockSize - 1) / kBlockSize * kBlockSize;
    Bytes want(last - first, 0);
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(first),
              input.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(last, input.size())), want.begin());
    if (disk) SwapWords(want.data(), want.data(), want.size() & ~std::size_t(1));
    const Bytes got = test::ReadFileBytes(out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the clip is not the blocks " << first / kBlockSize << " to " << last / kBlockSize - 1;
}

// ---------------------------------------------------------------------------
// One input through every command.

std::uint64_t SeedCount() {
    const char* v = std::getenv("KESTREL_ROBUSTNESS_SEEDS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

// Every run of one input, at the same time: most of them wait (play keeps the
// recording's pace), so together they take about as long as the longest.
struct Runs {
    RunResult info, frames, export_, clip;
    std::vector<RunResult> plays;
};

const std::vector<std::vector<std::string>> kPlayModes = {
    {"--speed", "1"}, {"--speed", "8"}, {"--speed", "16"}, {"--reverse"}};

// extra: words added to every command line (--format-index N).
Runs RunAll(const std::string& input, bool disk, const fs::path& out, std::uint64_t from, std::uint64_t to,
            const std::vector<std::string>& extra = {},
            const std::vector<std::vector<std::string>>& playModes = kPlayModes) {
    const std::string cli = test::KestrelCli();
    const auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), cli);
        if (disk) words.push_back("--disk");
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    };
    auto info = std::async(std::launch::async, RunBounded, cmd({"info", input, "--decode", "--json"}), kAddressSpaceBound,
                           kRunBoundMs);
    auto frames = std::async(std::launch::async, RunBounded,
                             cmd({"frames", input, "--channel", "1", "--yuv", (out / "ch1.yuv").string()}),
                             kAddressSpaceBound, kRunBoundMs);
    auto exported = std::async(std::launch::async, RunBounded, cmd({"export", input, (out / "avi" / "out.avi").string()}),
                               kAddressSpaceBound, kRunBoundMs);
    auto clip = std::async(std::launch::async, RunBounded,
                           cmd({"clip", input, "--from", std::to_string(from), "--to", std::to_string(to),
                                (out / "clip.KSR").string()}),
                           kAddressSpaceBound, kRunBoundMs);
    std::vector<std::future<RunResult>> plays;
    for (const auto& mode : playModes) {
        std::vector<std::string> words = {"play", input, "--seconds", kPlaySeconds};
        words.insert(words.end(), mode.begin(), mode.end());
        plays.push_back(std::async(std::launch::async, RunBounded, cmd(words), kAddressSpaceBound, kRunBoundMs));
    }
    Runs runs{info.get(), frames.get(), exported.get(), clip.get(), {}};
    for (auto& p : plays) runs.plays.push_back(p.get());
    return runs;
}

// The checks of every run of one input (runs made by RunAll into dir).
void CheckRuns(const Runs& runs, const Damaged& d, bool disk, std::uint64_t from, std::uint64_t to,
               const fs::path& dir) {
    ExpectSound(runs.info, "info");
    ExpectSound(runs.frames, "frames");
    ExpectSound(runs.export_, "export");
    ExpectSound(runs.clip, "clip");
    for (const RunResult& p : runs.plays) ExpectSound(p, "play");

    // A refusal as "not a recording" is the same for every command: they share the check.
    const bool refused = runs.info.exitCode == 1;
    if (d.stillRecording) {
        EXPECT_FALSE(refused) << "most of the recording is intact, yet info fails:\n" << runs.info.err;
    }
    std::vector<const RunResult*> others = {&runs.frames, &runs.export_, &runs.clip};
    for (const RunResult& p : runs.plays) others.push_back(&p);
    for (const RunResult* r : others) {
        const bool notRecording = r->err.find("not a recording") != std::string::npos;
        EXPECT_EQ(notRecording, refused) << r->what << "\n" << r->err << "\ninfo: " << runs.info.err;
    }
    std::optional<InfoReport> info;
    if (!refused) {
        info = ParseInfo(runs.info.out);
        CheckInfo(runs.info, d.bytes.size(), info);
    }
    CheckFrames(runs.frames, dir / "ch1.yuv", info);
    for (const RunResult& p : runs.plays) CheckPlay(p);
    CheckExport(runs.export_, dir / "avi", info);
    CheckClip(runs.clip, d.bytes, disk, from, to, dir / "clip.KSR");
}

struct MatrixCase {
    int formatIndex;
    bool disk;
    Damage damage;
};

std::string CaseName(const MatrixCase& c) {
    return std::string(DamageName(c.damage)) + "_Index" + std::to_string(c.formatIndex) + (c.disk ? "_Disk" : "_File");
}

class DamagedInput : public ::testing::TestWithParam<MatrixCase> {};

// Runs the seeds of one case: each seed's damaged input through every command.
// name: the test's name, for the replay hint; caseSeed: where its seeds come from.
void RunSeeds(const std::string& name, int formatIndex, Damage damage, bool disk, std::uint64_t caseSeed,
              const std::vector<std::string>& extra, const std::vector<std::vector<std::string>>& playModes) {
    // One seed stream per case; KESTREL_ROBUSTNESS_SEED replays one seed.
    std::vector<std::uint64_t> seeds;
    if (const char* replay = std::getenv("KESTREL_ROBUSTNESS_SEED")) {
        seeds.push_back(std::strtoull(replay, nullptr, 0));
    } else {
        Random seedMaker(caseSeed);
        for (std::uint64_t i = 0; i < SeedCount(); ++i) seeds.push_back(seedMaker.Next());
    }
    for (const std::uint64_t seed : seeds) {
        const std::size_t shape = seed % kShapeCount;
        const Bytes& base = BaseRecording(formatIndex, shape);
        ASSERT_GT(base.size(), 16 * kBlockSize) << ShapeOptions(formatIndex, shape);
        const Damaged d = MakeDamaged(base, formatIndex, damage, disk, seed);
        char seedText[32];
        std::snprintf(seedText, sizeof seedText, "0x%016llx", static_cast<unsigned long long>(seed));
        SCOPED_TRACE(name + ", synth " + ShapeOptions(formatIndex, shape) + ", " + d.how + "; replay: KESTREL_ROBUSTNESS_SEED=" + seedText + " --gtest_filter=*/" +
                     name);
        test::TempDir dir;
        const fs::path input = dir / "damaged.KSR";
        test::WriteFileBytes(input, d.bytes);
        fs::create_directory(dir / "avi");
        Random ranges(seed ^ 0xC11Full);
        const std::uint64_t from = ranges.Below(d.bytes.size());
        const std::uint64_t to = ranges.Between(from + 1, d.bytes.size());
        const Runs runs = RunAll(input.string(), disk, dir.path(), from, to, extra, playModes);

        CheckRuns(runs, d, disk, from, to, dir.path());
        if (::testing::Test::HasFailure()) {
            // KESTREL_ROBUSTNESS_KEEP=DIR keeps the input that failed, for a closer look.
            if (const char* keep = std::getenv("KESTREL_ROBUSTNESS_KEEP")) {
                std::error_code ec;
                fs::create_directories(keep, ec);
                fs::copy_file(input, fs::path(keep) / (name + "-" + seedText + ".KSR"),
                              fs::copy_options::overwrite_existing, ec);
            }
            break;  // one seed's failure is enough to replay
        }
    }
}

TEST_P(DamagedInput, EveryCommandSurvivesAndTellsTheTruth) {
    const MatrixCase& c = GetParam();
    const std::uint64_t caseSeed = static_cast<std::uint64_t>(c.formatIndex) * 1000003u +
                                   static_cast<std::uint64_t>(c.damage) * 131u + (c.disk ? 7u : 0u);
    RunSeeds(CaseName(c), c.formatIndex, c.damage, c.disk, caseSeed, {}, kPlayModes);
}

std::vector<MatrixCase> AllCases() {
    std::vector<MatrixCase> cases;
    for (Damage damage : {Damage::BitFlips, Damage::CutMidBlock, Damage::CutMidFrame, Damage::ZeroBlocks,
                          Damage::RandomBlocks, Damage::ValidHeadersOverGarbage}) {
        for (int index = 0; index <= 6; ++index) {
            for (bool disk : {false, true}) cases.push_back({index, disk, damage});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, DamagedInput, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& p) { return CaseName(p.param); });

// A recording read with another format index than its own (given with
// --format-index): other block and frame-header layouts over the same bytes,
// with bits flipped on top. Fast play forward and backward keeps it short.
class WrongFormatIndex : public ::testing::TestWithParam<std::pair<int, int>> {};

std::string WrongIndexName(const std::pair<int, int>& p) {
    return "Index" + std::to_string(p.first) + "_ReadAs" + std::to_string(p.second);
}

TEST_P(WrongFormatIndex, EveryCommandSurvivesAndTellsTheTruth) {
    const auto [index, given] = GetParam();
    const std::uint64_t caseSeed = 0x5EED0000u + static_cast<std::uint64_t>(index) * 16u + static_cast<unsigned>(given);
    RunSeeds(WrongIndexName(GetParam()), index, Damage::BitFlips, false, caseSeed,
             {"--format-index", std::to_string(given)}, {{"--speed", "16"}, {"--reverse", "--speed", "8"}});
}

std::vector<std::pair<int, int>> WrongIndexCases() {
    std::vector<std::pair<int, int>> cases;
    for (int index = 0; index <= 6; ++index) {
        for (int given = 0; given <= 6; ++given)
            if (given != index) cases.emplace_back(index, given);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, WrongFormatIndex, ::testing::ValuesIn(WrongIndexCases()),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& p) { return WrongIndexName(p.param); });

// ---------------------------------------------------------------------------
// Things that are not recordings at all: every command refuses them, names
// the path, and leaves no output behind.

enum class Special { Fifo, Directory, DevZero, DevNull, ElfBinary, EmptyFile };

struct SpecialCase {
    Special kind;
    bool disk;
};

std::string SpecialName(const SpecialCase& c) {
    const char* names[] = {"Fifo", "Directory", "DevZero", "DevNull", "ElfBinary", "EmptyFile"};
    return std::string(names[static_cast<int>(c.kind)]) + (c.disk ? "_Disk" : "_File");
}

class SpecialInput : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialInput, IsRefusedByEveryCommandWithAReason) {
    const SpecialCase& c = GetParam();
    test::TempDir dir;
    std::string input;
    switch (c.kind) {
        case Special::Fifo:
            input = (dir / "pipe.KSR").string();
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case Special::Directory:
            input = (dir / "folder.KSR").string();
            fs::create_directory(input);
            break;
        case Special::DevZero: input = "/dev/zero"; break;
        case Special::DevNull: input = "/dev/null"; break;
        case Special::ElfBinary: input = test::KestrelCli(); break;
        case Special::EmptyFile:
            input = (dir / "empty.KSR").string();
            test::WriteFileBytes(input, {});
            break;
    }
    const fs::path out = dir / "out";
    fs::create_directory(out);
    fs::create_directory(out / "avi");
    const Runs runs = RunAll(input, c.disk, out, 0, 8192);
    const auto refused = [&](const RunResult& r, const std::string& command) {
        ExpectSound(r, command);
        EXPECT_EQ(r.exitCode, 1) << r.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("kestrel: " + command + ": " + input + ": "), std::string::npos)
            << r.what << ": the refusal does not name the path:\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << r.what << ": " << r.out;
    };
    refused(runs.info, "info");
    refused(runs.frames, "frames");
    refused(runs.export_, "export");
    refused(runs.clip, "clip");
    for (const RunResult& p : runs.plays) refused(p, "play");
    std::error_code ec;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(out, ec))
        if (!entry.is_directory()) left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << "output left behind: " << left.front();
}

std::vector<SpecialCase> AllSpecialCases() {
    std::vector<SpecialCase> cases;
    for (Special s : {Special::Fifo, Special::Directory, Special::DevZero, Special::DevNull, Special::ElfBinary,
                      Special::EmptyFile}) {
        for (bool disk : {false, true}) cases.push_back({s, disk});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, SpecialInput, ::testing::ValuesIn(AllSpecialCases()),
                         [](const ::testing::TestParamInfo<SpecialCase>& p) { return SpecialName(p.param); });

}  // namespace
}  // namespace kestrel
