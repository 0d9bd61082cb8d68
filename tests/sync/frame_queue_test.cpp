/*
 * Exercises FrameQueue as a fixed pool of buffers that frames are copied into by Push and out of
 * by Pop, in first-in, first-out order. Tags in the bytes and info show which frame came out. The
 * tests cover a full and an empty pool, size limits on both sides, the not-empty event, and
 * finally a producer and a consumer on separate threads. Throughout, a buffer must be either free
 * or filled, so refused and dropped frames may not lose one.
 */
#include "sync/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// A record over caller storage, its first byte and first info byte set to tag.
struct Frame {
    // Storage behind record.data. A copied Frame would have a record still pointing into the
    // original's bytes.
    std::vector<std::uint8_t> bytes;
    PacketRecord record;
    // With a capacity above length the record serves as a target for Pop: Frame(0, 0, 4096) is
    // empty with room for 4096 bytes.
    Frame(int length, std::uint8_t tag, int capacity = 0)
        : bytes(static_cast<std::size_t>(std::max(length, capacity)), tag) {
        record.data = bytes.data();
        record.capacity = static_cast<int>(bytes.size());
        record.length = length;
        // Consecutive values, wrapping at 256, so info that is shifted or cut short shows up.
        for (int i = 0; i < kPacketInfoSize; ++i) record.info[i] = static_cast<std::uint8_t>(tag + i);
    }
};

TEST(FrameQueue, FullPoolRefusesUntilAFrameIsPopped) {
    FrameQueue q("Default");
    EXPECT_EQ(q.Label(), "Default");
    ASSERT_TRUE(q.Allocate(4096, 16));
    EXPECT_EQ(q.PoolCount(), 16);
    for (int i = 0; i < 16; ++i) {
        Frame f(100, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(q.Push(f.record)) << i;
    }
    Frame extra(100, 99);
    EXPECT_FALSE(q.Push(extra.record));
    EXPECT_EQ(q.FilledCount(), 16);

    Frame out(0, 0, 4096);
    ASSERT_TRUE(q.Pop(out.record));
    EXPECT_EQ(out.record.length, 100);
    // Tags 0 to 15 went in, so 0 proves that the oldest frame came out.
    EXPECT_EQ(out.bytes[0], 0);
    // The same frame was refused above; the one buffer freed by Pop is what lets it in now.
    EXPECT_TRUE(q.Push(extra.record));
    EXPECT_EQ(q.FreeCount() + q.FilledCount(), q.PoolCount());
}

TEST(FrameQueue, EmptyPopFailsAndEventFollowsTheFilledList) {
    FrameQueue q("Default");
    ASSERT_TRUE(q.Allocate(64, 4));
    Frame out(0, 0, 64);
    EXPECT_FALSE(q.Pop(out.record));
    EXPECT_FALSE(q.GetNotEmptyEvent().IsSet());

    Frame a(10, 1), b(10, 2);
    ASSERT_TRUE(q.Push(a.record));
    EXPECT_TRUE(q.GetNotEmptyEvent().IsSet());
    ASSERT_TRUE(q.Push(b.record));
    ASSERT_TRUE(q.Pop(out.record));
    EXPECT_TRUE(q.GetNotEmptyEvent().IsSet());  // one frame still waits
    ASSERT_TRUE(q.Pop(out.record));
    EXPECT_FALSE(q.GetNotEmptyEvent().IsSet());
    EXPECT_FALSE(q.Pop(out.record));
}

TEST(FrameQueue, CapacityBoundaryAndMinimumBufferSize) {
    FrameQueue q("Default");
    ASSERT_TRUE(q.Allocate(1000, 3));
    Frame exact(1000, 7), over(1001, 8), small(5, 9);
    EXPECT_TRUE(q.Push(exact.record));
    // Two buffers are still free here, so size alone causes the refusal.
    EXPECT_FALSE(q.Push(over.record));
    EXPECT_EQ(q.FreeCount(), 2);  // the refused frame left the pool as it was
    EXPECT_TRUE(q.Push(small.record));
    EXPECT_TRUE(q.Push(small.record));
    EXPECT_EQ(q.FreeCount(), 0);

    FrameQueue tiny("Default");
    ASSERT_TRUE(tiny.Allocate(8, 2));
    EXPECT_EQ(tiny.PoolCount(), 2);
    // The pool was asked for 8-byte buffers yet takes 16 bytes and refuses 17, which places the
    // minimum buffer size at 16. One buffer is still free at the refusal.
    Frame sixteen(16, 1), seventeen(17, 2);
    EXPECT_TRUE(tiny.Push(sixteen.record));
    EXPECT_FALSE(tiny.Push(seventeen.record));
}

TEST(FrameQueue, FramesComeOutInOrderWithTheirOwnBytesAndInfo) {
    FrameQueue q("Default");
    ASSERT_TRUE(q.Allocate(256, 4));
    for (int i = 0; i < 3; ++i) {
        Frame f(50 + i, static_cast<std::uint8_t>(10 * (i + 1)));
        ASSERT_TRUE(q.Push(f.record));
    }
    Frame out(0, 0, 256);
    for (int i = 0; i < 3; ++i) {
        const auto tag = static_cast<std::uint8_t>(10 * (i + 1));
        ASSERT_TRUE(q.Pop(out.record));
        EXPECT_EQ(out.record.length, 50 + i);
        EXPECT_EQ(out.bytes[0], tag);
        // The last byte of the frame: lengths are 50, 51 and 52, so the index is 49, 50 and 51.
        // Each lies beyond what the previous Pop wrote to the reused record.
        EXPECT_EQ(out.bytes[static_cast<std::size_t>(49 + i)], tag);
        EXPECT_EQ(out.record.info[0], tag);
        EXPECT_EQ(out.record.info[31], static_cast<std::uint8_t>(tag + 31));
    }
}

TEST(FrameQueue, PopIntoTooSmallRecordDropsTheFrameInsteadOfOverrunning) {
    FrameQueue q("Default");
    ASSERT_TRUE(q.Allocate(512, 2));
    Frame big(400, 1), next(10, 2);
    ASSERT_TRUE(q.Push(big.record));
    ASSERT_TRUE(q.Push(next.record));
    // The record admits to 300 bytes while the storage has 16 more, so an overrun by the 400-byte
    // frame would land in the guard and change index 300.
    std::vector<std::uint8_t> guard(300 + 16, 0xEE);
    PacketRecord small;
    small.data = guard.data();
    small.capacity = 300;
    EXPECT_FALSE(q.Pop(small));
    EXPECT_EQ(guard[300], 0xEE);
    // Both buffers were filled, so one free buffer shows that the dropped frame's buffer went back
    // to the pool.
    EXPECT_EQ(q.FreeCount(), 1);
    ASSERT_TRUE(q.Pop(small));  // the next frame is still there
    EXPECT_EQ(small.length, 10);
    EXPECT_EQ(guard[0], 2);
}

// One producer, one consumer waiting on the event: every frame arrives once, in order.
TEST(FrameQueue, ProducerAndConsumerThreadsPassEveryFrameInOrder) {
    constexpr int kFrames = 3000;
    FrameQueue q("Default");
    ASSERT_TRUE(q.Allocate(64, 16));
    ManualResetEvent producerDone;
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            Frame f(8, 0);
            // The counter goes into both data and info, so a frame paired with another's info is
            // caught as well as a lost or repeated one.
            std::memcpy(f.record.data, &i, sizeof i);
            std::memcpy(f.record.info, &i, sizeof i);
            while (!q.Push(f.record)) std::this_thread::yield();  // full: the consumer is behind
        }
        producerDone.Set();
    });
    int expected = 0;
    Frame out(0, 0, 64);
    while (expected < kFrames) {
        // The bound turns a missed wake-up into a failed count below.
        if (WaitAny({&q.GetNotEmptyEvent()}, 10000) != 0) break;
        if (!q.Pop(out.record)) continue;
        int got = -1, info = -1;
        std::memcpy(&got, out.record.data, sizeof got);
        std::memcpy(&info, out.record.info, sizeof info);
        ASSERT_EQ(got, expected);
        ASSERT_EQ(info, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kFrames);
    EXPECT_TRUE(producerDone.IsSet());
    // All 3000 frames passed through 16 buffers, and with the queue drained each buffer must be
    // free again.
    EXPECT_EQ(q.FreeCount(), 16);
}

}  // namespace
}  // namespace kestrel
