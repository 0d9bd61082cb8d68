#include "net/net_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "net/test_peer.h"
#include "net/wire_protocol.h"

namespace kestrel {
namespace {

using test::Bytes;
using test::ReadBytes;
using test::SendBytes;
using test::TestPeer;
using test::WaitForClose;
using test::WaitUntil;

template <typename A>
Bytes ToBytes(const A& a) {
    return Bytes(a.begin(), a.end());
}

Bytes Code(std::uint8_t k) { return {0x00, 0x00, 0x01, k}; }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Reply(std::uint16_t result, std::uint16_t reason = 0) { return BuildLoginReply(result, reason); }

// The first n bytes of b, and the rest.
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }
Bytes Tail(const Bytes& b, std::size_t n) { return Bytes(b.begin() + long(n), b.end()); }

// Notifications as the client delivers them.
class Notes {
public:
    void Attach(NetClient& client) {
        client.SetNotifyCallback([this](NetNotification n) {
            std::lock_guard lock(mutex_);
            list_.push_back(n);
        });
    }
    int Count(NetNotification n) const {
        std::lock_guard lock(mutex_);
        int c = 0;
        for (auto x : list_) c += x == n;
        return c;
    }

private:
    mutable std::mutex mutex_;
    std::vector<NetNotification> list_;
};

// Pops one frame, waiting a bounded time for it.
bool PopFrame(FrameQueue& q, Bytes& out) {
    static thread_local Bytes buffer(131072);
    PacketRecord r;
    r.data = buffer.data();
    r.capacity = int(buffer.size());
    if (!WaitUntil([&] { return q.Pop(r); })) return false;
    out.assign(r.data, r.data + r.length);
    return true;
}

// Reads the login request; true when it carries the digest of the password.
bool ReadLogin(int fd, const std::string& password) {
    return ReadBytes(fd, kLoginRequestSize) == ToBytes(BuildLoginRequest(password));
}

TEST(NetClient, SessionStreamsFramesAndCarriesKeysMouseAndLogout) {
    struct Seen {
        std::atomic<bool> login{false}, key{false}, mouse{false}, logout{false}, closed{false};
    } seen;
    const Bytes key = Code(0xF9) + Bytes{0x80, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0xAB};
    const Bytes delta = Code(0xF8) + Bytes{0x08, 0x00, 0x02, 0xCD};
    TestPeer dvr([&](int fd, int) {
        seen.login = ReadLogin(fd, "secret");
        SendBytes(fd, Reply(kLoginAccepted));
        // The stream starts once the client has shown it is logged in by sending a key.
        seen.key = ReadBytes(fd, kKeyCommandSize) == ToBytes(BuildKeyCommand(0x0B));
        SendBytes(fd, BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, 5}) + key + delta + Code(0xFA) +
                          Bytes{0xEE, 0xEE, 0x11, 0x22} + Code(0xF8));
        seen.mouse = ReadBytes(fd, kMouseCommandSize) == ToBytes(BuildMouseCommand(257, 640, 480, 100, 50));
        SendBytes(fd, BuildControlMessage(kServerCloseCode, {}));
        // With the mouse mode off the next bytes are the logout, nothing else.
        seen.logout = ReadBytes(fd, kLogoutRequestSize, 5000) == ToBytes(BuildLogoutRequest());
        seen.closed = WaitForClose(fd, 5000);
    });

    MouseRemoteState mouse;
    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetMouseSource(&mouse);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "secret");
    EXPECT_FALSE(client.SendKey(0x0B));  // not logged in: nothing is sent
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn(); }));
    EXPECT_EQ(client.GetConnectionStatus(), kNetLoggedIn);
    EXPECT_TRUE(client.SendKey(0x0B));

    Bytes frame;
    ASSERT_TRUE(PopFrame(client.VideoQueue(), frame));
    EXPECT_EQ(frame, key);
    ASSERT_TRUE(PopFrame(client.VideoQueue(), frame));
    EXPECT_EQ(frame, delta);
    ASSERT_TRUE(PopFrame(client.AudioQueue(), frame));
    EXPECT_EQ(frame, (Bytes{0x11, 0x22}));
    EXPECT_TRUE(WaitUntil([&] { return notes.Count(NetNotification::Status) == 1; }));
    EXPECT_EQ(client.StatusWords(), (std::array<std::uint16_t, 5>{1, 2, 3, 4, 5}));

    SetMouseRemoteMode(2);
    mouse.Record(kMouseLeftHeld, 100, 50, 640, 480);
    EXPECT_TRUE(WaitUntil([&] { return notes.Count(NetNotification::ServerClose) == 1; }));
    // Mode 0: the event is consumed, nothing goes out.
    SetMouseRemoteMode(0);
    mouse.Record(kMouseRightHeld, 1, 2, 3, 4);
    EXPECT_TRUE(WaitUntil([&] { return !mouse.pending.load(); }));
    SetMouseRemoteMode(1);

    client.Stop();
    dvr.Finish();
    EXPECT_TRUE(seen.login);
    EXPECT_TRUE(seen.key);
    EXPECT_TRUE(seen.mouse);
    EXPECT_TRUE(seen.logout);
    EXPECT_TRUE(seen.closed);
    EXPECT_FALSE(client.IsLoggedIn());
    EXPECT_EQ(client.GetConnectionStatus(), kNetIdle);
    EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 0);
}

TEST(NetClient, LoginOutcomes) {
    const std::string marker("\x00\x00\x01\xFE", 4);
    struct Case {
        const char* name;
        std::vector<Bytes> replies;  // sent one after another, apart
        bool keepWaiting;            // send "wait" answers until the client gives up
        bool loggedIn;
        const char* error;
    };
    const Case cases[] = {
        {"wait then accepted", {Reply(kLoginWait), Reply(kLoginAccepted)}, false, true, ""},
        {"reason 1", {Reply(kLoginRefused, 1)}, false, false, "Too many client."},
        {"reason 2", {Reply(kLoginRefused, 2)}, false, false, "Incorrect password."},
        {"reason 3 with result 4", {Reply(kLoginRefusedToo, 3)}, false, false, "Bad network"},
        {"reason 7", {Reply(kLoginRefused, 7)}, false, false, "Unkown error."},
        {"no marker", {Bytes{0x00, 0x00, 0x01, 0xFD, '0', '0', '1', '0', '0', '0', '0', '3'}}, false, false,
         "LOGIN ERROR"},
        {"unknown result", {Reply(5)}, false, false, "LOGIN ERROR"},
        {"truncated", {Bytes{0x00, 0x00, 0x01, 0xFE, '0', '0'}}, false, false, "LOGIN ERROR"},
        {"closed without answer", {}, false, false, "LOGIN ERROR"},
        {"silent", {}, true, false, "No response from server."},
        {"keeps waiting", {}, true, false, "No response from server."},
        // TCP may cut a reply anywhere or join replies: the client collects whole replies.
        {"accepted cut 7 bytes in", {Head(Reply(kLoginAccepted), 7), Tail(Reply(kLoginAccepted), 7)}, false, true,
         ""},
        {"refused cut 7 bytes in", {Head(Reply(kLoginRefused, 2), 7), Tail(Reply(kLoginRefused, 2), 7)}, false,
         false, "Incorrect password."},
        {"refused cut before its reason", {Head(Reply(kLoginRefused, 1), 12), Tail(Reply(kLoginRefused, 1), 12)},
         false, false, "Too many client."},
        {"wait and accepted in one write", {Reply(kLoginWait) + Reply(kLoginAccepted)}, false, true, ""},
        {"wait cut, its end joined to the answer",
         {Head(Reply(kLoginWait), 7), Tail(Reply(kLoginWait), 7) + Reply(kLoginAccepted)}, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool silent = std::string(c.name) == "silent";
        TestPeer dvr([&](int fd, int) {
            if (!ReadLogin(fd, "pw")) return;
            for (std::size_t i = 0; i < c.replies.size(); ++i) {
                // Apart, so that each answer is a read of its own.
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                SendBytes(fd, c.replies[i]);
            }
            if (c.keepWaiting) {
                // Answer "wait" (or nothing) until the client closes.
                for (int i = 0; i < 100; ++i) {
                    if (!silent) SendBytes(fd, Reply(kLoginWait));
                    if (WaitForClose(fd, 40)) return;
                }
                return;
            }
            if (c.loggedIn) {
                // Should the answers have reached the client as one read, the last one is repeated
                // until it has been read on its own; after the login these are stream messages, ignored.
                for (int i = 0; i < 50 && !WaitForClose(fd, 100); ++i) SendBytes(fd, c.replies.back());
            }
        });
        NetClient client;
        Notes notes;
        notes.Attach(client);
        // Only the cases about silence wait out the deadline; the others get room for a busy
        // machine, where the pieces of a reply 100 ms apart could miss a 300 ms deadline.
        client.SetTimeout(c.keepWaiting ? 300 : 3000);
        client.SetDirectTarget("127.0.0.1", dvr.Port(), "pw");
        ASSERT_TRUE(client.Start());
        if (c.loggedIn) {
            EXPECT_TRUE(WaitUntil([&] { return client.IsLoggedIn(); }));
            client.Stop();
        } else {
            // A failed login ends the thread by itself.
            EXPECT_TRUE(WaitUntil([&] { return !client.HasThread(); }));
            EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 1);
            EXPECT_EQ(client.LastError(), c.error);
            EXPECT_FALSE(client.IsLoggedIn());
            EXPECT_EQ(client.GetConnectionStatus(), kNetIdle);
            client.Stop();
        }
        dvr.Finish();
        EXPECT_EQ(dvr.Accepted(), 1);
    }
}

TEST(NetClient, DynamicAddressThenSilenceReconnectsWithoutAskingAgain) {
    std::atomic<bool> queryOk{false}, secondLogin{false}, logout{false};
    TestPeer dvr([&](int fd, int index) {
        if (!ReadLogin(fd, "pw")) return;
        SendBytes(fd, Reply(kLoginAccepted));
        if (index == 0) {
            // Silent: the client must drop and come back.
            WaitForClose(fd, 5000);
            return;
        }
        secondLogin = true;
        logout = ReadBytes(fd, kLogoutRequestSize, 5000) == ToBytes(BuildLogoutRequest());
    });
    TestPeer ddns([&](int fd, int) {
        queryOk = ReadBytes(fd, kDdnsQuerySize) == ToBytes(BuildDdnsQuery("DVR000"));
        const std::uint16_t port = dvr.Port();
        SendBytes(fd, Bytes{0x55, 0xAA, 0x55, 0xAA, 127, 0, 0, 1, std::uint8_t(port & 0xFF), std::uint8_t(port >> 8)});
        WaitForClose(fd, 2000);
    });

    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetTimeout(300);
    client.SetReconnectPause(50);
    client.SetDdnsTarget("127.0.0.1", ddns.Port(), "DVR000", "pw");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return secondLogin.load() && client.IsLoggedIn(); }));
    EXPECT_EQ(client.DvrAddress(), "127.0.0.1");
    EXPECT_EQ(client.DvrPort(), dvr.Port());
    client.Stop();
    dvr.Finish();
    ddns.Finish();
    EXPECT_TRUE(queryOk);
    EXPECT_TRUE(logout);
    EXPECT_EQ(ddns.Accepted(), 1);
    EXPECT_EQ(dvr.Accepted(), 2);
    EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 0);
}

TEST(NetClient, DynamicAddressFailures) {
    const struct {
        const char* name;
        Bytes reply;
        const char* error;
    } cases[] = {
        {"no marker", Bytes{0x55, 0xAA, 0x55, 0xAB, 127, 0, 0, 1, 0x10, 0x10}, "DDNS LOGIN ERROR"},
        // Cut, and the rest never comes: a broken answer once the deadline has passed.
        {"truncated", Bytes{0x55, 0xAA, 0x55, 0xAA, 127, 0, 0, 1, 0x10}, "DDNS LOGIN ERROR"},
        {"silent", Bytes{}, "No response from server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer ddns([&](int fd, int) {
            ReadBytes(fd, kDdnsQuerySize);
            if (!c.reply.empty()) SendBytes(fd, c.reply);
            WaitForClose(fd, 3000);
        });
        NetClient client;
        Notes notes;
        notes.Attach(client);
        client.SetTimeout(300);
        client.SetDdnsTarget("127.0.0.1", ddns.Port(), "DVR000", "pw");
        ASSERT_TRUE(client.Start());
        EXPECT_TRUE(WaitUntil([&] { return !client.HasThread(); }));
        EXPECT_EQ(client.LastError(), c.error);
        EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 1);
        client.Stop();
    }
}

// Both replies cut 7 bytes in, the rest a moment later: the client waits for the rest.
TEST(NetClient, RepliesCutByTcpAreCollectedWhole) {
    std::atomic<bool> loginRead{false};
    TestPeer dvr([&](int fd, int) {
        loginRead = ReadLogin(fd, "pw");
        if (!loginRead) return;
        const Bytes reply = Reply(kLoginAccepted);
        SendBytes(fd, Head(reply, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendBytes(fd, Tail(reply, 7));
        WaitForClose(fd, 5000);
    });
    TestPeer ddns([&](int fd, int) {
        if (ReadBytes(fd, kDdnsQuerySize).size() != kDdnsQuerySize) return;
        const std::uint16_t port = dvr.Port();
        const Bytes reply{0x55, 0xAA, 0x55, 0xAA, 127, 0, 0, 1, std::uint8_t(port & 0xFF), std::uint8_t(port >> 8)};
        SendBytes(fd, Head(reply, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendBytes(fd, Tail(reply, 7));
        WaitForClose(fd, 2000);
    });
    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetDdnsTarget("127.0.0.1", ddns.Port(), "DVR000", "pw");
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(WaitUntil([&] { return client.IsLoggedIn() || !client.HasThread(); }));
    EXPECT_TRUE(client.IsLoggedIn()) << client.LastError();
    EXPECT_EQ(client.DvrPort(), dvr.Port());
    client.Stop();
    dvr.Finish();
    ddns.Finish();
    EXPECT_TRUE(loginRead);
    EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 0);
}

// A DVR that starts streaming at once: the acceptance and the first frames come
// in one write, and the first frame arrives whole.
TEST(NetClient, StreamThatFollowsTheAcceptanceInTheSameReadIsKept) {
    const Bytes first = Code(0xF9) + Bytes{0x80, 0x00, 0x01, 0x10, 0x20, 0x30};
    const Bytes second = Code(0xF8) + Bytes{0x08, 0x00, 0x02, 0x40};
    const struct {
        const char* name;
        Bytes write;
    } cases[] = {
        {"accepted, then two frames", Reply(kLoginAccepted) + first + second + Code(0xF8)},
        {"wait, accepted, then two frames", Reply(kLoginWait) + Reply(kLoginAccepted) + first + second + Code(0xF8)},
        {"accepted, a status report, then two frames",
         Reply(kLoginAccepted) + BuildControlMessage(kStatusOneCode, {7}) + first + second + Code(0xF8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer dvr([&](int fd, int) {
            if (!ReadLogin(fd, "")) return;
            SendBytes(fd, c.write);
            WaitForClose(fd, 5000);
        });
        NetClient client;
        client.SetDirectTarget("127.0.0.1", dvr.Port(), "");
        ASSERT_TRUE(client.Start());
        Bytes frame;
        ASSERT_TRUE(PopFrame(client.VideoQueue(), frame));
        EXPECT_EQ(frame, first);
        ASSERT_TRUE(PopFrame(client.VideoQueue(), frame));
        EXPECT_EQ(frame, second);
        EXPECT_TRUE(client.IsLoggedIn());
        client.Stop();
        dvr.Finish();
    }
}

// Half a login reply and then nothing: a broken answer once the deadline has passed.
TEST(NetClient, HalfALoginReplyFailsAtTheDeadline) {
    TestPeer dvr([&](int fd, int) {
        if (!ReadLogin(fd, "pw")) return;
        SendBytes(fd, Head(Reply(kLoginAccepted), 7));
        WaitForClose(fd, 5000);
    });
    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetTimeout(300);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "pw");
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(WaitUntil([&] { return !client.HasThread(); }));
    EXPECT_EQ(client.LastError(), "LOGIN ERROR");
    EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 1);
    client.Stop();
}

TEST(NetClient, StopWhileWaitingForTheLoginSendsNoLogout) {
    std::atomic<bool> gotLogin{false}, closedClean{false};
    Bytes extra;
    TestPeer dvr([&](int fd, int) {
        gotLogin = ReadLogin(fd, "pw");
        closedClean = WaitForClose(fd, 10000, &extra);
    });
    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "pw");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return gotLogin.load(); }));
    client.Stop();
    dvr.Finish();
    EXPECT_TRUE(closedClean);
    EXPECT_TRUE(extra.empty());
    // The user's own stop is no login failure.
    EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 0);
}

TEST(NetClient, UnreachableTargetsAreRetriedUntilStopped) {
    // A port nobody listens on, and the address an unresolvable name gives.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size);
    const std::uint16_t closedPort = ntohs(a.sin_port);
    close(probe);

    TestPeer listener([](int, int) {});
    const struct {
        std::string address;
        std::uint16_t port;
        int error;
    } cases[] = {{"127.0.0.1", closedPort, ECONNREFUSED}, {"0.0.0.0", listener.Port(), EADDRNOTAVAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        NetClient client;
        Notes notes;
        notes.Attach(client);
        client.SetDirectTarget(c.address, c.port, "pw");
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(WaitUntil([&] { return client.LastError() == std::strerror(c.error); }));
        // Attempts alternate with closing passes; the thread keeps trying.
        ASSERT_TRUE(WaitUntil([&] { return client.LastError() == "Already Connected"; }));
        EXPECT_TRUE(client.HasThread());
        client.Stop();
        EXPECT_FALSE(client.IsLoggedIn());
        EXPECT_EQ(notes.Count(NetNotification::LoginFailure), 0);
    }
    listener.Finish();
    EXPECT_EQ(listener.Accepted(), 0);
}

TEST(NetClient, ResolveAddress) {
    EXPECT_EQ(NetClient::ResolveAddress("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(NetClient::ResolveAddress("localhost"), "127.0.0.1");
    EXPECT_EQ(NetClient::ResolveAddress(""), "0.0.0.0");
}

// A frame cut by a closing DVR is completed by the next connection: the parser
// is not reset when the client reconnects after the silence.
TEST(NetClient, FrameCutByAClosingPeerContinuesAfterReconnection) {
    const Bytes first = Code(0xF9) + Bytes{0x80, 0x00, 0x01, 0x10, 0x20};
    const Bytes rest = Bytes{0x30, 0x40, 0x50};
    TestPeer dvr([&](int fd, int index) {
        if (!ReadLogin(fd, "")) return;
        SendBytes(fd, Reply(kLoginAccepted));
        // The stream starts once the client shows, by a key, that it has read the answer.
        if (ReadBytes(fd, kKeyCommandSize).size() != kKeyCommandSize) return;
        if (index == 0) {
            SendBytes(fd, Bytes{0x99, 0x98} + first);  // and close mid-frame
            return;
        }
        SendBytes(fd, rest + Code(0xF8));
        WaitForClose(fd, 5000);
    });
    NetClient client;
    client.SetTimeout(300);
    client.SetReconnectPause(50);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn(); }));
    ASSERT_TRUE(client.SendKey(1));
    // The first connection closes; the silence drops it and the client logs in again.
    ASSERT_TRUE(WaitUntil([&] { return dvr.Accepted() == 2 && client.IsLoggedIn(); }));
    ASSERT_TRUE(client.SendKey(2));
    Bytes frame;
    ASSERT_TRUE(PopFrame(client.VideoQueue(), frame));
    EXPECT_EQ(frame, first + rest);
    client.Stop();
    dvr.Finish();
    EXPECT_EQ(dvr.Accepted(), 2);
}

// A DVR that sends a status report after every frame: each frame arrives as it
// was sent, without the report's start code at its end.
TEST(NetClient, StatusReportsBetweenFramesLeaveTheFramesWhole) {
    std::vector<Bytes> frames;
    for (int i = 0; i < 6; ++i) {
        Bytes f = Code(i == 0 ? 0xF9 : 0xF8) + Bytes{std::uint8_t(i == 0 ? 0x80 : 0x08), 0x00, std::uint8_t(i)};
        f.resize(f.size() + 300 + 97 * std::size_t(i), std::uint8_t(0x20 + i));
        frames.push_back(f);
    }
    TestPeer dvr([&](int fd, int) {
        if (!ReadLogin(fd, "")) return;
        SendBytes(fd, Reply(kLoginAccepted));
        if (ReadBytes(fd, kKeyCommandSize).size() != kKeyCommandSize) return;
        // Reports of both kinds, each in a write of its own and after each frame.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SendBytes(fd, frames[i]);
            SendBytes(fd, i % 2 ? BuildControlMessage(kStatusOneCode, {std::uint16_t(i)})
                                : BuildControlMessage(kStatusFiveCode, {1, 2, 3, 4, std::uint16_t(i)}));
        }
        SendBytes(fd, Code(0xF8));
        WaitForClose(fd, 5000);
    });
    NetClient client;
    Notes notes;
    notes.Attach(client);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn(); }));
    ASSERT_TRUE(client.SendKey(1));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Bytes got;
        ASSERT_TRUE(PopFrame(client.VideoQueue(), got)) << "frame " << i;
        EXPECT_EQ(got, frames[i]) << "frame " << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return notes.Count(NetNotification::Status) == int(frames.size()); }));
    EXPECT_EQ(client.StatusWords()[4], frames.size() - 1);
    client.Stop();
    dvr.Finish();
}

// Garbage, tiny slow writes and an oversized frame: the client delivers exactly
// what a parser fed the same bytes delivers, within the buffer limits.
TEST(NetClient, BadStreamsMatchTheParserOnTheSameBytes) {
    std::mt19937 random(5150);
    Bytes stream(200000);
    for (auto& b : stream) b = std::uint8_t(random());
    Bytes big = Code(0xF9) + Bytes{0x80};
    big.resize(150000, 0x42);
    const Bytes tail = Code(0xF8) + Bytes{0x08, 0x00, 0x03, 0x77} + Code(0xF8);
    stream = stream + big + tail;

    FrameQueue refVideo("Default"), refAudio("Default");
    refVideo.Allocate(kVideoQueueBufferSize, 64);
    refAudio.Allocate(kAudioQueueBufferSize, 64);
    StreamParser reference(&refVideo, &refAudio);
    reference.Feed(stream.data(), stream.size());
    std::vector<Bytes> expected;
    Bytes buffer(131072);
    PacketRecord r;
    r.data = buffer.data();
    r.capacity = int(buffer.size());
    while (refVideo.Pop(r)) expected.emplace_back(r.data, r.data + r.length);
    ASSERT_GE(expected.size(), 2u);
    ASSERT_LE(expected.size(), 16u);
    EXPECT_EQ(expected.back(), (Code(0xF8) + Bytes{0x08, 0x00, 0x03, 0x77}));

    TestPeer dvr([&](int fd, int) {
        if (!ReadLogin(fd, "")) return;
        SendBytes(fd, Reply(kLoginAccepted));
        if (ReadBytes(fd, kKeyCommandSize).size() != kKeyCommandSize) return;
        // The first part in writes of 1 to 7 bytes, the rest at once.
        std::size_t i = 0;
        while (i < 3000) {
            const std::size_t n = 1 + i % 7;
            SendBytes(fd, Bytes(stream.begin() + long(i), stream.begin() + long(i + n)));
            i += n;
        }
        SendBytes(fd, Bytes(stream.begin() + long(i), stream.end()));
        WaitForClose(fd, 5000);
    });
    NetClient client;
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn(); }));
    ASSERT_TRUE(client.SendKey(1));
    for (const Bytes& want : expected) {
        Bytes got;
        ASSERT_TRUE(PopFrame(client.VideoQueue(), got));
        EXPECT_EQ(got, want);
    }
    client.Stop();
    dvr.Finish();
}


// Keys a DVR that stopped reading: the socket's buffers fill and the keys wait
// in the client's queue; SendKey itself never waits.
struct StalledDvr {
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> release{false};
    std::atomic<std::size_t> expect{0};
    std::atomic<bool> drained{false};
    Bytes received;  // read once the peer has finished
    TestPeer peer;

    explicit StalledDvr(bool drainsLater)
        : peer(
              [this, drainsLater](int fd, int) {
                  if (!ReadLogin(fd, "")) return;
                  SendBytes(fd, Reply(kLoginAccepted));
                  loggedIn = true;
                  // Nothing is read until the test says so.
                  WaitUntil([this] { return release.load(); }, 30000);
                  if (!drainsLater) return;
                  received = ReadBytes(fd, expect.load(), 20000);
                  drained = true;
                  WaitForClose(fd, 20000);
              },
              2048) {}
};

// Fills the connection with keys; the codes that SendKey took, and the
// longest time one call took.
struct KeyFlood {
    std::vector<std::uint8_t> accepted;
    int refused = 0;
    std::chrono::steady_clock::duration longest{};
};

KeyFlood FloodKeys(NetClient& client, int calls) {
    KeyFlood flood;
    for (int i = 0; i < calls; ++i) {
        const std::uint8_t code = std::uint8_t(1 + i % 200);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.SendKey(code);
        flood.longest = std::max(flood.longest, std::chrono::steady_clock::now() - start);
        if (ok) flood.accepted.push_back(code);
        else ++flood.refused;
    }
    return flood;
}

TEST(NetClient, KeysNeverWaitForADvrThatStopsReading) {
    StalledDvr dvr(true);
    NetClient client;
    client.SetTimeout(60000);  // the stalled connection is not dropped meanwhile
    client.SetDirectTarget("127.0.0.1", dvr.peer.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn() && dvr.loggedIn.load(); }));

    // Far more than the socket's buffers hold: the queue fills and refuses.
    const KeyFlood flood = FloodKeys(client, 300000);
    EXPECT_GT(flood.refused, 0);
    // A call that waited for the socket would take the whole 60 s send limit.
    EXPECT_LT(flood.longest, std::chrono::seconds(2));
    EXPECT_TRUE(client.IsLoggedIn());

    // Once the DVR reads again, every key that was taken arrives, whole and in order.
    dvr.expect = flood.accepted.size() * kKeyCommandSize;
    dvr.release = true;
    ASSERT_TRUE(WaitUntil([&] { return dvr.drained.load(); }, 30000));
    client.Stop();
    dvr.peer.Finish();
    ASSERT_EQ(dvr.received.size(), flood.accepted.size() * kKeyCommandSize);
    for (std::size_t i = 0; i < flood.accepted.size(); ++i) {
        const Bytes message(dvr.received.begin() + long(i * kKeyCommandSize),
                            dvr.received.begin() + long((i + 1) * kKeyCommandSize));
        ASSERT_EQ(message, ToBytes(BuildKeyCommand(flood.accepted[i]))) << "key " << i;
    }
}

TEST(NetClient, StopReturnsWhileTheDvrIsNotReading) {
    StalledDvr dvr(false);
    NetClient client;
    client.SetTimeout(60000);
    client.SetDirectTarget("127.0.0.1", dvr.peer.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn() && dvr.loggedIn.load(); }));
    const KeyFlood flood = FloodKeys(client, 300000);
    ASSERT_GT(flood.refused, 0);
    // The logout cannot go out behind the stalled keys; the stop does not wait for it.
    const auto start = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(client.IsLoggedIn());
    EXPECT_FALSE(client.SendKey(1));
    dvr.release = true;
    dvr.peer.Finish();
}

// Logged in with nothing arriving, the loop sleeps: mouse events wake it (and
// go out at once), the mouse interval wakes it once for a held-back event, and
// nothing else does.
TEST(NetClient, AnIdleConnectionSleepsUntilAMouseEventOrAKey) {
    std::atomic<int> mouseMessages{0}, keyMessages{0};
    std::atomic<bool> loggedIn{false};
    TestPeer dvr([&](int fd, int) {
        if (!ReadLogin(fd, "")) return;
        SendBytes(fd, Reply(kLoginAccepted));
        loggedIn = true;
        for (;;) {
            const Bytes head = ReadBytes(fd, 8, 20000);
            if (head.size() < 8) return;
            const std::size_t length = ReadHex4(head.data() + 4);
            if (length < 8 || ReadBytes(fd, length - 8, 2000).size() != length - 8) return;
            if (length == kMouseCommandSize) ++mouseMessages;
            if (length == kKeyCommandSize) ++keyMessages;
        }
    });
    MouseRemoteState mouse;
    NetClient client;
    client.SetTimeout(60000);
    client.SetMouseSource(&mouse);
    client.SetDirectTarget("127.0.0.1", dvr.Port(), "");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsLoggedIn() && loggedIn.load(); }));

    const std::uint64_t before = client.StreamWakeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Looking at the mouse every 10 ms would be about 50 wakes.
    EXPECT_LE(client.StreamWakeCount() - before, 3u);

    SetMouseRemoteMode(1);
    mouse.Record(kMouseLeftHeld, 10, 20, 640, 480);
    ASSERT_TRUE(WaitUntil([&] { return mouseMessages.load() == 1; }));
    // Within the interval: held back, then sent by the loop's own timed wake.
    mouse.Record(kMouseNoButton, 11, 21, 640, 480);
    ASSERT_TRUE(WaitUntil([&] { return mouseMessages.load() == 2; }));
    ASSERT_TRUE(client.SendKey(0x0B));
    ASSERT_TRUE(WaitUntil([&] { return keyMessages.load() == 1; }));

    const std::uint64_t settled = client.StreamWakeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(client.StreamWakeCount() - settled, 3u);
    client.Stop();
    dvr.Finish();
    EXPECT_EQ(mouseMessages.load(), 2);
    EXPECT_EQ(keyMessages.load(), 1);
}

}  // namespace
}  // namespace kestrel
