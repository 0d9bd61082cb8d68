// `kestrel serve`, `kestrel record` and `kestrel clip` end to end on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/types.h"
#include "decode/video_decoder.h"
#include "net/live_frames.h"
#include "net/live_stream.h"
#include "net/net_client.h"
#include "net/wire_protocol.h"
#include "net/test_peer.h"
#include "recording/stream_source.h"
#include "support/test_support.h"

extern char** environ;

namespace kestrel {
namespace {

// The command built with this tree.
std::string KestrelCli() {
    return test::KestrelCli();
}

using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// A background `kestrel` process whose standard output is read line by line.
class Background {
public:
    explicit Background(const std::vector<std::string>& args, const std::string& errPath) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> all = {KestrelCli()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The first line of output, waiting a bounded time.
    std::string ReadLine(int boundMs = 10000) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    // Exit status after a signal (or by itself), waiting a bounded time; -1 when it did not exit.
    int Stop(int sig, int boundMs = 10000) {
        if (pid_ <= 0) return -1;
        if (sig) kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

template <typename A>
Bytes ToBytes(const A& a) {
    return Bytes(a.begin(), a.end());
}

Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

std::string ReadText(const std::filesystem::path& path) {
    const Bytes b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// Starts `kestrel serve` and returns its port (0 on failure).
std::uint16_t ServePort(Background& serve) {
    const std::string line = serve.ReadLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return std::uint16_t(std::stoi(line.substr(prefix.size())));
}

// The text of a string field of `info --json`; "" when missing.
std::string JsonText(const std::string& json, const std::string& field) {
    const std::string key = "\"" + field + "\": \"";
    const auto at = json.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

// The "channel" numbers of the objects in a list field of `info --json`.
std::vector<int> JsonChannels(const std::string& json, const std::string& field) {
    std::vector<int> out;
    auto at = json.find("\"" + field + "\": [");
    if (at == std::string::npos) return out;
    const auto end = json.find(']', at);
    const std::string key = "{\"channel\": ";
    while ((at = json.find(key, at)) != std::string::npos && at < end) {
        at += key.size();
        out.push_back(std::atoi(json.c_str() + at));
    }
    return out;
}

struct Decoded {
    std::vector<Bytes> pictures;  // of the channel asked for, in reading order
    Bytes audio;                  // that channel's samples
};

Decoded DecodeChannel(const std::filesystem::path& path, int channel) {
    Decoded d;
    StreamSource source;
    EXPECT_TRUE(source.Open(path.string(), false));
    source.SetFormatIndex(KS_ROOK);
    VideoDecoder decoder;
    decoder.SetFormat(KS_ROOK);
    Bytes frame(kFrameBufferSize), picture(640 * 272 * 3 / 2);
    test::ReadForwardToTheEnd(source, frame.data(), [&](std::uint32_t n) {
        if (source.IsAudio()) {
            if (source.Channel() == channel) d.audio.insert(d.audio.end(), frame.begin(), frame.begin() + n);
            return;
        }
        if (decoder.ParseFrame(frame.data(), n) == 0 || decoder.GetChannel() != channel) return;
        if (decoder.DecodeFrame(frame.data(), n, picture.data()) == 0) return;
        const std::size_t size = std::size_t(decoder.GetWidth() * decoder.GetHeight() * 3 / 2);
        d.pictures.emplace_back(picture.begin(), picture.begin() + long(size));
    });
    return d;
}

class NetCli : public ::testing::Test {
protected:
    // One synthetic recording for the whole suite: two channels, one second.
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        const auto path = (*shared_ / "in.KSR").string();
        const auto r = RunCommand(KestrelCli() + " synth " + ShellQuote(path) + " --channels 2 --seconds 1");
        synthOk_ = r.exitStatus == 0;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(synthOk_);
        source_ = *shared_ / "in.KSR";
        test::WriteFileBytes(dir_ / "pw", Bytes{'o', 'p', 'e', 'n', '\n'});
    }
    std::string Record(std::uint16_t port, const std::string& extra) {
        return KestrelCli() + " record --host 127.0.0.1 --port " + std::to_string(port) + " --out " +
               ShellQuote((dir_ / "rec.KSR").string()) + " --password-file " + ShellQuote((dir_ / "pw").string()) +
               " " + extra;
    }
    static inline TempDir* shared_ = nullptr;
    static inline bool synthOk_ = false;
    TempDir dir_;
    std::filesystem::path source_;
};

// The recorded stream decodes to exactly the source channel's pictures (all but
// the last, which no following start code delivers), and its sound is the channel's.
TEST_F(NetCli, ServeOnceThenRecordReproducesTheChannel) {
    setenv("KESTREL_PASSWORD", "open", 1);
    Background serve({"serve", source_.string(), "--port", "0", "--channel", "2", "--once"},
                     (dir_ / "serve.err").string());
    unsetenv("KESTREL_PASSWORD");
    const std::uint16_t port = ServePort(serve);
    ASSERT_NE(port, 0);
    const auto r = RunCommand(Record(port, "--seconds 20"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: record: " "Disconnected by server.\n");
    EXPECT_NE(r.out.find("\"video_frames\": "), std::string::npos) << r.out;
    EXPECT_EQ(serve.Stop(0), 0);
    const std::string serveLog = ReadText(dir_ / "serve.err");
    EXPECT_NE(serveLog.find("client logged out"), std::string::npos) << serveLog;
    EXPECT_EQ(serveLog.find("open"), std::string::npos);  // the password never shows

    const Decoded original = DecodeChannel(source_, 1);
    const Decoded recorded = DecodeChannel(dir_ / "rec.KSR", 1);  // CH2, the channel streamed
    ASSERT_GE(original.pictures.size(), 10u);
    ASSERT_EQ(recorded.pictures.size(), original.pictures.size() - 1);
    for (std::size_t i = 0; i < recorded.pictures.size(); ++i) {
        ASSERT_EQ(recorded.pictures[i], original.pictures[i]) << "picture " << i;
    }
    ASSERT_FALSE(recorded.audio.empty());
    ASSERT_LE(recorded.audio.size(), original.audio.size());
    EXPECT_TRUE(std::equal(recorded.audio.begin(), recorded.audio.end(), original.audio.begin()));

    // `info` of the recording agrees with what was streamed: CH2 alone, its
    // sound, and the recorder's clock (the source's times), not this machine's.
    const auto sourceInfo = RunCommand(KestrelCli() + " info --json " + ShellQuote(source_.string()));
    const auto recordedInfo = RunCommand(KestrelCli() + " info --json " + ShellQuote((dir_ / "rec.KSR").string()));
    ASSERT_EQ(recordedInfo.exitStatus, 0) << recordedInfo.err;
    EXPECT_EQ(JsonChannels(recordedInfo.out, "channels"), std::vector<int>{2}) << recordedInfo.out;
    EXPECT_EQ(JsonChannels(recordedInfo.out, "audio"), std::vector<int>{2}) << recordedInfo.out;
    const std::string first = JsonText(recordedInfo.out, "first_time");
    const std::string last = JsonText(recordedInfo.out, "last_time");
    EXPECT_GE(first, JsonText(sourceInfo.out, "first_time")) << recordedInfo.out;
    EXPECT_LE(last, JsonText(sourceInfo.out, "last_time")) << recordedInfo.out;
    EXPECT_LE(first, last);
}

TEST_F(NetCli, RefusedLoginsPrintTheReason) {
    Background serve({"serve", source_.string(), "--port", "0"}, (dir_ / "serve.err").string());
    const std::uint16_t port = ServePort(serve);
    ASSERT_NE(port, 0);
    // Peers that send junk, an oversized message or half a login do not disturb the server.
    for (const Bytes& junk : {Bytes(5000, 0x41), Bytes{0x00, 0x00, 0x01, 0xFE, 'F', 'F', 'F', 'F', '0', '0', '8', '1'},
                              Bytes{0x00, 0x00, 0x01, 0xFE, '0', '0', '2', 'C', '0', '0', '8', '1', 'D', '4'}}) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        test::SendBytes(fd, junk);
        close(fd);
    }
    // The server's password is empty; ours is not.
    auto r = RunCommand(Record(port, "--seconds 10"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: record: " "Incorrect password.\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "rec.KSR"));

    // One client at a time: a second one is refused with reason 1.
    NetClient first;
    first.SetDirectTarget("127.0.0.1", port, "");
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(test::WaitUntil([&] { return first.IsLoggedIn(); }));
    r = RunCommand("KESTREL_PASSWORD= " + KestrelCli() + " record --host 127.0.0.1 --port " + std::to_string(port) +
                   " --out " + ShellQuote((dir_ / "second.KSR").string()) + " --seconds 10");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: record: " "Too many client.\n");
    first.Stop();
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

// Through the dynamic-address server, for a fixed time, then a logout and exit 0.
TEST_F(NetCli, RecordThroughTheDynamicAddressServerForSomeSeconds) {
    setenv("KESTREL_PASSWORD", "open", 1);
    Background serve({"serve", source_.string(), "--port", "0"}, (dir_ / "serve.err").string());
    unsetenv("KESTREL_PASSWORD");
    const std::uint16_t port = ServePort(serve);
    ASSERT_NE(port, 0);
    std::atomic<bool> queried{false};
    test::TestPeer ddns([&](int fd, int) {
        const Bytes query = test::ReadBytes(fd, 12);
        queried = query.size() == 12 && std::string(query.begin() + 4, query.begin() + 10) == "KESDVR";
        test::SendBytes(fd, Bytes{0x55, 0xAA, 0x55, 0xAA, 127, 0, 0, 1, std::uint8_t(port), std::uint8_t(port >> 8)});
        test::WaitForClose(fd, 3000);
    });
    const auto r = RunCommand(KestrelCli() + " record --ddns 127.0.0.1:" + std::to_string(ddns.Port()) +
                              " --name KESDVR --out " + ShellQuote((dir_ / "rec.KSR").string()) +
                              " --password-file " + ShellQuote((dir_ / "pw").string()) + " --seconds 3");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(queried);
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
    EXPECT_NE(ReadText(dir_ / "serve.err").find("client logged out"), std::string::npos);
    EXPECT_FALSE(DecodeChannel(dir_ / "rec.KSR", 0).pictures.empty());
}

// Ctrl-C and SIGTERM are the normal end of a recording: logged out, the file
// complete, the summary printed, exit 0.
TEST_F(NetCli, InterruptedRecordKeepsTheRecording) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::filesystem::remove(dir_ / "rec.KSR");
        setenv("KESTREL_PASSWORD", "open", 1);
        Background serve({"serve", source_.string(), "--port", "0"}, (dir_ / "serve.err").string());
        const std::uint16_t port = ServePort(serve);
        ASSERT_NE(port, 0);
        Background record({"record", "--host", "127.0.0.1", "--port", std::to_string(port), "--out",
                           (dir_ / "rec.KSR").string()},
                          (dir_ / "record.err").string());
        unsetenv("KESTREL_PASSWORD");
        // Wait until some blocks are in the file.
        ASSERT_TRUE(test::WaitUntil([&] {
            std::error_code e;
            return std::filesystem::file_size(dir_ / "rec.KSR", e) >= 8192 && !e;
        }, 10000));
        EXPECT_EQ(record.Stop(sig), 0) << ReadText(dir_ / "record.err");
        const std::string summary = record.ReadLine(2000);
        EXPECT_EQ(serve.Stop(SIGTERM), 0);
        EXPECT_NE(ReadText(dir_ / "serve.err").find("client logged out"), std::string::npos);
        const auto size = std::filesystem::file_size(dir_ / "rec.KSR");
        EXPECT_EQ(size % kBlockSize, 0u);
        EXPECT_NE(summary.find("\"bytes\": " + std::to_string(size) + "}"), std::string::npos) << summary;
        EXPECT_FALSE(DecodeChannel(dir_ / "rec.KSR", 0).pictures.empty());
    }
}

// What cannot become a recording file is refused before any connection: a
// FIFO (whose open would wait for a reader for ever), a folder, a device, a
// file in a folder that does not exist.
TEST_F(NetCli, RecordRefusesAnOutputItCannotWriteBeforeConnecting) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directory(dir_ / "folder");
    test::TestPeer dvr([](int fd, int) { test::WaitForClose(fd, 2000); });
    const struct {
        std::filesystem::path out;
        const char* says;
    } cases[] = {
        {fifo, "is not a regular file"},
        {dir_ / "folder", "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {dir_ / "missing" / "rec.KSR", "cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out.string());
        // Bounded by `timeout`: before, the FIFO held the command in its open for ever.
        const auto r = RunCommand("KESTREL_PASSWORD=open timeout -s KILL 20 " + KestrelCli() +
                                  " record --host 127.0.0.1 --port " + std::to_string(dvr.Port()) + " --out " +
                                  ShellQuote(c.out.string()) + " --seconds 10");
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    dvr.Finish();
    EXPECT_EQ(dvr.Accepted(), 0);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A DVR that logs the client in and then sends nothing that makes a picture:
// a failure, and no empty file (also none left from before).
TEST_F(NetCli, RecordOfNothingUsableFailsAndLeavesNoFile) {
    Bytes garbage(20000);
    std::uint32_t x = 12345;
    for (auto& b : garbage) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    // Two real pictures, too slow to be whole within the second.
    const auto frames = test::LiveVideoFrames(source_.string(), 1);
    ASSERT_GE(frames.size(), 2u);
    Bytes pictures = frames[0];
    pictures.insert(pictures.end(), frames[1].begin(), frames[1].end());
    const struct {
        const char* name;
        Bytes stream;
        bool close;
        bool byteByByte;
    } cases[] = {
        {"closes after the login", {}, true, false},
        {"garbage", garbage, false, false},
        {"no start code", Bytes(30000, 0x42), false, false},
        {"a start code but no picture", Bytes{0x00, 0x00, 0x01, 0xF9, 0x80, 0x00, 0x01, 0x11, 0x00, 0x00, 0x01, 0xF8},
         false, false},
        {"a byte at a time", pictures, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFileBytes(dir_ / "rec.KSR", Bytes(5000, 0x11));
        test::TestPeer dvr([&](int fd, int) {
            if (test::ReadBytes(fd, kLoginRequestSize).size() != kLoginRequestSize) return;
            test::SendBytes(fd, BuildLoginReply(kLoginAccepted, 0));
            if (c.close) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!c.byteByByte) {
                test::SendBytes(fd, c.stream);
            } else {
                for (std::size_t i = 0; i < c.stream.size() && test::SendBytes(fd, Bytes{c.stream[i]}); ++i) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 2) != 0) break;  // the client left (or spoke): done
                }
            }
            test::WaitForClose(fd, 10000);
        });
        const auto r = RunCommand(Record(dvr.Port(), "--seconds 1"));
        dvr.Finish();
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, "kestrel: record: " "no pictures received from the DVR\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "rec.KSR"));
    }
}

// A file-size limit cuts the recording short: the command fails with the
// reason, keeps the whole blocks, and its summary says what they hold.
TEST_F(NetCli, RecordCutShortByAWriteErrorReportsWhatTheFileHolds) {
    setenv("KESTREL_PASSWORD", "open", 1);
    Background serve({"serve", source_.string(), "--port", "0", "--channel", "2"}, (dir_ / "serve.err").string());
    unsetenv("KESTREL_PASSWORD");
    const std::uint16_t port = ServePort(serve);
    ASSERT_NE(port, 0);
    // bash counts the limit in KiB: three blocks fit.
    const auto r = RunCommand("bash -c " + ShellQuote("ulimit -f 12; exec " + Record(port, "--seconds 20")));
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kestrel: record: cannot write " + (dir_ / "rec.KSR").string() + ": " + std::strerror(EFBIG) + "\n");
    ASSERT_EQ(std::filesystem::file_size(dir_ / "rec.KSR"), 3u * kBlockSize);
    EXPECT_NE(r.out.find("\"bytes\": 12288}"), std::string::npos) << r.out;
    const auto framesAt = r.out.find("\"video_frames\": ");
    ASSERT_NE(framesAt, std::string::npos) << r.out;
    const long frames = std::stol(r.out.substr(framesAt + 16));
    EXPECT_GT(frames, 0);
    // The reader hands out a frame when the next start code follows: the last may stay unread.
    const auto pictures = long(DecodeChannel(dir_ / "rec.KSR", 1).pictures.size());  // CH2, as served
    EXPECT_GE(pictures, frames - 1);
    EXPECT_LE(pictures, frames);
}

TEST_F(NetCli, ClipCopiesWholeBlocks) {
    const Bytes source = ReadFileBytes(source_);
    ASSERT_GT(source.size(), 12288u);
    const Bytes before = source;
    const auto out = dir_ / "clip.KSR";
    auto r = RunCommand(KestrelCli() + " clip " + ShellQuote(source_.string()) + " --from 5000 --to 9000 " +
                        ShellQuote(out.string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(out), Bytes(source.begin() + 4096, source.begin() + 12288));

    const struct {
        std::string args;
        int status;
    } bad[] = {
        {" --from 9000 --to 5000 " + ShellQuote(out.string()), 2},
        {" --from 0 --to " + std::to_string(source.size() + 1) + " " + ShellQuote(out.string()), 1},
        {" --from 0 --to 100 " + ShellQuote((dir_ / "no" / "such" / "dir.KSR").string()), 1},
        {" --from 0 --to 100 " + ShellQuote(source_.string()), 1},
        {" --from 0 " + ShellQuote(out.string()), 2},
    };
    for (const auto& b : bad) {
        r = RunCommand(KestrelCli() + " clip " + ShellQuote(source_.string()) + b.args);
        EXPECT_EQ(r.exitStatus, b.status) << b.args;
        EXPECT_FALSE(r.err.empty()) << b.args;
    }
    EXPECT_EQ(ReadFileBytes(source_), before);  // never replaced by its own clip

    // The size itself is the end of the range: the last block is copied.
    r = RunCommand(KestrelCli() + " clip " + ShellQuote(source_.string()) + " --from 4096 --to " +
                   std::to_string(source.size()) + " " + ShellQuote(out.string()));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(out), Bytes(source.begin() + 4096, source.end()));
}

int ConnectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Peers that connect and never log in (or send half a login) give their slots
// up to a real client, and are dropped after a short while. Key commands are
// printed only with --verbose.
TEST_F(NetCli, IdlePeersDoNotLockServeAndKeysPrintOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        std::vector<std::string> args = {"serve", source_.string(), "--port", "0"};
        if (verbose) args.push_back("--verbose");
        Background serve(args, (dir_ / "serve.err").string());
        const std::uint16_t port = ServePort(serve);
        ASSERT_NE(port, 0);
        std::vector<int> idle;
        const Bytes halfLogin = Head(ToBytes(BuildLoginRequest("")), 20);
        for (int i = 0; i < 12; ++i) {
            idle.push_back(ConnectLoopback(port));
            ASSERT_GE(idle.back(), 0);
            if (i % 3 == 0) test::SendBytes(idle.back(), halfLogin);
        }
        NetClient client;
        std::atomic<int> failures{0};
        client.SetNotifyCallback([&](NetNotification n) { failures += n == NetNotification::LoginFailure; });
        client.SetDirectTarget("127.0.0.1", port, "");
        ASSERT_TRUE(client.Start());
        EXPECT_TRUE(test::WaitUntil([&] { return client.IsLoggedIn() || !client.HasThread(); }));
        EXPECT_TRUE(client.IsLoggedIn()) << client.LastError();
        EXPECT_EQ(failures.load(), 0);
        // Every idle peer is closed by the server in the end.
        for (const int fd : idle) {
            EXPECT_TRUE(test::WaitForClose(fd, 10000));
            close(fd);
        }
        ASSERT_TRUE(client.SendKey(0x0B));
        client.Stop();
        ASSERT_TRUE(test::WaitUntil([&] { return ReadText(dir_ / "serve.err").find("client logged out") !=
                                                 std::string::npos; }));
        // The client drops a key still queued when it stops, so the key that must be seen goes out in
        // one write with its login and the logout after it: the server reads them in that order.
        const int session = ConnectLoopback(port);
        ASSERT_GE(session, 0);
        Bytes bytes = ToBytes(BuildLoginRequest(""));
        for (const Bytes& more : {ToBytes(BuildKeyCommand(0x0C)), ToBytes(BuildLogoutRequest())}) {
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        test::SendBytes(session, bytes);
        const auto logouts = [&] {
            const std::string log = ReadText(dir_ / "serve.err");
            std::size_t n = 0;
            for (std::size_t at = 0; (at = log.find("client logged out", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        EXPECT_TRUE(test::WaitUntil([&] { return logouts() == 2; }));
        close(session);
        EXPECT_EQ(serve.Stop(SIGTERM), 0);
        const std::string log = ReadText(dir_ / "serve.err");
        EXPECT_EQ(log.find("key 0x0C") != std::string::npos, verbose) << log;
        if (!verbose) {
            EXPECT_EQ(log.find("key 0x"), std::string::npos) << log;
        }
    }
}

// A DVR that sends a status report after every unit: the recording holds every
// picture that was sent (all but the last, which no following start code delivers).
TEST_F(NetCli, RecordKeepsThePicturesOfADvrThatReportsAfterEveryUnit) {
    const std::string password = "open";
    std::atomic<int> sent{0};
    test::TestPeer dvr([&](int fd, int) {
        if (test::ReadBytes(fd, kLoginRequestSize) != ToBytes(BuildLoginRequest(password))) return;
        test::SendBytes(fd, BuildLoginReply(kLoginAccepted, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (const Bytes& live : test::LiveVideoFrames(source_.string(), 1)) {
            test::SendBytes(fd, live);
            test::SendBytes(fd, BuildControlMessage(kStatusFiveCode, {0, 0, 0, 0, 2}));
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        test::SendBytes(fd, BuildControlMessage(kServerCloseCode, {}));
        test::WaitForClose(fd, 10000);
    });
    const auto r = RunCommand("KESTREL_PASSWORD=" + password + " " + KestrelCli() + " record --host 127.0.0.1 --port " +
                              std::to_string(dvr.Port()) + " --out " + ShellQuote((dir_ / "rec.KSR").string()) +
                              " --seconds 30");
    dvr.Finish();
    EXPECT_EQ(r.err, "kestrel: record: Disconnected by server.\n");
    const Decoded original = DecodeChannel(source_, 1);
    ASSERT_GE(original.pictures.size(), 10u);
    ASSERT_EQ(std::size_t(sent.load()), original.pictures.size());
    const Decoded recorded = DecodeChannel(dir_ / "rec.KSR", 0);
    ASSERT_EQ(recorded.pictures.size(), original.pictures.size() - 1);
    for (std::size_t i = 0; i < recorded.pictures.size(); ++i) {
        ASSERT_EQ(recorded.pictures[i], original.pictures[i]) << "picture " << i;
    }
}

TEST(NetCliUsage, HelpAndUsageErrors) {
    for (const char* command : {"record", "serve", "clip"}) {
        const auto r = RunCommand(KestrelCli() + " " + command + " --help");
        EXPECT_EQ(r.exitStatus, 0) << command;
        EXPECT_NE(r.out.find("usage: kestrel"), std::string::npos) << command;
    }
    for (const char* args : {"record --host 127.0.0.1", "record --host a --ddns b:1 --name n --out x",
                             "record --ddns b:1 --out x", "record --host a --port 70000 --out x", "serve",
                             "serve x --bind localhost", "clip a b"}) {
        EXPECT_EQ(RunCommand(KestrelCli() + " " + args).exitStatus, 2) << args;
    }
}

}  // namespace
}  // namespace kestrel
