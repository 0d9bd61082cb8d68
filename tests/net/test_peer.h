// An in-test TCP peer on 127.0.0.1 playing a DVR or a dynamic-address server:
// it accepts connections one after another and runs a scripted session on
// each. Every wait is bounded, so a misbehaving client cannot hang a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

using Bytes = std::vector<std::uint8_t>;

// Reads up to n bytes, waiting at most timeoutMs in all; fewer on close or time-out.
inline Bytes ReadBytes(int fd, std::size_t n, int timeoutMs = 3000) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buffer[65536];
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        const ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

// True when the other side closes within timeoutMs; received bytes go to *extra.
inline bool WaitForClose(int fd, int timeoutMs, Bytes* extra = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) return true;
        if (extra) extra->insert(extra->end(), buffer, buffer + r);
    }
}

inline bool SendBytes(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += std::size_t(r);
    }
    return true;
}

class TestPeer {
public:
    using Session = std::function<void(int fd, int index)>;

    // receiveBuffer: the accepted connections' receive buffer in bytes (0: the
    // system's), small for a peer whose reading is meant to fall behind.
    explicit TestPeer(Session session, int receiveBuffer = 0) : session_(std::move(session)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Set before listening, so the window offered to the client is small from the start.
        if (receiveBuffer > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        socklen_t size = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TestPeer() { Finish(); }

    // Ends accepting once the session that runs has returned.
    void Finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
    }

    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Loop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int index = accepted_++;
            session_(fd, index);
            close(fd);
        }
    }

    Session session_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Polls a condition every few milliseconds, up to a generous bound (no timing is asserted).
inline bool WaitUntil(const std::function<bool()>& condition, int boundMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kestrel::test
