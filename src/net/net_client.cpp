#include "net/net_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sync/clock.h"
#include "net/wire_protocol.h"

namespace kestrel {

namespace {

std::atomic<int> gMouseRemoteMode{1};

constexpr int kConnectWaitMs = 100;
constexpr int kReplyWaitMs = 5000;
constexpr int kMouseIntervalMs = 250;

std::uint32_t Now() { return MillisecondClock::Now(); }

// Milliseconds since start, wrap-safe.
std::uint32_t Since(std::uint32_t start) { return Now() - start; }

bool SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

void CloseSocket(int& fd, int how) {
    if (fd < 0) return;
    shutdown(fd, how);
    close(fd);
    fd = -1;
}

}  // namespace

int MouseRemoteMode() { return gMouseRemoteMode.load(std::memory_order_relaxed); }
void SetMouseRemoteMode(int mode) { gMouseRemoteMode.store(mode, std::memory_order_relaxed); }

NetClient::NetClient()
    : videoQueue_("Default"),
      audioQueue_("Default"),
      parser_(&videoQueue_, &audioQueue_),
      readBuffer_(kVideoQueueBufferSize),
      nextMouseTime_(Now()) {
    videoQueue_.Allocate(kVideoQueueBufferSize, kVideoQueueBuffers);
    audioQueue_.Allocate(kAudioQueueBufferSize, kAudioQueueBuffers);
    parser_.SetEventHandler([this](StreamEvent e) {
        Notify(e == StreamEvent::ServerClose ? NetNotification::ServerClose : NetNotification::Status);
    });
}

NetClient::~NetClient() { Stop(); }

void NetClient::SetNotifyCallback(std::function<void(NetNotification)> callback) {
    std::lock_guard lock(notifyLock_);
    notify_ = std::move(callback);
}

void NetClient::Notify(NetNotification n) {
    std::lock_guard lock(notifyLock_);
    if (notify_) notify_(n);
}

int NetClient::SetDirectTarget(const std::string& address, std::uint16_t port, const std::string& password) {
    std::lock_guard lock(targetLock_);
    useDdns_ = false;
    dvrAddress_ = address;
    dvrPort_ = port;
    password_ = password;
    return 1;
}

int NetClient::SetDdnsTarget(const std::string& serverAddress, std::uint16_t serverPort, const std::string& dvrName,
                             const std::string& password) {
    std::lock_guard lock(targetLock_);
    useDdns_ = true;
    ddnsAddress_ = serverAddress;
    ddnsPort_ = serverPort;
    dvrName_ = dvrName;
    password_ = password;
    return 1;
}

std::string NetClient::LastError() const {
    std::lock_guard lock(targetLock_);
    return lastError_;
}

std::string NetClient::DvrAddress() const {
    std::lock_guard lock(targetLock_);
    return dvrAddress_;
}

std::uint16_t NetClient::DvrPort() const {
    std::lock_guard lock(targetLock_);
    return dvrPort_;
}

void NetClient::SetLastError(const std::string& text) {
    std::lock_guard lock(targetLock_);
    lastError_ = text;
}

void NetClient::SetSystemError(int error) { SetLastError(std::strerror(error)); }

bool NetClient::Start() {
    {
        std::lock_guard lock(targetLock_);
        lastError_.clear();
    }
    return StartThread(ThreadPriority::AboveNormal) == 1;
}

void NetClient::Stop() { StopThread(); }

std::string NetClient::ResolveAddress(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        address.s_addr = 0;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (!text.empty() && getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 && found) {
            address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        }
        if (found) freeaddrinfo(found);
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return dotted;
}

NetClient::WaitResult NetClient::WaitSocket(int fd, short events, int timeoutMs, short* revents) {
    // The stop event is waited on together with the socket, so a stop ends any wait at once.
    pollfd fds[2] = {{stopEvent.NativeHandle(), POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    int r;
    do {
        r = poll(fds, count, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return WaitResult::Failed;
    if (stopEvent.IsSet()) return WaitResult::Stopped;
    if (r == 0 || count == 1 || fds[1].revents == 0) return WaitResult::Nothing;
    if (revents) *revents = fds[1].revents;
    return WaitResult::Ready;
}

bool NetClient::SleepUnlessStopped(std::uint32_t ms) { return !stopEvent.Wait(int(ms)); }

void NetClient::CloseDvrSocket() {
    CloseSocket(dvrSocket_, SHUT_RDWR);
    // What was meant for this connection does not go to the next one.
    outgoingLength_ = outgoingDone_ = 0;
    DropQueuedKeys();
}

void NetClient::CloseDdnsSocket() { CloseSocket(ddnsSocket_, SHUT_RDWR); }

bool NetClient::SendOnDvr(const std::uint8_t* bytes, std::size_t length, int* error) {
    if (dvrSocket_ < 0) {
        if (error) *error = ENOTCONN;
        return false;
    }
    // One send call per message, as the DVR expects whole messages.
    const ssize_t n = send(dvrSocket_, bytes, length, MSG_NOSIGNAL);
    if (n == ssize_t(length)) return true;
    if (error) *error = n < 0 ? errno : EIO;
    return false;
}

bool NetClient::SendKey(unsigned code) {
    if (!loggedIn_.load()) return false;
    std::lock_guard lock(keyLock_);
    if (keyCount_ == keys_.size()) return false;
    keys_[(keyHead_ + keyCount_) % keys_.size()] = std::uint8_t(code & 0xFF);
    ++keyCount_;
    keyEvent_.Set();
    return true;
}

void NetClient::DropQueuedKeys() {
    std::lock_guard lock(keyLock_);
    keyHead_ = keyCount_ = 0;
    keyEvent_.Reset();
}

NetClient::SendResult NetClient::FlushOutgoing() {
    while (OutgoingPending()) {
        const ssize_t n = send(dvrSocket_, outgoing_.data() + outgoingDone_, outgoingLength_ - outgoingDone_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::Pending;
        if (n <= 0) {
            outgoingLength_ = outgoingDone_ = 0;
            return SendResult::Failed;
        }
        outgoingDone_ += std::size_t(n);
    }
    outgoingLength_ = outgoingDone_ = 0;
    return SendResult::Sent;
}

NetClient::SendResult NetClient::SendMessage(const std::uint8_t* bytes, std::size_t length) {
    if (dvrSocket_ < 0 || OutgoingPending() || length > outgoing_.size()) return SendResult::Failed;
    std::memcpy(outgoing_.data(), bytes, length);
    outgoingLength_ = length;
    outgoingDone_ = 0;
    return FlushOutgoing();
}

bool NetClient::SendQueuedKeys() {
    while (!OutgoingPending()) {
        std::uint8_t code;
        {
            std::lock_guard lock(keyLock_);
            if (keyCount_ == 0) {
                keyEvent_.Reset();
                return true;
            }
            code = keys_[keyHead_];
            keyHead_ = (keyHead_ + 1) % keys_.size();
            --keyCount_;
        }
        const auto message = BuildKeyCommand(code);
        if (SendMessage(message.data(), message.size()) == SendResult::Failed) return false;
    }
    return true;
}

// The connect procedure shared by both servers.
bool NetClient::ConnectSocket(int& socketField, const std::string& address, std::uint16_t port, bool isDdns) {
    auto closeField = [&] {
        if (isDdns) CloseDdnsSocket();
        else CloseDvrSocket();
    };
    if (socketField >= 0) {
        SetLastError("Already Connected");
        CloseSocket(socketField, SHUT_RD);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetSystemError(errno);
        return false;
    }
    socketField = fd;

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Dotted text only; anything else is the all-ones address.
    target.sin_addr.s_addr = inet_addr(address.c_str());

    if (!SetBlocking(fd, false)) {
        SetSystemError(errno);
        return false;
    }
    const std::uint32_t start = Now();
    // 0.0.0.0 (an unresolvable name) would reach this very host on Linux; it is no DVR.
    if (target.sin_addr.s_addr == htonl(INADDR_ANY)) {
        SetSystemError(EADDRNOTAVAIL);
        return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
        // The socket stays open: the next attempt reports "Already Connected" and closes it.
        SetSystemError(errno);
        return false;
    }
    if (isDdns) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        const linger lingerOption{1, 1};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    }
    for (;;) {
        if (stopEvent.IsSet()) {
            closeField();
            if (isDdns) ddnsResolved_ = false;
            else loggedIn_ = false;
            return false;
        }
        const WaitResult w = WaitSocket(fd, POLLIN | POLLOUT, kConnectWaitMs);
        if (w == WaitResult::Stopped) continue;
        if (w == WaitResult::Nothing) {
            if (Since(start) <= timeoutMs_.load()) continue;
            // The DDNS attempt fails quietly; the DVR step goes on to a login that will fail at its send.
            return !isDdns;
        }
        if (w == WaitResult::Failed) return false;
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            SetSystemError(errno);
            return false;
        }
        if (pending != 0) {
            // Refused or unreachable: a failed connect, retried by the loop.
            SetSystemError(pending);
            return false;
        }
        SetBlocking(fd, true);
        if (!isDdns) {
            // The login request is the one blocking send; it must not hang for ever.
            const std::uint32_t ms = std::max<std::uint32_t>(timeoutMs_.load(), 100);
            const timeval limit{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        return true;
    }
}

bool NetClient::ConnectDdns() {
    std::string address;
    std::uint16_t port;
    {
        std::lock_guard lock(targetLock_);
        address = ddnsAddress_;
        port = ddnsPort_;
    }
    return ConnectSocket(ddnsSocket_, address, port, true);
}

bool NetClient::ConnectDvr() {
    std::string address;
    std::uint16_t port;
    {
        std::lock_guard lock(targetLock_);
        address = dvrAddress_;
        port = dvrPort_;
    }
    return ConnectSocket(dvrSocket_, address, port, false);
}

bool NetClient::QueryDdns() {
    std::string name;
    {
        std::lock_guard lock(targetLock_);
        name = dvrName_;
    }
    const auto query = BuildDdnsQuery(name);
    const ssize_t sent = send(ddnsSocket_, query.data(), query.size(), MSG_NOSIGNAL);
    if (sent != ssize_t(query.size())) {
        SetSystemError(sent < 0 ? errno : EIO);
        CloseDdnsSocket();
        return false;
    }
    const std::uint32_t start = Now();
    std::size_t held = 0;  // reply bytes collected in readBuffer_
    for (;;) {
        auto fail = [this] {
            CloseDdnsSocket();
            ddnsResolved_ = false;
            return false;
        };
        if (stopEvent.IsSet()) return fail();
        const std::uint32_t elapsed = Since(start);
        const std::uint32_t timeout = timeoutMs_.load();
        const int wait = int(std::min<std::uint32_t>(kReplyWaitMs, elapsed < timeout ? timeout - elapsed + 1 : 1));
        short revents = 0;
        const WaitResult w = WaitSocket(ddnsSocket_, POLLIN, wait, &revents);
        if (w == WaitResult::Stopped) continue;
        if (w == WaitResult::Failed) return fail();
        if (w == WaitResult::Nothing) {
            if (Since(start) > timeout) {
                // Part of a reply is a broken answer, not silence.
                SetLastError(held > 0 ? "DDNS LOGIN ERROR" : "No response from server.");
                return fail();
            }
            continue;
        }
        // The reply may come in pieces: collect it until it is whole, the deadline or a close.
        const ssize_t n = recv(ddnsSocket_, readBuffer_.data() + held, kReplyChunkSize - held, 0);
        if (n > 0) held += std::size_t(n);
        const std::size_t length = DdnsReplyLength(readBuffer_.data(), held);
        if (length == 0 && n > 0) continue;
        const DdnsReply reply = ParseDdnsReply(readBuffer_.data(), length);
        if (!reply.ok) {
            SetLastError("DDNS LOGIN ERROR");
            return fail();
        }
        ddnsResolved_ = true;
        {
            std::lock_guard lock(targetLock_);
            dvrAddress_ = reply.address;
            dvrPort_ = reply.port;
        }
        CloseDdnsSocket();
        return true;
    }
}

bool NetClient::Login() {
    std::string password;
    {
        std::lock_guard lock(targetLock_);
        password = password_;
    }
    const auto request = BuildLoginRequest(password);
    int error = 0;
    if (!SendOnDvr(request.data(), request.size(), &error)) {
        SetSystemError(error);
        CloseDvrSocket();
        return false;
    }
    auto fail = [this] {
        CloseDvrSocket();
        loggedIn_ = false;
        return false;
    };
    // One deadline for the whole login: answers that ask to wait do not renew it.
    const std::uint32_t start = Now();
    std::size_t held = 0;  // reply bytes collected in readBuffer_, always less than one reply
    for (;;) {
        if (stopEvent.IsSet()) return fail();
        const std::uint32_t elapsed = Since(start);
        const std::uint32_t timeout = timeoutMs_.load();
        const int wait = int(std::min<std::uint32_t>(kReplyWaitMs, elapsed < timeout ? timeout - elapsed + 1 : 1));
        const WaitResult w = WaitSocket(dvrSocket_, POLLIN, wait);
        if (w == WaitResult::Stopped) continue;
        if (w == WaitResult::Failed) return fail();
        if (w == WaitResult::Nothing) {
            if (Since(start) > timeout) {
                // Part of a reply is a broken answer, not silence.
                SetLastError(held > 0 ? "LOGIN ERROR" : "No response from server.");
                return fail();
            }
            continue;
        }
        // The reply may come in pieces: collect it until it is whole, the deadline or a close.
        const ssize_t n = recv(dvrSocket_, readBuffer_.data() + held, kReplyChunkSize - held, 0);
        if (n <= 0) {
            SetLastError("LOGIN ERROR");
            return fail();
        }
        held += std::size_t(n);
        // Several replies may come in one read (waits, then the answer): each is taken in turn.
        for (std::size_t length; (length = LoginReplyLength(readBuffer_.data(), held)) != 0;) {
            const LoginReply reply = ParseLoginReply(readBuffer_.data(), length);
            switch (reply.kind) {
                case LoginReplyKind::Wait:
                    held -= length;
                    std::memmove(readBuffer_.data(), readBuffer_.data() + length, held);
                    continue;
                case LoginReplyKind::Accepted:
                    // A DVR may start streaming at once: what follows the reply in the
                    // same read is the start of the stream, not to be lost.
                    loggedIn_ = true;
                    // Another DVR, or the same one started afresh: its frames are not
                    // described by what the last connection's stamps said.
                    parser_.ForgetFrameStamp();
                    if (held > length) parser_.Feed(readBuffer_.data() + length, held - length);
                    return true;
                case LoginReplyKind::Refused:
                    SetLastError(LoginRefusalText(reply.reason));
                    return fail();
                case LoginReplyKind::Error:
                    SetLastError("LOGIN ERROR");
                    return fail();
            }
        }
    }
}

int NetClient::MouseDelay() const {
    if (!mouseSource_ || !mouseSource_->pending.load(std::memory_order_acquire)) return -1;
    const std::int32_t left = std::int32_t(nextMouseTime_ - Now());
    return left > 0 ? int(left) : 0;
}

bool NetClient::ServiceMouse() {
    // A message still going out keeps the mouse waiting; its event stays pending.
    if (!loggedIn_.load() || OutgoingPending() || MouseDelay() != 0) return true;
    MouseEvent event;
    if (!mouseSource_->Take(event)) return true;
    bool ok = true;
    const int mode = MouseRemoteMode();
    if (mode != 0) {
        const unsigned button = unsigned(event.button) + (mode == 2 ? 256u : 0u);
        const auto message = BuildMouseCommand(button, unsigned(event.width), unsigned(event.height),
                                               unsigned(event.x), unsigned(event.y));
        ok = SendMessage(message.data(), message.size()) != SendResult::Failed;
    }
    nextMouseTime_ = Now() + kMouseIntervalMs;
    return ok;
}

NetClient::StepResult NetClient::ConnectAndAsk(int connecting, bool (NetClient::*connect)(), int asking,
                                               bool (NetClient::*ask)(), int answered) {
    connectionStatus_ = connecting;
    if (!(this->*connect)()) {
        connectionStatus_ = kNetIdle;
        if (LastError() != "Already Connected") failedConnects_.fetch_add(1);
        SleepUnlessStopped(kFailedConnectPauseMs);
        return StepResult::Retry;
    }
    connectionStatus_ = asking;
    if (!(this->*ask)()) {
        connectionStatus_ = kNetIdle;
        // A step cut short by the user's own stop is no login failure.
        if (!stopEvent.IsSet()) Notify(NetNotification::LoginFailure);
        return StepResult::Failed;
    }
    connectionStatus_ = answered;
    lastDataTime_ = Now();
    return StepResult::Done;
}

void NetClient::Run() {
    // The stop event was reset when the thread was started; resetting it here
    // could lose a Stop that came before the thread got going.
    lastDataTime_ = Now();
    bool peerClosed = false;
    bool useDdns;
    {
        std::lock_guard lock(targetLock_);
        useDdns = useDdns_;
    }
    while (IsRunning()) {
        if (stopEvent.IsSet()) {
            // The logout goes out only behind whole messages, and only when the socket takes it now.
            if (loggedIn_.load() && dvrSocket_ >= 0 && FlushOutgoing() == SendResult::Sent) {
                const auto logout = BuildLogoutRequest();
                SendMessage(logout.data(), logout.size());
            }
            break;
        }
        if (useDdns && !ddnsResolved_) {
            const StepResult r = ConnectAndAsk(kNetConnectingDdns, &NetClient::ConnectDdns, kNetQueryingDdns,
                                               &NetClient::QueryDdns, kNetDdnsAnswered);
            if (r == StepResult::Retry) continue;
            if (r == StepResult::Failed) break;
        }
        if (!loggedIn_.load()) {
            const StepResult r = ConnectAndAsk(kNetConnectingDvr, &NetClient::ConnectDvr, kNetLoggingIn,
                                               &NetClient::Login, kNetLoggedIn);
            if (r == StepResult::Retry) continue;
            if (r == StepResult::Failed) break;
            peerClosed = false;
        }

        // Everything sent on the stream goes out from here, so the user-interface
        // thread never waits for a DVR that has stopped reading.
        if (!peerClosed) {
            const bool sent = (!OutgoingPending() || FlushOutgoing() != SendResult::Failed) && SendQueuedKeys() &&
                              ServiceMouse();
            // A connection that can take nothing any more is left to the silence rule.
            if (!sent) {
                peerClosed = true;
                outgoingLength_ = outgoingDone_ = 0;
                DropQueuedKeys();
            }
        } else {
            // Keys and mouse events find no connection to go to.
            DropQueuedKeys();
            if (mouseSource_) {
                MouseEvent ignored;
                mouseSource_->Take(ignored);
            }
        }

        const std::uint32_t timeout = timeoutMs_.load();
        const std::uint32_t silent = Since(lastDataTime_);
        if (silent > timeout && loggedIn_.load() && dvrSocket_ >= 0) {
            CloseDvrSocket();
            loggedIn_ = false;
            connectionStatus_ = kNetIdle;
            SleepUnlessStopped(reconnectPauseMs_.load());
            continue;
        }

        // Sleep until data, room for a message being sent, a key, a mouse event
        // (or its time), the stop event or the silence deadline.
        int wait = int(std::min<std::uint32_t>(timeout - silent + 1, 60000));
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {stopEvent.NativeHandle(), POLLIN, 0};
        int socketIndex = -1;
        if (!peerClosed) {
            // A peer that has closed stays readable for ever; from then on only the
            // silence rule (or a stop) ends the connection.
            socketIndex = int(count);
            fds[count++] = {dvrSocket_, short(POLLIN | (OutgoingPending() ? POLLOUT : 0)), 0};
            if (!OutgoingPending()) {
                fds[count++] = {keyEvent_.NativeHandle(), POLLIN, 0};
                const int mouseDelay = MouseDelay();
                if (mouseDelay > 0) {
                    wait = std::min(wait, mouseDelay);
                } else if (mouseSource_) {
                    if (mouseDelay < 0 && mouseSource_->PendingEvent().IsSet()) mouseSource_->Rearm();
                    fds[count++] = {mouseSource_->PendingEvent().NativeHandle(), POLLIN, 0};
                }
            }
        }
        int r;
        do {
            r = poll(fds, count, wait);
        } while (r < 0 && errno == EINTR);
        streamWakes_.fetch_add(1, std::memory_order_relaxed);
        if (r <= 0 || socketIndex < 0 || (fds[socketIndex].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        const ssize_t n = recv(dvrSocket_, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
        if (n > 0) {
            parser_.Feed(readBuffer_.data(), std::size_t(n));
            lastDataTime_ = Now();
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peerClosed = true;
        }
    }
    CloseDvrSocket();
    CloseDdnsSocket();
    loggedIn_ = false;
    ddnsResolved_ = false;
    connectionStatus_ = kNetIdle;
}

}  // namespace kestrel
