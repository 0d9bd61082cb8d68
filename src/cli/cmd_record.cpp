// `kestrel record`: connects to a DVR, logs in and writes the live stream as a
// local recording until the time is up or the command is interrupted.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "decode/video_decoder.h"
#include "net/net_client.h"
#include "net/wire_protocol.h"
#include "recording/recording_writer.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage =
    "kestrel record (--host H [--port P] | --ddns H[:P] --name NAME) --out FILE [--seconds S]\n"
    "                    [--password-file F] [--format-index N] [--timeout MS]";

constexpr const char* kHelp =
    "Connects to a DVR (directly, or through the dynamic-address server that knows it by NAME), logs in\n"
    "and writes the live stream as a local recording until S seconds have passed or the command is\n"
    "interrupted; then logs out. The password is read from --password-file F or KESTREL_PASSWORD.\n"
    "Prints a JSON summary: path, video_frames, audio_frames, bytes.\n"
    "\n"
    "  --host H            the DVR's address or host name\n"
    "  --port P            the DVR's port (default 8841)\n"
    "  --ddns H[:P]        the dynamic-address server (default port 1800)\n"
    "  --name NAME         the DVR's name at the dynamic-address server\n"
    "  --out FILE          the recording to write (replaced)\n"
    "  --seconds S         stop after S seconds (default: until interrupted)\n"
    "  --format-index N    video format index of the recording 0..6 (default 6)\n"
    "  --timeout MS        connection time-out in milliseconds (default 5000)\n";

using Clock = std::chrono::steady_clock;

// Splits "host:port"; the port is optional.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    port = std::uint16_t(value);
    return !host.empty();
}

int RunRecord(const std::vector<std::string>& argv) {
    Args args(argv, {"host", "port", "ddns", "name", "out", "seconds", "password-file", "format-index", "timeout"},
              {});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (!args.ok()) return UsageError("record", args.error(), kUsage);
    if (!args.positional().empty()) return UsageError("record", "unexpected argument " + args.positional()[0], kUsage);
    const auto port = args.integer("port", 1, 65535);
    const auto seconds = args.number("seconds", 0, 1e7);
    const auto formatIndex = args.integer("format-index", 0, 6);
    const auto timeout = args.integer("timeout", 1, 600000);
    if (!args.ok()) return UsageError("record", args.error(), kUsage);
    const auto out = args.value("out");
    if (!out || out->empty()) return UsageError("record", "--out FILE is required", kUsage);
    const bool direct = args.has("host");
    if (direct == args.has("ddns")) return UsageError("record", "give either --host or --ddns", kUsage);
    if (args.has("ddns") != args.has("name")) return UsageError("record", "--ddns goes with --name", kUsage);
    if (direct && args.has("name")) return UsageError("record", "--name goes with --ddns", kUsage);
    std::string passwordError;
    const auto password = ReadPassword(args, &passwordError);
    if (!password) return Fail(passwordError);

    NetClient client;
    if (timeout) client.SetTimeout(std::uint32_t(*timeout));
    if (direct) {
        client.SetDirectTarget(NetClient::ResolveAddress(*args.value("host")),
                               std::uint16_t(port.value_or(kDefaultDvrPort)), *password);
    } else {
        std::string host;
        std::uint16_t ddnsPort = kDefaultDdnsPort;
        if (!SplitHostPort(*args.value("ddns"), host, ddnsPort)) {
            return UsageError("record", "--ddns takes HOST or HOST:PORT", kUsage);
        }
        client.SetDdnsTarget(NetClient::ResolveAddress(host), ddnsPort, *args.value("name"), *password);
    }

    // The notifications only raise flags and wake the loop below.
    std::atomic<bool> loginFailed{false}, serverClosed{false};
    ManualResetEvent wake;
    client.SetNotifyCallback([&](NetNotification n) {
        if (n == NetNotification::LoginFailure) loginFailed = true;
        if (n == NetNotification::ServerClose) serverClosed = true;
        if (n != NetNotification::Status) wake.Set();
    });

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the client's thread exists, so it inherits the mask
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    RecordingWriter writer;
    writer.Configure(RecordingWriter::kLiveSource, int(formatIndex.value_or(kBuildVideoFormat)), kBuildChannelCount);
    VideoDecoder decoder;
    decoder.SetFormat(KS_LARK);
    std::vector<std::uint8_t> videoBuffer(kFrameBufferSize), audioBuffer(kAudioQueueBufferSize);
    std::vector<std::uint8_t> picture(640 * 272 * 3 / 2);
    PacketRecord video, audio;
    video.data = videoBuffer.data();
    video.capacity = int(kMaxFrameLength);
    audio.data = audioBuffer.data();
    audio.capacity = int(audioBuffer.size());

    const auto start = Clock::now();
    const auto end =
        seconds ? start + std::chrono::milliseconds(std::int64_t(*seconds * 1000)) : Clock::time_point::max();
    if (!client.Start()) {
        if (signalFd >= 0) close(signalFd);
        return Fail("cannot start the network client");
    }

    long videoFrames = 0, audioFrames = 0;
    bool everLoggedIn = false;
    std::string connectFailure;
    int result = kExitOk;
    std::string failure;
    for (;;) {
        if (loginFailed) {
            client.Stop();
            failure = client.LastError();
            result = kExitFailure;
            break;
        }
        if (serverClosed && client.IsLoggedIn()) {
            client.Stop();  // logs out
            failure = "Disconnected by server.";
            result = kExitFailure;
            break;
        }
        if (writer.WriteFailed()) {
            client.Stop();
            failure = writer.LastError();
            result = kExitFailure;
            break;
        }
        if (!everLoggedIn && client.IsLoggedIn()) {
            everLoggedIn = true;
            if (!writer.Open(*out)) {
                client.Stop();
                failure = writer.LastError();
                result = kExitFailure;
                break;
            }
        }
        if (!everLoggedIn) {
            // Failed connects alternate with passes that only close the socket they left
            // open ("Already Connected"); the reason worth reporting is the connect's own.
            std::string reason = client.LastError();
            if (!reason.empty() && reason != "Already Connected") connectFailure = std::move(reason);
        }
        if (Clock::now() >= end) break;

        // Wait for frames, a notification, an interrupt or the end; the login is looked
        // for a few times a second, as it raises no event of its own.
        std::int64_t waitMs = everLoggedIn ? 1000 : 100;
        if (end != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count() + 1;
            waitMs = std::min<std::int64_t>(waitMs, std::max<std::int64_t>(left, 0));
        }
        pollfd fds[4] = {{signalFd, POLLIN, 0},
                         {wake.NativeHandle(), POLLIN, 0},
                         {client.VideoQueue().GetNotEmptyEvent().NativeHandle(), POLLIN, 0},
                         {client.AudioQueue().GetNotEmptyEvent().NativeHandle(), POLLIN, 0}};
        const int r = poll(fds, 4, int(waitMs));
        if (r > 0 && (fds[0].revents & POLLIN)) {
            client.Stop();  // interrupted: log out and keep what was recorded
            break;
        }
        if (client.VideoQueue().Pop(video)) {
            if (!everLoggedIn) continue;  // the writer opens on the next turn
            // Only frames that decode are recorded, as the live view records what it shows.
            if (decoder.ParseFrame(video.data, unsigned(video.length)) != 0 &&
                decoder.DecodeFrame(video.data, unsigned(video.length), picture.data()) != 0 &&
                writer.WriteVideo(video.data, std::size_t(video.length))) {
                ++videoFrames;
            }
        }
        if (client.AudioQueue().Pop(audio) && everLoggedIn &&
            writer.WriteAudio(audio.data, std::size_t(audio.length))) {
            ++audioFrames;
        }
    }
    client.Stop();
    if (!everLoggedIn && result == kExitOk) {
        // The time ran out before the DVR let us in.
        failure = !connectFailure.empty()        ? connectFailure
                  : !client.LastError().empty() ? client.LastError()
                                                : "no connection to the DVR";
        result = kExitFailure;
    }
    const bool opened = writer.IsOpen();
    writer.Close();
    std::error_code sizeError;
    const auto bytes = opened ? std::filesystem::file_size(*out, sizeError) : 0;
    if (writer.WriteFailed() && result == kExitOk) {
        failure = writer.LastError();
        result = kExitFailure;
    }
    if (signalFd >= 0) close(signalFd);
    if (opened || everLoggedIn) {
        std::printf("{\"path\": %s, \"video_frames\": %ld, \"audio_frames\": %ld, \"bytes\": %llu}\n",
                    JsonString(*out).c_str(), videoFrames, audioFrames,
                    static_cast<unsigned long long>(sizeError ? 0 : bytes));
    }
    if (result != kExitOk) {
        std::fprintf(stderr, "%s\n", failure.c_str());
    }
    return result;
}

}  // namespace

KESTREL_COMMAND("record", "connect to a DVR and record its live stream", RunRecord);

}  // namespace kestrel::cli
