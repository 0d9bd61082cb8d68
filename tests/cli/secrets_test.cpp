// The DVR password stays a secret: `record` against `serve`, each given the
// password the safe ways (a file, the environment); neither the password nor
// its login digest reaches the recording, the output of either command or
// their command lines in the process list. And `serve` listens on the
// loopback address unless told another one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/md5.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

constexpr const char* kSecret = "Kx7-q2!vault_42";

// The digest the login carries, in both cases of hexadecimal.
std::vector<std::string> DigestTexts(const std::string& password) {
    std::string upper, lower;
    for (const std::uint8_t b : ComputeMd5(password)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        upper += two;
        std::snprintf(two, sizeof two, "%02x", b);
        lower += two;
    }
    return {upper, lower};
}

// Where the secret must not be: the password itself and its digest.
void ExpectNoSecret(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << "the password is in " << where;
    for (const std::string& digest : DigestTexts(kSecret))
        EXPECT_EQ(text.find(digest), std::string::npos) << "the password's digest is in " << where;
}

std::string CommandLineOf(int pid) {
    std::string line = test::ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

TEST(Secrets, ThePasswordReachesNeitherFilesNorOutputNorTheProcessList) {
    test::TempDir dir;
    const auto& source = test::SynthesisedRecording("LIVE.KSR", "--channels 2 --seconds 2");
    const fs::path passwordFile = dir / "dvr-password";
    test::WriteFileBytes(passwordFile, std::vector<std::uint8_t>(kSecret, kSecret + std::strlen(kSecret)));
    fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);

    // The server takes it from the environment, and says every command it gets.
    test::BackgroundServe serve(source, {"--channel", "2", "--verbose"}, {std::string("KESTREL_PASSWORD=") + kSecret},
                                dir.path());
    ASSERT_NE(serve.Port(), 0) << serve.Err();
    const fs::path recording = dir / "rec.KSR";
    test::BackgroundCommand record({test::KestrelCli(), "record", "--host", "127.0.0.1", "--port",
                                    std::to_string(serve.Port()), "--out", recording.string(), "--password-file",
                                    passwordFile.string(), "--seconds", "3"},
                                   {}, dir / "record.out", dir / "record.err");
    ASSERT_TRUE(record.Started());
    // While both run, once the password has done its work: their command lines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (serve.Err().find("client logged in") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string serveLine = CommandLineOf(serve.Pid());
    const std::string recordLine = CommandLineOf(record.Pid());
    EXPECT_NE(serveLine.find(" serve "), std::string::npos) << serveLine;  // read while running
    EXPECT_NE(recordLine.find(" record "), std::string::npos) << recordLine;
    ExpectNoSecret(serveLine, "serve's command line");
    ExpectNoSecret(recordLine, "record's command line");

    EXPECT_EQ(record.Wait(30000), 0) << test::ReadFileText(dir / "record.err");
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
    ASSERT_GE(fs::file_size(recording), 4096u);
    ExpectNoSecret(test::ReadFileText(recording), "the recording");
    ExpectNoSecret(test::ReadFileText(dir / "record.out"), "record's output");
    ExpectNoSecret(test::ReadFileText(dir / "record.err"), "record's messages");
    ExpectNoSecret(serve.Out(), "serve's output");
    const std::string serveLog = serve.Err();
    EXPECT_NE(serveLog.find("client logged in"), std::string::npos) << serveLog;
    ExpectNoSecret(serveLog, "serve's messages");

    // A refused login says why, not what was tried.
    test::WriteFileBytes(passwordFile, std::vector<std::uint8_t>(kSecret, kSecret + std::strlen(kSecret) - 1));
    test::BackgroundServe other(source, {}, {std::string("KESTREL_PASSWORD=") + kSecret}, dir.path());
    ASSERT_NE(other.Port(), 0);
    const auto refused = RunCommand(ShellQuote(test::KestrelCli()) + " record --host 127.0.0.1 --port " +
                                    std::to_string(other.Port()) + " --out " + ShellQuote((dir / "no.KSR").string()) +
                                    " --password-file " + ShellQuote(passwordFile.string()) + " --seconds 10");
    EXPECT_EQ(refused.err, "kestrel: record: Incorrect password.\n");
    EXPECT_EQ(other.Stop(SIGTERM), 0);
    const std::string truncated(kSecret, std::strlen(kSecret) - 1);
    EXPECT_EQ(other.Err().find(truncated), std::string::npos);
}

// The state-0A (listening) line of /proc/net/tcp for port: its local address
// as 8 hexadecimal digits; empty when nothing listens there.
std::string ListeningAddress(int port) {
    std::ifstream in("/proc/net/tcp");
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() == 13 && local.substr(8) == portHex) return local.substr(0, 8);
    }
    return "";
}

// An IPv4 address of this machine other than the loopback ones (empty when there is none).
std::string OtherLocalAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        found = inet_ntop(AF_INET, &address, text, sizeof text);
    }
    freeifaddrs(list);
    return found;
}

bool Connects(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(Secrets, ServeListensOnLoopbackUnlessToldOtherwise) {
    test::TempDir dir;
    const auto& source = test::SynthesisedRecording("LIVE.KSR", "--channels 2 --seconds 2");
    const std::string other = OtherLocalAddress();
    {
        SCOPED_TRACE("by default");
        test::BackgroundServe serve(source, {}, {}, dir.path());
        ASSERT_NE(serve.Port(), 0) << serve.Err();
        EXPECT_EQ(serve.Address(), "127.0.0.1");
        EXPECT_EQ(ListeningAddress(serve.Port()), "0100007F");  // 127.0.0.1, in the kernel's byte order
        EXPECT_TRUE(Connects("127.0.0.1", serve.Port()));
        if (!other.empty()) {
            EXPECT_FALSE(Connects(other, serve.Port())) << other;
        }
        EXPECT_EQ(serve.Stop(SIGTERM), 0);
    }
    {
        SCOPED_TRACE("--bind 0.0.0.0");
        test::BackgroundServe serve(source, {"--bind", "0.0.0.0"}, {}, dir.path());
        ASSERT_NE(serve.Port(), 0) << serve.Err();
        EXPECT_EQ(serve.Address(), "0.0.0.0");
        EXPECT_EQ(ListeningAddress(serve.Port()), "00000000");
        if (!other.empty()) {
            EXPECT_TRUE(Connects(other, serve.Port())) << other;
        }
        EXPECT_EQ(serve.Stop(SIGTERM), 0);
    }
}

}  // namespace
}  // namespace kestrel
