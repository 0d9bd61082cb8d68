#include "sync/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/clock.h"

namespace kestrel {
namespace {

// Runs until its stop event is signalled or running is cleared.
class Waiter : public WorkerThread {
public:
    ~Waiter() override { StopThread(); }
    std::atomic<int> runs{0};
    std::atomic<bool> sawStopEvent{false};
    ManualResetEvent started;
    ManualResetEvent tick;  // while set, the loop keeps re-reading running

protected:
    void Run() override {
        ++runs;
        started.Set();
        while (IsRunning()) {
            if (WaitAny({&stopEvent, &tick}, kWaitInfinite) == 0) {
                sawStopEvent = true;
                return;
            }
        }
    }
};

// Returns at once.
class OneShot : public WorkerThread {
public:
    ~OneShot() override { StopThread(); }
    std::atomic<int> runs{0};

protected:
    void Run() override { ++runs; }
};

TEST(WorkerThread, StartIsRefusedWhileRunningAndStopEndsTheThread) {
    Waiter w;
    EXPECT_FALSE(w.IsRunning());
    EXPECT_EQ(w.StartThread(ThreadPriority::AboveNormal), 1);
    ASSERT_TRUE(w.started.Wait(10000));
    EXPECT_TRUE(w.IsRunning());
    EXPECT_TRUE(w.HasThread());
    EXPECT_EQ(w.StartThread(), 0);  // the running thread goes on
    EXPECT_EQ(w.StopThread(), 1);
    EXPECT_TRUE(w.sawStopEvent);
    EXPECT_FALSE(w.HasThread());
    EXPECT_FALSE(w.IsRunning());
    EXPECT_EQ(w.runs, 1);
    EXPECT_EQ(w.StopThread(), 1);  // stopping again is harmless

    // A new start resets the stop event, so the new loop runs until stopped again.
    w.started.Reset();
    w.sawStopEvent = false;
    EXPECT_EQ(w.StartThread(), 1);
    ASSERT_TRUE(w.started.Wait(10000));
    EXPECT_TRUE(w.HasThread());
    w.StopThread();
    EXPECT_TRUE(w.sawStopEvent);
    EXPECT_EQ(w.runs, 2);
}

TEST(WorkerThread, ThreadThatReturnedMayBeStartedAgain) {
    OneShot t;
    EXPECT_EQ(t.StartThread(), 1);
    t.StopThread();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.StartThread(), 1);
    t.StopThread();
    EXPECT_EQ(t.runs, 2);
}

TEST(WorkerThread, WaitForExitClearsRunningWithoutTheStopEvent) {
    Waiter w;
    ASSERT_EQ(w.StartThread(), 1);
    ASSERT_TRUE(w.started.Wait(10000));
    w.tick.Set();  // the loop now turns until it sees the cleared flag
    w.WaitForExit();
    EXPECT_FALSE(w.HasThread());
    EXPECT_FALSE(w.sawStopEvent);
    EXPECT_FALSE(w.IsRunning());
}

// On its way out, asks what a state listener would: whether it still has a thread.
class AsksOnTheWayOut : public WorkerThread {
public:
    ~AsksOnTheWayOut() override { StopThread(); }
    ManualResetEvent started;
    std::atomic<int> answers{0};
    std::atomic<bool> inThread{false};

protected:
    void Run() override {
        started.Set();
        stopEvent.Wait();
        inThread = InThread();
        if (HasThread()) ++answers;
        StopThread();  // from the thread itself: only signals
        ++answers;
    }
};

TEST(WorkerThread, TheThreadMayAskAboutItselfWhileStopThreadWaitsForIt) {
    // Left to leak when the stop hangs, so a fault fails the test instead of hanging it.
    auto* t = new AsksOnTheWayOut;
    ASSERT_EQ(t->StartThread(), 1);
    ASSERT_TRUE(t->started.Wait(10000));
    EXPECT_FALSE(t->InThread());
    ManualResetEvent stopped;
    std::thread stopper([&] {
        t->StopThread();
        stopped.Set();
    });
    if (!stopped.Wait(20000)) {
        stopper.detach();
        FAIL() << "StopThread deadlocked with the thread asking HasThread";
    }
    stopper.join();
    EXPECT_EQ(t->answers, 2);
    EXPECT_TRUE(t->inThread);
    EXPECT_FALSE(t->HasThread());
    delete t;
}

TEST(WorkerThread, ConcurrentStopsBothReturnAfterTheThreadEnded) {
    Waiter w;
    ASSERT_EQ(w.StartThread(), 1);
    ASSERT_TRUE(w.started.Wait(10000));
    std::atomic<int> stillRunning{0};
    std::thread a([&] {
        w.StopThread();
        if (w.HasThread()) ++stillRunning;
    });
    std::thread b([&] {
        w.StopThread();
        if (w.HasThread()) ++stillRunning;
    });
    a.join();
    b.join();
    EXPECT_EQ(stillRunning, 0);
    EXPECT_TRUE(w.sawStopEvent);
    w.started.Reset();
    EXPECT_EQ(w.StartThread(), 1);  // and it may be started again
    EXPECT_TRUE(w.started.Wait(10000));
}

TEST(MillisecondClock, AdvancesByElapsedMilliseconds) {
    const std::uint32_t before = MillisecondClock::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t after = MillisecondClock::Now();
    // Unsigned difference stays right across the 32-bit wrap.
    EXPECT_GE(static_cast<std::uint32_t>(after - before), 20u);
}

}  // namespace
}  // namespace kestrel
