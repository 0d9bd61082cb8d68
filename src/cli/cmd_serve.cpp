// `kestrel serve`: a DVR simulator. Logs clients in with the password digest
// and streams one channel of a recording as a live stream at its pace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "recording/block_time.h"
#include "recording/recording_check.h"
#include "decode/format_table.h"
#include "decode/video_decoder.h"
#include "net/live_stream.h"
#include "net/wire_protocol.h"
#include "recording/stream_source.h"

namespace kestrel::cli {

namespace {

// Serves one channel of a recording over TCP from a single thread. RunServe checks the arguments
// and the recording, opens the socket and hands over to Server::Run, which waits in poll and then
// accepts, reads, streams what is due and removes dead connections. Client bytes go from Read
// through TakeMessage to Handle, which moves a connection from AwaitLogin to Streaming or Closing.
// Recording units go from ReadForward through live_ into the connection's out buffer and on to
// Flush. Dropping a connection only sets its fd to -1; Expire erases it later, because poll
// entries match conns_ by index.
constexpr const char* kUsage =
    "kestrel serve PATH [--port P] [--channel N] [--password-file F] [--bind ADDR] [--once]\n"
    "                   [--format-index N] [--disk] [--verbose]";

constexpr const char* kHelp =
    "A DVR simulator: listens on 127.0.0.1 (or --bind ADDR), logs one client in at a time and streams one\n"
    "channel of the recording as a live stream at the recording's pace, looping at its end.\n"
    "The password is read from --password-file F or KESTREL_PASSWORD (empty when neither is given).\n"
    "Ahead of the frames it tells the channel and the recording's time (a message recorders do not send),\n"
    "so a local recording of the stream holds that channel at the recording's times.\n"
    "\n"
    "  --port P            TCP port (default 8841; 0 picks a free one); prints \"listening on ADDR:PORT\"\n"
    "  --channel N         channel 1..16 to stream (default 1)\n"
    "  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --once              stream the recording once, then send a server close and exit after the client\n"
    "  --format-index N    video format index of the recording 0..6 (default: detected)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "  --verbose           print a line for every key and mouse command received\n";

using Clock = std::chrono::steady_clock;

// Counts open connections of every phase, so the streaming client takes one of the eight places.
constexpr std::size_t kMaxPending = 8;
constexpr std::size_t kOutLimit = 2 * 1024 * 1024;  // a client that falls further behind loses frames
// Bounds an unfinished message: one that announces more than this is not waited for, its
// connection is dropped.
constexpr std::size_t kInLimit = 4096;
// A client sends its login as soon as it is connected; one that has not sent
// it whole by then is idle and gives its slot up.
constexpr auto kLoginWindow = std::chrono::seconds(2);
// Applies only with --once, after the server close has been queued.
constexpr auto kLogoutWindow = std::chrono::seconds(5);
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

// Negative once t has passed, and cut to whole milliseconds, so 0.9 ms left gives 0. Run clamps
// the result before it reaches poll.
std::int64_t MsUntil(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
}

struct Connection {
    int fd = -1;
    // A connection leaves AwaitLogin once, for Streaming or Closing. Handle grants Streaming only
    // while no other connection has it, so at most one client streams at a time.
    enum class Phase { AwaitLogin, Streaming, Closing } phase = Phase::AwaitLogin;
    // When Expire may drop the connection. It is time_point::max() while streaming, until a
    // finished --once run sets a real one.
    Clock::time_point deadline;
    Clock::time_point accepted;
    std::vector<std::uint8_t> in;
    // Bytes before outSent are already sent but stay here until the whole buffer is out, so
    // out.size() counts them too.
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
};

class Server {
public:
    Server(StreamSource& source, int formatIndex, int channel, std::string password, bool once, bool verbose)
        : source_(source), formatIndex_(formatIndex), channel_(channel), once_(once), verbose_(verbose) {
        // The digest is taken from the same request a client would build for this password, from
        // byte 12 to the end. Handle compares a login at the same offset, so the two must stay in
        // step.
        const auto request = BuildLoginRequest(password);
        expectedDigest_.assign(request.begin() + 12, request.end());
        frame_.resize(kFrameBufferSize);
        live_.resize(kMaxFrameLength + 16);
        // The decoder serves only to parse frames for their picture height, which sets the pace.
        decoder_.SetFormat(formatIndex);
    }

    // Returns kExitOk on an interrupt or when a --once run is over, and a failure when poll fails
    // for a reason other than EINTR. Entry 0 is the signal descriptor, entry 1 the listener, and
    // entry i + 2 belongs to conns_[i].
    int Run(int listenFd, int signalFd) {
        for (;;) {
            std::vector<pollfd>& fds = pollFds_;  // kept, so the loop does not allocate per frame
            fds.clear();
            fds.push_back({signalFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (auto& c : conns_) {
                short events = POLLIN;
                // Asking for POLLOUT only with bytes waiting keeps poll from returning at once for
                // every idle writable socket.
                if (c.outSent < c.out.size()) events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
            }
            // An overdue frame gives a negative wait, which poll would take as "wait forever"; the
            // clamp makes it 0.
            const int r = poll(fds.data(), nfds_t(fds.size()), int(std::clamp<std::int64_t>(NextWakeMs(), 0, 1000)));
            if (r < 0 && errno != EINTR) {
                return Fail(std::string("poll: ") + std::strerror(errno));
            }
            if (r > 0 && (fds[0].revents & POLLIN)) return kExitOk;
            if (r > 0 && (fds[1].revents & POLLIN)) Accept(listenFd);
            // Accept may have added a connection that has no poll entry in this pass; the fds
            // bound leaves it for the next one. A connection Accept dropped is still in its place
            // with fd -1 and is skipped.
            for (std::size_t i = 0; r > 0 && i + 2 < fds.size() && i < conns_.size(); ++i) {
                if (conns_[i].fd < 0) continue;
                if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) Read(conns_[i]);
                if (fds[i + 2].revents & POLLOUT) Flush(conns_[i]);
            }
            // Stream comes before Expire so that a connection dropped while sending is erased in
            // the same pass, before the --once test looks for a streaming client.
            Stream();
            Expire();
            if (once_ && finished_ && !Streaming()) return kExitOk;
        }
    }

private:
    bool Streaming() const {
        return std::any_of(conns_.begin(), conns_.end(),
                           [](const Connection& c) { return c.phase == Connection::Phase::Streaming; });
    }

    // The pointer is into conns_, so it holds only until Accept adds to the vector or Expire
    // erases from it.
    Connection* StreamingConnection() {
        for (auto& c : conns_) {
            if (c.phase == Connection::Phase::Streaming) return &c;
        }
        return nullptr;
    }

    // Milliseconds to the nearest event: the next frame, if someone is streaming, or a
    // connection's deadline, and at most 1000. With a frame due in 40 ms and a login deadline in
    // 1500 ms it gives 40.
    std::int64_t NextWakeMs() const {
        std::int64_t wait = 1000;
        if (Streaming() && !finished_) wait = std::min(wait, MsUntil(nextFrame_));
        for (const auto& c : conns_) wait = std::min(wait, MsUntil(c.deadline));
        return wait;
    }

    void Accept(int listenFd) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // A full table gives up a connection that is done or still has not logged
        // in (the oldest first), so idle peers cannot lock real clients out.
        const auto open = std::count_if(conns_.begin(), conns_.end(), [](const Connection& c) { return c.fd >= 0; });
        if (std::size_t(open) >= kMaxPending && !DropOneIdle()) {
            close(fd);
            return;
        }
        const int on = 1;
        // Without this the kernel may hold back small messages to join them, which would disturb
        // the pace of the stream.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connection c;
        c.fd = fd;
        c.accepted = Clock::now();
        c.deadline = c.accepted + kLoginWindow;
        conns_.push_back(std::move(c));
    }

    // Closes one connection that is not streaming: one being closed, else the
    // oldest still waiting for its login. It stays in the table (the poll
    // entries follow its order) until Expire removes it.
    bool DropOneIdle() {
        // The lower rank goes first: a closing connection is chosen before any that awaits its
        // login, and accepted decides between equals.
        auto rank = [](const Connection& c) { return c.phase == Connection::Phase::Closing ? 0 : 1; };
        Connection* victim = nullptr;
        for (auto& c : conns_) {
            if (c.fd < 0 || c.phase == Connection::Phase::Streaming) continue;
            if (!victim || rank(c) < rank(*victim) || (rank(c) == rank(*victim) && c.accepted < victim->accepted)) {
                victim = &c;
            }
        }
        if (!victim) return false;
        Drop(*victim);
        return true;
    }

    // Tries to send at once, so c may be dropped on return. Callers that go on using the
    // connection must allow for fd being -1.
    void Queue(Connection& c, const std::uint8_t* bytes, std::size_t n) {
        c.out.insert(c.out.end(), bytes, bytes + n);
        Flush(c);
    }

    // Sends until the buffer is empty or the socket takes no more; in the latter case Run asks for
    // POLLOUT and calls again. An error other than "try again" drops the connection.
    void Flush(Connection& c) {
        while (c.fd >= 0 && c.outSent < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which drops just
            // this client.
            const ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
            if (n > 0) {
                c.outSent += std::size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            Drop(c);
            return;
        }
        if (c.outSent == c.out.size()) {
            c.out.clear();
            c.outSent = 0;
        }
    }

    // May be called twice: the fd is -1 after the first call, so a descriptor number that has been
    // reused is not closed by mistake.
    void Drop(Connection& c) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }

    // Ends the sending side but leaves the socket open for the linger time, so the client can read
    // the refusal. Whatever it still sends is read and discarded, and its own close or the
    // deadline then drops it.
    void CloseAfterFlush(Connection& c) {
        c.phase = Connection::Phase::Closing;
        c.deadline = Clock::now() + kCloseLinger;
        shutdown(c.fd, SHUT_WR);
    }

    // Takes at most 4096 bytes per call; poll reports what remains on the next pass, so one busy
    // client does not hold up the others. One read may hold several messages, hence the loop over
    // TakeMessage.
    void Read(Connection& c) {
        std::uint8_t buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (c.phase == Connection::Phase::Streaming) std::fprintf(stderr, "client left\n");
            Drop(c);
            return;
        }
        if (n < 0 || c.phase == Connection::Phase::Closing) return;
        c.in.insert(c.in.end(), buffer, buffer + n);
        while (c.fd >= 0 && c.phase != Connection::Phase::Closing && TakeMessage(c)) {
        }
        if (c.in.size() > kInLimit) Drop(c);
    }

    // One whole control message from the client's bytes; false when more bytes are needed.
    bool TakeMessage(Connection& c) {
        static const std::uint8_t marker[4] = {0x00, 0x00, 0x01, kControlCode};
        auto at = std::search(c.in.begin(), c.in.end(), marker, marker + 4);
        c.in.erase(c.in.begin(), at);  // bytes before a message are not ours to read
        if (c.in.size() < kControlHeaderSize) return false;
        // The four bytes at offset 4 give the length of the whole message, header included; those
        // at offset 8 give its code.
        const std::size_t length = ReadHex4(c.in.data() + 4);
        if (length < kControlHeaderSize) {
            // A length shorter than the header cannot be right. Removing just the marker lets the
            // search go on to the next one, and guarantees progress since the caller loops on
            // true.
            c.in.erase(c.in.begin(), c.in.begin() + 4);
            return true;
        }
        if (c.in.size() < length) return length <= kInLimit ? false : (Drop(c), false);
        const std::uint16_t code = ReadHex4(c.in.data() + 8);
        // The message is copied out and removed before Handle runs, so Handle works on stable
        // bytes and the buffer already starts at what follows.
        std::vector<std::uint8_t> message(c.in.begin(), c.in.begin() + long(length));
        c.in.erase(c.in.begin(), c.in.begin() + long(length));
        Handle(c, code, message);
        return true;
    }

    // A field beyond the end of a short message reads as 0, so the command handlers need no size
    // checks of their own.
    static std::uint16_t Param(const std::vector<std::uint8_t>& m, std::size_t offset) {
        return offset + 4 <= m.size() ? ReadHex4(m.data() + offset) : 0;
    }

    void Handle(Connection& c, std::uint16_t code, const std::vector<std::uint8_t>& m) {
        if (c.phase == Connection::Phase::AwaitLogin) {
            // Anything but a full-size login request as the first message ends the connection
            // without a reply.
            if (code != kLoginRequestCode || m.size() < kLoginRequestSize) {
                Drop(c);
                return;
            }
            bool match = true;
            for (std::size_t i = 0; i < expectedDigest_.size(); ++i) {
                // Only the received byte is upper-cased, so digest letters are accepted in either
                // case.
                match = match && std::toupper(m[12 + i]) == expectedDigest_[i];
            }
            std::vector<std::uint8_t> reply;
            bool accepted = false;
            // Tested before the password result, so while a client streams, another one is told
            // there are too many clients whether or not its password is right.
            if (Streaming()) {
                reply = BuildLoginReply(kLoginRefused, kReasonTooManyClients);
                std::fprintf(stderr, "client refused: another client is logged in\n");
            } else if (!match) {
                reply = BuildLoginReply(kLoginRefused, kReasonBadPassword);
                std::fprintf(stderr, "client refused: wrong password\n");
            } else {
                reply = BuildLoginReply(kLoginAccepted, 0);
                accepted = true;
                std::fprintf(stderr, "client logged in\n");
            }
            Queue(c, reply.data(), reply.size());
            if (accepted) {
                c.phase = Connection::Phase::Streaming;
                c.deadline = Clock::time_point::max();
                // A pause, so the stream does not share the client's read of the login answer.
                nextFrame_ = Clock::now() + std::chrono::milliseconds(250);
                statusPending_ = true;
                stampSent_ = false;  // each client learns the channel and the time afresh
            } else {
                CloseAfterFlush(c);
            }
            return;
        }
        switch (code) {
            // After a logout the connection is dropped at once and the slot is free for the next
            // login. With --once the server goes on waiting unless the recording has already
            // ended.
            case kLogoutRequestCode:
                std::fprintf(stderr, "client logged out\n");
                Drop(c);
                break;
            case kKeyCommandCode:
                if (verbose_) std::fprintf(stderr, "key 0x%02X\n", Param(m, 12) & 0xFF);
                break;
            case kMouseCommandCode:
                if (verbose_) {
                    std::fprintf(stderr, "mouse button %u size %ux%u at %u,%u\n", Param(m, 12), Param(m, 16),
                                 Param(m, 20), Param(m, 24), Param(m, 28));
                }
                break;
            default:
                break;
        }
    }

    // Enforces the deadlines, then erases every dropped connection. This is the only place conns_
    // shrinks, so no reference or index into it may be kept across a call.
    void Expire() {
        const auto now = Clock::now();
        for (auto& c : conns_) {
            const bool expires = c.phase != Connection::Phase::Streaming || finished_;
            if (c.fd >= 0 && expires && now >= c.deadline) Drop(c);
        }
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Connection& c) { return c.fd < 0; }),
                     conns_.end());
    }

    // The frame interval of the playback pace: by picture height and format index.
    int FrameIntervalUs(unsigned length) {
        // A frame that cannot be parsed is paced as a picture of height 224.
        int height = 224;
        if (decoder_.ParseFrame(frame_.data(), length) != 0) height = decoder_.GetHeight();
        return FrameIntervalFor(formatIndex_, height);
    }

    // The live frame layout has no room for the channel or the time: a frame
    // stamp goes ahead of the frame whenever either changes (once a second,
    // as the recording's block times go), so the client can record both.
    void QueueStamp(Connection& c) {
        FrameStamp stamp;
        stamp.channel = channel_;
        stamp.hasTime = source_.QueryTime(stamp.time) && IsTimestampDate(stamp.time);
        const DateTime& t = stamp.time;
        const DateTime& l = lastStamp_.time;
        // Times are compared only when the new stamp has one; two stamps without a time count as
        // the same. stampSent_ is false after a login, which forces the first stamp out whatever
        // lastStamp_ holds.
        const bool same = stampSent_ && stamp.hasTime == lastStamp_.hasTime &&
                          (!stamp.hasTime || (t.year == l.year && t.month == l.month && t.day == l.day &&
                                              t.hour == l.hour && t.minute == l.minute && t.second == l.second));
        if (same) return;
        const auto message = BuildFrameStamp(stamp);
        Queue(c, message.data(), message.size());
        lastStamp_ = stamp;
        stampSent_ = true;
    }

    // Sends what is due: units up to and including the next video frame of any channel.
    void Stream() {
        Connection* c = StreamingConnection();
        if (!c || finished_) return;
        // Goes out on the first pass after the login, ahead of the pause before the first frame.
        // Its last value is the channel counted from 1, so channel_ 0 is sent as 1.
        if (statusPending_) {
            statusPending_ = false;
            const auto status = BuildControlMessage(kStatusFiveCode, {0, 0, 0, 0, std::uint16_t(channel_ + 1)});
            Queue(*c, status.data(), status.size());
        }
        int units = 0;
        // Audio and skipped units leave nextFrame_ alone, so the loop runs on to the next video
        // frame. The cap of 64 units returns control to poll, so signals and other clients are
        // served through long stretches without video; the frame is still due, so the next wait is
        // 0.
        while (c->fd >= 0 && Clock::now() >= nextFrame_ && units++ < 64) {
            const std::uint32_t n = source_.ReadForward(frame_.data());
            if (n == 0) {
                // A damaged block costs one empty read and moves on; a read that does not move is the end.
                const std::uint64_t position = source_.GetPosition();
                if (position + kBlockSize <= source_.GetSize() && position != lastEmptyRead_) {
                    lastEmptyRead_ = position;
                    continue;
                }
                // Forgetting the position lets the same damaged block be stepped over again on the
                // next lap.
                lastEmptyRead_ = ~std::uint64_t(0);
                if (once_) {
                    const auto bye = BuildControlMessage(kServerCloseCode, {});
                    Queue(*c, bye.data(), bye.size());
                    // The connection stays in the Streaming phase, and Run exits once it is gone:
                    // by logout, by its own close or at the deadline set below.
                    finished_ = true;
                    c->deadline = Clock::now() + kLogoutWindow;  // time for the client to log out
                    return;
                }
                source_.SetPosition(0);
                // Laps that yield no unit are counted: the first two start over at once, the third
                // waits. Any unit read sets the count back to 0.
                if (++emptyLaps_ > 2) {
                    // Nothing readable at all: look again in a second.
                    emptyLaps_ = 0;
                    nextFrame_ = Clock::now() + std::chrono::seconds(1);
                    return;
                }
                continue;
            }
            emptyLaps_ = 0;
            if (source_.IsAudio()) {
                // Calendar audio blocks have no channel; timestamp audio frames carry theirs.
                if (formatIndex_ != 0 && source_.Channel() != channel_) continue;
                const std::size_t m = MakeLiveAudioFrame(frame_.data(), n, live_.data(), live_.size());
                // For a client too far behind, the unit is left out whole; a message is never
                // queued in part.
                if (m > 0 && c->out.size() + m <= kOutLimit) Queue(*c, live_.data(), m);
                continue;
            }
            const int pacing = source_.Pacing();
            const int interval = FrameIntervalUs(n);
            // Video frames of every channel advance the sequence by the same number of intervals
            // as the clock below. With a pacing of 3 it grows by 4, and at 40000 us an interval
            // the next frame is due 160 ms later. The 16-bit cast wraps it from 65535 to 0.
            sequence_ = std::uint16_t(sequence_ + pacing + 1);
            if (source_.Channel() == channel_) {
                const std::size_t m =
                    MakeLiveVideoFrame(frame_.data(), n, formatIndex_, sequence_, live_.data(), live_.size());
                // Room for a stamp is reserved along with the frame, so the stamp is queued only
                // when the frame it describes can follow it.
                if (m > 0 && c->out.size() + m + kFrameStampSize <= kOutLimit) {
                    QueueStamp(*c);
                    Queue(*c, live_.data(), m);
                }
            }
            // Added to the previous due time and not to the present, so small delays in waking do
            // not add up.
            nextFrame_ += std::chrono::microseconds(std::int64_t(pacing + 1) * interval);
            // After a stall, go on from now instead of racing to catch up.
            if (Clock::now() - nextFrame_ > std::chrono::seconds(1)) nextFrame_ = Clock::now();
        }
        // Expire may erase the connection c points to, so c must not be used after this.
        if (c->fd < 0) Expire();
    }

    // Held by reference: the source must outlive the server. ChannelProblem has left it at
    // position 0.
    StreamSource& source_;
    int formatIndex_;
    int channel_;
    bool once_;
    bool verbose_;
    std::vector<std::uint8_t> expectedDigest_;
    std::vector<std::uint8_t> frame_;
    // Holds one converted unit at a time; Queue copies it out before the next conversion
    // overwrites it.
    std::vector<std::uint8_t> live_;
    VideoDecoder decoder_;
    std::vector<Connection> conns_;
    std::vector<pollfd> pollFds_;
    Clock::time_point nextFrame_ = Clock::now();
    std::uint16_t sequence_ = 0;
    bool statusPending_ = false;
    FrameStamp lastStamp_;
    bool stampSent_ = false;
    // Set only with --once at the end of the recording and never cleared; it stops Stream and lets
    // streaming connections expire.
    bool finished_ = false;
    int emptyLaps_ = 0;
    // All ones stands for "none", since 0 is a real position in the recording.
    std::uint64_t lastEmptyRead_ = ~std::uint64_t(0);
};

// A stream of a channel without frames would be an empty stream: said before listening,
// with the channels the recording has.
std::optional<std::string> ChannelProblem(StreamSource& source, const std::string& path, int channel) {
    std::vector<std::uint8_t> unit(kFrameBufferSize);
    std::uint32_t seen = 0;
    for (;;) {
        const std::uint64_t before = source.GetPosition();
        const std::uint32_t n = source.ReadForward(unit.data());
        if (n == 0) {
            if (source.GetPosition() != before) continue;
            // Rounds down to the block start and adds one block, which needs kBlockSize to be a
            // power of two. With blocks of 0x1000 bytes, for example, 0x1234 would lead to 0x2000.
            const std::uint64_t next = (before & ~std::uint64_t(kBlockSize - 1)) + kBlockSize;
            if (next >= source.GetSize()) break;
            source.SetPosition(next);  // a block that cannot be read
            continue;
        }
        // The range check also protects the shift below from a negative or too large channel.
        if (source.IsAudio() || source.Channel() < 0 || source.Channel() >= kMaxChannels) continue;
        if (source.Channel() == channel) {
            source.SetPosition(0);
            return std::nullopt;
        }
        seen |= 1u << source.Channel();
    }
    source.SetPosition(0);
    std::string has;
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        // Bit 0 is CH1: a seen value of 5 (bits 0 and 2) gives "CH1, CH3".
        if ((seen >> ch) & 1u) has += (has.empty() ? "CH" : ", CH") + std::to_string(ch + 1);
    }
    return path + ": no frames of CH" + std::to_string(channel + 1) + " to stream; " +
           (has.empty() ? std::string("the recording has no video frames") : "the recording has " + has);
}

int RunServe(const std::vector<std::string>& argv) {
    Args args(argv, {"port", "channel", "password-file", "bind", "format-index"}, {"once", "disk", "verbose"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (!args.ok()) return UsageError("serve", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("serve", "give exactly one recording", kUsage);
    const auto port = args.integer("port", 0, 65535);
    const auto channel = args.integer("channel", 1, kMaxChannels);
    const auto formatIndex = args.integer("format-index", 0, 6);
    // Checked a second time because the integer options above are parsed only after the first
    // check.
    if (!args.ok()) return UsageError("serve", args.error(), kUsage);
    const std::string bindAddress = args.value("bind").value_or("127.0.0.1");
    in_addr address{};
    if (inet_pton(AF_INET, bindAddress.c_str(), &address) != 1) {
        return UsageError("serve", "--bind takes a dotted IPv4 address", kUsage);
    }
    std::string passwordError;
    const auto password = ReadPassword(args, &passwordError);
    if (!password) return Fail(passwordError);

    const std::string path = args.positional()[0];
    bool blockDevice = false;
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, disk)) return Fail(*problem);
    const int format = ChooseFormatIndex("serve", path, disk, formatIndex).index;
    StreamSource source;
    // Cleared so that an error left by an earlier call is not reported as the reason Open failed.
    errno = 0;
    if (!source.Open(path, disk)) return Fail(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    source.SetFormatIndex(format);
    // The option counts channels from 1, the code from 0, so the default of 1 becomes 0.
    if (auto problem = ChannelProblem(source, path, int(channel.value_or(1)) - 1)) return Fail(*problem);

    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    // Lets the server restart on the same port while connections of the last run are still in
    // TIME_WAIT.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(std::uint16_t(port.value_or(kDefaultDvrPort)));
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listenFd, 8) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        close(listenFd);
        return Fail("cannot listen on " + bindAddress + ": " + std::strerror(error));
    }
    socklen_t size = sizeof local;
    // With port 0 the system picks the port at bind; reading the address back gives the number to
    // print.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &size);

    // Interrupts arrive as readable data, so the loop ends cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals must be blocked for signalfd to receive them; otherwise their default action
    // would end the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    std::printf("listening on %s:%u\n", bindAddress.c_str(), unsigned(ntohs(local.sin_port)));
    if (FinishOutput() != kExitOk) {
        close(listenFd);
        return kExitFailure;
    }

    Server server(source, format, int(channel.value_or(1)) - 1, *password,
                  args.has("once"), args.has("verbose"));
    const int status = server.Run(listenFd, signalFd);
    close(listenFd);
    if (signalFd >= 0) close(signalFd);
    return status;
}

}  // namespace

KESTREL_COMMAND("serve", "a DVR simulator streaming one channel of a recording", RunServe);

}  // namespace kestrel::cli
