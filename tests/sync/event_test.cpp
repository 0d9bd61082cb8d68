/*
 * Checks that a ManualResetEvent holds its state until told otherwise, and that WaitAny returns
 * the position of the first set event in its list. State is read through IsSet, a zero-timeout
 * Wait and poll on the native handle, which must agree. The last two tests set events from one
 * thread while another waits.
 */
#include "sync/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace kestrel {
namespace {

// A timeout of 0 makes poll report the present state without blocking.
bool Readable(const ManualResetEvent& e) {
    pollfd p{e.NativeHandle(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ManualResetEvent, StaysSignalledUntilReset) {
    ManualResetEvent e;
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
    EXPECT_FALSE(Readable(e));
    e.Set();
    e.Set();  // a second Set must not need a second Reset
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));  // waiting does not consume a manual-reset event
    EXPECT_TRUE(Readable(e));
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(Readable(e));
    e.Reset();
    EXPECT_FALSE(e.IsSet());

    ManualResetEvent initially(true);
    EXPECT_TRUE(initially.IsSet());
    EXPECT_TRUE(Readable(initially));
}

TEST(ManualResetEvent, WaitAnyReportsFirstSignalledInGivenOrder) {
    ManualResetEvent a, b, c;
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), kWaitTimeout);
    EXPECT_EQ(WaitAny({&a, &b, &c}, 5), kWaitTimeout);
    c.Set();
    EXPECT_EQ(WaitAny({&a, &b, &c}, kWaitInfinite), 2);
    b.Set();
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
    a.Set();
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 0);
    // The result is a position in the list, not a fixed number per event: c is now 0.
    EXPECT_EQ(WaitAny({&c, &b, &a}, 0), 0);  // order is the priority
    a.Reset();
    b.Reset();
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 2);
}

TEST(ManualResetEvent, WaitAnyWakesWhenAnotherThreadSets) {
    ManualResetEvent stop, work, done;
    std::atomic<int> woken{-2};
    std::thread waiter([&] {
        woken = WaitAny({&stop, &work}, kWaitInfinite);
        done.Set();
    });
    // May run before or after the waiter blocks; the event stays set, so both orders must give 1.
    work.Set();
    // Bounded only so a broken wake-up fails instead of hanging the suite.
    ASSERT_TRUE(done.Wait(10000));
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(ManualResetEvent, ManyThreadsSettingAndResettingNeverLoseTheFinalState) {
    ManualResetEvent e;
    std::atomic<bool> go{true};
    std::thread toggler([&] {
        for (int i = 0; i < 20000; ++i) {
            e.Set();
            e.Reset();
        }
        // Set comes before go is cleared, so once the main loop ends the final state is in place.
        e.Set();
        go = false;
    });
    while (go) (void)e.Wait(1);
    toggler.join();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(Readable(e));
}

}  // namespace
}  // namespace kestrel
