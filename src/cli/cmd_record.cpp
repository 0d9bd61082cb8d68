// `kestrel record`: connects to a DVR, logs in and writes the live stream as a
// local recording until the time is up or the command is interrupted. It
// drives the engine as the window does: Client mode, a connect, a local
// recording that the live loop writes.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/stop_signals.h"
#include "engine/player_engine.h"
#include "net/net_client.h"
#include "net/wire_protocol.h"

namespace kestrel::cli {

namespace {

constexpr const char* kUsage =
    "kestrel record (--host H [--port P] | --ddns H[:P] --name NAME) --out FILE [--seconds S]\n"
    "                    [--password-file F] [--format-index N] [--timeout MS]";

constexpr const char* kHelp =
    "Connects to a DVR (directly, or through the dynamic-address server that knows it by NAME), logs in\n"
    "and writes the live stream as a local recording until S seconds have passed or the command is\n"
    "interrupted; then logs out. The password is read from --password-file F or KESTREL_PASSWORD.\n"
    "Prints a JSON summary of what the file holds: path, video_frames, audio_frames, bytes. When the DVR\n"
    "sent no picture that could be recorded, no file is left and the command fails. The recording holds\n"
    "the channel and the DVR's time where the stream tells them (kestrel serve does); else channel 1 at\n"
    "this machine's time.\n"
    "\n"
    "  --host H            the DVR's address or host name\n"
    "  --port P            the DVR's port (default 8841)\n"
    "  --ddns H[:P]        the dynamic-address server (default port 1800)\n"
    "  --name NAME         the DVR's name at the dynamic-address server\n"
    "  --out FILE          the recording to write (a regular file; replaced)\n"
    "  --seconds S         stop after S seconds, more than 0 (default: until interrupted)\n"
    "  --format-index N    video format index of the recording 0..6 (default 6)\n"
    "  --timeout MS        connection time-out in milliseconds (default 5000)\n"
    "\n"
    "While the DVR cannot be reached the command keeps trying; on a terminal it tells each failed\n"
    "attempt, its reason and when the next one comes.\n";

using Clock = std::chrono::steady_clock;

// How often the command looks at the login and at the recording while it waits
// (neither raises an event of its own; the window's timers look as often).
constexpr int kConnectingLookMs = 100;
constexpr int kRecordingLookMs = 500;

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

// The dotted address of a host name or address text; the resolver's reason when there is none.
bool Resolve(const std::string& name, std::string& address, std::string& why) {
    address = NetClient::ResolveAddress(name);
    if (address != "0.0.0.0" || name == "0.0.0.0") return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = name.empty() ? EAI_NONAME : getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    why = r != 0 ? gai_strerror(r) : "no IPv4 address";
    return false;
}

// Tells each failed connection attempt on a terminal: one line per attempt,
// redrawn in place while the reason stays the same, so a long wait for a DVR
// does not scroll the terminal away.
class AttemptReport {
public:
    explicit AttemptReport(std::string target) : target_(std::move(target)), terminal_(isatty(STDERR_FILENO) != 0) {}
    ~AttemptReport() { End(); }
    void Failed(std::uint32_t attempt, const std::string& reason) {
        if (!terminal_) return;
        if (open_ && reason != reason_) std::fputc('\n', stderr);
        // The failed pass and the one that closes its socket each pause before the next attempt.
        const double next = 2.0 * NetClient::kFailedConnectPauseMs / 1000.0;
        std::fprintf(stderr, "\rkestrel: record: cannot connect to %s: %s (attempt %u); next try in %.1f s\033[K",
                     target_.c_str(), reason.c_str(), attempt, next);
        std::fflush(stderr);
        reason_ = reason;
        open_ = true;
    }
    void End() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }

private:
    std::string target_;
    bool terminal_;
    bool open_ = false;
    std::string reason_;
};

// An existing output that is not a regular file (a FIFO, a device, a folder)
// is refused before anything connects: opening a FIFO would wait for a reader.
bool OutputRefused(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;  // created later, or its own error then
    if (S_ISREG(st.st_mode)) return false;
    *error = path + ": is not a regular file";
    return true;
}

int RunRecord(const std::vector<std::string>& argv) {
    // Before any thread exists: Ctrl-C and SIGTERM end the recording normally.
    StopSignals stops;
    Args args(argv, {"host", "port", "ddns", "name", "out", "seconds", "password-file", "format-index", "timeout"},
              {});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("record", args.error(), kUsage);
    if (!args.positional().empty()) return UsageError("record", "unexpected argument " + args.positional()[0], kUsage);
    const auto port = args.integer("port", 1, 65535);
    const auto seconds = args.number("seconds", 0, 1e7);
    const auto formatIndex = args.integer("format-index", 0, 6);
    const auto timeout = args.integer("timeout", 1, 600000);
    if (!args.ok()) return UsageError("record", args.error(), kUsage);
    if (seconds && *seconds <= 0) {
        return UsageError("record", "--seconds " + *args.value("seconds") + ": takes a time of more than 0 seconds",
                          kUsage);
    }
    const auto out = args.value("out");
    if (!out || out->empty()) return UsageError("record", "--out FILE is required", kUsage);
    const bool direct = args.has("host");
    if (direct == args.has("ddns")) return UsageError("record", "give either --host or --ddns", kUsage);
    if (args.has("ddns") != args.has("name")) return UsageError("record", "--ddns goes with --name", kUsage);
    if (direct && args.has("name")) return UsageError("record", "--name goes with --ddns", kUsage);
    std::string ddnsHost;
    std::uint16_t ddnsPort = kDefaultDdnsPort;
    if (!direct && !SplitHostPort(*args.value("ddns"), ddnsHost, ddnsPort)) {
        return UsageError("record", "--ddns takes HOST or HOST:PORT", kUsage);
    }
    std::string passwordError;
    const auto password = ReadPassword(args, &passwordError);
    if (!password) return Fail(passwordError);
    std::string outError;
    if (OutputRefused(*out, &outError)) return Fail(outError);
    // Names are resolved before the file is made: a name that resolves to nothing is told at once.
    const std::string hostName = direct ? *args.value("host") : ddnsHost;
    std::string hostAddress, resolveError;
    if (!Resolve(hostName, hostAddress, resolveError)) return Fail("cannot resolve " + hostName + ": " + resolveError);
    const std::uint16_t dvrPort = std::uint16_t(port.value_or(kDefaultDvrPort));

    signal(SIGPIPE, SIG_IGN);
    // A file-size limit is a write error of the recording, not the end of the process.
    signal(SIGXFSZ, SIG_IGN);

    PlayerEngine engine(EngineParts{nullptr, nullptr, MakeSpeakerlessAudio()});
    engine.Configure({0, 0, 640, 448}, int(formatIndex.value_or(kBuildVideoFormat)), kBuildAudioFormat,
                     kBuildChannelCount, int(kBuildAudioRate), 4);
    engine.SetMode(static_cast<int>(EngineMode::Client), 1);
    if (timeout) engine.SetTimeout(std::uint32_t(*timeout));

    // The notifications only raise flags and wake the wait below.
    std::atomic<bool> loginFailed{false}, serverClosed{false};
    ManualResetEvent wake;
    engine.GetNetClient().SetNotifyCallback([&](NetNotification n) {
        if (n == NetNotification::LoginFailure) loginFailed = true;
        if (n == NetNotification::ServerClose) serverClosed = true;
        if (n != NetNotification::Status) wake.Set();
    });

    // The file is made before connecting, so a path that cannot be created is
    // told before any login, and the first frames after the login are in it.
    if (!engine.StartLocalRecording(*out)) return Fail(engine.GetLocalRecordingError());

    const auto start = Clock::now();
    const auto end =
        seconds ? start + std::chrono::milliseconds(std::int64_t(*seconds * 1000)) : Clock::time_point::max();
    if (direct) {
        engine.ConnectDirect(hostAddress, dvrPort, *password);
    } else {
        engine.ConnectDynamic(hostAddress, ddnsPort, *args.value("name"), *password);
    }
    AttemptReport attempts(direct ? hostName + ":" + std::to_string(dvrPort)
                                  : *args.value("name") + " through " + hostName + ":" + std::to_string(ddnsPort));
    std::uint32_t attemptsTold = 0;

    bool everLoggedIn = false;
    std::string connectFailure;
    int result = kExitOk;
    std::string failure;
    for (;;) {
        if (loginFailed) {
            engine.StopAll();
            failure = engine.GetNetClient().LastError();
            result = kExitFailure;
            break;
        }
        if (serverClosed && engine.IsLoggedIn()) {
            failure = "Disconnected by server.";
            result = kExitFailure;
            break;
        }
        if (engine.GetLocalRecordingStatus().failed) {
            failure = engine.GetLocalRecordingError();
            result = kExitFailure;
            break;
        }
        if (engine.IsLoggedIn()) everLoggedIn = true;
        if (!everLoggedIn) {
            // Failed connects alternate with passes that only close the socket they left
            // open ("Already Connected"); the reason worth reporting is the connect's own.
            std::string reason = engine.GetNetClient().LastError();
            if (!reason.empty() && reason != "Already Connected") connectFailure = std::move(reason);
            const std::uint32_t failed = engine.GetNetClient().FailedConnects();
            if (failed != attemptsTold && !connectFailure.empty()) {
                attemptsTold = failed;
                attempts.Failed(failed, connectFailure);
            }
        } else {
            attempts.End();
        }
        if (Clock::now() >= end) break;

        std::int64_t waitMs = everLoggedIn ? kRecordingLookMs : kConnectingLookMs;
        if (end != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count() + 1;
            waitMs = std::min<std::int64_t>(waitMs, std::max<std::int64_t>(left, 0));
        }
        pollfd fds[2] = {{stops.Fd(), POLLIN, 0}, {wake.NativeHandle(), POLLIN, 0}};
        const int r = poll(fds, 2, int(waitMs));
        if (r > 0 && (fds[0].revents & POLLIN) && stops.Take()) break;  // interrupted: keep what was recorded
        wake.Reset();
    }
    attempts.End();
    // The window's order: stop the recording, then disconnect (which logs out).
    engine.StopLocalRecording();
    engine.StopAll();

    const PlayerEngine::LocalRecordingStatus status = engine.GetLocalRecordingStatus();
    if (!everLoggedIn && result == kExitOk) {
        // The time ran out (or the user stopped) before the DVR let us in.
        const std::string last = engine.GetNetClient().LastError();
        failure = !connectFailure.empty() ? connectFailure : !last.empty() ? last : "no connection to the DVR";
        result = kExitFailure;
    }
    if (status.failed && result == kExitOk) {
        failure = engine.GetLocalRecordingError();
        result = kExitFailure;
    }
    // A file without a whole picture is no recording.
    const bool kept = status.videoFrames > 0;
    if (!kept) {
        std::error_code ignored;
        std::filesystem::remove(*out, ignored);
        if (everLoggedIn && result == kExitOk) {
            failure = "no pictures received from the DVR";
            result = kExitFailure;
        }
    }
    if (kept) {
        std::printf("{\"path\": %s, \"video_frames\": %llu, \"audio_frames\": %llu, \"bytes\": %llu}\n",
                    JsonString(*out).c_str(), static_cast<unsigned long long>(status.videoFrames),
                    static_cast<unsigned long long>(status.audioFrames),
                    static_cast<unsigned long long>(status.bytes));
    }
    if (kept && FinishOutput() != kExitOk && result == kExitOk) result = kExitFailure;
    if (result != kExitOk) return Fail(failure);
    return result;
}

}  // namespace

KESTREL_COMMAND("record", "connect to a DVR and record its live stream", RunRecord);

}  // namespace kestrel::cli
