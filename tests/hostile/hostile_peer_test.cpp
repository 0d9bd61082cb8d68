// Misbehaving DVRs on 127.0.0.1, each against `kestrel record` (the real
// command, bounded by its --seconds) and against the engine's live loop in
// client mode, driven from a thread that stands in for the window's. Every
// case checks that memory and processor time stay bounded, that the client
// reconnects only after silence (and pauses before it does), that no call of
// the window's thread is held up, and that a recording left behind reads back
// whole (and that none is left when nothing usable came).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/types.h"
#include "engine/engine_ports.h"
#include "engine/player_engine.h"
#include "net/live_frames.h"
#include "net/live_stream.h"
#include "net/net_client.h"
#include "net/test_peer.h"
#include "net/wire_protocol.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

using test::Bytes;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
// Sanitized and unoptimised builds read the stream several times slower.
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The stream without a start code: 256 MiB, four times the memory bound, so a client
// that kept it fails the bound whatever it does; 128 MiB where the build is slow, 32 MiB
// under the thread sanitizer (which reads it at some 16 MB/s). A gibibyte did not always
// get through in the client's ten seconds while the machine was busy.
constexpr std::uint64_t kLongStreamBytes =
    kThreadSanitizer ? (32ull << 20) : kSlowBuild ? (128ull << 20) : (256ull << 20);

// The flood of five-byte frames: 16 MiB (about 3.4 million frames); 2 MiB
// where the build is slow, 512 KiB (some 100,000 frames) under the thread sanitizer.
constexpr std::uint64_t kTinyFloodBytes =
    kThreadSanitizer ? (512ull << 10) : kSlowBuild ? (2ull << 20) : (16ull << 20);

// Bounds. A client that kept what it was sent (its long stream at least), or
// turned in a busy loop, exceeds them. The command's peak is about 17 MiB, and
// 47 and 66 MiB under the address and thread sanitizers.
constexpr long kRecordRssKiB = kSlowBuild ? 112 * 1024 : 64 * 1024;
constexpr long kLiveRssGrowthKiB = 48 * 1024;
// The command's own start (more than 0.2 s of processor time under the
// sanitizers) counts in its share.
constexpr double kQuietCpuShare = kSlowBuild ? 0.4 : 0.25;
constexpr double kUiBlockedMs = 50;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Code(std::uint8_t k) { return {0x00, 0x00, 0x01, k}; }
Bytes Reply(std::uint16_t result) { return BuildLoginReply(result, 0); }
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }

// Live video frames of a synthesised one-channel recording, as a DVR sends
// them; a key frame every fifth, so a recording that lost a frame to a full
// queue soon starts or goes on.
const std::vector<Bytes>& LiveFrames() {
    static const std::vector<Bytes> frames = test::LiveVideoFrames(
        test::SynthesisedRecording("hostile.KSR", "--channels 1 --seconds 2 --key-interval 5"));
    return frames;
}

// Pseudo-random bytes, the same every run; without zero bytes when asked, so
// that no start code can occur in them.
Bytes Noise(std::size_t n, std::uint32_t seed, bool startCodeFree) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = std::uint8_t(random());
        if (startCodeFree && x == 0) x = 0x5A;
    }
    return b;
}

const Bytes& StartCodeFreeMiB() {
    static const Bytes chunk = Noise(1 << 20, 7, true);
    return chunk;
}

// 2000 five-word status reports back to back.
const Bytes& StatusReportBurst() {
    static const Bytes burst = [] {
        Bytes b;
        for (int i = 0; i < 2000; ++i) {
            const auto m = BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, std::uint16_t(i)});
            b.insert(b.end(), m.begin(), m.end());
        }
        return b;
    }();
    return burst;
}

// 64 KiB of five-byte video frames.
const Bytes& TinyFrameBurst() {
    static const Bytes burst = [] {
        Bytes b;
        while (b.size() < 65536) b.insert(b.end(), {0x00, 0x00, 0x01, kVideoDeltaCode, 0x08});
        return b;
    }();
    return burst;
}

// A scripted DVR: one session per accepted connection, run one after another.
// Every wait of a script is bounded and ends when the test finishes it.
class Dvr {
public:
    using Script = std::function<void(Dvr&, int fd, int index)>;

    explicit Dvr(Script script)
        : script_(std::move(script)), peer_([this](int fd, int index) { script_(*this, fd, index); }) {}
    ~Dvr() { Finish(); }

    void Finish() {
        quit_ = true;
        peer_.Finish();
    }
    std::uint16_t Port() const { return peer_.Port(); }
    int Accepted() const { return peer_.Accepted(); }
    // Video frames sent whole and followed by a video start code (so a client delivers them).
    int FramesSent() const { return frames_.load(); }
    // Frames sent whole that a client may drop (sent faster than any client shows them).
    int FramesOptional() const { return optional_.load(); }
    std::uint64_t Streamed() const { return streamed_.load(); }
    bool Quit() const { return quit_.load(); }

    // --- for the scripts ---
    // The client's login request, read whole.
    bool ReadLogin(int fd) {
        Bytes got;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (got.size() < kLoginRequestSize && !quit_ && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::uint8_t b[kLoginRequestSize];
            const ssize_t r = recv(fd, b, kLoginRequestSize - got.size(), 0);
            if (r <= 0) return false;
            got.insert(got.end(), b, b + r);
        }
        return got.size() == kLoginRequestSize;
    }
    // Sends everything unless the client goes away or the test ends.
    bool Send(int fd, const std::uint8_t* bytes, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            if (quit_) return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t r = send(fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) return false;
            done += std::size_t(r);
        }
        return true;
    }
    bool Send(int fd, const Bytes& b) { return Send(fd, b.data(), b.size()); }
    // Sends count frames apart by gapMs and the start code that delivers the last.
    bool SendFrames(int fd, std::size_t count, int gapMs) {
        const auto& frames = LiveFrames();
        for (std::size_t i = 0; i < count; ++i) {
            if (!Send(fd, frames[i % frames.size()])) return false;
            if (i > 0) ++frames_;
            if (gapMs > 0 && !Idle(fd, gapMs)) return false;
        }
        if (!Send(fd, Code(kVideoDeltaCode))) return false;
        ++frames_;
        return true;
    }
    // Waits ms, reading what the client sends (keys, a logout); false once the
    // client has closed or the test ends.
    bool Idle(int fd, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!quit_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(std::min<long>(left, 50))) <= 0) continue;
            std::uint8_t b[4096];
            if (recv(fd, b, sizeof b, 0) <= 0) return false;
        }
        return false;
    }
    // Silent until the client closes or the test ends.
    void IdleToTheEnd(int fd) {
        while (Idle(fd, 1000)) {
        }
    }
    // A status report every half second until the client closes or the test
    // ends, as a DVR that has nothing to show still sends.
    void KeepAlive(int fd) {
        while (Idle(fd, 500) && Send(fd, BuildControlMessage(kStatusOneCode, {1}))) {
        }
    }
    // The connection ends with a reset instead of an orderly close.
    static void ResetOnClose(int fd) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    void AddStreamed(std::uint64_t n) {
        streamed_ += n;
        streamSeconds_ = std::chrono::duration<double>(Clock::now() - born_).count();
    }
    // Seconds from the start until the last streamed byte went out.
    double StreamSeconds() const { return streamSeconds_.load(); }
    void CountFrames(int n) { frames_ += n; }
    void CountOptionalFrame() { ++optional_; }

private:
    Script script_;
    std::atomic<bool> quit_{false};
    std::atomic<int> frames_{0};
    std::atomic<int> optional_{0};
    std::atomic<std::uint64_t> streamed_{0};
    const Clock::time_point born_ = Clock::now();
    std::atomic<double> streamSeconds_{0};
    test::TestPeer peer_;  // last: its thread runs the script
};

enum class Outcome {
    LoginFails,  // the login step fails with the error text; the client gives up
    NoPictures,  // logged in, but nothing that makes a picture arrives
    Pictures,    // most frames sent arrive as pictures
};

struct HostileCase {
    const char* name;
    Dvr::Script script;
    Outcome outcome;
    const char* error;  // LoginFails: the recorded reason
    double seconds;     // how long the client runs against the peer
    std::uint32_t timeoutMs;
    int minConnections, maxConnections;
    bool quiet;                   // the peer sends little: the client must mostly sleep
    std::uint64_t streamBytes = 0;  // bytes the script streams, all of which must be taken
    double minShare = 0.75;         // of the frames sent, at least this share must be shown
};

constexpr int kFrames = 20;

const std::vector<HostileCase>& Cases() {
    static const std::vector<HostileCase> cases = [] {
        const auto accept = [](Dvr& d, int fd) { return d.ReadLogin(fd) && d.Send(fd, Reply(kLoginAccepted)); };
        std::vector<HostileCase> c;
        c.push_back({"WellBehaved",
                     [=](Dvr& d, int fd, int) {
                         if (accept(d, fd) && d.SendFrames(fd, kFrames, 25)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 2.5, 2000, 1, 1, false});
        c.back().minShare = 1.0;
        c.push_back({"SilentAfterAccepting",
                     [](Dvr& d, int fd, int) {
                         if (d.ReadLogin(fd)) d.IdleToTheEnd(fd);
                     },
                     Outcome::LoginFails, "No response from server.", 4, 2500, 1, 1, true});
        // Logged in, then nothing: dropped after the time-out, a second's pause, a new login.
        c.push_back({"SilentAfterTheLogin",
                     [=](Dvr& d, int fd, int) {
                         if (accept(d, fd)) d.IdleToTheEnd(fd);
                     },
                     Outcome::NoPictures, "", 3.6, 1000, 2, 2, true});
        c.push_back({"GarbageBeforeTheLoginReply",
                     [](Dvr& d, int fd, int) {
                         if (d.ReadLogin(fd) && d.Send(fd, Bytes{'H', 'T', 'T', 'P'} + Noise(4096, 1, false) +
                                                               Reply(kLoginAccepted))) {
                             d.IdleToTheEnd(fd);
                         }
                     },
                     Outcome::LoginFails, "LOGIN ERROR", 4, 1500, 1, 1, false});
        c.push_back({"GarbageAfterTheLogin",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd) || !d.Send(fd, Noise(1 << 20, 2, false))) return;
                         if (!d.SendFrames(fd, kFrames, 25) || !d.Send(fd, Noise(1 << 20, 3, false))) return;
                         d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 3, 2000, 1, 1, false});
        c.push_back({"TruncatedLoginReply",
                     [](Dvr& d, int fd, int) {
                         if (d.ReadLogin(fd) && d.Send(fd, Head(Reply(kLoginAccepted), 8))) {
                             d.IdleToTheEnd(fd);
                         }
                     },
                     Outcome::LoginFails, "LOGIN ERROR", 4, 2500, 1, 1, true});
        c.push_back({"TruncatedLoginReplyThenClose",
                     [](Dvr& d, int fd, int) {
                         if (d.ReadLogin(fd)) d.Send(fd, Head(Reply(kLoginAccepted), 8));
                     },
                     Outcome::LoginFails, "LOGIN ERROR", 4, 1500, 1, 1, false});
        c.push_back({"LoginReplySplitIntoBytes",
                     [](Dvr& d, int fd, int) {
                         if (!d.ReadLogin(fd)) return;
                         for (const std::uint8_t b : Reply(kLoginAccepted)) {
                             if (!d.Send(fd, &b, 1) || !d.Idle(fd, 20)) return;
                         }
                         if (d.SendFrames(fd, kFrames, 25)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 3, 2000, 1, 1, false});
        // A reply that declares the longest length and brings it: an acceptance, the rest is no stream.
        c.push_back({"OversizedLoginReply",
                     [](Dvr& d, int fd, int) {
                         Bytes reply = Bytes{0x00, 0x00, 0x01, 0xFE, 'F', 'F', 'F', 'F', '0', '0', '0', '3'} +
                                       Noise(65535 - 12, 4, true);
                         if (d.ReadLogin(fd) && d.Send(fd, reply) && d.SendFrames(fd, kFrames, 25)) {
                             d.KeepAlive(fd);
                         }
                     },
                     Outcome::Pictures, "", 3, 2000, 1, 1, false});
        c.push_back({"EndlessWaitReplies",
                     [](Dvr& d, int fd, int) {
                         if (!d.ReadLogin(fd)) return;
                         while (d.Send(fd, Reply(kLoginWait)) && d.Idle(fd, 20)) {
                         }
                     },
                     Outcome::LoginFails, "No response from server.", 4, 2500, 1, 1, true});
        c.push_back({"LoginReplyOneBytePerSecond",
                     [](Dvr& d, int fd, int) {
                         if (!d.ReadLogin(fd)) return;
                         for (const std::uint8_t b : Reply(kLoginAccepted)) {
                             if (!d.Send(fd, &b, 1) || !d.Idle(fd, 1000)) return;
                         }
                     },
                     Outcome::LoginFails, "LOGIN ERROR", 4, 2500, 1, 1, true});
        // Every frame followed by an audio frame that holds a control message
        // declaring 65535 bytes, the rest of which follows.
        c.push_back({"ControlMessagesDeclaring65535Bytes",
                     [=](Dvr& d, int fd, int) {
                         const Bytes huge = Bytes{0x00, 0x00, 0x01, 0xFE, 'F', 'F', 'F', 'F', '0', '0', '0', '8'} +
                                            Noise(65535 - 12, 5, true);
                         if (!accept(d, fd) || !d.Send(fd, huge)) return;
                         const auto& frames = LiveFrames();
                         for (int i = 0; i < kFrames; ++i) {
                             if (!d.Send(fd, frames[std::size_t(i) % frames.size()] + Code(kAudioCode) + huge)) return;
                             d.CountFrames(1);  // delivered by the next frame's start code
                             if (!d.Idle(fd, 25)) return;
                         }
                         if (d.SendFrames(fd, 1, 0)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 3, 2000, 1, 1, false});
        // Its time bounds hangs, not speed: the whole stream must be taken, on a busy machine too
        // (at 5 s it failed under a full parallel test run).
        c.push_back({"LongStreamWithoutAStartCode",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd)) return;
                         const Bytes& chunk = StartCodeFreeMiB();
                         for (std::uint64_t sent = 0; sent < kLongStreamBytes; sent += chunk.size()) {
                             if (!d.Send(fd, chunk)) return;
                             d.AddStreamed(chunk.size());
                         }
                         if (d.SendFrames(fd, kFrames, 25)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", kSlowBuild ? 12 : 10, 2000, 1, 1, false, kLongStreamBytes});
        // Each byte comes before the time-out: the connection is kept, with no frame ever whole.
        c.push_back({"OneBytePerSecond",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd)) return;
                         for (const std::uint8_t b : LiveFrames()[0]) {
                             if (!d.Send(fd, &b, 1) || !d.Idle(fd, 1000)) return;
                         }
                     },
                     Outcome::NoPictures, "", 4.5, 2500, 1, 1, true});
        // Three frames and half a fourth, then a reset, on every connection.
        c.push_back({"ResetsMidFrame",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd) || !d.SendFrames(fd, 3, 25)) return;
                         const Bytes& next = LiveFrames()[3];
                         if (!d.Send(fd, Bytes(next.begin(), next.begin() + long(next.size() / 2)))) return;
                         Dvr::ResetOnClose(fd);
                     },
                     Outcome::Pictures, "", 4.5, 1000, 2, 3, false});
        // A key frame whose end never comes (2 s of bytes without a start code), then ordinary frames.
        c.push_back({"FrameThatNeverEnds",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd) || !d.Send(fd, LiveFrames()[0])) return;
                         const auto until = Clock::now() + std::chrono::seconds(2);
                         while (Clock::now() < until) {
                             if (!d.Send(fd, StartCodeFreeMiB())) return;
                         }
                         if (d.SendFrames(fd, kFrames, 25)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 4, 2000, 1, 1, false});
        c.push_back({"FloodOfStatusReports",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd)) return;
                         const Bytes& burst = StatusReportBurst();
                         const auto& frames = LiveFrames();
                         const auto until = Clock::now() + std::chrono::seconds(2);
                         auto nextFrame = Clock::now();
                         for (std::size_t i = 0; Clock::now() < until;) {
                             if (!d.Send(fd, burst)) return;
                             if (Clock::now() < nextFrame) continue;
                             // Frames inside the flood, each delivered by the next one's start code.
                             if (!d.Send(fd, frames[i++ % frames.size()])) return;
                             if (i > 1) d.CountOptionalFrame();
                             nextFrame += std::chrono::milliseconds(40);
                         }
                         d.CountOptionalFrame();
                         // A client still working off what it took in shows the later of these.
                         if (d.SendFrames(fd, kFrames, 100)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 5, 2000, 1, 1, false});
        c.back().minShare = 0.5;
        c.push_back({"FloodOfTinyFrames",
                     [=](Dvr& d, int fd, int) {
                         if (!accept(d, fd)) return;
                         const Bytes& burst = TinyFrameBurst();
                         for (std::uint64_t sent = 0; sent < kTinyFloodBytes; sent += burst.size()) {
                             if (!d.Send(fd, burst)) return;
                             d.AddStreamed(burst.size());
                         }
                         // A client still working off what it took in shows the later of these.
                         if (d.Idle(fd, 300) && d.SendFrames(fd, kFrames, 100)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", kSlowBuild ? 6 : 3.5, 2000, 1, 1, false, kTinyFloodBytes});
        c.back().minShare = 0.5;
        // A DVR that starts streaming at once: frames in the write of the acceptance.
        c.push_back({"StreamInTheWriteOfTheAcceptance",
                     [](Dvr& d, int fd, int) {
                         if (!d.ReadLogin(fd)) return;
                         const auto& frames = LiveFrames();
                         if (!d.Send(fd, Reply(kLoginAccepted) + frames[0] + frames[1])) return;
                         d.CountFrames(2);  // delivered by the frames that follow
                         if (d.SendFrames(fd, kFrames, 25)) d.KeepAlive(fd);
                     },
                     Outcome::Pictures, "", 2.5, 2000, 1, 1, false});
        c.back().minShare = 1.0;
        return c;
    }();
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) { return Cases()[info.param].name; }

// What the scripts send is made before any peer runs, so it neither delays a
// script nor counts as the client's memory.
bool FixturesReady() {
    (void)StartCodeFreeMiB();
    (void)StatusReportBurst();
    (void)TinyFrameBurst();
    return LiveFrames().size() >= std::size_t(kFrames);
}

// --- against `kestrel record` ---

// A number that follows key in text, summed over every occurrence; -1 when there is none.
long SumField(const std::string& text, const std::string& key) {
    long sum = -1;
    for (std::size_t at = 0; (at = text.find("\"" + key + "\": ", at)) != std::string::npos;) {
        at += key.size() + 4;
        sum = std::max<long>(sum, 0) + std::stol(text.substr(at));
    }
    return sum;
}

std::string ReadText(const std::filesystem::path& path) {
    const Bytes b = test::ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

class HostileRecord : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileRecord, StaysBoundedAndLeavesOnlyAWholeRecording) {
    const HostileCase& c = Cases()[GetParam()];
    ASSERT_TRUE(FixturesReady());
    test::TempDir dir;
    const auto out = dir / "rec.KSR";
    Dvr dvr(c.script);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", c.seconds);
    const auto start = Clock::now();
    test::BackgroundCommand record({test::KestrelCli(), "record", "--host", "127.0.0.1", "--port",
                                    std::to_string(dvr.Port()), "--out", out.string(), "--seconds", seconds,
                                    "--timeout", std::to_string(c.timeoutMs)},
                                   {"KESTREL_PASSWORD=pw"}, dir / "stdout", dir / "stderr");
    ASSERT_TRUE(record.Started());
    test::BackgroundCommand::Usage usage;
    // A bound for hangs only: the command ends by itself after its seconds.
    const int status = record.Wait(int(c.seconds * 1000) + 30000, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const int connections = dvr.Accepted();
    dvr.Finish();
    const std::string err = ReadText(dir / "stderr");
    const std::string summary = ReadText(dir / "stdout");
    const double cpuShare = usage.cpuSeconds / wall;
    std::printf("[ figures  ] %s: record: exit %d, %.2f s, peak RSS %ld KiB, CPU %.1f%%, %d connection(s)\n",
                c.name, status, wall, usage.maxRssKiB, 100 * cpuShare, connections);
    if (c.streamBytes) {
        std::printf("[ figures  ] %s: %llu KiB streamed in %.2f s\n", c.name,
                    static_cast<unsigned long long>(dvr.Streamed() >> 10), dvr.StreamSeconds());
    }

    EXPECT_LE(usage.maxRssKiB, kRecordRssKiB);
    if (c.quiet) {
        EXPECT_LT(cpuShare, kQuietCpuShare) << "the command should sleep while the DVR says nothing";
    }
    EXPECT_GE(connections, c.minConnections);
    EXPECT_LE(connections, c.maxConnections);
    if (c.streamBytes) {
        EXPECT_GE(dvr.Streamed(), c.streamBytes) << "the command stopped taking the stream";
    }

    switch (c.outcome) {
        case Outcome::LoginFails:
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err, std::string("kestrel: record: ") + c.error + "\n");
            EXPECT_FALSE(std::filesystem::exists(out));
            break;
        case Outcome::NoPictures:
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err, "kestrel: record: no pictures received from the DVR\n");
            EXPECT_FALSE(std::filesystem::exists(out));
            break;
        case Outcome::Pictures: {
            ASSERT_EQ(status, 0) << err;
            const long written = SumField(summary, "video_frames");
            EXPECT_GE(written, long(dvr.FramesSent() * c.minShare)) << summary;
            EXPECT_LE(written, dvr.FramesSent() + dvr.FramesOptional() + connections) << summary;
            // The file reads back as a recording whose every frame is whole: it parses and decodes.
            const auto info = test::RunCommand(test::ShellQuote(test::KestrelCli()) + " info " +
                                               test::ShellQuote(out.string()) + " --json --decode");
            ASSERT_EQ(info.exitStatus, 0) << info.err;
            EXPECT_EQ(SumField(info.out, "damaged_blocks"), 0) << info.out;
            const long read = SumField(info.out, "video_frames");
            // The reader hands a frame out when the next start code follows: the last may stay unread.
            EXPECT_GE(read, written - 1) << info.out;
            EXPECT_LE(read, written) << info.out;
            EXPECT_EQ(SumField(info.out, "decoded_frames"), read) << info.out;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileRecord, ::testing::Range(std::size_t{0}, Cases().size()), CaseName);

// --- against the engine's live loop, as the window drives it ---

std::uint64_t NowNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Stands in for the window's thread and times each of its calls. Blocked time
// is the time the thread spent neither running nor waiting to run (from the
// scheduler's own account), so a loaded machine's preemption is not counted.
class UiThread {
public:
    UiThread() : schedstat_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~UiThread() {
        if (schedstat_ >= 0) close(schedstat_);
    }

    template <typename F>
    void Call(const char* what, F&& f) {
        const Sched before = Read();
        const std::uint64_t t0 = NowNs(CLOCK_MONOTONIC);
        f();
        const std::uint64_t t1 = NowNs(CLOCK_MONOTONIC);
        const Sched after = Read();
        const double wallMs = double(t1 - t0) / 1e6;
        double blockedMs = wallMs;
        if (before.ok && after.ok) {
            const double busy = double((after.run - before.run) + (after.queued - before.queued)) / 1e6;
            blockedMs = std::max(0.0, wallMs - busy);
        }
        ++calls_;
        if (wallMs > longestWallMs_) longestWallMs_ = wallMs;
        if (blockedMs > longestBlockedMs_) {
            longestBlockedMs_ = blockedMs;
            longestCall_ = what;
        }
    }
    double LongestBlockedMs() const { return longestBlockedMs_; }
    double LongestWallMs() const { return longestWallMs_; }
    const std::string& LongestCall() const { return longestCall_; }
    int Calls() const { return calls_; }

private:
    struct Sched {
        bool ok = false;
        std::uint64_t run = 0, queued = 0;
    };
    Sched Read() const {
        Sched s;
        char text[128];
        if (schedstat_ < 0) return s;
        const ssize_t n = pread(schedstat_, text, sizeof text - 1, 0);
        if (n <= 0) return s;
        text[n] = 0;
        unsigned long long run = 0, queued = 0;
        s.ok = std::sscanf(text, "%llu %llu", &run, &queued) == 2;
        s.run = run;
        s.queued = queued;
        return s;
    }

    int schedstat_;
    int calls_ = 0;
    double longestWallMs_ = 0, longestBlockedMs_ = 0;
    std::string longestCall_ = "none";
};

class PictureCounter : public VideoWindowSurface {
public:
    void PictureStored(VideoWindow&, int, bool) override { ++pictures_; }
    void RepaintAll(VideoWindow&, bool) override {}
    int Pictures() const { return pictures_.load(); }

private:
    std::atomic<int> pictures_{0};
};

class HostileLiveLoop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileLiveLoop, StaysBoundedAndTheWindowThreadIsNeverHeldUp) {
    const HostileCase& c = Cases()[GetParam()];
    ASSERT_TRUE(FixturesReady());
    PictureCounter surface;
    PlayerEngine engine(EngineParts{nullptr, nullptr, MakeSpeakerlessAudio()});
    engine.GetVideoWindow().SetSurface(&surface);
    engine.Configure({0, 0, 640, 448}, kBuildVideoFormat, kBuildAudioFormat, kBuildChannelCount,
                     int(kBuildAudioRate), 4);
    ASSERT_TRUE(engine.SetMode(static_cast<int>(EngineMode::Client), 1));
    engine.SetTimeout(c.timeoutMs);
    std::atomic<int> loginFailures{0}, statusReports{0};
    engine.GetNetClient().SetNotifyCallback([&](NetNotification n) {
        // The window's handlers are posted; here they only count.
        if (n == NetNotification::LoginFailure) ++loginFailures;
        if (n == NetNotification::Status) ++statusReports;
    });
    FrameQueue& video = engine.GetNetClient().VideoQueue();
    const int videoPool = video.PoolCount();

    Dvr dvr(c.script);
    UiThread ui;
    const long rssBefore = ResidentKiB();
    long rssPeak = rssBefore;
    const std::uint64_t cpuBefore = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    const std::uint64_t uiCpuBefore = NowNs(CLOCK_THREAD_CPUTIME_ID);
    const auto start = Clock::now();
    ui.Call("ConnectDirect", [&] { engine.ConnectDirect("127.0.0.1", dvr.Port(), "pw"); });

    // The window's timers: keys, the status panel, the time label, the split.
    const auto end = start + std::chrono::milliseconds(int(c.seconds * 1000));
    bool everLoggedIn = false, failureHandled = false;
    Clock::time_point failureSeen{};
    for (int tick = 0; Clock::now() < end; ++tick) {
        ui.Call("IsLoggedIn", [&] { everLoggedIn |= engine.IsLoggedIn(); });
        ui.Call("GetConnectionStatus", [&] { (void)engine.GetConnectionStatus(); });
        ui.Call("GetState", [&] { (void)engine.GetState(); });
        ui.Call("HasThread", [&] { (void)engine.HasThread(); });
        ui.Call("QueryCurrentTime", [&] {
            DateTime t;
            (void)engine.QueryCurrentTime(t);
        });
        ui.Call("IsShowingStream", [&] { (void)engine.IsShowingStream(); });
        ui.Call("GetLocalRecordingStatus", [&] { (void)engine.GetLocalRecordingStatus(); });
        if (tick % 5 == 0) ui.Call("SendKey", [&] { (void)engine.SendKey(0x0B); });
        if (tick % 50 == 25) ui.Call("SetSplit", [&] { (void)engine.SetSplit(1, 0); });
        if (loginFailures > 0 && !failureHandled) {
            // The window's reaction to the login failure.
            ui.Call("StopAll", [&] { engine.StopAll(); });
            failureHandled = true;
            failureSeen = Clock::now();
        }
        // Once the client has given up, a little more shows that nothing else happens.
        if (failureHandled && Clock::now() - failureSeen > std::chrono::milliseconds(300)) break;
        rssPeak = std::max(rssPeak, ResidentKiB());
        EXPECT_EQ(video.PoolCount(), videoPool);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t uiCpu = NowNs(CLOCK_THREAD_CPUTIME_ID) - uiCpuBefore;
    const double cpuShare = double(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore - uiCpu) / 1e9 / wall;
    const int connections = dvr.Accepted();
    const int pictures = surface.Pictures();
    // The user disconnects.
    ui.Call("StopAll", [&] { engine.StopAll(); });
    EXPECT_FALSE(engine.GetNetClient().HasThread());
    EXPECT_FALSE(engine.HasThread());
    dvr.Finish();
    std::printf(
        "[ figures  ] %s: live loop: %.2f s, longest window-thread call %.2f ms blocked (%s), %.2f ms wall, "
        "%d calls; RSS +%ld KiB; CPU %.1f%%; %d connection(s); %d picture(s) of %d frame(s)\n",
        c.name, wall, ui.LongestBlockedMs(), ui.LongestCall().c_str(), ui.LongestWallMs(), ui.Calls(),
        rssPeak - rssBefore, 100 * cpuShare, connections, pictures, dvr.FramesSent());
    if (c.streamBytes) {
        std::printf("[ figures  ] %s: %llu KiB streamed in %.2f s\n", c.name,
                    static_cast<unsigned long long>(dvr.Streamed() >> 10), dvr.StreamSeconds());
    }

    EXPECT_LT(ui.LongestBlockedMs(), kUiBlockedMs) << "held up in " << ui.LongestCall();
    EXPECT_LE(rssPeak - rssBefore, kLiveRssGrowthKiB);
    if (c.quiet) {
        EXPECT_LT(cpuShare, kQuietCpuShare) << "the client should sleep while the DVR says nothing";
    }
    EXPECT_GE(connections, c.minConnections);
    EXPECT_LE(connections, c.maxConnections);
    if (c.streamBytes) {
        EXPECT_GE(dvr.Streamed(), c.streamBytes) << "the client stopped taking the stream";
    }
    switch (c.outcome) {
        case Outcome::LoginFails:
            EXPECT_EQ(loginFailures.load(), 1);
            EXPECT_EQ(engine.GetNetClient().LastError(), c.error);
            EXPECT_FALSE(everLoggedIn);
            break;
        case Outcome::NoPictures:
            EXPECT_TRUE(everLoggedIn);
            EXPECT_EQ(loginFailures.load(), 0);
            EXPECT_EQ(pictures, 0);
            break;
        case Outcome::Pictures:
            EXPECT_TRUE(everLoggedIn);
            EXPECT_EQ(loginFailures.load(), 0);
            EXPECT_GE(pictures, int(dvr.FramesSent() * c.minShare));
            EXPECT_LE(pictures, dvr.FramesSent() + dvr.FramesOptional() + connections);
            break;
    }
    if (std::string(c.name) == "FloodOfStatusReports") {
        EXPECT_GT(statusReports.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileLiveLoop, ::testing::Range(std::size_t{0}, Cases().size()), CaseName);

}  // namespace
}  // namespace kestrel
