/*
 * Runs a synthesized one-channel recording through a real server process and checks that an engine
 * connected over loopback delivers its pictures and sound. The server's port is known only from
 * the line it prints, so that line is read through a pipe before the engine connects. After
 * StopAll, neither the engine nor its network client may still hold a thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "encode/synth.h"
#include "engine/player_engine.h"
#include "engine_fakes.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

// `kestrel serve` on a free port, ended (by its own id) with the object.
class Server {
public:
    explicit Server(const std::string& recording) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("KESTREL_PASSWORD", "", 1);
#ifdef KESTREL_CLI
            const char* cli = KESTREL_CLI;
#else
            const char* cli = "kestrel";
#endif
            execl(cli, cli, "serve", recording.c_str(), "--port", "0", "--once", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit ends the child without running the test process's
            // exit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        // With the parent's write end closed, fgets gets end of file if the child dies silently,
        // instead of blocking forever.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256] = {};
        if (f && std::fgets(line, sizeof line, f)) {
            unsigned p = 0;
            // Without a matching line port_ stays 0, which the test takes as a failed start.
            if (std::sscanf(line, "listening on 127.0.0.1:%u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
        }
        if (f) std::fclose(f);
    }
    ~Server() {
        // A failed pipe or fork leaves pid_ at -1, and kill(-1) would signal every process the
        // user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(Connect, TheLiveLoopShowsWhatTheNetworkClientReceives) {
    test::TempDir dir;
    SynthOptions options;
    options.channels = 1;
    options.seconds = 3;
    std::string error;
    const std::string path = (dir / "live.ksr").string();
    ASSERT_TRUE(SynthesizeRecording(path, options, &error)) << error;
    Server server(path);
    ASSERT_NE(server.Port(), 0) << "the simulator did not start";

    auto audio = std::make_unique<test::RecordingAudio>();
    // The engine takes ownership below, so this pointer is valid only while the engine keeps the
    // object.
    test::RecordingAudio* sound = audio.get();
    PlayerEngine engine(EngineParts{nullptr, nullptr, std::move(audio)});
    test::Observer observer;
    engine.Configure({0, 0, 640, 448}, kBuildVideoFormat, KS_ALAW, 4, 16000, 4);
    ASSERT_TRUE(engine.SetMode(2, 1));
    observer.Attach(engine);
    EXPECT_EQ(engine.ConnectDirect("127.0.0.1", server.Port(), ""), 1);
    ASSERT_TRUE(observer.WaitUntil([&] { return observer.Pictures().size() >= 5; }));
    EXPECT_TRUE(engine.IsLoggedIn());
    for (const auto& p : observer.Pictures()) {
        EXPECT_EQ(p.channel, 0);
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ(p.height, 224);
    }
    EXPECT_TRUE(sound->WaitWrites(1));  // the live sound is written as it comes
    engine.StopAll();
    EXPECT_FALSE(engine.HasThread());
    EXPECT_FALSE(engine.GetNetClient().HasThread());
    EXPECT_EQ(engine.GetState(), test::kReady);
}

}  // namespace
}  // namespace kestrel
