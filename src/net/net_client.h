// The network client: one thread that reaches a DVR (directly or through the
// dynamic-address server), logs in, receives the live stream into two frame
// queues, forwards mouse events, and reconnects after silence.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/frame_queue.h"
#include "sync/worker_thread.h"
#include "net/stream_parser.h"
#include "present/mouse_state.h"

namespace kestrel {

// Notifications to the main window (its message numbers). They are delivered
// by calling the notify callback on the client's thread; the callback must
// only post them on (never wait for the user-interface thread).
enum class NetNotification : int {
    Status = 0x2A68,
    ServerClose = 0x2A69,
    LoginFailure = 0x2A6B,
};

// connectionStatus values.
enum NetConnectionStatus : int {
    kNetIdle = 0,
    kNetConnectingDvr = 1,
    kNetLoggingIn = 2,
    kNetLoggedIn = 3,
    kNetConnectingDdns = 4,
    kNetQueryingDdns = 5,
    kNetDdnsAnswered = 6,
};

// Process-wide mouse remote-control mode: 0 off, 1 on with the cursor hidden
// on the DVR side, 2 on with the cursor shown.
int MouseRemoteMode();
void SetMouseRemoteMode(int mode);

inline constexpr int kVideoQueueBuffers = 16;
inline constexpr int kVideoQueueBufferSize = 131072;
inline constexpr int kAudioQueueBuffers = 16;
inline constexpr int kAudioQueueBufferSize = 4096;

class NetClient : public WorkerThread {
public:
    NetClient();
    ~NetClient() override;

    void SetNotifyCallback(std::function<void(NetNotification)> callback);
    // The window's mouse state; null for none. Set while the thread is not running.
    void SetMouseSource(MouseRemoteState* source) { mouseSource_ = source; }

    int SetDirectTarget(const std::string& address, std::uint16_t port, const std::string& password);
    int SetDdnsTarget(const std::string& serverAddress, std::uint16_t serverPort, const std::string& dvrName,
                      const std::string& password);
    void SetTimeout(std::uint32_t ms) { timeoutMs_.store(ms); }
    std::uint32_t GetTimeout() const { return timeoutMs_.load(); }
    // Pause between the silence that drops a connection and the reconnection.
    void SetReconnectPause(std::uint32_t ms) { reconnectPauseMs_.store(ms); }

    bool IsLoggedIn() const { return loggedIn_.load(); }
    int GetConnectionStatus() const { return connectionStatus_.load(); }
    // Connection attempts that failed since construction; the pass that only
    // closes the socket a failed attempt left open ("Already Connected") is none.
    std::uint32_t FailedConnects() const { return failedConnects_.load(); }
    // The pause after each failed pass before the next one.
    static constexpr std::uint32_t kFailedConnectPauseMs = 200;
    std::string LastError() const;
    // The DVR's address and port (after a dynamic-address answer: the answer's).
    std::string DvrAddress() const;
    std::uint16_t DvrPort() const;

    // Starts the client's thread; false when it runs already or cannot start.
    bool Start();
    // Signals the stop event and waits for the thread (which logs out when logged in).
    void Stop();

    // Queues a KeyCommand for the low 8 bits of code, for the client's thread
    // to send; never blocks. False when not logged in, or when kKeyQueueSize
    // keys are still waiting (a DVR that stopped reading). Any thread.
    bool SendKey(unsigned code);
    static constexpr std::size_t kKeyQueueSize = 32;

    // How often the connection loop has woken while logged in (for checking
    // that an idle connection sleeps).
    std::uint64_t StreamWakeCount() const { return streamWakes_.load(std::memory_order_relaxed); }

    FrameQueue& VideoQueue() { return videoQueue_; }
    FrameQueue& AudioQueue() { return audioQueue_; }
    std::array<std::uint16_t, 5> StatusWords() const { return parser_.StatusWords(); }

    // The dotted IPv4 text of an address or a host name (first address of the
    // name service); 0.0.0.0 when it cannot be resolved.
    static std::string ResolveAddress(const std::string& text);

protected:
    void Run() override;

private:
    enum class WaitResult { Ready, Nothing, Failed, Stopped };

    bool ConnectDdns();
    bool QueryDdns();
    bool ConnectDvr();
    bool Login();
    bool ConnectSocket(int& socketField, const std::string& address, std::uint16_t port, bool isDdns);

    WaitResult WaitSocket(int fd, short events, int timeoutMs, short* revents = nullptr);
    bool SleepUnlessStopped(std::uint32_t ms);
    // One connect step and the exchange that follows it, with their status values.
    enum class StepResult { Done, Retry, Failed };
    StepResult ConnectAndAsk(int connecting, bool (NetClient::*connect)(), int asking, bool (NetClient::*ask)(),
                             int answered);
    void SetLastError(const std::string& text);
    void SetSystemError(int error);
    void CloseDvrSocket();
    void CloseDdnsSocket();
    bool SendOnDvr(const std::uint8_t* bytes, std::size_t length, int* error = nullptr);
    void Notify(NetNotification n);
    // The stream's sends, all on the client's thread and none blocking: a
    // message that does not fit the socket now keeps its tail in outgoing_
    // and is finished when the socket is writable, before anything else goes.
    enum class SendResult { Sent, Pending, Failed };
    SendResult SendMessage(const std::uint8_t* bytes, std::size_t length);
    SendResult FlushOutgoing();
    bool OutgoingPending() const { return outgoingLength_ > outgoingDone_; }
    // Sends the queued keys while the socket takes them; false on a send error.
    bool SendQueuedKeys();
    // Sends the latest mouse event when one waits and its time has come; false on a send error.
    bool ServiceMouse();
    // Milliseconds until a waiting mouse event may go out: 0 now, -1 none waits.
    int MouseDelay() const;
    void DropQueuedKeys();

    FrameQueue videoQueue_;
    FrameQueue audioQueue_;
    StreamParser parser_;
    std::vector<std::uint8_t> readBuffer_;

    mutable std::mutex targetLock_;  // address, password, name and the error text
    std::string dvrAddress_;
    std::uint16_t dvrPort_ = 0;
    std::string password_;
    bool useDdns_ = false;
    std::string ddnsAddress_;
    std::uint16_t ddnsPort_ = 0;
    std::string dvrName_;
    std::string lastError_;

    std::atomic<std::uint32_t> timeoutMs_{5000};
    std::atomic<std::uint32_t> reconnectPauseMs_{1000};

    // Only the client's thread touches the sockets.
    int dvrSocket_ = -1;
    int ddnsSocket_ = -1;
    std::atomic<bool> loggedIn_{false};
    bool ddnsResolved_ = false;
    std::atomic<int> connectionStatus_{kNetIdle};
    std::atomic<std::uint32_t> failedConnects_{0};

    std::mutex notifyLock_;
    std::function<void(NetNotification)> notify_;

    std::mutex keyLock_;  // the key queue between SendKey and the client's thread
    std::array<std::uint8_t, kKeyQueueSize> keys_{};
    std::size_t keyHead_ = 0;
    std::size_t keyCount_ = 0;
    ManualResetEvent keyEvent_;  // signalled while keys wait

    std::array<std::uint8_t, 64> outgoing_{};
    std::size_t outgoingLength_ = 0;
    std::size_t outgoingDone_ = 0;
    std::atomic<std::uint64_t> streamWakes_{0};

    MouseRemoteState* mouseSource_ = nullptr;
    std::uint32_t nextMouseTime_ = 0;
    std::uint32_t lastDataTime_ = 0;
};

}  // namespace kestrel
