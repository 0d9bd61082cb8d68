// A bounded hand-over from one producer thread to one consumer thread: a ring
// of slots allocated once, each a header and a byte buffer of one fixed
// capacity. The producer fills a free slot in place and publishes it; the
// consumer takes the slots in the order they were published and gives each
// back when done with it. Either side blocks (on a condition, no polling)
// while the ring is full or empty, so memory stays bounded however long the
// stream is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace kestrel {

template <typename Header>
class HandOver {
public:
    struct Slot {
        Header header{};
        std::uint8_t* bytes = nullptr;  // Capacity() bytes
        std::size_t length = 0;         // bytes in use, set by the producer
    };

    HandOver() = default;
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // Makes count slots of capacity bytes and empties the ring. False when
    // the memory cannot be had (the ring then has no slot). Not while in use.
    bool Allocate(int count, std::size_t capacity) {
        std::lock_guard g(lock_);
        storage_.reset();
        slots_.reset();
        count_ = 0;
        capacity_ = 0;
        if (count <= 0) return false;
        storage_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count) * capacity]);
        slots_.reset(new (std::nothrow) Slot[static_cast<std::size_t>(count)]);
        if (!storage_ || !slots_) {
            storage_.reset();
            slots_.reset();
            return false;
        }
        for (int i = 0; i < count; ++i) slots_[i].bytes = storage_.get() + static_cast<std::size_t>(i) * capacity;
        count_ = count;
        capacity_ = capacity;
        ResetLocked();
        return true;
    }
    // Empties the ring for a new stream. Not while either side is in it.
    void Reset() {
        std::lock_guard g(lock_);
        ResetLocked();
    }
    std::size_t Capacity() const { return capacity_; }
    int Count() const { return count_; }

    // Producer: a free slot, waiting while every slot is filled. Null once
    // the ring was dropped (or has no slots). The slot is the producer's
    // until Publish.
    Slot* Acquire() {
        std::unique_lock g(lock_);
        spaceFreed_.wait(g, [this] { return dropped_ || filled_ < count_; });
        if (dropped_ || count_ == 0) return nullptr;
        return &slots_[static_cast<std::size_t>((head_ + filled_) % count_)];
    }
    // Producer: hands the slot of the last Acquire over to the consumer.
    void Publish() {
        {
            std::lock_guard g(lock_);
            if (dropped_) return;
            ++filled_;
            ++published_;
        }
        filledOne_.notify_one();
    }
    // Producer: nothing more follows; the consumer takes what waits, then sees the end.
    void Finish() {
        {
            std::lock_guard g(lock_);
            finished_ = true;
        }
        filledOne_.notify_all();
    }
    // Producer: waits until the consumer has given back every published slot
    // (or the ring was dropped).
    void WaitDrained() {
        std::unique_lock g(lock_);
        spaceFreed_.wait(g, [this] { return dropped_ || givenBack_ == published_; });
    }

    // Consumer: the oldest published slot, waiting while none is. Null at the
    // end (finished and every slot taken) or once dropped.
    Slot* Take() {
        std::unique_lock g(lock_);
        filledOne_.wait(g, [this] { return dropped_ || taken_ < filled_ || finished_; });
        if (dropped_ || taken_ >= filled_) return nullptr;
        ++taken_;
        return &slots_[static_cast<std::size_t>((head_ + taken_ - 1) % count_)];
    }
    // Consumer: gives the oldest taken slot back to the producer.
    void GiveBack() {
        {
            std::lock_guard g(lock_);
            if (taken_ == 0) return;
            head_ = (head_ + 1) % count_;
            --filled_;
            --taken_;
            ++givenBack_;
        }
        spaceFreed_.notify_all();
    }
    // Either side: the slots waiting are forgotten, Acquire and Take return
    // null from now on (until Reset), and both sides are woken.
    void Drop() {
        {
            std::lock_guard g(lock_);
            dropped_ = true;
        }
        filledOne_.notify_all();
        spaceFreed_.notify_all();
    }

private:
    void ResetLocked() {
        head_ = 0;
        filled_ = 0;
        taken_ = 0;
        published_ = 0;
        givenBack_ = 0;
        finished_ = false;
        dropped_ = false;
    }

    std::mutex lock_;
    std::condition_variable filledOne_;   // a slot was published, or the end or a drop came
    std::condition_variable spaceFreed_;  // a slot was given back, or a drop came
    std::unique_ptr<std::uint8_t[]> storage_;
    std::unique_ptr<Slot[]> slots_;
    int count_ = 0;
    std::size_t capacity_ = 0;
    int head_ = 0;    // oldest filled slot
    int filled_ = 0;  // published and not yet given back
    int taken_ = 0;   // of those, taken by the consumer
    std::uint64_t published_ = 0;
    std::uint64_t givenBack_ = 0;
    bool finished_ = false;
    bool dropped_ = false;
};

}  // namespace kestrel
